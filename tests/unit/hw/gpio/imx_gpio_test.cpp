// The i.MX GPIO block: reads of outputs and inputs, level and edge detection, the any-edge selection, the split
// interrupt, the missing EDGE_SEL register and saved state.

#include "machine/device/properties.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr DR = 0x00, GDIR = 0x04, PSR = 0x08, ICR1 = 0x0c, ICR2 = 0x10, IMR = 0x14, ISR = 0x18, EDGE_SEL = 0x1c;

class ImxGpioTest : public GpioDeviceTest {
protected:
    void make(bool edge_sel = true, bool upper = false) {
        create("imx.gpio", 2, 32, [&](SysBusDevice* d) {
            zdev_prop_set_bit(d, "has-edge-sel", edge_sel);
            zdev_prop_set_bit(d, "has-upper-pin-irq", upper);
        });
    }
};

// Every word, with and without EDGE_SEL, with inputs high and low, and the lines after it; the digests were taken
// from the block before its registers became a map.
TEST_F(ImxGpioTest, EveryRegister) {
    for (const auto& [edge_sel, expected] :
         {std::pair{true, 0x6bdba70491ab9c95u}, std::pair{false, 0x44f7f07df0a38c6bu}}) {
        drop_device();
        make(edge_sel);
        set_input(1, 1);
        set_input(30, 1);
        std::string text = register_sweep_transcript({
            .size = 0x40,
            .region = mr,
            .reset = [this] { device_cold_reset(dev); },
        });
        text += line_levels();
        EXPECT_EQ(register_sweep_digest(text), expected) << edge_sel;
    }
}

TEST_F(ImxGpioTest, OutputsReadBackDrAndInputsTheirPad) {
    make();
    EXPECT_EQ(memory_region_size(mr), 0x20u);
    EXPECT_FALSE(memory_region_access_ok(mr, DR, 2, false, MEMTXATTRS_UNSPECIFIED));
    set_input(0, 1);
    set_input(1, 1);
    write(DR, 0x6);  // line 1 and 2
    write(GDIR, 0x6);
    EXPECT_EQ(out_levels[1], 1);
    EXPECT_EQ(out_levels[2], 1);
    EXPECT_EQ(out_levels[3], -2);  // inputs are never driven
    EXPECT_EQ(read(DR), 0x7u);     // line 0 from the pad, 1 and 2 from DR
    EXPECT_EQ(read(PSR), 0x1u);    // PSR hides the outputs
    write(DR, 0x0);
    EXPECT_EQ(out_levels[1], 0);
    EXPECT_EQ(read(DR), 0x1u);
}

TEST_F(ImxGpioTest, LevelAndEdgeDetection) {
    make();
    write(IMR, 0xffffffff);
    // Re-evaluation fires every low-level input at 0: after ICR2, lines 0-15 still are.
    write(ICR2, 0x55555555);
    EXPECT_EQ(read(ISR), 0xffffu);
    // Line 0 high level, line 1 rising edge, line 2 falling edge, the rest high level.
    write(ICR1, 0x55555540 | 1 << 0 | 2 << 2 | 3 << 4);
    write(ISR, 0xffffffff);
    EXPECT_EQ(read(ISR), 0u);
    EXPECT_EQ(irq_levels[0], 0);

    // A level-high input held at 1 cannot be cleared.
    set_input(0, 1);
    EXPECT_EQ(read(ISR), 0x1u);
    EXPECT_EQ(irq_levels[0], 1);
    write(ISR, 0x1);
    EXPECT_EQ(read(ISR), 0x1u);
    set_input(0, 0);
    write(ISR, 0x1);
    EXPECT_EQ(read(ISR), 0u);

    // Rising edge: 0, 1, 1 fires once.
    set_input(1, 1);
    EXPECT_EQ(read(ISR), 0x2u);
    write(ISR, 0x2);
    set_input(1, 1);
    EXPECT_EQ(read(ISR), 0u);
    set_input(1, 0);  // a falling edge on a rising-edge line
    EXPECT_EQ(read(ISR), 0u);

    // Falling edge.
    set_input(2, 1);
    EXPECT_EQ(read(ISR), 0u);
    set_input(2, 0);
    EXPECT_EQ(read(ISR), 0x4u);
    write(ISR, 0x4);
    EXPECT_EQ(irq_levels[0], 0);
}

TEST_F(ImxGpioTest, EdgeSelectAndOutputsRaiseNothingOrAnyEdge) {
    make();
    write(ICR1, 0x55555555);  // high level everywhere
    write(ICR2, 0x55555555);
    write(IMR, 0x3);
    write(EDGE_SEL, 0x1);
    EXPECT_EQ(read(EDGE_SEL), 0x1u);
    set_input(0, 1);
    EXPECT_EQ(read(ISR) & 1, 1u);
    write(ISR, 0x1);
    EXPECT_EQ(read(ISR) & 1, 0u);  // held at 1, but only changes count
    set_input(0, 0);
    EXPECT_EQ(read(ISR) & 1, 1u);
    write(ISR, 0xffffffff);
    // An output line raises nothing whatever its settings.
    write(GDIR, 0x2);
    write(EDGE_SEL, 0x3);
    set_input(1, 1);
    set_input(1, 0);
    write(ICR1, 0x55555555);
    EXPECT_EQ(read(ISR) & 2, 0u);
    EXPECT_EQ(irq_levels[0], 0);
}

TEST_F(ImxGpioTest, UpperPinsRaiseTheSecondInterrupt) {
    for (bool upper : {false, true}) {
        SCOPED_TRACE(upper);
        make(true, upper);
        write(ICR1, 0x55555555);  // high level, pin 20 rising
        write(ICR2, (0x55555555 & ~0x300u) | 2u << 8);
        write(ISR, 0xffffffff);
        write(IMR, 1u << 20);
        set_input(20, 1);
        EXPECT_EQ(read(ISR), 1u << 20);
        EXPECT_EQ(irq_levels[0], upper ? 0 : 1);
        EXPECT_EQ(irq_levels[1], upper ? 1 : 0);
        drop_device();
    }
}

TEST_F(ImxGpioTest, MissingEdgeSelAndBadOffsetsAreLogged) {
    make(false);
    log.start(LOGMASK_GUEST_ERRORS);
    write(EDGE_SEL, 0x1);
    EXPECT_EQ(read(EDGE_SEL), 0u);
    write(PSR, 0x1);
    EXPECT_EQ(read(PSR), 0u);
    EXPECT_EQ(log.take(), "[imx.gpio]imx_gpio_write: EDGE_SEL register not present on this version of GPIO device\n"
                          "[imx.gpio]imx_gpio_read: EDGE_SEL register not present on this version of GPIO device\n"
                          "[imx.gpio]imx_gpio_write: Bad register at offset 0x8\n");
}

TEST_F(ImxGpioTest, StateSurvivesSaveAndLoad) {
    make();
    write(ICR2, 0xeeeeaaaa);  // edges everywhere
    write(ICR1, 0xaaaaaaaa);
    write(ISR, 0xffffffff);
    write(GDIR, 0xf0);
    write(DR, 0x30);
    write(IMR, 0x100);
    write(EDGE_SEL, 0x40000);
    set_input(8, 1);
    save_reset_load();
    EXPECT_EQ(read(ICR2), 0xeeeeaaaau);
    EXPECT_EQ(read(ICR1), 0xaaaaaaaau);
    EXPECT_EQ(read(GDIR), 0xf0u);
    EXPECT_EQ(read(DR), 0x130u);
    EXPECT_EQ(read(IMR), 0x100u);
    EXPECT_EQ(read(ISR), 0x100u);
    EXPECT_EQ(read(EDGE_SEL), 0x40000u);
}

}  // namespace
}  // namespace zova
