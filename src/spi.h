// The ADC device: its one descriptor, the driver's numbered requests and the
// command packet sent to the board.
#pragma once

#include <cstdint>

inline constexpr int SPI_REQ_RX_GET = 11;       // copy out the oldest waiting frame
inline constexpr int SPI_REQ_TX_LEN_SET = 12;   // length of command packets
inline constexpr int SPI_REQ_TX_SET = 13;       // hand over one command packet
inline constexpr int SPI_REQ_DNUM_GET = 14;     // number of frames waiting
inline constexpr int SPI_REQ_BUF_CLEAR = 15;    // clear the driver's buffer
inline constexpr int SPI_REQ_RCVD_LEN_GET = 20; // a received length

inline constexpr int SPI_PACKET_LEN = 20;  // bytes of one command packet
inline constexpr int SPI_PAYLOAD_MAX = 18; // payload bytes a packet carries
inline constexpr std::uint8_t SPI_CMD_GAIN = 1;

int spi_open(const char *path);
int spi_close();
int spi_get_fd();
int spi_ioctl(int request, void *arg);

void spi_rx_get(void *frame);
void spi_tx_len_set(int len);
void spi_tx_set(void *packet);
int spi_dnum_get();
void spi_buf_clear();
int spi_rcvd_len_get();

void spi_cmd_send(std::uint8_t cmd, const void *payload, int len);
void spi_cmd_send_gain(int gain);
