// The TSC2005 touchscreen controller on SPI, with one pen-interrupt and data-available line. Boards make one,
// install a calibration and pass it the SPI words. Big lock.

#pragma once

#include <cstdint>

namespace zova {

struct IRQ;
struct MouseTransformInfo;
struct TSC2005State;

TSC2005State* tsc2005_create(IRQ* pintdav);
/// A transfer of `len` bits, taken a byte at a time from the most significant.
uint32_t tsc2005_txrx(void* opaque, uint32_t value, int len);
void tsc2005_calibrate(TSC2005State* s, const MouseTransformInfo* info);

}  // namespace zova
