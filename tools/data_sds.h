#pragma once
// The SDS archive layout (SeisComP Data Structure) that SeisComP, ObsPy and
// FDSN web services read: YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DOY,
// one file of miniSEED records per channel and UTC day; and what a day file
// already holds.

#include <cstdint>
#include <string>
#include <vector>

// The four codes of a trace.
struct sds_id_t {
    std::string network;
    std::string station;
    std::string location;
    std::string channel;
};

// A stretch of a day file's data: the times of its first and last sample,
// in microseconds since 1970.
struct sds_span_t {
    int64_t first = 0;
    int64_t last = 0;
};

// The day file of a trace for the UTC day `day` (days since 1970-01-01),
// below root: "root/2024/XX/TARV/BH1.D/XX.TARV.00.BH1.D.2024.122".
[[nodiscard]] std::string sds_path_get(const std::string &root, const sds_id_t &id, int64_t day);

// What an existing day file holds of this trace.
struct sds_cover_t {
    std::vector<sds_span_t> spans; // sorted, overlapping ones merged
    int32_t sequence_last = 0;     // sequence number of its last record of the trace
    uint64_t records = 0;          // records of the trace
    uint64_t foreign = 0;          // records of other traces, left alone
};

// Reads the record heads of the file at path (missing: empty). Returns 0,
// or -1 with a reason in *err when it is not miniSEED from end to end.
[[nodiscard]] int sds_cover_read(const std::string &path, const sds_id_t &id, sds_cover_t *cover,
                                 std::string *err);

// Adds a span, keeping the list sorted and merged.
void sds_cover_add(std::vector<sds_span_t> *spans, sds_span_t span);

// True when a sample at time t (microseconds) is already in the spans: it
// lies within half a sample step of one of them.
[[nodiscard]] bool sds_cover_has(const std::vector<sds_span_t> &spans, int64_t t,
                                 int64_t half_step);
