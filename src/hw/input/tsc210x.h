// The TSC2102 and TSC2301 touchscreen, ADC and audio DAC chips, driven over a 16-bit serial link. Boards make
// one, connect its link, its I2S side and its lines, and install a calibration. Big lock.

#pragma once

#include <cstdint>
#include <memory>

namespace zova {

struct I2SCodec;
struct IRQ;
struct MouseTransformInfo;
struct UWireSlave;

/// Takes the chip off the pointer, the sound card list, the system reset and the saved state, and frees it. Whoever
/// holds its link or its I2S side lets go first.
struct TSC210xDeleter {
    void operator()(UWireSlave* chip) const;
};
/// The chip, through its serial link.
using TSC210xPtr = std::unique_ptr<UWireSlave, TSC210xDeleter>;

TSC210xPtr tsc2102_create(IRQ* pint);
TSC210xPtr tsc2301_create(IRQ* penirq, IRQ* kbirq, IRQ* dav);
/// The chip's side of the I2S link.
I2SCodec* tsc210x_i2s(UWireSlave* chip);
/// As tsc2005_calibrate.
bool tsc210x_calibrate(UWireSlave* chip, const MouseTransformInfo* info);
/// One word of `len` bits each way; only 16-bit words are taken.
uint32_t tsc210x_txrx(UWireSlave* chip, uint32_t value, int len);
/// A key of the TSC2301's keypad, 0 to 15.
void tsc2301_set_key(UWireSlave* chip, int key, int down);

}  // namespace zova
