// The DisplayPort AUX bus: native requests reach the targets' regions through the "aux-io" space byte by byte,
// and I2C-over-AUX requests go through the bridge to its I2C bus, keeping a transfer open while the source says
// more bytes follow.

#include "hw/misc/auxbus.h"

#include <cassert>
#include <utility>

#include "base/hmp/monitor.h"
#include "base/util/error.h"
#include "base/util/log.h"

namespace zova {
namespace {

// The space holds a reference on the bus, through its root, so it cannot wait for the bus to be freed.
void aux_bus_unparent(AUXBus* bus) {
    object_class_by_name(TYPE_BUS)->unparent(bus);
    if (std::exchange(bus->aux_addr_space_ready, false)) {
        address_space_teardown(&bus->aux_addr_space);
    }
}

void aux_bridge_init(AUXTOI2CState* s) { s->i2c_bus = i2c_init_bus(s, "aux-i2c"); }

// Ends an open I2C transfer that is not to this address in this direction, and starts one if none stays open.
bool aux_i2c_begin(AUXBus* bus, I2CBus* i2c, AUXCommand cmd, uint8_t address, bool is_write) {
    const bool same = bus->last_i2c_address == address &&
                      (bus->last_transaction == WRITE_I2C_MOT || bus->last_transaction == WRITE_I2C) == is_write;
    if (i2c_bus_busy(i2c) && !same) {
        i2c_end_transfer(i2c);
    }
    if (!i2c_bus_busy(i2c)) {
        if (i2c_start_transfer(i2c, address, !is_write) != 0) {
            return false;
        }
    }
    bus->last_i2c_address = address;
    bus->last_transaction = cmd;
    return true;
}

}  // namespace

AUXBus* aux_bus_create(Device* parent, std::string_view name) {
    AUXBus* bus = zbus_new<AUXBus>(TYPE_AUX_BUS, parent, name);
    bus->bridge = zdev_new<AUXTOI2CState>(TYPE_AUXTOI2C);
    object_property_add_child(bus, "i2c", bus->bridge);
    object_unref(bus->bridge);
    memory_region_init_container(&bus->aux_io, bus, "aux-io", 1 << 20);
    address_space_setup(&bus->aux_addr_space, &bus->aux_io, "aux-io");
    bus->aux_addr_space_ready = true;
    return bus;
}

void aux_bus_bring_up(AUXBus* bus) { zdev_realize(bus->bridge, bus, &error_fatal); }

I2CBus* aux_i2c_bus(AUXBus* bus) { return bus->bridge->i2c_bus; }

AUXReply aux_transfer(AUXBus* bus, AUXCommand cmd, uint32_t address, uint8_t len, uint8_t* data) {
    I2CBus* i2c = aux_i2c_bus(bus);
    switch (cmd) {
    case READ_AUX:
    case WRITE_AUX: {
        if (len == 0) {
            return AUX_NACK;
        }
        for (unsigned i = 0; i < len; i++) {
            std::span<uint8_t> byte(&data[i], 1);
            const MemTxResult r =
                cmd == READ_AUX
                    ? address_space_read_bytes(&bus->aux_addr_space, address + i, MEMTXATTRS_UNSPECIFIED, byte)
                    : address_space_write(&bus->aux_addr_space, address + i, MEMTXATTRS_UNSPECIFIED, byte);
            if (r != MEMTX_OK) {
                return AUX_NACK;
            }
        }
        return AUX_I2C_ACK;
    }
    case READ_I2C:
    case WRITE_I2C:
    case READ_I2C_MOT:
    case WRITE_I2C_MOT: {
        const bool is_write = cmd == WRITE_I2C || cmd == WRITE_I2C_MOT;
        const bool more = cmd == WRITE_I2C_MOT || cmd == READ_I2C_MOT;
        const uint8_t i2c_address = uint8_t(address & 0x7f);
        AUXReply reply = AUX_I2C_ACK;
        if (!aux_i2c_begin(bus, i2c, cmd, i2c_address, is_write)) {
            reply = AUX_I2C_NACK;
        } else {
            for (unsigned i = 0; i < len; i++) {
                if (is_write) {
                    if (i2c_send(i2c, data[i]) != 0) {
                        reply = AUX_I2C_NACK;
                        break;
                    }
                } else {
                    data[i] = i2c_recv(i2c);
                }
            }
        }
        // The end of a transaction, or a refused one, closes the transfer.
        if ((!more || reply != AUX_I2C_ACK) && i2c_bus_busy(i2c)) {
            i2c_end_transfer(i2c);
        }
        if (!more || reply != AUX_I2C_ACK) {
            bus->last_transaction = WRITE_I2C;
            bus->last_i2c_address = 0;
        }
        return reply;
    }
    default: log_unimp("AUX cmd=%u not implemented\n", unsigned(cmd)); return AUX_NACK;
    }
}

void aux_init_mmio(AUXSlave* dev, MemoryRegion* mmio) {
    assert(!dev->mmio && "aux_init_mmio: the region is set once");
    dev->mmio = mmio;
}

void aux_slave_map(AUXSlave* dev, hwaddr address) {
    auto* bus = AUX_BUS(zdev_get_parent_bus(dev));
    assert(dev->mmio && "aux_slave_map: the target has no region");
    memory_region_attach_subregion(&bus->aux_io, address, dev->mmio);
}

namespace {

// The monitor's device listing shows where a target's registers lie in the AUX space; the bridge has none.
void aux_slave_dev_print(Device* dev, Monitor* mon, int indent) {
    if (object_dynamic_cast(dev, TYPE_AUXTOI2C)) {
        return;
    }
    const MemoryRegion* mmio = AUX_SLAVE(dev)->mmio;
    if (!mmio) {
        return;
    }
    monitor_print_fmt(mon, "%*smemory %016lx/%016lx\n", indent, "", uint64_t(mmio->addr),
                      uint64_t(memory_region_size(mmio)));
}

void aux_bus_class_init(BusClass* k) {
    k->print_dev = aux_slave_dev_print;
    k->unparent = hook<aux_bus_unparent>;
}

// Its realize declares the region again.
void aux_slave_unrealize(AUXSlave* dev) { dev->mmio = nullptr; }

void aux_slave_class_init(DeviceClass* dc, void*) {
    dc->unrealize = hook<aux_slave_unrealize>;
    dc->bus_type = TYPE_AUX_BUS;
    dc->categories |= DEVICE_CATEGORY_MISC;
}

const TypeRegistration<AUXBus> aux_bus_type{{
    .name = TYPE_AUX_BUS,
    .parent = TYPE_BUS,
    .class_init = hook<aux_bus_class_init>,
}};

const TypeRegistration<AUXSlave> aux_slave_type{{
    .name = TYPE_AUX_SLAVE,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<aux_slave_class_init>,
}};

void aux_bridge_class_init(DeviceClass* dc, void*) {
    // Created with its AUX bus; it sits on the bus so that the bus's owner resets it.
    dc->bus_type = TYPE_AUX_BUS;
    dc->user_creatable = false;
}

const TypeRegistration<AUXTOI2CState> aux_bridge_type{{
    .name = TYPE_AUXTOI2C,
    .parent = TYPE_AUX_SLAVE,
    .instance_init = hook<aux_bridge_init>,
    .class_init = hook<aux_bridge_class_init>,
}};

}  // namespace
}  // namespace zova
