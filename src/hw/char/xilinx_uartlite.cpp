// Xilinx UART Lite: an eight-byte receive FIFO, a 16-byte transmit FIFO and one interrupt whose pending bit stays set
// once raised. A sent byte goes to the character device at once while it takes bytes; one that it cannot take waits
// in the transmit FIFO, which the status register shows, until the device has room.

#include <cstdio>

#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/char/char_tx_fifo.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models a small UART whose registers are selected by word. Received bytes go into a ring that the
// guest empties through the receive register, and sent bytes go through a transmit FIFO that
// drains into the character device. The status register is not kept up to date piecemeal: each
// path that changes a FIFO recomputes its flags from the fill levels and then sets the interrupt
// line. The pending bit is the exception, as it is remembered in the status register from one
// event to the next.
constexpr char TYPE_XILINX_UARTLITE[] = "xlnx.xps-uartlite";

// Word indexes, not byte offsets: the handlers shift the address right by two, so offsets 8 to 11
// all select the status register.
enum Reg : unsigned { R_RX, R_TX, R_STATUS, R_CTRL, R_MAX };

constexpr uint32_t STATUS_RXVALID = 0x01;
constexpr uint32_t STATUS_RXFULL = 0x02;
constexpr uint32_t STATUS_TXEMPTY = 0x04;
constexpr uint32_t STATUS_TXFULL = 0x08;
// In the status register this bit means an interrupt is pending; the same bit in the control
// register enables it.
constexpr uint32_t STATUS_IE = 0x10;

constexpr uint32_t CONTROL_RST_TX = 0x01;
constexpr uint32_t CONTROL_RST_RX = 0x02;
constexpr uint32_t CONTROL_IE = 0x10;

// Has to stay a power of two, because ring positions wrap by masking with FIFO_SIZE - 1.
constexpr uint32_t FIFO_SIZE = 8;
constexpr int32_t TX_FIFO_SIZE = 16;

struct XilinxUARTLite : SysBusDevice {
    MemoryRegion mmio;
    CharFrontEnd chr;
    IRQ* irq = nullptr;
    uint8_t rx_fifo[FIFO_SIZE] = {};
    uint32_t rx_fifo_pos = 0;  ///< The next slot to fill.
    uint32_t rx_fifo_len = 0;
    // The receive slot does not hold received data: reads of that register are answered from
    // rx_fifo.
    uint32_t regs[R_MAX] = {};
    CharTxFifo tx;
};

[[maybe_unused]] constexpr ObjectCast<XilinxUARTLite> XILINX_UARTLITE{TYPE_XILINX_UARTLITE};

// The line is high only while the interrupt is both pending and enabled. An event that comes while
// it is disabled is remembered, so enabling it later raises the line at once.
void uart_update_irq(XilinxUARTLite* s) {
    if (s->rx_fifo_len) {
        s->regs[R_STATUS] |= STATUS_IE;
    }
    zova_set_irq(s->irq, (s->regs[R_STATUS] & STATUS_IE) && (s->regs[R_CTRL] & CONTROL_IE));
}

void uart_update_status(XilinxUARTLite* s) {
    // Clears the four FIFO flags and keeps the rest, above all the pending bit. With five bytes
    // received, nothing to send and an interrupt pending, the result is 0x10 | 0x04 | 0x01 = 0x15.
    uint32_t status = s->regs[R_STATUS] & ~(uint32_t(7) | STATUS_TXFULL);
    if (char_tx_fifo_empty(&s->tx)) {
        status |= STATUS_TXEMPTY;
    }
    if (char_tx_fifo_full(&s->tx, TX_FIFO_SIZE)) {
        status |= STATUS_TXFULL;
    }
    if (s->rx_fifo_len == FIFO_SIZE) {
        status |= STATUS_RXFULL;
    }
    if (s->rx_fifo_len) {
        status |= STATUS_RXVALID;
    }
    s->regs[R_STATUS] = status;
}

void xilinx_uartlite_reset(XilinxUARTLite* s) {
    char_tx_fifo_clear(&s->tx);
    uart_update_status(s);
}

/// The transmit FIFO has emptied: the interrupt says so.
void uart_tx_drained(XilinxUARTLite* s) {
    if (char_tx_fifo_empty(&s->tx)) {
        s->regs[R_STATUS] |= STATUS_IE;
    }
    uart_update_status(s);
    uart_update_irq(s);
}

uint64_t uart_read(XilinxUARTLite* s, hwaddr addr, unsigned) {
    const hwaddr reg = addr >> 2;
    switch (reg) {
    case R_RX: {
        // The oldest byte; with the FIFO empty, whatever the slot before the next one holds.
        const uint32_t value = s->rx_fifo[(s->rx_fifo_pos - s->rx_fifo_len) & (FIFO_SIZE - 1)];
        // The length is unsigned, so taking one from an empty FIFO would wrap it to a huge count.
        if (s->rx_fifo_len) {
            s->rx_fifo_len--;
        }
        uart_update_status(s);
        uart_update_irq(s);
        // Called only after the slot is free, so that a back end which was held off finds room.
        zova_chr_fe_accept_input(&s->chr);
        return value;
    }
    default: return reg < R_MAX ? s->regs[reg] : 0;
    }
}

void uart_write(XilinxUARTLite* s, hwaddr addr, uint64_t value, unsigned) {
    const hwaddr reg = addr >> 2;
    const auto value32 = uint32_t(value);
    switch (reg) {
    case R_STATUS: log_guest_error("uart_write: write to UART STATUS\n"); break;
    case R_CTRL:
        // The bytes stay in the array; with position and length at 0 they no longer count as
        // received.
        if (value32 & CONTROL_RST_RX) {
            s->rx_fifo_pos = 0;
            s->rx_fifo_len = 0;
        }
        if (value32 & CONTROL_RST_TX) {
            char_tx_fifo_clear(&s->tx);
        }
        s->regs[reg] = value32;
        break;
    case R_TX: {
        const uint8_t ch = uint8_t(value32);
        // The character is dropped, but the break still leads to the status and interrupt update
        // below.
        if (char_tx_fifo_full(&s->tx, TX_FIFO_SIZE)) {
            log_guest_error("uart_write: transmit FIFO full, character 0x%x lost\n", ch);
            break;
        }
        char_tx_fifo_push(&s->tx, &ch, 1);
        s->regs[reg] = value32;
        // Holds when the device took the byte during the push. If it is still waiting,
        // uart_tx_drained sets the pending bit later.
        if (char_tx_fifo_empty(&s->tx)) {
            // The transmitter is empty at once, which interrupts.
            s->regs[R_STATUS] |= STATUS_IE;
        }
        break;
    }
    default:
        if (reg < R_MAX) {
            s->regs[reg] = value32;
        }
        break;
    }
    // Each write ends here, since a control write may have emptied a FIFO or changed the enable
    // bit.
    uart_update_status(s);
    uart_update_irq(s);
}

constexpr MemoryRegionOps uart_ops{
    .read = hook<uart_read>,
    .write = hook<uart_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// Answers 1 while there is room, not the number of free slots: with three bytes stored it still
// offers one, not five.
int uart_can_rx(XilinxUARTLite* s) { return s->rx_fifo_len < FIFO_SIZE; }

void uart_rx_byte(XilinxUARTLite* s, uint8_t byte) {
    if (s->rx_fifo_len >= FIFO_SIZE) {
        // Not the guest's doing: a back end that offered more than can-receive allowed.
        error_print_fmt("WARNING: UART dropped char.\n");
        return;
    }
    s->rx_fifo[s->rx_fifo_pos] = byte;
    // Slot 7 is followed by slot 0: (7 + 1) & 7 = 0. With the position at 2 and five bytes stored,
    // the oldest is in slot (2 - 5) & 7 = 5.
    s->rx_fifo_pos = (s->rx_fifo_pos + 1) & (FIFO_SIZE - 1);
    s->rx_fifo_len++;
    uart_update_status(s);
    uart_update_irq(s);
}

void uart_rx(XilinxUARTLite* s, const uint8_t* buf, int size) {
    for (int i = 0; i < size; i++) {
        uart_rx_byte(s, buf[i]);
    }
}

// Back-end events leave the registers and the interrupt as they are.
void uart_event(void*, CharEvent) {}

void xilinx_uartlite_realize(XilinxUARTLite* s, Error**) {
    char_tx_fifo_init(&s->tx, &s->chr, TX_FIFO_SIZE, {uart_tx_drained, s});
    zova_chr_fe_set_handlers(&s->chr, {uart_can_rx, s}, {uart_rx, s}, {uart_event, s}, nullptr, nullptr, true);
}

void xilinx_uartlite_init(XilinxUARTLite* s) {
    sysbus_init_irq(s, &s->irq);
    // Four registers of four bytes make a 16-byte window.
    memory_region_init_with_ops(&s->mmio, s, &uart_ops, s, TYPE_XILINX_UARTLITE, R_MAX * 4);
    sysbus_init_mmio(s, &s->mmio);
}

constexpr Property xilinx_uartlite_properties[] = {
    PROPERTY(XilinxUARTLite, chr, "chardev"),
};

void xilinx_uartlite_class_init(DeviceClass* dc) {
    dc->reset = hook<xilinx_uartlite_reset>;
    dc->realize = hook<xilinx_uartlite_realize>;
    device_class_set_props(dc, xilinx_uartlite_properties);
}

const TypeRegistration<XilinxUARTLite> xilinx_uartlite_type{{
    .name = TYPE_XILINX_UARTLITE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xilinx_uartlite_init>,
    .class_init = hook<xilinx_uartlite_class_init>,
}};

}  // namespace
}  // namespace zova
