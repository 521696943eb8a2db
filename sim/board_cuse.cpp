#define FUSE_USE_VERSION 31

#include "board_cuse.h"

#include <cuse_lowlevel.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board_ioctl.h"

namespace
{

// The kernel marks the request of a 32-bit caller (libfuse has no name for it).
constexpr unsigned FUSE_IOCTL_32BIT_CALLER = 1u << 3;

board_cuse &bed(fuse_req_t req)
{
    return *static_cast<board_cuse *>(fuse_req_userdata(req));
}

unsigned long req_number(int cmd)
{
    return static_cast<unsigned long>(static_cast<unsigned>(cmd));
}

// Answers with a retry naming the caller's buffers the request's shape wants.
void retry(fuse_req_t req, void *arg, const board_req_shape &s)
{
    iovec in{arg, s.in};
    iovec out{arg, s.out};
    fuse_reply_ioctl_retry(req, s.in > 0 ? &in : nullptr, s.in > 0 ? 1 : 0,
                           s.out > 0 ? &out : nullptr, s.out > 0 ? 1 : 0);
}

void init_done(void *userdata)
{
    static_cast<board_cuse *>(userdata)->init_done();
}

// ---- the ADC device ----

void adc_open(fuse_req_t req, fuse_file_info *fi)
{
    const int rc = bed(req).devices().adc_open();
    if (rc < 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    fi->nonseekable = 1;
    fuse_reply_open(req, fi);
}

void adc_release(fuse_req_t req, fuse_file_info *)
{
    bed(req).poll_handle_set(nullptr);
    bed(req).devices().adc_release();
    fuse_reply_err(req, 0);
}

void adc_write(fuse_req_t req, const char *, size_t, off_t, fuse_file_info *)
{
    fuse_reply_err(req, -bed(req).devices().adc_write());
}

void adc_ioctl(fuse_req_t req, int cmd, void *arg, fuse_file_info *, unsigned, const void *in_buf,
               size_t in_size, size_t out_size)
{
    const unsigned long r = req_number(cmd);
    const board_req_shape shape = board_adc_shape(r);
    if (board_req_retry(shape, reinterpret_cast<std::uintptr_t>(arg), in_size, out_size)) {
        retry(req, arg, shape);
        return;
    }
    // The caller's memory as copied in, and room for what goes back: the
    // driver sees a buffer of the request's size, or none for an argument of 0.
    std::array<std::uint8_t, SIM_FRAME_LEN> buf{};
    if (in_buf != nullptr)
        std::memcpy(buf.data(), in_buf, std::min(in_size, buf.size()));
    void *p = arg == nullptr ? nullptr : buf.data();
    board_cuse &b = bed(req);
    const int rc = b.devices().adc_request(r, p, b.now());
    if (rc < 0)
        fuse_reply_err(req, -rc);
    else
        fuse_reply_ioctl(req, rc, shape.out > 0 ? buf.data() : nullptr, shape.out);
}

void adc_poll(fuse_req_t req, fuse_file_info *, fuse_pollhandle *ph)
{
    board_cuse &b = bed(req);
    const bool ready = b.devices().adc_readable(b.now());
    if (ph != nullptr)
        b.poll_handle_set(ph);
    fuse_reply_poll(req, ready ? POLLIN | POLLRDNORM : 0);
}

// ---- the I2C bus device ----

void i2c_open(fuse_req_t req, fuse_file_info *fi)
{
    const int slot = bed(req).devices().i2c_open();
    if (slot < 0) {
        fuse_reply_err(req, -slot);
        return;
    }
    fi->fh = static_cast<std::uint64_t>(slot);
    fi->nonseekable = 1;
    fuse_reply_open(req, fi);
}

void i2c_release(fuse_req_t req, fuse_file_info *fi)
{
    bed(req).devices().i2c_release(static_cast<int>(fi->fh));
    fuse_reply_err(req, 0);
}

void i2c_write(fuse_req_t req, const char *data, size_t size, off_t, fuse_file_info *fi)
{
    board_cuse &b = bed(req);
    const long n = b.devices().i2c_write(
        static_cast<int>(fi->fh),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(data), size), b.now());
    if (n < 0)
        fuse_reply_err(req, static_cast<int>(-n));
    else
        fuse_reply_write(req, static_cast<size_t>(n));
}

void i2c_ioctl(fuse_req_t req, int cmd, void *arg, fuse_file_info *fi, unsigned flags, const void *,
               size_t in_size, size_t out_size)
{
    const unsigned long r = req_number(cmd);
    const std::size_t caller_long = (flags & FUSE_IOCTL_32BIT_CALLER) != 0 ? 4 : 8;
    const board_req_shape shape = board_i2c_shape(r, caller_long);
    if (r == DRIVER_I2C_SLAVE || r == DRIVER_I2C_SLAVE_FORCE) {
        const int rc = bed(req).devices().i2c_set_slave(static_cast<int>(fi->fh),
                                                        reinterpret_cast<std::uintptr_t>(arg));
        if (rc < 0)
            fuse_reply_err(req, -rc);
        else
            fuse_reply_ioctl(req, 0, nullptr, 0);
        return;
    }
    if (r != DRIVER_I2C_FUNCS) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    if (arg == nullptr) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    if (board_req_retry(shape, reinterpret_cast<std::uintptr_t>(arg), in_size, out_size)) {
        retry(req, arg, shape);
        return;
    }
    // The caller's unsigned long, little-endian, of its own size.
    std::array<std::uint8_t, 8> funcs{};
    funcs[0] = static_cast<std::uint8_t>(DRIVER_I2C_FUNC_I2C);
    fuse_reply_ioctl(req, 0, funcs.data(), caller_long);
}

constexpr cuse_lowlevel_ops adc_ops = [] {
    cuse_lowlevel_ops o{};
    o.init_done = init_done;
    o.open = adc_open;
    o.release = adc_release;
    o.write = adc_write;
    o.ioctl = adc_ioctl;
    o.poll = adc_poll;
    return o;
}();

constexpr cuse_lowlevel_ops i2c_ops = [] {
    cuse_lowlevel_ops o{};
    o.init_done = init_done;
    o.open = i2c_open;
    o.release = i2c_release;
    o.write = i2c_write;
    o.ioctl = i2c_ioctl;
    return o;
}();

} // namespace

board_cuse::board_cuse(board_devices &devices, std::int64_t (*clock)())
    : devices_(devices), now_(clock)
{
}

board_cuse::~board_cuse()
{
    poll_handle_set(nullptr);
    // Destroying a session closes its channel: the kernel removes the device.
    for (auto &s : sessions_) {
        if (s.se != nullptr)
            fuse_session_destroy(s.se);
        std::free(s.buf);
    }
}

bool board_cuse::add(board_dev_kind kind, const std::string &name, unsigned major, unsigned minor,
                     int channel_fd, bool debug, std::string &err)
{
    session s;
    s.devname = "DEVNAME=" + name;
    sessions_.push_back(std::move(s));
    session &ss = sessions_.back();
    ss.info.push_back(ss.devname.c_str());
    cuse_info ci{};
    ci.dev_major = major;
    ci.dev_minor = minor;
    ci.dev_info_argc = 1;
    ci.dev_info_argv = ss.info.data();
    ci.flags = CUSE_UNRESTRICTED_IOCTL; // the requests carry no size bits
    std::array<char *, 3> argv{const_cast<char *>("tarvik-board"), const_cast<char *>("-d"),
                               nullptr};
    fuse_args args = FUSE_ARGS_INIT(debug ? 2 : 1, argv.data());
    ss.se = cuse_lowlevel_new(&args, &ci, kind == board_dev_kind::adc ? &adc_ops : &i2c_ops, this);
    fuse_opt_free_args(&args);
    if (ss.se == nullptr) {
        close(channel_fd);
        sessions_.pop_back();
        err = "/dev/" + name + ": the CUSE session could not be made";
        return false;
    }
    // An open channel is taken as it is when named /dev/fd/N.
    const std::string fd_path = "/dev/fd/" + std::to_string(channel_fd);
    if (fuse_session_mount(ss.se, fd_path.c_str()) != 0) {
        close(channel_fd);
        fuse_session_destroy(ss.se);
        sessions_.pop_back();
        err = "/dev/" + name + ": the CUSE channel could not be taken";
        return false;
    }
    return true;
}

std::vector<int> board_cuse::channels() const
{
    std::vector<int> fds;
    for (const auto &s : sessions_)
        fds.push_back(fuse_session_fd(s.se));
    return fds;
}

bool board_cuse::serve(std::size_t i)
{
    session &s = sessions_.at(i);
    fuse_buf fb{};
    fb.mem = s.buf;
    fb.size = s.buf_size;
    const int res = fuse_session_receive_buf(s.se, &fb);
    s.buf = fb.mem;
    s.buf_size = fb.size;
    if (res == -EINTR || res == -EAGAIN || res == -ENOENT)
        return true; // interrupted, or a request the kernel took back
    if (res <= 0)
        return false;
    fuse_session_process_buf(s.se, &fb);
    return fuse_session_exited(s.se) == 0;
}

std::int64_t board_cuse::settle()
{
    devices_.pump(now_());
    // Frames came: the kernel re-polls the file and a select on it returns.
    if (devices_.adc().queued != queued_seen_) {
        queued_seen_ = devices_.adc().queued;
        if (poll_handle_ != nullptr && devices_.waiting() > 0)
            fuse_lowlevel_notify_poll(poll_handle_);
    }
    return devices_.next_due();
}

void board_cuse::poll_handle_set(fuse_pollhandle *ph)
{
    if (poll_handle_ != nullptr && poll_handle_ != ph)
        fuse_pollhandle_destroy(poll_handle_);
    poll_handle_ = ph;
}
