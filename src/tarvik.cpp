#include "tarvik.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ad_ring.h"
#include "conf.h"
#include "lcd.h"
#include "notify.h"
#include "paths.h"
#include "run_status.h"
#include "spi.h"
#include "sts.h"
#include "tap.h"
#include "thread_disp.h"
#include "thread_rcv.h"
#include "thread_rec.h"

namespace
{

// The signals that stop the daemon. They stay blocked in every thread and
// are taken one at a time by the signal thread, so the shutdown never runs
// in signal context and the process never dies by one of them.
sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    return set;
}

void *thread_sig(void *)
{
    const sigset_t set = stop_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0)
            sig_handler(sig);
    }
}

// One line on standard error: the report text, a colon, a blank and the
// system's description of the error.
void report(const char *text, int err)
{
    std::fprintf(stderr, "%s: %s\n", text, std::strerror(err));
}

void start_mark()
{
    lcd_print("*");
}

} // namespace

void cleanup()
{
    spi_close(); // closing a device that was never opened does nothing
}

void sig_handler(int signal)
{
    static std::atomic_flag busy = ATOMIC_FLAG_INIT; // set by the first entry only
    if (busy.test_and_set())
        return;
    // Only a real signal is news; a failed start-up has said why on
    // standard error.
    if (signal != 0) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "signal trap. signal=%d\n", signal);
        syslog(LOG_INFO, "%s", msg);
    }
    // No new records: the receive thread ends first, and with it the last
    // user of the ADC device.
    const bool device_free = thread_rcv_stop();
    // A batch of the recorder that is under way is finished, and then every
    // record still pending is written, so that a stop loses nothing received
    // before it and the files end in whole lines and records.
    thread_rec_stop();
    std::fflush(stdout);
    std::fflush(stderr);
    // A receive thread that did not answer may still wait on the device:
    // the process's end closes it then.
    if (device_free)
        cleanup();
    std::exit(0);
}

int main(int, char **)
{
    // Stop signals: blocked here, before any thread exists, so that every
    // thread inherits the mask; the signal thread takes them.
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t th_sig;
    if (int err = pthread_create(&th_sig, nullptr, thread_sig, nullptr); err != 0) {
        report("pthread_create(SIG)", err);
        sig_handler(0);
        return 0;
    }

    lcd_init();
    lcd_pos(6, 1);
    lcd_print("Tarvikon");
    lcd_pos(0, 3);

    // Every ring operation needs the ring: without it there is nothing to run.
    if (ad_ring_init() != 0) {
        sig_handler(0);
        return 0;
    }
    sts_init();
    notify_init();
    // The tap lives beside the status file; a run folder that is not there
    // has been told about once already.
    if (run_status_init(TARVIK_RUN_DIR) == 0)
        tap_init(TARVIK_RUN_DIR);

    conf_freq_set(CONF_FREQ_DEFAULT);
    conf_gain_set(CONF_GAIN_DEFAULT);
    conf_linux_time_set_set(CONF_LINUX_TIME_SET_DEFAULT);
    conf_read();
    start_mark();

    sleep(1);

    if (spi_open(TARVIK_ADC_DEVICE) < 0) {
        report("spi_open() ERROR!", errno);
        sig_handler(0);
        return 0;
    }
    start_mark();

    spi_cmd_send_gain(conf_gain_get());
    start_mark();

    pthread_t th_rcv;
    if (int err = pthread_create(&th_rcv, nullptr, thread_rcv, nullptr); err != 0) {
        report("pthread_create(SPI RCV)", err);
        sig_handler(0);
        return 0;
    }
    start_mark();

    pthread_t th_disp;
    if (int err = pthread_create(&th_disp, nullptr, thread_disp, nullptr); err != 0) {
        report("pthread_create(DISP)", err);
        sig_handler(0);
        return 0;
    }
    start_mark();
    thread_disp_lcd_release();
    notify_ready();

    thread_rec(nullptr);

    sig_handler(0);
    return 0;
}
