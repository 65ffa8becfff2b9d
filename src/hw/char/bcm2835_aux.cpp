// The mini UART of the BCM2835 auxiliary block: an 8-byte receive FIFO and an 8-byte transmit FIFO. A byte written
// to the I/O register goes to the character device at once while it takes bytes; one that it cannot take waits in
// the transmit FIFO, which the status registers show, until the device has room. The SPI parts of the block and the
// line settings are not modelled; their registers log what the guest tried.

#include <array>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_prop.h"
#include "hw/char/char_tx_fifo.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_BCM2835_AUX[] = "bcm2835-aux";
constexpr unsigned BCM2835_AUX_RX_FIFO_LEN = 8;
constexpr int32_t BCM2835_AUX_TX_FIFO_LEN = 8;

enum Reg : hwaddr {
    AUX_IRQ = 0x00,
    AUX_ENABLES = 0x04,
    AUX_MU_IO_REG = 0x40,
    AUX_MU_IER_REG = 0x44,
    AUX_MU_IIR_REG = 0x48,
    AUX_MU_LCR_REG = 0x4c,
    AUX_MU_MCR_REG = 0x50,
    AUX_MU_LSR_REG = 0x54,
    AUX_MU_MSR_REG = 0x58,
    AUX_MU_SCRATCH = 0x5c,
    AUX_MU_CNTL_REG = 0x60,
    AUX_MU_STAT_REG = 0x64,
    AUX_MU_BAUD_REG = 0x68,
};

constexpr uint8_t RX_INT = 0x1, TX_INT = 0x2;

struct BCM2835AuxState : SysBusDevice {
    MemoryRegion iomem;
    CharFrontEnd chr;
    IRQ* irq = nullptr;
    std::array<uint8_t, BCM2835_AUX_RX_FIFO_LEN> read_fifo = {};
    uint8_t read_pos = 0;
    uint8_t read_count = 0;
    uint8_t ier = 0;
    uint8_t iir = 0;
    CharTxFifo tx;
};

[[maybe_unused]] constexpr ObjectCast<BCM2835AuxState> BCM2835_AUX{TYPE_BCM2835_AUX};

void bcm2835_aux_update(BCM2835AuxState* s) {
    // An enabled transmit interrupt is pending while the transmit FIFO is empty.
    s->iir = 0;
    if ((s->ier & RX_INT) && s->read_count != 0) {
        s->iir |= RX_INT;
    }
    if ((s->ier & TX_INT) && char_tx_fifo_empty(&s->tx)) {
        s->iir |= TX_INT;
    }
    zova_set_irq(s->irq, s->iir != 0);
}

uint64_t bcm2835_aux_read(BCM2835AuxState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case AUX_IRQ: return s->iir != 0;
    case AUX_ENABLES: return 1;  // the mini UART is on, the SPI masters off
    case AUX_MU_IO_REG: {
        // The value in place is read even when the FIFO is empty.
        const uint32_t c = s->read_fifo[s->read_pos];
        if (s->read_count > 0) {
            s->read_count--;
            s->read_pos = uint8_t((s->read_pos + 1) % BCM2835_AUX_RX_FIFO_LEN);
        }
        zova_chr_fe_accept_input(&s->chr);
        bcm2835_aux_update(s);
        return c;
    }
    case AUX_MU_IER_REG: return 0xc0u | s->ier;  // the FIFOs always read as enabled
    case AUX_MU_IIR_REG: {
        uint32_t res = 0xc0;
        res |= s->read_count != 0 ? 0x4 : 0x2;
        if (s->iir == 0) {
            res |= 0x1;
        }
        return res;
    }
    case AUX_MU_LCR_REG: log_unimp("bcm2835_aux_read: AUX_MU_LCR_REG unsupported\n"); return 0;
    case AUX_MU_MCR_REG: log_unimp("bcm2835_aux_read: AUX_MU_MCR_REG unsupported\n"); return 0;
    case AUX_MU_LSR_REG: {
        // 0x20: the transmit FIFO takes a byte; 0x40: it is empty and the transmitter idle.
        uint32_t res = s->read_count != 0 ? 1u : 0u;
        if (!char_tx_fifo_full(&s->tx, BCM2835_AUX_TX_FIFO_LEN)) {
            res |= 0x20;
        }
        if (char_tx_fifo_empty(&s->tx)) {
            res |= 0x40;
        }
        return res;
    }
    case AUX_MU_MSR_REG: log_unimp("bcm2835_aux_read: AUX_MU_MSR_REG unsupported\n"); return 0;
    case AUX_MU_SCRATCH: log_unimp("bcm2835_aux_read: AUX_MU_SCRATCH unsupported\n"); return 0;
    case AUX_MU_CNTL_REG: return 0x3;  // receiver and transmitter enabled
    case AUX_MU_STAT_REG: {
        uint32_t res = 0x4;  // receiver idle
        if (s->read_count > 0) {
            res |= 0x1 | uint32_t(s->read_count) << 16;
        }
        if (char_tx_fifo_empty(&s->tx)) {
            res |= 0x30a;  // transmitter done, FIFO empty, idle, space available
        } else {
            res |= uint32_t(s->tx.count) << 24;
            res |= char_tx_fifo_full(&s->tx, BCM2835_AUX_TX_FIFO_LEN) ? 0x20u : 0x2u;
        }
        return res;
    }
    case AUX_MU_BAUD_REG: log_unimp("bcm2835_aux_read: AUX_MU_BAUD_REG unsupported\n"); return 0;
    default: log_guest_error("bcm2835_aux_read: Bad offset %lx\n", uint64_t(offset)); return 0;
    }
}

void bcm2835_aux_write(BCM2835AuxState* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    case AUX_ENABLES:
        if (value != 1) {
            log_unimp("bcm2835_aux_write: unsupported attempt to enable SPI or disable UART: 0x%lx\n", value);
        }
        break;
    case AUX_MU_IO_REG: {
        const uint8_t ch = uint8_t(value);
        if (char_tx_fifo_full(&s->tx, BCM2835_AUX_TX_FIFO_LEN)) {
            log_guest_error("bcm2835_aux_write: transmit FIFO full, character 0x%x lost\n", ch);
        } else {
            char_tx_fifo_push(&s->tx, &ch, 1);
        }
        break;
    }
    case AUX_MU_IER_REG: s->ier = uint8_t(value & (TX_INT | RX_INT)); break;
    case AUX_MU_IIR_REG:
        if (value & 0x2) {
            s->read_count = 0;
        }
        if (value & 0x4) {
            char_tx_fifo_clear(&s->tx);
        }
        break;
    case AUX_MU_LCR_REG: log_unimp("bcm2835_aux_write: AUX_MU_LCR_REG unsupported\n"); break;
    case AUX_MU_MCR_REG: log_unimp("bcm2835_aux_write: AUX_MU_MCR_REG unsupported\n"); break;
    case AUX_MU_SCRATCH: log_unimp("bcm2835_aux_write: AUX_MU_SCRATCH unsupported\n"); break;
    case AUX_MU_CNTL_REG: log_unimp("bcm2835_aux_write: AUX_MU_CNTL_REG unsupported\n"); break;
    case AUX_MU_BAUD_REG: log_unimp("bcm2835_aux_write: AUX_MU_BAUD_REG unsupported\n"); break;
    default: log_guest_error("bcm2835_aux_write: Bad offset %lx\n", uint64_t(offset)); break;
    }
    bcm2835_aux_update(s);
}

int bcm2835_aux_can_receive(const BCM2835AuxState* s) { return s->read_count < BCM2835_AUX_RX_FIFO_LEN; }

void bcm2835_aux_put_fifo(BCM2835AuxState* s, uint8_t value) {
    unsigned slot = s->read_pos + s->read_count;
    if (slot >= BCM2835_AUX_RX_FIFO_LEN) {
        slot -= BCM2835_AUX_RX_FIFO_LEN;
    }
    s->read_fifo[slot] = value;
    s->read_count++;
    bcm2835_aux_update(s);
}

void bcm2835_aux_receive(BCM2835AuxState* s, const uint8_t* buf, int) { bcm2835_aux_put_fifo(s, buf[0]); }

/// The position and count index the FIFO: a stream must keep them within it.
int bcm2835_aux_post_load(BCM2835AuxState* s, int) {
    if (s->read_pos >= BCM2835_AUX_RX_FIFO_LEN || s->read_count > BCM2835_AUX_RX_FIFO_LEN) {
        return -1;
    }
    return 0;
}

constexpr MemoryRegionOps bcm2835_aux_ops{
    .read = hook<bcm2835_aux_read>,
    .write = hook<bcm2835_aux_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void bcm2835_aux_init(BCM2835AuxState* s) {
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_aux_ops, s, TYPE_BCM2835_AUX, 0x100);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

void bcm2835_aux_tx_drained(BCM2835AuxState* s) { bcm2835_aux_update(s); }

// The FIFOs empty and the interrupt enables clear, as at power-on, so the line falls; the character device may
// send again now that the receive FIFO has room.
void bcm2835_aux_reset(BCM2835AuxState* s) {
    s->read_fifo = {};
    s->read_pos = 0;
    s->read_count = 0;
    s->ier = 0;
    char_tx_fifo_clear(&s->tx);
    bcm2835_aux_update(s);
    zova_chr_fe_accept_input(&s->chr);
}

void bcm2835_aux_realize(BCM2835AuxState* s, Error**) {
    char_tx_fifo_init(&s->tx, &s->chr, BCM2835_AUX_TX_FIFO_LEN, {bcm2835_aux_tx_drained, s});
    zova_chr_fe_set_handlers(&s->chr, {bcm2835_aux_can_receive, s}, {bcm2835_aux_receive, s}, nullptr, nullptr, nullptr,
                             true);
}

constexpr VMStateField bcm2835_aux_fields[] = {
    VMSTATE(BCM2835AuxState, read_fifo), VMSTATE(BCM2835AuxState, read_pos), VMSTATE(BCM2835AuxState, read_count),
    VMSTATE(BCM2835AuxState, ier),       VMSTATE(BCM2835AuxState, iir),
};
bool bcm2835_aux_tx_needed(BCM2835AuxState* s) { return !char_tx_fifo_empty(&s->tx); }

constexpr VMStateField bcm2835_aux_tx_fields[] = {VMSTATE_STRUCT(BCM2835AuxState, tx, char_tx_fifo_vmstate)};
constexpr VMStateDescription bcm2835_aux_tx_vmstate{
    .name = "bcm2835-aux/tx",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<bcm2835_aux_tx_needed>,
    .fields = bcm2835_aux_tx_fields,
};
constexpr const VMStateDescription* bcm2835_aux_subsections[] = {&bcm2835_aux_tx_vmstate};

constexpr VMStateDescription bcm2835_aux_vmstate{
    .name = TYPE_BCM2835_AUX,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<bcm2835_aux_post_load>,
    .fields = bcm2835_aux_fields,
    .subsections = bcm2835_aux_subsections,
};

constexpr Property bcm2835_aux_properties[] = {PROPERTY(BCM2835AuxState, chr, "chardev")};

void bcm2835_aux_class_init(DeviceClass* dc) {
    dc->realize = hook<bcm2835_aux_realize>;
    dc->reset = hook<bcm2835_aux_reset>;
    dc->vmsd = &bcm2835_aux_vmstate;
    dc->categories |= DEVICE_CATEGORY_INPUT;
    device_class_set_props(dc, bcm2835_aux_properties);
}

const TypeRegistration<BCM2835AuxState> bcm2835_aux_type{{
    .name = TYPE_BCM2835_AUX,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_aux_init>,
    .class_init = hook<bcm2835_aux_class_init>,
}};

}  // namespace
}  // namespace zova
