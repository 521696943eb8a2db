#pragma once
// Packs the records a state file names once more from the data files, with
// the same samples and the same numbers, after a restart of the server.

#include "sl_pack.h"
#include "sl_reader.h"
#include "sl_state.h"

#include <functional>
#include <vector>

// Takes a record packed again with its number.
using sl_regen_put_t = std::function<void(uint64_t seq, sl_rec_t &&rec)>;

// Packs the records of the entries (oldest first, their numbers rising)
// that the files still hold and hands each to put in the entries' order as
// soon as it and every entry before it are settled: the records are never
// all held at once. Entries whose samples are gone are logged and left out.
// Returns the records handed.
size_t sl_regen(const std::string &root, const sl_codes_t &codes,
                const std::vector<sl_state_entry_t> &entries, const sl_log_fn &log,
                const sl_regen_put_t &put);
