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

constexpr size_t TIME_ISO_LEN = 24; // "2024-05-01T12:00:00.005Z"

// The fields as ISO 8601 UTC with milliseconds, "YYYY-MM-DDTHH:MM:SS.mmmZ",
// into buf (at least 32 bytes), taken as they are (no calendar check); a
// msec of 1000 or more is written as .000. Returns the length (TIME_ISO_LEN
// for years 0..9999).
size_t time_iso_format(const data_time_t &t, uint32_t msec, char *buf);

// The epoch milliseconds as ISO 8601 UTC, as time_iso_format.
size_t time_iso_format_ms(int64_t epoch_ms, char *buf);

// Parses a time given by a person, in UTC unless it says otherwise:
//   2024-05-01                      a day
//   2024-05-01T12:00:00Z            ISO 8601; seconds, a fraction ('.' or
//   2024-05-01T12:00:00.5+02:00       ','), and Z or an offset optional
//   2024-122T12:00                  day of the year
//   2024/05/01 12:00:30.125         '/' for '-' and a blank for 'T'
// Hours and minutes come together. Returns 0 and the epoch in milliseconds
// (fractions below a millisecond dropped), or -1.
[[nodiscard]] int time_text_parse(std::string_view text, int64_t *epoch_ms);
