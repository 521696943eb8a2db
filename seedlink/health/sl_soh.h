#pragma once
// State of health over SeedLink, as field digitizers serve it, in the data
// streams' station and location: LOG, text records of the recorder's status
// changes (from its status file) and of the server's own notable log lines,
// and LCQ, the clock's quality at one sample a second (100 while the board's
// time is valid, 0 while not), made from the high records' validity.
//
// These records are numbered in the station's one sequence with the data
// records, as they are made: an LCQ record right after the data record of
// the first channel it comes from, a LOG record when the live side next
// publishes. Both go into the archive index; an LCQ record can be made
// again from its entry, a LOG record's bytes are kept in the SOH log.

#include "sl_pack.h"
#include "sl_text.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view SL_SOH_LOG = "LOG";
inline constexpr std::string_view SL_SOH_LCQ = "LCQ";
constexpr int SL_SOH_GOOD = 100;           // LCQ while the board's time is valid
constexpr size_t SL_SOH_TEXT_MAX = 400;    // bytes of one LOG record's text
constexpr size_t SL_SOH_PENDING_MAX = 256; // LOG records waiting for their numbers
// The server's own lines in the LOG stream: this many in a row, then one
// more a minute; the lines left out are counted in the next one.
constexpr unsigned SL_SOH_OWN_BURST = 20;
constexpr int64_t SL_SOH_OWN_EVERY_US = 60LL * 1000000;

// Turns the streams on (off by default) for these codes; forgets the LOG
// records waiting.
void sl_soh_set(bool on, const sl_codes_t &codes);
[[nodiscard]] bool sl_soh_on();

// Called each time a LOG record starts to wait for its number, from inside
// sl_soh_log (which may run anywhere, the live side's own calls included):
// it posts the publishing, never runs it.
void sl_soh_waiting_set(std::function<void()> fn);

// A LOG record: text from source ("recorder", or the server's name, whose
// lines are rate-limited) at the wall clock now_us.
void sl_soh_log(std::string_view source, std::string_view text, int64_t now_us);
// Takes the LOG records waiting, oldest first.
[[nodiscard]] std::vector<sl_rec_t> sl_soh_take();

// Reads the recorder's status file and logs what changed since the last
// look (its state, time validity, losses, a restart; the file gone or back).
// Returns true when a record was added.
bool sl_soh_status_poll(const std::string &path, int64_t now_us);
// The same for the file's lines already read (nullptr: no file).
bool sl_soh_status_take(const std::vector<std::pair<std::string, std::string>> *values,
                        int64_t now_us);

// Packs the LCQ record of nsamp seconds from start_us (a whole second), as
// its entry in the archive names it; false when libmseed fails.
[[nodiscard]] bool sl_soh_lcq_pack(const sl_codes_t &codes, int64_t start_us, uint32_t nsamp,
                                   bool locked, sl_rec_t *out);

// The LCQ records of a sequence of data records: one sample at every whole
// second that a record of the first channel covers, none twice.
class sl_lcq_t
{
  public:
    // The LCQ record that follows data record r, if it makes one.
    [[nodiscard]] bool next(const sl_codes_t &codes, const sl_rec_t &r, sl_rec_t *out);
    // The second after the last sample of an LCQ record made before (a
    // restart goes on from there).
    void resume_set(int64_t end_us)
    {
        seen_ = true;
        end_us_ = end_us;
    }

  private:
    bool seen_ = false;  // any LCQ record made yet
    int64_t end_us_ = 0; // the second after the last LCQ sample
};
