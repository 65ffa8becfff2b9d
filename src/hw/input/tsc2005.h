// The TSC2005 touchscreen controller on SPI, with one pen-interrupt and data-available line. Boards make one,
// install a calibration and pass it the SPI words. Big lock.

#pragma once

#include <cstdint>
#include <memory>

namespace zova {

struct IRQ;
struct MouseTransformInfo;
struct TSC2005State;

/// Takes the chip off the pointer, the system reset and the saved state, and frees it.
struct TSC2005Deleter {
    void operator()(TSC2005State* s) const;
};
using TSC2005Ptr = std::unique_ptr<TSC2005State, TSC2005Deleter>;

TSC2005Ptr tsc2005_create(IRQ* pintdav);
/// A transfer of `len` bits, taken a byte at a time from the most significant.
uint32_t tsc2005_txrx(TSC2005State* s, uint32_t value, int len);
/// Installs the calibration; one that mouse_transform_calibrate refuses leaves the transform as it was and
/// returns false.
bool tsc2005_calibrate(TSC2005State* s, const MouseTransformInfo* info);

}  // namespace zova
