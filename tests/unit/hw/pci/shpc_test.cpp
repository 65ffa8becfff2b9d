// The standard hot-plug controller of "pci-bridge", driven through its register window in configuration space
// as a guest would.

#include <gtest/gtest.h>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/shpc.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/hotplug.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

// Builds a PCIe host with a bridge at device 2 and plays the guest: config_write and config_read
// use the host's configuration region, and reg_read, reg_write and command reach the controller
// through a select byte and a data dword in the bridge's capability. Functions go on the secondary
// bus, and a cold reset then makes the slot registers show them. Slot n in the helpers is device n
// + 1 on that bus, while a command counts its targets from 1.
constexpr char TYPE_TEST_SHPC_BRIDGE[] = "shpc-test-bridge";
constexpr char TYPE_TEST_CONVENTIONAL[] = "shpc-test-function";

// A standard bridge whose handler refuses to remove a function named "stuck", as a board refuses some devices.
void test_bridge_unplug(Object* bridge, Device* dev, Error** errp) {
    // Returning before shpc_device_unplug_cb leaves the function on the bus, and errp carries the
    // refusal to the caller.
    if (dev->id == "stuck") {
        error_set_msg(errp, "refused");
        return;
    }
    shpc_device_unplug_cb(bridge, dev, errp);
}

void test_bridge_class_init(PCIDeviceClass* k) { HOTPLUG_HANDLER_CLASS(k)->unplug = test_bridge_unplug; }

const TypeRegistration<> test_bridge_type{{
    .name = TYPE_TEST_SHPC_BRIDGE,
    .parent = "pci-bridge",
    .class_init = hook<test_bridge_class_init>,
}};

void test_function_class_init(PCIDeviceClass* k) {
    k->vendor_id = 0x1234;
    k->device_id = 0x0002;
}

const TypeRegistration<PCIDevice> test_function_type{{
    .name = TYPE_TEST_CONVENTIONAL,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<test_function_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

// Offsets in the register set.
constexpr unsigned CMD_CODE = 0x14, CMD_STATUS = 0x16, INT_LOCATOR = 0x18, SERR_INT = 0x20, SEC_BUS = 0x10;
// Four bytes a slot: status in the low half, latched events in byte 2, their masks in byte 3. Slot
// 30 is at 0x24 + 120 = 0x9c.
constexpr unsigned slot_status(int slot) { return 0x24 + 4 * unsigned(slot); }

class ShpcTest : public testing::Test {
protected:
    // Declared first, so the lock is taken before the constructor body touches a device and
    // released after the destructor body has unparented the host.
    struct Lock {
        Lock() { zova_mutex_lock_iothread(); }
        ~Lock() { zova_mutex_unlock_iothread(); }
    } lock;

    ShpcTest() {
        // Page size and memory map are process-wide, but gtest builds a new fixture for each test,
        // so a static initializer sets them up once.
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        PCIDevice* dev = pci_new(PCI_DEVFN(2, 0), TYPE_TEST_SHPC_BRIDGE);
        zdev_prop_set_uint8(dev, "chassis_nr", 1);
        zdev_prop_set_string(dev, "msi", "off");
        pci_realize_and_unref(dev, host->bus, &error_abort);
        bridge = static_cast<PCIBridge*>(dev);
        cap = unsigned(bridge->shpc->cap);
    }
    ~ShpcTest() override { object_unparent(host); }

    // The id and the hotplugged flag have to be set before realize, where plugging happens. The
    // creator's reference is dropped there, so the returned pointer is borrowed; null means that
    // realize failed.
    PCIDevice* add_function(int slot, const char* id = "", bool hotplugged = false, Error** errp = &error_abort) {
        PCIDevice* dev = pci_new(PCI_DEVFN(slot, 0), TYPE_TEST_CONVENTIONAL);
        dev->id = id;
        dev->hotplugged = hotplugged;
        return pci_realize_and_unref(dev, &bridge->sec_bus, errp) ? dev : nullptr;
    }
    void config_write(unsigned reg, uint32_t value, MemOp op) {
        // A function has 4 KiB of the window: device 2, function 0 is devfn 16, so register 0x10
        // is at 0x10010.
        EXPECT_EQ(
            memory_region_io_write(sysbus_mmio_get_region(host, 0), hwaddr(PCI_DEVFN(2, 0)) << 12 | reg, value, op, {}),
            MEMTX_OK);
    }
    uint32_t config_read(unsigned reg) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(host, 0), hwaddr(PCI_DEVFN(2, 0)) << 12 | reg, &value,
                                        MO_32, {}),
                  MEMTX_OK);
        return uint32_t(value);
    }
    // A register dword through DWORD Select and DWORD Data.
    uint32_t reg_read(unsigned offset) {
        // The select byte counts dwords: offset 0x16 selects dword 5 and shifts by 16. Higher
        // bytes stay in the result, so callers mask or cast it.
        config_write(cap + 2, offset / 4, MO_8);
        return config_read(cap + 4) >> (offset % 4 * 8);
    }
    void reg_write(unsigned offset, uint32_t value) {
        // Writes the whole dword and ignores offset % 4, so neighbouring fields are written too.
        config_write(cap + 2, offset / 4, MO_8);
        config_write(cap + 4, value, MO_32);
    }
    // The low nibble of a slot command comes back in the slot's status: bits 0-1 are the state (1
    // power-only, 2 enabled, 3 disabled), bits 2-3 the power LED (1 on, 3 off).
    void command(uint8_t code, uint8_t target) { reg_write(CMD_CODE, uint32_t(code) | uint32_t(target) << 8); }
    uint16_t status(int slot) { return uint16_t(reg_read(slot_status(slot))); }
    uint8_t latch(int slot) { return uint8_t(reg_read(slot_status(slot)) >> 16); }

    GPEXHost* host = nullptr;
    PCIBridge* bridge = nullptr;
    unsigned cap = 0;
};

TEST_F(ShpcTest, ResetShowsTheSlotsThatHoldFunctions) {
    add_function(1);
    add_function(3);
    device_cold_reset(bridge);
    // The 0x0d00 bits are set for an empty slot and clear for an occupied one.
    EXPECT_EQ(status(0), 0x0006);
    EXPECT_EQ(status(1), 0x0d0f);
    EXPECT_EQ(status(2), 0x0006);
    EXPECT_EQ(status(30), 0x0d0f);
    // 31 slots from device 1, with the BAR that holds the set.
    EXPECT_EQ(reg_read(0x0c) & 0xffff, 0x011fu);
    EXPECT_EQ(reg_read(0x0c) >> 16, 0xe001u);
    EXPECT_EQ(shpc_bar_size(bridge), 256u);
}

TEST_F(ShpcTest, CommandsThatTheControllerRefuses) {
    add_function(1);
    device_cold_reset(bridge);
    command(0x41, 0);
    EXPECT_EQ(reg_read(CMD_STATUS) & 0xffff, 0x8u);
    EXPECT_EQ(reg_read(SEC_BUS) & 7, 0u);
    command(0x48, 0);  // power-only for all, while slot 0 is enabled
    EXPECT_EQ(reg_read(CMD_STATUS) & 0xffff, 0x4u);
    EXPECT_EQ(status(1), 0x0d0f);
    command(0x05, 1);  // enabled to power-only
    EXPECT_EQ(reg_read(CMD_STATUS) & 0xffff, 0x4u);
    command(0x02, 0);  // no such target
    EXPECT_EQ(reg_read(CMD_STATUS) & 0xffff, 0x4u);
    command(0x40, 0);
    EXPECT_EQ(reg_read(CMD_STATUS) & 0xffff, 0u);
    // Every command is detected, and interrupts once the guest enables them.
    EXPECT_TRUE(reg_read(SERR_INT) & 0x10000);
    EXPECT_EQ(bridge->irq_state, 0);
    // The zero unmasks interrupts but leaves bit 16, which clears on a written 1, so the event
    // already pending raises the line at once.
    reg_write(SERR_INT, 0);
    EXPECT_EQ(reg_read(INT_LOCATOR) & 1, 1u);
    EXPECT_EQ(bridge->irq_state, 1);
    reg_write(SERR_INT, 0x10000);  // write 1 to clear
    EXPECT_EQ(reg_read(INT_LOCATOR), 0u);
    EXPECT_EQ(bridge->irq_state, 0);
}

TEST_F(ShpcTest, RemovalWaitsForTheGuestToSwitchTheSlotOff) {
    add_function(1, "first");
    device_cold_reset(bridge);
    reg_write(SERR_INT, 0);
    // 0x7b is 0111 1011; the gap is bit 2, the same bit that the button has in the latch byte,
    // 0x04.
    reg_write(slot_status(0), 0x7bu << 24);  // mask every event but the attention button's
    hotplug_handler_unplug_request(bridge, bridge->sec_bus.devices[PCI_DEVFN(1, 0)], &error_abort);
    EXPECT_EQ(latch(0), 0x04);
    EXPECT_NE(bridge->sec_bus.devices[PCI_DEVFN(1, 0)], nullptr);
    // Bit 0 of the locator is for command events, and slot n has bit n + 1.
    EXPECT_EQ(reg_read(INT_LOCATOR) & 2, 2u);
    EXPECT_EQ(bridge->irq_state, 1);
    reg_write(slot_status(0), 0x04 << 16);
    // Disable with the power LED off: the functions go, and the slot reads empty with its MRL open.
    command(0x0f, 1);
    EXPECT_EQ(reg_read(CMD_STATUS) & 0xffff, 0u);
    EXPECT_EQ(bridge->sec_bus.devices[PCI_DEVFN(1, 0)], nullptr);
    EXPECT_EQ(status(0), 0x0d0f);
    EXPECT_EQ(latch(0), 0x09);
    // A hot-plugged function closes the MRL and presses the button.
    reg_write(slot_status(0), 0x1f << 16);
    ASSERT_NE(add_function(1, "second", true), nullptr);
    EXPECT_EQ(latch(0), 0x0d);
    EXPECT_EQ(status(0) & 0x0d00, 0u);
    command(0x06, 1);  // enable with the power LED on
    EXPECT_EQ(status(0), 0x0006);
}

TEST_F(ShpcTest, AFunctionTheHandlerKeepsStaysInItsSlot) {
    add_function(1, "stuck");
    add_function(2, "gone");
    device_cold_reset(bridge);
    command(0x0f, 1);
    command(0x0f, 2);
    EXPECT_NE(bridge->sec_bus.devices[PCI_DEVFN(1, 0)], nullptr);
    // The state follows the command although the handler refused; the empty-slot bits and the
    // latches stay clear because no card left.
    EXPECT_EQ(status(0), 0x000f);  // disabled and off, but still present
    EXPECT_EQ(latch(0), 0);
    EXPECT_EQ(bridge->sec_bus.devices[PCI_DEVFN(2, 0)], nullptr);
    EXPECT_EQ(latch(1), 0x09);
}

TEST_F(ShpcTest, SlotZeroCannotBePlugged) {
    Error* err = nullptr;
    PCIDevice* dev = pci_new(PCI_DEVFN(0, 0), TYPE_TEST_CONVENTIONAL);
    dev->hotplugged = true;
    // Slots start at device 1, so device 0 has none. The failed realize has dropped the reference,
    // and dev must not be used after it.
    EXPECT_FALSE(pci_realize_and_unref(dev, &bridge->sec_bus, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err),
                 "Unsupported PCI slot 0 for standard hotplug controller. Valid slots are between 1 and 31.");
    error_destroy(err);
}

}  // namespace
}  // namespace zova
