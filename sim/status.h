// The status block the preload library keeps in shared memory for the
// launcher: running tallies of the simulated devices.
#pragma once

#include <atomic>
#include <cstdint>

struct sim_status {
    std::atomic<std::uint32_t> magic;          // SIM_STATUS_MAGIC once the daemon's side is up
    std::atomic<std::uint32_t> adc_opens;      // successful opens of the ADC device
    std::atomic<std::uint32_t> adc_closes;     // closes of the open ADC device
    std::atomic<std::uint32_t> lcd_opens;      // successful opens of the I2C bus device
    std::atomic<std::uint32_t> lcd_open_fails; // opens of the I2C bus device refused (absent)
    std::atomic<std::uint32_t> queued;         // frames the board delivered
    std::atomic<std::uint32_t> fetched;        // frames the daemon fetched
    std::atomic<std::uint32_t> cleared;        // frames dropped by the clear request
    std::atomic<std::uint32_t> overrun;        // frames dropped on a full buffer
    std::atomic<std::uint32_t> fetch_empty;    // fetches with nothing waiting
    std::atomic<std::uint32_t> count_requests;
    std::atomic<std::uint32_t> clear_requests;
    std::atomic<std::uint32_t> bad_requests;
    std::atomic<std::uint32_t> waiting;    // frames waiting now
    std::atomic<std::uint32_t> board_done; // 1 once the board has sent its last frame
    std::atomic<std::uint32_t> tx_packets;
    std::atomic<std::int32_t> tx_len;
    std::atomic<std::uint32_t> lcd_transfers;
    std::atomic<std::uint32_t> lcd_errors;
    std::atomic<std::uint32_t> clock_sets;
    std::atomic<std::uint32_t> syslog_lines;
};

inline constexpr std::uint32_t SIM_STATUS_MAGIC = 0x7A51u;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the status block is shared between processes");
