// The PCI VGA cards' description of themselves in the firmware tables, the sleep states they offer, and what a
// card leaves behind when it goes.

#include <gtest/gtest.h>

#include "tests/unit/base/async/loop_fixture.h"

#include <algorithm>
#include <string>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "hw/acpi/acpi_dev_interface.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/memory/target_page.h"
#include "schema/run_state_fwd.h"

namespace zova {
namespace {

class VgaPciTest : public MainLoopTest {
protected:
    VgaPciTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
    }
    ~VgaPciTest() override { object_unparent(host); }

    GPEXHost* host = nullptr;
};

TEST_F(VgaPciTest, SleepStateMethods) {
    PCIDevice* dev = pci_new(PCI_DEVFN(2, 0), "secondary-vga");
    pci_realize_and_unref(dev, host->bus, &error_abort);
    init_aml_allocator();
    Aml* scope = aml_scope_block("S%.02X", 0x10);
    ACPI_DEV_AML_IF_GET_CLASS(dev)->build_dev_aml(dev, scope);
    const std::string bytes(scope->buf.begin(), scope->buf.end());
    free_aml_allocator();
    // Each is a method without arguments that returns 0 (ZeroOp), as the card is not a QXL one.
    for (const char* name : {"_S1D", "_S2D", "_S3D"}) {
        EXPECT_NE(bytes.find(std::string(name) + std::string("\x00\xa4\x00", 3)), std::string::npos) << name;
    }
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\x14'), 3);  // three MethodOps
}

// The primary card's system reset handler and legacy window go with it, whether it is removed or its realize
// fails after they were set up (here at its option ROM); the reset would otherwise reach a freed card.
TEST_F(VgaPciTest, APrimaryCardThatGoesLeavesNoResetHandler) {
    PCIDevice* dev = pci_new(PCI_DEVFN(2, 0), "VGA");
    pci_realize_and_unref(dev, host->bus, &error_abort);
    object_unparent(dev);

    dev = pci_new(PCI_DEVFN(2, 0), "VGA");
    zdev_prop_set_string(dev, "romfile", "no-such-vga-rom.bin");
    LocalError err;
    EXPECT_FALSE(pci_realize_and_unref(dev, host->bus, err.out()));
    EXPECT_STREQ(err.message(), "failed to find romfile \"no-such-vga-rom.bin\"");
    rcu_drain_callbacks();

    // A card in the same slot takes the legacy window again.
    dev = pci_new(PCI_DEVFN(2, 0), "VGA");
    pci_realize_and_unref(dev, host->bus, &error_abort);
    zova_devices_reset(ShutdownCause::SHUTDOWN_CAUSE_GUEST_RESET);
    object_unparent(dev);
    rcu_drain_callbacks();
    zova_devices_reset(ShutdownCause::SHUTDOWN_CAUSE_GUEST_RESET);
}

}  // namespace
}  // namespace zova
