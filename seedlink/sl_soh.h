#pragma once
// State of health over SeedLink, as field digitizers serve it, in the data
// streams' station and location: LOG, text records of the recorder's status
// changes (from its status file) and of the server's own notable log lines,
// and LCQ, the clock's quality at one sample a second (100 while the board's
// time is valid, 0 while not), made from the high records' validity.
//
// These records are not in the archive: they cannot be packed again from
// the files. They are held in a memory of their own, numbered apart from
// the data records, and go to a client under the number of the data record
// it received last, so that a client resuming with any number it was sent
// resumes the data exactly where it was.

#include "sl_pack.h"
#include "sl_ring.h"
#include "sl_text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view SL_SOH_LOG = "LOG";
inline constexpr std::string_view SL_SOH_LCQ = "LCQ";
constexpr size_t SL_SOH_HELD = 2048;         // SOH records held in memory
constexpr int SL_SOH_GOOD = 100;             // LCQ while the board's time is valid
constexpr size_t SL_SOH_TEXT_MAX = 400;      // bytes of one LOG record's text

// One SOH record held.
struct sl_soh_rec_t {
    uint64_t id = 0; // its place in the SOH memory
    char type = 'D'; // 'L' for LOG
    std::string channel;
    int64_t start_us = 0, end_us = 0;
    std::array<uint8_t, SL_RECLEN> mseed{};
};

// Turns the streams on (off by default) for these codes, with capacity
// records held; clears what was held.
void sl_soh_set(bool on, const sl_codes_t &codes, size_t capacity = SL_SOH_HELD);
[[nodiscard]] bool sl_soh_on();

// A data record the live side numbered: the first channel's records give
// LCQ, one sample for every whole second they cover.
void sl_soh_data(const sl_rec_t &r);
// A LOG record: text from source ("recorder", the server's name) at the
// wall clock now_us.
void sl_soh_log(std::string_view source, std::string_view text, int64_t now_us);
// Reads the recorder's status file and logs what changed since the last
// look (its state, time validity, losses, a restart; the file gone or back).
// Returns true when a record was added.
bool sl_soh_status_poll(const std::string &path, int64_t now_us);
// The same for the file's lines already read (nullptr: no file).
bool sl_soh_status_take(const std::vector<std::pair<std::string, std::string>> *values,
                        int64_t now_us);

// The ids held: sl_soh_first() up to sl_soh_next() - 1.
[[nodiscard]] uint64_t sl_soh_first();
[[nodiscard]] uint64_t sl_soh_next();
[[nodiscard]] const sl_soh_rec_t *sl_soh_at(uint64_t id);
// The first id whose record ends after t_us (sl_soh_next() when none).
[[nodiscard]] uint64_t sl_soh_find_time(int64_t t_us);
// The packet of an SOH record under the data number seq.
[[nodiscard]] sl_packet_ptr sl_soh_packet(const sl_soh_rec_t &r, uint64_t seq);
// The SOH streams held, for INFO.
[[nodiscard]] std::vector<sl_info_stream_t> sl_soh_streams();
