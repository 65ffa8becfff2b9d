// What lies between a device's access and the bytes it reaches: IOMMU walks and their notifiers, the bounce
// buffer of mappings that are not RAM, ioeventfds, and dirty logging.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <type_traits>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/event_notifier.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/reentrancy_guard.h"
#include "machine/memory/address_space.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/dirty_memory.h"
#include "machine/memory/flatview.h"
#include "machine/memory/iommu.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/running_machine.h"

namespace zova {
namespace {

constexpr uint64_t PAGE = 0x1000;

/// Pages of a 64 KiB window: page i goes to `map[i]` in the target space, with `perm[i]`; unmapped pages give
/// no permission.
struct TestIommu : IOMMUMemoryRegion {};
AddressSpace* iommu_target;
std::array<uint64_t, 16> iommu_map;
std::array<IOMMUAccessFlags, 16> iommu_perm;
int translations;

IOMMUTLBEntry test_iommu_translate(TestIommu*, hwaddr addr, IOMMUAccessFlags, int) {
    translations++;
    const size_t page = (addr / PAGE) % iommu_map.size();
    return {.target_as = iommu_target,
            .iova = addr & ~(PAGE - 1),
            .translated_addr = iommu_map[page],
            .addr_mask = PAGE - 1,
            .perm = iommu_perm[page]};
}

void test_iommu_class_init(IOMMUMemoryRegionClass* k) { k->translate = hook<test_iommu_translate>; }

const TypeRegistration<TestIommu, IOMMUMemoryRegionClass> test_iommu_type{{
    .name = "test-iommu-memory-region",
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_init = hook<test_iommu_class_init>,
}};

using Write = std::pair<uint64_t, uint64_t>;
std::vector<Write> device_writes;

uint64_t register_read(void*, hwaddr offset, unsigned) { return 0xd0000000 | offset; }
void register_write(void*, hwaddr offset, uint64_t value, unsigned) { device_writes.emplace_back(offset, value); }

constexpr MemoryRegionOps register_ops{
    .read = register_read,
    .write = register_write,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

class Translation : public testing::Test {
protected:
    static void SetUpTestSuite() {
        BigLockGuard lock;
        set_preferred_target_page_bits(12);
        memory_map_create();
    }

    void SetUp() override {
        device_writes.clear();
        translations = 0;
    }

    // The spaces let go of their views a grace period after they end, and the views of their regions a grace
    // period later; the regions are taken out, and released once the views of that have gone too.
    ~Translation() override {
        BigLockGuard lock;
        for (AddressSpace& space : spaces_) {
            address_space_teardown(&space);
        }
        rcu_drain_callbacks();
        rcu_drain_callbacks();
        {
            const MemoryTransaction transaction;
            for_each_region([](MemoryRegion* mr) {
                if (MemoryRegion* container = mr->container) {
                    memory_region_del_subregion(container, mr);
                }
            });
        }
        rcu_drain_callbacks();
        rcu_drain_callbacks();
        for_each_region([](MemoryRegion* mr) { object_unparent(mr); });
    }

    /// Something that lives as long as the test; none of it moves, since regions are linked by address.
    template <class T>
    T* keep() {
        if constexpr (std::is_same_v<T, MemoryRegion>) {
            return &regions_.emplace_back();
        } else if constexpr (std::is_same_v<T, TestIommu>) {
            return &iommus_.emplace_back();
        } else if constexpr (std::is_same_v<T, AddressSpace>) {
            return &spaces_.emplace_back();
        } else {
            return &rams_.emplace_back();
        }
    }

    template <class F>
    void for_each_region(F visit) {
        for (MemoryRegion& mr : regions_) {
            visit(&mr);
        }
        for (TestIommu& iommu : iommus_) {
            visit(&iommu);
        }
    }

    /// A space of one container with RAM at 0 and registers at 0x100000.
    AddressSpace* plain_space(std::vector<uint8_t>** ram_out = nullptr) {
        auto* ram = keep<std::vector<uint8_t>>();
        ram->assign(0x10000, 0);
        auto* root = keep<MemoryRegion>();
        memory_region_init_container(root, nullptr, "root", 0x200000);
        auto* ram_region = keep<MemoryRegion>();
        memory_region_init_ram_ptr(ram_region, nullptr, "ram", ram->size(), ram->data());
        memory_region_attach_subregion(root, 0, ram_region);
        auto* registers = keep<MemoryRegion>();
        memory_region_init_with_ops(registers, nullptr, &register_ops, nullptr, "registers", 0x1000);
        memory_region_attach_subregion(root, 0x100000, registers);
        registers_ = registers;
        ram_ = ram_region;
        AddressSpace* as = keep<AddressSpace>();
        address_space_setup(as, root, "plain");
        if (ram_out) {
            *ram_out = ram;
        }
        return as;
    }

    MemoryRegion* registers_ = nullptr;
    MemoryRegion* ram_ = nullptr;
    std::deque<std::vector<uint8_t>> rams_;
    std::deque<MemoryRegion> regions_;
    std::deque<TestIommu> iommus_;
    std::deque<AddressSpace> spaces_;
};

TEST_F(Translation, IommuWalksReachTheTranslatedPageWithItsPermissions) {
    BigLockGuard lock;
    std::vector<uint8_t>* ram;
    iommu_target = plain_space(&ram);
    iommu_map.fill(0);
    iommu_perm.fill(IOMMU_NONE);
    iommu_map[1] = 0x3000;
    iommu_perm[1] = IOMMU_RW;
    iommu_map[2] = 0x5000;
    iommu_perm[2] = IOMMU_RO;
    iommu_map[3] = 0x100000;  // the registers
    iommu_perm[3] = IOMMU_RW;

    auto* iommu = keep<TestIommu>();
    memory_region_init_iommu_region(iommu, "test-iommu-memory-region", nullptr, "iommu", 0x10000);
    auto* root = keep<MemoryRegion>();
    memory_region_init_container(root, nullptr, "device view", 0x10000);
    memory_region_attach_subregion(root, 0, iommu);
    AddressSpace* dma = keep<AddressSpace>();
    address_space_setup(dma, root, "dma");

    // A write that spans two pages is split and each piece translated on its own.
    (*ram)[0x5000] = 0x77;
    const std::array<uint8_t, 4> data{1, 2, 3, 4};
    EXPECT_EQ(address_space_write(dma, 0x1ffe, MEMTXATTRS_UNSPECIFIED, data), MEMTX_DECODE_ERROR);
    EXPECT_EQ((*ram)[0x3ffe], 1);
    EXPECT_EQ((*ram)[0x3fff], 2);
    EXPECT_EQ((*ram)[0x5000], 0x77) << "a read-only page must not be written";

    std::array<uint8_t, 2> read{};
    EXPECT_EQ(address_space_read_bytes(dma, 0x2000, MEMTXATTRS_UNSPECIFIED, read), MEMTX_OK);
    EXPECT_EQ(read[0], 0x77);
    EXPECT_EQ(address_space_read_bytes(dma, 0x4000, MEMTXATTRS_UNSPECIFIED, read), MEMTX_DECODE_ERROR);

    // Through the IOMMU to a device.
    const std::array<uint8_t, 4> word{0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(address_space_write(dma, 0x3010, MEMTXATTRS_UNSPECIFIED, word), MEMTX_OK);
    ASSERT_EQ(device_writes.size(), 1u);
    EXPECT_EQ(device_writes[0], Write(0x10, 0x12345678));

    // The whole walk, as a translation cache sees it.
    {
        RcuReadGuard rcu;
        const IOMMUTLBEntry entry = address_space_iotlb_entry(dma, 0x1234, false, MEMTXATTRS_UNSPECIFIED);
        EXPECT_EQ(entry.target_as, iommu_target);
        EXPECT_EQ(entry.translate(0x1234), 0x3234u);
        EXPECT_EQ(entry.perm, IOMMU_RW);
        EXPECT_EQ(address_space_iotlb_entry(dma, 0x2000, true, MEMTXATTRS_UNSPECIFIED).perm, IOMMU_NONE);
    }
}

struct Heard {
    IOMMUNotifier notifier;
    std::vector<IOMMUTLBEntry> entries;
};

void heard(IOMMUNotifier* notifier, const IOMMUTLBEntry& entry) {
    reinterpret_cast<Heard*>(notifier)->entries.push_back(entry);
}

TEST_F(Translation, NotifiersHearOnlyTheirRangeAndKind) {
    BigLockGuard lock;
    auto* iommu = keep<TestIommu>();
    memory_region_init_iommu_region(iommu, "test-iommu-memory-region", nullptr, "iommu", 0x10000);
    Heard unmaps{.notifier = {.notify = heard, .notifier_flags = IOMMU_NOTIFIER_UNMAP, .start = 0x2000, .end = 0x2fff}};
    Heard both{.notifier = {.notify = heard, .notifier_flags = IOMMU_NOTIFIER_MAP | IOMMU_NOTIFIER_UNMAP}};
    ASSERT_EQ(memory_region_register_iommu_notifier(iommu, &unmaps.notifier, nullptr), 0);
    ASSERT_EQ(memory_region_register_iommu_notifier(iommu, &both.notifier, nullptr), 0);
    EXPECT_EQ(iommu->iommu_notify_flags, IOMMU_NOTIFIER_MAP | IOMMU_NOTIFIER_UNMAP);

    const IOMMUTLBEntry map{.iova = 0x2000, .translated_addr = 0x9000, .addr_mask = PAGE - 1, .perm = IOMMU_RW};
    memory_region_notify_iommu(iommu, 0, {IOMMU_NOTIFIER_MAP, map});
    EXPECT_TRUE(unmaps.entries.empty());
    ASSERT_EQ(both.entries.size(), 1u);

    // An unmap of a larger block reaches the small notifier cropped to its range.
    const IOMMUTLBEntry unmap{.iova = 0, .addr_mask = 0xffff, .perm = IOMMU_NONE};
    memory_region_notify_iommu(iommu, 0, {IOMMU_NOTIFIER_UNMAP, unmap});
    ASSERT_EQ(unmaps.entries.size(), 1u);
    EXPECT_EQ(unmaps.entries[0].iova, 0x2000u);
    EXPECT_EQ(unmaps.entries[0].addr_mask, 0xfffu);
    EXPECT_EQ(both.entries.size(), 2u);

    memory_region_remove_iommu_notifier(iommu, &both.notifier);
    EXPECT_EQ(iommu->iommu_notify_flags, IOMMU_NOTIFIER_UNMAP);
    memory_region_remove_iommu_notifier(iommu, &unmaps.notifier);
    EXPECT_EQ(iommu->iommu_notify_flags, IOMMU_NOTIFIER_NONE);
}

TEST_F(Translation, MappingsOfRegistersBorrowTheOneBounceBuffer) {
    BigLockGuard lock;
    std::vector<uint8_t>* ram;
    AddressSpace* as = plain_space(&ram);
    RcuReadGuard rcu;

    // RAM maps straight, up to its end.
    const std::span<uint8_t> direct = address_space_map_range(as, 0xf000, 0x4000, true, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(direct.data(), ram->data() + 0xf000);
    EXPECT_EQ(direct.size(), 0x1000u);
    address_space_unmap(as, direct.data(), true, direct.size());

    // Registers get the bounce buffer, a target page at most (whatever size the process settled on), filled from
    // the device when read.
    const std::span<uint8_t> bounce = address_space_map_range(as, 0x100000, 0x3000, false, MEMTXATTRS_UNSPECIFIED);
    ASSERT_NE(bounce.data(), nullptr);
    EXPECT_EQ(bounce.size(), TARGET_PAGE_SIZE);
    EXPECT_EQ(bounce[0], 0x00);
    EXPECT_EQ(bounce[3], 0xd0);
    // Taken: a second mapping of registers gets nothing until the first ends.
    const std::span<uint8_t> second = address_space_map_range(as, 0x100000, 8, true, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(second.data(), nullptr);
    EXPECT_TRUE(second.empty());
    address_space_unmap(as, bounce.data(), false, 0);

    // A written bounce buffer goes to the device when it is unmapped, as far as it was written.
    const std::span<uint8_t> written = address_space_map_range(as, 0x100040, 16, true, MEMTXATTRS_UNSPECIFIED);
    ASSERT_EQ(written.size(), 16u);
    for (size_t i = 0; i < 8; i++) {
        written[i] = uint8_t(0x10 + i);
    }
    EXPECT_TRUE(device_writes.empty());
    address_space_unmap(as, written.data(), true, 8);
    ASSERT_EQ(device_writes.size(), 2u);
    EXPECT_EQ(device_writes[0], Write(0x40, 0x13121110));
    EXPECT_EQ(device_writes[1], Write(0x44, 0x17161514));
}

/// Registers that answer only secure, non-user accesses, and note the attributes of each.
std::vector<MemTxAttrs> guarded_attrs;

MemTxResult guarded_read(void*, hwaddr offset, uint64_t* value, unsigned, MemTxAttrs attrs) {
    guarded_attrs.push_back(attrs);
    *value = 0xd0000000 | offset;
    return attrs.secure && !attrs.user ? MEMTX_OK : MEMTX_ERROR;
}

MemTxResult guarded_write(void*, hwaddr offset, uint64_t value, unsigned, MemTxAttrs attrs) {
    guarded_attrs.push_back(attrs);
    if (!attrs.secure || attrs.user) {
        return MEMTX_ERROR;
    }
    device_writes.emplace_back(offset, value);
    return MEMTX_OK;
}

constexpr MemoryRegionOps guarded_ops{
    .read_with_attrs = guarded_read,
    .write_with_attrs = guarded_write,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

TEST_F(Translation, TheBounceBufferKeepsTheMappersAttributesAndStartsZeroed) {
    BigLockGuard lock;
    guarded_attrs.clear();
    AddressSpace* as = plain_space();
    auto* registers = keep<MemoryRegion>();
    memory_region_init_with_ops(registers, nullptr, &guarded_ops, nullptr, "guarded", 0x1000);
    memory_region_attach_subregion_prio(as->root, 0x100000, registers, 1);
    RcuReadGuard rcu;
    const MemTxAttrs secure{.secure = 1, .requester_id = 7};

    // Filled and written back with the attributes of the mapping.
    const std::span<uint8_t> read = address_space_map_range(as, 0x100000, 8, false, secure);
    ASSERT_EQ(read.size(), 8u);
    EXPECT_EQ(read[3], 0xd0);
    address_space_unmap(as, read.data(), false, 0);
    ASSERT_EQ(guarded_attrs.size(), 2u);
    EXPECT_EQ(guarded_attrs[0], secure);

    guarded_attrs.clear();
    const std::span<uint8_t> written = address_space_map_range(as, 0x100010, 4, true, secure);
    ASSERT_EQ(written.size(), 4u);
    std::ranges::fill(written, 0x5a);
    address_space_unmap(as, written.data(), true, 4);
    ASSERT_EQ(guarded_attrs.size(), 1u);
    EXPECT_EQ(guarded_attrs[0], secure);
    ASSERT_EQ(device_writes.size(), 1u);
    EXPECT_EQ(device_writes[0], Write(0x10, 0x5a5a5a5a));

    // A write mapping that the mapper never filled, as after a failed disk read, sends zeros, whatever the
    // heap held before.
    for (int round = 0; round < 4; round++) {
        const std::span<uint8_t> dirty = address_space_map_range(as, 0x100000, 0x1000, true, secure);
        std::ranges::fill(dirty, 0xee);
        address_space_unmap(as, dirty.data(), false, 0);
    }
    device_writes.clear();
    const std::span<uint8_t> unfilled = address_space_map_range(as, 0x100000, 0x1000, true, secure);
    ASSERT_FALSE(unfilled.empty());
    EXPECT_EQ(std::ranges::count(unfilled, 0), std::ssize(unfilled));
    address_space_unmap(as, unfilled.data(), true, 8);
    ASSERT_EQ(device_writes.size(), 2u);
    EXPECT_EQ(device_writes[0], Write(0, 0));
    EXPECT_EQ(device_writes[1], Write(4, 0));
}

/// A ROM device in ROM mode is read and written to as host memory, but only up to its end; what lies beyond is
/// reached through the next region.
TEST_F(Translation, DirectAccessesStopAtTheEndOfARomDevice) {
    BigLockGuard lock;
    AddressSpace* as = plain_space();
    auto* rom = keep<MemoryRegion>();
    ASSERT_TRUE(
        memory_region_init_rom_device_nomigrate(rom, nullptr, &register_ops, nullptr, "flash", 0x1000, &error_abort));
    memory_region_attach_subregion(as->root, 0x20000, rom);
    auto* after = keep<MemoryRegion>();
    ASSERT_TRUE(memory_region_init_ram_nomigrate(after, nullptr, "after", 0x1000, &error_abort));
    memory_region_attach_subregion(as->root, 0x21000, after);
    uint8_t* rom_host = memory_region_get_ram_ptr(rom);
    uint8_t* after_host = memory_region_get_ram_ptr(after);
    std::fill_n(after_host, 0x1000, 0);

    const std::array<uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(address_space_write_to_rom(as, 0x20ffc, MEMTXATTRS_UNSPECIFIED, data), MEMTX_OK);
    EXPECT_EQ(std::vector(rom_host + 0xffc, rom_host + 0x1000), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector(after_host, after_host + 4), (std::vector<uint8_t>{5, 6, 7, 8}));

    after_host[0] = 0x55;
    std::array<uint8_t, 8> back{};
    EXPECT_EQ(address_space_read_bytes(as, 0x20ffc, MEMTXATTRS_UNSPECIFIED, back), MEMTX_OK);
    EXPECT_EQ(back, (std::array<uint8_t, 8>{1, 2, 3, 4, 0x55, 6, 7, 8}));

    // A value that runs past the end is not read from host memory but offered to the device, whose registers
    // refuse it as unaligned.
    MemTxResult result = MEMTX_OK;
    EXPECT_EQ(address_space_load(as, 0x20ffc, 8, std::endian::little, MEMTXATTRS_UNSPECIFIED, &result), 0u);
    EXPECT_EQ(result, MEMTX_DECODE_ERROR);
}

TEST_F(Translation, IoeventfdsTakeMatchingWritesFromTheDevice) {
    BigLockGuard lock;
    AddressSpace* as = plain_space();
    EventNotifier any_value, only_seven;
    ASSERT_EQ(event_notifier_init(&any_value, false), 0);
    ASSERT_EQ(event_notifier_init(&only_seven, false), 0);
    memory_region_insert_eventfd(registers_, 0x20, 4, false, 0, &any_value);
    memory_region_insert_eventfd(registers_, 0x30, 4, true, 7, &only_seven);
    EXPECT_EQ(as->ioeventfds.size(), 2u);

    const auto store = [&](hwaddr addr, uint32_t value) {
        address_space_store_u32_le(as, addr, value, MEMTXATTRS_UNSPECIFIED, nullptr);
    };
    store(0x100020, 99);
    EXPECT_TRUE(event_notifier_drain(&any_value));
    store(0x100030, 7);
    EXPECT_TRUE(event_notifier_drain(&only_seven));
    EXPECT_TRUE(device_writes.empty());
    // Another value, or another width, goes to the device as usual.
    store(0x100030, 8);
    EXPECT_FALSE(event_notifier_drain(&only_seven));
    address_space_store_u16_le(as, 0x100020, 1, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_FALSE(event_notifier_drain(&any_value));
    EXPECT_EQ(device_writes.size(), 2u);

    // Moving the region moves its ioeventfds with it; removing one leaves the address to the device.
    memory_region_move(registers_, 0x180000);
    ASSERT_EQ(as->ioeventfds.size(), 2u);
    EXPECT_EQ(as->ioeventfds[0].range.start, 0x180020u);
    memory_region_del_eventfd(registers_, 0x20, 4, false, 0, &any_value);
    EXPECT_EQ(as->ioeventfds.size(), 1u);
    store(0x180020, 5);
    EXPECT_FALSE(event_notifier_drain(&any_value));
    EXPECT_EQ(device_writes.size(), 3u);
    memory_region_del_eventfd(registers_, 0x30, 4, true, 7, &only_seven);
}

TEST_F(Translation, DirtyLogsRecordWritesUntilCleared) {
    BigLockGuard lock;
    AddressSpace* as = plain_space();
    auto* ram = keep<MemoryRegion>();
    ASSERT_TRUE(memory_region_init_ram_nomigrate(ram, nullptr, "logged", 0x10000, nullptr));
    memory_region_attach_subregion(as->root, 0x40000, ram);
    memory_region_set_log(ram, true, DIRTY_MEMORY_VGA);
    EXPECT_TRUE(memory_region_dirty_log_mask(ram) & dirty_client_bit(DIRTY_MEMORY_VGA));

    // Once cleared, only what is written shows, page by page; a snapshot keeps it and leaves the log clean.
    memory_region_reset_dirty(ram, 0, 0x10000, DIRTY_MEMORY_VGA);
    const std::array<uint8_t, 2> two{1, 2};
    address_space_write(as, 0x40000 + 0x3fff, MEMTXATTRS_UNSPECIFIED, two);  // the ends of pages 3 and 4
    const DirtySnapshot snapshot = memory_region_snapshot_and_clear_dirty(ram, 0, 0x10000, DIRTY_MEMORY_VGA);
    EXPECT_FALSE(memory_region_snapshot_get_dirty(ram, snapshot, 0x2000, PAGE));
    EXPECT_TRUE(memory_region_snapshot_get_dirty(ram, snapshot, 0x3000, PAGE));
    EXPECT_TRUE(memory_region_snapshot_get_dirty(ram, snapshot, 0x4000, PAGE));
    EXPECT_FALSE(memory_region_snapshot_get_dirty(ram, snapshot, 0x5000, 0xb000));
    const DirtySnapshot after = memory_region_snapshot_and_clear_dirty(ram, 0, 0x10000, DIRTY_MEMORY_VGA);
    EXPECT_FALSE(memory_region_snapshot_get_dirty(ram, after, 0, 0x10000));

    // Logging for migration covers the RAM that migrates, while it is on. The machine runs: the stop of a machine
    // that stands still waits until it runs again, and logging would stay on for the cases that follow.
    const RunningMachine running;
    auto* migrating = keep<MemoryRegion>();
    ASSERT_TRUE(memory_region_init_ram_migratable(migrating, nullptr, "migrating", 0x10000, nullptr));
    memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION);
    EXPECT_TRUE(memory_region_dirty_log_mask(migrating) & dirty_client_bit(DIRTY_MEMORY_MIGRATION));
    EXPECT_FALSE(memory_region_dirty_log_mask(ram) & dirty_client_bit(DIRTY_MEMORY_MIGRATION));
    memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
    EXPECT_FALSE(memory_region_dirty_log_mask(migrating) & dirty_client_bit(DIRTY_MEMORY_MIGRATION));
    memory_region_set_log(ram, false, DIRTY_MEMORY_VGA);
}

std::vector<std::pair<uintptr_t, uint64_t>> rearmed;
void record_rearm(uintptr_t host, uint64_t length) { rearmed.emplace_back(host, length); }

/// Re-arming a range that starts and ends inside pages covers every page it touches, the last one too.
TEST_F(Translation, RearmingDirtyTrackingCoversWholePages) {
    BigLockGuard lock;
    auto* ram = keep<MemoryRegion>();
    ASSERT_TRUE(memory_region_init_ram_nomigrate(ram, nullptr, "rearmed", 0x10000, &error_abort));
    const ram_addr_t base = memory_region_ram_offset(ram);
    const auto host = reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(ram));
    ASSERT_EQ(TARGET_PAGE_SIZE, PAGE);
    const TranslatedCodeHooks saved = translated_code_hooks;
    translated_code_hooks.rearm_dirty_range = record_rearm;
    const struct {
        uint64_t start, length, first, pages;
    } cases[] = {
        {0x800, 0x1000, 0, 2},        // half a page into the next one
        {0x1fff, 2, 0x1000, 2},       // two bytes across a boundary
        {0x3000, 0x1000, 0x3000, 1},  // a whole page
        {0x4004, 4, 0x4000, 1},       // within one page
    };
    for (const auto& c : cases) {
        rearmed.clear();
        tlb_reset_dirty_range_all(base + c.start, c.length);
        EXPECT_EQ(rearmed, (std::vector<std::pair<uintptr_t, uint64_t>>{{host + c.first, c.pages * PAGE}}))
            << std::hex << c.start << "+" << c.length;
    }
    translated_code_hooks = saved;
}

/// A device whose register write starts DMA aimed at its own register, as a hostile guest can arrange.
struct Loopback {
    AddressSpace* as = nullptr;
    int entries = 0;
    MemTxResult nested = MEMTX_OK;
};

void loopback_write(void* opaque, hwaddr, uint64_t, unsigned) {
    auto* device = static_cast<Loopback*>(opaque);
    if (++device->entries > 3) {
        return;
    }
    const std::array<uint8_t, 4> again{};
    device->nested = address_space_write(device->as, 0x100000, MEMTXATTRS_UNSPECIFIED, again);
}

constexpr MemoryRegionOps loopback_ops{
    .read = register_read,
    .write = loopback_write,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

TEST_F(Translation, ADeviceIsNotEnteredAgainFromItsOwnHandler) {
    BigLockGuard lock;
    AddressSpace* as = plain_space();
    Loopback device{.as = as};
    MemReentrancyGuard guard;
    auto* registers = keep<MemoryRegion>();
    memory_region_init_with_ops(registers, nullptr, &loopback_ops, &device, "loopback", 0x1000);
    registers->reentrancy_guard = &guard;
    memory_region_attach_subregion_prio(as->root, 0x100000, registers, 1);

    const std::array<uint8_t, 4> kick{};
    EXPECT_EQ(address_space_write(as, 0x100000, MEMTXATTRS_UNSPECIFIED, kick), MEMTX_OK);
    EXPECT_EQ(device.entries, 1);
    EXPECT_EQ(device.nested, MEMTX_ACCESS_ERROR);
    EXPECT_FALSE(guard.engaged);

    // A region that opts out is entered again, as its design wants.
    device = Loopback{.as = as};
    registers->disable_reentrancy_guard = true;
    EXPECT_EQ(address_space_write(as, 0x100000, MEMTXATTRS_UNSPECIFIED, kick), MEMTX_OK);
    EXPECT_EQ(device.entries, 4);
    EXPECT_EQ(device.nested, MEMTX_OK);
}

/// DMA that a device starts outside its register handlers, from a timer, a bottom half or a completion, is kept
/// from its own registers once the device has guarded that place; unguarded DMA still reaches them.
TEST_F(Translation, ADeviceIsNotEnteredFromItsOwnGuardedDma) {
    BigLockGuard lock;
    if (!zova_get_aio_context()) {
        main_loop_setup(&error_abort);
    }
    AddressSpace* as = plain_space();
    Loopback device{.as = as};
    MemReentrancyGuard guard;
    auto* registers = keep<MemoryRegion>();
    memory_region_init_with_ops(registers, nullptr, &loopback_ops, &device, "loopback", 0x1000);
    registers->reentrancy_guard = &guard;
    memory_region_attach_subregion_prio(as->root, 0x100000, registers, 1);

    MemTxResult dma = MEMTX_OK;
    const auto start_dma = [&] {
        const std::array<uint8_t, 4> descriptor{};
        dma = address_space_write(as, 0x100000, MEMTXATTRS_UNSPECIFIED, descriptor);
    };
    const auto check = [&](const char* where, auto&& run, bool guarded) {
        SCOPED_TRACE(where);
        device = Loopback{.as = as};
        dma = MEMTX_DECODE_ERROR;
        run();
        EXPECT_EQ(dma, guarded ? MEMTX_ACCESS_ERROR : MEMTX_OK);
        EXPECT_EQ(device.entries, guarded ? 0 : 1);
        EXPECT_FALSE(guard.engaged);
    };

    for (MemReentrancyGuard* timer_guard : {&guard, static_cast<MemReentrancyGuard*>(nullptr)}) {
        Timer timer;
        timer_setup(&timer, ZovaClockType::Realtime, SCALE_NS, start_dma, timer_guard);
        check(
            timer_guard ? "guarded timer" : "unguarded timer",
            [&] {
                timer_arm_ns(&timer, 0);
                EXPECT_TRUE(zova_clock_run_expired(ZovaClockType::Realtime));
            },
            timer_guard != nullptr);
    }

    // A timer set up again on another list forgets the guard that it had.
    Timer rebuilt;
    timer_setup(&rebuilt, ZovaClockType::Realtime, SCALE_NS, start_dma, &guard);
    timer_setup(&rebuilt, nullptr, ZovaClockType::Realtime, SCALE_NS, 0, start_dma);
    check(
        "timer set up again",
        [&] {
            timer_arm_ns(&rebuilt, 0);
            zova_clock_run_expired(ZovaClockType::Realtime);
        },
        false);

    BottomHalfPtr bh = main_loop_bh_create(start_dma, "dma", &guard);
    check(
        "guarded bottom half",
        [&] {
            bh_schedule(bh);
            aio_poll(zova_get_aio_context(), false);
        },
        true);

    const auto completion = [&] {
        const ReentrancyScope scope(&guard);
        start_dma();
    };
    check("completion in a scope", completion, true);

    // A completion that runs within the device's own handler leaves the guard engaged for the rest of it.
    bool engaged_after = false;
    check(
        "nested scope",
        [&] {
            const ReentrancyScope handler(&guard);
            completion();
            engaged_after = guard.engaged;
        },
        true);
    EXPECT_TRUE(engaged_after);

    // Once the DMA is over, the guest reaches the registers again.
    check("after", start_dma, false);
}

/// A device whose register write turns another region off and on again many times over, and then waits, up to 10 s,
/// for the views that this replaced to be reclaimed: each of them held the other region's owner. The view that the
/// access goes through holds it once more, and so does the last one.
struct Switcher {
    MemoryRegion* toggled;
    Object* owner;
    uint32_t held_before;
    bool reclaimed = false;
};

void switcher_write(void* opaque, hwaddr, uint64_t, unsigned) {
    auto* s = static_cast<Switcher*>(opaque);
    for (int i = 0; i < 2000; ++i) {
        memory_region_set_enabled_flag(s->toggled, i % 2 == 1);
    }
    for (int waited = 0; waited < 10'000 && !s->reclaimed; ++waited) {
        s->reclaimed = s->owner->ref.load() <= s->held_before + 1;
        usleep(1000);
    }
}

constexpr MemoryRegionOps switcher_ops{
    .read = register_read,
    .write = switcher_write,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// As a guest's DMA into a flash does when every word it writes switches the flash's mode: all within one access,
// which still goes on through the view that it began with.
TEST_F(Translation, ViewsReplacedWithinOneDeviceAccessAreReclaimedBeforeItEnds) {
    BigLockGuard lock;
    AddressSpace* as = plain_space();
    auto* owner = keep<MemoryRegion>();
    memory_region_init_container(owner, nullptr, "owner", 0);
    auto* toggled = keep<MemoryRegion>();
    memory_region_init_with_ops(toggled, owner, &register_ops, nullptr, "toggled", 0x1000);
    memory_region_attach_subregion(as->root, 0x180000, toggled);
    Switcher switcher{.toggled = toggled, .owner = owner, .held_before = owner->ref.load()};
    auto* device = keep<MemoryRegion>();
    memory_region_init_with_ops(device, nullptr, &switcher_ops, &switcher, "switcher", 0x1000);
    memory_region_attach_subregion(as->root, 0x10000, device);
    std::array<uint8_t, 0x1000> after{};
    auto* ram = keep<MemoryRegion>();
    memory_region_init_ram_ptr(ram, nullptr, "after", after.size(), after.data());
    memory_region_attach_subregion(as->root, 0x11000, ram);

    const std::array<uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(address_space_write(as, 0x10ffc, MEMTXATTRS_UNSPECIFIED, data), MEMTX_OK);
    EXPECT_TRUE(switcher.reclaimed);
    EXPECT_EQ(std::vector(after.begin(), after.begin() + 4), std::vector<uint8_t>({5, 6, 7, 8}));
    {
        const MemoryTransaction transaction;
        memory_region_del_subregion(as->root, ram);
    }
    rcu_drain_callbacks();
}

/// A record with a member that owns a region: the member is an object of its own, which a view holds.
struct Part : Object {
    MemoryRegion regs;
};

struct Box : Object {
    Part part;
    ~Box() { boxes_freed++; }
    static inline int boxes_freed = 0;
};

void part_init(Part* part) { memory_region_init_with_ops(&part->regs, part, &register_ops, nullptr, "regs", 0x1000); }
void box_init(Box* box) { object_initialize_child(box, "part", &box->part, "test-part"); }

const TypeRegistration<Part> part_type{{.name = "test-part", .parent = TYPE_OBJECT, .instance_init = hook<part_init>}};
const TypeRegistration<Box> box_type{{.name = "test-box", .parent = TYPE_OBJECT, .instance_init = hook<box_init>}};

// However long a view outlives the record that a region's owner is a member of, the record stays until the view
// has let go of the member.
TEST_F(Translation, ARecordLastsWhileAViewHoldsAMemberOfIt) {
    BigLockGuard lock;
    AddressSpace* as = plain_space();
    Box* box = object_new<Box>("test-box");
    memory_region_attach_subregion(as->root, 0x180000, &box->part.regs);
    Ref<FlatView> held = address_space_hold_flatview(as);
    {
        const MemoryTransaction transaction;
        memory_region_del_subregion(as->root, &box->part.regs);
    }
    Box::boxes_freed = 0;
    object_unref(box);
    for (int i = 0; i < 3; ++i) {
        rcu_drain_callbacks();
    }
    EXPECT_EQ(Box::boxes_freed, 0);
    EXPECT_GT(box->part.ref.load(), 0u);
    held.reset();
    for (int i = 0; i < 3; ++i) {
        rcu_drain_callbacks();
    }
    EXPECT_EQ(Box::boxes_freed, 1);
}

/// A record whose space looks at a region that another object owns, and which never tears the space down itself.
struct Window : Object {
    AddressSpace view;
};

const TypeRegistration<Window> window_type{{.name = "test-window", .parent = TYPE_OBJECT}};

// A space still set up when its record goes is torn down with it: its root's owner and the regions of its view
// are let go, and the next change of the memory map no longer looks at it.
TEST_F(Translation, ASpaceStillSetUpWhenItsRecordGoesLetsGoOfWhatItHeld) {
    BigLockGuard lock;
    Part* part = object_new<Part>("test-part");
    const uint32_t held_before = part->ref.load();
    Window* window = object_new<Window>("test-window");
    address_space_setup(&window->view, &part->regs, "window");
    EXPECT_GT(part->ref.load(), held_before);
    object_unref(window);
    for (int i = 0; i < 3; ++i) {
        rcu_drain_callbacks();
    }
    EXPECT_EQ(part->ref.load(), held_before);
    {
        const MemoryTransaction transaction;
        memory_region_set_enabled_flag(&part->regs, false);
    }
    rcu_drain_callbacks();
    object_unref(part);
}

}  // namespace
}  // namespace zova
