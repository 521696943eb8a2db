#pragma once
// Conversion of high files to miniSEED: one trace per channel, Steim-2
// compressed 32-bit samples, continued across records and files while the
// time runs on without a gap; into one file or into an SDS archive, each
// record marked with the quality of the board's time.

#include "data_select.h"

#include <array>
#include <string>
#include <vector>

struct mseed_opts_t {
    std::string out; // output file, replaced; "-" standard output
    std::string sds; // or: the root of an SDS archive, extended
    std::string network = "XX";
    std::string station = "TARV";
    std::string location = "00";
    // Six channel codes; empty: the defaults for each record's freq
    // (seed_channels_record: BH1 BH2 BH3 BHU BHV BHW at 50 Hz).
    std::array<std::string, 6> channels{};
    int reclen = 4096; // bytes of a miniSEED record, a power of two 256..8192
    // Records of a freq that does not divide 50 are converted, each second a
    // segment of its own with the samples at their true times; without it
    // they are refused.
    bool uneven = false;
    // Only the samples of this window (records cut at its edges), of the
    // streams these patterns select (by the codes given).
    select_window_t window;
    select_streams_t select;
};

// Null when the codes and the record length can be written, else a reason.
[[nodiscard]] const char *mseed_opts_check(const mseed_opts_t &opts);

// Splits "A,B,C,D,E,F" into the six channel codes; -1 when not six.
[[nodiscard]] int mseed_channels_parse(const std::string &list, std::array<std::string, 6> *out);

// Converts the files ("-": standard input), in the order given; a directory
// is walked for high files, in time order, and a file whose name cannot hold
// the window is not read. Returns the
// exit status: 0, or 1 when an input was damaged, unreadable or refused
// (the good records are still converted) or the output could not be
// written (a new output file is then removed; an archive day file is cut
// back to its last whole record).
int mseed_run(const std::vector<std::string> &paths, const mseed_opts_t &opts);

// The command line of `tarvik-data mseed` (argv[0] is "mseed"); returns the
// exit status.
int mseed_main(int argc, char **argv);
