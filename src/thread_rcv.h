// The receive thread: fetches frames from the ADC device, decodes and
// decimates them and publishes each record in the AD ring.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ad_record.h"
#include "ad_ring.h"

// The receive buffer: one frame and room to spare.
inline constexpr std::size_t RCV_BUF_LEN = AD_FRAME_LEN + 256;

// Frames fetched at most in one pass; a driver with more waiting stays
// readable and the next pass fetches the rest.
inline constexpr int RCV_PASS_MAX = AD_RING_SIZE;

// The receive thread's entry. It runs until thread_rcv_stop asks it to end.
void *thread_rcv(void *arg);

// For the shutdown: asks the receive thread to end and waits until it no
// longer uses the ADC device (at most a few seconds). true: the thread has
// ended or never started, so the device may be closed; false: it did not
// answer in time. Once it has ended, check value mismatches not yet
// reported are logged, as the once-a-minute report logs them.
bool thread_rcv_stop();

// Frame decoding and decimation, used only by the receive path (and its tests).
int decode(const std::uint8_t *frame, ad_data_t *rec);
std::int32_t b3_to_long32(const std::uint8_t *b);
int sum_calc(const std::uint8_t *frame);
void do_avg(ad_data_t *rec);

// The steps of the receive loop, each callable on its own.
// Copies rec into the slot at the write position, makes it the latest and
// advances the write position, in that order. sum_ok false: the frame
// failed its check value (the record must not set the clock).
void thread_rcv_publish(const ad_data_t *rec, bool sum_ok = true);
// Zeroes rec, decodes the frame in buf into it, compares the check value,
// stamps freq, decimates and publishes it. 0: stored; -1: the frame was
// rejected and nothing changed. Frames whose check value differs are stored
// all the same, counted, and reported at LOG_ERR at most once a minute.
int thread_rcv_record(const std::uint8_t *buf, ad_data_t *rec);
// Fetches one frame from the device into buf (RCV_BUF_LEN bytes) and stores
// it as thread_rcv_record does. 0: stored; -1: dropped.
int thread_rcv_frame(std::uint8_t *buf, ad_data_t *rec);
// Asks the device how many frames wait and takes up to RCV_PASS_MAX of them.
// Returns the number of records stored.
int thread_rcv_pass(std::uint8_t *buf, ad_data_t *rec);
