// Data files under the data root: daily sec files of text lines and hourly
// high files of binary records, in one directory per month.
#pragma once

#include <cstdio>

#include "ad_record.h"

inline constexpr int SEC_LINE_MAX = 114;                 // longest sec line with its NUL
inline constexpr int HIGH_REC_MAX = 14 + 18 * AD_SAMPLE; // longest high record

// Open the file for rec's date (and hour) for appending, creating the month
// directory when it is missing. The first open of an existing file cuts off
// a tail torn by a power cut (back to the last whole line or record) and
// logs it. 0: open; 1: failed, *fp is null.
int sec_file_open(FILE **fp, const ad_data_t *rec);
// 0 when all len bytes were accepted, 1 for a null stream or a short write.
int sec_file_out(FILE *fp, const void *buf, int len);
// 0 when every byte reached the storage (flushed and synced); 1 for a null
// stream, and non-zero when the stream had failed or the flush, the sync or
// the close failed. After a failure the file is cut back to its last
// complete line.
int sec_file_close(FILE *fp);
// Lines of the stream last closed that are on the storage: every one handed
// to out when the close succeeded; after a failure, the whole lines that
// the cut-back kept and synced (0 when that sync failed).
int sec_file_stored_get();
// The sec line of rec, NUL-terminated, into buf (SEC_LINE_MAX bytes). Always 0.
int sec_make_rec_data(const ad_data_t *rec, char *buf);

// The same for the hour's high file; after a failure the file is cut back to
// its last complete record.
int high_file_open(FILE **fp, const ad_data_t *rec);
int high_file_out(FILE *fp, const void *buf, int len);
int high_file_close(FILE *fp);
int high_file_stored_get();
// The high record of rec (14 + 18 x rec->freq bytes) into buf (HIGH_REC_MAX
// bytes). Always 0.
int high_make_rec_data(const ad_data_t *rec, unsigned char *buf);
// Its first 14 bytes alone, the head: date, time, msec, flags and freq.
void high_make_head(const ad_data_t *rec, unsigned char *buf);

// Start-up, before recording begins: the newest sec file and the newest
// high file under the data root (the last modified of each kind, in the
// month directory last by name or in one of the two last changed) are the
// ones a power cut can have torn, whatever their date and hour. Each is cut
// back and logged as the first open of a file cuts it; nothing else is read
// or changed, and the tree is not walked beyond those month directories.
void ad_file_newest_check();

// Create path with its missing parents in the background, the last one with
// the octal mode text, and give it 3 seconds. 0, or -1 when the command
// interpreter could not be started.
int mkdir_p(const char *path, const char *mode);
