// The shape of a request on the board's devices: what it moves between the
// caller's memory and the device. The ADC driver's requests are plain small
// numbers with no size or direction bits, so a server in user space that
// sees only the number and the raw argument must ask for the caller's
// buffers itself (an unrestricted ioctl, answered by a retry naming them).
#pragma once

#include <cstddef>
#include <cstdint>

struct board_req_shape {
    std::size_t in = 0;  // bytes at the argument to copy in before serving
    std::size_t out = 0; // bytes at the argument to copy out after serving
};

// The ADC device's requests (unknown ones move nothing).
board_req_shape board_adc_shape(unsigned long req);
// The I2C bus device's requests; caller_long: the size of a long in the
// calling process (4 for a 32-bit caller, on any kernel).
board_req_shape board_i2c_shape(unsigned long req, std::size_t caller_long);

// The request must first be retried with the caller's buffers: the shape
// wants more than the server holds (in_size bytes copied in, room for
// out_size). An argument of 0 is never retried: it is served as it is, and
// the driver answers EFAULT where it needs memory.
bool board_req_retry(const board_req_shape &shape, std::uintptr_t arg, std::size_t in_size,
                     std::size_t out_size);
