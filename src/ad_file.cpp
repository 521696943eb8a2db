#include "ad_file.h"
// placeholder until the data files land
int sec_file_open(FILE **fp, const ad_data_t *) { *fp = nullptr; return 1; }
int sec_file_out(FILE *, const void *, int) { return 1; }
int sec_file_close(FILE *) { return 1; }
int sec_make_rec_data(const ad_data_t *, char *buf) { buf[0] = '\0'; return 0; }
int high_file_open(FILE **fp, const ad_data_t *) { *fp = nullptr; return 1; }
int high_file_out(FILE *, const void *, int) { return 1; }
int high_file_close(FILE *) { return 1; }
int high_make_rec_data(const ad_data_t *, unsigned char *) { return 0; }
int mkdir_p(const char *, const char *) { return -1; }
