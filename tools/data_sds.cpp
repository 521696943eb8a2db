#include "data_sds.h"

#include "data_time.h"

#include <libmseed.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

std::string sds_path_get(const std::string &root, const sds_id_t &id, int64_t day)
{
    const data_time_t t = time_from_epoch(day * 86400);
    const int64_t doy = day - time_epoch_get(data_time_t{t.year, 1, 1, 0, 0, 0}) / 86400 + 1;
    char tail[160];
    std::snprintf(tail, sizeof tail, "/%04d/%s/%s/%s.D/%s.%s.%s.%s.D.%04d.%03d", t.year,
                  id.network.c_str(), id.station.c_str(), id.channel.c_str(), id.network.c_str(),
                  id.station.c_str(), id.location.c_str(), id.channel.c_str(), t.year,
                  static_cast<int>(doy));
    return root + tail;
}

int sds_cover_read(const std::string &path, const sds_id_t &id, sds_cover_t *cover,
                   std::string *err)
{
    *cover = sds_cover_t{};
    struct stat st {
    };
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return 0;
        *err = std::string("cannot read: ") + std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *err = "not a regular file";
        return -1;
    }
    if (st.st_size == 0)
        return 0;
    MSFileParam *fp = nullptr;
    MSRecord *msr = nullptr;
    int rc = MS_NOERROR;
    // The offset past the records read, for the message; not libmseed's
    // file position, whose off_t has the library's size, which on the board
    // (32 bits) is not this program's (64).
    long long end = 0;
    int last = 0;
    // Heads only (dataflag 0): the samples are not needed to know the span.
    while ((rc = ms_readmsr_r(&fp, &msr, path.c_str(), -1, nullptr, &last, 1, 0, 0)) ==
           MS_NOERROR) {
        end += msr->reclen;
        if (id.network != msr->network || id.station != msr->station ||
            id.location != msr->location || id.channel != msr->channel) {
            ++cover->foreign;
            continue;
        }
        ++cover->records;
        cover->sequence_last = msr->sequence_number;
        if (msr->samplecnt > 0)
            sds_cover_add(&cover->spans, sds_span_t{msr->starttime, msr_endtime(msr)});
    }
    (void)ms_readmsr_r(&fp, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    if (rc != MS_ENDOFFILE) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "not miniSEED from offset %lld on (%s)", end,
                      ms_errorstr(rc));
        *err = buf;
        return -1;
    }
    return 0;
}

void sds_cover_add(std::vector<sds_span_t> *spans, sds_span_t span)
{
    auto &v = *spans;
    // Usually the new span comes after every other one.
    if (v.empty() || span.first > v.back().last) {
        v.push_back(span);
        return;
    }
    v.push_back(span);
    std::sort(v.begin(), v.end(),
              [](const sds_span_t &a, const sds_span_t &b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        if (v[i].first <= v[out].last)
            v[out].last = std::max(v[out].last, v[i].last);
        else
            v[++out] = v[i];
    }
    v.resize(out + 1);
}

bool sds_cover_has(const std::vector<sds_span_t> &spans, int64_t t, int64_t half_step)
{
    // The first span that begins (less half a step) after t; only the one
    // before it can hold t.
    const auto it = std::upper_bound(
        spans.begin(), spans.end(), t,
        [half_step](int64_t x, const sds_span_t &s) { return s.first - half_step > x; });
    return it != spans.begin() && t <= std::prev(it)->last + half_step;
}
