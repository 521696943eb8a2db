#pragma once
// Calendar arithmetic and time texts of the data tools (all times are the
// board's, taken as UTC).

#include <cstddef>
#include <cstdint>
#include <string_view>

// A broken-down time as the data files carry it.
struct data_time_t {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Seconds since 1970-01-01 00:00:00; day 31 of a short month or second 60
// simply run on into the next day or minute.
[[nodiscard]] int64_t time_epoch_get(const data_time_t &t);

// The calendar time of an epoch second.
[[nodiscard]] data_time_t time_from_epoch(int64_t epoch);

// Null when month, day, hour, minute and second lie in the ranges a board
// can send (1..12, 1..31, 0..23, 0..59, 0..60), else a short reason.
[[nodiscard]] const char *time_fault_get(const data_time_t &t);

// "YYYY/MM/DD HH:MM:SS" into buf (at least 32 bytes); returns the length.
size_t time_format(const data_time_t &t, char *buf);

// Parses a time given by a person: "YYYY-MM-DD", "YYYY-MM-DD HH:MM",
// "YYYY-MM-DDTHH:MM:SS", with '/' allowed for '-' and an optional fraction
// of a second. Returns 0 and the epoch in milliseconds, or -1.
[[nodiscard]] int time_text_parse(std::string_view text, int64_t *epoch_ms);
