// The PXA2xx I2C controller: a byte-at-a-time master on its bus, and a slave-mode side that another master reaches
// on a bus of its own at the address the guest sets. Transfers take no time: the control write that starts one
// finds its result at once in the status register.

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/arm/pxa.h"
#include "hw/i2c/i2c.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {

/// The controller as a target, which forwards what it sees to its controller's registers.
struct Pxa2xxI2cSlaveState : I2CSlave {
    // Set by the controller's realize right after this object is created. The bus callbacks below
    // read it without a null check, so it must be in place before another master can reach the
    // slave side.
    Pxa2xxI2cState* host = nullptr;
};

// Both roles share one set of registers. The master side in pxa2xx_i2c_control_write and the slave
// callbacks use the same data byte, the same direction bit and the same interrupt line.
struct Pxa2xxI2cState : SysBusDevice {
    MemoryRegion iomem;
    Pxa2xxI2cSlaveState* slave = nullptr;
    I2CBus* bus = nullptr;
    IRQ* irq = nullptr;
    uint32_t offset = 0;  ///< Where the registers start within the region.
    uint32_t size = 0;

    // Holds what the guest last wrote to ICR, except the transfer bit, which is dropped on the way
    // in.
    uint16_t control = 0;
    // The unit-busy bit is not kept here. Reads merge it in from the state of the bus.
    uint16_t status = 0;
    uint8_t ibmr = 0;
    uint8_t data = 0;
};

namespace {

constexpr ObjectCast<Pxa2xxI2cState> PXA2XX_I2C{TYPE_PXA2XX_I2C};
constexpr ObjectCast<Pxa2xxI2cSlaveState> PXA2XX_I2C_SLAVE{TYPE_PXA2XX_I2C_SLAVE};

enum Reg : hwaddr {
    IBMR = 0x80,  // bus monitor
    IDBR = 0x88,  // data buffer
    ICR = 0x90,   // control
    ISR = 0x98,   // status
    ISAR = 0xa0,  // slave address
};

// ICR
constexpr uint16_t ICR_START = 1u << 0;
constexpr uint16_t ICR_STOP = 1u << 1;
constexpr uint16_t ICR_ACKNAK = 1u << 2;
constexpr uint16_t ICR_TB = 1u << 3;   // transfer byte
constexpr uint16_t ICR_MA = 1u << 4;   // master abort
constexpr uint16_t ICR_IUE = 1u << 6;  // unit enable
constexpr uint16_t ICR_ITEIE = 1u << 8;
constexpr uint16_t ICR_IRFIE = 1u << 9;
constexpr uint16_t ICR_BEIE = 1u << 10;
constexpr uint16_t ICR_UR = 1u << 14;  // unit reset

// ISR
constexpr uint16_t ISR_RWM = 1u << 0;  // read mode
constexpr uint16_t ISR_ACKNAK = 1u << 1;
constexpr uint16_t ISR_UB = 1u << 2;    // unit busy
constexpr uint16_t ISR_SSD = 1u << 4;   // slave stop detected
constexpr uint16_t ISR_ITE = 1u << 6;   // transmit empty
constexpr uint16_t ISR_IRF = 1u << 7;   // receive full
constexpr uint16_t ISR_SAD = 1u << 9;   // slave address detected
constexpr uint16_t ISR_BED = 1u << 10;  // bus error
// Bits 4 to 10, the events that a guest clears by writing ones. The direction and ACKNAK bits lie
// below this mask, so such a write leaves them alone.
constexpr uint16_t ISR_W1C = 0x07f0;

// Recomputes the line as a level from status and control. Code that changes either register must
// call it afterwards, or the guest sees a stale interrupt.
void pxa2xx_i2c_update(Pxa2xxI2cState* s) {
    // One mask serves both registers here, because the bus error status and its enable are both
    // bit 10. The receive and transmit events sit at different positions from their enables and
    // need separate tests.
    bool level = (s->status & s->control & ICR_BEIE) != 0;
    level |= (s->status & ISR_IRF) && (s->control & ICR_IRFIE);
    level |= (s->status & ISR_ITE) && (s->control & ICR_ITEIE);
    // A detected slave address raises the line with no enable bit consulted, and holds it until
    // the guest clears the bit through ISR.
    level |= (s->status & ISR_SAD) != 0;
    zova_set_irq(s->irq, level);
}

// The slave side moves no data while the unit is held in reset or is not enabled.
bool slave_ignores_bus(const Pxa2xxI2cState* s) { return (s->control & ICR_UR) || !(s->control & ICR_IUE); }

// Turns what the other master does on the bus into status bits. The start also records the
// direction, which pxa2xx_i2c_rx and pxa2xx_i2c_tx check before they touch the data flags. Events
// without a case are refused with -1 and leave the interrupt line as it was.
int pxa2xx_i2c_event(Pxa2xxI2cSlaveState* slave, i2c_event event) {
    Pxa2xxI2cState* s = slave->host;
    switch (event) {
    case I2C_START_SEND:
        s->status |= ISR_SAD;
        s->status &= ~ISR_RWM;
        break;
    case I2C_START_RECV: s->status |= ISR_SAD | ISR_RWM; break;
    case I2C_FINISH: s->status |= ISR_SSD; break;
    case I2C_NACK: s->status |= ISR_ACKNAK; break;
    default: return -1;
    }
    pxa2xx_i2c_update(s);
    return 0;
}

// The other master reads whatever the guest last put in the data register. Transmit empty then
// tells the guest to load the next byte, since nothing here waits for it to do so.
uint8_t pxa2xx_i2c_rx(Pxa2xxI2cSlaveState* slave) {
    Pxa2xxI2cState* s = slave->host;
    if (slave_ignores_bus(s)) {
        return 0;
    }
    if (s->status & ISR_RWM) {
        s->status |= ISR_ITE;  // the byte has gone
    }
    pxa2xx_i2c_update(s);
    return s->data;
}

// Stores the other master's byte in the data register and flags it as received. There is no queue,
// so a second byte replaces the first if the guest has not read it yet.
int pxa2xx_i2c_tx(Pxa2xxI2cSlaveState* slave, uint8_t data) {
    Pxa2xxI2cState* s = slave->host;
    if (slave_ignores_bus(s)) {
        return 0;
    }
    if (!(s->status & ISR_RWM)) {
        s->status |= ISR_IRF;
        s->data = data;
    }
    pxa2xx_i2c_update(s);
    return 0;  // every byte is acknowledged
}

uint64_t pxa2xx_i2c_read(Pxa2xxI2cState* s, hwaddr addr, unsigned) {
    // Makes the address relative to the first register, as the region may begin below it. With an
    // offset of 0x1600, an access at 0x1690 becomes 0x90, which is ICR.
    addr -= s->offset;
    switch (addr) {
    case IBMR:
        // While the bus is busy the lines seem to toggle.
        if ((s->status | (i2c_bus_busy(s->bus) ? ISR_UB : 0)) & ISR_UB) {
            s->ibmr ^= 3;
        } else {
            s->ibmr = 0;
        }
        return s->ibmr;
    case IDBR: return s->data;
    case ICR: return s->control;
    // Busy is worked out at each read, so it follows the bus without the transfer code having to
    // set or clear it.
    case ISR: return s->status | (i2c_bus_busy(s->bus) ? ISR_UB : 0);
    case ISAR: return s->slave->address;
    default: log_guest_error("pxa2xx_i2c_read: Bad read offset 0x%lx\n", uint64_t(addr)); return 0;
    }
}

// Runs one step of a master transfer: an address byte with a start, or else one data byte in the
// direction the last start set. An optional stop follows, and then the result goes into the status
// register.
void pxa2xx_i2c_control_write(Pxa2xxI2cState* s, uint32_t value) {
    // Bit 3, the transfer bit, is dropped because the byte is done before this write returns. A
    // guest that polls ICR for the end of the transfer finds it clear at once.
    s->control = uint16_t(value & 0xfff7);
    if ((value & ICR_TB) && (value & ICR_IUE)) {
        bool ack;
        // With a start, the data register holds the address and direction. For example, 0xa1
        // addresses target 0x50 for reading, and 0xa0 addresses the same target for writing.
        if (value & ICR_START) {
            if (s->data & 1) {
                s->status |= ISR_RWM;
            } else {
                s->status &= ~ISR_RWM;
            }
            ack = i2c_start_transfer(s->bus, s->data >> 1, s->data & 1) == 0;
        } else if (s->status & ISR_RWM) {
            s->data = i2c_recv(s->bus);
            // The guest asks for a NACK with the last byte it wants, which tells the target that
            // the read is over.
            if (value & ICR_ACKNAK) {
                i2c_nack(s->bus);
            }
            // In a read the receiver acknowledges, so the target has no answer that could fail
            // here.
            ack = true;
        } else {
            ack = i2c_send(s->bus, s->data) == 0;
        }

        // The stop comes after the byte, so a single control write can send the last byte and
        // release the bus.
        if (value & ICR_STOP) {
            i2c_end_transfer(s->bus);
        }

        if (ack) {
            // A start reports transmit empty even for a read, because the byte that moved was the
            // outgoing address. Receive full comes only from the later steps that fetch data.
            if ((value & ICR_START) || !(s->status & ISR_RWM)) {
                s->status |= ISR_ITE;
            } else {
                s->status |= ISR_IRF;
            }
            s->status &= ~ISR_ACKNAK;
        } else {
            s->status |= ISR_ITE | ISR_BED | ISR_ACKNAK;
        }
    }
    // A master abort without a transfer bit ends the transfer and moves no byte.
    if (!(value & ICR_TB) && (value & ICR_IUE) && (value & ICR_MA)) {
        i2c_end_transfer(s->bus);
    }
    pxa2xx_i2c_update(s);
}

void pxa2xx_i2c_write(Pxa2xxI2cState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    addr -= s->offset;
    switch (addr) {
    case ICR: pxa2xx_i2c_control_write(s, value); break;
    case ISR:
        // Writing ones clears. With status 0xc0, a write of 0x40 clears transmit empty and leaves
        // 0x80, receive full.
        s->status &= ~(value & ISR_W1C);
        pxa2xx_i2c_update(s);
        break;
    case ISAR: i2c_slave_set_address(s->slave, value & 0x7f); break;
    case IDBR: s->data = uint8_t(value); break;
    default: log_guest_error("pxa2xx_i2c_write: Bad write offset 0x%lx\n", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps pxa2xx_i2c_ops{
    .read = hook<pxa2xx_i2c_read>,
    .write = hook<pxa2xx_i2c_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

constexpr VMStateField pxa2xx_i2c_slave_fields[] = {
    VMSTATE_PARENT(Pxa2xxI2cSlaveState, I2CSlave, vmstate_i2c_slave),
};
constexpr VMStateDescription pxa2xx_i2c_slave_vmstate{
    .name = TYPE_PXA2XX_I2C_SLAVE,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pxa2xx_i2c_slave_fields,
};

// The region's offset and size are left out: they are properties given at creation, not state that
// the guest changes.
constexpr VMStateField pxa2xx_i2c_fields[] = {
    VMSTATE(Pxa2xxI2cState, control),
    VMSTATE(Pxa2xxI2cState, status),
    VMSTATE(Pxa2xxI2cState, ibmr),
    VMSTATE(Pxa2xxI2cState, data),
    VMSTATE_STRUCT(Pxa2xxI2cState, slave, pxa2xx_i2c_slave_vmstate),
};
constexpr VMStateDescription pxa2xx_i2c_vmstate{
    .name = TYPE_PXA2XX_I2C,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pxa2xx_i2c_fields,
};

void pxa2xx_i2c_slave_class_init(I2CSlaveClass* k) {
    k->user_creatable = false;  // only its controller makes it
    k->event = hook<pxa2xx_i2c_event>;
    k->recv = hook<pxa2xx_i2c_rx>;
    k->send = hook<pxa2xx_i2c_tx>;
}

const TypeRegistration<Pxa2xxI2cSlaveState, I2CSlaveClass> pxa2xx_i2c_slave_type{{
    .name = TYPE_PXA2XX_I2C_SLAVE,
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<pxa2xx_i2c_slave_class_init>,
}};

// Only what does not depend on properties is set up here. The register region needs the size
// property and so waits for realize.
void pxa2xx_i2c_instance_init(Pxa2xxI2cState* s) {
    s->bus = i2c_init_bus(s, {});
    sysbus_init_irq(s, &s->irq);
}

void pxa2xx_i2c_realize(Pxa2xxI2cState* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &pxa2xx_i2c_ops, s, "pxa2xx-i2c", s->size);
    sysbus_init_mmio(s, &s->iomem);

    // The slave-mode side, alone on a bus of its own until the guest gives it an address.
    I2CBus* dummy = i2c_init_bus(s, "dummy");
    s->slave = PXA2XX_I2C_SLAVE(i2c_slave_create_simple(dummy, TYPE_PXA2XX_I2C_SLAVE, 0));
    s->slave->host = s;
}

constexpr Property pxa2xx_i2c_properties[] = {
    PROPERTY(Pxa2xxI2cState, offset, "offset", 0),
    PROPERTY(Pxa2xxI2cState, size, "size", 0x10000),
};

void pxa2xx_i2c_class_init(DeviceClass* dc) {
    dc->realize = hook<pxa2xx_i2c_realize>;
    dc->vmsd = &pxa2xx_i2c_vmstate;
    dc->desc = "PXA2xx I2C Bus Controller";
    device_class_set_props(dc, pxa2xx_i2c_properties);
}

const TypeRegistration<Pxa2xxI2cState> pxa2xx_i2c_type{{
    .name = TYPE_PXA2XX_I2C,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pxa2xx_i2c_instance_init>,
    .class_init = hook<pxa2xx_i2c_class_init>,
}};

}  // namespace

// Creates and maps a controller whose registers start at base. The mask must be one less than a
// power of two, as it gives both the region size and the split of the address. For base 0x40301600
// and mask 0xffff, the region is 0x10000 bytes at 0x40300000 with offset 0x1600.
Pxa2xxI2cState* pxa2xx_i2c_init(hwaddr base, IRQ* irq, uint32_t mask) {
    Device* dev = zdev_new(TYPE_PXA2XX_I2C);
    zdev_prop_set_uint32(dev, "size", mask + 1);
    zdev_prop_set_uint32(dev, "offset", uint32_t(base & mask));
    SysBusDevice* sbd = SYS_BUS_DEVICE(dev);
    // Realize reads the two properties and creates the region, so it has to come after the
    // property calls and before the mapping.
    sysbus_realize_and_unref(sbd, &error_fatal);
    sysbus_mmio_map(sbd, 0, base & ~hwaddr(mask));
    sysbus_connect_irq(sbd, 0, irq);
    return PXA2XX_I2C(dev);
}

I2CBus* pxa2xx_i2c_bus(Pxa2xxI2cState* s) { return s->bus; }

}  // namespace zova
