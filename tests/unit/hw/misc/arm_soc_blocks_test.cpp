// The L2 cache controller's register file, the Cortex-A9 and ARM11 snoop control units and the Integrator/CP
// debug block.

#include <gtest/gtest.h>

#include "base/util/error.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

class ArmSocBlocksTest : public MainLoopTest {
protected:
    // dev can be null here, since a test that removes its own device clears the pointer.
    ~ArmSocBlocksTest() override {
        if (dev) {
            object_unparent(dev);
        }
    }
    // With num_cpu 0 the property is not touched, which suits the types used here that are made
    // without a CPU count.
    void make(const char* type, int num_cpu = 0) {
        dev = sysbus_new(type);
        if (num_cpu) {
            zdev_prop_set_uint32(dev, "num-cpu", uint32_t(num_cpu));
        }
        sysbus_realize_and_unref(dev, &error_abort);
        device_cold_reset(dev);
    }
    uint32_t read(hwaddr offset, MemOp op = MO_32) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(dev, 0), offset, &value, op, {}), MEMTX_OK);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value, MemOp op = MO_32) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(dev, 0), offset, value, op, {}), MEMTX_OK);
    }
    SysBusDevice* dev = nullptr;
};

TEST_F(ArmSocBlocksTest, L2x0CacheTypeFollowsTheAuxiliaryControl) {
    make("l2x0");
    EXPECT_EQ(read(0x000), 0x410000c8u);
    EXPECT_EQ(read(0x104), 0x02020000u);  // reset value of the auxiliary control
    // The field at bit 17 is copied to bits 20 and 8 of the cache type. Here it is 1, which adds
    // 0x00100100.
    write(0x104, 0x00020000);
    EXPECT_EQ(read(0x004), 0x1c100100u);  // bits 20 and 8 are already set
    // The field is now 2, which adds 0x00200200. The new bits are ORed onto the old ones, so the
    // result is 0x1c300300 and not 0x1c200200.
    write(0x104, 0x00040000);
    EXPECT_EQ(read(0x004), 0x1c300300u);
    write(0x104, 0);
    EXPECT_EQ(read(0x004), 0x1c300300u);  // the bits stay
    // Only bit 0, the enable, is kept.
    write(0x100, 0xffffffff);
    EXPECT_EQ(read(0x100), 1u);
    write(0xc00, 0x80000001);
    EXPECT_EQ(read(0xc00), 0x80000001u);
    write(0x770, 1);  // a maintenance operation: accepted
    EXPECT_EQ(read(0x770), 0u);
    EXPECT_EQ(read(0x200), 0u);
    device_cold_reset(dev);
    EXPECT_EQ(read(0x100), 0u);
    EXPECT_EQ(read(0xc00), 0u);
    EXPECT_EQ(read(0x004), 0x1c300300u);  // not reset
}

TEST_F(ArmSocBlocksTest, A9ScuReportsTheCpusAndTakesStatusBytes) {
    // The low bits hold the CPU count less one, and bits 4 to 7 have one bit for each CPU. Four
    // CPUs give 0xf0 | 3 = 0xf3, and two give 0x30 | 1 = 0x31.
    for (auto [n, config] : {std::pair{4, 0xf3u}, std::pair{2, 0x31u}, std::pair{1, 0x10u}}) {
        make("a9-scu", n);
        EXPECT_EQ(read(0x04), config) << n;
        object_unparent(dev);
        // Cleared so that the destructor does not unparent the same device a second time.
        dev = nullptr;
    }
    make("a9-scu", 2);
    write(0x00, 0xff);
    EXPECT_EQ(read(0x00), 1u);
    write(0x09, 0x03, MO_8);
    EXPECT_EQ(read(0x08), 3u);
    device_cold_reset(dev);
    EXPECT_EQ(read(0x00), 0u);
    EXPECT_EQ(read(0x08), 3u);  // the power status keeps its value

    // Just outside the accepted range of 1 to 4. Realizing must fail with an error here, so these
    // devices bypass make, which passes error_abort.
    for (uint32_t n : {0u, 5u}) {
        SysBusDevice* bad = sysbus_new("a9-scu");
        zdev_prop_set_uint32(bad, "num-cpu", n);
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(bad, err.out()));
        EXPECT_EQ(std::string(err.message()), "Illegal CPU count: " + std::to_string(n));
    }
}

TEST_F(ArmSocBlocksTest, Arm11ScuAndIntegratorDebug) {
    make("arm11-scu");
    EXPECT_EQ(read(0x04), 0x10u);
    write(0x00, 3);
    EXPECT_EQ(read(0x00), 1u);
    // The configuration register is read-only, but the write still completes as a normal access,
    // as the MEMTX_OK check in write requires.
    write(0x04, 0xff);  // refused
    EXPECT_EQ(read(0x04), 0x10u);
    device_cold_reset(dev);
    EXPECT_EQ(read(0x00), 1u);  // no reset of its own
    object_unparent(dev);

    make("integrator_debug");
    // The block claims 16 MiB of address space although the register written below reads back as
    // zero.
    EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(dev, 0)), 0x1000000u);
    write(0x4, 5);
    EXPECT_EQ(read(0x4), 0u);
}

}  // namespace
}  // namespace zova
