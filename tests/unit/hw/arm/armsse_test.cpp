// The SSE subsystem's checks at realize, and the attribution unit that it is for its CPUs.

#include <gtest/gtest.h>

#include "arm/cpu/idau.h"
#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "hw/arm/armsse.h"
#include "machine/device/clock.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds SSE subsystems on an empty board container and checks which error realize reports for a
// bad configuration, and how a subsystem classifies addresses by security. The fixture holds the
// board region and a 20 MHz clock, which make() attaches to a device before realizing it. The
// attribution test bypasses make() and queries a device that is never realized.
class ArmSseTest : public ::testing::Test {
protected:
    // Declared first, so it is taken before the other members are built and released only after
    // the teardown in the destructor.
    BigLockGuard lock;
    MemoryRegion board;
    Clock* clk = nullptr;
    ArmSseTest() {
        memory_region_init_container(&board, nullptr, "armsse-test-board", UINT64_MAX);
        clk = clock_new(object_get_root(), "armsse-test-clk");
        clock_set_hz(clk, 20000000);
    }
    ~ArmSseTest() override {
        object_unparent(clk);
        rcu_drain_callbacks();  // the subsystems unplugged go after a grace period, and hold the board till then
        object_unparent(&board);
    }
    // Returns the device even when realize fails, with the reason in errp; the caller still holds
    // the reference from sysbus_new and must drop it.
    SysBusDevice* make(const char* type, uint32_t width, bool clocks, Error** errp) {
        SysBusDevice* sse = sysbus_new(type);
        object_property_set_link(sse, "memory", &board, &error_abort);
        zdev_prop_set_uint32(sse, "SRAM_ADDR_WIDTH", width);
        if (clocks) {
            zdev_connect_clock_in(sse, "MAINCLK", clk);
            zdev_connect_clock_in(sse, "S32KCLK", clk);
        }
        sysbus_realize(sse, errp);
        return sse;
    }
};

TEST_F(ArmSseTest, RealizeChecksClocksAndBankSize) {
    struct Case {
        const char* type;
        uint32_t width;
        bool clocks;
        const char* message;
    };
    // Each case breaks one rule: width 15 is in range, leaving only the missing clocks, while the
    // others connect both clocks so that the width check decides. 23 exceeds the SSE200 limit but
    // would fit the IoTKit's 24.
    for (const Case& c : {Case{TYPE_SSE200, 15, false, "MAINCLK clock was not connected"},
                          Case{TYPE_SSE200, 23, true, "SRAM_ADDR_WIDTH must be between 1 and 22"},
                          Case{TYPE_IOTKIT, 0, true, "SRAM_ADDR_WIDTH must be between 1 and 24"}}) {
        Error* err = nullptr;
        SysBusDevice* sse = make(c.type, c.width, c.clocks, &err);
        ASSERT_NE(err, nullptr) << c.message;
        EXPECT_STREQ(error_message_text(err), c.message);
        error_destroy(err);
        object_unref(sse);
    }
}

TEST_F(ArmSseTest, OddRegionsAreSecureAndThePrivateBusIsExempt) {
    // The attribution needs no more than the subsystem's own state.
    SysBusDevice* sse = sysbus_new(TYPE_IOTKIT);
    auto check = [sse](uint32_t address) { return IDAU_INTERFACE_GET_CLASS(sse)->check(sse, address); };
    for (uint32_t address : {0x00000000u, 0x20000000u, 0x40000000u}) {
        EXPECT_TRUE(check(address).ns) << std::hex << address;
    }
    for (uint32_t address : {0x10000000u, 0x30000000u, 0x50000000u}) {
        EXPECT_FALSE(check(address).ns) << std::hex << address;
        EXPECT_FALSE(check(address).nsc) << std::hex << address;
    }
    // 0x30000000 >> 28 is 3, an odd region and so secure.
    EXPECT_EQ(check(0x30000000).region, 3);
    EXPECT_TRUE(check(0xe000e000).exempt);
    EXPECT_TRUE(check(0xf0000000).exempt);
    // The first address past the 1 MB private bus at 0xe0000000.
    EXPECT_FALSE(check(0xe0100000).exempt);
    object_unref(sse);
}

}  // namespace
}  // namespace zova
