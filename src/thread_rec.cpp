#include "thread_rec.h"
#include <unistd.h>
// placeholder until the recorder lands
int ProcTimeFix() { return 1; }
int ProcRecInit() { return 3; }
int ProcRec() { return 4; }
void *thread_rec(void *)
{
    for (;;)
        sleep(1);
}
