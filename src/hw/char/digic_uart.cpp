// The UART of Canon's DIGIC camera SoC: a transmit register, a one-byte receive register and a status word. It has
// no interrupt; firmware polls the status. A sent byte goes to the character device at once while it takes bytes;
// one that it cannot take waits in the transmit register, with the ready bit clear, until the device has room. A
// received byte waits until the guest reads it.

#include <cassert>

#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/char/char_tx_fifo.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_DIGIC_UART[] = "digic-uart";

enum Reg : hwaddr { R_TX = 0x00, R_RX = 0x01, R_ST = 0x14 >> 2 };

constexpr uint32_t ST_RX_RDY = 1u << 0;
constexpr uint32_t ST_TX_RDY = 1u << 1;

struct DigicUartState : SysBusDevice {
    MemoryRegion regs_region;
    CharFrontEnd chr;
    uint32_t reg_rx = 0;
    uint32_t reg_st = 0;
    /// The transmit register, while the character device has not taken its byte.
    CharTxFifo tx;
};

[[maybe_unused]] constexpr ObjectCast<DigicUartState> DIGIC_UART{TYPE_DIGIC_UART};

bool uart_rx_ready(const DigicUartState* s) { return s->reg_st & ST_RX_RDY; }

/// The transmitter is ready once the waiting byte has gone.
void digic_uart_update_tx(DigicUartState* s) {
    if (char_tx_fifo_empty(&s->tx)) {
        s->reg_st |= ST_TX_RDY;
    } else {
        s->reg_st &= ~ST_TX_RDY;
    }
}

void digic_uart_tx_drained(DigicUartState* s) { digic_uart_update_tx(s); }

uint64_t digic_uart_read(DigicUartState* s, hwaddr addr, unsigned) {
    switch (addr >> 2) {
    case R_RX: s->reg_st &= ~ST_RX_RDY; return s->reg_rx;
    case R_ST: return s->reg_st;
    default: log_unimp("digic-uart: read access to unknown register 0x%016lx\n", uint64_t(addr & ~hwaddr(3))); return 0;
    }
}

void digic_uart_write(DigicUartState* s, hwaddr addr, uint64_t value, unsigned) {
    switch (addr >> 2) {
    case R_TX: {
        const uint8_t ch = uint8_t(value);
        if (!char_tx_fifo_empty(&s->tx)) {
            log_guest_error("digic-uart: transmitter busy, character 0x%x lost\n", ch);
            break;
        }
        char_tx_fifo_push(&s->tx, &ch, 1);
        digic_uart_update_tx(s);
        break;
    }
    case R_ST: break;  // firmware writes the status word; nothing in it is writable
    default: log_unimp("digic-uart: write access to unknown register 0x%016lx\n", uint64_t(addr & ~hwaddr(3)));
    }
}

constexpr MemoryRegionOps digic_uart_ops{
    .read = hook<digic_uart_read>,
    .write = hook<digic_uart_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

int uart_can_rx(DigicUartState* s) { return !uart_rx_ready(s); }

void uart_rx(DigicUartState* s, const uint8_t* buf, int) {
    // The front end offers a byte only while can-receive says so.
    assert(uart_can_rx(s));
    s->reg_st |= ST_RX_RDY;
    s->reg_rx = *buf;
}

void uart_event(void*, CharEvent) {}

void digic_uart_reset(DigicUartState* s) {
    char_tx_fifo_clear(&s->tx);
    s->reg_rx = 0;
    s->reg_st = ST_TX_RDY;
}

void digic_uart_realize(DigicUartState* s, Error**) {
    char_tx_fifo_init(&s->tx, &s->chr, 1, {digic_uart_tx_drained, s});
    zova_chr_fe_set_handlers(&s->chr, {uart_can_rx, s}, {uart_rx, s}, {uart_event, s}, nullptr, nullptr, true);
}

void digic_uart_init(DigicUartState* s) {
    memory_region_init_with_ops(&s->regs_region, s, &digic_uart_ops, s, TYPE_DIGIC_UART, 0x18);
    sysbus_init_mmio(s, &s->regs_region);
}

constexpr VMStateField digic_uart_fields[] = {
    VMSTATE(DigicUartState, reg_rx),
    VMSTATE(DigicUartState, reg_st),
};
bool digic_uart_tx_needed(DigicUartState* s) { return !char_tx_fifo_empty(&s->tx); }

constexpr VMStateField digic_uart_tx_fields[] = {VMSTATE_STRUCT(DigicUartState, tx, char_tx_fifo_vmstate)};
constexpr VMStateDescription digic_uart_tx_vmstate{
    .name = "digic-uart/tx",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<digic_uart_tx_needed>,
    .fields = digic_uart_tx_fields,
};
constexpr const VMStateDescription* digic_uart_subsections[] = {&digic_uart_tx_vmstate};

constexpr VMStateDescription digic_uart_vmstate{
    .name = TYPE_DIGIC_UART,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = digic_uart_fields,
    .subsections = digic_uart_subsections,
};

constexpr Property digic_uart_properties[] = {
    PROPERTY(DigicUartState, chr, "chardev"),
};

void digic_uart_class_init(DeviceClass* dc) {
    dc->reset = hook<digic_uart_reset>;
    dc->realize = hook<digic_uart_realize>;
    dc->vmsd = &digic_uart_vmstate;
    device_class_set_props(dc, digic_uart_properties);
}

const TypeRegistration<DigicUartState> digic_uart_type{{
    .name = TYPE_DIGIC_UART,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<digic_uart_init>,
    .class_init = hook<digic_uart_class_init>,
}};

}  // namespace
}  // namespace zova
