// Registers described by tables: the masks, the hooks and the MMIO dispatch.

#include "machine/device/register.h"

#include <gtest/gtest.h>

namespace zova {
namespace {

// Builds a register block from a table of descriptions over four 32-bit words, then checks what
// reads, writes, resets and interrupt-mask hooks leave in those words. regfile_init runs as the
// type's instance_init and ties the table, the RegisterInfo array, the storage and the MMIO
// callbacks together. Accesses then enter through the block or through a single RegisterInfo, and
// the hooks find their way back to the state through the register's opaque pointer. The tests that
// need a device create their own, so the counters start from zero.
struct RegFileState : Device {
    uint32_t regs[4] = {};
    RegisterInfo regs_info[4];
    RegisterBlockPtr block;
    int post_writes = 0;
    uint64_t last_post_write = 0;
    int irq_updates = 0;
};

void regfile_post_write(RegisterInfo* reg, uint64_t value) {
    auto* s = static_cast<RegFileState*>(reg->opaque);
    ++s->post_writes;
    s->last_post_write = value;
}

RegFileState* regfile_of(RegisterInfo* reg) { return static_cast<RegFileState*>(reg->opaque); }

void regfile_update_irq(RegFileState* s) { ++s->irq_updates; }

enum : hwaddr { A_STATUS = 0x0, A_CTRL = 0x4, A_DATA = 0xc };

// STATUS clears bits 0 and 8 on read, one in each of its two low bytes, so a narrow read can be
// seen to clear one and spare the other. No entry covers 0x8, which makes regs[2] a gap.
constexpr RegisterAccessInfo regfile_regs[] = {
    {.name = "STATUS", .cor = 0x0101, .addr = A_STATUS},
    {.name = "CTRL", .reset = 0x5, .rsvd = 0x80, .post_write = regfile_post_write, .addr = A_CTRL},
    {.name = "DATA", .addr = A_DATA},
};

constexpr MemoryRegionOps regfile_ops{
    .read = hook<register_read_memory>,
    .write = hook<register_write_memory>,
};

void regfile_init(RegFileState* s) {
    // A register's slot is its address divided by 4, not its position in the table: DATA at 0xc is
    // the third entry but uses regs[3] and regs_info[3].
    s->block = register_init_block32(s, regfile_regs, s->regs_info, s->regs, &regfile_ops, false, 0x10);
}

const TypeRegistration<RegFileState> regfile_type{{
    .name = "test-regfile",
    .parent = TYPE_DEVICE,
    .instance_init = hook<regfile_init>,
}};

TEST(RegisterTest, WriteKeepsReadOnlyAndClearsWriteOneBits) {
    static constexpr RegisterAccessInfo access{.name = "R", .ro = 0xf0, .w1c = 0x03};
    uint8_t value = 0x15;
    RegisterInfo reg;
    reg.data = &value;
    reg.data_size = 1;
    reg.access = &access;
    // The read-only bits keep 0x10, writing 1 clears bit 0, and the plain bits 2 and 3 take the
    // written 0x0c, which gives 0x1c.
    register_write(&reg, 0xff, UINT64_MAX, "test", false);
    EXPECT_EQ(value, 0x1c);
}

TEST(RegisterTest, BlockDispatchesByAddress) {
    Ref<RegFileState> s = Ref<RegFileState>::adopt(object_new<RegFileState>("test-regfile"));
    for (RegisterInfo* reg : s->block->r) {
        register_reset(reg);
    }
    EXPECT_EQ(s->regs[1], 5u);
    // CTRL alone has the hook, so resetting the whole block counts one call.
    EXPECT_EQ(s->post_writes, 1);  // Reset runs post_write even where the value does not change.
    register_reset(&s->regs_info[1]);
    EXPECT_EQ(s->post_writes, 2);

    // A 1-byte read clears only the clear-on-read bits that it covers.
    s->regs[0] = 0x0303;
    EXPECT_EQ(register_read_memory(s->block.get(), A_STATUS, 1), 0x03u);
    EXPECT_EQ(s->regs[0], 0x0302u);

    // A 1-byte write changes only the low byte, and a reserved bit keeps its value.
    s->regs[3] = 0x11223344;
    register_write_memory(s->block.get(), A_DATA, 0xaabbccdd, 1);
    EXPECT_EQ(s->regs[3], 0x112233ddu);
    register_write_memory(s->block.get(), A_CTRL, 0xff, 4);
    EXPECT_EQ(s->regs[1], 0x7fu);
    EXPECT_EQ(s->last_post_write, 0x7fu);

    // Between registers nothing is read or written.
    EXPECT_EQ(register_read_memory(s->block.get(), 0x8, 4), 0u);
    register_write_memory(s->block.get(), 0x8, 0x1, 4);
    EXPECT_EQ(s->regs[2], 0u);
}

TEST(RegisterTest, ResetAllLeavesTheGapsBetweenRegisters) {
    Ref<RegFileState> s = Ref<RegFileState>::adopt(object_new<RegFileState>("test-regfile"));
    s->regs[1] = 0x99;
    s->regs[2] = 0x77;
    s->regs[3] = 0x55;
    // regs_info[2] was never set up, so the reset has to pass over it, and 0x77 stays in its word.
    register_reset_all(s->regs_info);
    EXPECT_EQ(s->regs[1], 5u);
    EXPECT_EQ(s->regs[2], 0x77u);
    EXPECT_EQ(s->regs[3], 0u);
    EXPECT_EQ(s->post_writes, 1);
}

TEST(RegisterTest, InterruptMaskHooksStoreNothingAndUpdateTheLine) {
    Ref<RegFileState> s = Ref<RegFileState>::adopt(object_new<RegFileState>("test-regfile"));
    RegisterInfo* reg = &s->regs_info[0];
    s->regs[A_DATA / 4] = 0xf0;
    // The register passed in is STATUS, but the hook works on the word at its template offset,
    // A_DATA. The register serves to reach the state, hence STATUS is still 0 at the end.
    EXPECT_EQ((register_irq_mask_clear<regfile_of, A_DATA, regfile_update_irq>(reg, 0x30)), 0u);
    EXPECT_EQ(s->regs[A_DATA / 4], 0xc0u);
    EXPECT_EQ(s->irq_updates, 1);
    EXPECT_EQ((register_irq_mask_set<regfile_of, A_DATA, regfile_update_irq>(reg, 0x10000000f)), 0u);
    EXPECT_EQ(s->regs[A_DATA / 4], 0xcfu);  // the mask is 32 bits wide
    EXPECT_EQ(s->irq_updates, 2);
    EXPECT_EQ(s->regs[A_STATUS / 4], 0u);
}

TEST(RegisterTest, ReleasingABlockFinalizesItsRegistersAndUnparentsItsRegion) {
    Ref<RegFileState> s = Ref<RegFileState>::adopt(object_new<RegFileState>("test-regfile"));
    ASSERT_EQ(s->block->mem.parent, s.get());
    for (int i : {0, 1, 3}) {
        EXPECT_EQ(s->regs_info[i].ref, 1u) << i;
    }
    EXPECT_EQ(s->regs_info[2].klass, nullptr);  // no description at 0x8

    // The registers live inside the device, so their reference counts can still be read after the
    // block is gone.
    register_finalize_block(std::move(s->block));
    EXPECT_EQ(s->block, nullptr);
    EXPECT_TRUE(object_children(s.get()).empty());
    for (int i : {0, 1, 3}) {
        EXPECT_EQ(s->regs_info[i].ref, 0u) << i;
    }
}

}  // namespace
}  // namespace zova
