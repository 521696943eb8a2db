// Fixed paths of the daemon: the board's devices, its settings and its data.
#pragma once

inline constexpr const char TARVIK_CONF_PATH[] = "/etc/tarvik.conf";
inline constexpr const char TARVIK_ADC_DEVICE[] = "/dev/vorel-ad";
inline constexpr const char TARVIK_I2C_DEVICE[] = "/dev/i2c-3";
inline constexpr const char TARVIK_DATA_ROOT[] = "/home/data";
inline constexpr const char TARVIK_RUN_DIR[] = "/run/tarvik";
