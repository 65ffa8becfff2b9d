// The I2C controller of the Exynos4210: a master that moves one byte per interrupt. The guest puts the address or
// data byte in the shift register, starts with the status register, and acknowledges each byte by clearing the
// pending bit of the control register, which moves the transfer on. Target mode does nothing.

#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models a byte-at-a-time I2C master whose progress is driven by guest register accesses. A status
// write starts or stops a transfer, and the send and receive helpers then move one byte each
// through i2cds and raise the interrupt. Two conditions gate the next byte: INT_PEND must be
// clear, and scl_free must say that the guest has dealt with the shift register. Whichever of the
// control and data registers is accessed last therefore sets the next byte going.
constexpr char TYPE_EXYNOS4_I2C[] = "exynos4210.i2c";
constexpr hwaddr EXYNOS4_I2C_MEM_SIZE = 0x14;

enum Reg : hwaddr { I2CCON_ADDR = 0x00, I2CSTAT_ADDR = 0x04, I2CADD_ADDR = 0x08, I2CDS_ADDR = 0x0c, I2CLC_ADDR = 0x10 };

constexpr uint8_t ACK_GEN = 1u << 7;
constexpr uint8_t INTRS_EN = 1u << 5;
constexpr uint8_t INT_PEND = 1u << 4;

constexpr uint8_t I2CMODE_MASTER_Rx = 0x2;
constexpr uint8_t I2CMODE_MASTER_Tx = 0x3;
constexpr uint8_t START_BUSY = 1u << 5;
constexpr uint8_t OUTPUT_EN = 1u << 4;
constexpr uint8_t LAST_BIT = 1u << 0;

struct Exynos4210I2CState : SysBusDevice {
    MemoryRegion iomem;
    I2CBus* bus = nullptr;
    IRQ* irq = nullptr;
    uint8_t i2ccon = 0;
    uint8_t i2cstat = 0;
    uint8_t i2cadd = 0;
    uint8_t i2cds = 0;
    uint8_t i2clc = 0;
    // False from the moment a byte or address has moved until the guest accesses the shift
    // register, or the transfer is stopped or output disabled.
    bool scl_free = true;
};

[[maybe_unused]] constexpr ObjectCast<Exynos4210I2CState> EXYNOS4_I2C{TYPE_EXYNOS4_I2C};

// The mode is the top two bits: a status of 0xF0 gives 3, I2CMODE_MASTER_Tx, and 0xB0 gives 2,
// I2CMODE_MASTER_Rx.
uint8_t i2c_mode(uint8_t stat) { return stat >> 6; }
bool i2c_is_master(uint8_t stat) { return (stat & 0x80) != 0; }

// With INTRS_EN clear, neither the line nor INT_PEND is set, so nothing holds back the next access
// to the shift register.
void exynos4210_i2c_raise_interrupt(Exynos4210I2CState* s) {
    if (s->i2ccon & INTRS_EN) {
        s->i2ccon |= INT_PEND;
        zova_irq_raise(s->irq);
    }
}

void exynos4210_i2c_data_receive(Exynos4210I2CState* s) {
    s->i2cstat &= ~LAST_BIT;
    s->scl_free = false;
    s->i2cds = i2c_recv(s->bus);
    exynos4210_i2c_raise_interrupt(s);
}

void exynos4210_i2c_data_send(Exynos4210I2CState* s) {
    s->i2cstat &= ~LAST_BIT;
    s->scl_free = false;
    // A refused byte shows up in LAST_BIT only while ACK_GEN is set. The interrupt comes either
    // way, so the guest has to look at the status to tell.
    if (i2c_send(s->bus, s->i2cds) < 0 && (s->i2ccon & ACK_GEN)) {
        s->i2cstat |= LAST_BIT;
    }
    exynos4210_i2c_raise_interrupt(s);
}

uint64_t exynos4210_i2c_read(Exynos4210I2CState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case I2CCON_ADDR: return s->i2ccon;
    case I2CSTAT_ADDR: return s->i2cstat;
    case I2CADD_ADDR: return s->i2cadd;
    case I2CDS_ADDR: {
        // Taken before the receive below, which overwrites i2cds: the guest gets the byte already
        // waiting while the next one is loaded.
        const uint8_t value = s->i2cds;
        s->scl_free = true;
        if (i2c_mode(s->i2cstat) == I2CMODE_MASTER_Rx && (s->i2cstat & START_BUSY) && !(s->i2ccon & INT_PEND)) {
            exynos4210_i2c_data_receive(s);
        }
        return value;
    }
    case I2CLC_ADDR: return s->i2clc;
    default: return 0;
    }
}

void exynos4210_i2c_write(Exynos4210I2CState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint8_t v = uint8_t(value64);
    switch (offset) {
    case I2CCON_ADDR:
        // The guest can clear INT_PEND but not set it. With 0xB0 in the register, writing 0xA0
        // first gives 0xB0 again, and the branch below then clears the bit; writing 0x10 over 0
        // leaves it 0.
        s->i2ccon = (v & ~INT_PEND) | (s->i2ccon & INT_PEND);
        if ((s->i2ccon & INT_PEND) && !(v & INT_PEND)) {
            s->i2ccon &= ~INT_PEND;
            zova_irq_lower(s->irq);
            // Acknowledging with interrupts turned off drops the busy flag, so no further byte
            // moves.
            if (!(s->i2ccon & INTRS_EN)) {
                s->i2cstat &= ~START_BUSY;
            }
            if (s->i2cstat & START_BUSY) {
                // In transmit mode the guest writes the next byte first and clears INT_PEND
                // second; in receive mode it reads the byte first.
                if (s->scl_free) {
                    if (i2c_mode(s->i2cstat) == I2CMODE_MASTER_Tx) {
                        exynos4210_i2c_data_send(s);
                    } else if (i2c_mode(s->i2cstat) == I2CMODE_MASTER_Rx) {
                        exynos4210_i2c_data_receive(s);
                    }
                } else {
                    // The clock is held until the guest has dealt with the shift register.
                    s->i2ccon |= INT_PEND;
                    zova_irq_raise(s->irq);
                }
            }
        }
        break;
    case I2CSTAT_ADDR:
        // START_BUSY keeps its old value here, since the bit in v is a command: the branches below
        // decide whether it is set or cleared.
        s->i2cstat = (s->i2cstat & START_BUSY) | (v & ~START_BUSY);
        if (!(s->i2cstat & OUTPUT_EN)) {
            s->i2cstat &= ~START_BUSY;
            s->scl_free = true;
            zova_irq_lower(s->irq);
            break;
        }
        if (!i2c_is_master(s->i2cstat)) {
            break;  // target mode does nothing
        }
        if (v & START_BUSY) {
            s->i2cstat &= ~LAST_BIT;
            s->i2cstat |= START_BUSY;
            s->scl_free = false;
            // The address byte must already be in i2cds. For example, 0xA0 there and a status
            // write of 0xF0 start a write to 0x50.
            if (i2c_start_transfer(s->bus, s->i2cds >> 1, s->i2cds & 0x1) && (s->i2ccon & ACK_GEN)) {
                s->i2cstat |= LAST_BIT;
            } else if (i2c_mode(s->i2cstat) == I2CMODE_MASTER_Rx) {
                // A read fetches its first byte together with the start, so the guest finds data,
                // not the address, in the shift register at the first interrupt.
                exynos4210_i2c_data_receive(s);
            }
            exynos4210_i2c_raise_interrupt(s);
        } else {
            i2c_end_transfer(s->bus);
            if (!(s->i2ccon & INT_PEND)) {
                s->i2cstat &= ~START_BUSY;
            }
            s->scl_free = true;
        }
        break;
    case I2CADD_ADDR:
        // The address register takes writes only while output is disabled, the shift register only
        // while it is enabled; other writes are dropped.
        if (!(s->i2cstat & OUTPUT_EN)) {
            s->i2cadd = v;
        }
        break;
    case I2CDS_ADDR:
        if (s->i2cstat & OUTPUT_EN) {
            s->i2cds = v;
            s->scl_free = true;
            // While INT_PEND is set, the byte just waits for the control write that clears it.
            // With interrupts off and nothing pending, each write here sends at once.
            if (i2c_mode(s->i2cstat) == I2CMODE_MASTER_Tx && (s->i2cstat & START_BUSY) && !(s->i2ccon & INT_PEND)) {
                exynos4210_i2c_data_send(s);
            }
        }
        break;
    case I2CLC_ADDR: s->i2clc = v; break;
    default: break;
    }
}

constexpr MemoryRegionOps exynos4210_i2c_ops{
    .read = hook<exynos4210_i2c_read>,
    .write = hook<exynos4210_i2c_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void exynos4210_i2c_reset(Exynos4210I2CState* s) {
    s->i2ccon = 0;
    s->i2cstat = 0;
    s->i2cds = 0xff;
    s->i2clc = 0;
    s->i2cadd = 0xff;
    s->scl_free = true;
}

void exynos4210_i2c_init(Exynos4210I2CState* s) {
    memory_region_init_with_ops(&s->iomem, s, &exynos4210_i2c_ops, s, TYPE_EXYNOS4_I2C, EXYNOS4_I2C_MEM_SIZE);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    s->bus = i2c_init_bus(s, "i2c");
}

// scl_free has no register of its own but decides whether the next acknowledge moves a byte, so it
// is saved too. The bus registers its own state in i2c_init_bus.
constexpr VMStateField exynos4210_i2c_fields[] = {
    VMSTATE(Exynos4210I2CState, i2ccon), VMSTATE(Exynos4210I2CState, i2cstat), VMSTATE(Exynos4210I2CState, i2cds),
    VMSTATE(Exynos4210I2CState, i2cadd), VMSTATE(Exynos4210I2CState, i2clc),   VMSTATE(Exynos4210I2CState, scl_free),
};
constexpr VMStateDescription exynos4210_i2c_vmstate{
    .name = TYPE_EXYNOS4_I2C,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = exynos4210_i2c_fields,
};

void exynos4210_i2c_class_init(DeviceClass* dc) {
    dc->reset = hook<exynos4210_i2c_reset>;
    dc->vmsd = &exynos4210_i2c_vmstate;
}

const TypeRegistration<Exynos4210I2CState> exynos4210_i2c_type{{
    .name = TYPE_EXYNOS4_I2C,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_i2c_init>,
    .class_init = hook<exynos4210_i2c_class_init>,
}};

}  // namespace
}  // namespace zova
