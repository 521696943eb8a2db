#include "thread_rcv.h"
#include <unistd.h>
// placeholder until the receive path lands
int decode(const std::uint8_t *, ad_data_t *) { return -1; }
std::int32_t b3_to_long32(const std::uint8_t *) { return 0; }
int sum_calc(const std::uint8_t *) { return 0; }
void do_avg(ad_data_t *) {}
void *thread_rcv(void *)
{
    for (;;)
        sleep(1);
}
