// The sample interface of the WM8750 codec, which board-side I2S controllers drive with plain calls. Samples are
// 32 bits: two 16-bit channels.

#pragma once

#include <cstdint>

#include "base/util/callback.h"

namespace zova {

struct I2CSlave;

/// `request` is called with the samples the codec can take for output and those it has from input.
void wm8750_set_data_request_cb(I2CSlave* dev, Callback<void(int free_out, int avail_in)> request);
void wm8750_take_sample(I2CSlave* dev, uint32_t sample);
uint32_t wm8750_give_sample(I2CSlave* dev);
/// Room for `samples` output samples at the buffer's fill position, which the caller then writes.
void* wm8750_reserve_output(I2CSlave* dev, int samples);
void wm8750_flush_output(I2CSlave* dev);
void wm8750_set_ext_clock(I2CSlave* dev, int hz);

}  // namespace zova
