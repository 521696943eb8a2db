#include "spi.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace
{
// Open ADC device; written once by start-up before the receive thread
// starts. Atomic because the shutdown, which reads it on the signal thread,
// may come while start-up is still opening the device.
std::atomic<int> fd_spi{-1};
} // namespace

int spi_open(const char *path)
{
    const int fd = open(path, O_RDWR);
    fd_spi.store(fd);
    return fd;
}

int spi_close()
{
    // The number is forgotten first: once closed it may be handed to the
    // next open (the LCD's bus), and nothing may reach that through here.
    return close(fd_spi.exchange(-1));
}

int spi_get_fd()
{
    return fd_spi;
}

int spi_ioctl(int request, void *arg)
{
    // The driver takes plain request numbers, with no direction or size bits.
    return ioctl(fd_spi, static_cast<unsigned long>(request), arg);
}

void spi_rx_get(void *frame)
{
    spi_ioctl(SPI_REQ_RX_GET, frame);
}

void spi_tx_len_set(int len)
{
    int value = len;
    spi_ioctl(SPI_REQ_TX_LEN_SET, &value);
}

void spi_tx_set(void *packet)
{
    spi_ioctl(SPI_REQ_TX_SET, packet);
}

int spi_dnum_get()
{
    int n = 0; // stays 0 when the request fails
    spi_ioctl(SPI_REQ_DNUM_GET, &n);
    return n;
}

void spi_buf_clear()
{
    spi_ioctl(SPI_REQ_BUF_CLEAR, nullptr);
}

int spi_rcvd_len_get()
{
    int n = 0;
    spi_ioctl(SPI_REQ_RCVD_LEN_GET, &n);
    return n;
}

void spi_cmd_send(std::uint8_t cmd, const void *payload, int len)
{
    std::array<std::uint8_t, SPI_PACKET_LEN> packet{};
    packet[0] = 0x24; // '$', start mark
    packet[1] = cmd;
    const int n = std::clamp(len, 0, SPI_PAYLOAD_MAX);
    if (n > 0)
        std::memcpy(packet.data() + 2, payload, static_cast<std::size_t>(n));
    spi_tx_set(packet.data());
}

void spi_cmd_send_gain(int gain)
{
    std::array<std::uint8_t, SPI_PACKET_LEN> payload{};
    // One byte per channel: the low 8 bits of the gain code.
    std::fill_n(payload.begin(), 6, static_cast<std::uint8_t>(gain & 0xFF));
    spi_cmd_send(SPI_CMD_GAIN, payload.data(), 6);
}
