// The CMSDK APB UART: no FIFO, one character of buffer each way. A character written is sent at once, or when the
// back end can take it; the divisor only sets the speed that the back end is told.

#include "hw/char/cmsdk_apb_uart.h"

#include <glib.h>

#include <array>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(cmsdk_apb_uart_read, "CMSDK APB UART read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(cmsdk_apb_uart_write, "CMSDK APB UART write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(cmsdk_apb_uart_reset, "CMSDK APB UART: reset");
ZOVA_TRACE_EVENT(cmsdk_apb_uart_receive, "CMSDK APB UART: got character 0x%x from backend");
ZOVA_TRACE_EVENT(cmsdk_apb_uart_tx_pending, "CMSDK APB UART: character send to backend pending");
ZOVA_TRACE_EVENT(cmsdk_apb_uart_tx, "CMSDK APB UART: character 0x%x sent to backend");
ZOVA_TRACE_EVENT(cmsdk_apb_uart_set_params, "CMSDK APB UART: params set to %d 8N1");

// PID4 to CID3 bound a run of read-only identification words, one every 4 bytes, which uart_read
// looks up in uart_id.
enum Reg : hwaddr {
    DATA = 0x000,
    STATE = 0x004,
    CTRL = 0x008,
    INTSTATUS = 0x00c,
    BAUDDIV = 0x010,
    PID4 = 0xfd0,
    CID3 = 0xffc,
};

constexpr uint32_t STATE_TXFULL = 0x1;
constexpr uint32_t STATE_RXFULL = 0x2;
constexpr uint32_t STATE_TXOVERRUN = 0x4;
constexpr uint32_t STATE_RXOVERRUN = 0x8;
// The overrun bits sit at the same positions in STATE and INTSTATUS, and uart_update and the
// INTSTATUS write rely on that when they use one mask for both.
constexpr uint32_t STATE_OVERRUNS = STATE_TXOVERRUN | STATE_RXOVERRUN;

constexpr uint32_t CTRL_TX_EN = 0x01;
constexpr uint32_t CTRL_RX_EN = 0x02;
// The TX and RX enables are looked at only when the event happens: setting one later raises
// nothing for a character already moved, and clearing one does not withdraw a latched interrupt.
constexpr uint32_t CTRL_TX_INTEN = 0x04;
constexpr uint32_t CTRL_RX_INTEN = 0x08;
constexpr uint32_t CTRL_MASK = 0x7f;

constexpr uint32_t INT_TX = 0x1;
constexpr uint32_t INT_RX = 0x2;

// The divisor register keeps 20 bits.
constexpr uint32_t BAUDDIV_MASK = 0xfffff;
constexpr uint32_t BAUDDIV_MIN = 16;

// One byte per word from PID4 on, so the table must have (0xffc - 0xfd0) / 4 + 1 = 12 entries.
constexpr std::array<uint8_t, 12> uart_id = {0x04, 0x00, 0x00, 0x00, 0x21, 0xb8, 0x1b, 0x00, 0x0d, 0xf0, 0x05, 0xb1};

struct CMSDKAPBUART : SysBusDevice {
    MemoryRegion iomem;
    CharFrontEnd chr;
    IRQ* txint = nullptr;
    IRQ* rxint = nullptr;
    IRQ* txovrint = nullptr;
    IRQ* rxovrint = nullptr;
    IRQ* uartint = nullptr;
    // The main-loop source that waits for the back end to take txbuf, or 0 when there is none.
    guint watch_tag = 0;
    uint32_t pclk_frq = 0;

    uint32_t state = 0;
    uint32_t ctrl = 0;
    // TX and RX stay here until the guest clears them; the overrun bits are recomputed from state
    // on each uart_update.
    uint32_t intstatus = 0;
    uint32_t bauddiv = 0;
    // Holds a character still to be sent only while STATE_TXFULL is set.
    uint8_t txbuf = 0;
    uint8_t rxbuf = 0;
};

constexpr ObjectCast<CMSDKAPBUART> CMSDK_APB_UART{TYPE_CMSDK_APB_UART};

// The lower bound also keeps the zero divisor left by a reset out of the division in
// uart_update_parameters, and the upper bound keeps the resulting speed at 1 or more.
bool uart_baudrate_ok(const CMSDKAPBUART* s) { return s->bauddiv >= BAUDDIV_MIN && s->bauddiv <= s->pclk_frq; }

void uart_update_parameters(CMSDKAPBUART* s) {
    if (!uart_baudrate_ok(s)) {
        return;
    }
    // With pclk_frq 25000000 and a divisor of 217 the speed is 115207, as the division drops the
    // remainder.
    SerialSetParams ssp{.speed = int(s->pclk_frq / s->bauddiv), .parity = 'N', .data_bits = 8, .stop_bits = 1};
    zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_PARAMS, &ssp);
    trace_cmsdk_apb_uart_set_params(ssp.speed);
}

// Must follow a change to state or intstatus, or the lines go stale. The shift by 2 brings enable
// bits 4 and 5 of CTRL onto overrun bits 2 and 3: with ctrl 0x10 and state 0x5, 0x4 & 0x5 & 0xc
// gives 0x4, so txovrint and the combined line rise.
void uart_update(CMSDKAPBUART* s) {
    // The overrun interrupts follow the overrun state, each gated by its enable; TX and RX are latched.
    s->intstatus = (s->intstatus & (INT_TX | INT_RX)) | ((s->ctrl >> 2) & s->state & STATE_OVERRUNS);
    zova_set_irq(s->txint, (s->intstatus & INT_TX) != 0);
    zova_set_irq(s->rxint, (s->intstatus & INT_RX) != 0);
    zova_set_irq(s->txovrint, (s->intstatus & STATE_TXOVERRUN) != 0);
    zova_set_irq(s->rxovrint, (s->intstatus & STATE_RXOVERRUN) != 0);
    zova_set_irq(s->uartint, s->intstatus != 0);
}

// The answer is 0 or 1, since there is room for one byte; while it is 0 the byte stays with the
// back end.
int uart_can_receive(const CMSDKAPBUART* s) { return (s->ctrl & CTRL_RX_EN) && !(s->state & STATE_RXFULL); }

void uart_receive(CMSDKAPBUART* s, const uint8_t* buf, int size) {
    if (size < 1) {
        return;
    }
    trace_cmsdk_apb_uart_receive(*buf);
    if (!(s->ctrl & CTRL_RX_EN)) {
        return;
    }
    if (s->state & STATE_RXFULL) {
        s->state |= STATE_RXOVERRUN;
    }
    // Only the first byte is used. On an overrun the new byte replaces the unread one.
    s->rxbuf = *buf;
    s->state |= STATE_RXFULL;
    if (s->ctrl & CTRL_RX_INTEN) {
        s->intstatus |= INT_RX;
    }
    uart_update(s);
}

// Runs both as the watch callback and as a direct call from uart_write and uart_post_load. Each
// path returns G_SOURCE_REMOVE, because a character that still has to wait gets a new watch of its
// own.
gboolean uart_transmit(void*, GIOCondition, CMSDKAPBUART* s) {
    // The source that called is destroyed on return, so its tag is forgotten first; otherwise
    // uart_cancel_watch could later remove a source that no longer exists.
    s->watch_tag = 0;
    if (!(s->ctrl & CTRL_TX_EN) || !(s->state & STATE_TXFULL)) {
        return G_SOURCE_REMOVE;
    }
    if (zova_chr_fe_write(&s->chr, &s->txbuf, 1) <= 0) {
        s->watch_tag = zova_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<uart_transmit>, s);
        if (s->watch_tag) {
            trace_cmsdk_apb_uart_tx_pending();
            return G_SOURCE_REMOVE;
        }
        // A back end that cannot be watched: the character is lost, as if it had gone out.
    }
    trace_cmsdk_apb_uart_tx(s->txbuf);
    s->state &= ~STATE_TXFULL;
    if (s->ctrl & CTRL_TX_INTEN) {
        s->intstatus |= INT_TX;
    }
    uart_update(s);
    return G_SOURCE_REMOVE;
}

// Clearing the tag makes a second call harmless, so reset, finalize and post-load need not know
// whether a watch is armed.
void uart_cancel_watch(CMSDKAPBUART* s) {
    if (s->watch_tag) {
        g_source_remove(s->watch_tag);
        s->watch_tag = 0;
    }
}

uint64_t uart_read(CMSDKAPBUART* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    switch (offset) {
    case DATA:
        r = s->rxbuf;
        // RXFULL has to fall before the front end is told to go on, because uart_can_receive
        // refuses input while it is set. The byte is already in r, so a new arrival cannot change
        // this result. A latched RX interrupt stays until INTSTATUS is written.
        s->state &= ~STATE_RXFULL;
        uart_update(s);
        zova_chr_fe_accept_input(&s->chr);
        break;
    case STATE: r = s->state; break;
    case CTRL: r = s->ctrl; break;
    case INTSTATUS: r = s->intstatus; break;
    case BAUDDIV: r = s->bauddiv; break;
    default:
        if (offset >= PID4 && offset <= CID3 && offset % 4 == 0) {
            // Offset 0xfe0 gives index (0xfe0 - 0xfd0) / 4 = 4, which reads 0x21.
            r = uart_id[(offset - PID4) / 4];
            break;
        }
        log_guest_error("CMSDK APB UART read: bad offset %x\n", unsigned(offset));
        break;
    }
    trace_cmsdk_apb_uart_read(uint64_t(offset), r, size);
    return r;
}

void uart_write(CMSDKAPBUART* s, hwaddr offset, uint64_t value, unsigned size) {
    trace_cmsdk_apb_uart_write(uint64_t(offset), value, size);
    switch (offset) {
    case DATA:
        s->txbuf = uint8_t(value);
        if (s->state & STATE_TXFULL) {
            // The waiting character is replaced, and the overrun shows.
            s->state |= STATE_TXOVERRUN;
            uart_update(s);
        } else {
            // Set before the call, since uart_transmit does nothing when TXFULL is clear.
            s->state |= STATE_TXFULL;
            uart_transmit(nullptr, G_IO_OUT, s);
        }
        break;
    case STATE:
        // Writing 1 clears an overrun bit, and the full bits cannot be changed here: state 0xd
        // written with 0x4 becomes 0x9.
        s->state &= ~(uint32_t(value) & STATE_OVERRUNS);
        uart_update(s);
        break;
    case CTRL:
        s->ctrl = uint32_t(value) & CTRL_MASK;
        // The guest is only warned; the control value is kept and transmission does not depend on
        // the divisor.
        if ((s->ctrl & CTRL_TX_EN) && !uart_baudrate_ok(s)) {
            log_guest_error("CMSDK APB UART: Tx enabled with invalid baudrate\n");
        }
        uart_update(s);
        break;
    case INTSTATUS:
        // Clearing an overrun interrupt also clears the overrun.
        s->intstatus &= ~uint32_t(value);
        // The state bits must go before uart_update, which would otherwise set an enabled overrun
        // interrupt again from them.
        s->state &= ~(uint32_t(value) & STATE_OVERRUNS);
        uart_update(s);
        break;
    case BAUDDIV:
        // A divisor out of range is still stored and reads back, but the back end keeps its
        // earlier settings.
        s->bauddiv = uint32_t(value) & BAUDDIV_MASK;
        uart_update_parameters(s);
        break;
    default:
        if (offset >= PID4 && offset <= CID3) {
            log_guest_error("CMSDK APB UART write: write to RO offset 0x%x\n", unsigned(offset));
            break;
        }
        log_guest_error("CMSDK APB UART write: bad offset 0x%x\n", unsigned(offset));
        break;
    }
}

constexpr MemoryRegionOps uart_ops{
    .read = hook<uart_read>,
    .write = hook<uart_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void uart_reset(CMSDKAPBUART* s) {
    trace_cmsdk_apb_uart_reset();
    // The watch belongs to a character that the reset drops.
    uart_cancel_watch(s);
    s->state = 0;
    s->ctrl = 0;
    s->intstatus = 0;
    s->bauddiv = 0;
    s->txbuf = 0;
    s->rxbuf = 0;
    // Nothing is pending after a reset, so a line raised before it falls.
    uart_update(s);
}

void uart_init(CMSDKAPBUART* s) {
    memory_region_init_with_ops(&s->iomem, s, &uart_ops, s, "uart", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // The order here fixes the IRQ numbers 0 to 4, and cmsdk_apb_uart_create connects its lines by
    // the same order.
    for (IRQ** line : {&s->txint, &s->rxint, &s->txovrint, &s->rxovrint, &s->uartint}) {
        sysbus_init_irq(s, line);
    }
}

void uart_realize(CMSDKAPBUART* s, Error** errp) {
    // With a zero clock no divisor could pass uart_baudrate_ok.
    if (s->pclk_frq == 0) {
        error_set_msg(errp, "CMSDK APB UART: pclk-frq property must be set");
        return;
    }
    zova_chr_fe_set_handlers(&s->chr, {uart_can_receive, s}, {uart_receive, s}, nullptr, nullptr, nullptr, true);
}

// The watch holds a plain pointer to the device, so it must not outlive it.
void uart_finalize(CMSDKAPBUART* s) { uart_cancel_watch(s); }

// The watch is not part of the saved state, so TXFULL tells whether one is needed. The back end's
// speed is not saved either, and is set again from the loaded divisor.
int uart_post_load(CMSDKAPBUART* s, int) {
    if (s->state & STATE_TXFULL) {
        // The character that was waiting goes out when the back end can take it.
        uart_cancel_watch(s);
        s->watch_tag = zova_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<uart_transmit>, s);
        if (!s->watch_tag) {
            uart_transmit(nullptr, G_IO_OUT, s);
        }
    }
    uart_update_parameters(s);
    return 0;
}

// intstatus has to be saved because the latched TX and RX bits cannot be worked out from the other
// registers. The clock comes from its property instead.
constexpr VMStateField uart_fields[] = {
    VMSTATE(CMSDKAPBUART, state),   VMSTATE(CMSDKAPBUART, ctrl),  VMSTATE(CMSDKAPBUART, intstatus),
    VMSTATE(CMSDKAPBUART, bauddiv), VMSTATE(CMSDKAPBUART, txbuf), VMSTATE(CMSDKAPBUART, rxbuf),
};
constexpr VMStateDescription uart_vmstate{
    .name = "cmsdk-apb-uart",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<uart_post_load>,
    .fields = uart_fields,
};

constexpr Property uart_properties[] = {
    PROPERTY(CMSDKAPBUART, chr, "chardev"),
    PROPERTY(CMSDKAPBUART, pclk_frq, "pclk-frq", 0),
};

void uart_class_init(DeviceClass* dc) {
    dc->realize = hook<uart_realize>;
    dc->reset = hook<uart_reset>;
    dc->vmsd = &uart_vmstate;
    device_class_set_props(dc, uart_properties);
}

const TypeRegistration<CMSDKAPBUART> uart_type{{
    .name = TYPE_CMSDK_APB_UART,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<uart_init>,
    .instance_finalize = hook<uart_finalize>,
    .class_init = hook<uart_class_init>,
}};

}  // namespace

SysBusDevice* cmsdk_apb_uart_create(hwaddr addr, IRQ* txint, IRQ* rxint, IRQ* txovrint, IRQ* rxovrint, IRQ* uartint,
                                    Chardev* chr, uint32_t pclk_frq) {
    CMSDKAPBUART* dev = CMSDK_APB_UART(sysbus_new(TYPE_CMSDK_APB_UART));
    // Both properties are set before realize, which checks the clock and installs the handlers on
    // the character device.
    zdev_prop_set_chr(dev, "chardev", chr);
    zdev_prop_set_uint32(dev, "pclk-frq", pclk_frq);
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, addr);
    IRQ* lines[] = {txint, rxint, txovrint, rxovrint, uartint};
    for (int i = 0; i < 5; i++) {
        sysbus_connect_irq(dev, i, lines[i]);
    }
    return dev;
}

}  // namespace zova
