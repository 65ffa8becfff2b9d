// Containers of the sPAPR TCE IOMMU models against the stand-in VFIO kernel: guest RAM registered before use,
// a DMA window made for each IOMMU section and removed with it, and the first model's fixed window.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "hw/vfio/vfio_common.h"
#include "machine/memory/address_space.h"
#include "machine/memory/iommu.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/host/vfio/fake_vfio_kernel.h"

namespace zova {
namespace {

// Matches the 12 page bits chosen in SetUpTestSuite, so it is both the target page size and the
// alignment the host buffers below are rounded to.
constexpr uint64_t PAGE = 0x1000;
constexpr hwaddr SYSTEM_RAM = 0x80000000;

// Read through the class hook, so it can change without a new type. The fixture constructor puts
// it back to 64 KiB for each case.
uint64_t spapr_iommu_page = 0x10000;

struct SpaprIommu : IOMMUMemoryRegion {};

// Rounds the address down to its 4 KiB page, so 0x12345 gives iova 0x12000, and points every page
// at the start of SYSTEM_RAM. With IOMMU_NONE the entry grants no access, so adding a section
// makes a window without any guest mapping in it.
IOMMUTLBEntry spapr_iommu_translate(SpaprIommu*, hwaddr addr, IOMMUAccessFlags, int) {
    return {.target_as = &system_address_space,
            .iova = addr & ~(PAGE - 1),
            .translated_addr = SYSTEM_RAM,
            .addr_mask = PAGE - 1,
            .perm = IOMMU_NONE};
}
uint64_t spapr_iommu_min_page(SpaprIommu*) { return spapr_iommu_page; }

void spapr_iommu_class_init(IOMMUMemoryRegionClass* k) {
    k->translate = hook<spapr_iommu_translate>;
    k->get_min_page_size = hook<spapr_iommu_min_page>;
}

// The name must stay equal to the string add_iommu passes, since the region is created by looking
// its type up by name.
const TypeRegistration<SpaprIommu, IOMMUMemoryRegionClass> spapr_iommu_type{{
    .name = "vfio-test-spapr-iommu",
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_init = hook<spapr_iommu_class_init>,
}};

struct VfioSpapr : testing::Test {
    static void SetUpTestSuite() {
        BigLockGuard guard;
        // The page bits are set before the memory map is created, and once for the suite because
        // both are process-wide.
        set_preferred_target_page_bits(12);
        memory_map_create();
    }
    // One page more than the 64 KiB of RAM, because a vector's storage need not start on a page.
    // If data() ends in 0x010, rounding up skips 0xff0 bytes and the full 0x10000 still fit behind
    // it.
    VfioSpapr() : host(0x10000 + PAGE) {
        BigLockGuard guard;
        // Both models are on offer, so a case that changes nothing gets the second one.
        kernel.extensions = {VFIO_SPAPR_TCE_v2_IOMMU, VFIO_SPAPR_TCE_IOMMU};
        auto* pages =
            reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(host.data()) + PAGE - 1) & ~uintptr_t{PAGE - 1});
        memory_region_init_ram_ptr(&sysram, nullptr, "spapr-sysram", 0x10000, pages);
        memory_region_attach_subregion(get_system_memory_root(), SYSTEM_RAM, &sysram);
        memory_region_init_container(&root, nullptr, "spapr-dma", uint64_t{1} << 40);
        address_space_setup(&as, &root, "spapr-dma");
        spapr_iommu_page = 0x10000;
    }
    // The order matters: the group goes while its address space still exists, the address space
    // before the regions it shows, and the RCU callbacks run before those regions are released.
    ~VfioSpapr() override {
        put_group();  // Left open by a case that stopped early.
        address_space_teardown(&as);
        memory_region_del_subregion(get_system_memory_root(), &sysram);
        rcu_drain_callbacks();  // The last views point into the regions.
        object_unparent(&sysram);
        memory_region_release(&root);
    }
    // With a group attached, this call is what makes the host window. Without one, the section
    // waits and its window is made inside vfio_get_group, which SetupFailures relies on.
    void add_iommu(SpaprIommu* iommu, const char* name, hwaddr at, uint64_t size) {
        memory_region_init_iommu_region(iommu, "vfio-test-spapr-iommu", nullptr, name, size);
        memory_region_attach_subregion(&root, at, iommu);
    }
    // Clears the member before the group is released, so the destructor can call this again after
    // a case has already done so.
    void put_group() {
        if (group) {
            vfio_put_group(std::exchange(group, nullptr));
        }
    }
    // The region belongs to the caller, usually as a local, so this must run before it leaves
    // scope.
    void remove_iommu(SpaprIommu* iommu) {
        memory_region_del_subregion(&root, iommu);
        object_unparent(iommu);
    }

    // Declared first, so it is taken before the other members are built and let go after they are
    // destroyed. Likewise host comes before sysram, whose bytes it holds.
    BigLockGuard lock;
    FakeVfioKernel kernel;
    std::vector<uint8_t> host;
    MemoryRegion sysram;
    MemoryRegion root;
    AddressSpace as;
    VFIOGroup* group = nullptr;
};

TEST_F(VfioSpapr, SecondModelRegistersRamAndMakesAWindowPerSection) {
    LocalError err;
    group = vfio_get_group(17, &as, err.out());
    ASSERT_TRUE(group) << err.message();
    VFIOContainer* container = group->container;
    EXPECT_EQ(container->iommu_type, VFIO_SPAPR_TCE_v2_IOMMU);
    EXPECT_EQ(container->pgsizes, kernel.spapr.pgsizes);
    // The host's default window is gone; guest RAM is registered (this and whatever else is in system memory),
    // and nothing is mapped yet.
    EXPECT_EQ(kernel.spapr.removed, std::vector<uint64_t>{0});
    EXPECT_TRUE(kernel.spapr.windows.empty());
    // Registrations are keyed by host virtual address, with the size in bytes as the value.
    const auto ours = kernel.spapr.registered.find(reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(&sysram)));
    ASSERT_NE(ours, kernel.spapr.registered.end());
    EXPECT_EQ(ours->second, 0x10000u);
    EXPECT_TRUE(container->hostwin_list.empty());

    // A 1 GiB window with a 64 KiB IOMMU page over RAM of 4 KiB pages: 4 KiB entries, two levels of table.
    SpaprIommu low;
    add_iommu(&low, "tce-low", 0, 0x40000000);
    ASSERT_EQ(kernel.spapr.creates.size(), 1u);
    EXPECT_EQ(kernel.spapr.creates[0].page_shift, 12u);
    EXPECT_EQ(kernel.spapr.creates[0].window_size, 0x40000000u);
    EXPECT_EQ(kernel.spapr.creates[0].levels, 2u);
    ASSERT_EQ(container->hostwin_list.size(), 1u);
    EXPECT_EQ(container->hostwin_list[0].min_iova, 0u);
    // The upper bound is inclusive: 0 + 0x40000000 - 1.
    EXPECT_EQ(container->hostwin_list[0].max_iova, 0x3fffffffu);
    EXPECT_EQ(container->hostwin_list[0].iova_pgsizes, PAGE);
    EXPECT_EQ(container->giommu_list.size(), 1u);

    // A host that wants deeper tables is asked again with one more level each time.
    kernel.spapr.min_levels = 4;
    // The fake host places its next window here. It has to equal the offset of the section added
    // below, or the window is rejected as in SetupFailures.
    kernel.spapr.next_start = 0x100000000;
    SpaprIommu high;
    add_iommu(&high, "tce-high", 0x100000000, 0x10000000);
    // 256 MiB in 4 KiB entries fits one level; the host wants four.
    ASSERT_EQ(kernel.spapr.creates.size(), 5u);
    // Refused requests are recorded too: entry 0 belongs to the low section, and entries 1 to 4
    // ask for 1, 2, 3 and 4 levels, the last being accepted.
    EXPECT_EQ(kernel.spapr.creates[1].levels, 1u);
    EXPECT_EQ(kernel.spapr.creates[4].levels, 4u);
    EXPECT_EQ(kernel.spapr.windows.count(0x100000000), 1u);

    // Each window goes with its section.
    remove_iommu(&high);
    // A window is removed by its start address.
    EXPECT_EQ(kernel.spapr.removed.back(), 0x100000000u);
    EXPECT_EQ(container->hostwin_list.size(), 1u);
    remove_iommu(&low);
    EXPECT_TRUE(kernel.spapr.windows.empty());
    EXPECT_TRUE(container->hostwin_list.empty());
    EXPECT_TRUE(container->giommu_list.empty());

    // Released here and not left to the destructor, so that the unregistered RAM and closed
    // descriptors can be checked.
    put_group();
    EXPECT_TRUE(kernel.spapr.registered.empty());
    EXPECT_TRUE(kernel.open_fds.empty());
}

TEST_F(VfioSpapr, SetupFailures) {
    // Each setup breaks one thing in a freshly reset fake kernel; the message shows which step of
    // the attach gave up.
    struct Case {
        const char* expected;
        void (*setup)(FakeVfioKernel&);
    };
    const Case cases[] = {
        {"failed to setup container for group 17: RAM memory listener initialization failed: Memory registering "
         "failed: Cannot allocate memory",
         [](FakeVfioKernel& k) { k.spapr.fail_register = true; }},
        {"failed to setup container for group 17: VFIO_IOMMU_SPAPR_TCE_GET_INFO failed: Input/output error",
         [](FakeVfioKernel& k) { k.fail[VFIO_IOMMU_SPAPR_TCE_GET_INFO] = EIO; }},
        {"failed to setup container for group 17: failed to remove existing window: Invalid argument",
         [](FakeVfioKernel& k) { k.spapr.windows.clear(); }},
        // The host puts the section's window elsewhere: it is removed again.
        {"failed to setup container for group 17: memory listener initialization failed: Region tce: Failed to "
         "create SPAPR window: Invalid argument",
         [](FakeVfioKernel& k) { k.spapr.next_start = 0x8000000000; }},
        {"failed to setup container for group 17: memory listener initialization failed: Region tce: Failed to "
         "create SPAPR window: Invalid argument",
         [](FakeVfioKernel& k) { k.spapr.pgsizes = 0x1000000; }},
    };
    SpaprIommu iommu;
    // Added before any group exists, so a window failure surfaces as an error of the attach
    // itself.
    add_iommu(&iommu, "tce", 0, 0x40000000);
    for (const Case& c : cases) {
        // Brings back the default window and drops the previous case's settings. The injected
        // ioctl failures are kept apart from this state and need their own clear.
        kernel.spapr = {};
        kernel.fail.clear();
        c.setup(kernel);
        LocalError err;
        EXPECT_FALSE(vfio_get_group(17, &as, err.out()));
        EXPECT_STREQ(err.message(), c.expected);
        // Whatever the attach had done before failing must be undone, including RAM registered
        // before the window step failed.
        EXPECT_TRUE(kernel.spapr.registered.empty()) << c.expected;
        EXPECT_TRUE(kernel.open_fds.empty()) << c.expected;
    }
    // The window the host put in the wrong place does not stay.
    kernel.spapr = {};
    kernel.spapr.next_start = 0x8000000000;
    EXPECT_FALSE(vfio_get_group(17, &as, nullptr));
    // The first removal is the host's default window at 0, the second the new one, which landed at
    // 0x8000000000 while the section starts at 0.
    EXPECT_EQ(kernel.spapr.removed, (std::vector<uint64_t>{0, 0x8000000000}));
    EXPECT_TRUE(kernel.spapr.windows.empty());
    remove_iommu(&iommu);
}

TEST_F(VfioSpapr, UnalignedRamIsNotRegistered) {
    std::vector<uint8_t> bytes(0x3000);
    MemoryRegion odd;
    // 0x1800 is one and a half pages. The region sits well past the end of sysram at 0x80010000,
    // so the two do not overlap.
    memory_region_init_ram_ptr(&odd, nullptr, "spapr-odd", 0x1800, bytes.data());
    memory_region_attach_subregion(get_system_memory_root(), SYSTEM_RAM + 0x100000, &odd);
    // With error_abort a failed attach would end the test, so this also shows that the odd region
    // is skipped without an error.
    group = vfio_get_group(17, &as, &error_abort);
    EXPECT_EQ(kernel.spapr.registered.count(reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(&sysram))), 1u);
    EXPECT_EQ(kernel.spapr.registered.count(reinterpret_cast<uintptr_t>(bytes.data())), 0u);
    put_group();
    memory_region_del_subregion(get_system_memory_root(), &odd);
    object_unparent(&odd);
}

TEST_F(VfioSpapr, FirstModelHasOneFixedWindow) {
    // The extension list still offers the second model, so the fallback is driven by the refusal
    // and not by a missing extension.
    kernel.refused_models = {VFIO_SPAPR_TCE_v2_IOMMU};  // An older kernel: the second model is refused.
    kernel.spapr.dma32_start = 0x10000000;
    kernel.spapr.dma32_size = 0x10000000;
    MemoryRegion ram;
    std::vector<uint8_t> bytes(0x3000);
    auto* pages =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(bytes.data()) + PAGE - 1) & ~uintptr_t{PAGE - 1});
    memory_region_init_ram_ptr(&ram, nullptr, "spapr-dma-ram", 0x2000, pages);
    // 0x4000 bytes into the window; the two pages end at 0x10005fff, below its last address
    // 0x1fffffff.
    memory_region_attach_subregion(&root, 0x10004000, &ram);
    LocalError err;
    group = vfio_get_group(17, &as, err.out());
    ASSERT_TRUE(group) << err.message();
    VFIOContainer* container = group->container;
    EXPECT_EQ(container->iommu_type, VFIO_SPAPR_TCE_IOMMU);
    EXPECT_TRUE(kernel.spapr.enabled);
    // Unlike the second model, this one is enabled as a whole and registers no guest RAM
    // beforehand.
    EXPECT_TRUE(kernel.spapr.registered.empty());
    ASSERT_EQ(container->hostwin_list.size(), 1u);
    EXPECT_EQ(container->hostwin_list[0].min_iova, 0x10000000u);
    EXPECT_EQ(container->hostwin_list[0].max_iova, 0x1fffffffu);
    EXPECT_EQ(container->pgsizes, PAGE);
    // Must be asserted before the lookup below, because operator[] would insert an empty entry for
    // a missing address.
    ASSERT_EQ(kernel.dma.count(0x10004000), 1u);
    EXPECT_EQ(kernel.dma[0x10004000].vaddr, reinterpret_cast<uintptr_t>(pages));
    // Releasing the group lets the next vfio_get_group set the container up again, this time with
    // the far RAM in view.
    put_group();
    memory_region_del_subregion(&root, &ram);
    object_unparent(&ram);

    // RAM outside the window cannot be mapped: the attach fails.
    MemoryRegion far;
    memory_region_init_ram_ptr(&far, nullptr, "spapr-far-ram", 0x2000, pages);
    // Starts beyond the window's last address, 0x1fffffff, and no other window can be made for it
    // under this model.
    memory_region_attach_subregion(&root, 0x40000000, &far);
    EXPECT_FALSE(vfio_get_group(17, &as, err.out()));
    // Searches for a part of the message, since the attach puts its own context in front. The
    // range is inclusive: 0x40000000 + 0x2000 - 1.
    EXPECT_TRUE(std::string(err.message()).find("can't map guest IOVA region 0x40000000..0x40001fff") !=
                std::string::npos)
        << err.message();
    memory_region_del_subregion(&root, &far);
    object_unparent(&far);
}

}  // namespace
}  // namespace zova
