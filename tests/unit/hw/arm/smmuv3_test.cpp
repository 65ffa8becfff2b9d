// The SMMUv3 in front of a PCI host bridge's bus, programmed as a driver would: a stream table, a context
// descriptor and page tables hand-built in guest RAM, the command and event queues, and the DMA of one function
// through its address space.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/lock_guard.h"
#include "base/async/rcu.h"
#include "base/util/bytes.h"
#include "base/util/error.h"
#include "hw/arm/smmuv3.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/iommu.h"
#include "tests/unit/hw/virtio/mmio_driver.h"
#include "tests/unit/support/dma_threads.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

constexpr hwaddr SMMU_BASE = 0x10000000;
constexpr int DEVFN = 0x08;  // 00:01.0
constexpr uint32_t SID = DEVFN;

// Guest memory layout.
constexpr uint64_t STRTAB = 0x100000, CD = 0x101000, L0 = 0x110000, L1 = 0x111000, L2 = 0x112000, L3 = 0x113000,
                   EVENTQ = 0x120000, CMDQ = 0x130000, L1STD = 0x140000, L2STE = 0x141000;
constexpr uint64_t DATA_RW = 0x180000, DATA_RO = 0x181000;
constexpr uint64_t IOVA_RW = 0x10000, IOVA_RO = 0x11000, IOVA_UNMAPPED = 0x20000;

constexpr uint32_t CR0_SMMUEN = 1, CR0_EVENTQEN = 4, CR0_CMDQEN = 8;
constexpr uint64_t PTE_TABLE = 3, PTE_PAGE = 3, PTE_AF = 1u << 10, PTE_RDONLY = 1u << 7;

enum : int { IRQ_EVTQ, IRQ_PRIQ, IRQ_SYNC, IRQ_GERROR };

class SmmuV3Test : public test::MmioDriver {
protected:
    SmmuV3Test() {
        host_ = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host_, &error_abort);
        auto* dev = zdev_new(TYPE_ARM_SMMUV3);
        object_property_set_link(dev, "primary-bus", host_->bus, &error_abort);
        EXPECT_TRUE(sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort));
        s_ = ARM_SMMUV3(dev);
        sysbus_mmio_map(s_, 0, SMMU_BASE);
        for (int i = 0; i < 4; i++) {
            irqs_.push_back(zova_allocate_irq({[this](int n, int level) { pulses_[n] += level; }}, i));
            sysbus_connect_irq(s_, i, irqs_.back());
        }
        device_cold_reset(s_);
        as_ = host_->bus->iommu_fn(host_->bus, host_->bus->iommu_opaque, DEVFN);
    }
    ~SmmuV3Test() override {
        memory_region_del_subregion(system_address_space.root, &s_->iomem);
        object_unparent(s_);
        object_unparent(host_);
        rcu_drain_callbacks();  // the controller goes after a grace period, and its lines with it
        for (IRQ* irq : irqs_) {
            zova_free_irq(irq);
        }
    }

    void reg(hwaddr offset, uint32_t value) {
        address_space_store(&system_address_space, SMMU_BASE + offset, value, 4, std::endian::little,
                            MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    uint32_t reg(hwaddr offset) {
        return uint32_t(address_space_load(&system_address_space, SMMU_BASE + offset, 4, std::endian::little,
                                           MEMTXATTRS_UNSPECIFIED, nullptr));
    }

    /// An STE of `config` (0b101: stage 1) whose context descriptor is at CD.
    void write_ste(uint64_t at, uint32_t config) {
        std::memset(ram_.data() + at, 0, 64);
        ram_.put<uint32_t>(at, uint32_t(CD) | config << 1 | 1);
    }
    /// 4 KiB pages, a 48-bit input, the upper table off, faults recorded.
    void write_cd(uint16_t asid = 1) {
        std::memset(ram_.data() + CD, 0, 64);
        ram_.put<uint32_t>(CD, 16u | 1u << 30 | 1u << 31);
        ram_.put<uint32_t>(CD + 4, 5u | 1u << 9 | 1u << 13 | 1u << 14 | uint32_t(asid) << 16);
        ram_.put<uint64_t>(CD + 8, L0);
    }
    void write_tables(uint64_t table_bits = 0) {
        ram_.put<uint64_t>(L0, L1 | PTE_TABLE | table_bits);
        ram_.put<uint64_t>(L1, L2 | PTE_TABLE);
        ram_.put<uint64_t>(L2, L3 | PTE_TABLE);
        ram_.put<uint64_t>(L3 + 8 * (IOVA_RW >> 12), DATA_RW | PTE_PAGE | PTE_AF);
        ram_.put<uint64_t>(L3 + 8 * (IOVA_RO >> 12), DATA_RO | PTE_PAGE | PTE_AF | PTE_RDONLY);
    }
    /// A linear stream table of 256 entries, the queues, and the SMMU on.
    void bring_up(uint32_t config = 0b101, uint32_t cr0 = CR0_SMMUEN | CR0_EVENTQEN | CR0_CMDQEN) {
        write_ste(STRTAB + 64 * SID, config);
        write_cd();
        write_tables();
        reg(0x80, uint32_t(STRTAB));
        reg(0x88, 8);
        reg(0xa0, uint32_t(EVENTQ) | 4);
        reg(0x90, uint32_t(CMDQ) | 4);
        reg(0x50, 0x5);
        reg(0x20, cr0);
    }

    bool dma(uint64_t iova, uint32_t value) {
        RcuReadGuard rcu;
        return address_space_write(as_, iova, MEMTXATTRS_UNSPECIFIED, bytes_of(value)) == MEMTX_OK;
    }
    bool dma_read(uint64_t iova, uint32_t* value) {
        RcuReadGuard rcu;
        return address_space_read_bytes(as_, iova, MEMTXATTRS_UNSPECIFIED,
                                        std::span(reinterpret_cast<uint8_t*>(value), 4)) == MEMTX_OK;
    }

    void command(std::array<uint32_t, 4> words) {
        const uint32_t prod = reg(0x98);
        for (int i = 0; i < 4; i++) {
            ram_.put<uint32_t>(CMDQ + 16 * (prod & 0xf) + 4 * i, words[size_t(i)]);
        }
        reg(0x98, (prod + 1) & 0x1f);
    }

    struct Event {
        uint32_t type, sid;
        uint64_t addr, addr2;
        bool rnw;
    };
    Event event(uint32_t index) {
        const uint64_t at = EVENTQ + 32 * index;
        return {ram_.get<uint32_t>(at) & 0xff, ram_.get<uint32_t>(at + 4), ram_.get<uint64_t>(at + 16),
                ram_.get<uint64_t>(at + 24), bool(ram_.get<uint32_t>(at + 12) & 8)};
    }
    uint32_t events() { return reg(0xa8) & 0x1f; }

    /// `text` with the name of the stream's region written as {mr}. The name ends in a count of the devices
    /// every SMMU in the process has made so far, so its number depends on what ran before.
    std::string with_region_marked(std::string text) {
        const std::string& name = as_->root->name;
        EXPECT_TRUE(name.starts_with("smmuv3-iommu-memory-region-8-")) << name;
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, name.size(), "{mr}");
        }
        return text;
    }

    GPEXHost* host_ = nullptr;
    SmmuV3State* s_ = nullptr;
    AddressSpace* as_ = nullptr;
    int pulses_[4] = {};
    std::vector<IRQ*> irqs_;
};

TEST_F(SmmuV3Test, ResetValuesAndIdRegisters) {
    EXPECT_EQ(reg(0x00), 0x0d40101au);
    EXPECT_EQ(reg(0x04), 0x02730010u);
    EXPECT_EQ(reg(0x0c), 0x1404u);
    EXPECT_EQ(reg(0x14), 0x74u);
    EXPECT_EQ(reg(0x1c), 1u);
    EXPECT_EQ(reg(0xfe0), 0x84u);
    EXPECT_EQ(reg(0x90) & 0x1f, 19u);
    // The second page mirrors the first.
    EXPECT_EQ(reg(0x10000), 0x0d40101au);
    reg(0x20, 0xffffffff);
    EXPECT_EQ(reg(0x24), 0x3dfu);
}

TEST_F(SmmuV3Test, DmaIsTranslatedAndFaultsAreRecorded) {
    bring_up();
    ASSERT_TRUE(dma(IOVA_RW + 0x10, 0x11223344));
    EXPECT_EQ(ram_.get<uint32_t>(DATA_RW + 0x10), 0x11223344u);
    ram_.put<uint32_t>(DATA_RO + 4, 0xcafe);
    uint32_t value = 0;
    ASSERT_TRUE(dma_read(IOVA_RO + 4, &value));
    EXPECT_EQ(value, 0xcafeu);
    EXPECT_EQ(events(), 0u);

    // Outside the mappings: a translation fault with the address; the write lands nowhere.
    EXPECT_FALSE(dma(IOVA_UNMAPPED + 8, 0xdead));
    ASSERT_EQ(events(), 1u);
    Event e = event(0);
    EXPECT_EQ(e.type, 0x10u);
    EXPECT_EQ(e.sid, SID);
    EXPECT_EQ(e.addr, IOVA_UNMAPPED + 8);
    EXPECT_FALSE(e.rnw);
    EXPECT_EQ(pulses_[IRQ_EVTQ], 1);

    // A write through a read-only page, first walked and then from the IOTLB.
    EXPECT_FALSE(dma(IOVA_RO, 1));
    EXPECT_FALSE(dma(IOVA_RO, 1));
    ASSERT_EQ(events(), 3u);
    EXPECT_EQ(event(1).type, 0x13u);
    EXPECT_EQ(event(2).type, 0x13u);
    EXPECT_EQ(ram_.get<uint32_t>(DATA_RO), 0u);
}

TEST_F(SmmuV3Test, FaultOfAThreadWithoutTheGlobalLockIsRecordedByTheMainLoop) {
    bring_up();
    bool passed = true;
    // The thread does not hold the global lock, which guards the queue: its event waits for the main loop.
    std::thread dma_thread([&] { passed = dma(IOVA_UNMAPPED, 1); });
    zova_mutex_unlock_iothread();
    dma_thread.join();
    zova_mutex_lock_iothread();
    EXPECT_FALSE(passed);
    EXPECT_EQ(events(), 0u);
    run_until([&] { return events() == 1; });
    EXPECT_EQ(event(0).type, 0x10u);
    EXPECT_EQ(event(0).addr, IOVA_UNMAPPED);
}

// Tables are read from RAM only: one among a device's registers would have the walk wait for the global lock
// while it holds the SMMU's mutex, which the lock's holder may be waiting for.
TEST_F(SmmuV3Test, WalkIntoRegistersAbortsWithoutWaitingForTheGlobalLock) {
    bring_up();
    ram_.put<uint64_t>(CD + 8, SMMU_BASE);
    bool passed = true;
    std::thread dma_thread([&] { passed = dma(IOVA_RW, 1); });
    // Under the global lock, as a command takes the mutex: the thread's walk is over once its stream's
    // configuration is cached, for both happen under the mutex.
    for (bool walked = false; !walked; std::this_thread::yield()) {
        LockGuard guard(s_->mutex);
        walked = !s_->configs.empty();
    }
    zova_mutex_unlock_iothread();
    dma_thread.join();
    zova_mutex_lock_iothread();
    EXPECT_FALSE(passed);
    run_until([&] { return events() == 1; });
    EXPECT_EQ(event(0).type, 0x0bu);
    EXPECT_EQ(event(0).addr2, SMMU_BASE);
}

// Streams whose address spaces are made while others do DMA, as a device is plugged while an IOThread's disk reads
// through its mappings: each translation finds its own stream however many are added beside it.
TEST_F(SmmuV3Test, StreamsAddedDuringDmaLeaveTranslationsAlone) {
    bring_up();
    ASSERT_TRUE(dma(IOVA_RW, 0));
    const int failed = dma_failures_while([&](int n) { return dma(IOVA_RW + 8 * uint64_t(n), 0x12345678); },
                                          [&] {
                                              for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
                                                  host_->bus->iommu_fn(host_->bus, host_->bus->iommu_opaque, devfn);
                                              }
                                          });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ram_.get<uint32_t>(DATA_RW + 8), 0x12345678u);
}

TEST_F(SmmuV3Test, WriteForbiddingTableMakesReadEntriesReadOnly) {
    bring_up();
    write_tables(uint64_t(1) << 62);
    uint32_t value = 0;
    ASSERT_TRUE(dma_read(IOVA_RW, &value));
    // The read cached the entry: a write must not pass through it.
    EXPECT_FALSE(dma(IOVA_RW, 0x55));
    EXPECT_EQ(ram_.get<uint32_t>(DATA_RW), 0u);
    ASSERT_EQ(events(), 1u);
    EXPECT_EQ(event(0).type, 0x13u);
}

TEST_F(SmmuV3Test, WalkAbortCarriesTheDescriptorAddress) {
    bring_up();
    write_cd();
    ram_.put<uint64_t>(CD + 8, 0x7f000000);  // No memory there.
    command({0x03, SID, 0, 0});              // CFGI_STE
    EXPECT_FALSE(dma(IOVA_RW, 1));
    ASSERT_EQ(events(), 1u);
    EXPECT_EQ(event(0).type, 11u);
    EXPECT_EQ(event(0).addr2, 0x7f000000u);
}

TEST_F(SmmuV3Test, StreamConfigurations) {
    struct Case {
        uint32_t cr0, config;
        bool passes;
        uint32_t events;
    };
    const Case cases[] = {
        {CR0_EVENTQEN, 0b101, true, 0},                // SMMU off: untranslated
        {CR0_SMMUEN | CR0_EVENTQEN, 0b100, true, 0},   // bypass
        {CR0_SMMUEN | CR0_EVENTQEN, 0b000, false, 0},  // abort, silently
        {CR0_SMMUEN | CR0_EVENTQEN, 0b110, false, 1},  // stage 2: bad STE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        device_cold_reset(s_);
        std::memset(ram_.data() + EVENTQ, 0, 0x200);
        bring_up(c.config, c.cr0);
        ram_.put<uint32_t>(IOVA_UNMAPPED, 0);
        EXPECT_EQ(dma(IOVA_UNMAPPED, 0x77), c.passes);
        EXPECT_EQ(ram_.get<uint32_t>(IOVA_UNMAPPED), c.passes ? 0x77u : 0u);
        EXPECT_EQ(events(), c.events);
    }
    EXPECT_EQ(event(0).type, 4u);
}

TEST_F(SmmuV3Test, ConfigurationsStayCachedUntilInvalidated) {
    bring_up();
    ASSERT_TRUE(dma(IOVA_RW, 1));
    write_ste(STRTAB + 64 * SID, 0b100);  // now bypass
    EXPECT_FALSE(dma(IOVA_UNMAPPED, 2));
    command({0x04, SID, 31, 0});  // CFGI_STE_RANGE over every stream
    EXPECT_TRUE(dma(IOVA_UNMAPPED, 2));
    EXPECT_EQ(ram_.get<uint32_t>(IOVA_UNMAPPED), 2u);
}

TEST_F(SmmuV3Test, IllegalCommandStopsTheQueueUntilAcknowledged) {
    bring_up();
    command({0x7f, 0, 0, 0});
    EXPECT_EQ(reg(0x9c), 1u << 24);  // ERR = illegal, cons at the command
    EXPECT_EQ(reg(0x60) & 1, 1u);
    EXPECT_EQ(pulses_[IRQ_GERROR], 1);
    command({0x46, 0, 0, 0} /* SYNC */);
    EXPECT_EQ(reg(0x9c) & 0x1f, 0u);
    // The driver skips the bad command and acknowledges; the queue then runs on.
    ram_.put<uint32_t>(CMDQ, 0x01);
    reg(0x64, reg(0x60));
    EXPECT_EQ(reg(0x9c) & 0x1f, 2u);
    // A SYNC that asks for an interrupt, written through the second page.
    const uint32_t prod = reg(0x98);
    ram_.put<uint32_t>(CMDQ + 16 * prod, 0x46 | 1u << 12);
    address_space_store(&system_address_space, SMMU_BASE + 0x10098, prod + 1, 4, std::endian::little,
                        MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(pulses_[IRQ_SYNC], 1);
    EXPECT_EQ(reg(0x9c) & 0x1f, 3u);
}

TEST_F(SmmuV3Test, TwoLevelTableAndBackToLinear) {
    bring_up();
    // Two levels with a split of 6: SID 8 is entry 8 of the first level-2 table.
    ram_.put<uint64_t>(L1STD, L2STE | 7);
    write_ste(L2STE + 64 * SID, 0b101);
    reg(0x80, uint32_t(L1STD));
    reg(0x88, 1u << 16 | 6u << 6 | 8);
    command({0x04, 0, 31, 0});
    ASSERT_TRUE(dma(IOVA_RW, 3));
    EXPECT_EQ(ram_.get<uint32_t>(DATA_RW), 3u);
    // A linear table set up afterwards is walked as linear.
    write_ste(STRTAB + 64 * SID, 0b100);
    reg(0x80, uint32_t(STRTAB));
    reg(0x88, 8);
    command({0x04, 0, 31, 0});
    EXPECT_TRUE(dma(IOVA_UNMAPPED, 4));
    EXPECT_EQ(ram_.get<uint32_t>(IOVA_UNMAPPED), 4u);
    EXPECT_EQ(events(), 0u);
}

TEST_F(SmmuV3Test, TwoLevelTableOfTheLargestSizeIsAlignedToTheStartOfMemory) {
    bring_up();
    // LOG2SIZE 63 with no split asks for an alignment beyond 64 bits: every base bit goes, so the level-1
    // descriptor of SID 8 is the ninth word of memory.
    ram_.put<uint64_t>(8 * SID, L2STE | 1);
    write_ste(L2STE, 0b101);
    reg(0x80, uint32_t(L1STD));
    reg(0x88, 1u << 16 | 63);
    command({0x04, 0, 31, 0});
    ASSERT_TRUE(dma(IOVA_RW, 5));
    EXPECT_EQ(ram_.get<uint32_t>(DATA_RW), 5u);
    EXPECT_EQ(events(), 0u);
}

TEST_F(SmmuV3Test, FullEventQueueRaisesAbortError) {
    bring_up();
    reg(0xa0, uint32_t(EVENTQ) | 1);  // two entries
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(dma(IOVA_UNMAPPED, 1));
    }
    EXPECT_EQ(reg(0xa8), 0b10u);  // full: index 0, wrapped
    EXPECT_EQ(reg(0x60) & 4, 4u);
}

TEST_F(SmmuV3Test, StreamsFollowTheBusNumbersTheGuestGives) {
    msi_nonbroken = true;
    PCIDevice* rp = pci_new(PCI_DEVFN(3, 0), "pcie-root-port");
    zdev_prop_set_uint8(rp, "chassis", 1);
    pci_realize_and_unref(rp, host_->bus, &error_abort);
    PCIBus* secondary = pci_bridge_get_sec_bus(static_cast<PCIBridge*>(rp));
    rp->config[PCI_SECONDARY_BUS] = 1;
    rp->config[PCI_SUBORDINATE_BUS] = 1;
    smmu_device_address_space(secondary, s_, 0);
    IOMMUMemoryRegion* region = smmu_lookup_iommu_region(s_, 0x100);
    ASSERT_NE(region, nullptr);
    // Renumbered, the bus no longer answers to its old number.
    rp->config[PCI_SECONDARY_BUS] = 2;
    rp->config[PCI_SUBORDINATE_BUS] = 2;
    EXPECT_EQ(smmu_lookup_iommu_region(s_, 0x100), nullptr);
    EXPECT_EQ(smmu_lookup_iommu_region(s_, 0x200), region);
    object_unparent(rp);
}

struct UnmapLog : IOMMUNotifier {
    std::vector<std::pair<uint64_t, uint64_t>> seen;
};

TEST_F(SmmuV3Test, RangeInvalidationIsSplitIntoAlignedBlocks) {
    bring_up();
    UnmapLog log;
    log.notifier_flags = IOMMU_NOTIFIER_UNMAP;
    log.notify = [](IOMMUNotifier* n, const IOMMUTLBEntry& e) {
        static_cast<UnmapLog*>(n)->seen.emplace_back(e.iova, e.addr_mask);
    };
    MemoryRegion* mr = as_->root;
    ASSERT_EQ(memory_region_register_iommu_notifier(mr, &log, &error_abort), 0);
    // TLBI_NH_VA, asid 1, NUM 2, SCALE 0, TG 4 KiB at 0x3000.
    command({0x12 | 2u << 12, 1u << 16, 0x3000 | 1u << 10, 0});
    ASSERT_EQ(log.seen.size(), 2u);
    EXPECT_EQ(log.seen[0], (std::pair<uint64_t, uint64_t>{0x3000, 0xfff}));
    EXPECT_EQ(log.seen[1], (std::pair<uint64_t, uint64_t>{0x4000, 0x1fff}));
    memory_region_remove_iommu_notifier(mr, &log);
}

TEST_F(SmmuV3Test, TracesFollowAStreamFromItsTablesToItsTranslationAndInvalidation) {
    bring_up();
    TraceCapture traces("smmuv3_*");
    ASSERT_TRUE(dma(IOVA_RW + 0x10, 1));
    ASSERT_TRUE(dma(IOVA_RW + 0x20, 2));
    UnmapLog log;
    log.notifier_flags = IOMMU_NOTIFIER_UNMAP;
    log.notify = [](IOMMUNotifier*, const IOMMUTLBEntry&) {};
    ASSERT_EQ(memory_region_register_iommu_notifier(as_->root, &log, &error_abort), 0);
    command({0x12, 1u << 16, 0x3000, 0});  // TLBI_NH_VA, asid 1, one page
    memory_region_remove_iommu_notifier(as_->root, &log);
    EXPECT_EQ(with_region_marked(traces.take()),
              // The first access decodes the stream's STE and CD; the second finds them cached.
              "smmuv3_config_cache_miss Config cache MISS for sid=0x8 (hits=0, misses=1, hit rate=0)\n"
              "smmuv3_find_ste sid=0x8 features:0x0, sid_split:0x0\n"
              "smmuv3_get_ste STE addr: 0x100200\n"
              "smmuv3_get_cd CD addr: 0x101000\n"
              "smmuv3_decode_cd oas=44\n"
              "smmuv3_decode_cd_tt TT[0]:tsz:16 ttb:0x110000 granule_sz:12 had:0\n"
              "smmuv3_translate_success {mr} sid=0x8 iova=0x10010 translated=0x180010 perm=0x3\n"
              "smmuv3_config_cache_hit Config cache HIT for sid=0x8 (hits=1, misses=1, hit rate=50)\n"
              "smmuv3_translate_success {mr} sid=0x8 iova=0x10020 translated=0x180020 perm=0x3\n"
              "smmuv3_notify_flag_add ADD SMMUNotifier node for iommu mr={mr}\n"
              "smmuv3_read_mmio addr: 0x98 val:0x0 size: 0x4(4)\n"
              "smmuv3_cmdq_consume prod=1 cons=0 prod.wrap=0 cons.wrap=0\n"
              "smmuv3_cmdq_opcode <--- SMMU_CMD_TLBI_NH_VA\n"
              "smmuv3_s1_range_inval vmid=0 asid=1 addr=0x3000 tg=0 num_pages=0x1 ttl=0 leaf=0\n"
              "smmuv3_inv_notifiers_iova iommu mr={mr} asid=1 iova=0x3000 tg=0 num_pages=0x1\n"
              // The granule of a TG 0 invalidation comes from the device's configuration.
              "smmuv3_config_cache_hit Config cache HIT for sid=0x8 (hits=2, misses=1, hit rate=66)\n"
              "smmuv3_cmdq_consume_out prod:1, cons:1, prod_wrap:0, cons_wrap:0 \n"
              "smmuv3_write_mmio addr: 0x98 val:0x1 size: 0x4(4)\n"
              "smmuv3_notify_flag_del DEL SMMUNotifier node for iommu mr={mr}\n");
}

TEST_F(SmmuV3Test, InvalidationCommandsAreTracedWithTheirStreams) {
    bring_up();
    ASSERT_TRUE(dma(IOVA_RW, 1));
    UnmapLog log;
    log.notifier_flags = IOMMU_NOTIFIER_UNMAP;
    log.notify = [](IOMMUNotifier*, const IOMMUTLBEntry&) {};
    ASSERT_EQ(memory_region_register_iommu_notifier(as_->root, &log, &error_abort), 0);
    TraceCapture traces("smmu*");
    command({0x03, SID, 0, 0});  // CFGI_STE
    command({0x05, SID, 0, 0});  // CFGI_CD
    command({0x10, 0, 0, 0});    // TLBI_NH_ALL
    command({0x20, 0, 0, 0});    // TLBI_EL2_ALL: accepted, not carried out
    memory_region_remove_iommu_notifier(as_->root, &log);
    // Without the register accesses and the queue's progress, which the other tests follow.
    std::string commands;
    std::istringstream traced(traces.take());
    for (std::string line; std::getline(traced, line);) {
        if (!line.starts_with("smmuv3_read_mmio") && !line.starts_with("smmuv3_write_mmio") &&
            !line.starts_with("smmuv3_cmdq_consume")) {
            commands += line + "\n";
        }
    }
    EXPECT_EQ(with_region_marked(commands), "smmuv3_cmdq_opcode <--- SMMU_CMD_CFGI_STE\n"
                                            "smmuv3_cmdq_cfgi_ste streamid= 0x8\n"
                                            "smmuv3_config_cache_inv Config cache INV for sid=0x8\n"
                                            "smmuv3_cmdq_opcode <--- SMMU_CMD_CFGI_CD\n"
                                            "smmuv3_cmdq_cfgi_cd sid=0x8\n"
                                            "smmuv3_config_cache_inv Config cache INV for sid=0x8\n"
                                            "smmuv3_cmdq_opcode <--- SMMU_CMD_TLBI_NH_ALL\n"
                                            "smmuv3_cmdq_tlbi_nh\n"
                                            "smmu_inv_notifiers_mr iommu mr={mr}\n"
                                            "smmu_iotlb_inv_all IOTLB invalidate all\n"
                                            "smmuv3_cmdq_opcode <--- SMMU_CMD_TLBI_EL2_ALL\n"
                                            "smmuv3_unhandled_cmd Unhandled command type=32\n"
                                            "smmuv3_notify_flag_del DEL SMMUNotifier node for iommu mr={mr}\n");
}

TEST_F(SmmuV3Test, MapNotifiersAreRefused) {
    IOMMUNotifier n;
    n.notifier_flags = IOMMU_NOTIFIER_MAP | IOMMU_NOTIFIER_UNMAP;
    n.notify = [](IOMMUNotifier*, const IOMMUTLBEntry&) {};
    LocalError err;
    EXPECT_LT(memory_region_register_iommu_notifier(as_->root, &n, err.out()), 0);
    EXPECT_STREQ(err.message(), "device 00.01.0 requires iommu MAP notifier which is not currently supported");
}

// Queue sizes and the stream table split are shift counts: a saved state may bring only what the registers can
// hold, where a larger one shifted past the width of the index.
TEST_F(SmmuV3Test, ALoadRefusesQueueSizesAndSplitsTheRegistersCannotHold) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(s_)->vmsd;
    ASSERT_NE(vmsd->post_load, nullptr);
    struct Case {
        uint8_t cmdq, eventq, split;
        bool accepted;
    };
    for (const Case& c : {Case{19, 19, 31, true}, Case{4, 4, 8, true}, Case{20, 19, 8, false}, Case{19, 31, 8, false},
                          Case{19, 19, 32, false}, Case{255, 255, 255, false}}) {
        s_->cmdq.log2size = c.cmdq;
        s_->eventq.log2size = c.eventq;
        s_->sid_split = c.split;
        EXPECT_EQ(vmsd->post_load(s_, 1) == 0, c.accepted)
            << int(c.cmdq) << " " << int(c.eventq) << " " << int(c.split);
    }
}

TEST(SmmuV3RealizeTest, NeedsAPrimaryBus) {
    test::memory_map_ready();
    auto* dev = zdev_new(TYPE_ARM_SMMUV3);
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), err.out()));
    EXPECT_STREQ(err.message(), "SMMU is not attached to any PCI bus!");
}

}  // namespace
}  // namespace zova
