// The ADS7846 touchscreen controller on an SPI bus: conversions of its fixed and touch channels with their noise,
// the 8-bit mode, words without a start bit, and the pen interrupt that follows touches of the host pointer.

#include <algorithm>

#include "base/vmstate/registry.h"
#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/support/running_machine.h"
#include "ui/input.h"

namespace zova {
namespace {

class Ads7846Test : public ::testing::Test {
protected:
    // Input reaches a machine that runs.
    const RunningMachine running_;
    Ads7846Test() {
        sysbus_realize_and_unref(SYS_BUS_DEVICE(controller), &error_abort);
        bus = SSI_BUS(zdev_get_child_bus(controller, "ssi"));
        line = zova_allocate_irq([this](int, int l) { pen = l; }, 0);
        ts = zdev_new("ads7846");
        ssi_realize_and_unref(ts, bus, &error_abort);
        zdev_connect_gpio_out(ts, 0, line);
    }
    ~Ads7846Test() override {
        if (controller) {
            object_unparent(controller);
        }
        zova_free_irq(line);
    }
    void touch(int x, int y, bool down) {
        zova_input_send_abs(nullptr, INPUT_AXIS_X, x, 0, 0x7fff);
        zova_input_send_abs(nullptr, INPUT_AXIS_Y, y, 0, 0x7fff);
        zova_input_send_btn(nullptr, INPUT_BUTTON_LEFT, down);
        zova_input_batch_end();
    }
    /// A command and the word that clocks its result out.
    uint32_t convert(uint32_t control) {
        const uint32_t first = ssi_transfer(bus, control);
        EXPECT_EQ(ssi_transfer(bus, 0), first);
        return first;
    }

    Device* controller = zdev_new("pl022");
    SSIBus* bus = nullptr;
    Device* ts = nullptr;
    IRQ* line = nullptr;
    int pen = -1;
};

TEST_F(Ads7846Test, ConversionsAndTouches) {
    EXPECT_EQ(pen, -1);                        // set at realize, before it was connected
    EXPECT_EQ(convert(0x80 | 2 << 4), 2000u);  // VBAT: no noise
    EXPECT_EQ(convert(0x80 | 7 << 4), 3000u);  // TEMP1
    EXPECT_EQ(convert(0x80 | 7 << 4 | 0x08), 3000u >> 4);
    // The noise counter steps by 3 at each command: 4 now, and the Y channel adds it XOR 5.
    EXPECT_EQ(convert(0xd0), 0u + (4 ^ 5));
    // Without the start bit the last result comes back.
    EXPECT_EQ(ssi_transfer(bus, 0x50), 0u + (4 ^ 5));

    // A touch, with the noise counter at 7, 2 and 5 for the three reads.
    touch(0, 0, true);
    ASSERT_EQ(pen, 0);
    const int noise_x = 7 ^ 2, noise_z2 = 2 ^ 7, noise_y = 5 ^ 5;
    EXPECT_EQ(convert(0x80 | 1 << 4), uint32_t(3759 + noise_x));
    EXPECT_EQ(convert(0x80 | 4 << 4), uint32_t(601 + noise_z2));
    EXPECT_EQ(convert(0x80 | 5 << 4), uint32_t(200 + noise_y));
    touch(0x4000, 0x4000, true);
    EXPECT_EQ(pen, 0);  // moving does not toggle it
    touch(0x4000, 0x4000, false);
    EXPECT_EQ(pen, 1);
}

// A position past the pointer's scale, as the monitor can send one, reads as the nearest edge of the panel: the
// mirrored X that reaches 0 would divide the Z2 reading by zero.
TEST_F(Ads7846Test, PositionsPastTheScaleReadAsTheEdge) {
    touch(0x7fff + 2735, -5, true);  // noise 3, 6 and 1 for the three reads
    EXPECT_EQ(convert(0x80 | 1 << 4), uint32_t(290 + (3 ^ 2)));
    EXPECT_EQ(convert(0x80 | 4 << 4), uint32_t(600 + 6000 / 290 + (6 ^ 7)));
    EXPECT_EQ(convert(0x80 | 5 << 4), uint32_t(200 + (1 ^ 5)));
    touch(-40000, 0x7fff + 0x100000, true);  // noise 4, 7 and 2
    EXPECT_EQ(convert(0x80 | 1 << 4), uint32_t(3759 + (4 ^ 2)));
    EXPECT_EQ(convert(0x80 | 4 << 4), uint32_t(600 + 6000 / 3759 + (7 ^ 7)));
    EXPECT_EQ(convert(0x80 | 5 << 4), uint32_t(200 + ((3450 * 0x7fff) >> 15) + (2 ^ 5)));
}

TEST_F(Ads7846Test, TheSectionAndThePointerGoWithTheDevice) {
    const auto sections = [this] {
        return std::ranges::count_if(savevm_entries(), [this](const SaveStateEntry& se) { return se.opaque == ts; });
    };
    EXPECT_EQ(sections(), 1);
    object_unparent(controller);
    controller = nullptr;
    EXPECT_EQ(sections(), 0);
    pen = -1;
    touch(0, 0, true);  // reaches no freed device
    EXPECT_EQ(pen, -1);
}

}  // namespace
}  // namespace zova
