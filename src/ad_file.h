// Data files under the data root: daily sec files of text lines and hourly
// high files of binary records, in one directory per month.
#pragma once

#include <cstdio>

#include "ad_record.h"

inline constexpr int SEC_LINE_MAX = 114;               // longest sec line with its NUL
inline constexpr int HIGH_REC_MAX = 14 + 18 * AD_SAMPLE; // longest high record

int sec_file_open(FILE **fp, const ad_data_t *rec);
int sec_file_out(FILE *fp, const void *buf, int len);
int sec_file_close(FILE *fp);
int sec_make_rec_data(const ad_data_t *rec, char *buf);

int high_file_open(FILE **fp, const ad_data_t *rec);
int high_file_out(FILE *fp, const void *buf, int len);
int high_file_close(FILE *fp);
int high_make_rec_data(const ad_data_t *rec, unsigned char *buf);

int mkdir_p(const char *path, const char *mode);
