#include "thread_rec.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "ad_file.h"
#include "ad_record.h"
#include "ad_ring.h"
#include "conf.h"
#include "notify.h"
#include "run_status.h"
#include "sts.h"

namespace
{

// Records pending for a reader before its batch is written.
constexpr int SEC_BATCH = 60;
constexpr int HIGH_BATCH = 10;

constexpr useconds_t REC_STEP_US = 10 * 1000; // sleep before every step

// Held over every recorder step. The shutdown takes it and keeps it, so the
// process ends between two steps: no batch is cut off inside a line or a
// record, and no data file is open while exit flushes the streams. A step
// lasts milliseconds, or a few seconds when a month directory is made.
std::mutex rec_step_lock;
// The longest wait for a step to end, in tries of the lock between naps (a
// plain try and a sleep: every thread tool and simulated clock knows them).
constexpr int REC_STOP_TRIES = 1000;
constexpr useconds_t REC_STOP_NAP_US = 10 * 1000; // 10 seconds in all

// Date and time of the record last written to the sec file, or, before the
// first write, of the newest record when the readers were set. Main thread.
struct tm sec_tm = {};
// The same for the high file.
struct tm high_tm = {};

// The sec line or high record being written; large enough for either
// (SEC_LINE_MAX, HIGH_REC_MAX). Used by ProcRec only.
unsigned char rec_buf[1042];
static_assert(sizeof rec_buf >= SEC_LINE_MAX && sizeof rec_buf >= HIGH_REC_MAX);

// The record being written, copied out of its ring slot, so that the writer
// may fill that slot again meanwhile. Used by ProcRec only.
ad_data_t rec_now;

// Records in files closed without error, per file kind. Written by the
// recorder, read by anyone.
std::atomic<std::uint64_t> written_sec{0};
std::atomic<std::uint64_t> written_high{0};

// One of the two drains: its reader of the AD ring, its file operations and
// its messages.
struct rec_part_t {
    int batch;    // pending records that start a batch
    bool by_hour; // a new file each hour, else each day
    struct tm *last_tm;
    int (*num_get)();
    int (*take)(ad_data_t *); // copies out the next record and advances the reader
    void (*clear)();
    std::atomic<std::uint64_t> *written;
    int (*file_open)(FILE **, const ad_data_t *);
    int (*make)(const ad_data_t *, unsigned char *); // formats into the buffer, gives the length
    int (*file_out)(FILE *, const void *, int);
    int (*file_close)(FILE *);
    int (*stored_get)(); // records of the file last closed that are on the storage
    const char *msg_change_ok;
    const char *msg_change_error;
    const char *msg_write_error;
};

int sec_make(const ad_data_t *rec, unsigned char *buf)
{
    char *line = reinterpret_cast<char *>(buf);
    sec_make_rec_data(rec, line);
    return static_cast<int>(std::strlen(line));
}

int high_make(const ad_data_t *rec, unsigned char *buf)
{
    high_make_rec_data(rec, buf);
    // The length of a record at the configured freq, which is also what the
    // receive thread put into every record's own freq.
    return 14 + 18 * conf_freq_get();
}

const rec_part_t SEC_PART{
    .batch = SEC_BATCH,
    .by_hour = false,
    .last_tm = &sec_tm,
    .num_get = ad_ring_num_get_sec,
    .take = ad_ring_take_sec,
    .clear = ad_ring_clear_sec,
    .written = &written_sec,
    .file_open = sec_file_open,
    .make = sec_make,
    .file_out = sec_file_out,
    .file_close = sec_file_close,
    .stored_get = sec_file_stored_get,
    .msg_change_ok = "REC: FG file change OK\n",
    .msg_change_error = "REC: FG file change ERROR\n",
    .msg_write_error = "REC: 1sec file write error\n",
};

const rec_part_t HIGH_PART{
    .batch = HIGH_BATCH,
    .by_hour = true,
    .last_tm = &high_tm,
    .num_get = ad_ring_num_get_high,
    .take = ad_ring_take_high,
    .clear = ad_ring_clear_high,
    .written = &written_high,
    .file_open = high_file_open,
    .make = high_make,
    .file_out = high_file_out,
    .file_close = high_file_close,
    .stored_get = high_file_stored_get,
    .msg_change_ok = "REC: HIGH file change OK\n",
    .msg_change_error = "REC: HIGH file change ERROR\n",
    .msg_write_error = "REC: HIGH file write error\n",
};

bool file_changes(const rec_part_t &part, const struct tm &t)
{
    const struct tm &last = *part.last_tm;
    return t.tm_year != last.tm_year || t.tm_mon != last.tm_mon || t.tm_mday != last.tm_mday ||
           (part.by_hour && t.tm_hour != last.tm_hour);
}

// Closes the file and counts the records it holds on the storage: all of
// them after a good close, the whole ones that stayed after a failure.
int close_counted(const rec_part_t &part, FILE *fp)
{
    const int rc = part.file_close(fp);
    part.written->fetch_add(static_cast<std::uint64_t>(part.stored_get()));
    return rc;
}

// Recording stops: what is still pending for this reader is dropped.
bool write_error(const rec_part_t &part, FILE *fp)
{
    part.clear();
    if (fp != nullptr)
        close_counted(part, fp);
    syslog(LOG_INFO, "%s", part.msg_write_error);
    return false;
}

// Writes the reader's pending records once it has at least `least` of them
// (its batch size, or 1 at shutdown); false after a failed write, when
// recording has to stop.
bool rec_part_run(const rec_part_t &part, int least)
{
    if (part.num_get() < least)
        return true;
    // Each record is taken out of the ring first: the reader has moved past
    // it before it is written, which after a failed write is what clearing
    // the reader would have done too.
    ad_data_t &rec = rec_now;
    if (part.take(&rec) == 0)
        return true;
    // A failed open leaves the handle empty; the first write reports it.
    FILE *fp = nullptr;
    part.file_open(&fp, &rec);
    // The batch also takes the records published while it is written.
    do {
        if (file_changes(part, rec.tm)) {
            if (fp != nullptr) {
                FILE *const old = fp;
                fp = nullptr;
                // A close that cannot write what it holds loses lines.
                if (close_counted(part, old) != 0)
                    return write_error(part, nullptr);
            }
            if (part.file_open(&fp, &rec) != 0)
                syslog(LOG_INFO, "%s", part.msg_change_error);
            else
                syslog(LOG_INFO, "%s", part.msg_change_ok);
        }
        const int len = part.make(&rec, rec_buf);
        if (part.file_out(fp, rec_buf, len) != 0)
            return write_error(part, fp);
        *part.last_tm = rec.tm;
    } while (part.take(&rec) != 0);
    if (fp != nullptr && close_counted(part, fp) != 0)
        return write_error(part, nullptr);
    return true;
}

// The sec part, then the high part, each once it has `least` records.
int rec_run(int sec_least, int high_least)
{
    if (!rec_part_run(SEC_PART, sec_least))
        return STS_WRITE_ERROR; // and the high part waits for a restart too
    if (!rec_part_run(HIGH_PART, high_least))
        return STS_WRITE_ERROR;
    return STS_RECORDING;
}

notify_counts_t counts_get()
{
    return {.written_sec = written_sec.load(),
            .written_high = written_high.load(),
            .lost_sec = ad_ring_lost_get_sec(),
            .lost_high = ad_ring_lost_get_high()};
}

} // namespace

int ProcTimeFix()
{
    static int latest = -1; // the ring's latest index as last seen here
    if (ad_ring_latest_get() == latest)
        return STS_WAIT_TIME_FIX;
    latest = ad_ring_latest_get();
    if (latest < 0)
        return STS_WAIT_TIME_FIX;
    // Each newest record is looked at once.
    ad_ring_copy(latest, &rec_now);
    return ad_time_valid(rec_now) ? STS_REC_INIT : STS_WAIT_TIME_FIX;
}

int ProcRecInit()
{
    if (ad_ring_latest_get() < 0)
        return STS_REC_INIT;
    // A power cut may have torn the files last written, whatever their date
    // and hour: they are whole again before anything is appended.
    ad_file_newest_check();
    // Everything stored so far is skipped: recording begins with the next
    // record published, the same one for both files. The newest record
    // skipped dates the files recording starts in.
    if (ad_ring_clear_readers(&rec_now) < 0)
        return STS_REC_INIT;
    high_tm = rec_now.tm;
    sec_tm = rec_now.tm;
    return STS_RECORDING;
}

int ProcRec()
{
    return rec_run(SEC_PART.batch, HIGH_PART.batch);
}

void thread_rec_step()
{
    const std::lock_guard lock(rec_step_lock);
    switch (sts_get()) {
    case STS_REC_INIT:
        sts_set(ProcRecInit());
        break;
    case STS_RECORDING:
        sts_set(ProcRec());
        break;
    case STS_WAIT_TIME_FIX:
        sts_set(ProcTimeFix());
        break;
    default:
        break; // no action: 2, RECORD OFF, WRITE ERROR and anything else
    }
    const notify_counts_t counts = counts_get();
    notify_step(counts);
    run_status_step(counts);
}

void thread_rec_stop()
{
    // Never released: the process ends. A step that hangs (a file system
    // that no longer answers) does not keep the daemon from stopping, and
    // then nothing more is written.
    int tries = 0;
    while (!rec_step_lock.try_lock()) {
        if (++tries >= REC_STOP_TRIES)
            return;
        usleep(REC_STOP_NAP_US);
    }
    // The main thread cannot run a step any more, so its state is ours. The
    // last records go out whatever the batch sizes; a write error here is
    // reported as in any batch.
    if (sts_get() == STS_RECORDING)
        sts_set(rec_run(1, 1));
    run_status_stop(counts_get());
}

std::uint64_t thread_rec_written_get_sec()
{
    return written_sec.load();
}

std::uint64_t thread_rec_written_get_high()
{
    return written_high.load();
}

void *thread_rec(void *)
{
    for (;;) {
        usleep(REC_STEP_US);
        thread_rec_step();
    }
}
