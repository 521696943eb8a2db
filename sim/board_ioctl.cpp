#include "board_ioctl.h"

#include "adc_model.h"
#include "board_devices.h"
#include "frame.h"

board_req_shape board_adc_shape(unsigned long req)
{
    switch (req) {
    case SIM_ADC_RX_GET:
        return {0, SIM_FRAME_LEN};
    case SIM_ADC_TX_LEN_SET:
        return {sizeof(int), 0};
    case SIM_ADC_TX_SET:
        return {SIM_PACKET_LEN, 0};
    case SIM_ADC_DNUM_GET:
    case SIM_ADC_RCVD_LEN_GET:
        return {0, sizeof(int)};
    default:
        return {}; // the clear request takes nothing; unknown ones are refused
    }
}

board_req_shape board_i2c_shape(unsigned long req, std::size_t caller_long)
{
    if (req == DRIVER_I2C_FUNCS)
        return {0, caller_long};
    return {}; // I2C_SLAVE and I2C_SLAVE_FORCE: the address is the argument itself
}

bool board_req_retry(const board_req_shape &shape, std::uintptr_t arg, std::size_t in_size,
                     std::size_t out_size)
{
    if (arg == 0)
        return false;
    return in_size < shape.in || out_size < shape.out;
}
