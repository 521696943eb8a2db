// tarvik-board's CUSE front end driven through real libfuse sessions by a
// stand-in for the kernel: a socket pair carries the kernel's side of the
// CUSE protocol (the messages of <linux/fuse.h>), so that the device
// creation, the unrestricted ioctl with its retries, poll with its
// notification, and the writes are checked without /dev/cuse.
#include <linux/fuse.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_cuse.h"
#include "board_devices.h"
#include "frame.h"

namespace
{

// The tests run server and fake kernel in one thread, with time standing still until a test moves
// this clock, in nanoseconds. A fake_kernel writes a request into its socket, lets the board_cuse
// serve it, and reads the reply back before returning. A channel must be initialised before it is
// opened, and the handle from the open goes into the later requests. The fixture sets the clock
// back to 0, since all tests share it.
std::int64_t fake_now = 0; // the board's clock in these tests
std::int64_t fake_clock()
{
    return fake_now;
}

constexpr std::uint64_t ARG = 0x7f001000; // an address in the caller's memory
constexpr std::uint64_t KH = 77;          // the kernel's poll handle of the file
// What a kernel of this program's width marks every request with (a 32-bit
// kernel: 32-bit callers only; libfuse built for 32 bits serves no others).
constexpr std::uint32_t IOCTL_FLAGS =
    FUSE_IOCTL_UNRESTRICTED | (sizeof(void *) == 4 ? FUSE_IOCTL_32BIT : 0);

// One message from the server, split into its header and the bytes after it.
struct reply {
    fuse_out_header hdr{};
    std::vector<std::uint8_t> body;
    template <typename T> T as(std::size_t off = 0) const
    {
        // The bytes are copied out because a structure at an arbitrary offset may be misaligned. A
        // body that is too short fails the test and yields a zeroed value instead of reading past
        // the end.
        T v{};
        EXPECT_GE(body.size(), off + sizeof v);
        if (body.size() >= off + sizeof v)
            std::memcpy(&v, body.data() + off, sizeof v);
        return v;
    }
};

// The kernel's end of one device's channel.
class fake_kernel
{
  public:
    fake_kernel(board_cuse &cuse, board_dev_kind kind, const char *name) : cuse_(cuse)
    {
        int sv[2];
        // SOCK_SEQPACKET keeps message boundaries, so one receive returns exactly one message, as
        // a read of the real device does.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        fd_ = sv[0];
        std::string err;
        // Taken before the add, the channel count is the index that the new channel gets; serve()
        // needs it later.
        index_ = cuse.channels().size();
        EXPECT_TRUE(cuse.add(kind, name, 0, 0, sv[1], false, err)) << err;
    }
    ~fake_kernel()
    {
        // Closes the kernel's end alone; the other end was handed to the server in add().
        close(fd_);
    }

    // A request; the server takes it and its reply is read back.
    template <typename In>
    reply call(std::uint32_t opcode, const In &in, const void *data = nullptr, std::size_t n = 0)
    {
        // A request is laid out as the common header, the structure of its opcode, then n bytes of
        // payload.
        std::vector<std::uint8_t> msg(sizeof(fuse_in_header) + sizeof in + n);
        fuse_in_header h{};
        h.len = static_cast<std::uint32_t>(msg.size());
        h.opcode = opcode;
        // Counts from 1, so no request has the number 0, which marks a message sent without a
        // request.
        h.unique = ++unique_;
        h.nodeid = 1;
        h.pid = 4242;
        std::memcpy(msg.data(), &h, sizeof h);
        std::memcpy(msg.data() + sizeof h, &in, sizeof in);
        // With no payload data is null, and memcpy must not be given a null pointer even for zero
        // bytes.
        if (n > 0)
            std::memcpy(msg.data() + sizeof h + sizeof in, data, n);
        EXPECT_EQ(send(fd_, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
        // The request is already in the socket at this point, so the server finds it waiting and
        // answers within this call.
        EXPECT_TRUE(cuse_.serve(index_));
        reply r = take();
        // Also fails if a notification was queued ahead of the reply, so a test must take a
        // pending wake-up before its next request.
        EXPECT_EQ(r.hdr.unique, h.unique);
        return r;
    }

    // The next message the server sent, if any.
    bool pending() const
    {
        // A timeout of 0 makes this a look at the socket that neither waits nor removes the
        // message.
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    reply take()
    {
        std::vector<std::uint8_t> buf(65536);
        // MSG_DONTWAIT turns a missing reply into a failed check instead of a test that hangs.
        const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        reply r;
        // The cast keeps the comparison signed; against a plain sizeof, a result of -1 would turn
        // into a huge number and pass.
        EXPECT_GE(n, static_cast<ssize_t>(sizeof r.hdr));
        if (n < static_cast<ssize_t>(sizeof r.hdr))
            return r;
        std::memcpy(&r.hdr, buf.data(), sizeof r.hdr);
        EXPECT_EQ(r.hdr.len, static_cast<std::uint32_t>(n));
        r.body.assign(buf.begin() + sizeof r.hdr, buf.begin() + n);
        return r;
    }

    // Must be the first request on a channel. It offers the protocol version of the kernel header
    // the test was built with.
    reply init()
    {
        cuse_init_in in{};
        in.major = FUSE_KERNEL_VERSION;
        in.minor = FUSE_KERNEL_MINOR_VERSION;
        return call(CUSE_INIT, in);
    }
    // The reply carries the file handle, which the other file requests must repeat.
    reply open()
    {
        fuse_open_in in{};
        in.flags = 2; // O_RDWR
        return call(FUSE_OPEN, in);
    }
    // Plays either round of an unrestricted ioctl. With both sizes 0 it is the first call, which a
    // request that moves memory answers with a retry; with in_data or out_size set it is the
    // repeated call, carrying the caller's bytes or the room for the result.
    reply ioctl(std::uint64_t fh, std::uint32_t cmd, std::uint64_t arg, std::uint32_t out_size,
                const void *in_data = nullptr, std::uint32_t in_size = 0,
                std::uint32_t flags = IOCTL_FLAGS)
    {
        fuse_ioctl_in in{};
        in.fh = fh;
        in.flags = flags;
        in.cmd = cmd;
        in.arg = arg;
        in.in_size = in_size;
        in.out_size = out_size;
        return call(FUSE_IOCTL, in, in_data, in_size);
    }
    reply poll_file(std::uint64_t fh)
    {
        fuse_poll_in in{};
        in.fh = fh;
        in.kh = KH;
        // Asks the server to remember kh and to send a wake-up for it once the file becomes ready.
        in.flags = FUSE_POLL_SCHEDULE_NOTIFY;
        in.events = POLLIN;
        return call(FUSE_POLL, in);
    }
    reply write_file(std::uint64_t fh, const std::vector<std::uint8_t> &bytes)
    {
        fuse_write_in in{};
        in.fh = fh;
        in.size = static_cast<std::uint32_t>(bytes.size());
        return call(FUSE_WRITE, in, bytes.data(), bytes.size());
    }
    reply release(std::uint64_t fh)
    {
        fuse_release_in in{};
        in.fh = fh;
        return call(FUSE_RELEASE, in);
    }

  private:
    board_cuse &cuse_;
    int fd_ = -1;
    std::size_t index_ = 0;
    std::uint64_t unique_ = 0;
};

// The retry the server answers with: the caller's buffers it names.
struct retry_iovs {
    std::vector<fuse_ioctl_iovec> in, out;
};
// The body holds a fuse_ioctl_out followed by the input buffers and then the output buffers. With
// in_iovs 0 and out_iovs 1, the single entry right behind the structure goes to v.out. An empty
// error reply reads as zeros, so the flag check fails and the loop does not run.
retry_iovs retry_of(const reply &r)
{
    retry_iovs v;
    const auto out = r.as<fuse_ioctl_out>();
    EXPECT_EQ(out.flags & FUSE_IOCTL_RETRY, FUSE_IOCTL_RETRY);
    std::size_t off = sizeof out;
    for (std::uint32_t i = 0; i < out.in_iovs + out.out_iovs; ++i, off += sizeof(fuse_ioctl_iovec))
        (i < out.in_iovs ? v.in : v.out).push_back(r.as<fuse_ioctl_iovec>(off));
    return v;
}

class BoardCuse : public ::testing::Test
{
  protected:
    BoardCuse()
    {
        cfg.start = 1700000000;
        // One frame per second, so frame times are whole multiples of 1000000000 on the fake
        // clock.
        cfg.rate = 1;
        fake_now = 0;
    }
    sim_config cfg = sim_config_default();
};

TEST_F(BoardCuse, DeviceIsCreatedWithUnrestrictedIoctlAndItsName)
{
    board_devices dev(cfg);
    board_cuse cuse(dev, fake_clock);
    fake_kernel adc(cuse, board_dev_kind::adc, "vorel-ad");
    // The server is not ready before its channel has answered the init request; the end of the
    // test checks the change.
    EXPECT_FALSE(cuse.ready());
    const reply r = adc.init();
    ASSERT_EQ(r.hdr.error, 0);
    const auto out = r.as<cuse_init_out>();
    EXPECT_EQ(out.flags & CUSE_UNRESTRICTED_IOCTL, CUSE_UNRESTRICTED_IOCTL);
    EXPECT_EQ(out.dev_major, 0u) << "the kernel chooses";
    // The device information follows the structure as NUL-terminated text, so the name is compared
    // up to the first NUL.
    const std::string info(r.body.begin() + sizeof out, r.body.end());
    EXPECT_EQ(info.substr(0, info.find('\0')), "DEVNAME=vorel-ad");
    EXPECT_TRUE(cuse.ready());
}

// Every request of the ADC driver: the first call, with no buffers, is
// answered with a retry naming exactly the caller's memory it moves.
TEST_F(BoardCuse, AdcRequestsAskForTheCallersBuffersOfTheirSize)
{
    struct row {
        std::uint32_t cmd;
        std::size_t in, out;
        const char *what;
    };
    // Each row moves memory in one direction only, so one of its sizes is 0 and exactly one buffer
    // is expected. Request 12 must name one input buffer of sizeof(int) bytes and no output
    // buffer.
    const row rows[] = {
        {11, 0, SIM_FRAME_LEN, "fetch copies a frame out"},
        {12, sizeof(int), 0, "length set copies an int in"},
        {13, SIM_PACKET_LEN, 0, "command packet copies 20 bytes in"},
        {14, 0, sizeof(int), "count copies an int out"},
        {20, 0, sizeof(int), "received length copies an int out"},
    };
    board_devices dev(cfg);
    board_cuse cuse(dev, fake_clock);
    fake_kernel adc(cuse, board_dev_kind::adc, "vorel-ad");
    adc.init();
    const std::uint64_t fh = adc.open().as<fuse_open_out>().fh;
    for (const auto &c : rows) {
        // No data and no room for a result are given, which makes this the first round.
        const reply r = adc.ioctl(fh, c.cmd, ARG, 0);
        ASSERT_EQ(r.hdr.error, 0) << c.what;
        const retry_iovs v = retry_of(r);
        ASSERT_EQ(v.in.size(), c.in > 0 ? 1u : 0u) << c.what;
        ASSERT_EQ(v.out.size(), c.out > 0 ? 1u : 0u) << c.what;
        // Picks whichever list is filled; the assertions above have made sure that the other is
        // empty.
        for (const auto &iov : v.in.empty() ? v.out : v.in) {
            EXPECT_EQ(iov.base, ARG) << c.what;
            EXPECT_EQ(iov.len, c.in > 0 ? c.in : c.out) << c.what;
        }
    }
    // The clear request moves nothing and an unknown one is refused at once.
    EXPECT_EQ(adc.ioctl(fh, 15, 0, 0).hdr.error, 0);
    EXPECT_EQ(adc.ioctl(fh, 99, ARG, 0).hdr.error, -ENOTTY);
    // A request that needs memory, with an argument of 0, is not retried.
    EXPECT_EQ(adc.ioctl(fh, 14, 0, 0).hdr.error, -EFAULT);
}

TEST_F(BoardCuse, SelectWakesWhenAFrameArrivesAndTheFrameIsFetched)
{
    board_devices dev(cfg);
    board_cuse cuse(dev, fake_clock);
    fake_kernel adc(cuse, board_dev_kind::adc, "vorel-ad");
    adc.init();
    const std::uint64_t fh = adc.open().as<fuse_open_out>().fh;

    // The first look starts the board: nothing waits yet.
    EXPECT_EQ(adc.poll_file(fh).as<fuse_poll_out>().revents, 0u);
    fake_now = 500000000;
    // settle() returns the absolute time of the next event, not the time left: at 0.5 s it gives 1
    // s.
    EXPECT_EQ(cuse.settle(), 1000000000) << "the first frame is due a second after the start";
    EXPECT_FALSE(adc.pending()) << "no wake-up before a frame";

    fake_now = 1000000000;
    // The wake-up is sent from here, with no request in progress, so it is the next message in the
    // socket.
    cuse.settle();
    ASSERT_TRUE(adc.pending()) << "the waiting select is woken";
    const reply wake = adc.take();
    EXPECT_EQ(wake.hdr.unique, 0u);
    // A notification has no request to answer: its number is 0 and the error field holds the
    // positive notification code.
    EXPECT_EQ(wake.hdr.error, FUSE_NOTIFY_POLL);
    EXPECT_EQ(wake.as<fuse_notify_poll_wakeup_out>().kh, KH);
    EXPECT_EQ(adc.poll_file(fh).as<fuse_poll_out>().revents & POLLIN,
              static_cast<unsigned>(POLLIN));

    // Goes straight to the second round by giving the result's size; the int then follows the
    // fuse_ioctl_out in the reply.
    const reply count = adc.ioctl(fh, 14, ARG, sizeof(int));
    ASSERT_EQ(count.hdr.error, 0);
    EXPECT_EQ(count.as<fuse_ioctl_out>().result, 0);
    EXPECT_EQ(count.as<int>(sizeof(fuse_ioctl_out)), 1);

    const reply fetch = adc.ioctl(fh, 11, ARG, SIM_FRAME_LEN);
    ASSERT_EQ(fetch.hdr.error, 0);
    ASSERT_EQ(fetch.body.size(), sizeof(fuse_ioctl_out) + SIM_FRAME_LEN);
    sim_frame_t want{};
    // A separate simulator with the same configuration supplies the expected bytes, so this relies
    // on frame 0 depending on the configuration alone.
    ASSERT_TRUE(sim_board(cfg).frame(0, want));
    EXPECT_EQ(std::memcmp(fetch.body.data() + sizeof(fuse_ioctl_out), want.data(), want.size()), 0);
    EXPECT_EQ(adc.poll_file(fh).as<fuse_poll_out>().revents, 0u) << "not readable once taken";
    // With nothing waiting the fetch fails and copies nothing back.
    const reply empty = adc.ioctl(fh, 11, ARG, SIM_FRAME_LEN);
    EXPECT_EQ(empty.hdr.error, -EAGAIN);
    // An error reply is the header alone, so the caller's buffer stays as it was.
    EXPECT_TRUE(empty.body.empty());
}

TEST_F(BoardCuse, AdcTakesCommandPacketsOneOpenAtATimeAndNoWrites)
{
    board_devices dev(cfg);
    board_cuse cuse(dev, fake_clock);
    fake_kernel adc(cuse, board_dev_kind::adc, "vorel-ad");
    adc.init();
    const std::uint64_t fh = adc.open().as<fuse_open_out>().fh;
    // The first handle is still open here, which is why the second open is refused.
    EXPECT_EQ(adc.open().hdr.error, -EBUSY);

    // The bytes not listed are zero, and the whole packet is compared below, not just its start.
    std::uint8_t packet[SIM_PACKET_LEN] = {0x24, 0x47, 3, 3, 3, 3, 3, 3};
    // The packet travels with the request, as in the second round after a retry.
    EXPECT_EQ(adc.ioctl(fh, 13, ARG, 0, packet, sizeof packet).hdr.error, 0);
    ASSERT_EQ(dev.adc().packets().size(), 1u);
    EXPECT_EQ(std::memcmp(dev.adc().packets()[0].data(), packet, sizeof packet), 0);
    const int len = 20;
    EXPECT_EQ(adc.ioctl(fh, 12, ARG, 0, &len, sizeof len).hdr.error, 0);
    EXPECT_EQ(dev.adc().tx_len, 20);

    EXPECT_EQ(adc.write_file(fh, {1, 2, 3}).hdr.error, -EINVAL);
    EXPECT_EQ(adc.release(fh).hdr.error, 0);
    EXPECT_EQ(adc.open().hdr.error, 0) << "open again once released";
}

TEST_F(BoardCuse, I2cWritesReachTheLcdAtTheSlaveAddressGivenAsValue)
{
    board_devices dev(cfg);
    board_cuse cuse(dev, fake_clock);
    fake_kernel i2c(cuse, board_dev_kind::i2c, "i2c-3");
    const reply init = i2c.init();
    const std::string info(init.body.begin() + sizeof(cuse_init_out), init.body.end());
    EXPECT_EQ(info.substr(0, info.find('\0')), "DEVNAME=i2c-3");
    const std::uint64_t fh = i2c.open().as<fuse_open_out>().fh;

    // Must come before the slave is selected, as the same kind of write succeeds afterwards.
    EXPECT_EQ(i2c.write_file(fh, {0x40, 'A'}).hdr.error, -EREMOTEIO) << "no slave selected";
    const reply slave = i2c.ioctl(fh, 0x0703, 0x3E, 0);
    ASSERT_EQ(slave.hdr.error, 0);
    EXPECT_EQ(slave.as<fuse_ioctl_out>().flags & FUSE_IOCTL_RETRY, 0u)
        << "the address is the value";
    // Display on, then "Hi" at the start of row 0.
    EXPECT_EQ(i2c.write_file(fh, {0x00, 0x38, 0x0C, 0x06}).as<fuse_write_out>().size, 4u);
    // The size returned counts the leading 0x40 too, 3 for two letters, though only the letters
    // appear in the row.
    EXPECT_EQ(i2c.write_file(fh, {0x40, 'H', 'i'}).as<fuse_write_out>().size, 3u);
    EXPECT_EQ(dev.lcd().row(0).substr(0, 2), "Hi");
    // 0x80 is 128, one more than the highest 7-bit address, 127.
    EXPECT_EQ(i2c.ioctl(fh, 0x0703, 0x80, 0).hdr.error, -EINVAL) << "beyond 7 bits";
}

TEST_F(BoardCuse, I2cFunctionsComeBackInTheCallersLong)
{
    board_devices dev(cfg);
    board_cuse cuse(dev, fake_clock);
    fake_kernel i2c(cuse, board_dev_kind::i2c, "i2c-3");
    i2c.init();
    const std::uint64_t fh = i2c.open().as<fuse_open_out>().fh;
    for (const std::uint32_t flags : {0u, static_cast<unsigned>(FUSE_IOCTL_32BIT)}) {
        // The server has to size the result by the caller's flag and not by its own long: 4 bytes
        // for a 32-bit caller, 8 otherwise.
        const std::size_t caller_long = flags != 0 ? 4 : 8;
        if (caller_long > sizeof(void *))
            continue; // a 64-bit caller meets only a 64-bit kernel and server
        // Built by hand because IOCTL_FLAGS would fix the caller's width to that of this program.
        const std::uint32_t flags_all = FUSE_IOCTL_UNRESTRICTED | flags;
        const retry_iovs v = retry_of(i2c.ioctl(fh, 0x0705, ARG, 0, nullptr, 0, flags_all));
        ASSERT_EQ(v.out.size(), 1u);
        EXPECT_EQ(v.out[0].len, caller_long);
        // The second round offers exactly the length that the retry named.
        const reply r = i2c.ioctl(fh, 0x0705, ARG, static_cast<std::uint32_t>(caller_long), nullptr,
                                  0, flags_all);
        ASSERT_EQ(r.body.size(), sizeof(fuse_ioctl_out) + caller_long);
        // Looks at the first byte alone, which is the lowest one on a little-endian machine for
        // either width.
        EXPECT_EQ(r.body[sizeof(fuse_ioctl_out)], 1u) << "plain I2C transfers";
    }
    EXPECT_EQ(i2c.ioctl(fh, 0x0720, ARG, 0).hdr.error, -ENOTTY);
}

} // namespace
