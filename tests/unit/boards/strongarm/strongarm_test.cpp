// The StrongARM UART and SSP saved state: a stream whose ring start or length lies outside its FIFO is refused,
// and one at the edges loads. The output pins of the GPIO and peripheral pin controllers.

#include <utility>
#include <vector>

#include "boards/strongarm/strongarm.h"
#include "machine/device/gpio.h"
#include "tests/unit/machine/device/sysbus_fixture.h"

namespace zova {
namespace {

class StrongArmStateTest : public SysBusDeviceTest {
protected:
    /// Saves a fresh device, writes value at each byte given and loads the result back.
    int load_damaged(const char* type, size_t length, size_t at, uint8_t value) {
        dev = sysbus_new(type);
        EXPECT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        EXPECT_EQ(bytes.size(), length);
        bytes.push_back(0);  // the end of the subsections
        bytes.at(at) = value;
        const int result =
            load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
        drop_device();
        return result;
    }
};

TEST_F(StrongArmStateTest, LoadRefusesRingsOutsideTheFifos) {
    struct Case {
        const char* type;
        size_t length;  // of the saved state
        const char* field;
        size_t at;
        uint8_t good, bad;
    };
    // The UART: control, divisor, control 3 and status, the 8-byte transmit ring with its start and length,
    // the 12-entry receive ring with its start and length, the break flag. The SSP: two control words, the
    // status, the 8-entry receive ring, its start and length.
    const Case cases[] = {
        {TYPE_STRONGARM_UART, 42, "tx_start", 13, 7, 8},   {TYPE_STRONGARM_UART, 42, "tx_len", 14, 8, 9},
        {TYPE_STRONGARM_UART, 42, "rx_start", 39, 11, 12}, {TYPE_STRONGARM_UART, 42, "rx_len", 40, 12, 13},
        {TYPE_STRONGARM_SSP, 24, "rx_start", 22, 7, 8},    {TYPE_STRONGARM_SSP, 24, "rx_level", 23, 8, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.field);
        EXPECT_EQ(load_damaged(c.type, c.length, c.at, c.good), 0);
        EXPECT_NE(load_damaged(c.type, c.length, c.at, c.bad), 0);
        EXPECT_NE(load_damaged(c.type, c.length, c.at, 0xff), 0);
    }
}

// A pin set as an output carries its output level; its line is driven when that level changes, and only then.
using StrongArmPinsTest = SysBusDeviceTest;

TEST_F(StrongArmPinsTest, OutputPinsAreDrivenWhenTheirLevelChanges) {
    struct Case {
        const char* type;
        hwaddr direction, set, clear;
        bool clear_writes_the_level;  ///< The peripheral pin controller has one register for the levels.
    };
    for (const Case c :
         {Case{TYPE_STRONGARM_GPIO, 0x04, 0x08, 0x0c, false}, Case{TYPE_STRONGARM_PPC, 0x00, 0x04, 0x04, true}}) {
        SCOPED_TRACE(c.type);
        dev = sysbus_new(c.type);
        ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        mr = sysbus_mmio_get_region(dev, 0);
        std::vector<std::pair<int, int>> driven;
        for (int i = 0; i < 8; i++) {
            irqs.push_back(zova_allocate_irq([&driven](int n, int level) { driven.emplace_back(n, level); }, i));
            zdev_connect_gpio_out(dev, i, irqs.back());
        }
        write(c.set, 0x5);
        EXPECT_TRUE(driven.empty()) << "no pin is an output yet";
        write(c.direction, 0xff);
        using Driven = std::vector<std::pair<int, int>>;
        if (c.clear_writes_the_level) {
            // Levels written while a pin was an input are not kept.
            EXPECT_TRUE(driven.empty());
            write(c.set, 0x5);
        }
        EXPECT_EQ(driven, (Driven{{0, 1}, {2, 1}}));
        driven.clear();
        write(c.clear, c.clear_writes_the_level ? 0x1 : 0x4);
        EXPECT_EQ(driven, (Driven{{2, 0}}));
        driven.clear();
        write(c.direction, 0x1);
        EXPECT_TRUE(driven.empty()) << "the level of no output changed";
        drop_device();
        for (IRQ* irq : irqs) {
            zova_free_irq(irq);
        }
        irqs.clear();
    }
}

}  // namespace
}  // namespace zova
