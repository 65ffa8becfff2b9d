// The DisplayPort DMA of the ZynqMP: the display controller asks it to run a channel's descriptors, which copy
// frame or audio data from system memory into a buffer that the controller owns. Big lock.

#pragma once

#include <cstddef>
#include <cstdint>

namespace zova {

inline constexpr char TYPE_XLNX_DPDMA[] = "xlnx.dpdma";

struct XlnxDPDMAState;

/// Where channel `channel` (0-5) copies to, `size` bytes at most; a null buffer stops the copies.
void xlnx_dpdma_set_host_data_location(XlnxDPDMAState* s, uint8_t channel, void* buffer, size_t size);
/// Runs the channel's chain, or one descriptor of it; returns the bytes copied.
size_t xlnx_dpdma_start_operation(XlnxDPDMAState* s, uint8_t channel, bool one_desc);
void xlnx_dpdma_signal_vsync(XlnxDPDMAState* s);

}  // namespace zova
