// The receive thread: fetches frames from the ADC device, decodes and
// decimates them and publishes each record in the AD ring.
#pragma once

#include <cstdint>

#include "ad_record.h"

void *thread_rcv(void *arg);

// Frame decoding and decimation, used only by the receive path (and its tests).
int decode(const std::uint8_t *frame, ad_data_t *rec);
std::int32_t b3_to_long32(const std::uint8_t *b);
int sum_calc(const std::uint8_t *frame);
void do_avg(ad_data_t *rec);
