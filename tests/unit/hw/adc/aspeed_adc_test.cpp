// The Aspeed ADC: samples that move at every read, bounds that raise the merged interrupt, the engine control
// rule, the registers an eight-channel engine refuses, 16-bit reads and saved state.

#include "base/zom/object.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

class AspeedAdcTest : public SocTimerTest {
protected:
    ~AspeedAdcTest() override { address_space_teardown(&as); }
    void make(const char* type) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        create(type, 1);
        address_space_setup(&as, mr, "aspeed-adc-test");
        // The engines sit on the system bus, whose reset reaches them.
        for (int i = 0; i < 2; i++) {
            if (Object* engine = object_resolve_path_component(dev, "engine[" + std::to_string(i) + "]")) {
                device_cold_reset(static_cast<Device*>(engine));
            }
        }
    }
    uint32_t rd(hwaddr offset, unsigned size = 4) {
        return size == 2 ? address_space_load_u16_le(&as, offset) : address_space_load_u32_le(&as, offset);
    }
    void wr(hwaddr offset, uint32_t value) { address_space_store_u32_le(&as, offset, value); }
    AddressSpace as;
};

TEST_F(AspeedAdcTest, SamplesBoundsAndInterrupt) {
    make("aspeed.adc-ast2500");
    EXPECT_EQ(rd(0x08), 0xfu);
    EXPECT_EQ(rd(0x0c), 0xfu);
    EXPECT_EQ(rd(0x10), 0x00000000u);
    EXPECT_EQ(rd(0x04), 0x1u);  // bounds 0: every non-zero sample is out
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(rd(0x10), 0x00070005u);
    EXPECT_EQ(rd(0x10), 0x000e000au);
    EXPECT_EQ(rd(0x12, 2), 0x15u);  // the high sample, and both move on
    EXPECT_EQ(rd(0x10), 0x001c0014u);

    // Wide bounds on pair 1: no interrupt from it.
    wr(0x38, 0x03ff0000);
    wr(0x3c, 0x03ff0000);
    rd(0x14);
    rd(0x14);
    EXPECT_EQ(rd(0x04) & 0x2, 0u);

    wr(0x00, 0x1);
    EXPECT_EQ(rd(0x00), 0x101u);
    wr(0x00, 0x120);
    EXPECT_EQ(rd(0x00), 0u);
    wr(0xc4, 0x12345678);
    EXPECT_EQ(rd(0xc4), 0x8u);
    wr(0x30, 0xffffffff);
    EXPECT_EQ(rd(0x30), 0x03ff03ffu);
    wr(0x70, 0xffffffff);
    EXPECT_EQ(rd(0x70), 0x83ff03ffu);
}

TEST_F(AspeedAdcTest, Ast2600EnginesOfEightChannels) {
    make("aspeed.adc-ast2600");
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    EXPECT_EQ(rd(0x120), 0u);
    wr(0x150, 1);
    EXPECT_EQ(rd(0x150), 0u);
    rd(0x1b0);
    // Engine 1's interrupt status goes to bits 8 to 15 of the merge.
    rd(0x110);
    rd(0x110);
    EXPECT_EQ(rd(0x104), 0x1u);
    EXPECT_EQ(levels[0], 1);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_adc_engine_read: engine[1]: data register 4 invalid, only 0...3 valid\n"),
              std::string::npos);
    EXPECT_NE(text.find("aspeed_adc_engine_write: engine[1]: bounds register 8 invalid, only 0...7 valid\n"),
              std::string::npos);
    EXPECT_NE(text.find("aspeed_adc_engine_read: engine[1]: 0xb0\n"), std::string::npos);
}

// A data register read of channel pair n reaches the bounds at 2n + 4: more than sixteen channels, as a global
// property can ask of the engines, reached past the register file.
TEST_F(AspeedAdcTest, AnEngineOfMoreThanSixteenChannelsIsRefused) {
    make("aspeed.adc-ast2500");
    for (const uint32_t channels : {17u, 128u}) {
        SysBusDevice* engine = sysbus_new("aspeed.adc.engine");
        zdev_prop_set_uint32(engine, "nr-channels", channels);
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(engine, err.out()));
        EXPECT_STREQ(err.message(),
                     ("aspeed_adc_engine_realize: Invalid number of channels " + std::to_string(channels)).c_str());
    }
    SysBusDevice* engine = sysbus_new("aspeed.adc.engine");
    zdev_prop_set_uint32(engine, "nr-channels", 16);
    EXPECT_TRUE(sysbus_realize_and_unref(engine, &error_abort));
    object_unparent(engine);
}

}  // namespace
}  // namespace zova
