// The device-assignment core against the stand-in VFIO kernel: groups and containers, the IOMMU model and
// its limits, devices, regions with their direct mappings and slow path, interrupt signalling, and the
// container's listener mapping guest RAM.

#include "hw/vfio/vfio_common.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "tests/unit/host/vfio/fake_vfio_kernel.h"

namespace zova {
namespace {

// Drives the device-assignment calls and compares them with what the fake kernel recorded: open
// descriptors, DMA ranges, mappings and interrupt requests. A test builds a guest address space
// and attaches a group to it, which sets up a container and maps the RAM; some go on to devices
// and regions. Failures are injected by setting fields of the fake before the call concerned.
// Things are given back in reverse, regions, device, group, then guest memory, and in several
// tests an empty descriptor set at the end shows that nothing was left open.
constexpr const char* DEVICE = "0000:01:00.0";

/// An address space with one RAM region in it.
struct GuestMemory {
    MemoryRegion root;
    MemoryRegion ram;
    std::vector<uint8_t> backing;
    AddressSpace as;

    // The extra page makes room for rounding the host address up. Storage at 0x7f10 would give
    // 0x8000 and lose 0xf0 bytes; the loss is at most 0xfff, so ram_size bytes remain.
    GuestMemory(hwaddr ram_addr, uint64_t ram_size, const char* name = "dma") : backing(ram_size + 0x1000) {
        memory_region_init_container(&root, nullptr, "root", uint64_t{1} << 40);
        // Page-aligned host memory, so that mapped offsets line up with host pages.
        auto* host =
            reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(backing.data()) + 0xfff) & ~uintptr_t{0xfff});
        memory_region_init_ram_ptr(&ram, nullptr, "guest-ram", ram_size, host);
        memory_region_attach_subregion(&root, ram_addr, &ram);
        address_space_setup(&as, &root, name);
    }
    // Users go before what they use: the address space first, then the regions, and the backing
    // bytes last, when the members are destroyed.
    ~GuestMemory() {
        address_space_teardown(&as);
        // The space's last view goes after a grace period, and it points into the regions.
        rcu_drain_callbacks();
        memory_region_release(&ram);
        memory_region_release(&root);
    }
};

struct VfioCore : testing::Test {
    // Runs before any fixture object exists, so it takes the big lock for itself. Page bits of 12
    // mean 4 KiB pages, which the addresses in these tests assume.
    static void SetUpTestSuite() {
        BigLockGuard guard;
        set_preferred_target_page_bits(12);
        memory_map_create();
    }
    // Declared before the kernel, so it is released after the fake is gone and is held through the
    // whole test body.
    BigLockGuard lock;
    FakeVfioKernel kernel;
};

TEST_F(VfioCore, GroupsShareContainersWithinOneAddressSpace) {
    GuestMemory mem(0x40000000, 0x10000);
    GuestMemory other(0, 0x1000, "other");
    kernel.groups = {17, 18};
    LocalError err;
    VFIOGroup* group = vfio_get_group(17, &mem.as, err.out());
    ASSERT_TRUE(group) << err.message();
    // Asking again for an open group gives the same object.
    EXPECT_EQ(vfio_get_group(17, &mem.as, nullptr), group);
    // A group belongs to one address space, so the same number with another space is an error and
    // not a second group.
    EXPECT_EQ(vfio_get_group(17, &other.as, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "group 17 used in multiple address spaces");
    err.reset();

    VFIOContainer* container = group->container;
    EXPECT_EQ(container->iommu_type, VFIO_TYPE1v2_IOMMU);
    EXPECT_EQ(container->dma_max_mappings, 65535u);
    EXPECT_TRUE(container->initialized);
    // The listener mapped the RAM at its guest address.
    ASSERT_EQ(kernel.dma.count(0x40000000), 1u);
    EXPECT_EQ(kernel.dma[0x40000000].size, 0x10000u);
    EXPECT_EQ(kernel.dma[0x40000000].vaddr, reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(&mem.ram)));

    VFIOGroup* second = vfio_get_group(18, &mem.as, err.out());
    ASSERT_TRUE(second) << err.message();
    EXPECT_EQ(second->container, container);
    // The newest group stands at the front of the list.
    EXPECT_EQ(vfio_open_groups().front(), second);

    // Group 17 was fetched twice and is put once, yet the list must end up empty: finding an open
    // group again takes no reference of its own.
    vfio_put_group(second);
    vfio_put_group(group);
    EXPECT_TRUE(vfio_open_groups().empty());
    EXPECT_TRUE(kernel.open_fds.empty());
    EXPECT_TRUE(kernel.dma.empty());
    // The ban on discarding RAM must not outlive the container.
    EXPECT_FALSE(ram_block_discard_disabled_any());
}

TEST_F(VfioCore, GroupRefusedByTheFirstContainerGetsItsOwn) {
    GuestMemory mem(0, 0x4000);
    kernel.groups = {17, 19};
    // The kernel refuses to attach group 19 to the container of group 17, so the core has to open
    // a second one, which is what the count of two shows.
    kernel.refusing_groups = {19};
    VFIOGroup* a = vfio_get_group(17, &mem.as, &error_abort);
    VFIOGroup* b = vfio_get_group(19, &mem.as, &error_abort);
    EXPECT_NE(a->container, b->container);
    EXPECT_EQ(kernel.container_opens, 2);
    vfio_put_group(a);
    vfio_put_group(b);
    EXPECT_TRUE(kernel.open_fds.empty());
}

TEST_F(VfioCore, GroupFailures) {
    GuestMemory mem(0, 0x4000);
    struct Case {
        // Compared as a prefix, so a text may stop before the part that varies.
        const char* expected;
        void (*setup)(FakeVfioKernel&);
    };
    // The failures hit different steps: opening the group, its viability, the choice of IOMMU
    // model, the API version, the IOMMU's limits and the listener's first mapping.
    const Case cases[] = {
        {"failed to open /dev/vfio/23: No such file or directory", nullptr},
        {"group 17 is not viable", [](FakeVfioKernel& k) { k.group_flags = 0; }},
        {"failed to setup container for group 17: No available IOMMU models",
         [](FakeVfioKernel& k) { k.extensions.clear(); }},
        {"failed to setup container for group 17: supported vfio version: 0, reported version: 2",
         [](FakeVfioKernel& k) { k.api_version = 2; }},
        {"failed to setup container for group 17: Failed to get VFIO IOMMU info: Invalid argument",
         [](FakeVfioKernel& k) { k.fail[VFIO_IOMMU_GET_INFO] = EINVAL; }},
        {"failed to setup container for group 17: memory listener initialization failed: Region guest-ram: "
         "vfio_dma_map(",
         [](FakeVfioKernel& k) { k.fail[VFIO_IOMMU_MAP_DMA] = EFAULT; }},
    };
    for (const Case& c : cases) {
        // A fresh fake for each case, laid over the fixture's, so no injected failure carries over
        // to the next.
        FakeVfioKernel k;
        if (c.setup) {
            c.setup(k);
        }
        LocalError err;
        // The case without a setup asks for group 23, which the fake does not have; the others
        // take group 17 and fail later.
        EXPECT_EQ(vfio_get_group(c.setup ? 17 : 23, &mem.as, err.out()), nullptr);
        // rfind with position 0 finds a match only at the very start, so this checks that the
        // message begins with the expected text.
        EXPECT_EQ(std::string(err.message()).rfind(c.expected, 0), 0u) << err.message();
        // Wherever the setup stopped, the steps already done must be undone: descriptors closed,
        // discards allowed again, no group listed.
        EXPECT_TRUE(k.open_fds.empty()) << c.expected;
        EXPECT_FALSE(ram_block_discard_disabled_any()) << c.expected;
        EXPECT_TRUE(vfio_open_groups().empty());
    }
}

TEST_F(VfioCore, Type1Limits) {
    GuestMemory mem(0, 0x4000);
    // With only the older model on offer, the core has to settle for it instead of type1v2.
    kernel.extensions = {VFIO_TYPE1_IOMMU};
    kernel.dma_avail = 300;
    VFIOGroup* group = vfio_get_group(17, &mem.as, &error_abort);
    EXPECT_EQ(group->container->iommu_type, VFIO_TYPE1_IOMMU);
    EXPECT_EQ(group->container->dma_max_mappings, 300u);
    // A bit mask of page sizes: only bit 12 is set, so 4 KiB is the one size.
    EXPECT_EQ(group->container->pgsizes, 0x1000u);
    vfio_put_group(group);
}

// The callback is a plain function pointer, so its count is static and a test has to zero it
// before counting.
struct NoteEoi {
    static inline int eois = 0;
    static void eoi(VFIODevice*) { eois++; }
};
const VFIODeviceOps test_ops{.eoi = NoteEoi::eoi};

TEST_F(VfioCore, DevicesRegionsAndInterrupts) {
    GuestMemory mem(0, 0x4000);
    VFIOGroup* group = vfio_get_group(17, &mem.as, &error_abort);
    VFIODevice dev;
    dev.name = DEVICE;
    dev.ops = &test_ops;
    ASSERT_EQ(vfio_get_device(group, DEVICE, &dev, &error_abort), 0);
    EXPECT_TRUE(dev.reset_works);
    EXPECT_EQ(dev.num_regions, VFIO_PCI_NUM_REGIONS);

    // Sparse areas: the empty one gets no window.
    kernel.sparse_areas = {{0, 0x1000}, {0x1000, 0}, {0x3000, 0x1000}};
    VFIORegion bar;
    ASSERT_EQ(vfio_region_setup(nullptr, &dev, &bar, 0, "bar0"), 0);
    ASSERT_EQ(bar.mmaps.size(), 2u);
    // The second window comes from the third area, since the empty one at 0x1000 was skipped. Its
    // name below follows the window's number, not the area's.
    EXPECT_EQ(bar.mmaps[1]->offset, off_t(0x3000));
    ASSERT_EQ(vfio_region_mmap(&bar), 0);
    EXPECT_EQ(kernel.mmaps.size(), 2u);
    EXPECT_STREQ(memory_region_get_name(&bar.mmaps[1]->mem), "bar0 mmaps[1]");

    // The slow path: little-endian bytes, and eoi after each access that worked.
    NoteEoi::eois = 0;
    // Offset 0x2000 lies between the two windows. The value is stored as 44 33 22 11, so the two
    // bytes at 0x2002 are 22 11 and read back as 0x1122.
    vfio_region_write(&bar, 0x2000, 0x11223344, 4);
    EXPECT_EQ(kernel.bars[0][0x2000], 0x44);
    EXPECT_EQ(vfio_region_read(&bar, 0x2002, 2), 0x1122u);
    EXPECT_EQ(NoteEoi::eois, 2);
    kernel.fail_bar_access = true;
    // A failed read gives ones in all 64 bits, whatever the access size, and calls no eoi, so the
    // count stays at 2.
    EXPECT_EQ(vfio_region_read(&bar, 0x2000, 4), ~uint64_t{0});
    EXPECT_EQ(NoteEoi::eois, 2);
    kernel.fail_bar_access = false;

    // Exit comes before finalize, also for the second region below, whose mapping failed.
    vfio_region_exit(&bar);
    vfio_region_finalize(&bar);
    EXPECT_TRUE(kernel.mmaps.empty());

    // A failing third window leaves none mapped.
    kernel.sparse_areas = {{0, 0x1000}, {0x1000, 0x1000}, {0x2000, 0x1000}};
    kernel.fail_mmap_at = 2;  // the third of these
    VFIORegion bar2;
    ASSERT_EQ(vfio_region_setup(nullptr, &dev, &bar2, 0, "bar0"), 0);
    // The first two windows were mapped by the time the third fails, and they have to be unmapped
    // again.
    EXPECT_EQ(vfio_region_mmap(&bar2), -ENOMEM);
    EXPECT_TRUE(kernel.mmaps.empty());
    vfio_region_exit(&bar2);
    vfio_region_finalize(&bar2);

    // Interrupt signalling and its error text.
    vfio_irq_index_disable(&dev, VFIO_PCI_INTX_IRQ_INDEX);
    EXPECT_EQ(kernel.irq_sets.back().flags, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER);
    EXPECT_EQ(kernel.irq_sets.back().count, 0u);
    vfio_irq_unmask_one(&dev, VFIO_PCI_INTX_IRQ_INDEX);
    EXPECT_EQ(kernel.irq_sets.back().flags, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK);
    // The vector becomes the start of the request. The fake only records the descriptor, so any
    // number serves.
    ASSERT_EQ(vfio_set_irq_signaling(&dev, VFIO_PCI_MSIX_IRQ_INDEX, 3, VFIO_IRQ_SET_ACTION_TRIGGER, 42, nullptr), 0);
    EXPECT_EQ(kernel.irq_sets.back().start, 3u);
    EXPECT_EQ(kernel.irq_fds[VFIO_PCI_MSIX_IRQ_INDEX][3], 42);
    kernel.fail[VFIO_DEVICE_SET_IRQS] = EINVAL;
    LocalError err;
    // A descriptor of -1 asks to end the signalling, which is why the message speaks of tearing
    // down. The kernel's error comes back as a negative errno.
    EXPECT_EQ(vfio_set_irq_signaling(&dev, VFIO_PCI_MSIX_IRQ_INDEX, 3, VFIO_IRQ_SET_ACTION_UNMASK, -1, err.out()),
              -EINVAL);
    EXPECT_STREQ(err.message(), "Failed to tear down UNMASK eventfd signaling for interrupt MSIX-3: "
                                "VFIO_DEVICE_SET_IRQS failure: Invalid argument");
    // Cleared so that the steps below do not run into the injected failure.
    kernel.fail.clear();

    // A device that tolerates discards cannot join a group whose device does not.
    VFIODevice other;
    // The first device left this off, and the group takes its setting from it, so the second
    // device is refused although the kernel knows its name.
    other.ram_block_discard_allowed = true;
    err.reset();
    EXPECT_EQ(vfio_get_device(group, DEVICE, &other, err.out()), -1);
    EXPECT_STREQ(err.message(), "Inconsistent setting of support for discarding RAM (e.g., balloon) within group");
    err.reset();
    EXPECT_LT(vfio_get_device(group, "0000:02:00.0", &other, err.out()), 0);
    EXPECT_STREQ(err.message(), "error getting device from group 17: No such device");

    // The device goes before its group. The empty descriptor set below also shows that the two
    // refused attempts left nothing open.
    vfio_put_base_device(&dev);
    vfio_put_group(group);
    EXPECT_TRUE(kernel.open_fds.empty());
}

/// Answers the region information of BAR 0 with a sparse-mmap capability whose header is the last thing the
/// answer holds, its count of areas cut off.
struct CutSparseCapability {
    // The handler that was in the table before; it has to be set before this one is installed.
    static inline int (*below)(int, unsigned long, void*) = nullptr;
    static int ioctl(int fd, unsigned long request, void* arg) {
        auto* info = static_cast<VfioRegionInfo*>(arg);
        // The request is checked first, because for other requests `arg` points to a different
        // structure.
        if (request != VFIO_DEVICE_GET_REGION_INFO || info->index != 0) {
            return below(fd, request, arg);
        }
        // Read before the answer overwrites it. A caller with 32 bytes learns that 40 are needed
        // and gets no header; one that comes back with 40 gets it.
        const uint32_t given = info->argsz;
        *info = VfioRegionInfo{.argsz = 32 + 8,
                               .flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE |
                                        VFIO_REGION_INFO_FLAG_MMAP | VFIO_REGION_INFO_FLAG_CAPS,
                               .index = 0,
                               .cap_offset = 32,
                               .size = 0x4000,
                               .offset = 0};
        // The 8 byte header fills bytes 32 to 39, and the count of areas would start at 40, just
        // past the answer. Code that took the count unchecked would read beyond its buffer.
        if (given >= 40) {
            const VfioInfoCapHeader header{VFIO_REGION_INFO_CAP_SPARSE_MMAP, 1, 0};
            std::memcpy(reinterpret_cast<uint8_t*>(arg) + 32, &header, sizeof(header));
        }
        return 0;
    }
};

TEST_F(VfioCore, SparseCapabilityCutShortGivesNoWindows) {
    GuestMemory mem(0, 0x4000);
    VFIOGroup* group = vfio_get_group(17, &mem.as, &error_abort);
    VFIODevice dev;
    dev.name = DEVICE;
    ASSERT_EQ(vfio_get_device(group, DEVICE, &dev, &error_abort), 0);
    CutSparseCapability::below = vfio_syscalls.ioctl;
    vfio_syscalls.ioctl = CutSparseCapability::ioctl;
    VFIORegion bar;
    // The broken capability is no error: the region keeps its size and merely has no windows, so
    // accesses take the slow path.
    EXPECT_EQ(vfio_region_setup(nullptr, &dev, &bar, 0, "bar0"), 0);
    // Restored at once, so that the rest of the test talks to the fake directly.
    vfio_syscalls.ioctl = CutSparseCapability::below;
    EXPECT_EQ(bar.size, 0x4000u);
    EXPECT_TRUE(bar.mmaps.empty());
    vfio_region_exit(&bar);
    vfio_region_finalize(&bar);
    vfio_put_base_device(&dev);
    vfio_put_group(group);
    EXPECT_TRUE(kernel.open_fds.empty());
}

TEST_F(VfioCore, ListenerMapsWholePagesAndFollowsChanges) {
    GuestMemory mem(0x10000, 0x8000);
    VFIOGroup* group = vfio_get_group(17, &mem.as, &error_abort);
    kernel.unmaps.clear();

    // A region that starts and ends inside pages maps only the pages it covers whole.
    MemoryRegion odd;
    // Used as the vector gives it, without the rounding to a page that GuestMemory does.
    std::vector<uint8_t> odd_backing(0x4000);
    // Placed at 0x100800, the region reaches to 0x103000, so 0x101000 is the first page it could
    // map.
    memory_region_init_ram_ptr(&odd, nullptr, "odd", 0x2800, odd_backing.data());
    memory_region_attach_subregion(&mem.root, 0x100800, &odd);
    // Its host and guest offsets differ within the page: reported and ignored.
    EXPECT_EQ(kernel.dma.count(0x101000), 0u);
    memory_region_del_subregion(&mem.root, &odd);
    object_unparent(&odd);

    // A view of the RAM that starts and ends inside pages: only the page it covers whole is mapped.
    MemoryRegion alias;
    // The view covers 0x200800 to 0x202800, of which only 0x201000 to 0x202000 is a whole page.
    // That page starts 0x800 into the view, which itself starts 0x800 into the RAM, hence the host
    // address at RAM + 0x1000.
    memory_region_init_as_alias(&alias, nullptr, "alias", &mem.ram, 0x800, 0x2000);
    memory_region_attach_subregion(&mem.root, 0x200800, &alias);
    ASSERT_EQ(kernel.dma.count(0x201000), 1u);
    EXPECT_EQ(kernel.dma[0x201000].size, 0x1000u);
    EXPECT_EQ(kernel.dma[0x201000].vaddr, reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(&mem.ram)) + 0x1000);
    memory_region_del_subregion(&mem.root, &alias);
    // Removal unmaps exactly the range that was mapped, not the size of the view.
    EXPECT_EQ(kernel.unmaps.back(), std::make_pair(uint64_t(0x201000), uint64_t(0x1000)));
    object_unparent(&alias);
    kernel.unmaps.clear();

    memory_region_del_subregion(&mem.root, &mem.ram);
    EXPECT_TRUE(kernel.dma.empty());
    ASSERT_EQ(kernel.unmaps.size(), 1u);
    EXPECT_EQ(kernel.unmaps[0], std::make_pair(uint64_t(0x10000), uint64_t(0x8000)));
    // Puts the guest memory back as it was built; the listener is still attached and follows this
    // too.
    memory_region_attach_subregion(&mem.root, 0x10000, &mem.ram);

    // EBUSY: unmapped and mapped again.
    kernel.map_busy = 1;
    uint8_t page[0x2000];
    EXPECT_EQ(vfio_dma_map(group->container, 0x900000, 0x1000, page, true), 0);
    EXPECT_EQ(kernel.dma.count(0x900000), 1u);
    // The last argument above asked for a read-only mapping, so the write flag must be missing.
    EXPECT_EQ(kernel.map_flags.back(), VFIO_DMA_MAP_FLAG_READ);
    // A type1v2 kernel that refuses a range ending at the top gets it one page shorter.
    kernel.refuse_top_unmap = true;
    // The range starts at 0xffffffffffffe000 and its end would be 2^64, which wraps to 0. After
    // the refusal the same start is tried with 0x2000 - 0x1000 = 0x1000 bytes.
    EXPECT_EQ(vfio_dma_unmap(group->container, ~uint64_t{0} - 0x1fff, 0x2000), 0);
    EXPECT_EQ(kernel.unmaps.back(), std::make_pair(~uint64_t{0} - 0x1fff, uint64_t(0x1000)));
    vfio_put_group(group);
}

}  // namespace
}  // namespace zova
