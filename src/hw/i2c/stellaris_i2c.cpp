// The Stellaris I2C master controller: the guest sets the slave address and data byte and writes a command of
// start, run and stop bits, which runs on the bus at once; the controller is never busy. Loopback and slave
// mode are not modelled.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Moves bytes between the guest's registers and an I2C bus as a master. A write to the command
// register calls stellaris_i2c_command, which takes the address and direction from the slave
// address register and can start, move one byte and stop in a single call. The outcome is left in
// the status bits and the raw interrupt bit, and the write handler then updates the interrupt
// line. The guest must enable master mode and set the address, and for a write the data byte,
// before it gives the command.
enum Reg : hwaddr {
    I2C_MSA = 0x00,
    I2C_MCS = 0x04,
    I2C_MDR = 0x08,
    I2C_MTPR = 0x0c,
    I2C_MIMR = 0x10,
    I2C_MRIS = 0x14,
    I2C_MMIS = 0x18,
    I2C_MICR = 0x1c,
    I2C_MCR = 0x20,
};

// MCS status bits, and the command bits that a write gives.
constexpr uint32_t STELLARIS_I2C_MCS_ERROR = 0x02;
// Merged in when the status is read and not stored in mcs.
constexpr uint32_t STELLARIS_I2C_MCS_IDLE = 0x20;
constexpr uint32_t STELLARIS_I2C_MCS_ARBLST = 0x10;
// Set while a transfer started by this controller is open. The command code uses it to decide
// whether a start is issued and whether a byte may move.
constexpr uint32_t STELLARIS_I2C_MCS_BUSBSY = 0x40;
constexpr uint32_t MCS_RUN = 0x01;
// Has the same value as the error status bit. The two do not clash, because a written command is
// acted on and not stored in mcs.
constexpr uint32_t MCS_START = 0x02;
constexpr uint32_t MCS_STOP = 0x04;

constexpr uint32_t MCR_LPBK = 0x01;
constexpr uint32_t MCR_MFE = 0x10;
constexpr uint32_t MCR_SFE = 0x20;

struct StellarisI2c : SysBusDevice {
    I2CBus* bus = nullptr;
    IRQ* irq = nullptr;
    MemoryRegion iomem;
    uint32_t msa = 0;
    uint32_t mcs = 0;
    uint32_t mdr = 0;
    // Stored and read back only; transfers here take no time, so it has no effect on them.
    uint32_t mtpr = 1;
    uint32_t mimr = 0;
    uint32_t mris = 0;
    uint32_t mcr = 0;
};

// The line follows the raw bit gated by the mask, so unmasking a pending interrupt raises it at
// once.
void stellaris_i2c_update(StellarisI2c* s) { zova_set_irq(s->irq, (s->mris & s->mimr) != 0); }

// Handles the bits in bus order: start, then one byte, then stop. Writing 0x07 does a whole
// one-byte transfer, while 0x03 followed by 0x05 sends or receives two bytes under one start.
void stellaris_i2c_command(StellarisI2c* s, uint32_t value) {
    if (!(s->mcr & MCR_MFE)) {
        return;  // the master is off
    }
    if ((value & MCS_START) && !(s->mcs & STELLARIS_I2C_MCS_BUSBSY)) {
        // The low bit of the address register is the direction: 0xa1 reads from target 0x50. A
        // nonzero result means the start failed, and the busy bit then stays clear.
        if (i2c_start_transfer(s->bus, uint8_t(s->msa >> 1), s->msa & 1)) {
            s->mcs |= STELLARIS_I2C_MCS_ARBLST;  // no slave answered
        } else {
            s->mcs &= ~STELLARIS_I2C_MCS_ARBLST;
            s->mcs |= STELLARIS_I2C_MCS_BUSBSY;
        }
    }
    // Catches both a failed start and a run or stop with no transfer open. After a failed start
    // from a cleared status, the guest reads 0x32: idle, arbitration lost and error.
    if (!i2c_bus_busy(s->bus) || !(s->mcs & STELLARIS_I2C_MCS_BUSBSY)) {
        s->mcs |= STELLARIS_I2C_MCS_ERROR;
        return;
    }
    s->mcs &= ~STELLARIS_I2C_MCS_ERROR;
    if (value & MCS_RUN) {
        if (s->msa & 1) {
            s->mdr = i2c_recv(s->bus);
        } else {
            i2c_send(s->bus, uint8_t(s->mdr));
        }
        // Set whether or not the interrupt is masked, and kept until the guest clears it through
        // I2C_MICR. Commands that return early above do not set it.
        s->mris |= 1;
    }
    // Comes after the byte has moved, because ending the transfer first would leave the run with
    // no target.
    if (value & MCS_STOP) {
        i2c_end_transfer(s->bus);
        s->mcs &= ~STELLARIS_I2C_MCS_BUSBSY;
    }
}

uint64_t stellaris_i2c_read(StellarisI2c* s, hwaddr offset, unsigned) {
    switch (offset) {
    case I2C_MSA: return s->msa;
    case I2C_MCS: return s->mcs | STELLARIS_I2C_MCS_IDLE;  // never busy
    case I2C_MDR: return s->mdr;
    case I2C_MTPR: return s->mtpr;
    case I2C_MIMR: return s->mimr;
    case I2C_MRIS: return s->mris;
    case I2C_MMIS: return s->mris & s->mimr;
    case I2C_MCR: return s->mcr;
    default: log_guest_error("stellaris_i2c: read at bad offset 0x%x\n", unsigned(offset)); return 0;
    }
}

void stellaris_i2c_write(StellarisI2c* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case I2C_MSA: s->msa = value & 0xff; break;
    case I2C_MCS: stellaris_i2c_command(s, value); break;
    case I2C_MDR: s->mdr = value & 0xff; break;
    case I2C_MTPR: s->mtpr = value & 0xff; break;
    case I2C_MIMR: s->mimr = value & 1; break;
    // Writing ones clears the raw bit; the update at the end of this function then lowers the
    // line.
    case I2C_MICR: s->mris &= ~value; break;
    case I2C_MCR:
        if (value & MCR_LPBK) {
            log_unimp("stellaris_i2c: Loopback not implemented\n");
        }
        if (value & MCR_SFE) {
            log_unimp("stellaris_i2c: Slave mode not implemented\n");
        }
        // Keeps the loopback, master and slave enable bits. The two unimplemented modes are logged
        // but still read back as written.
        s->mcr = value & 0x31;
        break;
    default: log_guest_error("stellaris_i2c: write at bad offset 0x%x\n", unsigned(offset)); break;
    }
    // One call covers the command, mask and clear registers, each of which can change the line.
    stellaris_i2c_update(s);
}

constexpr MemoryRegionOps stellaris_i2c_ops{
    .read = hook<stellaris_i2c_read>,
    .write = hook<stellaris_i2c_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Nothing here depends on a property, so all of it is done at instance creation and the type has
// no realize step.
void stellaris_i2c_init(StellarisI2c* s) {
    sysbus_init_irq(s, &s->irq);
    s->bus = i2c_init_bus(s, "i2c");
    memory_region_init_with_ops(&s->iomem, s, &stellaris_i2c_ops, s, "i2c", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// Holds the guest-visible registers only; the bus, interrupt line and region are made again by
// stellaris_i2c_init.
constexpr VMStateField stellaris_i2c_fields[] = {
    VMSTATE(StellarisI2c, msa),  VMSTATE(StellarisI2c, mcs),  VMSTATE(StellarisI2c, mdr), VMSTATE(StellarisI2c, mtpr),
    VMSTATE(StellarisI2c, mimr), VMSTATE(StellarisI2c, mris), VMSTATE(StellarisI2c, mcr),
};

constexpr VMStateDescription stellaris_i2c_vmstate{
    .name = "stellaris_i2c",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = stellaris_i2c_fields,
};

void stellaris_i2c_class_init(DeviceClass* dc, void*) { dc->vmsd = &stellaris_i2c_vmstate; }

const TypeRegistration<StellarisI2c> stellaris_i2c_type{{
    .name = "stellaris-i2c",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stellaris_i2c_init>,
    .class_init = hook<stellaris_i2c_class_init>,
}};

}  // namespace
}  // namespace zova
