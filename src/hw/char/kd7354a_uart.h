// The KD7354A SoC's UART, which its SoC creates for each serial character device.

#pragma once

#include <cstdint>

#include "machine/memory/hwaddr.h"

namespace zova {

struct Chardev;
struct Device;
struct IRQ;

inline constexpr char TYPE_KD7354A_UART[] = "kd7354a.uart";

/// Creates and realizes a UART with FIFOs of `fifo_size` bytes, maps it at `addr` unless that is all ones, and
/// wires its interrupt. Exits on failure.
Device* kd7354a_uart_create(hwaddr addr, uint32_t fifo_size, uint32_t channel, Chardev* chr, IRQ* irq);

}  // namespace zova
