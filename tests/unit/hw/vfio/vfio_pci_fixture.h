// The vfio-pci tests' fixture: a PCI Express host bridge, the stand-in VFIO kernel with an emulated function
// that the tests shape before they add a device, and the way to add one.

#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "hw/pci/msi.h"
#include "hw/pci_host/gpex.h"
#include "hw/vfio/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/host/vfio/fake_vfio_kernel.h"

namespace zova {

struct VfioPci : testing::Test {
    BigLockGuard lock;
    FakeVfioKernel kernel;
    GPEXHost* host;
    bool saved_msi_nonbroken = msi_nonbroken;

    VfioPci() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        if (!zova_get_aio_context()) {
            main_loop_setup(&error_abort);
        }
        msi_nonbroken = true;  // as a machine with an MSI controller has it
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        kernel.config.resize(PCIE_CONFIG_SPACE_SIZE);
        kernel.bar_size = {0, 0, 0, 0, 0, 0};
        for (auto& bar : kernel.bars) {
            bar.clear();
        }
        pci_set_word(&kernel.config[PCI_VENDOR_ID], 0x1234);
        pci_set_word(&kernel.config[PCI_DEVICE_ID], 0x5678);
        pci_set_word(&kernel.config[PCI_COMMAND], 0x0006);
        kernel.config[PCI_HEADER_TYPE] = 0x80;
        pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0], 0xfe000000);
        pci_set_long(&kernel.config[PCI_ROM_ADDRESS], 0xfd000001);
    }
    ~VfioPci() override {
        object_unparent(host);
        unlocked_drain();
        msi_nonbroken = saved_msi_nonbroken;
    }

    /// Lets the deferred releases of address spaces run, which drop the last references of removed devices.
    static void unlocked_drain() { rcu_drain_callbacks(); }

    /// Creates and realizes a device with the given properties; null on failure, with the error in `err`.
    VFIOPCIDevice* add(std::vector<std::pair<const char*, std::string>> props, LocalError* err, int devfn = -1) {
        PCIDevice* dev = pci_new(devfn, TYPE_VFIO_PCI);
        for (auto& [name, value] : props) {
            EXPECT_TRUE(object_property_parse(dev, name, value.c_str(), &error_abort));
        }
        if (!pci_realize_and_unref(dev, host->bus, err->out())) {
            object_unparent(dev);  // The bus held it; a failed device closes what it opened when it goes.
            unlocked_drain();
            return nullptr;
        }
        return static_cast<VFIOPCIDevice*>(dev);
    }
};

/// Places a standard capability with the given body bytes after its id and next pointer.
inline void put_cap(std::vector<uint8_t>& config, uint8_t pos, uint8_t id, uint8_t next, std::vector<uint8_t> body) {
    config[pos] = id;
    config[pos + 1] = next;
    std::copy(body.begin(), body.end(), config.begin() + pos + 2);
}

}  // namespace zova
