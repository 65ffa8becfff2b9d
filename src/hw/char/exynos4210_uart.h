// The Exynos4210 UART, for the SoC that creates its four channels.

#pragma once

#include "machine/device/sysbus.h"

namespace zova {

struct Chardev;
struct IRQ;

/// Creates and realizes channel `channel` with FIFOs of `fifo_size` bytes on `chr`, maps it at `addr` unless
/// that is all ones, and connects its interrupt. The DMA request (output 1) is left to the caller.
SysBusDevice* exynos4210_uart_create(hwaddr addr, int fifo_size, int channel, Chardev* chr, IRQ* irq);

}  // namespace zova
