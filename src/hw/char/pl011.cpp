// The PL011 UART, the console of the virt board and of many ARM boards. A transmitted byte goes to the character
// device at once while it takes bytes; one that it cannot take waits in the transmit FIFO, which then shows busy or
// full, until the device has room. Received bytes wait in a 16-entry FIFO. Line settings are stored for the guest
// to read back, and only the break bit reaches the character device.

#include "hw/char/pl011.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_prop.h"
#include "machine/device/clock.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

enum Reg : hwaddr {
    DR = 0x00,
    RSR = 0x04,
    FR = 0x18,
    ILPR = 0x20,
    IBRD = 0x24,
    FBRD = 0x28,
    LCRH = 0x2c,
    CR = 0x30,
    IFLS = 0x34,
    IMSC = 0x38,
    RIS = 0x3c,
    MIS = 0x40,
    ICR = 0x44,
    DMACR = 0x48,
};

constexpr uint32_t PL011_FLAG_BUSY = 0x08;
constexpr uint32_t PL011_FLAG_RXFE = 0x10;
constexpr uint32_t PL011_FLAG_TXFF = 0x20;
constexpr uint32_t PL011_FLAG_RXFF = 0x40;
constexpr uint32_t PL011_FLAG_TXFE = 0x80;

constexpr uint32_t LCR_BRK = 0x01;
constexpr uint32_t LCR_FEN = 0x10;

constexpr uint32_t INT_RX = 0x10;
constexpr uint32_t INT_TX = 0x20;

constexpr uint32_t DMACR_RXDMAE = 0x01;
constexpr uint32_t DMACR_TXDMAE = 0x02;

/// A received break: the BE flag with character 0.
constexpr uint32_t FIFO_BREAK = 0x400;

constexpr int PL011_FIFO_DEPTH = 16;

/// The masked status bits that each output line shows, in the order of the lines.
constexpr std::array<uint32_t, 6> irqmask = {
    0x7ff,  // combined
    0x10,   // receive
    0x20,   // transmit
    0x40,   // receive timeout
    0x0f,   // modem status
    0x780,  // error
};

constexpr std::array<uint8_t, 8> pl011_id_arm = {0x11, 0x10, 0x14, 0x00, 0x0d, 0xf0, 0x05, 0xb1};
constexpr std::array<uint8_t, 8> pl011_id_luminary = {0x11, 0x00, 0x18, 0x01, 0x0d, 0xf0, 0x05, 0xb1};

ZOVA_TRACE_EVENT(pl011_irq_state, "irq state %d");
ZOVA_TRACE_EVENT(pl011_read, "addr 0x%08x value 0x%08x");
ZOVA_TRACE_EVENT(pl011_read_fifo, "FIFO read, read_count now %d");
ZOVA_TRACE_EVENT(pl011_write, "addr 0x%08x value 0x%08x");
ZOVA_TRACE_EVENT(pl011_can_receive, "LCR 0x%08x read_count %d returning %d");
ZOVA_TRACE_EVENT(pl011_put_fifo, "new char 0x%x read_count now %d");
ZOVA_TRACE_EVENT(pl011_put_fifo_full, "FIFO now full, RXFF set");
ZOVA_TRACE_EVENT(pl011_baudrate_change, "new baudrate %u (clk: %luhz, ibrd: %u, fbrd: %u)");

struct PL011State : SysBusDevice {
    MemoryRegion iomem;
    uint32_t readbuff = 0;
    uint32_t flags = PL011_FLAG_RXFE | PL011_FLAG_TXFE;
    uint32_t lcr = 0;
    uint32_t rsr = 0;
    uint32_t cr = 0x300;
    uint32_t dmacr = 0;
    uint32_t int_enabled = 0;
    uint32_t int_level = 0;
    uint32_t read_fifo[PL011_FIFO_DEPTH] = {};
    uint32_t ilpr = 0;
    uint32_t ibrd = 0;
    uint32_t fbrd = 0;
    uint32_t ifl = 0x12;
    int32_t read_pos = 0;
    int32_t read_count = 0;
    int32_t read_trigger = 1;
    /// Bytes that the character device has not taken yet, oldest first.
    uint8_t tx_fifo[PL011_FIFO_DEPTH] = {};
    int32_t tx_count = 0;
    guint watch_tag = 0;
    CharFrontEnd chr;
    std::array<IRQ*, 6> irq = {};
    Clock* clk = nullptr;
    bool migrate_clk = true;
    const std::array<uint8_t, 8>* id = &pl011_id_arm;
};

void pl011_update(PL011State* s) {
    const uint32_t flags = s->int_level & s->int_enabled;
    trace_pl011_irq_state(flags != 0);
    for (size_t i = 0; i < irqmask.size(); i++) {
        zova_set_irq(s->irq[i], (flags & irqmask[i]) != 0);
    }
}

bool pl011_is_fifo_enabled(const PL011State* s) { return (s->lcr & LCR_FEN) != 0; }

void pl011_trace_baudrate_change(const PL011State* s) {
    const uint64_t period = clock_get(s->clk);
    const uint32_t clk_hz = period ? uint32_t(CLOCK_PERIOD_1SEC / period) : 0;
    const uint32_t divisor = s->ibrd * 64 + s->fbrd;
    // A divisor that wraps to 0 is treated as a stopped line rather than divided by.
    const uint32_t baud = (s->ibrd == 0 || divisor == 0) ? 0 : uint32_t((clk_hz / divisor) * 4);
    trace_pl011_baudrate_change(baud, uint64_t(clk_hz), s->ibrd, s->fbrd);
}

/// Empties the receive FIFO and shows it empty, so that no stale byte reads as new input.
void pl011_reset_rx_fifo(PL011State* s) {
    s->read_count = 0;
    s->read_pos = 0;
    s->flags = (s->flags & ~PL011_FLAG_RXFF) | PL011_FLAG_RXFE;
    s->int_level &= ~INT_RX;
}

void pl011_put_fifo(PL011State* s, uint32_t value) {
    if (s->read_count >= PL011_FIFO_DEPTH) {
        // Only a break can arrive unasked; with no room it is lost, as a full FIFO overruns.
        return;
    }
    int slot = s->read_pos + s->read_count;
    if (slot >= PL011_FIFO_DEPTH) {
        slot -= PL011_FIFO_DEPTH;
    }
    s->read_fifo[slot] = value;
    s->read_count++;
    s->flags &= ~PL011_FLAG_RXFE;
    trace_pl011_put_fifo(value, s->read_count);
    if (!pl011_is_fifo_enabled(s) || s->read_count == PL011_FIFO_DEPTH) {
        trace_pl011_put_fifo_full();
        s->flags |= PL011_FLAG_RXFF;
    }
    if (s->read_count == s->read_trigger) {
        s->int_level |= INT_RX;
        pl011_update(s);
    }
}

uint32_t pl011_read_dr(PL011State* s) {
    s->flags &= ~PL011_FLAG_RXFF;
    const uint32_t c = s->read_fifo[s->read_pos];
    if (s->read_count > 0) {
        s->read_count--;
        if (++s->read_pos == PL011_FIFO_DEPTH) {
            s->read_pos = 0;
        }
    }
    if (s->read_count == 0) {
        s->flags |= PL011_FLAG_RXFE;
    }
    if (s->read_count == s->read_trigger - 1) {
        s->int_level &= ~INT_RX;
    }
    trace_pl011_read_fifo(s->read_count);
    s->rsr = c >> 8;
    pl011_update(s);
    zova_chr_fe_accept_input(&s->chr);
    return c;
}

uint64_t pl011_read(PL011State* s, hwaddr offset, unsigned) {
    uint32_t r = 0;
    const hwaddr reg = offset & ~hwaddr{3};
    switch (reg) {
    case DR: r = pl011_read_dr(s); break;
    case RSR: r = s->rsr; break;
    case FR: r = s->flags; break;
    case ILPR: r = s->ilpr; break;
    case IBRD: r = s->ibrd; break;
    case FBRD: r = s->fbrd; break;
    case LCRH: r = s->lcr; break;
    case CR: r = s->cr; break;
    case IFLS: r = s->ifl; break;
    case IMSC: r = s->int_enabled; break;
    case RIS: r = s->int_level; break;
    case MIS: r = s->int_level & s->int_enabled; break;
    case DMACR: r = s->dmacr; break;
    default:
        if (reg >= 0xfe0 && reg <= 0xffc) {
            r = (*s->id)[(reg - 0xfe0) >> 2];
            break;
        }
        log_guest_error("pl011_read: Bad offset 0x%x\n", unsigned(offset));
        r = 0;
        break;
    }
    trace_pl011_read(unsigned(offset), r);
    return r;
}

// ---- Transmission ----
//
// A peer that stops reading must slow the guest's output, never hold up the vCPU inside a register write with the
// big lock taken: bytes that the device does not take wait in the transmit FIFO, whose flags tell a driver to wait,
// and a watch sends them on when the device has room.

int pl011_tx_capacity(const PL011State* s) { return pl011_is_fifo_enabled(s) ? PL011_FIFO_DEPTH : 1; }

/// The transmit trigger level of IFLS: the interrupt holds while no more than this many bytes wait. A driver
/// that writes half a FIFO at each interrupt relies on it not to overfill the FIFO.
int pl011_tx_trigger(const PL011State* s) {
    if (!pl011_is_fifo_enabled(s)) {
        return 0;
    }
    static constexpr std::array<int, 5> levels = {2, 4, 8, 12, 14};
    return levels[std::min<size_t>(s->ifl & 7, levels.size() - 1)];
}

/// The transmit flags and interrupt follow the FIFO: empty raises the interrupt, past the trigger level clears it.
void pl011_update_tx(PL011State* s) {
    s->flags &= ~(PL011_FLAG_TXFE | PL011_FLAG_TXFF | PL011_FLAG_BUSY);
    if (s->tx_count == 0) {
        s->flags |= PL011_FLAG_TXFE;
        s->int_level |= INT_TX;
    } else {
        s->flags |= PL011_FLAG_BUSY;
        if (s->tx_count >= pl011_tx_capacity(s)) {
            s->flags |= PL011_FLAG_TXFF;
        }
        if (s->tx_count > pl011_tx_trigger(s)) {
            s->int_level &= ~INT_TX;
        }
    }
    pl011_update(s);
}

gboolean pl011_tx_watch(void*, GIOCondition, PL011State* s);

void pl011_arm_tx_watch(PL011State* s) {
    s->watch_tag = zova_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<pl011_tx_watch>, s);
}

void pl011_xmit(PL011State* s) {
    while (s->tx_count > 0) {
        const int written = zova_chr_fe_write(&s->chr, s->tx_fifo, s->tx_count);
        if (written > 0) {
            s->tx_count -= written;
            std::memmove(s->tx_fifo, s->tx_fifo + written, size_t(s->tx_count));
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            pl011_arm_tx_watch(s);
            if (s->watch_tag) {
                break;
            }
            // A device that cannot say when it has room is waited for here.
            zova_chr_fe_write_all(&s->chr, s->tx_fifo, s->tx_count);
        }
        // Without a device, or with one that has gone, the bytes go nowhere, as the line's would.
        s->tx_count = 0;
    }
    pl011_update_tx(s);
}

gboolean pl011_tx_watch(void*, GIOCondition, PL011State* s) {
    s->watch_tag = 0;
    pl011_xmit(s);
    return G_SOURCE_REMOVE;
}

void pl011_write_dr(PL011State* s, uint8_t ch) {
    if (s->tx_count >= pl011_tx_capacity(s)) {
        // A driver that takes this for the SBSA UART, whose FIFO is always on and 32 deep, writes half of that at
        // each transmit interrupt without looking at the flags, the FIFO off or on. Rather than lose its output, the
        // waiting bytes and this one go synchronously, as they would with no transmit FIFO at all.
        zova_chr_fe_write_all(&s->chr, s->tx_fifo, s->tx_count);
        zova_chr_fe_write_all(&s->chr, &ch, 1);
        s->tx_count = 0;
        pl011_update_tx(s);
        return;
    }
    s->tx_fifo[s->tx_count++] = ch;
    if (zova_chr_fe_write_is_replayed(&s->chr)) {
        // Under record and replay the byte goes at once, so that the log has it at this instruction.
        zova_chr_fe_write_all(&s->chr, s->tx_fifo, s->tx_count);
        s->tx_count = 0;
        pl011_update_tx(s);
    } else if (s->watch_tag) {
        // Older bytes wait for room; this one goes after them.
        pl011_update_tx(s);
    } else {
        pl011_xmit(s);
    }
}

void pl011_write_lcr(PL011State* s, uint32_t value) {
    if ((s->lcr ^ value) & LCR_FEN) {
        pl011_reset_rx_fifo(s);
        pl011_update(s);
        zova_chr_fe_accept_input(&s->chr);
    }
    if ((s->lcr ^ value) & LCR_BRK) {
        int break_enable = int(value & LCR_BRK);
        zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_BREAK, &break_enable);
    }
    s->lcr = value;
    s->read_trigger = 1;
    if (s->tx_count) {
        // The FIFO's depth has changed, and with it whether it is full.
        pl011_update_tx(s);
    }
}

void pl011_write(PL011State* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    trace_pl011_write(unsigned(offset), value);
    switch (offset & ~hwaddr{3}) {
    case DR: pl011_write_dr(s, uint8_t(value)); break;
    case RSR: s->rsr = 0; break;
    case FR: break;  // Read-only, and ignored without a message.
    case ILPR: s->ilpr = value; break;
    case IBRD:
        s->ibrd = value;
        pl011_trace_baudrate_change(s);
        break;
    case FBRD:
        s->fbrd = value;
        pl011_trace_baudrate_change(s);
        break;
    case LCRH: pl011_write_lcr(s, value); break;
    case CR: s->cr = value; break;
    case IFLS:
        s->ifl = value;
        s->read_trigger = 1;
        break;
    case IMSC:
        s->int_enabled = value;
        pl011_update(s);
        break;
    case ICR:
        s->int_level &= ~value;
        pl011_update(s);
        break;
    case DMACR:
        s->dmacr = value;
        if (value & (DMACR_RXDMAE | DMACR_TXDMAE)) {
            log_unimp("pl011: DMA not implemented\n");
        }
        break;
    default: log_guest_error("pl011_write: Bad offset 0x%x\n", unsigned(offset)); break;
    }
}

int pl011_can_receive(PL011State* s) {
    const int r = pl011_is_fifo_enabled(s) ? s->read_count < PL011_FIFO_DEPTH : s->read_count < 1;
    trace_pl011_can_receive(s->lcr, s->read_count, r);
    return r;
}

void pl011_receive(PL011State* s, const uint8_t* buf, int size) {
    if (size > 0) {
        pl011_put_fifo(s, buf[0]);
    }
}

void pl011_event(PL011State* s, CharEvent event) {
    if (event == CHAR_EVENT_BREAK) {
        pl011_put_fifo(s, FIFO_BREAK);
    }
}

void pl011_clock_update(PL011State* s) { pl011_trace_baudrate_change(s); }

bool pl011_clock_needed(PL011State* s) { return s->migrate_clk; }

bool pl011_tx_needed(PL011State* s) { return s->tx_count > 0; }

int pl011_tx_post_load(PL011State* s, int) {
    if (s->tx_count < 0 || s->tx_count > PL011_FIFO_DEPTH) {
        return -1;
    }
    if (s->tx_count && !s->watch_tag) {
        pl011_arm_tx_watch(s);
    }
    return 0;
}

int pl011_post_load(PL011State* s, int) {
    // The FIFO position and count come from outside and become indices.
    if (s->read_pos < 0 || s->read_pos >= PL011_FIFO_DEPTH || s->read_count < 0 || s->read_count > PL011_FIFO_DEPTH) {
        return -1;
    }
    return 0;
}

constexpr MemoryRegionOps pl011_ops{
    .read = hook<pl011_read>,
    .write = hook<pl011_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void pl011_init(PL011State* s) {
    memory_region_init_with_ops(&s->iomem, s, &pl011_ops, s, "pl011", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    for (IRQ*& line : s->irq) {
        sysbus_init_irq(s, &line);
    }
    s->clk = zdev_init_clock_in(
        s, "clk", [s](ClockEvent) { pl011_clock_update(s); }, ClockUpdate);
}

void pl011_luminary_init(PL011State* s) { s->id = &pl011_id_luminary; }

// The registers and both FIFOs return to their power-on values and every line falls; bytes still waiting for the
// character device are dropped, as the line's would be, and a break being sent ends.
void pl011_reset(PL011State* s) {
    if (s->watch_tag) {
        g_source_remove(s->watch_tag);
        s->watch_tag = 0;
    }
    if (s->lcr & LCR_BRK) {
        int break_enable = 0;
        zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_BREAK, &break_enable);
    }
    s->readbuff = 0;
    s->flags = PL011_FLAG_RXFE | PL011_FLAG_TXFE;
    s->lcr = 0;
    s->rsr = 0;
    s->cr = 0x300;
    s->dmacr = 0;
    s->int_enabled = 0;
    s->int_level = 0;
    std::fill(std::begin(s->read_fifo), std::end(s->read_fifo), 0u);
    s->ilpr = 0;
    s->ibrd = 0;
    s->fbrd = 0;
    s->ifl = 0x12;
    s->read_pos = 0;
    s->read_count = 0;
    s->read_trigger = 1;
    std::fill(std::begin(s->tx_fifo), std::end(s->tx_fifo), uint8_t{0});
    s->tx_count = 0;
    pl011_update(s);
    zova_chr_fe_accept_input(&s->chr);
}

void pl011_realize(PL011State* s, Error**) {
    zova_chr_fe_set_handlers(&s->chr, {pl011_can_receive, s}, {pl011_receive, s}, {pl011_event, s}, nullptr, nullptr,
                             true);
}

constexpr VMStateField pl011_clock_fields[] = {VMSTATE(PL011State, clk)};
constexpr VMStateDescription pl011_clock_vmstate{
    .name = "pl011/clock",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<pl011_clock_needed>,
    .fields = pl011_clock_fields,
};

constexpr VMStateField pl011_fields[] = {
    VMSTATE(PL011State, readbuff),     VMSTATE(PL011State, flags),     VMSTATE(PL011State, lcr),
    VMSTATE(PL011State, rsr),          VMSTATE(PL011State, cr),        VMSTATE(PL011State, dmacr),
    VMSTATE(PL011State, int_enabled),  VMSTATE(PL011State, int_level), VMSTATE(PL011State, read_fifo),
    VMSTATE(PL011State, ilpr),         VMSTATE(PL011State, ibrd),      VMSTATE(PL011State, fbrd),
    VMSTATE(PL011State, ifl),          VMSTATE(PL011State, read_pos),  VMSTATE(PL011State, read_count),
    VMSTATE(PL011State, read_trigger),
};
constexpr VMStateField pl011_tx_fields[] = {VMSTATE(PL011State, tx_count), VMSTATE(PL011State, tx_fifo)};
constexpr VMStateDescription pl011_tx_vmstate{
    .name = "pl011/tx",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<pl011_tx_post_load>,
    .needed = hook<pl011_tx_needed>,
    .fields = pl011_tx_fields,
};

constexpr const VMStateDescription* pl011_subsections[] = {&pl011_clock_vmstate, &pl011_tx_vmstate};
constexpr VMStateDescription pl011_vmstate{
    .name = "pl011",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hook<pl011_post_load>,
    .fields = pl011_fields,
    .subsections = pl011_subsections,
};

constexpr Property pl011_properties[] = {
    PROPERTY(PL011State, chr, "chardev"),
    PROPERTY(PL011State, migrate_clk, "migrate-clk", true),
};

void pl011_class_init(DeviceClass* dc) {
    dc->realize = hook<pl011_realize>;
    dc->reset = hook<pl011_reset>;
    dc->vmsd = &pl011_vmstate;
    device_class_set_props(dc, pl011_properties);
}

const TypeRegistration<PL011State> pl011_type{{
    .name = TYPE_PL011,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pl011_init>,
    .class_init = hook<pl011_class_init>,
}};

const TypeRegistration<PL011State> pl011_luminary_type{{
    .name = TYPE_PL011_LUMINARY,
    .parent = TYPE_PL011,
    .instance_init = hook<pl011_luminary_init>,
}};

}  // namespace

SysBusDevice* pl011_create(hwaddr addr, IRQ* irq, Chardev* chr) {
    SysBusDevice* dev = sysbus_new(TYPE_PL011);
    zdev_prop_set_chr(dev, "chardev", chr);
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, addr);
    sysbus_connect_irq(dev, 0, irq);
    return dev;
}

}  // namespace zova
