// The UART of the nRF51: task and event registers, a six-byte receive FIFO and a one-byte transmit register.
// It does nothing until ENABLE is 4. A byte the back end cannot take at once waits for it to become writable.

#include <glib.h>

#include <cerrno>

#include "base/trace/trace.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Runs the nRF51 UART as a word array of registers plus a receive ring and a few run flags. A
// guest write to TXD tries to send at once and otherwise leaves a watch on the back end that
// retries later, while bytes from the back end enter the ring and leave it through reads of RXD.
// Both directions record events in the register array, and nrf51_uart_update_irq turns events and
// enable bits into the line level, so it must run after any change to either. The start and stop
// tasks gate the two directions separately.
constexpr int UART_FIFO_LENGTH = 6;
// Word entries from offset 0 through CONFIG: 0x56c / 4 is index 347, which makes 348 entries. A
// register at a higher offset needs a larger count.
constexpr int UART_REG_COUNT = 0x56c / 4 + 1;

enum Reg : hwaddr {
    A_UART_STARTRX = 0x000,
    A_UART_STOPRX = 0x004,
    A_UART_STARTTX = 0x008,
    A_UART_STOPTX = 0x00c,
    A_UART_SUSPEND = 0x01c,
    A_UART_RXDRDY = 0x108,
    A_UART_TXDRDY = 0x11c,
    A_UART_ERROR = 0x124,
    A_UART_RXTO = 0x144,
    A_UART_INTEN = 0x300,
    A_UART_INTENSET = 0x304,
    A_UART_INTENCLR = 0x308,
    A_UART_ERRORSRC = 0x480,
    A_UART_ENABLE = 0x500,
    A_UART_PSELRTS = 0x508,
    A_UART_PSELTXD = 0x50c,
    A_UART_PSELCTS = 0x510,
    A_UART_PSELRXD = 0x514,
    A_UART_RXD = 0x518,
    A_UART_TXD = 0x51c,
    A_UART_BAUDRATE = 0x524,
    A_UART_CONFIG = 0x56c,
};

// Each enable bit follows from its event's offset as (offset - 0x100) / 4: RXDRDY at 0x108 gives
// bit 2, TXDRDY at 0x11c bit 7, ERROR at 0x124 bit 9 and RXTO at 0x144 bit 17.
constexpr uint32_t INTEN_RXDRDY = 0x4;
constexpr uint32_t INTEN_TXDRDY = 0x80;
constexpr uint32_t INTEN_ERROR = 0x200;
constexpr uint32_t INTEN_RXTO = 0x20000;

ZOVA_TRACE_EVENT(nrf51_uart_read, "addr 0x%lx value 0x%lx size %u");
ZOVA_TRACE_EVENT(nrf51_uart_write, "addr 0x%lx value 0x%lx size %u");

struct NRF51UARTState : SysBusDevice {
    MemoryRegion iomem;
    CharFrontEnd chr;
    IRQ* irq = nullptr;
    // The GLib source that waits for the back end to become writable, 0 when there is none.
    guint watch_tag = 0;
    uint8_t rx_fifo[UART_FIFO_LENGTH] = {};
    // Position of the oldest byte. The next free slot is not stored but derived from this and the
    // length, so all six slots can be used.
    uint32_t rx_fifo_pos = 0;
    uint32_t rx_fifo_len = 0;
    uint32_t reg[UART_REG_COUNT] = {};
    bool rx_started = false;
    bool tx_started = false;
    // True from an accepted TXD write until the byte is sent or given up; the byte itself stays in
    // the TXD register meanwhile.
    bool pending_tx_byte = false;
    bool enabled = false;
};

[[maybe_unused]] constexpr ObjectCast<NRF51UARTState> NRF51_UART{"nrf51_soc.uart"};

uint32_t& r(NRF51UARTState* s, hwaddr offset) { return s->reg[offset / 4]; }

// The line is a level: it stays high as long as some event register is nonzero while its INTEN bit
// is set, and falls when the guest clears the event or disables the bit.
void nrf51_uart_update_irq(NRF51UARTState* s) {
    const uint32_t inten = r(s, A_UART_INTEN);
    const bool irq = (r(s, A_UART_RXDRDY) && (inten & INTEN_RXDRDY)) ||
                     (r(s, A_UART_TXDRDY) && (inten & INTEN_TXDRDY)) || (r(s, A_UART_ERROR) && (inten & INTEN_ERROR)) ||
                     (r(s, A_UART_RXTO) && (inten & INTEN_RXTO));
    zova_set_irq(s->irq, irq);
}

// Serves both as the direct send from a TXD write and as the watch callback, so it uses only the
// state and not the first two arguments. It always returns G_SOURCE_REMOVE, because a retry that
// fails again sets up a new watch instead of keeping the old one.
gboolean uart_transmit(void*, GIOCondition, NRF51UARTState* s) {
    // The source that called is removed on return, so its tag must not remain:
    // uart_cancel_transmit would otherwise try to remove a source that is gone.
    s->watch_tag = 0;
    const uint8_t c = uint8_t(r(s, A_UART_TXD));
    if (zova_chr_fe_write(&s->chr, &c, 1) <= 0) {
        s->watch_tag = zova_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<uart_transmit>, s);
        if (s->watch_tag) {
            return G_SOURCE_REMOVE;  // the byte stays pending
        }
        // No watch is possible: the byte is lost.
    }
    r(s, A_UART_TXDRDY) = 1;
    s->pending_tx_byte = false;
    // A byte sent later from the watch has no register write after it to raise the interrupt.
    nrf51_uart_update_irq(s);
    return G_SOURCE_REMOVE;
}

// Leaves pending_tx_byte alone; the reset, which calls this, clears the flag itself.
void uart_cancel_transmit(NRF51UARTState* s) {
    if (s->watch_tag) {
        g_source_remove(s->watch_tag);
        s->watch_tag = 0;
    }
}

uint64_t uart_read(NRF51UARTState* s, hwaddr addr, unsigned size) {
    if (!s->enabled) {
        return 0;
    }
    uint64_t value;
    switch (addr) {
    case A_UART_RXD:
        // Fetched before the checks, so a read with an empty ring or a stopped receiver gives
        // whatever the current slot holds and removes nothing.
        value = s->rx_fifo[s->rx_fifo_pos];
        if (s->rx_started && s->rx_fifo_len) {
            s->rx_fifo_pos = (s->rx_fifo_pos + 1) % UART_FIFO_LENGTH;
            s->rx_fifo_len--;
            // Raises the event again for the bytes still in the ring, so a guest that clears
            // RXDRDY and then reads a single byte is told about the next one. Taking the last byte
            // does not clear the event; the guest does that by writing 0.
            if (s->rx_fifo_len) {
                r(s, A_UART_RXDRDY) = 1;
                nrf51_uart_update_irq(s);
            }
            // Only after the length has dropped does uart_can_receive offer the freed slot.
            zova_chr_fe_accept_input(&s->chr);
        }
        break;
    case A_UART_INTENSET:
    case A_UART_INTENCLR:
    // The set and clear offsets have no value of their own and show the enable mask.
    case A_UART_INTEN: value = r(s, A_UART_INTEN); break;
    default: value = s->reg[addr / 4]; break;
    }
    trace_nrf51_uart_read(uint64_t(addr), value, size);
    return value;
}

// Stops both directions and signals RXTO. It leaves the line to the caller, uart_write, which
// updates it at its end. A byte already waiting on a watch is not cancelled and still goes out.
void uart_suspend(NRF51UARTState* s) {
    s->tx_started = false;
    s->rx_started = false;
    r(s, A_UART_RXTO) = 1;
}

void uart_write(NRF51UARTState* s, hwaddr addr, uint64_t value, unsigned size) {
    trace_nrf51_uart_write(uint64_t(addr), value, size);
    if (!s->enabled && addr != A_UART_ENABLE) {
        return;
    }
    switch (addr) {
    case A_UART_TXD:
        // There is a single transmit slot: a write while a byte is pending or before STARTTX is
        // dropped, so the guest has to wait for TXDRDY between bytes.
        if (!s->pending_tx_byte && s->tx_started) {
            r(s, A_UART_TXD) = uint32_t(value);
            s->pending_tx_byte = true;
            uart_transmit(nullptr, G_IO_OUT, s);
        }
        break;
    case A_UART_INTEN:
    case A_UART_INTENSET:
        // With INTEN at 0x4, writing 0x80 to INTENSET gives 0x84, while writing 0x80 to INTEN
        // itself leaves 0x80.
        r(s, A_UART_INTEN) = addr == A_UART_INTEN ? uint32_t(value) : (r(s, A_UART_INTEN) | uint32_t(value));
        break;
    case A_UART_INTENCLR: r(s, A_UART_INTEN) &= ~uint32_t(value); break;
    case A_UART_RXDRDY:
        // The guest can only clear this event; nonzero writes are ignored, so it cannot raise the
        // event itself.
        if (value == 0) {
            r(s, A_UART_RXDRDY) = 0;
        }
        break;
    case A_UART_STARTTX:
        if (value == 1) {
            s->tx_started = true;
        }
        break;
    case A_UART_STARTRX:
        if (value == 1) {
            s->rx_started = true;
        }
        break;
    case A_UART_ENABLE:
        // Values other than 4 and 0 change nothing. Disabling also suspends, and that is what
        // stops reception, as uart_can_receive looks at rx_started and not at enabled.
        if (value == 4) {
            s->enabled = true;
        } else if (value == 0) {
            s->enabled = false;
            uart_suspend(s);
        }
        break;
    case A_UART_SUSPEND:
        if (value == 1) {
            uart_suspend(s);
        }
        break;
    case A_UART_STOPTX:
        if (value == 1) {
            s->tx_started = false;
        }
        break;
    case A_UART_STOPRX:
        if (value == 1) {
            s->rx_started = false;
            r(s, A_UART_RXTO) = 1;
        }
        break;
    // Writing a one clears that bit: after a break has set 3, writing 1 leaves 2.
    case A_UART_ERRORSRC: r(s, A_UART_ERRORSRC) &= ~uint32_t(value); break;
    // Received bytes live in the ring, so a write here must not reach the default case.
    case A_UART_RXD: break;
    default: s->reg[addr / 4] = uint32_t(value); break;
    }
    nrf51_uart_update_irq(s);
}

constexpr MemoryRegionOps uart_ops{
    .read = hook<uart_read>,
    .write = hook<uart_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void nrf51_uart_reset(NRF51UARTState* s) {
    s->pending_tx_byte = false;
    s->rx_started = false;
    s->tx_started = false;
    s->enabled = false;
    // A watch left over would later fire and send the cleared TXD register as a 0 byte.
    uart_cancel_transmit(s);
    s->rx_fifo_len = 0;
    s->rx_fifo_pos = 0;
    for (uint32_t& reg : s->reg) {
        reg = 0;
    }
    r(s, A_UART_PSELRTS) = 0xffffffff;
    r(s, A_UART_PSELTXD) = 0xffffffff;
    r(s, A_UART_PSELCTS) = 0xffffffff;
    r(s, A_UART_PSELRXD) = 0xffffffff;
    r(s, A_UART_BAUDRATE) = 0x04000000;
    // Nothing is pending after a reset, so a line raised before it falls.
    nrf51_uart_update_irq(s);
}

// A stopped receiver offers no room, which leaves the bytes with the back end.
int uart_can_receive(NRF51UARTState* s) { return s->rx_started ? int(UART_FIFO_LENGTH - s->rx_fifo_len) : 0; }

void uart_receive(NRF51UARTState* s, const uint8_t* buf, int size) {
    // Nothing would be stored in these cases, so RXDRDY must not be signalled either.
    if (size == 0 || s->rx_fifo_len >= UART_FIFO_LENGTH) {
        return;
    }
    // Never more than the FIFO holds, whatever the back end hands over.
    for (int i = 0; i < size && s->rx_fifo_len < UART_FIFO_LENGTH; i++) {
        // The write slot wraps: with the oldest byte at 4 and 3 bytes held, the next goes to (4 +
        // 3) % 6 = 1.
        s->rx_fifo[(s->rx_fifo_pos + s->rx_fifo_len) % UART_FIFO_LENGTH] = buf[i];
        s->rx_fifo_len++;
    }
    r(s, A_UART_RXDRDY) = 1;
    nrf51_uart_update_irq(s);
}

// A break puts no byte into the ring; it shows up only as error source bits and the ERROR event.
// Other events are ignored.
void uart_event(NRF51UARTState* s, CharEvent event) {
    if (event == CHAR_EVENT_BREAK) {
        r(s, A_UART_ERRORSRC) |= 3;
        r(s, A_UART_ERROR) = 1;
        nrf51_uart_update_irq(s);
    }
}

void nrf51_uart_realize(NRF51UARTState* s, Error**) {
    zova_chr_fe_set_handlers(&s->chr, {uart_can_receive, s}, {uart_receive, s}, {uart_event, s}, nullptr, nullptr,
                             true);
}

void nrf51_uart_init(NRF51UARTState* s) {
    memory_region_init_with_ops(&s->iomem, s, &uart_ops, s, "nrf51_soc.uart", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

// The FIFO position indexes rx_fifo; both come from the stream.
int nrf51_uart_post_load(NRF51UARTState* s, int) {
    // The position must be below 6, but the length may be 6, which is a full ring.
    if (s->rx_fifo_pos >= UART_FIFO_LENGTH || s->rx_fifo_len > UART_FIFO_LENGTH) {
        return -EINVAL;
    }
    // The watch belongs to the running process and is not saved. A pending byte, restored with the
    // TXD register, needs a new one, or nothing would send it and later TXD writes would be
    // dropped.
    if (s->pending_tx_byte) {
        s->watch_tag = zova_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<uart_transmit>, s);
    }
    return 0;
}

constexpr Property nrf51_uart_properties[] = {
    PROPERTY(NRF51UARTState, chr, "chardev"),
};

constexpr VMStateField nrf51_uart_fields[] = {
    VMSTATE(NRF51UARTState, reg),
    VMSTATE(NRF51UARTState, rx_fifo),
    VMSTATE(NRF51UARTState, rx_fifo_pos),
    VMSTATE(NRF51UARTState, rx_fifo_len),
    VMSTATE(NRF51UARTState, rx_started),
    VMSTATE(NRF51UARTState, tx_started),
    VMSTATE(NRF51UARTState, pending_tx_byte),
    VMSTATE(NRF51UARTState, enabled),
};

constexpr VMStateDescription nrf51_uart_vmstate{
    .name = "nrf51_soc.uart",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<nrf51_uart_post_load>,
    .fields = nrf51_uart_fields,
};

void nrf51_uart_class_init(DeviceClass* dc, void*) {
    dc->reset = hook<nrf51_uart_reset>;
    dc->realize = hook<nrf51_uart_realize>;
    dc->vmsd = &nrf51_uart_vmstate;
    device_class_set_props(dc, nrf51_uart_properties);
}

const TypeRegistration<NRF51UARTState> nrf51_uart_type{{
    .name = "nrf51_soc.uart",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<nrf51_uart_init>,
    .class_init = hook<nrf51_uart_class_init>,
}};

}  // namespace
}  // namespace zova
