#include "adc_model.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

sim_adc::~sim_adc()
{
    if (fd_ >= 0)
        close(fd_);
    if (ctl_fd_ >= 0)
        close(ctl_fd_);
}

int sim_adc::open_fd()
{
    if (fd_ >= 0)
        return -EBUSY;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return -errno;
    // The model changes the counter through a descriptor of its own: the
    // daemon may close its descriptor on one thread while another of its
    // threads is inside a request.
    const int ctl = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (ctl < 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    fd_ = fd;
    ctl_fd_ = ctl;
    ready_ = false;
    readiness_update();
    return fd_;
}

int sim_adc::release_fd()
{
    const int fd = fd_;
    fd_ = -1;
    if (ctl_fd_ >= 0)
        close(ctl_fd_);
    ctl_fd_ = -1;
    ready_ = false;
    return fd;
}

// The eventfd's counter is raised to 1 when the first frame waits and read
// back to 0 when the last one goes, so select sees exactly the queue.
void sim_adc::readiness_update()
{
    if (ctl_fd_ < 0)
        return;
    const bool want = !queue_.empty();
    if (want == ready_)
        return;
    if (want) {
        eventfd_write(ctl_fd_, 1);
    } else {
        eventfd_t v = 0;
        eventfd_read(ctl_fd_, &v);
    }
    ready_ = want;
}

void sim_adc::push(const sim_frame_t &frame)
{
    if (queue_.size() >= SIM_ADC_QUEUE_MAX) {
        queue_.pop_front();
        ++overrun;
    }
    queue_.push_back(frame);
    ++queued;
    readiness_update();
}

int sim_adc::request(unsigned long req, void *arg)
{
    switch (req) {
    case SIM_ADC_RX_GET:
        if (arg == nullptr)
            return -EFAULT;
        if (queue_.empty()) {
            // Nothing waits: the caller's buffer stays as it was.
            ++fetch_empty;
            return -EAGAIN;
        }
        std::memcpy(arg, queue_.front().data(), SIM_FRAME_LEN);
        queue_.pop_front();
        ++fetched;
        rcvd_len = static_cast<int>(SIM_FRAME_LEN);
        readiness_update();
        return 0;
    case SIM_ADC_TX_LEN_SET:
        if (arg == nullptr)
            return -EFAULT;
        std::memcpy(&tx_len, arg, sizeof tx_len);
        return 0;
    case SIM_ADC_TX_SET: {
        if (arg == nullptr)
            return -EFAULT;
        sim_packet_t p;
        std::memcpy(p.data(), arg, p.size());
        packets_.push_back(p);
        return 0;
    }
    case SIM_ADC_DNUM_GET: {
        if (arg == nullptr)
            return -EFAULT;
        ++count_requests;
        const int n = static_cast<int>(queue_.size()) + extra_count_;
        extra_count_ = 0;
        std::memcpy(arg, &n, sizeof n);
        return 0;
    }
    case SIM_ADC_BUF_CLEAR:
        ++clear_requests;
        cleared += queue_.size();
        queue_.clear();
        readiness_update();
        return 0;
    case SIM_ADC_RCVD_LEN_GET:
        if (arg == nullptr)
            return -EFAULT;
        std::memcpy(arg, &rcvd_len, sizeof rcvd_len);
        return 0;
    default:
        ++bad_requests;
        return -ENOTTY;
    }
}
