#pragma once
// Conversion of high files to miniSEED: one trace per channel, Steim-2
// compressed 32-bit samples, continued across records and files while the
// time runs on without a gap.

#include <array>
#include <string>
#include <vector>

struct mseed_opts_t {
    std::string out; // output file, replaced
    std::string network = "XX";
    std::string station = "TARV";
    std::string location = "00";
    std::array<std::string, 6> channels{"HH1", "HH2", "HH3", "HH4", "HH5", "HH6"};
    int reclen = 4096; // bytes of a miniSEED record, a power of two 256..8192
};

// Null when the codes and the record length can be written, else a reason.
[[nodiscard]] const char *mseed_opts_check(const mseed_opts_t &opts);

// Splits "A,B,C,D,E,F" into the six channel codes; -1 when not six.
[[nodiscard]] int mseed_channels_parse(const std::string &list, std::array<std::string, 6> *out);

// Converts the files, in the order given, into opts.out. Returns the exit
// status: 0, or 1 when an input was damaged or unreadable (the good records
// are still converted) or the output could not be written (then removed).
int mseed_run(const std::vector<std::string> &files, const mseed_opts_t &opts);
