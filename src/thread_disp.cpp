#include "thread_disp.h"
#include <unistd.h>
// placeholder until the display thread lands
void *thread_disp(void *)
{
    for (;;)
        sleep(1);
}
void thread_disp_lcd_release() {}
