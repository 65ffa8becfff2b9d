// The sample interface of the WM8750 codec, which board-side I2S controllers drive with plain calls. Samples are
// 32 bits: two 16-bit channels.

#pragma once

#include <cstdint>

namespace zova {

struct I2CSlave;

/// `req` is called with the samples the codec can take for output and those it has from input.
using data_req_cb = void (*)(void* opaque, int free_out, int avail_in);

void wm8750_set_data_request_cb(I2CSlave* dev, data_req_cb cb, void* opaque);
void wm8750_take_sample(void* opaque, uint32_t sample);
uint32_t wm8750_give_sample(void* opaque);
/// Room for `samples` output samples at the buffer's fill position, which the caller then writes.
void* wm8750_reserve_output(void* opaque, int samples);
void wm8750_flush_output(void* opaque);
void wm8750_set_ext_clock(void* opaque, int hz);

}  // namespace zova
