/*
 * Converts high files to miniSEED, either into one output or into an SDS archive with a file per
 * channel and UTC day. mseed_main fills the options, mseed_run opens the files in turn, and the
 * reader calls converter_t::high_record with each record. Samples gather in a chan_t per channel,
 * pack() has libmseed compress them, and record_take passes the finished records to a sink_t,
 * which writes them. Segments stay open from file to file, so finish() must run after the last
 * one. Times inside the converter are epoch microseconds. A failed write or pack sets failed_ and
 * ends the run, while damaged input only raises the exit status.
 */
#include "data_mseed.h"

#include "data_cli.h"
#include "data_file.h"
#include "data_sds.h"
#include "data_seed.h"
#include "high_read.h"

#include <libmseed.h>

#include <bit>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr int64_t US = 1000000;                // microseconds a second: libmseed's time unit
constexpr int64_t DAY_US = 86400 * US;         // a UTC day
constexpr size_t BUF_CAP = 65536;              // samples one channel holds before they are packed
// What a pack without flush leaves is less than one record. At Steim-2's limit of seven samples in
// four bytes, 8192 bytes hold fewer than 14336 samples, so a pack makes ample room in BUF_CAP.
constexpr size_t PACK_AT = 32768;              // pending samples that start packing of full records
constexpr size_t SINK_CAP = size_t{256} << 10; // bytes of records gathered before a write

constexpr const char *HELP = R"(Usage: tarvik-data mseed [OPTION]... -o OUT HIGH|DIR...
       tarvik-data mseed [OPTION]... --sds DIR HIGH|DIR...

Converts high files ("-": standard input), in the order given, and the high
files below directories, in time order, to miniSEED:
one trace per channel, Steim-2 compressed 32-bit samples, sample rate freq,
start time from the record's date, time and msec (UTC). A trace runs on
across records and files while each record starts where the last one ended
(within half a sample) at the same freq and time quality; a gap, an overlap
or a change starts a new segment. Damaged stretches are reported and
skipped.

  -o, --output OUT      write one miniSEED file, replaced ("-": standard
                        output)
  --sds DIR             write into the SDS archive below DIR instead:
                        YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DOY, one
                        file per channel and UTC day, split at midnight.
                        Existing day files are extended: a sample counts as
                        already present when the day file holds a record of
                        the same trace whose span, from its first to its
                        last sample, covers the sample's time within half a
                        sample; such samples are not written again. So the
                        next hours can be converted into the same archive,
                        and a conversion repeated, without duplicates or
                        overlaps.
  --network NN          network code (default XX)
  --station SSSSS       station code (default TARV)
  --location LL         location code (default 00; may be empty)
  --channels C1,...,C6  six channel codes. Default: valid SEED codes from
                        the rate: band code B from 10 to 79 samples a
                        second, M from 2 to 9, L at 1; instrument H; then
                        orientations 1, 2, 3 for channels 1 to 3 and U, V,
                        W for channels 4 to 6 (at freq 50: BH1 BH2 BH3 BHU
                        BHV BHW; at 1: LH1 ... LHW)
  --reclen BYTES        record length, a power of two from 256 to 8192
                        (default 4096; 512 with --uneven)
  --uneven              convert records whose freq does not divide 50
                        (below)
  --from TIME           only the samples at or after TIME; records are
                        cut at the window's edges
  --to TIME             only the samples before TIME. TIME: ISO 8601
                        (2024-05-01T12:00:00Z, 2024-05-01T12, 2024-122T12:00,
                        20240501T120000Z), 2024,122,12,00,00,
                        2024,05,01,12,00,00 or @EPOCH seconds; UTC unless it
                        says otherwise (man tarvik-data, TIMES). Only the
                        files whose names can hold the window are read
  --select PATTERNS     only these streams, by the codes given: SEED
                        patterns of ? and * as BH?, 00.BH1 or XX.TARV.00.BH*
                        (channel, location.channel, ...), comma-separated
  -h, --help            this text
  -V, --version         the version of tarvik-data

Time quality: records whose board time is valid (the status flags' low
three bits set and msec below 1000) get the "clock locked" bit of the I/O and
clock flags; the others are marked questionable: data quality Q and the
"time tag questionable" bit of the data quality flags.

Uneven freq: each output sample is the mean of 50 / freq raw samples, 20 ms
each. When freq does not divide 50 (20, for example: 20 means of 2 raw
samples cover 0.8 s, then 0.2 s is empty) the samples are not evenly spaced
and a trace at freq samples a second would put them at the wrong times. Such
records are refused unless --uneven is given; then every second is a segment
of its own, its samples 20 ms x (50 / freq) apart (25 a second for freq 20)
from the record's time, and the channel codes follow that rate.

Exit status: 0 success; 1 a damaged, unreadable or refused input (the good
records are still converted) or a failed write (a new output file is
removed, an archive day file cut back to its last whole record); 2 usage
error.

Examples:
  tarvik-data mseed -o 0501.mseed --station ABC /home/data/2024/05/20240501*.high
  tarvik-data mseed --sds /srv/sds --network XX --station ABC \
      /home/data/2024/05/2024050112.high
  tarvik-data mseed -o - - < 2024050112.high | msi -tg -
  tarvik-data mseed --from 2024-152T23:54 --to 2024-152T23:58 --select 'BH?' \
      -o ev.mseed /home/data
)";

// Division that rounds down, for times before 1970. One microsecond before the epoch, -1 / DAY_US
// is 0, but the remainder is not 0 and the signs differ, so the result is day -1 and not day 0. b
// must not be 0.
int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Where packed records go: a descriptor behind a buffer.
struct sink_t {
    int fd = -1;
    bool owned = false; // close it at the end
    std::string path;
    std::unique_ptr<char[]> buf{new char[SINK_CAP]};
    size_t len = 0;
    // With written it tells close() where the last whole record ends.
    off_t base = 0;       // size of the file when this run opened it
    uint64_t written = 0; // bytes this run wrote to it
    uint64_t records = 0; // records handed to it
    int reclen = 0;
    bool failed = false; // a write failed; errno in err
    int err = 0;

    // Takes one whole record. A record is at most 8192 bytes, so it fits once the buffer is
    // flushed, and flush() empties the buffer even when the write fails. records counts what was
    // handed over, not what has reached the file.
    void put(const char *p, size_t n)
    {
        if (len + n > SINK_CAP)
            flush();
        std::memcpy(buf.get() + len, p, n);
        len += n;
        ++records;
    }
    bool flush()
    {
        const char *p = buf.get();
        size_t n = len;
        // Cleared before the write: after a failure the bytes are given up, and later calls find
        // nothing to send again.
        len = 0;
        while (n != 0 && !failed) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                failed = true;
                // A write that returns 0 sets no errno, so a full device is given as the reason.
                err = w < 0 ? errno : ENOSPC;
                break;
            }
            p += w;
            n -= static_cast<size_t>(w);
            // Counts partial writes as well, so that close() can tell how much of the last record
            // got out.
            written += static_cast<uint64_t>(w);
        }
        return !failed;
    }
    // Flushes and closes; a file this run could not finish is cut back to
    // its last whole record. Returns false when something failed.
    bool close()
    {
        // Nothing is open, or close() has run before: fd is -1 after the first call, so the
        // destructor may call it again.
        if (fd < 0)
            return !failed;
        flush();
        if (failed && reclen > 0 && owned) {
            // With a base of 8192, records of 4096 and 10000 bytes written, two records are whole
            // and the file is cut to 16384. The bytes before base belong to earlier runs and stay.
            // The single output file keeps reclen 0 and is not cut, because mseed_run removes it
            // on failure.
            const off_t whole = base + static_cast<off_t>(written / static_cast<uint64_t>(reclen) *
                                                          static_cast<uint64_t>(reclen));
            // Best effort: the failure already recorded is the one reported.
            [[maybe_unused]] const int cut = ::ftruncate(fd, whole);
        }
        // A file system may report a failed write only at close, so this result counts too.
        // Standard output is flushed but left open.
        if (owned && ::close(fd) != 0 && !failed) {
            failed = true;
            err = errno;
        }
        fd = -1;
        return !failed;
    }
};

// The callback msr_pack runs for each finished record; data is the sink that pack() passed. The
// bytes are copied, as the record's memory remains libmseed's.
void record_take(char *rec, int len, void *data)
{
    static_cast<sink_t *>(data)->put(rec, static_cast<size_t>(len));
}

// One channel's running trace segment.
struct chan_t {
    MSRecord *msr = nullptr; // header template: codes, quality, flags, sequence, compression state
    std::unique_ptr<int32_t[]> buf{new int32_t[BUF_CAP]}; // samples not yet packed
    // Samples 0 to n - 1 are spaced by step, so the start time and the count are all that libmseed
    // needs to date its records.
    size_t n = 0;                                         // of them; buf[0] is at msr->starttime
    bool open = false;                                    // a segment is running
    int64_t step = 0;                                     // microseconds between its samples
    bool valid = true;                                    // its board time is valid
    std::string code;                                     // its channel code
    uint64_t code_gen = 0; // the generation of the codes in use it was last found equal to
    // In an open segment next is last + step. The times are those of the trace, which may differ
    // from the records' own by up to half a step.
    int64_t first = 0;     // time of its first sample
    int64_t last = 0;      // time of its last sample
    int64_t next = 0;      // time the next sample must have to continue it
    uint64_t segments = 0;
    // The SDS day file it goes to.
    sink_t sink;
    std::string sink_code;         // the channel code the day file is of
    // No real day has this value, so the first sample of an archive run opens a day file.
    int64_t day = INT64_MIN;       // its UTC day
    // Stays set until another day or channel code opens a file. No segment is open meanwhile.
    bool day_bad = false;          // the day file cannot be extended: samples dropped
    std::vector<sds_span_t> cover; // what the day file holds already, and what this run wrote
};

// Cuts the records into the segments of six traces. high_record has a quick way for records that
// just continue a segment and hands the rest to sample() one by one; both fill the same buffers
// and keep last and next in the same way. Methods returning bool give false only after failed_ is
// set, apart from init().
class converter_t final : public high_visitor_t
{
  public:
    // The window comes in milliseconds and is kept in microseconds. The options are held by
    // reference and must outlive the converter.
    converter_t(const mseed_opts_t &opts, sink_t *one)
        : opts_(opts), one_(one), has_from_(opts.window.has_from), has_to_(opts.window.has_to),
          from_(opts.window.from_ms * 1000), to_(opts.window.to_ms * 1000)
    {
    }
    ~converter_t()
    {
        for (chan_t &c : chans_) {
            if (c.msr != nullptr) {
                // msr_free would release the sample memory with free(), but it came from new[] and
                // belongs to the channel.
                c.msr->datasamples = nullptr; // ours, not libmseed's
                msr_free(&c.msr);
            }
            (void)c.sink.close();
        }
    }
    converter_t(const converter_t &) = delete;
    converter_t &operator=(const converter_t &) = delete;

    bool init()
    {
        for (chan_t &c : chans_) {
            c.msr = msr_init(nullptr);
            if (c.msr == nullptr)
                return false;
            std::snprintf(c.msr->network, sizeof c.msr->network, "%s", opts_.network.c_str());
            std::snprintf(c.msr->station, sizeof c.msr->station, "%s", opts_.station.c_str());
            std::snprintf(c.msr->location, sizeof c.msr->location, "%s", opts_.location.c_str());
            // Encoding, byte order (1 is big-endian) and sample type ('i', 32-bit integers) stay
            // the same for the whole run. Channel, start time, rate, quality and flags are set by
            // start() for each segment.
            c.msr->reclen = opts_.reclen;
            c.msr->encoding = DE_STEIM2;
            c.msr->byteorder = 1;
            c.msr->sampletype = 'i';
            c.msr->dataquality = 'D';
            c.msr->sequence_number = 1;
            // The flags of every record come from here; msr_pack keeps it.
            c.msr->fsdh = static_cast<fsdh_s *>(std::calloc(1, sizeof(fsdh_s)));
            // Both blocks come from calloc because msr_free gives them back with free(). If one is
            // missing, init() fails and the destructor cleans up what there is.
            c.msr->ststate = static_cast<StreamState *>(std::calloc(1, sizeof(StreamState)));
            if (c.msr->fsdh == nullptr || c.msr->ststate == nullptr)
                return false;
        }
        return true;
    }

    bool high_record(const high_rec_t &rec) override
    {
        const high_head_t &h = rec.head;
        const bool even = seed_freq_even(h.freq);
        // Refused records are counted for one message per file, which names the first such freq.
        // Returning true lets the walk go on with the next record.
        if (!even && !opts_.uneven) {
            if (refused_ == 0)
                refused_freq_ = h.freq;
            ++refused_;
            return true;
        }
        if (h.msec >= 1000)
            ++bad_msec_;
        // Microseconds: an msec of 5 adds 5000. An msec that is no valid time adds nothing, and
        // the record is then marked questionable.
        const int64_t t0 =
            time_epoch_get(high_time_get(h)) * US + (h.msec < 1000 ? int64_t{h.msec} * 1000 : 0);
        const bool valid = seed_time_valid(h.flags, h.msec);
        const int64_t step = seed_step_us(h.freq);
        // Codes given by the user hold for every freq. The defaults depend on the rate and are
        // rebuilt in place when it changes, so the pointer stays equal and only codes_gen_ tells
        // that the text may be new.
        if (!opts_.channels[0].empty()) {
            codes_ = &opts_.channels;
        } else if (h.freq != codes_freq_) {
            codes_freq_ = h.freq;
            default_codes_ = seed_channels_record(h.freq);
            codes_ = &default_codes_;
            ++codes_gen_;
        }
        const int64_t half = step / 2;
        // Time of the last sample, at freq 50 t0 + 49 x 20000 = t0 + 980000. The window takes its
        // start in and leaves its end out, here and in the tests below.
        const int64_t tl = t0 + int64_t{h.freq - 1} * step;
        if ((has_from_ && tl < from_) || (has_to_ && t0 >= to_))
            return true; // outside the window
        // A record across an edge of the window goes sample by sample.
        const bool cut = (has_from_ && t0 < from_) || (has_to_ && tl >= to_);
        // The patterns are matched again only when the codes changed. on_gen_ starts at a value
        // codes_gen_ does not have, so the first record gets here.
        if (on_gen_ != codes_gen_ || on_codes_ != codes_) {
            on_gen_ = codes_gen_;
            on_codes_ = codes_;
            for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch)
                on_[ch] = select_streams_match(opts_.select, opts_.network, opts_.station,
                                               opts_.location, (*codes_)[ch]);
        }
        const uint8_t *q = rec.samples.data(); // channel by channel
        // q moves on in the loop header so that a channel skipped by continue still steps over its
        // 3 x freq bytes.
        for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch, q += 3 * size_t{h.freq}) {
            if (!on_[ch])
                continue;
            chan_t &c = chans_[ch];
            const std::string &code = (*codes_)[ch];
            // Most records simply continue the segment: same kind, starting
            // where it ends, inside its day, nothing of it in the archive.
            const bool goes_on = c.open && even && c.step == step && c.valid == valid &&
                                 t0 - c.next <= half && c.next - t0 <= half && code_same(c, code);
            // t0 - c.next is how far the record lies off the trace, so the left side is the last
            // sample's time on the trace's own clock, which must fall before the next midnight.
            // The record must also lie beyond the last span in the day file. With a bad day file
            // no segment is open, so goes_on is false and this way is closed.
            const bool plain = goes_on && !cut &&
                               (!sds() || (tl - (t0 - c.next) < (c.day + 1) * DAY_US &&
                                           (c.cover.empty() || t0 > c.cover.back().last + half)));
            if (plain) {
                // Room is made before the samples are decoded straight into the buffer.
                if (c.n + h.freq > BUF_CAP && !pack(c, false))
                    return false;
                samples_get(q, h.freq, c.buf.get() + c.n);
                c.n += h.freq;
                // Counted from c.next and not from t0: a record 3 ms late is stored at the trace's
                // time, and the next one is measured against that, so small offsets do not pile
                // up.
                c.last = c.next + int64_t{h.freq - 1} * c.step;
                c.next = c.last + c.step;
                if (c.n >= PACK_AT && !pack(c, false))
                    return false;
                continue;
            }
            // Decoded once, then taken sample by sample, as some may be outside the window, beyond
            // midnight or in the archive already.
            int32_t v[HIGH_FREQ_MAX];
            samples_get(q, h.freq, v);
            for (unsigned j = 0; j < h.freq; ++j) {
                const int64_t t = t0 + int64_t{j} * step;
                if (cut && ((has_from_ && t < from_) || (has_to_ && t >= to_)))
                    continue;
                // At an uneven freq the first sample may not continue the segment before it, which
                // makes each second a segment of its own; the later samples of the record may.
                if (!sample(c, v[j], t, step, valid, even || j > 0, code))
                    return false;
            }
        }
        // Records that were refused or lie outside the window returned earlier and are not
        // counted.
        ++records_;
        return true;
    }

    // A fault of kind change is not damage and does not count. The traces are left alone here: the
    // gap shows when the next record does not start at c.next.
    void high_fault(const high_fault_t &fault) override
    {
        if (fault.kind == high_fault_kind_t::change)
            return;
        ++faults_;
        std::fprintf(stderr, "tarvik-data: %s: offset %" PRIu64 ": %s\n", path_.c_str(),
                     fault.offset, fault.text.c_str());
    }

    // Ends every segment and closes the day files.
    bool finish()
    {
        // The segment is closed before its file, since closing it packs the last samples, which do
        // not fill a record, into that file's sink.
        for (chan_t &c : chans_) {
            if (c.open && !close(c))
                return false;
            if (sds() && !sink_close(c))
                return false;
        }
        return !failed_;
    }

    // Only the counts reported per file start again. The segments stay open, so that a trace runs
    // on into the next file, and faults_ goes on too, which is why mseed_run compares it with its
    // earlier value.
    void file_set(const std::string &path)
    {
        path_ = path;
        bad_msec_ = 0;
        refused_ = 0;
    }

    uint64_t segments() const
    {
        uint64_t n = 0;
        for (const chan_t &c : chans_)
            n += c.segments;
        return n;
    }

    std::string path_;
    uint64_t faults_ = 0;
    uint64_t bad_msec_ = 0;     // records of this file whose msec is not a valid time
    uint64_t refused_ = 0;      // records of this file refused for an uneven freq
    unsigned refused_freq_ = 0; // the first such freq
    uint64_t records_ = 0;
    uint64_t present_ = 0;   // samples already in the archive, left out
    uint64_t dropped_ = 0;   // samples for day files that cannot be extended
    uint64_t day_files_ = 0; // archive day files written to
    uint64_t mseed_records_ = 0;
    bool failed_ = false;  // libmseed could not pack, or a write failed: stop
    bool damaged_ = false; // an archive day file could not be extended

  private:
    bool sds() const
    {
        return !opts_.sds.empty();
    }

    // n samples of 24 bits from p, sign-extended. All but the last are read
    // four bytes at a time (one load instead of three), the last on its own
    // so nothing past the record is touched.
    static void samples_get(const uint8_t *p, unsigned n, int32_t *out)
    {
        // Each load takes the sample's three bytes and one byte of the next sample. Shifting left
        // by 8 drops that byte, and shifting back extends the sign: the bytes FE FF FF give
        // 0xFFFFFE00 and then -2.
        unsigned j = 0;
        if constexpr (std::endian::native == std::endian::little)
            for (; j + 1 < n; ++j, p += 3) {
                uint32_t u = 0;
                std::memcpy(&u, p, 4);
                out[j] = static_cast<int32_t>(u << 8) >> 8;
            }
        for (; j < n; ++j, p += 3) {
            const uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
            // The same sign extension without the wide load, for the last sample and for machines
            // of the other byte order.
            out[j] = static_cast<int32_t>(u ^ 0x800000u) - 0x800000;
        }
    }

    // Whether the segment's channel code is this one; compared as text only
    // when the codes in use have changed since the segment learnt its own.
    bool code_same(chan_t &c, const std::string &code) const
    {
        // An equal generation means the same set of codes as before, so the usual case costs one
        // comparison of numbers.
        if (c.code_gen == codes_gen_)
            return true;
        if (c.code != code)
            return false;
        c.code_gen = codes_gen_;
        return true;
    }

    // one_ is null when writing an archive, so the choice must follow sds().
    sink_t &sink_of(chan_t &c)
    {
        return sds() ? c.sink : *one_;
    }

    // Appends samples that continue the segment at its own times.
    bool append(chan_t &c, const int32_t *v, unsigned n)
    {
        // The same steps as the plain way in high_record, for samples already decoded. A change to
        // how c.last and c.next move must be made in both.
        if (c.n + n > BUF_CAP && !pack(c, false))
            return false;
        std::memcpy(c.buf.get() + c.n, v, n * sizeof(int32_t));
        c.n += n;
        c.last = c.next + int64_t{n - 1} * c.step;
        c.next = c.last + c.step;
        if (c.n >= PACK_AT)
            return pack(c, false);
        return true;
    }

    // One sample at time t, where the plain way does not fit: it may start
    // a segment, cross midnight, or be in the archive already.
    bool sample(chan_t &c, int32_t v, int64_t t, int64_t step, bool valid, bool may_go_on,
                const std::string &code)
    {
        const int64_t half = step / 2;
        const bool goes_on = c.open && may_go_on && c.step == step && c.valid == valid &&
                             t - c.next <= half && c.next - t <= half && code_same(c, code);
        // A sample that continues the trace takes the trace's time: with next at 1000000 and a
        // step of 20000, one that comes at 1009000 is stored at 1000000. One at 1011000 is more
        // than 10000 off and starts a segment at its own time.
        const int64_t at = goes_on ? c.next : t; // the sample's time in the trace
        if (sds()) {
            // The day file first: what it holds decides what is new. At
            // midnight the trace goes on in the next day's file.
            const int64_t day = floor_div(at, DAY_US);
            // The day follows the time the sample gets in the trace, not the record's time. The
            // old segment must be closed first, because its remaining samples belong in the file
            // that day_open closes. A new channel code means another file as well.
            if (day != c.day || code != c.sink_code) {
                if (c.open && !close(c))
                    return false;
                if (!day_open(c, day, code))
                    return false;
            }
            // Dropped before a segment can start, so nothing is packed for a day without an open
            // file.
            if (c.day_bad) {
                ++dropped_;
                return true;
            }
            // Times this run has already put into the running segment count as present too; the
            // cover learns of them only when the segment closes. The sample expected next is not
            // caught, because it lies at least half a step after c.last.
            const bool in_segment = c.open && t >= c.first - half && t < c.last + half;
            if (in_segment || sds_cover_has(c.cover, t, half)) {
                ++present_;
                return true;
            }
        }
        // goes_on was found before the day changed, so at midnight it can be true while the
        // segment has just been closed. The new segment then starts at the old c.next, and the
        // trace continues across the two files without a shift.
        if (!goes_on || !c.open) {
            if (c.open && !close(c))
                return false;
            start(c, at, step, valid, code);
        }
        return append(c, &v, 1);
    }

    // The previous segment must have been closed, since the buffer is emptied here without
    // packing.
    void start(chan_t &c, int64_t t, int64_t step, bool valid, const std::string &code)
    {
        std::snprintf(c.msr->channel, sizeof c.msr->channel, "%s", code.c_str());
        c.msr->starttime = t;
        // From the step and not from freq: 20000 gives 50 a second, and the 40000 of freq 20 gives
        // 25, the rate at which the samples of one second really follow each other.
        c.msr->samprate = static_cast<double>(US) / static_cast<double>(step);
        c.msr->dataquality = seed_quality_get(valid);
        c.msr->fsdh->io_flags = valid ? SEED_IO_CLOCK_LOCKED : 0;
        c.msr->fsdh->dq_flags = valid ? 0 : SEED_DQ_TIME_QUESTIONABLE;
        // A segment's compression starts afresh.
        c.msr->ststate->lastintsample = 0;
        c.msr->ststate->comphistory = 0;
        c.open = true;
        c.n = 0;
        c.step = step;
        c.valid = valid;
        c.code = code;
        c.code_gen = codes_gen_;
        c.first = t;
        // One step before the start, so that a segment without samples has last before first and
        // adds nothing to the cover in close().
        c.last = t - step;
        c.next = t;
        ++c.segments;
    }

    // Packs the samples of the segment, all of them, and ends it.
    bool close(chan_t &c)
    {
        if (!pack(c, true))
            return false;
        c.open = false;
        // From here on samples within this span count as present, so input that overlaps itself is
        // not written twice. The rest of a record may still wait in the sink's buffer.
        if (sds() && c.last >= c.first)
            sds_cover_add(&c.cover, sds_span_t{c.first, c.last});
        return true;
    }

    // Packs the full records of the samples held (all of them when
    // flushing); the rest moves to the front.
    bool pack(chan_t &c, bool flush)
    {
        // Without samples there is nothing to pack, also when flushing.
        if (c.n == 0)
            return true;
        sink_t &sink = sink_of(c);
        // Lent to libmseed for this call and taken back after it, so that no other call on the
        // record can free or resize the buffer.
        c.msr->datasamples = c.buf.get();
        c.msr->numsamples = static_cast<int64_t>(c.n);
        c.msr->samplecnt = static_cast<int64_t>(c.n);
        int64_t packed = 0;
        // The sink's count runs over day files, and the single sink serves six channels, so the
        // difference is what this call produced.
        const uint64_t before = sink.records;
        const int rc = msr_pack(c.msr, record_take, &sink, &packed, flush ? 1 : 0, 0);
        c.msr->datasamples = nullptr;
        // packed is checked against c.n before it is used below, where a wrong value would make
        // c.n - p wrap around.
        if (rc < 0 || packed < 0 || static_cast<uint64_t>(packed) > c.n) {
            std::fprintf(stderr, "tarvik-data mseed: libmseed could not pack the records\n");
            failed_ = true;
            return false;
        }
        mseed_records_ += sink.records - before;
        const size_t p = static_cast<size_t>(packed);
        // The regions may overlap, hence memmove. libmseed has moved the start time on by the
        // samples it packed, so the first one left is again at msr->starttime.
        std::memmove(c.buf.get(), c.buf.get() + p, (c.n - p) * sizeof(int32_t));
        c.n -= p;
        // The sink writes when its buffer is full, so the failure may concern records of an
        // earlier call.
        if (sink.failed) {
            std::fprintf(stderr, "tarvik-data mseed: cannot write %s: %s\n", sink.path.c_str(),
                         std::strerror(sink.err));
            failed_ = true;
            return false;
        }
        return true;
    }

    bool sink_close(chan_t &c)
    {
        if (c.sink.fd < 0)
            return true;
        if (!c.sink.close()) {
            std::fprintf(stderr, "tarvik-data mseed: cannot write %s: %s\n", c.sink.path.c_str(),
                         std::strerror(c.sink.err));
            failed_ = true;
            return false;
        }
        return true;
    }

    // Opens the day file of this channel and day for appending, after
    // reading what it holds.
    bool day_open(chan_t &c, int64_t day, const std::string &code)
    {
        // Returns false only for failures that end the run. A day file that cannot be read and
        // extended gives true with day_bad set, and the conversion goes on with the other days.
        if (!sink_close(c))
            return false;
        // Set before anything can go wrong: sample() compares with these, so a bad day file is
        // read and reported once and not again for every sample.
        c.day = day;
        c.sink_code = code;
        c.day_bad = false;
        c.cover.clear();
        const sds_id_t id{opts_.network, opts_.station, opts_.location, code};
        const std::string path = sds_path_get(opts_.sds, id, day);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (ec) {
            std::fprintf(stderr, "tarvik-data mseed: cannot make the directory of %s: %s\n",
                         path.c_str(), ec.message().c_str());
            failed_ = true;
            return false;
        }
        sds_cover_t cover;
        std::string err;
        // Done before the file is opened for writing, so a file that is refused here is left
        // untouched.
        if (sds_cover_read(path, id, &cover, &err) != 0) {
            std::fprintf(stderr,
                         "tarvik-data mseed: %s: %s; left as it is, its day's samples are not "
                         "converted\n",
                         path.c_str(), err.c_str());
            c.day_bad = true;
            damaged_ = true;
            return true;
        }
        if (cover.foreign > 0)
            std::fprintf(stderr,
                         "tarvik-data mseed: %s: %" PRIu64
                         " records of other traces, left as they are\n",
                         path.c_str(), cover.foreign);
        // O_APPEND puts the new records behind the existing ones, whatever their times are.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        struct stat st {
        };
        // The size is the point to which a failed run may cut the file back, so without it the
        // file is not used. The message comes before the close, which could change errno.
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            std::fprintf(stderr, "tarvik-data mseed: cannot open %s: %s\n", path.c_str(),
                         std::strerror(errno));
            if (fd >= 0)
                ::close(fd);
            failed_ = true;
            return false;
        }
        c.sink.fd = fd;
        c.sink.owned = true;
        c.sink.path = path;
        c.sink.base = st.st_size;
        c.sink.written = 0;
        c.sink.reclen = opts_.reclen;
        c.sink.failed = false;
        c.cover = std::move(cover.spans);
        // Continues the numbering in the file. The field in the record header has six digits, so
        // 999999 is followed by 1.
        c.msr->sequence_number = cover.sequence_last >= 999999 ? 1 : cover.sequence_last + 1;
        ++day_files_;
        return true;
    }

    const mseed_opts_t &opts_;
    sink_t *one_;                  // the one output file, or null for an archive
    const bool has_from_, has_to_; // the window, in microseconds
    const int64_t from_, to_;
    // Valid for the pair on_gen_ and on_codes_ and renewed by high_record when either differs from
    // the codes in use.
    std::array<bool, HIGH_CHNUM> on_{}; // the channels selected, of the codes in use
    uint64_t on_gen_ = UINT64_MAX;
    const std::array<std::string, 6> *on_codes_ = nullptr;
    std::array<chan_t, HIGH_CHNUM> chans_;
    const std::array<std::string, 6> *codes_ = nullptr; // the codes of the record in hand
    std::array<std::string, 6> default_codes_;          // the defaults at codes_freq_
    unsigned codes_freq_ = 0;
    uint64_t codes_gen_ = 1; // changes with the codes in use
};

} // namespace

// Returns null when the options can be used, else the text for the usage error. It touches no
// files, so it can run before the output is created.
const char *mseed_opts_check(const mseed_opts_t &opts)
{
    if (!seed_code_ok(opts.network, 1, 2))
        return "network code: 1 or 2 letters or digits";
    if (!seed_code_ok(opts.station, 1, 5))
        return "station code: 1 to 5 letters or digits";
    if (!seed_code_ok(opts.location, 0, 2))
        return "location code: up to 2 letters or digits";
    // An empty first code stands for the default codes, as in high_record.
    if (!opts.channels[0].empty())
        for (const std::string &c : opts.channels)
            if (!seed_code_ok(c, 1, 3))
                return "channel codes: 1 to 3 letters or digits each";
    // A power of two has one bit set, so 4096 & 4095 is 0, while 3000 & 2999 is 2992. The range is
    // tested first and rules out 0, which would pass the bit test.
    if (opts.reclen < 256 || opts.reclen > 8192 || (opts.reclen & (opts.reclen - 1)) != 0)
        return "record length: a power of two from 256 to 8192";
    // Equal means both given or both missing, and either is an error.
    if (opts.out.empty() == opts.sds.empty())
        return "give either -o OUT or --sds DIR";
    return nullptr;
}

// Judges only the number of codes; their characters are left to mseed_opts_check. Returns 0, or -1
// with *out unchanged.
int mseed_channels_parse(const std::string &list, std::array<std::string, 6> *out)
{
    std::array<std::string, 6> codes;
    size_t n = 0, from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
        // A seventh piece is refused before it would be stored past the end of the array. With too
        // few, "A,B,C" for example, the loop ends with n at 3 and the test after it refuses.
        if (n == codes.size())
            return -1;
        codes[n++] =
            list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    if (n != codes.size())
        return -1;
    *out = codes;
    return 0;
}

int mseed_run(const std::vector<std::string> &paths, const mseed_opts_t &opts)
{
    uint64_t walk_problems = 0;
    const std::vector<std::string> files =
        select_paths_collect(paths, data_kind_t::high, opts.window, stderr, &walk_problems);
    // libmseed's own complaints carry the program's name.
    ms_loginit(nullptr, nullptr, nullptr, "tarvik-data: libmseed: ");
    const bool to_file = opts.sds.empty();
    const bool to_stdout = to_file && opts.out == "-";
    // A path that does not exist yet is fine, since day_open makes the directories.
    if (struct stat st{}; !to_file && ::stat(opts.sds.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "tarvik-data mseed: --sds %s is a file, not a directory\n",
                     opts.sds.c_str());
        return 1;
    }
    sink_t one;
    if (to_file) {
        one.path = to_stdout ? "standard output" : opts.out;
        // An existing file is emptied here, before the first input is opened.
        one.fd = to_stdout
                     ? STDOUT_FILENO
                     : ::open(opts.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        one.owned = !to_stdout;
        if (one.fd < 0) {
            std::fprintf(stderr, "tarvik-data mseed: cannot create %s: %s\n", opts.out.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    int status = walk_problems > 0 ? 1 : 0;
    // status only remembers that some input was bad and lets the run go on; broken stops it and
    // makes the result 1 whatever was converted.
    bool broken = false; // the output is unusable (and goes, when it is a new file)
    uint64_t records = 0, segments = 0, mrecs = 0, present = 0, dropped = 0, days = 0;
    {
        // The converter lives in a block of its own: its counts are copied out and it is gone
        // before the output it writes to is closed.
        converter_t conv(opts, to_file ? &one : nullptr);
        if (!conv.init()) {
            std::fprintf(stderr, "tarvik-data mseed: out of memory\n");
            broken = true;
        }
        for (size_t i = 0; i < files.size() && !broken; ++i) {
            data_file_t f;
            std::string err;
            if (data_file_open(files[i], data_kind_t::high, &f, &err) != 0) {
                std::fprintf(stderr, "tarvik-data: %s: %s\n", files[i].c_str(), err.c_str());
                status = 1;
                continue;
            }
            conv.file_set(files[i]);
            data_file_source_t src(f);
            // faults_ runs over all the files, so the value before the walk shows whether this one
            // added to it.
            const uint64_t faults = conv.faults_;
            if (high_walk(src, conv) != 0) {
                std::fprintf(stderr, "tarvik-data: %s: read error: %s\n", files[i].c_str(),
                             std::strerror(errno));
                status = 1;
            }
            if (conv.faults_ != faults)
                status = 1;
            if (conv.bad_msec_ > 0)
                std::fprintf(stderr,
                             "tarvik-data: %s: %" PRIu64
                             " records without valid milliseconds, taken at their whole second "
                             "and marked questionable\n",
                             files[i].c_str(), conv.bad_msec_);
            if (conv.refused_ > 0) {
                std::fprintf(stderr,
                             "tarvik-data: %s: %s; its %" PRIu64
                             " records of such a freq were not converted (--uneven converts "
                             "each second as a segment of its own, at the samples' true times)\n",
                             files[i].c_str(), seed_uneven_text(conv.refused_freq_).c_str(),
                             conv.refused_);
                status = 1;
            }
            if (conv.failed_)
                broken = true;
        }
        // Packs what is still held in the channels; without it the end of each trace would be
        // missing.
        if (!broken && !conv.finish())
            broken = true;
        if (conv.damaged_)
            status = 1;
        records = conv.records_;
        segments = conv.segments();
        mrecs = conv.mseed_records_;
        present = conv.present_;
        dropped = conv.dropped_;
        days = conv.day_files_;
    }
    // close() is called even when the run is broken, to release the descriptor, but its failure is
    // reported only if nothing was before.
    if (to_file && !one.close() && !broken) {
        std::fprintf(stderr, "tarvik-data mseed: cannot write %s: %s\n", one.path.c_str(),
                     std::strerror(one.err));
        broken = true;
    }
    // Samples that were already present or had to be dropped show that there was input, so
    // repeating a conversion into an archive is no failure.
    if (!broken && records == 0 && present == 0 && dropped == 0) {
        std::fprintf(stderr, "tarvik-data mseed: no records to convert\n");
        broken = true;
    }
    if (broken) {
        // Archive files are not removed, as they may hold earlier data; their sinks cut them back
        // instead.
        if (to_file && !to_stdout)
            std::remove(opts.out.c_str());
        return 1;
    }
    // The summary goes to standard error because standard output may carry the records.
    if (to_file)
        std::fprintf(stderr,
                     "tarvik-data mseed: %" PRIu64 " high records, %" PRIu64
                     " trace segments, %" PRIu64 " miniSEED records to %s\n",
                     records, segments, mrecs, one.path.c_str());
    else
        std::fprintf(stderr,
                     "tarvik-data mseed: %" PRIu64 " high records, %" PRIu64
                     " trace segments, %" PRIu64 " miniSEED records into %" PRIu64
                     " day files below %s; %" PRIu64 " samples already in the archive left out\n",
                     records, segments, mrecs, days, opts.sds.c_str(), present);
    if (dropped > 0)
        std::fprintf(stderr,
                     "tarvik-data mseed: %" PRIu64
                     " samples not converted: their day files cannot be extended\n",
                     dropped);
    return status;
}

int mseed_main(int argc, char **argv)
{
    // Starts at 256, above the character codes such as 'o', and stays below the shared codes,
    // which begin at 1000.
    enum { NETWORK = 256, STATION, LOCATION, CHANNELS, RECLEN, UNEVEN, SDS };
    static constexpr option LONGOPTS[] = {{"output", required_argument, nullptr, 'o'},
                                          {"sds", required_argument, nullptr, SDS},
                                          {"network", required_argument, nullptr, NETWORK},
                                          {"station", required_argument, nullptr, STATION},
                                          {"location", required_argument, nullptr, LOCATION},
                                          {"channels", required_argument, nullptr, CHANNELS},
                                          {"reclen", required_argument, nullptr, RECLEN},
                                          {"uneven", no_argument, nullptr, UNEVEN},
                                          {"from", required_argument, nullptr, CLI_OPT_FROM},
                                          {"to", required_argument, nullptr, CLI_OPT_TO},
                                          {"select", required_argument, nullptr, CLI_OPT_SELECT},
                                          {nullptr, 0, nullptr, 0}};
    const cli_command_t cmd{"mseed", HELP, "o:", LONGOPTS};
    mseed_opts_t o;
    bool reclen_given = false;
    std::vector<std::string> files;
    const int rc = cli_parse(
        argc, argv, cmd,
        [&](int opt, const char *arg) {
            long long v = 0;
            switch (opt) {
            case 'o':
                o.out = arg;
                break;
            case SDS:
                o.sds = arg;
                break;
            case NETWORK:
                o.network = arg;
                break;
            case STATION:
                o.station = arg;
                break;
            case LOCATION:
                o.location = arg;
                break;
            case CHANNELS:
                if (mseed_channels_parse(arg, &o.channels) != 0)
                    return cli_usage_error(
                        "mseed", "--channels takes six codes separated by commas, not '%s'", arg);
                break;
            case RECLEN:
                // The range here only makes the cast to int sound; the lengths allowed are checked
                // by mseed_opts_check.
                if (!cli_int_parse(arg, 0, INT_MAX, &v))
                    return cli_usage_error("mseed", "--reclen takes a number, not '%s'", arg);
                o.reclen = static_cast<int>(v);
                reclen_given = true;
                break;
            case UNEVEN:
                o.uneven = true;
                break;
            case CLI_OPT_FROM:
            case CLI_OPT_TO:
                return cli_window_take("mseed", opt, arg, &o.window);
            case CLI_OPT_SELECT:
                return cli_select_take("mseed", arg, &o.select);
            }
            return 0;
        },
        &files);
    if (rc != 0)
        return rc < 0 ? 0 : rc;
    // A second of uneven samples is a record of its own: small records
    // keep the output small.
    if (o.uneven && !reclen_given)
        o.reclen = 512;
    // Asked before mseed_opts_check, so that a command without an output gets a message naming the
    // two options.
    if (o.out.empty() && o.sds.empty())
        return cli_usage_error("mseed", "no output given (-o OUT or --sds DIR)");
    if (files.empty())
        return cli_usage_error("mseed", "no high files or directories given");
    if (const int bad = cli_operands_check("mseed", files); bad != 0)
        return bad;
    if (const int bad = cli_window_check("mseed", o.window); bad != 0)
        return bad;
    // The last check before mseed_run, which empties an existing output file: a bad code or length
    // must not cost the user that file.
    if (const char *why = mseed_opts_check(o))
        return cli_usage_error("mseed", "%s", why);
    return mseed_run(files, o);
}
