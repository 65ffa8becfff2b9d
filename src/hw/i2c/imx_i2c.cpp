// imx.i2c: the I2C module of the i.MX SoCs, a byte-at-a-time master. Writing the data register first sends the
// target address and then data bytes; reading it returns the byte fetched before and fetches the next.

#include <cinttypes>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Models the controller as five registers in which control writes open and close the bus and data
// register accesses move the bytes. The `address` field links the paths: it holds ADDR_RESET while
// no target is selected, and the address byte once one has answered. Software must set I2CR_IEN
// before data writes count and I2CR_MSTA before they reach the bus. A completed address or byte
// goes through imx_i2c_raise_interrupt, and dropping MSTA or disabling the module ends an open
// transfer.
inline constexpr char TYPE_IMX_I2C[] = "imx.i2c";

constexpr hwaddr IADR_ADDR = 0x00;
constexpr hwaddr IFDR_ADDR = 0x04;
constexpr hwaddr I2CR_ADDR = 0x08;
constexpr hwaddr I2SR_ADDR = 0x0c;
constexpr hwaddr I2DR_ADDR = 0x10;
constexpr hwaddr IMX_I2C_MEM_SIZE = 0x14;

// Bits outside these masks are dropped on a write and read back as 0. Writing 0xff to IADR stores
// 0xfe, and I2CR keeps bits 2 to 7 only.
constexpr uint16_t IADR_MASK = 0xfe;
constexpr uint16_t IFDR_MASK = 0x3f;
constexpr uint16_t I2CR_MASK = 0xfc;
constexpr uint16_t I2DR_MASK = 0xff;

constexpr uint16_t I2CR_IEN = 1u << 7;
constexpr uint16_t I2CR_IIEN = 1u << 6;
constexpr uint16_t I2CR_MSTA = 1u << 5;
constexpr uint16_t I2CR_MTX = 1u << 4;
constexpr uint16_t I2CR_RSTA = 1u << 2;

constexpr uint16_t I2SR_RXAK = 1u << 0;
constexpr uint16_t I2SR_IIF = 1u << 1;
constexpr uint16_t I2SR_IAL = 1u << 4;
constexpr uint16_t I2SR_IBB = 1u << 5;

// The marker for no open transfer. It cannot collide with a real address byte, because `address`
// otherwise takes only values masked with I2DR_MASK, at most 0xff.
constexpr uint16_t ADDR_RESET = 0xff00;
constexpr uint16_t IADR_RESET = 0;
constexpr uint16_t IFDR_RESET = 0;
constexpr uint16_t I2CR_RESET = 0;
constexpr uint16_t I2SR_RESET = 0x81;
constexpr uint16_t I2DR_RESET = 0;

struct IMXI2CState : SysBusDevice {
    MemoryRegion iomem;
    I2CBus* bus = nullptr;
    IRQ* irq = nullptr;
    // Differs from ADDR_RESET exactly while a transfer is open on `bus`. Code that ends a transfer
    // must also put the marker back, or the next data write would be sent as data instead of as an
    // address.
    uint16_t address = ADDR_RESET;
    uint16_t iadr = 0;
    uint16_t ifdr = 0;
    uint16_t i2cr = 0;
    uint16_t i2sr = 0;
    // Holds the byte fetched ahead for the next data register read. It is separate from
    // i2dr_write, so sending does not disturb it.
    uint16_t i2dr_read = 0;
    uint16_t i2dr_write = 0;
};

[[maybe_unused]] inline constexpr ObjectCast<IMXI2CState> IMX_I2C{TYPE_IMX_I2C};

bool imx_i2c_is_enabled(IMXI2CState* s) { return s->i2cr & I2CR_IEN; }
bool imx_i2c_interrupt_is_enabled(IMXI2CState* s) { return s->i2cr & I2CR_IIEN; }
bool imx_i2c_is_master(IMXI2CState* s) { return s->i2cr & I2CR_MSTA; }

void imx_i2c_reset(IMXI2CState* s) {
    // Close the open transfer while `address` still tells that there is one; the next assignment
    // erases that knowledge.
    if (s->address != ADDR_RESET) {
        i2c_end_transfer(s->bus);
    }
    s->address = ADDR_RESET;
    s->iadr = IADR_RESET;
    s->ifdr = IFDR_RESET;
    s->i2cr = I2CR_RESET;
    s->i2sr = I2SR_RESET;
    s->i2dr_read = I2DR_RESET;
    s->i2dr_write = I2DR_RESET;
}

void imx_i2c_raise_interrupt(IMXI2CState* s) {
    // Only with both the module and its interrupt enabled.
    if (imx_i2c_is_enabled(s) && imx_i2c_interrupt_is_enabled(s)) {
        // The flag and the line go up together, and a write of 0 to IIF in I2SR takes both down.
        s->i2sr |= I2SR_IIF;
        zova_irq_raise(s->irq);
    }
}

uint64_t imx_i2c_read(IMXI2CState* s, hwaddr offset, unsigned) {
    uint16_t value;
    switch (offset) {
    case IADR_ADDR: value = s->iadr; break;
    case IFDR_ADDR: value = s->ifdr; break;
    case I2CR_ADDR: value = s->i2cr; break;
    case I2SR_ADDR: value = s->i2sr; break;
    case I2DR_ADDR:
        // Take the old byte before the fetch below replaces it. After a reset and the address byte
        // 0xa1, the first read returns 0 and fetches byte one, and the second read returns byte
        // one and fetches byte two. Software therefore discards the first value.
        value = s->i2dr_read;
        if (imx_i2c_is_master(s)) {
            if (s->address == ADDR_RESET) {
                log_guest_error("[imx.i2c]imx_i2c_read: Trying to read without specifying the slave address");
                // The 0xff does not show in this read, whose value is already taken, but in the
                // next one.
                s->i2dr_read = 0xff;
            } else if (s->i2cr & I2CR_MTX) {
                log_guest_error("[imx.i2c]imx_i2c_read: Trying to read but MTX is set");
                s->i2dr_read = 0xff;
            } else {
                // Fetch the next byte; this read returned the one fetched before.
                s->i2dr_read = i2c_recv(s->bus);
                imx_i2c_raise_interrupt(s);
            }
        } else {
            log_unimp("[imx.i2c]imx_i2c_read: slave mode not implemented");
        }
        break;
    default:
        log_guest_error("[imx.i2c]imx_i2c_read: Bad address at offset 0x%" PRIx64, uint64_t(offset));
        value = 0;
        break;
    }
    return value;
}

void imx_i2c_write(IMXI2CState* s, hwaddr offset, uint64_t v, unsigned) {
    // Accesses may be two bytes wide, but only the low byte carries register bits.
    const uint16_t value = uint16_t(v & 0xff);
    switch (offset) {
    case IADR_ADDR: s->iadr = value & IADR_MASK; break;
    case IFDR_ADDR: s->ifdr = value & IFDR_MASK; break;
    case I2CR_ADDR:
        if (imx_i2c_is_enabled(s) && !(value & I2CR_IEN)) {
            // Disabling is a soft reset that keeps the own address.
            const uint16_t iadr = s->iadr;
            // The reset ends an open transfer and zeroes i2cr, so the other bits of this write are
            // lost. It clears iadr too, which is why that is saved before and restored after.
            imx_i2c_reset(s);
            s->iadr = iadr;
            break;
        }
        s->i2cr = value & I2CR_MASK;
        // MSTA decides whether the bus counts as busy. Setting it puts nothing on the bus yet,
        // since the start goes out with the address byte; clearing it is the stop.
        if (imx_i2c_is_master(s)) {
            s->i2sr |= I2SR_IBB;
        } else {
            s->i2sr &= ~I2SR_IBB;
            if (s->address != ADDR_RESET) {
                i2c_end_transfer(s->bus);
                s->address = ADDR_RESET;
            }
        }
        // If the same write cleared MSTA, `address` is already back at ADDR_RESET and this does
        // not end the transfer a second time.
        if ((s->i2cr & I2CR_RSTA) && s->address != ADDR_RESET) {
            // A repeated start: the next data write is an address again.
            i2c_end_transfer(s->bus);
            s->address = ADDR_RESET;
            s->i2cr &= ~I2CR_RSTA;
        }
        break;
    case I2SR_ADDR:
        // The flags are cleared by writing 0.
        if ((s->i2sr & I2SR_IIF) && !(value & I2SR_IIF)) {
            s->i2sr &= ~I2SR_IIF;
            zova_irq_lower(s->irq);
        }
        if ((s->i2sr & I2SR_IAL) && !(value & I2SR_IAL)) {
            s->i2sr &= ~I2SR_IAL;
        }
        break;
    case I2DR_ADDR:
        // While the module is disabled the byte is dropped before it reaches even i2dr_write.
        if (!imx_i2c_is_enabled(s)) {
            break;
        }
        s->i2dr_write = value & I2DR_MASK;
        if (!imx_i2c_is_master(s)) {
            log_unimp("[imx.i2c]imx_i2c_write: slave mode not implemented");
            break;
        }
        // The first byte carries the 7-bit address above the direction bit: 0xa1 selects target
        // 0x50 for receiving, 0xa0 the same target for sending. If the start fails, `address`
        // keeps the marker, so the next write is tried as an address again.
        if (s->address == ADDR_RESET) {
            if (i2c_start_transfer(s->bus, uint8_t(s->i2dr_write >> 1), s->i2dr_write & 1)) {
                // Nobody answers.
                s->i2sr |= I2SR_RXAK;
            } else {
                s->address = s->i2dr_write;
                s->i2sr &= ~I2SR_RXAK;
                imx_i2c_raise_interrupt(s);
            }
        } else if (i2c_send(s->bus, uint8_t(s->i2dr_write))) {
            // The target refused the byte: the transfer is over.
            s->i2sr |= I2SR_RXAK;
            // With the marker back, the next data write starts a new transfer.
            s->address = ADDR_RESET;
            i2c_end_transfer(s->bus);
        } else {
            s->i2sr &= ~I2SR_RXAK;
            imx_i2c_raise_interrupt(s);
        }
        break;
    default: log_guest_error("[imx.i2c]imx_i2c_write: Bad address at offset 0x%" PRIx64, uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps imx_i2c_ops{
    .read = hook<imx_i2c_read>,
    .write = hook<imx_i2c_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 2, .unaligned = false},
};

void imx_i2c_realize(IMXI2CState* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &imx_i2c_ops, s, TYPE_IMX_I2C, IMX_I2C_MEM_SIZE);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    s->bus = i2c_init_bus(s, "");
}

// `address` belongs in the stream because it alone records whether a transfer is open, and so how
// the next data write is taken.
constexpr VMStateField imx_i2c_fields[] = {
    VMSTATE(IMXI2CState, address),    VMSTATE(IMXI2CState, iadr), VMSTATE(IMXI2CState, ifdr),
    VMSTATE(IMXI2CState, i2cr),       VMSTATE(IMXI2CState, i2sr), VMSTATE(IMXI2CState, i2dr_read),
    VMSTATE(IMXI2CState, i2dr_write),
};
constexpr VMStateDescription vmstate_imx_i2c{
    .name = TYPE_IMX_I2C,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx_i2c_fields,
};

void imx_i2c_class_init(DeviceClass* dc) {
    dc->vmsd = &vmstate_imx_i2c;
    dc->reset = hook<imx_i2c_reset>;
    dc->realize = hook<imx_i2c_realize>;
    dc->desc = "i.MX I2C Controller";
}

const TypeRegistration<IMXI2CState> imx_i2c_type{{
    .name = TYPE_IMX_I2C,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<imx_i2c_class_init>,
}};

}  // namespace
}  // namespace zova
