// The user-space VFIO driver against a stand-in kernel: opening and its failures, the two kinds of DMA
// mapping and the I/O address space they share, BAR mappings and interrupts.

#include "host/vfio/vfio_helpers.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>

#include "base/async/event_notifier.h"
#include "base/util/error.h"
#include "machine/memory/ram_block.h"
#include "tests/unit/host/vfio/fake_vfio_kernel.h"

namespace zova {
namespace {

constexpr const char* DEVICE = "0000:01:00.0";
constexpr size_t PAGE = 4096;

void* host_at(uintptr_t address) { return reinterpret_cast<void*>(address); }

struct Opened {
    FakeVfioKernel kernel;
    ZovaVfioState* s = nullptr;

    void open() {
        LocalError err;
        s = zova_vfio_open_pci(DEVICE, err.out());
        ASSERT_TRUE(s) << err.message();
    }
    ~Opened() { zova_vfio_close(s); }
};

TEST(VfioHelpers, OpenEnablesBusMasteringAndCloseReleasesEverything) {
    FakeVfioKernel kernel;
    kernel.config[4] = 0x02;  // memory space already on
    LocalError err;
    ZovaVfioState* s = zova_vfio_open_pci(DEVICE, err.out());
    ASSERT_TRUE(s) << err.message();
    EXPECT_EQ(kernel.command(), 0x06);
    EXPECT_EQ(kernel.opened, (std::vector<std::string>{"/dev/vfio/vfio", "/dev/vfio/17"}));
    EXPECT_EQ(s->bar_region_info[2].size, 0x1000u);
    EXPECT_EQ(s->config_region_info.offset, uint64_t(7) << FakeVfioKernel::REGION_SHIFT);
    EXPECT_TRUE(ram_block_discard_disabled_any());
    zova_vfio_close(s);
    EXPECT_TRUE(kernel.open_fds.empty());
    EXPECT_EQ(kernel.resets, 1);
    EXPECT_FALSE(ram_block_discard_disabled_any());
}

TEST(VfioHelpers, OpenFailuresLeaveNothingOpen) {
    struct Case {
        const char* expected;
        void (*setup)(FakeVfioKernel&);
    };
    const Case cases[] = {
        {"Invalid VFIO version", [](FakeVfioKernel& k) { k.api_version = 1; }},
        {"VFIO IOMMU Type1 is not supported", [](FakeVfioKernel& k) { k.type1 = false; }},
        {"Failed to find iommu group number", [](FakeVfioKernel& k) { k.group_link = "17"; }},
        {"Failed to get VFIO group status: Permission denied",
         [](FakeVfioKernel& k) { k.fail[VFIO_GROUP_GET_STATUS] = EACCES; }},
        {"VFIO group is not viable", [](FakeVfioKernel& k) { k.group_flags = 0; }},
        {"Failed to add group to VFIO container: Device or resource busy",
         [](FakeVfioKernel& k) { k.fail[VFIO_GROUP_SET_CONTAINER] = EBUSY; }},
        {"Failed to set VFIO IOMMU type: Invalid argument", [](FakeVfioKernel& k) { k.fail[VFIO_SET_IOMMU] = EINVAL; }},
        {"Failed to get IOMMU info: Invalid argument", [](FakeVfioKernel& k) { k.fail[VFIO_IOMMU_GET_INFO] = EINVAL; }},
        {"Failed to get device info: Invalid argument",
         [](FakeVfioKernel& k) { k.fail[VFIO_DEVICE_GET_INFO] = EINVAL; }},
        {"Invalid device regions", [](FakeVfioKernel& k) { k.num_regions = 7; }},
        {"Failed to get config region info: Invalid argument",
         [](FakeVfioKernel& k) { k.fail[VFIO_DEVICE_GET_REGION_INFO] = EINVAL; }},
        // A configuration space too small to hold the command register.
        {"Failed to enable bus mastering: Invalid argument", [](FakeVfioKernel& k) { k.config.resize(4); }},
    };
    for (const Case& c : cases) {
        FakeVfioKernel kernel;
        c.setup(kernel);
        kernel.opened.clear();
        LocalError err;
        EXPECT_EQ(zova_vfio_open_pci(DEVICE, err.out()), nullptr) << c.expected;
        EXPECT_STREQ(err.message(), c.expected);
        EXPECT_TRUE(kernel.open_fds.empty()) << c.expected;
        EXPECT_FALSE(ram_block_discard_disabled_any()) << c.expected;
    }

    FakeVfioKernel kernel;
    LocalError err;
    EXPECT_EQ(zova_vfio_open_pci("0000:02:00.0", err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Failed to find iommu group sysfs path: No such file or directory");
    EXPECT_TRUE(kernel.open_fds.empty());
}

TEST(VfioHelpers, OpenFailsWhenTheContainerIsMissing) {
    FakeVfioKernel kernel;
    kernel.open_fds.insert(FakeVfioKernel::CONTAINER_FD);  // taken: the stand-in refuses a second open
    LocalError err;
    EXPECT_EQ(zova_vfio_open_pci(DEVICE, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Failed to open /dev/vfio/vfio: No such file or directory");
    kernel.open_fds.clear();
}

TEST(VfioHelpers, FixedMappingsRiseFromTheBottomAndTemporaryOnesFallFromTheTop) {
    Opened o;
    ASSERT_NO_FATAL_FAILURE(o.open());
    // Guest RAM that the process holds already is mapped at the bottom when the device opens.
    const uint64_t bottom = o.s->low_water_mark;
    const size_t ram = o.s->mappings.size();
    uint64_t iova = 0;
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x7000000), PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, bottom);
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x5000000), PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, bottom + 0x1000);
    // Kept sorted by host address.
    ASSERT_EQ(o.s->mappings.size(), ram + 2);
    EXPECT_EQ(o.s->mappings[0].host, host_at(0x5000000));

    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x9000000), PAGE, true, &iova, nullptr), 0);
    EXPECT_EQ(iova, ZOVA_VFIO_IOVA_MAX - PAGE);
    EXPECT_EQ(o.s->mappings.size(), ram + 2);
    EXPECT_EQ(o.kernel.dma.size(), ram + 3);

    // An address inside a fixed mapping reuses it.
    const size_t before = o.kernel.dma.size();
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x7000000 + 0), PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, bottom);
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0xa000000), 4 * PAGE, false, &iova, nullptr), 0);
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0xa000000 + 2 * PAGE), PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, bottom + 0x2000 + 2 * PAGE);
    EXPECT_EQ(o.kernel.dma.size(), before + 1);

    // Removing a fixed mapping never gives its addresses back.
    zova_vfio_dma_unmap(o.s, host_at(0x5000000 + 100));
    EXPECT_EQ(o.kernel.unmaps.back(), std::make_pair(bottom + 0x1000, uint64_t(PAGE)));
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x5000000), PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, bottom + 0x6000);
    zova_vfio_dma_unmap(o.s, nullptr);
}

TEST(VfioHelpers, FixedMappingSkipsToTheNextRange) {
    // The open maps the RAM that the process has (some cases keep a device for all the others) into a range of
    // its own below the case's ranges, which that RAM fills.
    uint64_t ram = 0;
    for (const RAMBlock* block : ram_blocks()) {
        ram += block->host ? block->max_length : 0;
    }
    const uint64_t base = ram ? (ZOVA_VFIO_IOVA_MIN + ram + 0xfffffff) & ~uint64_t{0xfffffff} : 0;
    Opened o;
    o.kernel.iova_ranges = {{base + 0x10000, base + 0x12fff}, {base + 0x100000, base + 0x1fffff}};
    if (ram) {
        o.kernel.iova_ranges.insert(o.kernel.iova_ranges.begin(), {ZOVA_VFIO_IOVA_MIN, ZOVA_VFIO_IOVA_MIN + ram - 1});
    }
    ASSERT_NO_FATAL_FAILURE(o.open());
    ASSERT_EQ(o.s->usable_iova_ranges.size(), ram ? 3u : 2u);
    uint64_t iova = 0;
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x1000000), 2 * PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, base + 0x10000);
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x2000000), 2 * PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, base + 0x100000);
    // The page left in the first range stays unused.
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x3000000), PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, base + 0x102000);
    // Temporary mappings come from the top of the last range.
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x4000000), PAGE, true, &iova, nullptr), 0);
    EXPECT_EQ(iova, base + 0x1ff000);

    LocalError err;
    EXPECT_EQ(zova_vfio_dma_map(o.s, host_at(0x5000000), 0x200000, false, &iova, err.out()), -ENOMEM);
    EXPECT_STREQ(err.message(), "iova exhausted (water mark reached)");
}

TEST(VfioHelpers, AFixedMappingNeverReachesTheTemporaryOnes) {
    Opened o;
    o.kernel.iova_ranges = {{0x10000, 0x1ffff}, {0x100000, 0x10ffff}};
    ASSERT_NO_FATAL_FAILURE(o.open());
    uint64_t iova = 0;
    // The temporary mappings take the whole of the second range.
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x1000000), 16 * PAGE, true, &iova, nullptr), 0);
    EXPECT_EQ(iova, 0x100000u);
    // Too big for the first range, and nothing of the second is left.
    LocalError err;
    EXPECT_EQ(zova_vfio_dma_map(o.s, host_at(0x2000000), 17 * PAGE, false, &iova, err.out()), -ENOMEM);
    EXPECT_STREQ(err.message(), "fixed iova range not found");
    // The failed search gave up none of the first range.
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x3000000), 16 * PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, 0x10000u);
    EXPECT_EQ(o.kernel.dma.size(), 2u);
}

TEST(VfioHelpers, TemporaryMappingsFallFromTheTopOfARangeThatEndsAtTheTopOfTheSpace) {
    // The layout an x86 host's IOMMU reports: everything but the interrupt window, the last range running to the
    // top of the 64-bit space.
    Opened o;
    o.kernel.iova_ranges = {{0x10000, 0xfedfffff}, {0xfef00000, UINT64_MAX}};
    ASSERT_NO_FATAL_FAILURE(o.open());
    uint64_t iova = 0;
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x1000000), PAGE, true, &iova, nullptr), 0);
    EXPECT_EQ(iova, ZOVA_VFIO_IOVA_MAX - PAGE);
    EXPECT_EQ(o.s->high_water_mark, ZOVA_VFIO_IOVA_MAX - PAGE);
    // The fixed mappings keep the room below it.
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x2000000), PAGE, false, &iova, nullptr), 0);
    EXPECT_LT(iova, ZOVA_VFIO_IOVA_MAX - PAGE);
}

TEST(VfioHelpers, ATemporarySearchThatFailsLeavesTheFixedMappingsTheirRoom) {
    Opened o;
    o.kernel.iova_ranges = {{0x10000, 0x1ffff}, {0x100000, 0x13ffff}};
    ASSERT_NO_FATAL_FAILURE(o.open());
    uint64_t iova = 0;
    LocalError err;
    // Larger than either range.
    EXPECT_EQ(zova_vfio_dma_map(o.s, host_at(0x1000000), 70 * PAGE, true, &iova, err.out()), -ENOMEM);
    EXPECT_STREQ(err.message(), "temporary iova range not found");
    EXPECT_EQ(o.s->high_water_mark, ZOVA_VFIO_IOVA_MAX);
    // Too big for the first range: the second is still the fixed mappings' to take.
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x2000000), 17 * PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, 0x100000u);
}

TEST(VfioHelpers, ExhaustedSpaceComesBackWhenTheTemporaryMappingsAreReset) {
    Opened o;
    o.kernel.iova_ranges = {{0x10000, 0x1ffff}};
    ASSERT_NO_FATAL_FAILURE(o.open());
    uint64_t iova = 0;
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x1000000), 8 * PAGE, true, &iova, nullptr), 0);
    EXPECT_EQ(iova, 0x18000u);
    LocalError err;
    EXPECT_EQ(zova_vfio_dma_map(o.s, host_at(0x2000000), 9 * PAGE, false, &iova, err.out()), -ENOMEM);
    EXPECT_STREQ(err.message(), "iova exhausted (water mark reached)");
    err.reset();

    ASSERT_EQ(zova_vfio_dma_reset_temporary(o.s), 0);
    EXPECT_EQ(o.s->high_water_mark, ZOVA_VFIO_IOVA_MAX);
    EXPECT_EQ(o.kernel.unmaps.back(), std::make_pair(uint64_t(0x18000), ZOVA_VFIO_IOVA_MAX - 0x18000));
    EXPECT_TRUE(o.kernel.dma.empty());
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x2000000), 9 * PAGE, false, &iova, nullptr), 0);
    EXPECT_EQ(iova, 0x10000u);

    // Too big for what is left of the only range.
    EXPECT_EQ(zova_vfio_dma_map(o.s, host_at(0x3000000), 8 * PAGE, false, &iova, err.out()), -ENOMEM);
    EXPECT_STREQ(err.message(), "fixed iova range not found");
    err.reset();
    EXPECT_EQ(zova_vfio_dma_map(o.s, host_at(0x3000000), 8 * PAGE, true, &iova, err.out()), -ENOMEM);
    EXPECT_STREQ(err.message(), "temporary iova range not found");
    err.reset();

    // A failed reset keeps the mark.
    ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(0x4000000), PAGE, true, &iova, nullptr), 0);
    o.kernel.fail[VFIO_IOMMU_UNMAP_DMA] = EIO;
    EXPECT_EQ(zova_vfio_dma_reset_temporary(o.s), -EIO);
    EXPECT_EQ(o.s->high_water_mark, iova);
    o.kernel.fail.clear();
}

TEST(VfioHelpers, AFailedMapLeavesNoRecordAndCloseUndoesTheRest) {
    Opened o;
    ASSERT_NO_FATAL_FAILURE(o.open());
    // Guest RAM that the process holds already is mapped when the device opens.
    const uint64_t bottom = o.s->low_water_mark;
    const size_t ram = o.s->mappings.size();
    o.kernel.fail[VFIO_IOMMU_MAP_DMA] = EFAULT;
    LocalError err;
    uint64_t iova = 0;
    EXPECT_EQ(zova_vfio_dma_map(o.s, host_at(0x1000000), PAGE, false, &iova, err.out()), -EFAULT);
    EXPECT_STREQ(err.message(), "VFIO_MAP_DMA failed: Bad address");
    EXPECT_EQ(o.s->mappings.size(), ram);
    o.kernel.fail.clear();

    for (uintptr_t host : {0x3000000, 0x1000000, 0x2000000}) {
        ASSERT_EQ(zova_vfio_dma_map(o.s, host_at(host), PAGE, false, &iova, nullptr), 0);
    }
    EXPECT_EQ(iova, bottom + 0x3000);  // the failed attempt's addresses are not reused
    o.kernel.unmaps.clear();
    zova_vfio_close(o.s);
    o.s = nullptr;
    EXPECT_EQ(o.kernel.unmaps.size(), ram + 3);
    EXPECT_TRUE(o.kernel.dma.empty());
}

TEST(VfioHelpers, BarMappingsStopAtTheEndOfTheBar) {
    Opened o;
    ASSERT_NO_FATAL_FAILURE(o.open());
    void* bar = zova_vfio_pci_map_bar(o.s, 0, 0x3000, 0x4000, PROT_READ | PROT_WRITE, nullptr);
    ASSERT_TRUE(bar);
    ASSERT_EQ(o.kernel.mmaps.size(), 1u);
    EXPECT_EQ(o.kernel.mmaps[0].length, 0x1000u);
    EXPECT_EQ(o.kernel.mmaps[0].offset, off_t(0x3000));
    EXPECT_EQ(bar, o.kernel.bars[0].data() + 0x3000);
    zova_vfio_pci_unmap_bar(o.s, 0, bar, 0x3000, 0x4000);
    EXPECT_TRUE(o.kernel.mmaps.empty());

    LocalError err;
    EXPECT_EQ(zova_vfio_pci_map_bar(o.s, 1, 0, 0x1000, PROT_READ, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Failed to map BAR region: Invalid argument");
}

TEST(VfioHelpers, InterruptsGoToTheNotifier) {
    Opened o;
    o.kernel.irq_flags[VFIO_PCI_MSI_IRQ_INDEX] = VFIO_IRQ_INFO_MASKABLE;
    ASSERT_NO_FATAL_FAILURE(o.open());
    EventNotifier e;
    ASSERT_EQ(event_notifier_init(&e, false), 0);
    ASSERT_EQ(zova_vfio_pci_init_irq(o.s, &e, VFIO_PCI_MSIX_IRQ_INDEX, nullptr), 0);
    EXPECT_EQ(o.kernel.irq_fd[VFIO_PCI_MSIX_IRQ_INDEX], event_notifier_fd(&e));

    LocalError err;
    EXPECT_EQ(zova_vfio_pci_init_irq(o.s, &e, VFIO_PCI_MSI_IRQ_INDEX, err.out()), -EINVAL);
    EXPECT_STREQ(err.message(), "Device interrupt doesn't support eventfd");
    err.reset();
    o.kernel.fail[VFIO_DEVICE_SET_IRQS] = EINVAL;
    EXPECT_EQ(zova_vfio_pci_init_irq(o.s, &e, VFIO_PCI_INTX_IRQ_INDEX, err.out()), -EINVAL);
    EXPECT_STREQ(err.message(), "Failed to setup device interrupt: Invalid argument");
    err.reset();
    o.kernel.fail[VFIO_DEVICE_GET_IRQ_INFO] = ENODEV;
    EXPECT_EQ(zova_vfio_pci_init_irq(o.s, &e, VFIO_PCI_INTX_IRQ_INDEX, err.out()), -ENODEV);
    EXPECT_STREQ(err.message(), "Failed to get device interrupt info: No such device");
    o.kernel.fail.clear();
    event_notifier_close(&e);
}

}  // namespace
}  // namespace zova
