#include "data_file.h"

#include "high_read.h"
#include "sec_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

data_file_t::~data_file_t()
{
    if (fd >= 0)
        ::close(fd);
}

data_kind_t data_kind_sniff(const uint8_t *p, size_t n)
{
    // A sec file starts with a whole line in the recorder's layout.
    const auto *lf = static_cast<const uint8_t *>(std::memchr(p, '\n', n));
    if (lf != nullptr) {
        sec_line_t s;
        if (sec_line_parse(
                std::string_view(reinterpret_cast<const char *>(p), static_cast<size_t>(lf - p)),
                &s) == nullptr)
            return data_kind_t::sec;
    }
    // A high file starts with a plausible record followed by another one or
    // by the end of what was read.
    if (n >= HIGH_HEAD_LEN) {
        const high_head_t h = high_head_parse(p);
        if (high_head_fault_get(h) == nullptr) {
            const size_t rl = high_rec_len(h.freq);
            if (n < rl + HIGH_HEAD_LEN || high_head_fault_get(high_head_parse(p + rl)) == nullptr)
                return data_kind_t::high;
        }
    }
    return data_kind_t::unknown;
}

const char *data_kind_name(data_kind_t kind)
{
    switch (kind) {
    case data_kind_t::sec:
        return "sec";
    case data_kind_t::high:
        return "high";
    case data_kind_t::unknown:
        break;
    }
    return "unknown";
}

long data_file_source_t::data_read(std::span<uint8_t> buf)
{
    if (head_pos_ < f_.head.size()) {
        const size_t n = std::min(buf.size(), f_.head.size() - head_pos_);
        std::memcpy(buf.data(), f_.head.data() + head_pos_, n);
        head_pos_ += n;
        return static_cast<long>(n);
    }
    return fd_.data_read(buf);
}

int data_file_open(const std::string &path, data_kind_t force, data_file_t *f, std::string *err)
{
    const bool in = path == "-";
    f->fd =
        in ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) {
        *err = std::string("cannot open: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {
    };
    if (::fstat(f->fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *err = "is a directory";
            return -1;
        }
        if (S_ISREG(st.st_mode))
            f->size = static_cast<uint64_t>(st.st_size);
    }
    if (!in)
        f->name = name_parse(path);
    f->kind = force != data_kind_t::unknown ? force : f->name.kind;
    if (f->kind != data_kind_t::unknown)
        return 0;
    // Neither told nor named: look at the first bytes without moving the
    // file position, so the readers still start at 0. A pipe cannot be read
    // twice: what is read from it is kept for the readers.
    uint8_t head[2 * HIGH_REC_MAX];
    ssize_t n = ::pread(f->fd, head, sizeof head, 0);
    if (n < 0 && errno == ESPIPE) {
        n = 0;
        data_fd_source_t src(f->fd);
        while (static_cast<size_t>(n) < sizeof head) {
            const long r =
                src.data_read(std::span<uint8_t>(head + n, sizeof head - static_cast<size_t>(n)));
            if (r < 0) {
                n = -1;
                break;
            }
            if (r == 0)
                break;
            n += r;
        }
        if (n > 0)
            f->head.assign(head, head + n);
    }
    if (n < 0) {
        *err = std::string("cannot read: ") + std::strerror(errno);
        return -1;
    }
    f->kind = data_kind_sniff(head, static_cast<size_t>(n));
    if (f->kind == data_kind_t::unknown) {
        *err = n == 0 ? "empty file of unknown kind (name it .sec or .high, or give --type)"
                      : "neither a sec nor a high file (name it .sec or .high, or give --type)";
        return -1;
    }
    return 0;
}
