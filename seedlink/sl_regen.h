#pragma once
// Packs the records a state file names once more from the data files, with
// the same samples and the same numbers, after a restart of the server.

#include "sl_pack.h"
#include "sl_reader.h"
#include "sl_state.h"

#include <utility>
#include <vector>

// The records of the entries (oldest first) that the files still hold, in
// number order. Entries whose samples are gone are logged and left out.
[[nodiscard]] std::vector<std::pair<uint64_t, sl_rec_t>>
sl_regen(const std::string &root, const sl_codes_t &codes,
         const std::vector<sl_state_entry_t> &entries, const sl_log_fn &log);
