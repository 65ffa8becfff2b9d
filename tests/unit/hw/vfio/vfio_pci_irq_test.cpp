// The interrupts of vfio-pci against the stand-in VFIO kernel: INTx with its end of interrupt and the windows
// that an INTx switches off, MSI with the kernel's retry, MSI-X with vectors enabled as the guest unmasks them and
// the pending bits, the MSI-X table carved out of the direct windows or relocated, sub-page BARs, and the saved
// configuration state.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/async/loop_hooks.h"
#include "base/async/timer.h"
#include "base/util/host_memory.h"
#include "hw/pci/msix.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/vfio/vfio_pci_fixture.h"

namespace zova {
namespace {

int64_t fake_now_ns = 0;
std::vector<MSIMessage> messages;  ///< What the function signalled, in order.

void record_message(PCIDevice*, MSIMessage msg) { messages.push_back(msg); }

struct VfioPciIrq : VfioPci {
    VfioPciIrq() {
        cpu_clock_hooks.virtual_clock_ns = [] { return fake_now_ns; };
        zova_clock_enable(ZovaClockType::Virtual, true);
        messages.clear();
    }
    ~VfioPciIrq() override { cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns; }

    /// The host kernel signals the eventfd it was given, and the main loop runs its handlers.
    static void host_signal(int fd) {
        ASSERT_GE(fd, 0);
        const uint64_t one = 1;
        ASSERT_EQ(write(fd, &one, sizeof(one)), ssize_t(sizeof(one)));
        for (int i = 0; i < 4; i++) {
            main_loop_wait(true);
        }
    }
    static void advance_ms(int64_t ms) {
        fake_now_ns += ms * SCALE_MS;
        zova_clock_run_all_expired();
    }
    static bool windows_enabled(VFIOPCIDevice* vdev, int bar) {
        for (auto& mmap : vdev->bars[bar].region.mmaps) {
            if (!mmap->mem.enabled) {
                return false;
            }
        }
        return true;
    }
    /// The last VFIO_DEVICE_SET_IRQS calls of one index.
    std::vector<VfioIrqSet> sets_of(uint32_t index) {
        std::vector<VfioIrqSet> out;
        for (const VfioIrqSet& set : kernel.irq_sets) {
            if (set.index == index) {
                out.push_back(set);
            }
        }
        return out;
    }
    /// A function with the given capabilities at 0x50 onwards.
    void with_caps(uint8_t first) {
        kernel.config[PCI_STATUS] = 0x10;
        kernel.config[PCI_CAPABILITY_LIST] = first;
    }
    static void table_write(VFIOPCIDevice* vdev, unsigned vector, unsigned field, uint32_t value) {
        ASSERT_EQ(memory_region_io_write(&vdev->msix_table_mmio, vector * PCI_MSIX_ENTRY_SIZE + field, value, MO_32,
                                         MEMTXATTRS_UNSPECIFIED),
                  MEMTX_OK);
    }
};

TEST_F(VfioPciIrq, IntxIsEndedByTheNextTrappedAccess) {
    kernel.set_bar_size(0, 0x1000);
    kernel.config[PCI_INTERRUPT_PIN] = 2;
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vdev->interrupt, VFIO_INT_INTx);
    EXPECT_EQ(vdev->intx.pin, 1);
    EXPECT_EQ(kernel.irq_fd[VFIO_PCI_INTX_IRQ_INDEX], event_notifier_fd(&vdev->intx.interrupt));
    ASSERT_EQ(vdev->bars[0].region.mmaps.size(), 1u);

    host_signal(kernel.irq_fd[VFIO_PCI_INTX_IRQ_INDEX]);
    EXPECT_TRUE(vdev->intx.pending);
    EXPECT_EQ(vdev->irq_state, 1u << 1);  // INTB
    EXPECT_FALSE(windows_enabled(vdev, 0));
    // The timer finds the interrupt still pending and waits another round.
    advance_ms(1100);
    EXPECT_TRUE(timer_pending(&vdev->intx.mmap_timer));
    EXPECT_FALSE(windows_enabled(vdev, 0));

    // The guest's next access goes through the slow path and ends the interrupt, once.
    kernel.bars[0][4] = 0x77;
    EXPECT_EQ(vfio_region_read(&vdev->bars[0].region, 4, 1), 0x77u);
    EXPECT_FALSE(vdev->intx.pending);
    EXPECT_EQ(vdev->irq_state, 0u);
    EXPECT_EQ(kernel.intx_unmasks, 1);
    vfio_region_write(&vdev->bars[0].region, 4, 0x78, 1);
    EXPECT_EQ(kernel.intx_unmasks, 1);
    advance_ms(1100);
    EXPECT_TRUE(windows_enabled(vdev, 0));

    // A new route for the pin ends an interrupt whose end may have been lost in the change.
    host_signal(kernel.irq_fd[VFIO_PCI_INTX_IRQ_INDEX]);
    for (int pin = 0; pin < PCI_NUM_PINS; pin++) {
        host->irq_num[pin] = 40 + pin;
    }
    pci_bus_fire_intx_routing_notifier(host->bus);
    EXPECT_EQ(vdev->intx.route.mode, PCIINTxRoute::ENABLED);
    EXPECT_GE(vdev->intx.route.irq, 40);
    EXPECT_FALSE(vdev->intx.pending);
    EXPECT_EQ(kernel.intx_unmasks, 2);

    // Removal takes the interrupt away from the kernel.
    object_unparent(vdev);
    unlocked_drain();
    EXPECT_FALSE(kernel.irq_fds.count(VFIO_PCI_INTX_IRQ_INDEX));
    EXPECT_TRUE(kernel.open_fds.empty());
}

// A realize that fails after INTx is enabled takes the interrupt away from the kernel and stops watching it: no
// watch or timer outlives the device that is gone.
TEST_F(VfioPciIrq, RealizeFailingAfterIntxLeavesNothingWatching) {
    kernel.set_bar_size(0, 0x1000);
    kernel.config[PCI_INTERRUPT_PIN] = 1;
    struct Case {
        std::vector<std::pair<const char*, std::string>> props;
        const char* message;
    };
    const Case cases[] = {
        {{{"display", "on"}}, "vfio 0000:01:00.0: vfio: device doesn't support any (known) display method"},
        {{{"xres", "1024"}}, "vfio 0000:01:00.0: xres and yres properties require display=on"},
        {{{"yres", "768"}}, "vfio 0000:01:00.0: xres and yres properties require display=on"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<const char*, std::string>> props = c.props;
        props.emplace_back("host", "0000:01:00.0");
        kernel.irq_sets.clear();
        LocalError err;
        EXPECT_FALSE(add(props, &err));
        EXPECT_STREQ(err.message(), c.message);
        const std::vector<VfioIrqSet> intx = sets_of(VFIO_PCI_INTX_IRQ_INDEX);
        ASSERT_FALSE(intx.empty()) << c.message;  // it was enabled
        EXPECT_FALSE(kernel.irq_fds.count(VFIO_PCI_INTX_IRQ_INDEX)) << c.message;
        EXPECT_TRUE(kernel.open_fds.empty()) << c.message;
    }
}

TEST_F(VfioPciIrq, MsiRetriesWithTheCountTheKernelAllows) {
    kernel.set_bar_size(0, 0x1000);
    kernel.config[PCI_INTERRUPT_PIN] = 1;
    kernel.msi_limit = 2;
    with_caps(0x50);
    put_cap(kernel.config, 0x50, PCI_CAP_ID_MSI, 0, {0x84, 0x00});  // 64-bit, four vectors
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}, {"x-intx-mmap-timeout-ms", "0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vdev->msi_cap_size, 14u);
    vdev->msi_trigger = record_message;

    // Without a timeout, windows that an INTx switched off stay off until INTx is left.
    host_signal(kernel.irq_fd[VFIO_PCI_INTX_IRQ_INDEX]);
    vfio_region_read(&vdev->bars[0].region, 0, 4);
    advance_ms(5000);
    EXPECT_FALSE(windows_enabled(vdev, 0));

    vfio_pci_write_config(vdev, 0x54, 0xfee00000, 4);
    vfio_pci_write_config(vdev, 0x58, 0, 4);
    vfio_pci_write_config(vdev, 0x5c, 0x4000, 2);
    testing::internal::CaptureStderr();
    vfio_pci_write_config(vdev, 0x52, 0x0021, 2);  // enable, four vectors
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("vfio: Error: Failed to enable 4 MSI vectors, retry with 2"), std::string::npos) << printed;
    EXPECT_EQ(vdev->interrupt, VFIO_INT_MSI);
    EXPECT_EQ(vdev->nr_vectors, 2);
    EXPECT_TRUE(windows_enabled(vdev, 0));
    EXPECT_FALSE(kernel.irq_fds.count(VFIO_PCI_INTX_IRQ_INDEX));
    ASSERT_EQ(kernel.irq_fds[VFIO_PCI_MSI_IRQ_INDEX].size(), 2u);
    EXPECT_EQ(kernel.irq_fds[VFIO_PCI_MSI_IRQ_INDEX][1], event_notifier_fd(&vdev->msi_vectors[1].interrupt));
    // The capability is the emulated one.
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x52, 2) & 0x71, 0x21u);

    host_signal(kernel.irq_fds[VFIO_PCI_MSI_IRQ_INDEX][1]);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].address, 0xfee00000u);
    EXPECT_EQ(messages[0].data, 0x4001u);

    // Writing the same control word again changes nothing.
    const size_t calls = kernel.irq_sets.size();
    vfio_pci_write_config(vdev, 0x52, 0x0021, 2);
    EXPECT_EQ(kernel.irq_sets.size(), calls);

    // Leaving MSI returns to INTx.
    vfio_pci_write_config(vdev, 0x52, 0x0000, 2);
    EXPECT_EQ(vdev->interrupt, VFIO_INT_INTx);
    EXPECT_FALSE(kernel.irq_fds.count(VFIO_PCI_MSI_IRQ_INDEX));
    EXPECT_EQ(kernel.irq_fd[VFIO_PCI_INTX_IRQ_INDEX], event_notifier_fd(&vdev->intx.interrupt));
}

TEST_F(VfioPciIrq, WhatTheFunctionOrKernelGetWrongIsContained) {
    // A kernel that answers every MSI enable with as many vectors as asked is not asked for ever.
    kernel.msi_answer = 4;
    with_caps(0x50);
    put_cap(kernel.config, 0x50, PCI_CAP_ID_MSI, 0, {0x0e, 0x00});  // a reserved count: 128 vectors
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(msi_nr_vectors_allocated(vdev), 1u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x52, 2) & 0x0e, 0x0au);  // shown as 32
    vfio_pci_write_config(vdev, 0x52, 0x0021, 2);
    testing::internal::CaptureStderr();
    vfio_pci_write_config(vdev, 0x52, 0x0000, 2);
    vfio_pci_write_config(vdev, 0x52, 0x0021, 2);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("retry with 4"), std::string::npos) << printed;
    EXPECT_NE(printed.find("vfio: Error: Failed to enable MSI"), std::string::npos) << printed;
    EXPECT_EQ(vdev->interrupt, VFIO_INT_NONE);
    EXPECT_TRUE(vdev->msi_vectors.empty());
    object_unparent(vdev);
    unlocked_drain();

    // A pin beyond INTD is no pin.
    kernel.config[PCI_CAPABILITY_LIST] = 0;
    kernel.config[PCI_STATUS] = 0;
    kernel.config[PCI_INTERRUPT_PIN] = 5;
    vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vdev->interrupt, VFIO_INT_NONE);
    object_unparent(vdev);
    unlocked_drain();

    // MSI-X structures in a BAR that does not exist.
    kernel.config[PCI_INTERRUPT_PIN] = 0;
    kernel.set_bar_size(0, 0x4000);
    with_caps(0x60);
    put_cap(kernel.config, 0x60, PCI_CAP_ID_MSIX, 0, {0x03, 0x00});
    struct Case {
        uint32_t table, pba;
        const char* message;
    };
    const Case cases[] = {
        {0x2006, 0x3000, "vfio 0000:01:00.0: hardware reports invalid configuration, MSIX table in BAR 6"},
        {0x2000, 0x3007,
         "vfio 0000:01:00.0: hardware reports invalid configuration, MSIX PBA outside of specified BAR"},
        {0x2002, 0x3000,
         "vfio 0000:01:00.0: failed to add PCI capability 0x11[0xa0]@0x60: hardware reports invalid configuration, "
         "MSIX table or PBA in an unimplemented BAR"},
    };
    for (const Case& c : cases) {
        pci_set_long(&kernel.config[0x64], c.table);
        pci_set_long(&kernel.config[0x68], c.pba);
        EXPECT_FALSE(add({{"host", "0000:01:00.0"}}, &err));
        EXPECT_STREQ(err.message(), c.message);
        err.reset();
    }

    // A realize that fails after INTx was given leaves nothing of it behind.
    kernel.config[PCI_CAPABILITY_LIST] = 0;
    kernel.config[PCI_STATUS] = 0;
    kernel.config[PCI_INTERRUPT_PIN] = 1;
    EXPECT_FALSE(add({{"host", "0000:01:00.0"}, {"display", "on"}}, &err));
    EXPECT_FALSE(kernel.irq_fds.count(VFIO_PCI_INTX_IRQ_INDEX));
    EXPECT_TRUE(kernel.open_fds.empty());
}

TEST_F(VfioPciIrq, MsixVectorsFollowTheGuestsMasks) {
    kernel.set_bar_size(0, 0x10000);
    with_caps(0x60);
    put_cap(kernel.config, 0x60, PCI_CAP_ID_MSIX, 0, {0x0f, 0x00});  // sixteen entries
    pci_set_long(&kernel.config[0x64], 0x2000);                      // table in BAR 0
    pci_set_long(&kernel.config[0x68], 0x8000);                      // pending bits in BAR 0
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    vdev->msi_trigger = record_message;
    // A function without a pin has no interrupt until the guest enables one.
    EXPECT_EQ(vdev->interrupt, VFIO_INT_NONE);
    // The table's page is left out of the direct windows.
    auto& mmaps = vdev->bars[0].region.mmaps;
    ASSERT_EQ(mmaps.size(), 2u);
    EXPECT_EQ(mmaps[0]->offset, 0);
    EXPECT_EQ(mmaps[0]->size, 0x2000u);
    EXPECT_EQ(mmaps[1]->offset, 0x3000);
    EXPECT_EQ(mmaps[1]->size, 0xd000u);
    EXPECT_FALSE(vdev->msix_pba_mmio.enabled);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x64, 4), 0x2000u);

    // Enabled with every vector masked: vector 0 signals a notifier that nothing watches.
    vfio_pci_write_config(vdev, 0x62, 0x8000, 2);
    EXPECT_EQ(vdev->interrupt, VFIO_INT_MSIX);
    ASSERT_EQ(kernel.irq_fds[VFIO_PCI_MSIX_IRQ_INDEX].size(), 1u);
    EXPECT_EQ(kernel.irq_fds[VFIO_PCI_MSIX_IRQ_INDEX][0], event_notifier_fd(&vdev->msi_vectors[0].interrupt));
    host_signal(kernel.irq_fds[VFIO_PCI_MSIX_IRQ_INDEX][0]);
    EXPECT_TRUE(messages.empty());

    // Unmasking vector 3 gives the host four vectors, programmed anew.
    table_write(vdev, 3, 0, 0xfee00000);
    table_write(vdev, 3, 8, 0x33);
    table_write(vdev, 3, 12, 0);
    const auto sets = sets_of(VFIO_PCI_MSIX_IRQ_INDEX);
    ASSERT_GE(sets.size(), 3u);
    EXPECT_EQ(sets[sets.size() - 2].count, 0u);
    EXPECT_EQ(sets.back().count, 4u);
    const std::vector<int32_t> expected{event_notifier_fd(&vdev->msi_vectors[0].interrupt), -1, -1,
                                        event_notifier_fd(&vdev->msi_vectors[3].interrupt)};
    EXPECT_EQ(kernel.irq_fds[VFIO_PCI_MSIX_IRQ_INDEX], expected);
    const int v3 = expected[3];
    host_signal(v3);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data, 0x33u);

    // Fired while masked: pending, and the emulated pending bits are shown.
    table_write(vdev, 3, 12, 1);
    host_signal(v3);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(vdev->msix->pending[0], 1u << 3);
    EXPECT_TRUE(vdev->msix_pba_mmio.enabled);
    EXPECT_EQ(vdev->msix_pba[0], 1u << 3);
    // Unmasked: delivered, and the device's own pending bits come back.
    table_write(vdev, 3, 12, 0);
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(vdev->msix->pending[0], 0u);
    EXPECT_FALSE(vdev->msix_pba_mmio.enabled);
    // Unmasking a vector below the count signals only that one.
    table_write(vdev, 1, 12, 0);
    EXPECT_EQ(sets_of(VFIO_PCI_MSIX_IRQ_INDEX).back().start, 1u);
    EXPECT_EQ(kernel.irq_fds[VFIO_PCI_MSIX_IRQ_INDEX][1], event_notifier_fd(&vdev->msi_vectors[1].interrupt));

    vfio_pci_write_config(vdev, 0x62, 0, 2);
    EXPECT_EQ(vdev->interrupt, VFIO_INT_NONE);
    EXPECT_FALSE(kernel.irq_fds.count(VFIO_PCI_MSIX_IRQ_INDEX));
    EXPECT_TRUE(vdev->msi_vectors.empty());
    object_unparent(vdev);
    unlocked_drain();
    EXPECT_TRUE(kernel.open_fds.empty());
    EXPECT_TRUE(kernel.mmaps.empty());
}

TEST_F(VfioPciIrq, MsixRelocationAndLayoutErrors) {
    struct Case {
        const char* relocation;
        uint32_t pba;
        const char* message;
    };
    const Case cases[] = {
        {"off", 0x10000,
         "vfio 0000:01:00.0: hardware reports invalid configuration, MSIX PBA outside of specified BAR"},
        {"auto", 0x8000, "vfio 0000:01:00.0: No automatic MSI-X relocation available for device 1234:5678"},
        {"bar2", 0x8000, "vfio 0000:01:00.0: Invalid MSI-X relocation BAR 2, I/O port BAR"},
        {"bar1", 0x8000, "vfio 0000:01:00.0: Invalid MSI-X relocation BAR 1, consumed by 64-bit BAR 0"},
    };
    kernel.set_bar_size(0, 0x10000);
    kernel.set_bar_size(2, 0x100);
    pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0], 0x4);      // 64-bit
    pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0 + 8], 0x1);  // I/O
    with_caps(0x60);
    put_cap(kernel.config, 0x60, PCI_CAP_ID_MSIX, 0, {0x0f, 0x00});
    pci_set_long(&kernel.config[0x64], 0x2000);
    for (const Case& c : cases) {
        pci_set_long(&kernel.config[0x68], c.pba);
        LocalError err;
        EXPECT_FALSE(add({{"host", "0000:01:00.0"}, {"x-msix-relocation", c.relocation}}, &err)) << c.relocation;
        EXPECT_STREQ(err.message(), c.message);
    }
    // Indicators 6 and 7 name no BAR, for the table or for the PBA.
    const std::pair<uint32_t, uint32_t> outside[] = {
        {0x2006, 0x8000}, {0x2007, 0x8000}, {0x2000, 0x8006}, {0x2000, 0x8007}};
    for (const auto& [table, pba] : outside) {
        pci_set_long(&kernel.config[0x64], table);
        pci_set_long(&kernel.config[0x68], pba);
        LocalError err;
        EXPECT_FALSE(add({{"host", "0000:01:00.0"}, {"x-msix-relocation", "off"}}, &err)) << table << " " << pba;
        const std::string expected = table & 7 ? "MSIX table in BAR " + std::to_string(table & 7)
                                               : std::string("MSIX PBA outside of specified BAR");
        EXPECT_EQ(std::string(err.message()), "vfio 0000:01:00.0: hardware reports invalid configuration, " + expected);
    }
    pci_set_long(&kernel.config[0x64], 0x2000);
    EXPECT_TRUE(kernel.open_fds.empty());

    // To an unimplemented BAR 4 with BAR 5 free: a 64-bit prefetchable BAR of its own, even for a PBA the
    // function placed wrongly.
    pci_set_long(&kernel.config[0x68], 0x10000);
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}, {"x-msix-relocation", "bar4"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vdev->io_regions[4].size, 0x1000u);
    EXPECT_EQ(vdev->io_regions[4].type, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH);
    EXPECT_EQ(vdev->io_regions[5].size, 0u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x64, 4), 0x4u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x68, 4), 0x104u);
    object_unparent(vdev);
    unlocked_drain();

    // Into an implemented BAR, which doubles and takes them in its upper half.
    pci_set_long(&kernel.config[0x68], 0x8000);
    vdev = add({{"host", "0000:01:00.0"}, {"x-msix-relocation", "bar0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vdev->io_regions[0].size, 0x20000u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x64, 4), 0x10000u);
}

TEST_F(VfioPciIrq, MsixRelocationIntoABarBeyondTheTableOffsetIsRefused) {
    // Grown, the BAR would hold the structures where the capability's 32-bit offset cannot name them, and the
    // table would be shown over the function's own registers at offset 0.
    kernel.bar_size[0] = uint64_t{1} << 32;                 // never accessed, so held by no memory
    pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0], 0x4);  // 64-bit
    with_caps(0x60);
    put_cap(kernel.config, 0x60, PCI_CAP_ID_MSIX, 0, {0x0f, 0x00});
    pci_set_long(&kernel.config[0x64], 0x2000);
    pci_set_long(&kernel.config[0x68], 0x8000);
    LocalError err;
    EXPECT_FALSE(add({{"host", "0000:01:00.0"}, {"x-msix-relocation", "bar0"}, {"x-no-mmap", "on"}}, &err));
    EXPECT_STREQ(err.message(),
                 "vfio 0000:01:00.0: Invalid MSI-X relocation BAR 0, too large for the MSI-X table offset");
    EXPECT_TRUE(kernel.open_fds.empty());
}

TEST_F(VfioPciIrq, SubPageBarCoversItsPageWhereAligned) {
    static_assert(zova_real_host_page_size() == 0x1000);
    kernel.set_bar_size(2, 0x100);
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    VFIOBAR* bar = &vdev->bars[2];
    ASSERT_EQ(bar->region.mmaps.size(), 1u);
    vfio_pci_write_config(vdev, PCI_BASE_ADDRESS_0 + 8, 0x10001000, 4);
    vfio_pci_write_config(vdev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(vdev->io_regions[2].addr, 0x10001000u);
    EXPECT_EQ(memory_region_size(bar->mr), 0x1000u);
    EXPECT_EQ(memory_region_size(bar->region.mem), 0x1000u);
    EXPECT_EQ(memory_region_size(&bar->region.mmaps[0]->mem), 0x1000u);
    // Not page-aligned: the mapping is the BAR's own size again.
    vfio_pci_write_config(vdev, PCI_BASE_ADDRESS_0 + 8, 0x10001100, 4);
    EXPECT_EQ(vdev->io_regions[2].addr, 0x10001100u);
    EXPECT_EQ(memory_region_size(bar->region.mem), 0x100u);
    EXPECT_EQ(memory_region_size(&bar->region.mmaps[0]->mem), 0x100u);
}

TEST_F(VfioPciIrq, SavedConfigurationBringsMsixBack) {
    kernel.set_bar_size(0, 0x10000);
    kernel.config[PCI_INTERRUPT_PIN] = 1;
    with_caps(0x60);
    put_cap(kernel.config, 0x60, PCI_CAP_ID_MSIX, 0, {0x0f, 0x00});
    pci_set_long(&kernel.config[0x64], 0x2000);
    pci_set_long(&kernel.config[0x68], 0x8000);
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    vfio_pci_write_config(vdev, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    vfio_pci_write_config(vdev, 0x62, 0x8000, 2);
    table_write(vdev, 2, 0, 0xfee00000);
    table_write(vdev, 2, 8, 0x22);
    table_write(vdev, 2, 12, 0);
    // The configuration is followed by more of the device's state in the stream.
    const std::vector<uint8_t> saved = saved_bytes([&](ZOVAFile* f) {
        vdev->vbasedev.ops->save_config(&vdev->vbasedev, f);
        zova_file_put_byte(f, 0x5a);
    });
    object_unparent(vdev);
    unlocked_drain();

    // The function on the other side, as it comes out of reset.
    pci_set_word(&kernel.config[0x62], 0x000f);
    pci_set_word(&kernel.config[PCI_COMMAND], 0);
    vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    vdev->msi_trigger = record_message;
    EXPECT_EQ(vdev->interrupt, VFIO_INT_INTx);
    ASSERT_EQ(load_bytes(saved,
                         [&](ZOVAFile* f) {
                             const int ret = vdev->vbasedev.ops->load_config(&vdev->vbasedev, f);
                             EXPECT_EQ(zova_file_get_byte(f), 0x5a);
                             return ret;
                         }),
              0);
    EXPECT_EQ(vdev->interrupt, VFIO_INT_MSIX);
    EXPECT_EQ(vdev->nr_vectors, 3);
    EXPECT_EQ(pci_get_word(&kernel.config[PCI_COMMAND]), PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    host_signal(kernel.irq_fds[VFIO_PCI_MSIX_IRQ_INDEX][2]);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].address, 0xfee00000u);
    EXPECT_EQ(messages[0].data, 0x22u);
    EXPECT_FALSE(kernel.irq_fds.count(VFIO_PCI_INTX_IRQ_INDEX));

    // Leaving MSI-X returns a function with a pin to INTx.
    vfio_pci_write_config(vdev, 0x62, 0, 2);
    EXPECT_EQ(vdev->interrupt, VFIO_INT_INTx);
    EXPECT_EQ(kernel.irq_fd[VFIO_PCI_INTX_IRQ_INDEX], event_notifier_fd(&vdev->intx.interrupt));
}

}  // namespace
}  // namespace zova
