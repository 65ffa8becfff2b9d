// The micro:bit two-wire stand-in: the answers of the firmware's sensor probe, and its saved state.

#include <gtest/gtest.h>

#include <vector>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

// Creates the device, resets it and accesses its first memory region directly with 32-bit reads
// and writes. Reads of 0x518 step through a short fixed sequence of answers, a few offsets give
// constant answers, and others store what is written. The device therefore carries two kinds of
// state, the registers and the sequence position, and the tests follow both through reset, saving
// and loading.
class MicrobitI2CTest : public MainLoopTest {
protected:
    SysBusDevice* dev = sysbus_new("microbit.i2c");
    MemoryRegion* mr = nullptr;

    MicrobitI2CTest() {
        sysbus_realize_and_unref(dev, &error_abort);
        device_cold_reset(dev);
        mr = sysbus_mmio_get_region(dev, 0);
    }
    ~MicrobitI2CTest() override { object_unparent(dev); }

    uint32_t read(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(mr, offset, &value, size_memop(4), MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        memory_region_io_write(mr, offset, value, size_memop(4), MEMTXATTRS_UNSPECIFIED);
    }
};

TEST_F(MicrobitI2CTest, ProbeAnswersAndStoredRegisters) {
    std::vector<uint32_t> rxd;
    // Five reads run past the three answers 0x5a, 0x5a, 0x40: the position stays on the last one
    // and does not wrap.
    for (int i = 0; i < 5; i++) {
        rxd.push_back(read(0x518));
    }
    EXPECT_EQ(rxd, (std::vector<uint32_t>{0x5a, 0x5a, 0x40, 0x40, 0x40}));
    // Writing 0 does not change the answer, which stays 1.
    write(0x104, 0);
    EXPECT_EQ(read(0x104), 1u);
    EXPECT_EQ(read(0x108), 1u);
    EXPECT_EQ(read(0x11c), 1u);
    write(0x200, 0xdeadbeef);
    EXPECT_EQ(read(0x200), 0xdeadbeefu);

    device_cold_reset(dev);
    EXPECT_EQ(read(0x200), 0u);
    EXPECT_EQ(read(0x518), 0x5au);
}

TEST_F(MicrobitI2CTest, SavedStateRefusesAPositionPastTheSequence) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    // One read moves the position to 1. After loading, the answers 0x5a and 0x40 prove it was
    // restored, since position 0 would give 0x5a twice.
    read(0x518);
    write(0x10, 7);
    std::vector<uint8_t> saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    // The zero byte ends the subsections, which the loader expects after the fields.
    saved.push_back(0);
    device_cold_reset(dev);
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
    EXPECT_EQ(read(0x10), 7u);
    EXPECT_EQ(read(0x518), 0x5au);
    EXPECT_EQ(read(0x518), 0x40u);
    // The position follows the 1024 registers, big-endian.
    saved[4096 + 3] = 3;
    // Offset 4096 is 1024 registers of 4 bytes, and 3 more reaches the position's low byte. Valid
    // positions are 0 to 2, so 3 must fail.
    EXPECT_LT(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
}

}  // namespace
}  // namespace zova
