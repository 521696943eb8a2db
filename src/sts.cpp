#include "sts.h"
// placeholder until the recorder lands
void sts_init() {}
int sts_get() { return 0; }
void sts_set(int) {}
const char *sts_get_str() { return "UNKNOWN      "; }
