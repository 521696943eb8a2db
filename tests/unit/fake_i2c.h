// A stand-in for the I2C bus device and the LCD bridge behind it (two
// HD44780 controllers, 40x4 glass), for test programs that drive the LCD.
//
// It defines the C library's open/ioctl/write/close for the program, so
// include it in exactly one source file per test program. Opens of the bus
// device get a descriptor of the fake's own; every other descriptor and path
// goes to the real C library. The symbols are defined by their link names so
// that the header redirections of 64-bit time and offsets (open -> open64,
// ioctl -> __ioctl_time64) cannot rename or clash with them.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace fake_i2c
{

inline constexpr char DEVICE[] = "/dev/i2c-3";
inline constexpr unsigned long I2C_SLAVE_REQ = 0x0703;
inline constexpr long BRIDGE_ADDR = 0x3E;

// One HD44780 controller in 8-bit, two-line mode: display-data memory, the
// address counter and the entry mode. What it cannot take is written to
// `errors`.
class Hd44780
{
  public:
    Hd44780()
    {
        ddram_.fill(' ');
    }

    void instr(std::uint8_t i, std::vector<std::string> &errors)
    {
        if (i & 0x80) {
            ac_ = static_cast<std::uint8_t>(i & 0x7F);
            if ((ac_ > 0x27 && ac_ < 0x40) || ac_ > 0x67)
                errors.push_back("address outside the display: " + std::to_string(ac_));
        } else if (i & 0x40) {
            errors.push_back("character-generator access not expected");
        } else if (i & 0x20) {
            wake_ = wake_ + 1;
            if ((i & 0x10) == 0)
                errors.push_back("4-bit interface selected");
            lines2_ = (i & 0x08) != 0;
        } else if (i & 0x10) {
            errors.push_back("cursor/display shift not expected");
        } else if (i & 0x08) {
            display_on_ = (i & 0x04) != 0;
        } else if (i & 0x04) {
            inc_ = (i & 0x02) != 0;
            if (i & 0x01)
                errors.push_back("display shift on entry not expected");
        } else if (i & 0x02) {
            ac_ = 0;
        } else if (i & 0x01) {
            ddram_.fill(' ');
            ac_ = 0;
            inc_ = true;
        } else {
            errors.push_back("instruction 0x00");
        }
    }

    void data(std::uint8_t c)
    {
        ddram_[ac_ & 0x7F] = static_cast<char>(c);
        // Two-line mode: line 1 is 0x00..0x27, line 2 is 0x40..0x67.
        if (inc_)
            ac_ = ac_ == 0x27 ? 0x40 : (ac_ == 0x67 ? 0x00 : static_cast<std::uint8_t>(ac_ + 1));
        else
            ac_ = ac_ == 0x00 ? 0x67 : (ac_ == 0x40 ? 0x27 : static_cast<std::uint8_t>(ac_ - 1));
    }

    std::string line(int n) const
    {
        const std::size_t base = n == 0 ? 0x00 : 0x40;
        return std::string(ddram_.data() + base, 40);
    }

    bool ready() const
    {
        return wake_ >= 4 && lines2_ && display_on_ && inc_;
    }

  private:
    std::array<char, 128> ddram_{};
    std::uint8_t ac_ = 0;
    bool inc_ = true;
    bool lines2_ = false;
    bool display_on_ = false;
    int wake_ = 0; // function-set instructions seen
};

// What happened on the bus, in order: transfers and, when the program
// reports them through note_sleep, waits.
struct Event {
    enum Kind { XFER, SLEEP } kind;
    std::vector<std::uint8_t> bytes; // XFER: control byte and payload
    unsigned usec = 0;               // SLEEP
};

struct Bus {
    std::mutex m;
    bool missing = false; // the device node does not exist
    int fd = -1;          // the descriptor handed out, -1 when closed
    int open_flags = 0;   // flags of the last open
    long selected = -1;   // bridge address selected on fd, -1 none
    bool written = false; // fd has had its one write
    std::vector<Event> events;
    std::vector<std::string> errors; // protocol faults seen by the bridge
    std::array<Hd44780, 2> ctrl{};
    long opens = 0; // successful opens of the device
};

inline Bus &bus()
{
    static Bus b;
    return b;
}

// Forget everything, including what the glass shows.
inline void reset()
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    b.events.clear();
    b.errors.clear();
    b.ctrl = {};
    b.opens = 0;
}

// Forget the events only; the glass keeps what it shows.
inline void clear_events()
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    b.events.clear();
}

inline void note_sleep(unsigned usec)
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    b.events.push_back({Event::SLEEP, {}, usec});
}

inline std::vector<Event> events()
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    return b.events;
}

inline std::vector<std::vector<std::uint8_t>> transfers()
{
    std::vector<std::vector<std::uint8_t>> out;
    for (const Event &e : events())
        if (e.kind == Event::XFER)
            out.push_back(e.bytes);
    return out;
}

inline std::vector<std::string> errors()
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    return b.errors;
}

// The 40x4 glass: rows 0-1 from controller 0, rows 2-3 from controller 1.
inline std::array<std::string, 4> screen()
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    return {b.ctrl[0].line(0), b.ctrl[0].line(1), b.ctrl[1].line(0), b.ctrl[1].line(1)};
}

inline bool ready()
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    return b.ctrl[0].ready() && b.ctrl[1].ready();
}

inline void set_missing(bool missing)
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    b.missing = missing;
}

// True while a transfer holds the device open.
inline bool device_open()
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    return b.fd >= 0;
}

inline int last_open_flags()
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    return b.open_flags;
}

inline long opens()
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    return b.opens;
}

// The bridge takes one write per selection: a control byte, then either one
// instruction or display data for the chosen controller.
inline void bridge_take(Bus &b, const std::uint8_t *p, std::size_t n)
{
    b.events.push_back({Event::XFER, std::vector<std::uint8_t>(p, p + n), 0});
    if (b.selected != BRIDGE_ADDR)
        b.errors.push_back("write without the bridge selected");
    if (b.written)
        b.errors.push_back("second write in one transfer");
    b.written = true;
    if (n == 0) {
        b.errors.push_back("empty write");
        return;
    }
    const std::uint8_t control = p[0];
    if (control & ~0x41U)
        b.errors.push_back("reserved control bits set: " + std::to_string(control));
    Hd44780 &c = b.ctrl[control & 1];
    if (control & 0x40) {
        if (n > 256)
            b.errors.push_back("data transfer longer than 256 bytes");
        for (std::size_t i = 1; i < n; ++i)
            c.data(p[i]);
    } else {
        if (n != 2)
            b.errors.push_back("instruction transfer of " + std::to_string(n) + " bytes");
        else
            c.instr(p[1], b.errors);
    }
}

template <typename Fn> Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using write_fn = ssize_t (*)(int, const void *, size_t);
using close_fn = int (*)(int);

// The device's open: a descriptor of our own (a real one on /dev/null, so
// its number cannot clash with anything the program opens).
inline int open_device(int flags)
{
    Bus &b = bus();
    const std::lock_guard lock(b.m);
    if (b.missing) {
        errno = ENOENT;
        return -1;
    }
    if (b.fd >= 0)
        b.errors.push_back("device opened while already open");
    static const auto real_open = real<open_fn>("open");
    const int fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    b.fd = fd;
    b.open_flags = flags;
    b.selected = -1;
    b.written = false;
    ++b.opens;
    return fd;
}

inline bool is_device(const char *path)
{
    return path != nullptr && std::strcmp(path, DEVICE) == 0;
}

inline int open_mode(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, int) : 0;
}

inline int do_ioctl(const char *name, int fd, unsigned long req, void *arg)
{
    {
        Bus &b = bus();
        const std::lock_guard lock(b.m);
        if (fd >= 0 && fd == b.fd) {
            if (req != I2C_SLAVE_REQ) {
                b.errors.push_back("unexpected request " + std::to_string(req));
                errno = ENOTTY;
                return -1;
            }
            b.selected = reinterpret_cast<long>(arg);
            return 0;
        }
    }
    static ioctl_fn r_plain = real<ioctl_fn>("ioctl");
    static ioctl_fn r_time64 = real<ioctl_fn>("__ioctl_time64");
    const ioctl_fn r = std::strcmp(name, "ioctl") == 0 ? r_plain : r_time64;
    return r(fd, req, arg);
}

} // namespace fake_i2c

// The C library's entry points, by link name.
extern "C" int fake_i2c_open(const char *path, int flags, ...) __asm__("open");
extern "C" int fake_i2c_open64(const char *path, int flags, ...) __asm__("open64");
extern "C" int fake_i2c_open_2(const char *path, int flags) __asm__("__open_2");
extern "C" int fake_i2c_open64_2(const char *path, int flags) __asm__("__open64_2");
extern "C" int fake_i2c_ioctl(int fd, unsigned long req, ...) __asm__("ioctl");
extern "C" int fake_i2c_ioctl_time64(int fd, unsigned long req, ...) __asm__("__ioctl_time64");
extern "C" ssize_t fake_i2c_write(int fd, const void *buf, size_t n) __asm__("write");
extern "C" int fake_i2c_close(int fd) __asm__("close");

extern "C" int fake_i2c_open(const char *path, int flags, ...)
{
    if (fake_i2c::is_device(path))
        return fake_i2c::open_device(flags);
    va_list ap;
    va_start(ap, flags);
    const int mode = fake_i2c::open_mode(flags, ap);
    va_end(ap);
    static const auto r = fake_i2c::real<fake_i2c::open_fn>("open");
    return r(path, flags, mode);
}

extern "C" int fake_i2c_open64(const char *path, int flags, ...)
{
    if (fake_i2c::is_device(path))
        return fake_i2c::open_device(flags);
    va_list ap;
    va_start(ap, flags);
    const int mode = fake_i2c::open_mode(flags, ap);
    va_end(ap);
    static const auto r = fake_i2c::real<fake_i2c::open_fn>("open64");
    return r(path, flags, mode);
}

extern "C" int fake_i2c_open_2(const char *path, int flags)
{
    if (fake_i2c::is_device(path))
        return fake_i2c::open_device(flags);
    static const auto r = fake_i2c::real<fake_i2c::open2_fn>("__open_2");
    return r(path, flags);
}

extern "C" int fake_i2c_open64_2(const char *path, int flags)
{
    if (fake_i2c::is_device(path))
        return fake_i2c::open_device(flags);
    static const auto r = fake_i2c::real<fake_i2c::open2_fn>("__open64_2");
    return r(path, flags);
}

extern "C" int fake_i2c_ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fake_i2c::do_ioctl("ioctl", fd, req, arg);
}

extern "C" int fake_i2c_ioctl_time64(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fake_i2c::do_ioctl("__ioctl_time64", fd, req, arg);
}

extern "C" ssize_t fake_i2c_write(int fd, const void *buf, size_t n)
{
    {
        fake_i2c::Bus &b = fake_i2c::bus();
        const std::lock_guard lock(b.m);
        if (fd >= 0 && fd == b.fd) {
            fake_i2c::bridge_take(b, static_cast<const std::uint8_t *>(buf), n);
            return static_cast<ssize_t>(n);
        }
    }
    static const auto r = fake_i2c::real<fake_i2c::write_fn>("write");
    return r(fd, buf, n);
}

extern "C" int fake_i2c_close(int fd)
{
    {
        fake_i2c::Bus &b = fake_i2c::bus();
        const std::lock_guard lock(b.m);
        if (fd >= 0 && fd == b.fd) {
            if (!b.written)
                b.errors.push_back("transfer closed without a write");
            b.fd = -1;
        }
    }
    static const auto r = fake_i2c::real<fake_i2c::close_fn>("close");
    return r(fd);
}
