// The eight-channel IndustryPack serial module: saved state whose mode-register pointer, receive position and count
// lie outside their arrays is refused, and a module removed while a byte waits for room leaves no watch behind.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "host/chardev/char.h"
#include "host/chardev/char_prop.h"
#include "hw/ipack/ipack.h"
#include "machine/device/device.h"
#include "schema/char.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

// Each channel saves rx_enabled, mr[2], mr_idx, sr, rhr[3], rhr_idx and rx_pending; the four blocks' imr and isr and
// the interrupt vector follow the last one.
constexpr size_t CHANNEL_BYTES = 10, TAIL_BYTES = 4 * 2 + 1;
constexpr size_t MR_IDX = 3, RHR_IDX = 8, RX_PENDING = 9;

TEST(IPOctalState, ChannelPositionsMustLieInTheirArrays) {
    BigLockGuard lock;
    struct Case {
        size_t field;
        uint8_t value;
        bool loads;
    };
    const Case cases[] = {
        {MR_IDX, 1, true},   {MR_IDX, 2, false},    {RHR_IDX, 2, true},
        {RHR_IDX, 3, false}, {RX_PENDING, 3, true}, {RX_PENDING, 4, false},
    };
    Object* obj = object_new("ipoctal232");
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(obj)->vmsd;
    const std::vector<uint8_t> stream =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, obj, nullptr); });
    ASSERT_GE(stream.size(), 8 * CHANNEL_BYTES + TAIL_BYTES);
    const size_t first_channel = stream.size() - TAIL_BYTES - 8 * CHANNEL_BYTES;
    for (const size_t channel : {size_t(0), size_t(7)}) {
        for (const Case& c : cases) {
            std::vector<uint8_t> damaged = stream;
            damaged[first_channel + channel * CHANNEL_BYTES + c.field] = c.value;
            damaged.push_back(0);  // no subsection follows
            const int result =
                load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, obj, vmsd->version_id); });
            EXPECT_EQ(result, c.loads ? 0 : -EINVAL) << channel << " " << c.field << " " << int(c.value);
        }
    }
    object_unref(obj);
}

// Channel A's command and holding registers, as the carrier addresses them.
constexpr uint8_t CRA = 0x04, THRA = 0x06;
constexpr uint16_t CR_ENABLE_TX = 0x04;

struct TestCarrier : Device {
    IPackCarrierBus bus;
};

const TypeRegistration<TestCarrier> test_carrier_type{{.name = "ipoctal-test-carrier", .parent = TYPE_DEVICE}};

// A module with its transmitter ready and the interrupt enabled: a reset puts every register back to zero, as at
// creation, and INT0 falls.
TEST(IPOctalState, ResetClearsTheRegistersAndLowersTheLine) {
    BigLockGuard lock;
    constexpr uint8_t MRA = 0x00, SRA = 0x02, ISR_IMR_AB = 0x0a;
    static int int_levels[2];
    int_levels[0] = int_levels[1] = 0;
    auto* carrier = static_cast<TestCarrier*>(zdev_new("ipoctal-test-carrier"));
    IPackCarrierBus* bus = &carrier->bus;
    ipack_bus_setup(bus, sizeof *bus, carrier, 4, [](void*, int n, int level) { int_levels[n] = level; });
    Device* dev = zdev_new("ipoctal232");
    ASSERT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
    IPackModule* ip = IPACK_DEVICE(dev);
    const IPackDeviceClass* k = IPACK_DEVICE_GET_CLASS(ip);
    k->io_write(ip, MRA, 0x13);
    k->io_write(ip, MRA, 0x07);
    k->io_write(ip, CRA, CR_ENABLE_TX | 0x01);
    k->io_write(ip, ISR_IMR_AB, 0x01);  // channel A's transmitter ready
    k->mem_write8(ip, 1, 0x42);         // the interrupt vector
    ASSERT_EQ(int_levels[0], 1);
    ASSERT_NE(k->io_read(ip, SRA), 0u);

    device_cold_reset(dev);
    EXPECT_EQ(int_levels[0], 0);
    EXPECT_EQ(k->io_read(ip, SRA), 0u);
    EXPECT_EQ(k->io_read(ip, ISR_IMR_AB), 0u);
    EXPECT_EQ(k->io_read(ip, MRA), 0u);
    EXPECT_EQ(k->io_read(ip, MRA), 0u);
    EXPECT_EQ(k->int_read(ip, 0), 0u);
    // The mask cleared too: the transmitter enabled again does not raise the line.
    k->io_write(ip, CRA, CR_ENABLE_TX);
    EXPECT_EQ(int_levels[0], 0);

    object_unparent(dev);
    rcu_drain_callbacks();
    object_unref(carrier);
}

// A module on a back end whose pipe is full, removed while its byte waits: the watch goes with it, and the room
// that comes later reaches no freed channel.
TEST(IPOctalState, RemovedModuleLeavesNoTransmitWatch) {
    BigLockGuard lock;
    char dir[32] = "/tmp/ipoctal-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = std::string(dir) + "/p";
    ASSERT_EQ(mkfifo((base + ".in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((base + ".out").c_str(), 0600), 0);
    const int out = open((base + ".out").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(out, 0);
    char block[4096] = {};
    while (::write(out, block, sizeof block) > 0) {
    }
    const std::string id = "ipoctal-pipe";
    ChardevHostdev pipe;
    pipe.device = base;
    zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_PIPE, .u = pipe}, &error_abort);

    auto* carrier = static_cast<TestCarrier*>(zdev_new("ipoctal-test-carrier"));
    IPackCarrierBus* bus = &carrier->bus;
    ipack_bus_setup(bus, sizeof *bus, carrier, 4, nullptr);
    Device* dev = zdev_new("ipoctal232");
    zdev_prop_set_chr(dev, "chardev0", zova_chr_find(id));
    ASSERT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));

    IPackModule* ip = IPACK_DEVICE(dev);
    const IPackDeviceClass* k = IPACK_DEVICE_GET_CLASS(ip);
    k->io_write(ip, CRA, CR_ENABLE_TX);
    // The sources that the byte's write makes are the transmit watch's.
    const guint probe = g_idle_add([](void*) { return gboolean(G_SOURCE_REMOVE); }, nullptr);
    g_source_remove(probe);
    k->io_write(ip, THRA, 'x');
    std::vector<guint> made;
    for (guint tag = probe + 1; tag <= probe + 16; tag++) {
        if (g_main_context_find_source_by_id(nullptr, tag)) {
            made.push_back(tag);
        }
    }
    ASSERT_FALSE(made.empty());
    object_unparent(dev);
    rcu_drain_callbacks();
    for (const guint tag : made) {
        EXPECT_EQ(g_main_context_find_source_by_id(nullptr, tag), nullptr) << tag - probe;
    }
    while (::read(out, block, sizeof block) > 0) {
    }
    for (int i = 0; i < 100; i++) {
        g_main_context_iteration(nullptr, false);
    }
    char c = 0;
    EXPECT_EQ(::read(out, &c, 1), -1);

    zmp_chardev_remove(id, &error_abort);
    object_unref(carrier);
    close(out);
    unlink((base + ".in").c_str());
    unlink((base + ".out").c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace zova
