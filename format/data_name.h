#pragma once
// What a data file's path says about it: its kind and the hour or day its
// records belong to, YYYY/MM/YYYYMMDD.sec or YYYY/MM/YYYYMMDDHH.high.

#include <string_view>

enum class data_kind_t { unknown, sec, high };

struct data_name_t {
    data_kind_t kind = data_kind_t::unknown; // by the extension alone
    bool dated = false; // the file name carries a date (and for high files an hour)
    int year = 0;       // from the name, when dated
    int month = 0;
    int day = 0;
    int hour = -1;             // high files only
    bool in_month_dir = false; // the two directories above look like YYYY/MM
    int dir_year = 0;
    int dir_month = 0;
};

// Splits a path (any directory prefix) into what its last three parts say.
[[nodiscard]] data_name_t name_parse(std::string_view path);

// The name a record of this date (and hour, for high files) belongs in,
// e.g. "20240501.sec" or "2024050112.high"; buf holds at least 48 bytes.
void name_format(data_kind_t kind, int year, int month, int day, int hour, char *buf);
