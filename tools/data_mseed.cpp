#include "data_mseed.h"

#include "data_file.h"
#include "high_read.h"

#include <libmseed.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace
{

constexpr int64_t PACK_AT = 20000; // samples gathered in a trace before full records are packed

bool code_ok(const std::string &s, size_t min, size_t max)
{
    if (s.size() < min || s.size() > max)
        return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Where packed records go.
struct sink_t {
    FILE *fp = nullptr;
    bool failed = false; // a write failed; errno in err
    int err = 0;
    uint64_t records = 0;
};

void record_write(char *rec, int len, void *data)
{
    auto *sink = static_cast<sink_t *>(data);
    if (sink->failed)
        return;
    if (std::fwrite(rec, 1, static_cast<size_t>(len), sink->fp) != static_cast<size_t>(len)) {
        sink->failed = true;
        sink->err = errno;
    }
    ++sink->records;
}

// One channel's trace being built: the segment running now.
struct chan_t {
    MSTrace *mst = nullptr;   // samples not yet packed, with the segment's codes and rate
    MSRecord *tmpl = nullptr; // header template; carries the sequence numbers on
    bool open = false;        // a segment is running
    hptime_t next = 0;        // time the next record must start at to continue it
    uint64_t segments = 0;
};

class converter_t final : public high_visitor_t
{
  public:
    converter_t(const mseed_opts_t &opts, sink_t &sink) : opts_(opts), sink_(sink) {}
    ~converter_t()
    {
        for (chan_t &c : chans_) {
            if (c.mst != nullptr)
                mst_free(&c.mst);
            if (c.tmpl != nullptr) {
                c.tmpl->ststate = nullptr;
                msr_free(&c.tmpl);
            }
        }
    }
    converter_t(const converter_t &) = delete;
    converter_t &operator=(const converter_t &) = delete;

    bool init()
    {
        for (size_t i = 0; i < chans_.size(); ++i) {
            chan_t &c = chans_[i];
            c.mst = mst_init(nullptr);
            c.tmpl = msr_init(nullptr);
            if (c.mst == nullptr || c.tmpl == nullptr)
                return false;
            std::snprintf(c.mst->network, sizeof c.mst->network, "%s", opts_.network.c_str());
            std::snprintf(c.mst->station, sizeof c.mst->station, "%s", opts_.station.c_str());
            std::snprintf(c.mst->location, sizeof c.mst->location, "%s", opts_.location.c_str());
            std::snprintf(c.mst->channel, sizeof c.mst->channel, "%s", opts_.channels[i].c_str());
            // mst_pack takes the record header, codes included, from the
            // template when it is given one.
            std::snprintf(c.tmpl->network, sizeof c.tmpl->network, "%s", c.mst->network);
            std::snprintf(c.tmpl->station, sizeof c.tmpl->station, "%s", c.mst->station);
            std::snprintf(c.tmpl->location, sizeof c.tmpl->location, "%s", c.mst->location);
            std::snprintf(c.tmpl->channel, sizeof c.tmpl->channel, "%s", c.mst->channel);
            c.mst->dataquality = 'D';
            c.mst->sampletype = 'i';
            c.tmpl->dataquality = 'D';
            c.tmpl->sequence_number = 1;
        }
        return true;
    }

    bool high_record(const high_rec_t &rec) override
    {
        const high_head_t &h = rec.head;
        int64_t usec = 0;
        if (h.msec < 1000)
            usec = int64_t{h.msec} * 1000;
        else
            ++bad_msec_;
        const hptime_t start = MS_EPOCH2HPTIME(time_epoch_get(high_time_get(h))) + usec;
        const double rate = h.freq;
        int32_t v[HIGH_FREQ_MAX];
        for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch) {
            chan_t &c = chans_[ch];
            // Continues when it starts where the last record ended, within
            // half a sample, at the same rate.
            const hptime_t half = HPTMODULUS / (2 * static_cast<hptime_t>(h.freq));
            const bool goes_on = c.open && c.mst->samprate == rate && start - c.next <= half &&
                                 c.next - start <= half;
            if (!goes_on) {
                if (c.open && !pack(c, true))
                    return false;
                segment_start(c, start, rate);
            }
            for (unsigned j = 0; j < h.freq; ++j)
                v[j] = high_sample_get(rec, ch, j);
            if (!append(c, v, h.freq))
                return false;
            c.next = start + HPTMODULUS;
            if (c.mst->numsamples >= PACK_AT && !pack(c, false))
                return false;
        }
        ++records_;
        return true;
    }

    void high_fault(const high_fault_t &fault) override
    {
        if (fault.kind == high_fault_kind_t::change)
            return;
        ++faults_;
        std::fprintf(stderr, "tarvik-data: %s: offset %" PRIu64 ": %s\n", path_.c_str(),
                     fault.offset, fault.text.c_str());
    }

    bool finish()
    {
        for (chan_t &c : chans_)
            if (c.open && !pack(c, true))
                return false;
        return true;
    }

    void file_set(const std::string &path)
    {
        path_ = path;
        bad_msec_ = 0;
    }

    std::string path_;
    uint64_t faults_ = 0;
    uint64_t bad_msec_ = 0; // records of this file whose msec is not a valid time
    uint64_t records_ = 0;
    bool failed_ = false; // libmseed could not pack
    std::array<chan_t, HIGH_CHNUM> chans_;

  private:
    void segment_start(chan_t &c, hptime_t start, double rate)
    {
        c.mst->numsamples = 0;
        c.mst->samplecnt = 0;
        c.mst->starttime = start;
        c.mst->endtime = start;
        c.mst->samprate = rate;
        // A new segment starts its compression afresh.
        std::free(c.mst->ststate);
        c.mst->ststate = nullptr;
        c.open = true;
        ++c.segments;
    }

    bool append(chan_t &c, const int32_t *v, unsigned n)
    {
        const size_t have = static_cast<size_t>(c.mst->numsamples);
        void *grown = std::realloc(c.mst->datasamples, (have + n) * sizeof(int32_t));
        if (grown == nullptr) {
            failed_ = true;
            return false;
        }
        c.mst->datasamples = grown;
        std::memcpy(static_cast<int32_t *>(grown) + have, v, n * sizeof(int32_t));
        c.mst->numsamples += n;
        c.mst->samplecnt += n;
        c.mst->endtime =
            c.mst->starttime +
            static_cast<hptime_t>(
                static_cast<double>(c.mst->numsamples - 1) / c.mst->samprate * HPTMODULUS + 0.5);
        return true;
    }

    // Packs the full records of the trace, or everything when flushing.
    bool pack(chan_t &c, bool flush)
    {
        int64_t packed = 0;
        const int n = mst_pack(c.mst, record_write, &sink_, opts_.reclen, DE_STEIM2, 1, &packed,
                               flush ? 1 : 0, 0, c.tmpl);
        if (n < 0) {
            failed_ = true;
            return false;
        }
        if (flush)
            c.open = false;
        return !sink_.failed;
    }

    const mseed_opts_t &opts_;
    sink_t &sink_;
};

} // namespace

const char *mseed_opts_check(const mseed_opts_t &opts)
{
    if (!code_ok(opts.network, 1, 2))
        return "network code: 1 or 2 letters or digits";
    if (!code_ok(opts.station, 1, 5))
        return "station code: 1 to 5 letters or digits";
    if (!code_ok(opts.location, 0, 2))
        return "location code: up to 2 letters or digits";
    for (const std::string &c : opts.channels)
        if (!code_ok(c, 1, 3))
            return "channel codes: 1 to 3 letters or digits each";
    if (opts.reclen < 256 || opts.reclen > 8192 || (opts.reclen & (opts.reclen - 1)) != 0)
        return "record length: a power of two from 256 to 8192";
    return nullptr;
}

int mseed_channels_parse(const std::string &list, std::array<std::string, 6> *out)
{
    std::array<std::string, 6> codes;
    size_t n = 0, from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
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

int mseed_run(const std::vector<std::string> &files, const mseed_opts_t &opts)
{
    sink_t sink;
    sink.fp = std::fopen(opts.out.c_str(), "wb");
    if (sink.fp == nullptr) {
        std::fprintf(stderr, "tarvik-data: mseed: cannot create %s: %s\n", opts.out.c_str(),
                     std::strerror(errno));
        return 1;
    }
    int status = 0;
    bool broken = false; // the output is unusable and goes
    {
        converter_t conv(opts, sink);
        if (!conv.init()) {
            std::fprintf(stderr, "tarvik-data: mseed: out of memory\n");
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
            data_fd_source_t src(f.fd);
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
                             " records without valid milliseconds, taken at their whole second\n",
                             files[i].c_str(), conv.bad_msec_);
            if (conv.failed_ || sink.failed)
                broken = true;
        }
        if (!broken && !conv.finish())
            broken = true;
        if (conv.failed_)
            std::fprintf(stderr, "tarvik-data: mseed: libmseed could not pack the records\n");
        else if (sink.failed)
            std::fprintf(stderr, "tarvik-data: mseed: cannot write %s: %s\n", opts.out.c_str(),
                         std::strerror(sink.err));
        if (!broken && conv.records_ == 0) {
            std::fprintf(stderr, "tarvik-data: mseed: no records to convert\n");
            broken = true;
        }
        if (!broken) {
            uint64_t segs = 0;
            for (const chan_t &c : conv.chans_)
                segs += c.segments;
            std::fprintf(stderr,
                         "tarvik-data: mseed: %" PRIu64 " high records, %" PRIu64
                         " trace segments, %" PRIu64 " miniSEED records to %s\n",
                         conv.records_, segs, sink.records, opts.out.c_str());
        }
    }
    if (std::fclose(sink.fp) != 0 && !broken) {
        std::fprintf(stderr, "tarvik-data: mseed: cannot write %s: %s\n", opts.out.c_str(),
                     std::strerror(errno));
        broken = true;
    }
    if (broken) {
        std::remove(opts.out.c_str());
        return 1;
    }
    return status;
}
