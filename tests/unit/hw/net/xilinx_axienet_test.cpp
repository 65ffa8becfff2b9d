// The AXI Ethernet with test stream sinks in place of its DMA engine: receive status and data with the frame
// held back while the sink is busy, the filter's promiscuous mode, transmit with checksum insertion and the size
// rule, and MDIO.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "host/net/net.h"
#include "machine/device/interfaces.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/net/nic_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr TC = 0x408, RCW1 = 0x404, MCR = 0x504, MRD = 0x50c, UAW0 = 0x700, UAW1 = 0x704, FMI = 0x708,
                 IS = 0x00c;

struct Recorder : Object {
    std::vector<std::string> pushes;
    bool busy = false;
    Callback<void()> notify;
};

size_t recorder_push(Recorder* r, std::span<const uint8_t> data, bool) {
    r->pushes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
}

bool recorder_can_push(Recorder* r, Callback<void()> notify) {
    if (r->busy) {
        r->notify = notify;
    }
    return !r->busy;
}

void recorder_class_init(ObjectClass* klass) {
    auto* k = STREAM_SINK_CLASS(klass);
    k->push = hook<recorder_push>;
    k->can_push = hook<recorder_can_push>;
}

const TypeRegistration<Recorder> recorder_type{{
    .name = "axienet-test-sink",
    .parent = TYPE_OBJECT,
    .class_init = hook<recorder_class_init>,
    .interfaces = {TYPE_STREAM_SINK},
}};

class AxiEnetTest : public NicTest {
protected:
    AxiEnetTest() {
        for (Recorder** r : {&data_, &control_}) {
            *r = static_cast<Recorder*>(object_new("axienet-test-sink"));
        }
        object_property_add_child(object_get_objects_root(), "axienet-test-data", data_);
        object_property_add_child(object_get_objects_root(), "axienet-test-control", control_);
        create("xlnx.axi-ethernet", [this](SysBusDevice* d) {
            object_property_set_link(d, "axistream-connected", data_, &error_abort);
            object_property_set_link(d, "axistream-control-connected", control_, &error_abort);
        });
        tx_data_ = object_resolve_path_component(dev_, "axistream-connected-target");
        tx_control_ = object_resolve_path_component(dev_, "axistream-control-connected-target");
    }
    ~AxiEnetTest() override {
        destroy();
        object_unparent(data_);
        object_unparent(control_);
        object_unref(data_);
        object_unref(control_);
    }

    void control(const uint32_t (&words)[5]) {
        stream_push(tx_control_, {reinterpret_cast<const uint8_t*>(words), 20}, true);
    }
    void transmit(const std::string& frame) {
        stream_push(tx_data_, {reinterpret_cast<const uint8_t*>(frame.data()), frame.size()}, true);
    }

    Recorder* data_ = nullptr;
    Recorder* control_ = nullptr;
    Object* tx_data_ = nullptr;
    Object* tx_control_ = nullptr;
};

const std::string kMac("\x02\x00\x00\x00\x00\x09", 6);

TEST_F(AxiEnetTest, ReceiveStatusDataAndBackPressure) {
    write(UAW0, 0x00000002);
    write(UAW1, 0x0900);
    const std::string frame = kMac + std::string(54, 'r');
    EXPECT_EQ(deliver(frame), ssize_t(frame.size()));
    ASSERT_EQ(control_->pushes.size(), 1u);
    uint32_t status[5];
    std::memcpy(status, control_->pushes[0].data(), 20);
    EXPECT_EQ(status[0], 0x50000000u);
    EXPECT_EQ(status[2], 0x40u);
    EXPECT_EQ(status[4], 64u);  // with the four zero bytes of the FCS
    ASSERT_EQ(data_->pushes.size(), 1u);
    EXPECT_EQ(data_->pushes[0], frame + std::string(4, '\0'));
    EXPECT_TRUE(read(IS) & (1 << 2));

    // Another station's frame is filtered, unless promiscuous.
    const std::string other = std::string("\x02\x00\x00\x00\x00\x01", 6) + std::string(54, 'o');
    deliver(other);
    EXPECT_EQ(data_->pushes.size(), 1u);
    write(FMI, 1u << 31);
    deliver(other);
    EXPECT_EQ(data_->pushes.size(), 2u);

    // A busy sink holds the frame; the next one waits in the queue until the first has drained.
    data_->busy = true;
    deliver(frame);
    EXPECT_EQ(deliver(frame), 0);
    EXPECT_EQ(data_->pushes.size(), 2u);
    data_->busy = false;
    data_->notify();
    EXPECT_EQ(data_->pushes.size(), 4u);
}

TEST_F(AxiEnetTest, TransmitChecksumsAndSizes) {
    // Checksum from byte 14, stored at byte 14+2; the sum of the words starts at 0.
    std::string frame = kMac + kMac + std::string("\x08\x00", 2) + std::string(46, '\0');
    frame[14] = 0x12;
    frame[15] = 0x34;
    control({1, 14u << 16 | 16, 0, 0, 0});
    transmit(frame);
    ASSERT_EQ(wire_->frames.size(), 1u);
    const std::string& sent = wire_->frames[0];
    EXPECT_EQ(uint8_t(sent[16]) << 8 | uint8_t(sent[17]), 0xffff - 0x1234);
    // An insert offset past the frame changes nothing.
    control({1, 14u << 16 | 100, 0, 0, 0});
    transmit(frame);
    EXPECT_EQ(wire_->frames[1], frame);

    // 1519 to 1522 bytes only with jumbo or VLAN frames.
    control({0, 0, 0, 0, 0});
    transmit(std::string(1520, 'j'));
    EXPECT_EQ(wire_->frames.size(), 3u);
    write(TC, 1u << 28);
    transmit(std::string(1520, 'j'));
    transmit(std::string(1523, 'k'));
    EXPECT_EQ(wire_->frames.size(), 4u);
    EXPECT_EQ(wire_->frames[3].size(), 1523u);
    // A control payload of the wrong size is the guest's mistake, not the end of the machine.
    const uint8_t short_payload[4] = {};
    stream_push(tx_control_, short_payload, true);
}

TEST_F(AxiEnetTest, Mdio) {
    EXPECT_TRUE(read(MCR) & (1 << 7));
    write(MCR, 1u << 11 | 2u << 14 | 7u << 24 | 1u << 16);
    EXPECT_EQ(read(MRD), 0x782eu);
    write(MCR, 1u << 11 | 2u << 14 | 3u << 24 | 1u << 16);
    EXPECT_EQ(read(MRD), 0xffffu);
    write(RCW1, 1u << 31);
    EXPECT_EQ(read(RCW1), 0x78000000u);
}

// The words of the register file, the statistics, the frame and MDIO registers and the address filters, the first
// of the extended multicast table, and the bytes of the first words; the messages.
TEST_F(AxiEnetTest, EveryRegister) {
    for (const auto& [base, size, access, expected] :
         {std::tuple{hwaddr(0), hwaddr(0x800), 4u, 0xb78b7731674b878cull},
          std::tuple{hwaddr(0x20000), hwaddr(0x1000), 4u, 0x8155cdd569f60d55ull},
          std::tuple{hwaddr(0), hwaddr(0x40), 1u, 0x20428a07bbffd1e4ull},
          std::tuple{hwaddr(0x400), hwaddr(0x20), 2u, 0x46a286ecf8dd7515ull}}) {
        const std::string text = register_sweep_transcript({
            .size = size,
            .step = access,
            .access = access,
            .read = [this, base](hwaddr offset, unsigned size) { return read(base + offset, size_memop(size)); },
            .write = [this, base](hwaddr offset, uint64_t value,
                                  unsigned size) { write(base + offset, uint32_t(value), size_memop(size)); },
            .reset = [this] { device_cold_reset(dev_); },
        });
        EXPECT_EQ(register_sweep_digest(text), expected) << base << " " << access;
    }
}

}  // namespace
}  // namespace zova
