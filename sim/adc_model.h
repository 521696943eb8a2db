// The ADC device's driver as the daemon sees it: a queue of waiting frames,
// a descriptor that is readable exactly while frames wait, and the numbered
// requests. Answers are kernel style: 0 or a negative error number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "frame.h"

inline constexpr unsigned long SIM_ADC_RX_GET = 11;       // copy out the oldest frame
inline constexpr unsigned long SIM_ADC_TX_LEN_SET = 12;   // store the packet length
inline constexpr unsigned long SIM_ADC_TX_SET = 13;       // take a 20-byte command packet
inline constexpr unsigned long SIM_ADC_DNUM_GET = 14;     // store the number of waiting frames
inline constexpr unsigned long SIM_ADC_BUF_CLEAR = 15;    // drop every waiting frame
inline constexpr unsigned long SIM_ADC_RCVD_LEN_GET = 20; // store a received length
inline constexpr std::size_t SIM_PACKET_LEN = 20;
inline constexpr std::size_t SIM_ADC_QUEUE_MAX = 4096; // the driver's buffer, in frames

using sim_packet_t = std::array<std::uint8_t, SIM_PACKET_LEN>;

class sim_adc
{
  public:
    sim_adc() = default;
    ~sim_adc();
    sim_adc(const sim_adc &) = delete;
    sim_adc &operator=(const sim_adc &) = delete;

    // Creates the readiness descriptor (an eventfd); -errno on failure.
    int open_fd();
    int fd() const
    {
        return fd_;
    }
    // Hands the descriptor over to someone who closes it; the model forgets it.
    int release_fd();

    // A frame arrives from the board; the oldest is dropped when the buffer is full.
    void push(const sim_frame_t &frame);
    // One request with its third argument.
    int request(unsigned long req, void *arg);

    // The count request reports `extra` frames more than wait, once.
    void add_extra_count(int extra)
    {
        extra_count_ += extra;
    }

    std::size_t waiting() const
    {
        return queue_.size();
    }
    const std::vector<sim_packet_t> &packets() const
    {
        return packets_;
    }

    // Tallies, for the observation files.
    std::uint64_t queued = 0;      // frames the board delivered
    std::uint64_t fetched = 0;     // frames copied out by request 11
    std::uint64_t cleared = 0;     // frames dropped by request 15
    std::uint64_t overrun = 0;     // frames dropped because the buffer was full
    std::uint64_t fetch_empty = 0; // request 11 with nothing waiting
    std::uint64_t count_requests = 0;
    std::uint64_t clear_requests = 0;
    std::uint64_t bad_requests = 0; // unknown request numbers
    int tx_len = 0;                 // stored by request 12
    int rcvd_len = 0;               // what request 20 reports: the length of the last frame fetched

  private:
    void readiness_update();

    std::deque<sim_frame_t> queue_;     // waiting frames, oldest first
    std::vector<sim_packet_t> packets_; // every command packet, in order
    int extra_count_ = 0;               // pending count fault
    int fd_ = -1;                       // eventfd: counter non-zero exactly while frames wait
    int ctl_fd_ = -1;                   // the model's own descriptor of the same eventfd
    bool ready_ = false;                // what the eventfd shows now
};
