// The container's listener against the stand-in VFIO kernel: sections behind a guest IOMMU, RAM that a
// discard manager populates piecewise, and the kernel's dirty bitmaps reaching the RAM's dirty log.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/zom/object.h"
#include "hw/vfio/vfio_common.h"
#include "machine/memory/address_space.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/iommu.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/ram_discard_manager.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/hooks.h"
#include "tests/unit/host/vfio/fake_vfio_kernel.h"
#include "tests/unit/support/hook_override.h"

namespace zova {
namespace {

constexpr uint64_t PAGE = 0x1000;
// The IOMMU tests attach 64 KiB of RAM here, so table entries and notifications name RAM as this
// base plus an offset below 0x10000.
constexpr hwaddr SYSTEM_RAM = 0x80000000;

/// A 64 KiB IOMMU window: page i goes to `map[i]` in system memory with `perm[i]`.
struct IommuPages {
    // Indexed by the page number inside the window, not by bus address: with the window at
    // 0x100000, entry 2 serves bus address 0x102000.
    std::array<uint64_t, 16> map{};
    std::array<IOMMUAccessFlags, 16> perm{};
};
// Adds no state of its own; translation reads the global table, so two windows alive at once would
// share their mappings.
struct ListenerIommu : IOMMUMemoryRegion {};
// Outlives each test, so a test clears it and fills it in before attaching the window, because
// attaching replays whatever it holds.
IommuPages iommu_pages;

// Takes an offset into the window and answers for the whole page around it. Offset 0x2abc gives
// page 2, iova 0x2000 and mask 0xfff, with the target read from entry 2. The access asked for is
// ignored: the entry's own permission is returned and the caller has to judge it.
IOMMUTLBEntry listener_iommu_translate(ListenerIommu*, hwaddr addr, IOMMUAccessFlags, int) {
    const size_t page = (addr / PAGE) % iommu_pages.map.size();
    return {.target_as = &system_address_space,
            .iova = addr & ~(PAGE - 1),
            .translated_addr = iommu_pages.map[page],
            .addr_mask = PAGE - 1,
            .perm = iommu_pages.perm[page]};
}

// The window's pages are its own, whatever page size the process settled on: a replay walks them.
void listener_iommu_class_init(IOMMUMemoryRegionClass* k) {
    k->translate = hook<listener_iommu_translate>;
    k->get_min_page_size = [](IOMMUMemoryRegion*) { return PAGE; };
}

// The name must match the string the tests pass to memory_region_init_iommu_region, which creates
// the window by type name.
const TypeRegistration<ListenerIommu, IOMMUMemoryRegionClass> listener_iommu_type{{
    .name = "vfio-test-iommu",
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_init = hook<listener_iommu_class_init>,
}};

/// A discard manager over one region, in granules of 8 KiB.
constexpr uint64_t GRANULE = 0x2000;
// One flag per granule, indexed by region offset, so the vector must cover the whole region: 64
// KiB needs 8 flags. Changing a flag tells nobody; a test calls the listener's notify functions
// itself and keeps the flags in step. The listeners are borrowed, not owned.
struct TestDiscardManager : Object {
    std::vector<bool> plugged;
    std::vector<RamDiscardListener*> listeners;
};

/// Calls `f` with each run of granules in `section` whose plugged state is `want`.
template <class F>
int for_each_run(TestDiscardManager* m, const MemoryRegionSection& section, bool want, F f) {
    // With flags 1,1,0,1,0,0,0,0 over a whole 64 KiB region, wanting true yields 0x0-0x4000 and
    // 0x6000-0x8000; wanting false yields 0x4000-0x6000 and 0x8000-0x10000. Both cursors advance
    // by whole granules, so sections are expected to start and end on granule boundaries.
    const hwaddr first = section.offset_within_region;
    const hwaddr end = hwaddr(Int128(first) + section.size);
    for (hwaddr at = first; at < end;) {
        if (m->plugged[at / GRANULE] != want) {
            at += GRANULE;
            continue;
        }
        hwaddr stop = at;
        // The bound is tested before the flag is read; a section reaching the region's end would
        // otherwise index one past the vector.
        while (stop < end && m->plugged[stop / GRANULE] == want) {
            stop += GRANULE;
        }
        // The copy keeps the region and the other fields. Both offsets move by the same distance,
        // so a run at region offset 0x6000 of a section placed at 0x200000 is reported at
        // 0x206000.
        MemoryRegionSection part = section;
        part.offset_within_region = at;
        part.offset_within_address_space = section.offset_within_address_space + (at - first);
        part.size = stop - at;
        // A non-zero result ends the walk and is handed to the caller, which is how a failed
        // populate stops a replay; callbacks that must see every run return 0.
        if (const int ret = f(part)) {
            return ret;
        }
        at = stop;
    }
    return 0;
}

uint64_t rdm_granularity(Object*, const MemoryRegion*) { return GRANULE; }
// Looks for a run of unplugged granules and answers true when there is none, which makes an empty
// section count as populated.
bool rdm_is_populated(Object* obj, const MemoryRegionSection& s) {
    bool all = true;
    for_each_run(static_cast<TestDiscardManager*>(obj), s, false, [&](const MemoryRegionSection&) {
        all = false;
        return 0;
    });
    return all;
}
int rdm_replay_populated(Object* obj, const MemoryRegionSection& s, ReplayPopulated replay) {
    return for_each_run(static_cast<TestDiscardManager*>(obj), s, true,
                        [&](const MemoryRegionSection& p) { return replay(p); });
}
// A discard has no result to pass on, so the walk continues through every unplugged run.
void rdm_replay_discarded(Object* obj, const MemoryRegionSection& s, ReplayDiscarded replay) {
    for_each_run(static_cast<TestDiscardManager*>(obj), s, false, [&](const MemoryRegionSection& p) {
        replay(p);
        return 0;
    });
}
// The section is stored first because unregistering walks it again. The listener then hears at
// once about what is already plugged, as one call per run rather than per granule; splitting a run
// is left to the listener.
void rdm_register(Object* obj, RamDiscardListener* rdl, const MemoryRegionSection& s) {
    auto* m = static_cast<TestDiscardManager*>(obj);
    rdl->section = memory_region_section_new_copy(s);
    m->listeners.push_back(rdl);
    for_each_run(m, s, true, [&](const MemoryRegionSection& p) { return rdl->notify_populate(rdl, p); });
}
// Mirrors registration: what is plugged at this moment is reported as discarded, so the listener
// can drop its mappings without knowing which pieces remain.
void rdm_unregister(Object* obj, RamDiscardListener* rdl) {
    auto* m = static_cast<TestDiscardManager*>(obj);
    for_each_run(m, *rdl->section, true, [&](const MemoryRegionSection& p) {
        rdl->notify_discard(rdl, p);
        return 0;
    });
    // Released after the walk, which still reads it.
    rdl->section.reset();
    std::erase(m->listeners, rdl);
}

void test_rdm_class_init(ObjectClass* oc) {
    // The cast finds the interface's class inside this type's class, which works because the
    // registration below lists that interface.
    auto* rdmc = ClassCast<RamDiscardManagerClass>{TYPE_RAM_DISCARD_MANAGER}(oc);
    rdmc->get_min_granularity = rdm_granularity;
    rdmc->is_populated = rdm_is_populated;
    rdmc->replay_populated = rdm_replay_populated;
    rdmc->replay_discarded = rdm_replay_discarded;
    rdmc->register_listener = rdm_register;
    rdmc->unregister_listener = rdm_unregister;
}

const TypeRegistration<TestDiscardManager> test_rdm_type{{
    .name = "vfio-test-discard-manager",
    .parent = TYPE_OBJECT,
    .class_init = hook<test_rdm_class_init>,
    .interfaces = {TYPE_RAM_DISCARD_MANAGER},
}};

/// Page-aligned host memory.
struct HostPages {
    std::vector<uint8_t> bytes;
    // One spare page leaves room for rounding the start up, which skips at most PAGE - 1 bytes.
    explicit HostPages(size_t size) : bytes(size + PAGE) {}
    uint8_t* get() {
        // Rounds up to the next page boundary: an address ending in 0x1010 becomes one ending in
        // 0x2000, and an aligned one is unchanged. The pointer belongs to the vector, so this
        // object must outlive any region built over it.
        return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(bytes.data()) + PAGE - 1) & ~(PAGE - 1));
    }
};

struct VfioListener : testing::Test {
    static void SetUpTestSuite() {
        // No fixture object exists yet at this point, so the lock held by the member does not
        // cover this setup.
        BigLockGuard guard;
        // Twelve bits give 4 KiB target pages, matching PAGE, so one bit of the dirty log stands
        // for one page of these tests.
        set_preferred_target_page_bits(12);
        memory_map_create();
    }
    void SetUp() override {
        // A bare 1 TiB container with no RAM: a mapping the kernel sees comes from something the
        // test attached.
        memory_region_init_container(&root, nullptr, "dma-root", uint64_t{1} << 40);
        address_space_setup(&as, &root, "dma");
    }
    void TearDown() override {
        // The space goes before its root, the reverse of setup.
        address_space_teardown(&as);
        rcu_drain_callbacks();  // The space's last view points into the root.
        memory_region_release(&root);
    }
    VFIOGroup* open() {
        LocalError err;
        VFIOGroup* group = vfio_get_group(17, &as, err.out());
        EXPECT_TRUE(group) << err.message();
        return group;
    }

    BigLockGuard lock;
    FakeVfioKernel kernel;
    MemoryRegion root;
    AddressSpace as;
    // Cases stand in for the migration's state.
    const HookOverride<bool (*)()> setup_or_active{run_control_hooks.migration_is_setup_or_active};
};

TEST_F(VfioListener, GuestIommuMappingsAreFollowed) {
    // RAM in system memory that the guest's IOMMU points into.
    HostPages host(0x10000);
    MemoryRegion sysram;
    memory_region_init_ram_ptr(&sysram, nullptr, "sysram", 0x10000, host.get());
    // The table entries name the system address space as their target, so the RAM must be
    // reachable there and not under the container's root.
    memory_region_attach_subregion(get_system_memory_root(), SYSTEM_RAM, &sysram);

    ListenerIommu iommu;
    memory_region_init_iommu_region(&iommu, "vfio-test-iommu", nullptr, "viommu", 0x10000);
    iommu_pages = {};
    iommu_pages.map[2] = SYSTEM_RAM + 0x5000;
    iommu_pages.perm[2] = IOMMU_RO;
    iommu_pages.map[3] = SYSTEM_RAM + 0x6000;
    iommu_pages.perm[3] = IOMMU_RW;

    // The container's mappings made before the window shows are replayed into the host IOMMU at once.
    VFIOGroup* group = open();
    memory_region_attach_subregion(&root, 0x100000, &iommu);
    ASSERT_EQ(group->container->giommu_list.size(), 1u);
    ASSERT_EQ(kernel.dma.count(0x102000), 1u);
    // Entry 2 points 0x5000 into the RAM, so the host address is the buffer's start plus 0x5000;
    // the bus address plays no part in it.
    EXPECT_EQ(kernel.dma[0x102000].vaddr, reinterpret_cast<uintptr_t>(host.get() + 0x5000));
    EXPECT_EQ(kernel.dma[0x102000].size, PAGE);
    // The replay walks the window upwards, so the last map call is page 3, read-write, and the one
    // before it is page 2, read-only.
    EXPECT_EQ(kernel.map_flags.back(), VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE);
    EXPECT_EQ(kernel.map_flags[kernel.map_flags.size() - 2], VFIO_DMA_MAP_FLAG_READ);
    EXPECT_EQ(kernel.dma.count(0x103000), 1u);

    // The guest's changes reach the host IOMMU.
    memory_region_notify_iommu(
        &iommu, 0,
        {IOMMU_NOTIFIER_UNMAP,
         {.target_as = &system_address_space, .iova = 0x2000, .addr_mask = PAGE - 1, .perm = IOMMU_NONE}});
    // The notification carried the window offset 0x2000, while the kernel is addressed by bus
    // address: 0x100000 + 0x2000.
    EXPECT_EQ(kernel.dma.count(0x102000), 0u);
    EXPECT_EQ(kernel.unmaps.back(), std::make_pair(uint64_t(0x102000), PAGE));
    // The table is left alone and still has no entry for page 8. The mapping is made from what the
    // notification carries.
    memory_region_notify_iommu(&iommu, 0,
                               {IOMMU_NOTIFIER_MAP,
                                {.target_as = &system_address_space,
                                 .iova = 0x8000,
                                 .translated_addr = SYSTEM_RAM + 0x1000,
                                 .addr_mask = PAGE - 1,
                                 .perm = IOMMU_WO}});
    ASSERT_EQ(kernel.dma.count(0x108000), 1u);
    EXPECT_EQ(kernel.dma[0x108000].vaddr, reinterpret_cast<uintptr_t>(host.get() + 0x1000));

    // A mapping into another space, or onto what is not RAM, is refused.
    memory_region_notify_iommu(
        &iommu, 0, {IOMMU_NOTIFIER_MAP, {.target_as = &as, .iova = 0x9000, .addr_mask = PAGE - 1, .perm = IOMMU_RW}});
    // The target space is right this time, but the address lies below the RAM attached at
    // 0x80000000.
    memory_region_notify_iommu(&iommu, 0,
                               {IOMMU_NOTIFIER_MAP,
                                {.target_as = &system_address_space,
                                 .iova = 0xa000,
                                 .translated_addr = 0x70000000,
                                 .addr_mask = PAGE - 1,
                                 .perm = IOMMU_RW}});
    EXPECT_EQ(kernel.dma.count(0x109000), 0u);
    EXPECT_EQ(kernel.dma.count(0x10a000), 0u);

    // Removing the window drops the binding and everything it mapped, in one unmap.
    kernel.unmaps.clear();
    memory_region_del_subregion(&root, &iommu);
    EXPECT_TRUE(group->container->giommu_list.empty());
    EXPECT_TRUE(iommu.notifiers.empty());
    // Pages 3 and 8 are still mapped here. A single 64 KiB range covers them and the gaps between,
    // rather than one call per live page.
    EXPECT_EQ(kernel.unmaps, (std::vector<std::pair<uint64_t, uint64_t>>{{0x100000, 0x10000}}));
    EXPECT_EQ(kernel.dma.count(0x108000), 0u);

    vfio_put_group(group);
    // By now the window has left the root and the group is gone. The RAM its entries pointed into
    // is removed after it.
    object_unparent(&iommu);
    memory_region_del_subregion(get_system_memory_root(), &sysram);
    object_unparent(&sysram);
}

TEST_F(VfioListener, DiscardManagedRamIsMappedPerGranule) {
    HostPages host(0x10000);
    MemoryRegion ram;
    memory_region_init_ram_ptr(&ram, nullptr, "vmem", 0x10000, host.get());
    auto* manager = object_new<TestDiscardManager>("vfio-test-discard-manager");
    // Granules 0, 1 and 3 are plugged, giving one run of two granules and one of a single granule.
    manager->plugged = {true, true, false, true, false, false, false, false};
    // Set before the region is attached, so that the listener already finds a manager when the
    // section appears.
    memory_region_set_ram_discard_manager(&ram, manager);

    kernel.dma_avail = 100;  // Fewer than the memory slots alone could take: a warning.
    kernel.migration_pgsizes = PAGE;
    VFIOGroup* group = open();
    memory_region_attach_subregion(&root, 0x200000, &ram);
    ASSERT_EQ(group->container->vrdl_list.size(), 1u);
    // One mapping per plugged granule, so that each can be unplugged on its own.
    std::vector<std::pair<uint64_t, uint64_t>> mapped;
    for (const auto& [iova, dma] : kernel.dma) {
        mapped.emplace_back(iova, dma.size);
    }
    // The manager reports granules 0 and 1 as one 16 KiB run, yet they appear as two mappings: the
    // split is the listener's work.
    EXPECT_EQ(mapped, (std::vector<std::pair<uint64_t, uint64_t>>{
                          {0x200000, GRANULE}, {0x202000, GRANULE}, {0x206000, GRANULE}}));
    EXPECT_EQ(kernel.dma[0x206000].vaddr, reinterpret_cast<uintptr_t>(host.get() + 0x6000));

    // Unplugging a granule unmaps it; a failed plug unmaps what the piece had.
    RamDiscardListener* rdl = manager->listeners.front();
    // Describes granule 1: region offset 0x2000, seen at 0x200000 + 0x2000 in the container's
    // space.
    MemoryRegionSection granule{
        .size = GRANULE, .mr = &ram, .offset_within_region = 0x2000, .offset_within_address_space = 0x202000};
    // Called directly, as a real manager would on an unplug. The flag for this granule stays set
    // until the test clears it further down.
    rdl->notify_discard(rdl, granule);
    EXPECT_EQ(kernel.dma.count(0x202000), 0u);
    kernel.fail[VFIO_IOMMU_MAP_DMA] = ENOSPC;
    // Moves the section to granules 4 and 5, which are unplugged and unmapped, so the error can
    // only come from the injected map failure.
    granule.offset_within_region = 0x8000;
    granule.offset_within_address_space = 0x208000;
    granule.size = 2 * GRANULE;
    EXPECT_EQ(rdl->notify_populate(rdl, granule), -ENOSPC);
    // The rollback covers the full 16 KiB that was asked for, not just the part that got mapped.
    EXPECT_EQ(kernel.unmaps.back(), std::make_pair(uint64_t(0x208000), 2 * GRANULE));
    kernel.fail.clear();
    // Brings the flags in line with the discard above. Left set, granule 1 would be part of the
    // dirty query and be discarded a second time on removal.
    manager->plugged[1] = false;

    // During migration only the plugged parts are asked for their dirty pages.
    kernel.dirty_tracking = true;
    run_control_hooks.migration_is_setup_or_active = [] { return true; };
    // The group has no devices here, so no device's migration state holds the query back. The
    // section is built by hand and leaves the region offset at zero.
    group->container->listener.log_sync(&group->container->listener,
                                        {.size = 0x10000, .mr = &ram, .offset_within_address_space = 0x200000});
    EXPECT_EQ(kernel.bitmap_queries,
              (std::vector<std::pair<uint64_t, uint64_t>>{{0x200000, GRANULE}, {0x206000, GRANULE}}));

    // Removing the section discards what is plugged through the manager.
    memory_region_del_subregion(&root, &ram);
    EXPECT_TRUE(kernel.dma.empty());
    EXPECT_TRUE(group->container->vrdl_list.empty());
    EXPECT_TRUE(manager->listeners.empty());

    vfio_put_group(group);
    // The region lets go of the manager before the test drops the reference it got from
    // object_new.
    memory_region_set_ram_discard_manager(&ram, nullptr);
    object_unparent(&ram);
    object_unref(manager);
}

/// A device of the group, as a model would add it, that migrates in the state given.
struct MigratingDevice {
    // The group's list holds a pointer to this member, and the device points at the migration
    // beside it, so the object must stay where it was built and be destroyed before the group is
    // put.
    VFIODevice dev;
    VFIOMigration migration;
    VFIOGroup* group;
    MigratingDevice(VFIOGroup* g, uint32_t state) : group(g) {
        migration.device_state = state;
        dev.migration = &migration;
        group->device_list.push_back(&dev);
    }
    // Leaving the scope takes the device out of the list, which is how the tests change the set of
    // devices between syncs.
    ~MigratingDevice() { std::erase(group->device_list, &dev); }
};

TEST_F(VfioListener, DirtyPagesReachTheDirtyLog) {
    kernel.migration_pgsizes = PAGE | 0x200000;
    HostPages host(0x10000);
    MemoryRegion ram;
    ASSERT_TRUE(memory_region_init_ram_nomigrate(&ram, nullptr, "dirty-ram", 0x10000, nullptr));
    memory_region_attach_subregion(&root, 0x40000000, &ram);
    VFIOGroup* group = open();
    VFIOContainer* container = group->container;
    ASSERT_TRUE(container->dirty_pages_supported);
    // One bit stands for one 4 KiB page, so a bitmap of 0x10000 bytes describes at most 524288
    // pages, or 2 GiB, per query.
    EXPECT_EQ(container->max_dirty_bitmap_size, 0x10000u);

    container->listener.log_global_start(&container->listener);
    EXPECT_TRUE(kernel.dirty_tracking);
    memory_region_set_log(&ram, true, DIRTY_MEMORY_VGA);
    // The dirty log is indexed by RAM address, while the kernel speaks in bus addresses; this base
    // converts a region offset into the former.
    const ram_addr_t base = memory_region_ram_offset(&ram);
    // Starts from a clean log, so that a bit found set later was put there by a sync.
    memory_region_reset_dirty(&ram, 0, 0x10000, DIRTY_MEMORY_VGA);

    // Only while a migration runs and every device of the container has migration state.
    kernel.dirty_pages = {0x40003000, 0x4000f000};
    memory_region_sync_dirty(&ram);
    EXPECT_TRUE(kernel.bitmap_queries.empty());
    run_control_hooks.migration_is_setup_or_active = [] { return true; };
    {
        MigratingDevice device(group, VFIO_DEVICE_STATE_RUNNING | VFIO_DEVICE_STATE_SAVING);
        MigratingDevice without(group, 0);
        // One device without migration state is enough to block the query, even though the other
        // one is saving.
        without.dev.migration = nullptr;
        memory_region_sync_dirty(&ram);
        EXPECT_TRUE(kernel.bitmap_queries.empty());
    }
    {
        MigratingDevice device(group, VFIO_DEVICE_STATE_RUNNING | VFIO_DEVICE_STATE_SAVING);
        // A running device without pre-copy tracking is asked only once it has stopped.
        device.dev.pre_copy_dirty_page_tracking = ON_OFF_AUTO_OFF;
        memory_region_sync_dirty(&ram);
        EXPECT_TRUE(kernel.bitmap_queries.empty());
        // Dropping the running bit turns pre-copy into the stopped phase, where the lack of
        // pre-copy tracking no longer matters.
        device.migration.device_state = VFIO_DEVICE_STATE_SAVING;
        memory_region_sync_dirty(&ram);
        ASSERT_EQ(kernel.bitmap_queries.size(), 1u);
        EXPECT_EQ(kernel.bitmap_queries[0], std::make_pair(uint64_t(0x40000000), uint64_t(0x10000)));
        // Bus address 0x40003000 less the region's 0x40000000 is offset 0x3000. The clean pages
        // checked below are neighbours, which would catch a bitmap applied one page off.
        EXPECT_TRUE(ram_page_is_dirty(base + 0x3000, DIRTY_MEMORY_VGA));
        EXPECT_TRUE(ram_page_is_dirty(base + 0xf000, DIRTY_MEMORY_VGA));
        EXPECT_FALSE(ram_page_is_dirty(base + 0x4000, DIRTY_MEMORY_VGA));
        EXPECT_FALSE(ram_page_is_dirty(base + 0x2000, DIRTY_MEMORY_VGA));

        // While all RAM is tracked for migration, the pages reach the migration's bitmap too.
        memory_region_reset_dirty(&ram, 0, 0x10000, DIRTY_MEMORY_MIGRATION);
        kernel.dirty_pages = {0x40007000};
        // fetch_or returns the previous flags, which are put back right after the sync so that
        // global tracking does not leak into later steps.
        const unsigned tracking = global_dirty_tracking.fetch_or(GLOBAL_DIRTY_MIGRATION);
        memory_region_sync_dirty(&ram);
        global_dirty_tracking = tracking;
        EXPECT_TRUE(ram_page_is_dirty(base + 0x7000, DIRTY_MEMORY_MIGRATION));
        EXPECT_FALSE(ram_page_is_dirty(base + 0x3000, DIRTY_MEMORY_MIGRATION));

        // A failed query is reported, and the whole range counts as written: nothing the device wrote is lost.
        memory_region_reset_dirty(&ram, 0, 0x10000, DIRTY_MEMORY_VGA);
        memory_region_reset_dirty(&ram, 0, 0x10000, DIRTY_MEMORY_MIGRATION);
        kernel.dirty_pages = {0x40005000};
        // Starting, stopping and querying share this one ioctl, so the failure has to be cleared
        // before tracking is stopped below.
        kernel.fail[VFIO_IOMMU_DIRTY_PAGES] = EIO;
        const unsigned migrating = global_dirty_tracking.fetch_or(GLOBAL_DIRTY_MIGRATION);
        testing::internal::CaptureStderr();
        memory_region_sync_dirty(&ram);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to get dirty bitmap for iova: 0x40000000"),
                  std::string::npos);
        global_dirty_tracking = migrating;
        for (const hwaddr page : {0x0000, 0x5000, 0xf000}) {
            EXPECT_TRUE(ram_page_is_dirty(base + page, DIRTY_MEMORY_VGA)) << page;
            EXPECT_TRUE(ram_page_is_dirty(base + page, DIRTY_MEMORY_MIGRATION)) << page;
        }
        kernel.fail.clear();
    }

    container->listener.log_global_stop(&container->listener);
    EXPECT_FALSE(kernel.dirty_tracking);
    // The flags of every dirty-pages call are recorded in order, so the start must come first and
    // the stop last, whatever queries lie between.
    EXPECT_EQ(kernel.dirty_flags.front(), VFIO_IOMMU_DIRTY_PAGES_FLAG_START);
    EXPECT_EQ(kernel.dirty_flags.back(), VFIO_IOMMU_DIRTY_PAGES_FLAG_STOP);
    memory_region_set_log(&ram, false, DIRTY_MEMORY_VGA);
    vfio_put_group(group);
    memory_region_del_subregion(&root, &ram);
    object_unparent(&ram);
}

// Tracking that the kernel would not start is reported; what the device writes is then not known, so every page
// that a migration asks about counts as written.
TEST_F(VfioListener, DirtyTrackingThatDoesNotStartLeavesEveryPageDirty) {
    kernel.migration_pgsizes = PAGE;
    kernel.refuse_dirty_start = true;
    HostPages host(0x10000);
    MemoryRegion ram;
    ASSERT_TRUE(memory_region_init_ram_nomigrate(&ram, nullptr, "untracked-ram", 0x10000, nullptr));
    memory_region_attach_subregion(&root, 0x40000000, &ram);
    VFIOGroup* group = open();
    VFIOContainer* container = group->container;
    // The kernel still advertises dirty tracking; it is the request to start that gets refused.
    ASSERT_TRUE(container->dirty_pages_supported);
    testing::internal::CaptureStderr();
    container->listener.log_global_start(&container->listener);
    // Flag 0x1 is the start request, and 22 is EINVAL on Linux.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to set dirty tracking flag 0x1 errno: 22"),
              std::string::npos);
    EXPECT_FALSE(kernel.dirty_tracking);
    memory_region_set_log(&ram, true, DIRTY_MEMORY_VGA);
    const ram_addr_t base = memory_region_ram_offset(&ram);
    memory_region_reset_dirty(&ram, 0, 0x10000, DIRTY_MEMORY_VGA);
    memory_region_reset_dirty(&ram, 0, 0x10000, DIRTY_MEMORY_MIGRATION);
    run_control_hooks.migration_is_setup_or_active = [] { return true; };
    {
        MigratingDevice device(group, VFIO_DEVICE_STATE_RUNNING | VFIO_DEVICE_STATE_SAVING);
        const unsigned migrating = global_dirty_tracking.fetch_or(GLOBAL_DIRTY_MIGRATION);
        // Captured to keep the expected complaint out of the test's output; its text is not
        // checked.
        testing::internal::CaptureStderr();
        memory_region_sync_dirty(&ram);
        testing::internal::GetCapturedStderr();
        global_dirty_tracking = migrating;
        for (const hwaddr page : {0x0000, 0x8000, 0xf000}) {
            EXPECT_TRUE(ram_page_is_dirty(base + page, DIRTY_MEMORY_MIGRATION)) << page;
        }
    }
    container->listener.log_global_stop(&container->listener);
    memory_region_set_log(&ram, false, DIRTY_MEMORY_VGA);
    vfio_put_group(group);
    memory_region_del_subregion(&root, &ram);
    object_unparent(&ram);
}

TEST_F(VfioListener, IommuUnmapDuringSaveTakesTheDirtyBitmap) {
    kernel.migration_pgsizes = PAGE;
    MemoryRegion sysram;
    ASSERT_TRUE(memory_region_init_ram_nomigrate(&sysram, nullptr, "sysram-dirty", 0x10000, nullptr));
    memory_region_attach_subregion(get_system_memory_root(), SYSTEM_RAM, &sysram);
    ListenerIommu iommu;
    memory_region_init_iommu_region(&iommu, "vfio-test-iommu", nullptr, "viommu-dirty", 0x10000);
    iommu_pages = {};
    // Page 4 of the window leads to offset 0x9000 of the RAM. The two differ, so a mark placed by
    // bus offset would land on the wrong page.
    iommu_pages.map[4] = SYSTEM_RAM + 0x9000;
    iommu_pages.perm[4] = IOMMU_RW;
    VFIOGroup* group = open();
    memory_region_attach_subregion(&root, 0x100000, &iommu);
    kernel.dirty_tracking = true;
    run_control_hooks.migration_is_setup_or_active = [] { return true; };
    // Held by pointer so that it can leave the group's list before the group is put, while still
    // lasting for most of the test.
    auto device = std::make_unique<MigratingDevice>(group, VFIO_DEVICE_STATE_RUNNING | VFIO_DEVICE_STATE_SAVING);
    const ram_addr_t page = memory_region_ram_offset(&sysram) + 0x9000;
    memory_region_reset_dirty(&sysram, 0, 0x10000, DIRTY_MEMORY_VGA);

    // The log sync follows the guest's mappings to the RAM behind them.
    kernel.dirty_pages = {0x104000};
    group->container->listener.log_sync(&group->container->listener,
                                        {.size = 0x10000, .mr = &iommu, .offset_within_address_space = 0x100000});
    // The section spans the whole 64 KiB window, but the query is for the one page the guest has
    // mapped.
    EXPECT_EQ(kernel.bitmap_queries.back(), std::make_pair(uint64_t(0x104000), PAGE));
    EXPECT_TRUE(ram_page_is_dirty(page, DIRTY_MEMORY_VGA));
    memory_region_reset_dirty(&sysram, 0, 0x10000, DIRTY_MEMORY_VGA);

    // The unmap reports what the device wrote up to then, at the RAM the entry pointed to.
    kernel.dirty_pages = {0x104000};
    // Unlike a plain unmap, this one carries the translated address: once the mapping is gone, the
    // entry is what tells which RAM page the reported bit belongs to.
    memory_region_notify_iommu(&iommu, 0,
                               {IOMMU_NOTIFIER_UNMAP,
                                {.target_as = &system_address_space,
                                 .iova = 0x4000,
                                 .translated_addr = SYSTEM_RAM + 0x9000,
                                 .addr_mask = PAGE - 1,
                                 .perm = IOMMU_NONE}});
    EXPECT_EQ(kernel.bitmap_unmaps.back(), std::make_pair(uint64_t(0x104000), PAGE));
    EXPECT_EQ(kernel.dma.count(0x104000), 0u);
    // The log was cleared after the sync above, so this mark comes from the bitmap returned with
    // the unmap.
    EXPECT_TRUE(ram_page_is_dirty(page, DIRTY_MEMORY_VGA));

    // A bitmap larger than the kernel takes is refused before the call.
    group->container->max_dirty_bitmap_size = 8;
    const IOMMUTLBEntry big{.target_as = &system_address_space, .translated_addr = SYSTEM_RAM, .addr_mask = 0xfffff};
    const size_t unmaps = kernel.bitmap_unmaps.size();
    // 0x100000 bytes are 256 pages, which need 32 bytes of bitmap against the limit of 8. The
    // unchanged call count below shows that the kernel was not reached.
    EXPECT_EQ(vfio_dma_unmap(group->container, 0x100000, 0x100000, &big), -E2BIG);
    EXPECT_EQ(kernel.bitmap_unmaps.size(), unmaps);
    // 64 pages fit in one word: 8 bytes.
    EXPECT_EQ(vfio_dma_unmap(group->container, 0x100000, 64 * PAGE, &big), 0);

    // The device must leave the group's list before the group is put; destroying it later would
    // touch a group already given up.
    device.reset();
    memory_region_del_subregion(&root, &iommu);
    vfio_put_group(group);
    object_unparent(&iommu);
    memory_region_del_subregion(get_system_memory_root(), &sysram);
    object_unparent(&sysram);
}

}  // namespace
}  // namespace zova
