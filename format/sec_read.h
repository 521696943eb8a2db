#pragma once
// Reader of sec files: one text line per record,
// "YYYY/MM/DD HH:MM:SS,msec,FL" and six signed values, each line ending in LF.

#include "data_source.h"
#include "data_time.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr unsigned SEC_CHNUM = 6;
constexpr size_t SEC_LINE_MAX = 160; // longer lines are damage, not records

struct sec_line_t {
    int year = 0; // written from a signed 16-bit year
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    uint32_t msec = 0;
    unsigned flags = 0;
    std::array<int32_t, SEC_CHNUM> values{};
};

// Parses one line without its LF. Only the exact text the recorder writes is
// accepted: null on success, else a short reason.
[[nodiscard]] const char *sec_line_parse(std::string_view line, sec_line_t *out);

// Writes the line as the recorder does (with the LF) into buf (at least
// SEC_LINE_MAX bytes); returns its length.
size_t sec_line_format(const sec_line_t &s, char *buf);

[[nodiscard]] data_time_t sec_time_get(const sec_line_t &s);

class sec_visitor_t
{
  public:
    virtual ~sec_visitor_t() = default;
    // line_no counts from 1; offset is the line's first byte. Returns false
    // to end the walk.
    virtual bool sec_line(uint64_t line_no, uint64_t offset, const sec_line_t &line) = 0;
    virtual void sec_fault(uint64_t line_no, uint64_t offset, const char *why) = 0;
};

// Walks the source line by line. Returns 0, or -1 on a read error (errno set).
[[nodiscard]] int sec_walk(data_source_t &src, sec_visitor_t &vis);
