// The I2C bus core. A start addresses the first target that answers (every one, for the general call); bytes and
// NACKs go to the addressed targets; a stop ends the transfer and hands the bus to the next target waiting to be
// master.

#include <string>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/vmstate/registry.h"
#include "hw/i2c/i2c.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(i2c_event, "%s(addr:0x%02x)");
ZOVA_TRACE_EVENT(i2c_send, "send(addr:0x%02x) data:0x%02x");
ZOVA_TRACE_EVENT(i2c_send_async, "send_async(addr:0x%02x) data:0x%02x");
ZOVA_TRACE_EVENT(i2c_recv, "recv(addr:0x%02x) data:0x%02x");
ZOVA_TRACE_EVENT(i2c_ack, "");

const I2CSlaveClass* sc_of(I2CSlave* s) { return I2C_SLAVE_GET_CLASS(s); }

int i2c_bus_pre_save(I2CBus* bus) {
    bus->saved_address = 0xff;
    if (!bus->current_devs.empty()) {
        bus->saved_address = bus->broadcast ? I2C_BROADCAST : bus->current_devs.front().elt->address;
    }
    return 0;
}

// The targets of the transfer in the stream put themselves back as their own state loads; those of a transfer under
// way here are not part of it.
int i2c_bus_pre_load(I2CBus* bus) {
    bus->current_devs.clear();
    return 0;
}

// A general call caught mid-transfer stays one: its targets take what is sent and none answers a read.
int i2c_bus_post_load(I2CBus* bus, int) {
    bus->broadcast = bus->saved_address == I2C_BROADCAST;
    return 0;
}

constexpr VMStateField i2c_bus_fields[] = {VMSTATE(I2CBus, saved_address)};
constexpr VMStateDescription vmstate_i2c_bus{
    .name = "i2c_bus",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = hook<i2c_bus_pre_load>,
    .post_load = hook<i2c_bus_post_load>,
    .pre_save = hook<i2c_bus_pre_save>,
    .fields = i2c_bus_fields,
};

int i2c_do_start_transfer(I2CBus* bus, uint8_t address, i2c_event event) {
    bool bus_scanned = false;
    if (address == I2C_BROADCAST) {
        bus->broadcast = true;
    }
    // A repeated start goes to the targets of the first one.
    if (bus->current_devs.empty()) {
        i2c_scan_bus(bus, address, bus->broadcast, &bus->current_devs);
        bus_scanned = true;
    }
    if (bus->current_devs.empty()) {
        return 1;
    }
    for (I2CNode& node : bus->current_devs) {
        I2CSlave* s = node.elt;
        const I2CSlaveClass* sc = sc_of(s);
        if (!sc->event) {
            continue;
        }
        trace_i2c_event(event == I2C_START_SEND ? "start" : "start_async", s->address);
        const int rv = sc->event(s, event);
        if (rv && !bus->broadcast) {
            if (bus_scanned) {
                i2c_end_transfer(bus);  // Nobody took the start.
            }
            return rv;
        }
    }
    return 0;
}

bool i2c_slave_match(I2CSlave* candidate, uint8_t address, bool broadcast, I2CNodeList* current_devs) {
    if (candidate->address == address || broadcast) {
        current_devs->push_front({candidate});
        return true;
    }
    return false;
}

int i2c_slave_post_load(I2CSlave* dev, int) {
    I2CBus* bus = I2C_BUS(zdev_get_parent_bus(dev));
    // A target is in the transfer once, however often its state is loaded.
    bus->current_devs.remove_if([dev](const I2CNode& node) { return node.elt == dev; });
    if (bus->saved_address == dev->address || bus->saved_address == I2C_BROADCAST) {
        bus->current_devs.push_front({dev});
    }
    return 0;
}

constexpr Property i2c_props[] = {PROPERTY(I2CSlave, address, "address", 0)};

void i2c_slave_class_init(I2CSlaveClass* k) {
    k->categories |= DEVICE_CATEGORY_MISC;
    k->bus_type = TYPE_I2C_BUS;
    device_class_set_props(k, i2c_props);
    k->match_and_add = i2c_slave_match;
}

// A bus goes with the device that made it, and its saved state with it.
void i2c_bus_finalize(I2CBus* bus) { vmstate_deregister(nullptr, &vmstate_i2c_bus, bus); }

const TypeRegistration<I2CBus> i2c_bus_type{
    {.name = TYPE_I2C_BUS, .parent = TYPE_BUS, .instance_finalize = hook<i2c_bus_finalize>}};

const TypeRegistration<I2CSlave, I2CSlaveClass> i2c_slave_type{{
    .name = TYPE_I2C_SLAVE,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<i2c_slave_class_init>,
}};

constexpr VMStateField i2c_slave_fields[] = {VMSTATE(I2CSlave, address)};

}  // namespace

const VMStateDescription vmstate_i2c_slave{
    .name = "I2CSlave",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<i2c_slave_post_load>,
    .fields = i2c_slave_fields,
};

I2CBus* i2c_init_bus(Device* parent, std::string_view name) {
    I2CBus* bus = zbus_new<I2CBus>(TYPE_I2C_BUS, parent, name);
    bus->current_devs.clear();
    bus->pending_masters.clear();
    vmstate_register(nullptr, VMSTATE_INSTANCE_ID_ANY, &vmstate_i2c_bus, bus);
    return bus;
}

I2CSlave* i2c_slave_new(std::string_view type_name, uint8_t address) {
    Device* dev = zdev_new(type_name);
    zdev_prop_set_uint8(dev, "address", address);
    return I2C_SLAVE(dev);
}

bool i2c_slave_realize_and_unref(I2CSlave* dev, I2CBus* bus, Error** errp) {
    return zdev_realize_and_unref(dev, bus, errp);
}

I2CSlave* i2c_slave_create_simple(I2CBus* bus, std::string_view type_name, uint8_t address) {
    I2CSlave* dev = i2c_slave_new(type_name, address);
    i2c_slave_realize_and_unref(dev, bus, &error_abort);
    return dev;
}

void i2c_slave_set_address(I2CSlave* dev, uint8_t address) { dev->address = address; }

bool i2c_bus_busy(I2CBus* bus) { return !bus->current_devs.empty() || bus->bh; }

bool i2c_scan_bus(I2CBus* bus, uint8_t address, bool broadcast, I2CNodeList* current_devs) {
    for (Device* child : bus->children) {
        I2CSlave* candidate = I2C_SLAVE(child);
        if (sc_of(candidate)->match_and_add(candidate, address, broadcast, current_devs) && !broadcast) {
            return true;
        }
    }
    // A broadcast reaches every target that accepts it; a plain start found none.
    return broadcast;
}

int i2c_start_transfer(I2CBus* bus, uint8_t address, bool is_recv) {
    return i2c_do_start_transfer(bus, address, is_recv ? I2C_START_RECV : I2C_START_SEND);
}

int i2c_start_recv(I2CBus* bus, uint8_t address) { return i2c_do_start_transfer(bus, address, I2C_START_RECV); }

int i2c_start_send(I2CBus* bus, uint8_t address) { return i2c_do_start_transfer(bus, address, I2C_START_SEND); }

int i2c_start_send_async(I2CBus* bus, uint8_t address) {
    return i2c_do_start_transfer(bus, address, I2C_START_SEND_ASYNC);
}

void i2c_end_transfer(I2CBus* bus) {
    while (!bus->current_devs.empty()) {
        I2CSlave* s = bus->current_devs.front().elt;
        if (const I2CSlaveClass* sc = sc_of(s); sc->event) {
            trace_i2c_event("finish", s->address);
            sc->event(s, I2C_FINISH);
        }
        bus->current_devs.pop_front();
    }
    bus->broadcast = false;
    if (!bus->pending_masters.empty()) {
        bus->bh = bus->pending_masters.front();
        bus->pending_masters.pop_front();
        bh_schedule(bus->bh);
    }
}

int i2c_send(I2CBus* bus, uint8_t data) {
    int ret = 0;
    for (I2CNode& node : bus->current_devs) {
        I2CSlave* s = node.elt;
        const I2CSlaveClass* sc = sc_of(s);
        if (sc->send) {
            trace_i2c_send(s->address, data);
            // Once one target refused, the others are not offered the byte.
            ret = ret || sc->send(s, data);
        } else {
            ret = -1;
        }
    }
    return ret ? -1 : 0;
}

int i2c_send_async(I2CBus* bus, uint8_t data) {
    if (bus->current_devs.empty()) {
        return -1;
    }
    I2CSlave* s = bus->current_devs.front().elt;
    const I2CSlaveClass* sc = sc_of(s);
    if (!sc->send_async) {
        return -1;
    }
    trace_i2c_send_async(s->address, data);
    sc->send_async(s, data);
    return 0;
}

uint8_t i2c_recv(I2CBus* bus) {
    uint8_t data = 0xff;
    if (!bus->current_devs.empty() && !bus->broadcast) {
        I2CSlave* s = bus->current_devs.front().elt;
        if (const I2CSlaveClass* sc = sc_of(s); sc->recv) {
            data = sc->recv(s);
            trace_i2c_recv(s->address, data);
        }
    }
    return data;
}

void i2c_nack(I2CBus* bus) {
    for (I2CNode& node : bus->current_devs) {
        I2CSlave* s = node.elt;
        if (const I2CSlaveClass* sc = sc_of(s); sc->event) {
            trace_i2c_event("nack", s->address);
            sc->event(s, I2C_NACK);
        }
    }
}

void i2c_bus_master(I2CBus* bus, BottomHalf* bh) {
    if (i2c_bus_busy(bus)) {
        bus->pending_masters.push_back(bh);
        return;
    }
    bus->bh = bh;
    bh_schedule(bus->bh);
}

void i2c_bus_release(I2CBus* bus) { bus->bh = nullptr; }

void i2c_ack(I2CBus* bus) {
    if (!bus->bh) {
        return;
    }
    trace_i2c_ack();
    bh_schedule(bus->bh);
}

}  // namespace zova
