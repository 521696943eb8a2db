// The AD frame as the board sends it and the AD record the daemon keeps of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

inline constexpr int AD_CHNUM = 6;       // channels
inline constexpr int AD_SAMPLE = 50;     // raw samples per channel in one frame
inline constexpr int AD_FRAME_LEN = 965; // bytes of one frame from the ADC device

// One second of all channels with the board's time. A plain value: it holds
// no pointer of its own (tm_zone stays null because every record starts
// zeroed), so records are copied whole.
struct ad_data_t {
    std::uint8_t hdr[18]; // frame bytes 1..18, carried unchanged
    std::uint32_t time0;  // frame bytes 19..22, carried unchanged
    std::uint32_t msec;   // milliseconds of the board's time; >= 1000 is not valid
    std::uint32_t time2;  // frame bytes 27..30, carried unchanged
    std::int32_t year;    // full year, sign-extended from 16 bits; 0 marks an unusable frame
    std::uint8_t month;   // 1..12 as sent
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
    std::uint8_t flags;              // board status; low three bits all set = time valid
    struct tm tm;                    // the same date and time, broken down (tm_year from 1900)
    std::int32_t freq;               // valid entries in each row of high_data
    std::int32_t sec_data[AD_CHNUM]; // one-second values
    std::int32_t data[AD_CHNUM][AD_SAMPLE];      // raw samples
    std::int32_t high_data[AD_CHNUM][AD_SAMPLE]; // decimated samples, first freq valid
    std::uint32_t sum;                           // the frame's 16-bit check value, zero-extended
};

// The fields keep this order, width and signedness on every platform; what
// moves with the platform is only the size of struct tm and the padding.
static_assert(sizeof(ad_data_t::hdr) == 18);
static_assert(offsetof(ad_data_t, hdr) == 0);
static_assert(offsetof(ad_data_t, time0) == 20);
static_assert(offsetof(ad_data_t, msec) == 24);
static_assert(offsetof(ad_data_t, time2) == 28);
static_assert(offsetof(ad_data_t, year) == 32);
static_assert(offsetof(ad_data_t, month) == 36);
static_assert(offsetof(ad_data_t, day) == 37);
static_assert(offsetof(ad_data_t, hour) == 38);
static_assert(offsetof(ad_data_t, minute) == 39);
static_assert(offsetof(ad_data_t, second) == 40);
static_assert(offsetof(ad_data_t, flags) == 41);
static_assert(offsetof(ad_data_t, tm) >= 42);
static_assert(offsetof(ad_data_t, freq) == offsetof(ad_data_t, tm) + sizeof(struct tm));
static_assert(offsetof(ad_data_t, sec_data) == offsetof(ad_data_t, freq) + 4);
static_assert(offsetof(ad_data_t, data) == offsetof(ad_data_t, sec_data) + 4 * AD_CHNUM);
static_assert(offsetof(ad_data_t, high_data) ==
              offsetof(ad_data_t, data) + 4 * AD_CHNUM * AD_SAMPLE);
static_assert(offsetof(ad_data_t, sum) ==
              offsetof(ad_data_t, high_data) + 4 * AD_CHNUM * AD_SAMPLE);

// Widths and signedness of every field.
static_assert(std::is_same_v<decltype(ad_data_t::hdr), std::uint8_t[18]>);
static_assert(std::is_same_v<decltype(ad_data_t::time0), std::uint32_t>);
static_assert(std::is_same_v<decltype(ad_data_t::msec), std::uint32_t>);
static_assert(std::is_same_v<decltype(ad_data_t::time2), std::uint32_t>);
static_assert(std::is_same_v<decltype(ad_data_t::year), std::int32_t>);
static_assert(std::is_same_v<decltype(ad_data_t::month), std::uint8_t>);
static_assert(std::is_same_v<decltype(ad_data_t::day), std::uint8_t>);
static_assert(std::is_same_v<decltype(ad_data_t::hour), std::uint8_t>);
static_assert(std::is_same_v<decltype(ad_data_t::minute), std::uint8_t>);
static_assert(std::is_same_v<decltype(ad_data_t::second), std::uint8_t>);
static_assert(std::is_same_v<decltype(ad_data_t::flags), std::uint8_t>);
static_assert(std::is_same_v<decltype(ad_data_t::tm), struct tm>);
static_assert(std::is_same_v<decltype(ad_data_t::freq), std::int32_t>);
static_assert(std::is_same_v<decltype(ad_data_t::sec_data), std::int32_t[AD_CHNUM]>);
static_assert(std::is_same_v<decltype(ad_data_t::data), std::int32_t[AD_CHNUM][AD_SAMPLE]>);
static_assert(std::is_same_v<decltype(ad_data_t::high_data), std::int32_t[AD_CHNUM][AD_SAMPLE]>);
static_assert(std::is_same_v<decltype(ad_data_t::sum), std::uint32_t>);
// Records are zero-filled and copied whole as bytes.
static_assert(std::is_trivially_copyable_v<ad_data_t> && std::is_standard_layout_v<ad_data_t>);

// On the 32-bit board struct tm takes 44 bytes, which fixes every offset.
#if defined(__arm__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
static_assert(sizeof(struct tm) == 44, "the board's struct tm is 44 bytes");
static_assert(offsetof(ad_data_t, tm) == 44);
static_assert(offsetof(ad_data_t, freq) == 88);
static_assert(offsetof(ad_data_t, sec_data) == 92);
static_assert(offsetof(ad_data_t, data) == 116);
static_assert(offsetof(ad_data_t, high_data) == 1316);
static_assert(offsetof(ad_data_t, sum) == 2516);
static_assert(sizeof(ad_data_t) == 2520, "an AD record is 2520 bytes on the board");
#endif

// Valid board time: the low three flag bits all set and msec below 1000.
constexpr bool ad_time_valid(const ad_data_t &rec)
{
    return (rec.flags & 7) == 7 && rec.msec < 1000;
}
