// The CMSDK APB UART of the Cortex-M development boards.

#pragma once

#include "machine/device/sysbus.h"

namespace zova {

struct Chardev;

inline constexpr char TYPE_CMSDK_APB_UART[] = "cmsdk-apb-uart";

/// A realized UART at `addr` on `chr` (which may be null). Its lines are TX, RX, TX overrun, RX overrun and the
/// combined one, as system-bus IRQs 0 to 4.
SysBusDevice* cmsdk_apb_uart_create(hwaddr addr, IRQ* txint, IRQ* rxint, IRQ* txovrint, IRQ* rxovrint, IRQ* uartint,
                                    Chardev* chr, uint32_t pclk_frq);

}  // namespace zova
