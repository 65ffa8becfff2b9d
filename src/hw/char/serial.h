// The 16550A UART core, which memory-mapped and PCI containers embed and map.

#pragma once

#include <cstdint>

#include "base/async/timer.h"
#include "base/util/fifo8.h"
#include "host/chardev/char_fe.h"
#include "machine/device/device.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_SERIAL[] = "serial";
inline constexpr char TYPE_SERIAL_MM[] = "serial-mm";

inline constexpr uint32_t UART_FIFO_LENGTH = 16;

struct SerialState : Device {
    uint16_t divider = 0;
    uint8_t rbr = 0;
    uint8_t thr = 0;
    uint8_t tsr = 0;
    uint8_t ier = 0;
    uint8_t iir = 0;
    uint8_t lcr = 0;
    uint8_t mcr = 0;
    uint8_t lsr = 0;
    uint8_t msr = 0;
    uint8_t scr = 0;
    uint8_t fcr = 0;
    uint8_t fcr_vmstate = 0;
    /// Kept apart from IIR because reading IIR clears it.
    int32_t thr_ipending = 0;
    IRQ* irq = nullptr;
    CharFrontEnd chr;
    int32_t last_break_enable = 0;
    uint32_t baudbase = 0;
    uint32_t tsr_retry = 0;
    guint watch_tag = 0;
    bool wakeup = false;
    Fifo8 recv_fifo;
    Fifo8 xmit_fifo;
    uint8_t recv_fifo_itl = 0;
    Timer fifo_timeout_timer;
    int32_t timeout_ipending = 0;
    uint64_t char_transmit_time = 0;
    /// -1 when the back end has no modem lines, 0 when not polling, 1 when polling.
    int32_t poll_msl = 0;
    Timer modem_status_poll;
    MemoryRegion io;
};

struct SerialMM : SysBusDevice {
    SerialState serial;
    uint8_t regshift = 0;
    uint8_t endianness = 0;
};

/// The core's saved state, for the containers that embed it.
extern const VMStateDescription vmstate_serial;
/// Byte-wide, little endian, at most eight registers: the table for port-style windows.
extern const MemoryRegionOps serial_io_ops;

uint64_t serial_ioport_read(SerialState* s, hwaddr addr, unsigned size);
void serial_ioport_write(SerialState* s, hwaddr addr, uint64_t value, unsigned size);
/// Takes a new input clock (divided by 16) and tells the character device the new speed.
void serial_set_frequency(SerialState* s, uint32_t frequency);

/// A realized "serial-mm" whose registers, `1 << regshift` bytes apart, lie at `base` in `address_space`.
SerialMM* serial_mm_init(MemoryRegion* address_space, hwaddr base, int regshift, IRQ* irq, int baudbase, Chardev* chr,
                         DeviceEndian endianness);

}  // namespace zova
