// The CUSE front end of the board's devices: one libfuse session per device
// on its channel to the kernel, each request routed to board_devices, and a
// poll notification to the kernel when frames arrive, so that a select on
// the ADC device wakes up. Only the libfuse glue lives here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_devices.h"

struct fuse_session;
struct fuse_pollhandle;

enum class board_dev_kind { adc, i2c };

class board_cuse
{
  public:
    // clock: nanoseconds on the clock the board runs by.
    board_cuse(board_devices &devices, std::int64_t (*clock)());
    ~board_cuse();
    board_cuse(const board_cuse &) = delete;
    board_cuse &operator=(const board_cuse &) = delete;

    // A session that serves the device as /dev/NAME with the number
    // MAJOR:MINOR (major 0: the kernel chooses) over channel_fd, an open
    // /dev/cuse that the session owns from then on (closed on failure too).
    // False with the reason in err.
    bool add(board_dev_kind kind, const std::string &name, unsigned major, unsigned minor,
             int channel_fd, bool debug, std::string &err);

    // The sessions' channels, in the order added.
    std::vector<int> channels() const;
    // Takes one request from the channel at index i and serves it. False
    // when the channel is gone (the kernel ended it, or a fatal error).
    bool serve(std::size_t i);
    // After every request and every due frame: the frames due by now are in
    // the buffer, and a select waiting on the ADC device is woken if frames
    // wait. Returns when the next frame is due (SIM_NEVER: none is).
    std::int64_t settle();
    // Every device has been created by the kernel.
    bool ready() const
    {
        return inits_ == sessions_.size() && !sessions_.empty();
    }

    // ---- for the request callbacks ----
    board_devices &devices()
    {
        return devices_;
    }
    std::int64_t now() const
    {
        return now_();
    }
    void init_done()
    {
        ++inits_;
    }
    // The kernel's handle for waking a select on the ADC device (replaces
    // the one held); nullptr drops it.
    void poll_handle_set(fuse_pollhandle *ph);

  private:
    struct session {
        fuse_session *se = nullptr;
        void *buf = nullptr; // the receive buffer, grown by libfuse
        std::size_t buf_size = 0;
        std::vector<const char *> info; // DEVNAME=... for the kernel
        std::string devname;
    };
    board_devices &devices_;
    std::int64_t (*now_)();
    std::vector<session> sessions_;
    std::size_t inits_ = 0;
    fuse_pollhandle *poll_handle_ = nullptr;
    std::uint64_t queued_seen_ = 0; // frames the driver had taken in at the last notification
};
