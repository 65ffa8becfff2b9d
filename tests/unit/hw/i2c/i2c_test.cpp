// The I2C bus core with two targets of its own, and the bit-banged engine behind the Versatile register block.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/registry.h"
#include "hw/i2c/i2c.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

/// Records events and bytes, and answers reads from a counter; it may refuse starts or bytes.
struct TestTarget : I2CSlave {
    std::string log;
    uint8_t next = 0x40;
    bool refuse_start = false;
    bool refuse_bytes = false;
};

int target_event(I2CSlave* s, i2c_event event) {
    auto* t = static_cast<TestTarget*>(s);
    constexpr const char* names[] = {"R", "S", "A", "F", "N"};
    t->log += names[event];
    return (event <= I2C_START_SEND_ASYNC && t->refuse_start) ? 5 : 0;
}

int target_send(I2CSlave* s, uint8_t data) {
    auto* t = static_cast<TestTarget*>(s);
    t->log += "<" + std::to_string(data);
    return t->refuse_bytes;
}

uint8_t target_recv(I2CSlave* s) { return static_cast<TestTarget*>(s)->next++; }

void target_class_init(I2CSlaveClass* k) {
    k->event = target_event;
    k->send = target_send;
    k->recv = target_recv;
}

const TypeRegistration<TestTarget, I2CSlaveClass> target_type{
    {.name = "test-i2c-target", .parent = TYPE_I2C_SLAVE, .class_init = hook<target_class_init>}};

class I2cTest : public I2cBusTest {
protected:
    TestTarget* a = nullptr;
    TestTarget* b = nullptr;
    I2cTest() {
        a = static_cast<TestTarget*>(i2c_slave_create_simple(bus, "test-i2c-target", 0x50));
        b = static_cast<TestTarget*>(i2c_slave_create_simple(bus, "test-i2c-target", 0x51));
    }

    // The register block: offset 0 sets lines, offset 4 clears them; bit 0 is SCL, bit 1 SDA.
    void lines(int scl, int sda) {
        MemoryRegion* mr = sysbus_mmio_get_region(controller, 0);
        memory_region_io_write(mr, 0x4, ~((scl ? 1 : 0) | (sda ? 2 : 0)) & 3, MO_32, MemTxAttrs{});
        memory_region_io_write(mr, 0x0, (scl ? 1 : 0) | (sda ? 2 : 0), MO_32, MemTxAttrs{});
    }
    int sda() {
        uint64_t value = 0;
        memory_region_io_read(sysbus_mmio_get_region(controller, 0), 0, &value, MO_32, MemTxAttrs{});
        return int(value >> 1) & 1;
    }
    /// Clocks one bit out; returns SDA as seen during the high half of the clock.
    int bit(int value) {
        lines(0, value);
        lines(1, value);
        const int seen = sda();
        lines(0, value);
        return seen;
    }
    int byte_out(uint8_t value) {
        for (int i = 7; i >= 0; i--) {
            bit((value >> i) & 1);
        }
        return bit(1);  // the target's acknowledge: 0 is an ACK
    }
    void start() {
        lines(1, 1);
        lines(1, 0);
        lines(0, 0);
    }
    void stop() {
        lines(0, 0);
        lines(1, 0);
        lines(1, 1);
    }
};

TEST_F(I2cTest, TheBusSectionGoesWithTheBus) {
    const void* const freed = bus;
    auto has_section = [freed] {
        return std::ranges::any_of(savevm_entries(), [freed](const SaveStateEntry& se) { return se.opaque == freed; });
    };
    EXPECT_TRUE(has_section());
    object_unparent(std::exchange(controller, nullptr));
    rcu_drain_callbacks();
    EXPECT_FALSE(has_section());
}

// A load puts back the stream's transfer alone: not the one under way here, and each target once however often its
// state is loaded. Before, both stayed, and the target loaded twice took every byte twice.
TEST_F(I2cTest, ALoadRestoresTheSavedTransferAlone) {
    const VMStateDescription* bus_vmsd = nullptr;
    for (const SaveStateEntry& se : savevm_entries()) {
        if (se.opaque == bus) {
            bus_vmsd = se.vmsd;
        }
    }
    ASSERT_NE(bus_vmsd, nullptr);
    auto save = [](const VMStateDescription* vmsd, void* opaque) {
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, opaque, nullptr); });
        bytes.push_back(0);  // the end of the subsections
        return bytes;
    };
    auto load = [](const std::vector<uint8_t>& bytes, const VMStateDescription* vmsd, void* opaque) {
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, opaque, vmsd->version_id); });
    };
    ASSERT_EQ(i2c_start_send(bus, 0x50), 0);
    const std::vector<uint8_t> bus_state = save(bus_vmsd, bus);
    const std::vector<uint8_t> a_state = save(&vmstate_i2c_slave, a);
    const std::vector<uint8_t> b_state = save(&vmstate_i2c_slave, b);
    i2c_end_transfer(bus);
    ASSERT_EQ(i2c_start_send(bus, 0x51), 0);  // under way when the state comes in
    EXPECT_EQ(load(bus_state, bus_vmsd, bus), 0);
    EXPECT_EQ(load(a_state, &vmstate_i2c_slave, a), 0);
    EXPECT_EQ(load(b_state, &vmstate_i2c_slave, b), 0);
    EXPECT_EQ(load(a_state, &vmstate_i2c_slave, a), 0);
    a->log.clear();
    b->log.clear();
    EXPECT_EQ(i2c_send(bus, 9), 0);
    i2c_end_transfer(bus);
    EXPECT_EQ(a->log, "<9F");
    EXPECT_EQ(b->log, "");

    // A general call stays one: both targets take the byte and neither answers a read. Before, the loaded bus
    // took it for a transfer to the first target alone, which answered.
    ASSERT_EQ(i2c_start_send(bus, I2C_BROADCAST), 0);
    const std::vector<uint8_t> general_call = save(bus_vmsd, bus);
    const std::vector<uint8_t> a_called = save(&vmstate_i2c_slave, a);
    const std::vector<uint8_t> b_called = save(&vmstate_i2c_slave, b);
    i2c_end_transfer(bus);
    EXPECT_EQ(load(general_call, bus_vmsd, bus), 0);
    EXPECT_EQ(load(a_called, &vmstate_i2c_slave, a), 0);
    EXPECT_EQ(load(b_called, &vmstate_i2c_slave, b), 0);
    a->log.clear();
    b->log.clear();
    EXPECT_EQ(i2c_send(bus, 3), 0);
    EXPECT_EQ(i2c_recv(bus), 0xff);
    i2c_end_transfer(bus);
    EXPECT_EQ(a->log, "<3F");
    EXPECT_EQ(b->log, "<3F");
}

TEST_F(I2cTest, StartsAddressTargetsAndEndsFinishThem) {
    EXPECT_EQ(i2c_start_send(bus, 0x10), 1);  // nobody there
    EXPECT_FALSE(i2c_bus_busy(bus));
    EXPECT_EQ(i2c_send(bus, 1), 0);  // to nobody
    EXPECT_EQ(i2c_recv(bus), 0xff);
    ASSERT_EQ(i2c_start_send(bus, 0x50), 0);
    EXPECT_EQ(i2c_send(bus, 7), 0);
    // A repeated start goes to the first start's target, whatever its address.
    EXPECT_EQ(i2c_start_recv(bus, 0x51), 0);
    EXPECT_EQ(i2c_recv(bus), 0x40);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    EXPECT_EQ(a->log, "S<7RNF");
    EXPECT_EQ(b->log, "");
}

TEST_F(I2cTest, RefusalsAndTheGeneralCall) {
    a->refuse_start = true;
    EXPECT_EQ(i2c_start_send(bus, 0x50), 5);
    EXPECT_FALSE(i2c_bus_busy(bus));
    EXPECT_EQ(a->log, "SF");
    a->refuse_start = false;
    // Everyone takes the general call; reads get nothing, and one refused byte refuses it for all.
    ASSERT_EQ(i2c_start_send(bus, I2C_BROADCAST), 0);
    EXPECT_EQ(i2c_recv(bus), 0xff);
    // The list is in the reverse of the bus's order: the older target comes first.
    a->refuse_bytes = true;
    EXPECT_EQ(i2c_send(bus, 3), -1);
    i2c_end_transfer(bus);
    EXPECT_EQ(a->log, "SFS<3F");
    EXPECT_EQ(b->log, "SF");  // not offered the byte after the first target refused it
}

TEST_F(I2cTest, BitBangedWriteAndRead) {
    start();
    EXPECT_EQ(byte_out(0x51 << 1), 0);  // addressed: ACK
    EXPECT_EQ(byte_out(0x99), 0);
    stop();
    EXPECT_EQ(b->log, "S<153F");
    start();
    EXPECT_EQ(byte_out(0x51 << 1 | 1), 0);
    int value = 0;
    for (int i = 0; i < 8; i++) {
        value = value << 1 | bit(1);  // released, so the target drives SDA
    }
    EXPECT_EQ(value, 0x40);
    bit(1);  // NACK from the master
    stop();
    EXPECT_EQ(b->log, "S<153FRNF");
    // An address that nobody answers is not acknowledged.
    start();
    EXPECT_EQ(byte_out(0x33 << 1), 1);
    stop();
}

}  // namespace
}  // namespace zova
