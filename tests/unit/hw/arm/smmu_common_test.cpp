// The shared SMMU pieces without a device: where walks start, table selection, a block mapping through the
// walker and the IOTLB with their traces, and the IOTLB's limits and invalidations.

#include <gtest/gtest.h>

#include <cstring>

#include "hw/arm/smmu_common.h"
#include "tests/unit/hw/virtio/mmio_driver.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

// Checks the address arithmetic on plain values, then runs walks over a two-level page table that
// the fixture builds in guest RAM. A walk fills in either a translation entry or a fault record.
// Walking, inserting and looking up are separate calls, so the tests carry the entry from the walk
// to the IOTLB themselves. Entries are cached in s_ under the asid of the configuration passed
// along.
TEST(SmmuCommonTest, StartLevels) {
    EXPECT_EQ(smmu_start_level(16, 12), 0);
    // A tsz of 25 leaves 64 - 25 = 39 input bits. Beyond the 12-bit page offset, three 9-bit
    // indexes cover the other 27, so level 0 is skipped.
    EXPECT_EQ(smmu_start_level(25, 12), 1);
    EXPECT_EQ(smmu_start_level(16, 16), 1);
    EXPECT_EQ(smmu_level_shift(2, 12), 21);
}

TEST(SmmuCommonTest, TableSelection) {
    SmmuTransCfg cfg;
    cfg.tt[0].tsz = 16;
    cfg.tt[1].tsz = 16;
    EXPECT_EQ(smmu_select_table(&cfg, 0x0000123456789000), &cfg.tt[0]);
    EXPECT_EQ(smmu_select_table(&cfg, 0xffff123456789000), &cfg.tt[1]);
    // With a tsz of 16, the top 16 bits must be all zeros for tt[0] or all ones for tt[1]; 0x0100
    // is neither.
    EXPECT_EQ(smmu_select_table(&cfg, 0x0100000000000000), nullptr);
    cfg.tbi = 1;  // the top byte of lower addresses is ignored
    EXPECT_EQ(smmu_select_table(&cfg, 0x0100000000000000), &cfg.tt[0]);
    cfg.tt[1].tsz = 0;
    // Bit 55 lies below the ignored byte, so tt[0] still rejects this address. A tsz of 0 makes
    // tt[1] take what is left.
    EXPECT_EQ(smmu_select_table(&cfg, 0x0080000000000000), &cfg.tt[1]);
}

class SmmuWalkTest : public test::MmioDriver {
protected:
    SmmuWalkTest() {
        cfg_.aa64 = true;
        cfg_.asid = 3;
        cfg_.tt[0] = {.disabled = false, .ttb = 0x10000, .tsz = 25, .granule_sz = 12, .had = false};
        cfg_.tt[1].disabled = true;
        cfg_.tt[1].tsz = 25;
        // Level 1 -> level 2 block of 2 MiB at iova 0x40200000 -> 0x800000, read-only.
        ram_.put<uint64_t>(0x10000 + 8 * 1, 0x11000 | 3);
        // The low bits 0b01 make this a block, bit 10 is the access flag and bit 7 forbids writes.
        // For iova 0x40234000 the index is (iova >> 21) & 0x1ff = 1.
        ram_.put<uint64_t>(0x11000 + 8 * 1, 0x800000 | 1 | 1u << 10 | 1u << 7);
    }
    SmmuState s_;
    SmmuTransCfg cfg_;
};

TEST_F(SmmuWalkTest, BlockMappingAndIotlb) {
    SmmuTlbEntry tlbe;
    SmmuPtwFault fault;
    ASSERT_EQ(smmu_ptw(&cfg_, 0x40234000, IOMMU_RO, &tlbe, &fault), 0);
    EXPECT_EQ(tlbe.entry.addr_mask, 0x1fffffu);
    EXPECT_EQ(tlbe.entry.iova, 0x40200000u);
    EXPECT_EQ(tlbe.entry.translated_addr, 0x800000u);
    EXPECT_EQ(tlbe.entry.perm, IOMMU_RO);
    EXPECT_EQ(tlbe.level, 2);
    smmu_iotlb_insert(&s_, &cfg_, tlbe);
    // Another page than the one walked, but inside the same 2 MiB block, so the single entry has
    // to serve it.
    SmmuTlbEntry* hit = smmu_iotlb_lookup(&s_, &cfg_, &cfg_.tt[0], 0x403ff000);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->level, 2);

    EXPECT_EQ(smmu_ptw(&cfg_, 0x40234000, IOMMU_WO, &tlbe, &fault), -EINVAL);
    EXPECT_EQ(fault.type, SmmuPtwFaultType::Permission);
    // The first walk left IOMMU_RO here; a failed walk must not leave usable permissions behind.
    EXPECT_EQ(tlbe.entry.perm, IOMMU_NONE);
    EXPECT_EQ(smmu_ptw(&cfg_, 0x80000000, IOMMU_RO, &tlbe, &fault), -EINVAL);
    EXPECT_EQ(fault.type, SmmuPtwFaultType::Translation);

    // The block is still cached, yet the next walk fails, because smmu_ptw reads the tables
    // themselves. The fault address is that of the descriptor: 0x7f000000 + 8 * 1.
    cfg_.tt[0].ttb = 0x7f000000;
    EXPECT_EQ(smmu_ptw(&cfg_, 0x40234000, IOMMU_RO, &tlbe, &fault), -EINVAL);
    EXPECT_EQ(fault.type, SmmuPtwFaultType::WalkEabt);
    EXPECT_EQ(fault.addr, 0x7f000008u);
}

TEST_F(SmmuWalkTest, TracesNameEachStepOfTheWalkAndTheIotlb) {
    TraceCapture traces("smmu_*");
    SmmuTlbEntry tlbe;
    SmmuPtwFault fault;
    ASSERT_EQ(smmu_ptw(&cfg_, 0x40234000, IOMMU_RO, &tlbe, &fault), 0);
    // A successful walk caches nothing by itself. This miss and the later hit give the traced rate
    // of 50.
    EXPECT_EQ(smmu_iotlb_lookup(&s_, &cfg_, &cfg_.tt[0], 0x40234000), nullptr);
    smmu_iotlb_insert(&s_, &cfg_, tlbe);
    EXPECT_NE(smmu_iotlb_lookup(&s_, &cfg_, &cfg_.tt[0], 0x40234000), nullptr);
    EXPECT_EQ(smmu_ptw(&cfg_, 0x80000000, IOMMU_RO, &tlbe, &fault), -EINVAL);
    smmu_iotlb_inv_asid(&s_, 3);
    smmu_iotlb_inv_all(&s_);
    EXPECT_EQ(traces.take(),
              "smmu_get_pte baseaddr=0x10000 index=0x1, pteaddr=0x10008, pte=0x11003\n"
              "smmu_ptw_level level=1 iova=0x40234000 subpage_sz=0x40000000 baseaddr=0x10000 offset=1 => pte=0x11003\n"
              "smmu_get_pte baseaddr=0x11000 index=0x1, pteaddr=0x11008, pte=0x800481\n"
              "smmu_ptw_level level=2 iova=0x40234000 subpage_sz=0x200000 baseaddr=0x11000 offset=1 => pte=0x800481\n"
              "smmu_ptw_block_pte stage=1 level=2 base@=0x11000 pte@=0x11008 pte=0x800481 iova=0x40234000 block "
              "address = 0x800000 block size = 2 MiB\n"
              "smmu_iotlb_lookup_miss IOTLB cache MISS asid=3 addr=0x40234000 hit=0 miss=1 hit rate=0\n"
              "smmu_iotlb_insert IOTLB ++ asid=3 addr=0x40200000 tg=1 level=2\n"
              "smmu_iotlb_lookup_hit IOTLB cache HIT asid=3 addr=0x40234000 hit=1 miss=1 hit rate=50\n"
              "smmu_get_pte baseaddr=0x10000 index=0x2, pteaddr=0x10010, pte=0x0\n"
              "smmu_ptw_level level=1 iova=0x80000000 subpage_sz=0x40000000 baseaddr=0x10000 offset=2 => pte=0x0\n"
              "smmu_ptw_invalid_pte stage=1 level=1 base@=0x10000 pte@=0x10010 offset=2 pte=0x0\n"
              "smmu_iotlb_inv_asid IOTLB invalidate asid=3\n"
              "smmu_iotlb_inv_all IOTLB invalidate all\n");
}

TEST_F(SmmuWalkTest, IotlbLimitAndInvalidation) {
    SmmuTlbEntry e;
    e.granule = 12;
    e.level = 3;
    e.entry.addr_mask = 0xfff;
    for (uint64_t i = 0; i < SMMU_IOTLB_MAX_SIZE; i++) {
        e.entry.iova = i << 12;
        smmu_iotlb_insert(&s_, &cfg_, e);
    }
    EXPECT_EQ(s_.iotlb.size(), SMMU_IOTLB_MAX_SIZE);
    // Inserting into a full IOTLB empties it first, so just the new entry remains.
    e.entry.iova = 0x200000;
    smmu_iotlb_insert(&s_, &cfg_, e);
    EXPECT_EQ(s_.iotlb.size(), 1u);

    smmu_iotlb_inv_all(&s_);
    for (uint64_t i = 0; i < 4; i++) {
        e.entry.iova = i << 12;
        smmu_iotlb_insert(&s_, &cfg_, e);
    }
    // 0x1000 is not a multiple of the two-page span 0x2000, and just one of the four entries goes.
    smmu_iotlb_inv_range(&s_, 3, 0x1000, 1, 2, 0);
    EXPECT_EQ(s_.iotlb.size(), 3u);
    // An asid of -1 matches entries of any asid, here those cached under 3.
    smmu_iotlb_inv_range(&s_, -1, 0x3000, 1, 1, 3);
    EXPECT_EQ(s_.iotlb.size(), 2u);
    smmu_iotlb_inv_asid(&s_, 4);
    EXPECT_EQ(s_.iotlb.size(), 2u);
    smmu_iotlb_inv_asid(&s_, 3);
    EXPECT_TRUE(s_.iotlb.empty());
}

}  // namespace
}  // namespace zova
