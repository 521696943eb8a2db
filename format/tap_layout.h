// The live tap: a small file under the daemon's run folder (/run/tarvik/tap)
// that holds the newest high records as the receive thread publishes them,
// for readers that cannot wait for the recorder's batches. Layout, every
// number a u32 in the machine's own byte order (the file never leaves it),
// at fixed offsets:
//
//   head, TAP_HEAD_LEN bytes:
//     0  "TARVTAP1"
//     8  u32 version (TAP_VERSION)
//    12  u32 slots (TAP_SLOTS)
//    16  u32 bytes of a slot (TAP_SLOT_LEN)
//    20  u32 0
//    24  u32, u32: the run (the writer's start, seconds and nanoseconds):
//        a new run numbers its records from 1 again
//    32  u32 count: the number of the newest record whose slot is complete
//   slot of record n (1, 2, ...) at TAP_HEAD_LEN + ((n - 1) % TAP_SLOTS) * TAP_SLOT_LEN:
//     0  u32 n, 0 while the slot is being written
//     4  u32 bytes of the record that follow
//     8  the record: the 14 bytes of its head as the high file holds them,
//        2 bytes 0, then freq samples of each channel in turn, each an i32
//        (the high file keeps their low 24 bits)
//
// The writer clears a slot's number, writes the record, sets the number and
// then the count; a reader that finds the same number before and after
// copying a slot has a whole record. The file is made beside its name and
// renamed over it, so that a reader sees a new run as a new file.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char TAP_MAGIC[8] = {'T', 'A', 'R', 'V', 'T', 'A', 'P', '1'};
inline constexpr uint32_t TAP_VERSION = 1;
inline constexpr uint32_t TAP_SLOTS = 64;
inline constexpr size_t TAP_HEAD_LEN = 64;
inline constexpr size_t TAP_SLOT_LEN = 1280;
inline constexpr size_t TAP_SLOT_HEAD = 8; // the slot's number and length
inline constexpr size_t TAP_REC_HEAD = 16; // the record's head with its padding
inline constexpr size_t TAP_FREQ_MAX = 50;
inline constexpr size_t TAP_CHNUM = 6;
inline constexpr size_t TAP_FILE_LEN = TAP_HEAD_LEN + TAP_SLOTS * TAP_SLOT_LEN;
inline constexpr size_t TAP_OFF_VERSION = 8;
inline constexpr size_t TAP_OFF_SLOTS = 12;
inline constexpr size_t TAP_OFF_SLOT_LEN = 16;
inline constexpr size_t TAP_OFF_RUN = 24;
inline constexpr size_t TAP_OFF_COUNT = 32;
inline constexpr char TAP_NAME[] = "tap";

// Bytes of a record of this freq in its slot.
[[nodiscard]] constexpr size_t tap_rec_len(unsigned freq)
{
    return TAP_REC_HEAD + 4 * TAP_CHNUM * size_t{freq};
}
static_assert(TAP_SLOT_HEAD + tap_rec_len(TAP_FREQ_MAX) <= TAP_SLOT_LEN);
// The numbers are whole aligned words of the (page-aligned) mapping.
static_assert(TAP_HEAD_LEN % 4 == 0 && TAP_SLOT_LEN % 4 == 0 && TAP_OFF_COUNT % 4 == 0);

[[nodiscard]] constexpr size_t tap_slot_off(uint32_t n)
{
    return TAP_HEAD_LEN + size_t{(n - 1) % TAP_SLOTS} * TAP_SLOT_LEN;
}
