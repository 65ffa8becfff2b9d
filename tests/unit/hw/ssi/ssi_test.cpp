// The SSI bus: which peripherals a word reaches by their chip selects, and the OR of their answers.

#include <gtest/gtest.h>

#include <vector>

#include "base/util/error.h"
#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

/// Answers each word with its own mark, and records what it saw.
struct TestPeripheral : SSIPeripheral {
    uint32_t mark = 0;
    std::vector<uint32_t> words;
    std::vector<bool> cs_changes;
};

void test_realize(SSIPeripheral*, Error**) {}

uint32_t test_transfer(SSIPeripheral* dev, uint32_t value) {
    auto* s = static_cast<TestPeripheral*>(dev);
    s->words.push_back(value);
    return s->mark;
}

void test_set_cs(SSIPeripheral* dev, bool level) { static_cast<TestPeripheral*>(dev)->cs_changes.push_back(level); }

template <SSICSMode mode>
void test_class_init(SSIPeripheralClass* spc) {
    spc->realize = test_realize;
    spc->transfer = test_transfer;
    spc->set_cs = test_set_cs;
    spc->cs_polarity = mode;
}

const TypeRegistration<TestPeripheral, SSIPeripheralClass> cs_low_type{
    {.name = "test-ssi-cs-low", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<test_class_init<SSI_CS_LOW>>}};
const TypeRegistration<TestPeripheral, SSIPeripheralClass> cs_high_type{
    {.name = "test-ssi-cs-high", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<test_class_init<SSI_CS_HIGH>>}};
const TypeRegistration<TestPeripheral, SSIPeripheralClass> cs_none_type{
    {.name = "test-ssi-cs-none", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<test_class_init<SSI_CS_NONE>>}};

class SsiTest : public ::testing::Test {
protected:
    // A controller with its bus.
    Device* controller = zdev_new("pl022");
    SSIBus* bus = nullptr;
    SsiTest() {
        sysbus_realize_and_unref(SYS_BUS_DEVICE(controller), &error_abort);
        bus = SSI_BUS(zdev_get_child_bus(controller, "ssi"));
    }
    ~SsiTest() override { object_unparent(controller); }
    TestPeripheral* add(const char* type, uint32_t mark) {
        auto* p = static_cast<TestPeripheral*>(ssi_create_peripheral(bus, type));
        p->mark = mark;
        return p;
    }
};

TEST_F(SsiTest, ChipSelectsChooseWhoAnswers) {
    EXPECT_EQ(ssi_transfer(bus, 0x55), 0u);  // nobody there
    TestPeripheral* low = add("test-ssi-cs-low", 0x01);
    TestPeripheral* high = add("test-ssi-cs-high", 0x10);
    TestPeripheral* none = add("test-ssi-cs-none", 0x100);
    EXPECT_TRUE(zdev_get_named_gpio_list(none, SSI_GPIO_CS)->in.empty());  // no chip select of its own
    // At first every line is low: the active-low peripheral and the one without a select answer.
    EXPECT_EQ(ssi_transfer(bus, 0xa), 0x101u);
    zova_set_irq(zdev_get_gpio_in_named(low, SSI_GPIO_CS, 0), 1);
    zova_set_irq(zdev_get_gpio_in_named(high, SSI_GPIO_CS, 0), 5);  // any level that is not 0 is high
    zova_set_irq(zdev_get_gpio_in_named(high, SSI_GPIO_CS, 0), 1);  // unchanged: set_cs is not called again
    EXPECT_EQ(ssi_transfer(bus, 0xb), 0x110u);
    EXPECT_EQ(low->words, std::vector<uint32_t>{0xa});
    EXPECT_EQ(high->words, std::vector<uint32_t>{0xb});
    EXPECT_EQ((none->words), (std::vector<uint32_t>{0xa, 0xb}));
    EXPECT_EQ(low->cs_changes, std::vector<bool>{true});
    EXPECT_EQ(high->cs_changes, std::vector<bool>{true});
}

}  // namespace
}  // namespace zova
