// Register maps: the masks of a write and a read, runs of registers, hooks, resets and the messages about bad
// offsets and read-only registers.

#include "machine/device/register_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/base/util/log_capture.h"

namespace zova {
namespace {

// Every member starts at zero, so a non-zero value seen after register_map_reset comes from a
// row's reset value. The maps below reach the members through the row fields, while calls is
// filled by the CTRL hooks to show their order and arguments.
struct Block {
    uint32_t status = 0;
    uint32_t ctrl = 0;
    uint32_t fifo = 0;
    uint32_t slots[3] = {};
    uint16_t half = 0;
    int levels[2] = {};
    struct {
        uint8_t mode = 0;
    } part;
    std::vector<std::string> calls;
};

// The value arrives as the guest wrote it, before the row's masks, and the returned value is what
// goes on to be stored. Bit 8 lies inside CTRL's writable bits 0x1ff, so it survives the mask: a
// write of 0x5 leaves 0x105 in the register.
uint32_t block_ctrl_pre(Block* s, hwaddr, uint32_t value) {
    s->calls.push_back("pre " + std::to_string(value));
    return value | 0x100;
}

// The old value is the register's content before the write, but the new one is not the stored
// result: it still carries the bits that the row's masks drop.
void block_ctrl_post(Block* s, hwaddr, uint32_t old, uint32_t value) {
    s->calls.push_back("post " + std::to_string(old) + " " + std::to_string(value));
}

// The ID row has no field, so the value passed in is the row's reset constant. ORing in ctrl makes
// the result follow live state: with ctrl at 1, 0x5a000000 reads as 0x5a000001.
uint32_t block_id_read(Block* s, hwaddr, uint32_t value) { return value | s->ctrl; }

// Each row exercises a different rule, and several tests depend on the exact layout. SLOT is a run
// of three words at 0x10, 0x14 and 0x18, which leaves holes at 0x0c and 0x1c for the bad-offset
// and cover checks. FIFO is marked cold, so a warm reset passes over it.
constexpr RegisterRow<Block> block_rows[] = {
    {.offset = 0x00,
     .name = "STATUS",
     .field = register_field<&Block::status>,
     .reset = 0xf0f0,
     .ro = 0xff00,
     .w1c = 0x00f0},
    {.offset = 0x04,
     .name = "CTRL",
     .field = register_field<&Block::ctrl>,
     .reset = 0x1,
     .ro = ~0x1ffu,
     .pre_write = block_ctrl_pre,
     .post_write = block_ctrl_post},
    {.offset = 0x08, .name = "FIFO", .field = register_field<&Block::fifo>, .cor = 0x3, .cold = true},
    {.offset = 0x10, .name = "SLOT", .field = register_field<&Block::slots>, .count = 3, .reset = 0x7},
    {.offset = 0x20, .name = "ID", .reset = 0x5a000000, .ro = ~0u, .post_read = block_id_read},
};

// The trace lambdas capture nothing, so they record into a variable at namespace scope. It
// outlives each test, and a test that compares it has to clear it first.
std::vector<std::pair<hwaddr, uint32_t>> traced;

// No step is given, so registers sit on 4-byte boundaries and an access at 0x06 is refused even
// though it falls inside CTRL's word.
constexpr RegisterMap<Block> block_map{
    .rows = block_rows,
    .read_prefix = "block_read",
    .write_prefix = "block_write",
    .trace_write = [](hwaddr offset, unsigned, uint32_t value) { traced.emplace_back(offset, value); },
};

// Both offsets are aligned and apart from each other; the descending order alone makes the table
// invalid.
constexpr RegisterRow<Block> unsorted_rows[] = {
    {.offset = 0x08, .name = "B", .field = register_field<&Block::ctrl>},
    {.offset = 0x04, .name = "A", .field = register_field<&Block::status>},
};
// The offsets ascend, so the clash shows only when the run's length is counted: three words from
// 0x10 take 0x10, 0x14 and 0x18, and the last is also B's offset.
constexpr RegisterRow<Block> overlapping_rows[] = {
    {.offset = 0x10, .name = "SLOT", .field = register_field<&Block::slots>, .count = 3},
    {.offset = 0x18, .name = "B", .field = register_field<&Block::ctrl>},
};
// An offset of 2 is not a multiple of the default step of 4.
constexpr RegisterRow<Block> unaligned_rows[] = {{.offset = 0x02, .name = "A", .field = register_field<&Block::ctrl>}};

// A word-addressed map behind a gate, with its own messages and an untraced register.
std::vector<std::pair<hwaddr, uint32_t>> traced_reads;

// The rows fill 0x00 to 0x13 without a hole, which the cover checks rely on. The repeating-window
// test uses the same rows without the gate.
constexpr RegisterRow<Block> gated_rows[] = {
    {.offset = 0x00, .name = "STATUS", .field = register_field<&Block::status>},
    {.offset = 0x04, .name = "CTRL", .field = register_field<&Block::ctrl>, .untraced = true},
    {.offset = 0x08, .name = "SLOT", .field = register_field<&Block::slots>, .count = 3, .ro = ~0u},
};

// The gate lets offsets below 4 through at all times, since STATUS itself has to be writable for a
// guest to open it. A write stopped by the gate is dropped without a message.
constexpr RegisterMap<Block> gated_map{
    .rows = gated_rows,
    .read_prefix = "gated_read",
    .write_prefix = "gated_write",
    .trace_read = [](hwaddr offset, unsigned, uint32_t value) { traced_reads.emplace_back(offset, value); },
    .word_access = true,
    .write_allowed = [](Block* s, hwaddr offset) { return offset < 4 || s->status != 0; },
    .log_bad_offset =
        [](const char* prefix, hwaddr offset, bool write) {
            log_guest_error("%s: %s beyond the end at 0x%lx\n", prefix, write ? "write" : "read", uint64_t(offset));
        },
    .log_read_only =
        [](const char* prefix, hwaddr offset, uint32_t value) {
            log_guest_error("%s: 0x%lx is read-only, 0x%x not stored\n", prefix, uint64_t(offset), value);
        },
};

TEST(RegisterMapOptionsTest, GateWordAccessAndMessages) {
    Block s;
    traced_reads.clear();
    LogCapture log(LOGMASK_GUEST_ERRORS);
    register_map_write(gated_map, &s, 0x05, 7, 1);  // the gate is shut while STATUS is 0
    EXPECT_EQ(s.ctrl, 0u);
    // With word access, byte 0x02 selects the word at 0x00. The value is not shifted to the byte's
    // position: STATUS becomes 1, not 0x10000, and that opens the gate for the repeated CTRL
    // write.
    register_map_write(gated_map, &s, 0x02, 1, 1);
    register_map_write(gated_map, &s, 0x05, 7, 1);
    EXPECT_EQ(s.status, 1u);
    EXPECT_EQ(s.ctrl, 7u);
    EXPECT_EQ(register_map_read(gated_map, &s, 0x07, 1), 7u);
    EXPECT_EQ(register_map_read(gated_map, &s, 0x03, 1), 1u);
    // The gate is open by now, so this write gets as far as the read-only check. The message
    // carries the byte offset 0x9 as given, not the word's offset 0x8.
    register_map_write(gated_map, &s, 0x09, 0x5a, 1);
    register_map_write(gated_map, &s, 0x15, 1, 1);
    EXPECT_EQ(register_map_read(gated_map, &s, 0x14, 4), 0u);
    // Of the three reads, the one at 0x07 hits the untraced CTRL and the one at 0x14 is past the
    // last row. That leaves the STATUS read, recorded at the offset as given.
    EXPECT_EQ(traced_reads, (std::vector<std::pair<hwaddr, uint32_t>>{{0x03, 1}}));
    EXPECT_EQ(log.take(), "gated_write: 0x9 is read-only, 0x5a not stored\n"
                          "gated_write: write beyond the end at 0x15\n"
                          "gated_read: read beyond the end at 0x14\n");
}

// A write mask that stores 0 where a write cannot set a bit, and a message that shows the value of a bad write.
constexpr RegisterRow<Block> masked_rows[] = {
    {.offset = 0x0, .name = "MODE", .field = register_field<&Block::ctrl>, .ro = 0xf000, .mask = 0x00ff},
    {.offset = 0x4, .name = "STATUS", .field = register_field<&Block::status>, .no_write = true},
};
// The message for bad writes serves both a row marked no_write and an offset with no row. A bad
// read does not go through it and keeps the default text.
constexpr RegisterMap<Block> masked_map{
    .rows = masked_rows,
    .read_prefix = "masked_read",
    .write_prefix = "masked_write",
    .log_bad_write =
        [](const char* prefix, hwaddr offset, uint32_t value) {
            log_guest_error("%s: 0x%lx, value 0x%x\n", prefix, uint64_t(offset), value);
        },
};

TEST(RegisterMapOptionsTest, WriteMaskAndTheValueOfABadWrite) {
    Block s;
    s.ctrl = 0x1f0f;  // bits that no write could have set
    LogCapture log(LOGMASK_GUEST_ERRORS);
    register_map_write(masked_map, &s, 0x0, 0xabcd, 4);
    // The write of 0xabcd over 0x1f0f splits three ways: the read-only bits 0xf000 keep the old
    // 0x1000, the mask 0x00ff admits 0xcd, and bits 8 to 11, which belong to neither, are stored
    // as 0. Together that is 0x10cd.
    EXPECT_EQ(s.ctrl, 0x10cdu);
    register_map_write(masked_map, &s, 0x4, 0x12, 4);
    register_map_write(masked_map, &s, 0x8, 0x34, 4);
    EXPECT_EQ(register_map_read(masked_map, &s, 0x8, 4), 0u);
    EXPECT_EQ(log.take(), "masked_write: 0x4, value 0x12\n"
                          "masked_write: 0x8, value 0x34\n"
                          "masked_read: Bad register 0x000008\n");
}

// Registers of 64 bits, with masks, hooks and messages in that width.
struct WideBlock {
    // The reset value of this register has bit 32 set, so a path that narrowed values to 32 bits
    // would show up as a wrong read.
    uint64_t addr = 0;
    uint32_t count = 0;
    // Filled by ADDR's post-write hook, to show that the hook gets the full value written and not
    // the masked one.
    uint64_t last_written = 0;
};

// The second template argument sets the width of the masks, reset values and hook arguments. ID
// has no field, so a read of it returns the row's reset constant.
constexpr RegisterRow<WideBlock, uint64_t> wide_rows[] = {
    {.offset = 0x00,
     .name = "ADDR",
     .field = register_field64<&WideBlock::addr>,
     .reset = 0x1'0000'0000,
     .ro = 0xfff0'0000'0000'0000,
     .w1c = 0x1,
     .post_write = [](WideBlock* s, hwaddr, uint64_t, uint64_t value) { s->last_written = value; }},
    {.offset = 0x08, .name = "COUNT", .field = register_field64<&WideBlock::count>},
    {.offset = 0x10, .name = "ID", .reset = 0xfeed'0000'0000'0001, .ro = ~uint64_t{0}},
};
// Offsets 0x00, 0x08 and 0x10 fill the 0x18 bytes in steps of 8, so taking a row away stops the
// build here.
static_assert(register_rows_cover(wide_rows, 0x18, 8));

constexpr RegisterMap<WideBlock, uint64_t> wide_map{
    .rows = wide_rows,
    .read_prefix = "wide_read",
    .write_prefix = "wide_write",
    .step = 8,
    .bad_read_value = ~uint64_t{0},
    .log_read_only =
        [](const char* prefix, hwaddr offset, uint64_t value) {
            log_guest_error("%s: 0x%lx read-only, 0x%lx\n", prefix, uint64_t(offset), value);
        },
};

TEST(RegisterMapOptionsTest, SixtyFourBitRegisters) {
    WideBlock s;
    register_map_reset(wide_map, &s, RegisterReset::Cold);
    EXPECT_EQ(register_map_read(wide_map, &s, 0x00, 8), 0x1'0000'0000u);
    // The reset leaves bit 0 clear, so it is set by hand to give the write-one-to-clear bit
    // something to clear.
    s.addr |= 1;
    register_map_write(wide_map, &s, 0x00, 0xffff'ffff'ffff'fff1, 8);
    // The top twelve bits are read-only and keep their old zeros, bit 0 is cleared by the 1
    // written to it, and the other bits take the written value.
    EXPECT_EQ(s.addr, 0x000f'ffff'ffff'fff0u);
    EXPECT_EQ(s.last_written, 0xffff'ffff'ffff'fff1u);
    register_map_write(wide_map, &s, 0x08, 0x1'0000'0005, 8);  // kept to the member's width
    EXPECT_EQ(register_map_read(wide_map, &s, 0x08, 8), 5u);
    LogCapture log(LOGMASK_GUEST_ERRORS);
    register_map_write(wide_map, &s, 0x10, 0x2'0000'0000, 8);
    EXPECT_EQ(register_map_read(wide_map, &s, 0x10, 8), 0xfeed'0000'0000'0001u);
    // The first offset past the ID register returns the map's own bad_read_value; a map that does
    // not set one returns 0.
    EXPECT_EQ(register_map_read(wide_map, &s, 0x18, 8), ~uint64_t{0});
    EXPECT_EQ(log.take(), "wide_write: 0x10 read-only, 0x200000000\n"
                          "wide_read: Bad register 0x000018\n");
}

// A block decoded by width: a halfword where the halfword map has no row is the two bytes there, through the byte
// map, at the offset and at the offset with the half's bit set.
constexpr RegisterRow<Block> byte_half_rows[] = {
    {.offset = 0x0, .name = "MODE", .field = register_nested_field<&Block::part, &decltype(Block::part)::mode>},
    {.offset = 0x1,
     .name = "HALF_HIGH",
     .post_write = [](Block* s, hwaddr, uint32_t,
                      uint32_t value) { s->half = uint16_t((s->half & 0x00ff) | value << 8); },
     .post_read = [](Block* s, hwaddr, uint32_t) { return uint32_t(s->half >> 8); }},
};
// With a step of 1 each byte is a register of its own, so offset 0x1 can have a row although it is
// not aligned to a word.
constexpr RegisterMap<Block> byte_half_map{
    .rows = byte_half_rows, .read_prefix = "bytes_read", .write_prefix = "bytes_write", .step = 1};
constexpr RegisterRow<Block> wide_half_rows[] = {
    {.offset = 0x2, .name = "HALF", .field = register_field<&Block::half>},
};
// The map points at the byte map, so that one needs static storage to be usable in a constant
// expression. The halfword rows are tried first; the byte map serves the offsets they do not have.
constexpr RegisterMap<Block> wide_half_map{.rows = wide_half_rows,
                                           .read_prefix = "halves_read",
                                           .write_prefix = "halves_write",
                                           .step = 1,
                                           .halves = &byte_half_map};

TEST(RegisterMapOptionsTest, AccessesMadeOfHalves) {
    Block s;
    register_map_write(wide_half_map, &s, 0x2, 0xbeef, 2);
    EXPECT_EQ(s.half, 0xbeefu);
    // No halfword row exists at 0x0, so the low byte 0x34 goes to offset 0 and the high byte 0x12
    // to offset 1. The hook there replaces the upper half of 0xbeef and keeps 0xef, which gives
    // 0x12ef.
    register_map_write(wide_half_map, &s, 0x0, 0x1234, 2);  // MODE, then the high byte of HALF
    EXPECT_EQ(s.part.mode, 0x34u);
    EXPECT_EQ(s.half, 0x12efu);
    EXPECT_EQ(register_map_read(wide_half_map, &s, 0x0, 2), 0x1234u);
    EXPECT_EQ(register_map_read(wide_half_map, &s, 0x1, 2), 0x1212u);  // at 1 and 1 | 1
    LogCapture log(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(register_map_read(wide_half_map, &s, 0x4, 2), 0u);
    // One refused halfword logs two lines, because each byte is looked up separately, at 4 and at
    // 4 | 1. The prefix is the byte map's, not that of the map that was called.
    EXPECT_EQ(log.take(), "bytes_read: Bad register 0x000004\n"
                          "bytes_read: Bad register 0x000005\n");
}

// Rows that each take one width, for a region's check of its accesses.
constexpr RegisterRow<Block> sized_rows[] = {
    {.offset = 0x0, .name = "WIDE", .field = register_field<&Block::half>, .size = 2},
    {.offset = 0x2,
     .name = "NARROW",
     .field = register_nested_field<&Block::part, &decltype(Block::part)::mode>,
     .size = 1},
    {.offset = 0x4, .name = "ANY", .field = register_field<&Block::ctrl>},
};
// The prefixes can be left out because this map is used for register_map_takes alone, which the
// test calls without any access.
constexpr RegisterMap<Block> sized_map{.rows = sized_rows, .step = 2};

TEST(RegisterMapOptionsTest, RowsOfOneWidth) {
    // A row with a size takes that width and no other, while ANY, which has none, takes both 1 and
    // 4 bytes. The last two cases fail on the offset: 0x3 is no row's offset and 0x6 lies past the
    // last row.
    const struct {
        hwaddr offset;
        unsigned size;
        bool taken;
    } cases[] = {{0x0, 2, true}, {0x0, 1, false}, {0x2, 1, true},  {0x2, 2, false},
                 {0x4, 1, true}, {0x4, 4, true},  {0x3, 1, false}, {0x6, 2, false}};
    for (const auto& c : cases) {
        // The loop reports each failure at the same line, so the offset and size are streamed to
        // tell which case it was.
        EXPECT_EQ(register_map_takes(sized_map, c.offset, c.size), c.taken) << c.offset << " " << c.size;
    }
}

// Members narrower than a register, and of other integer types.
constexpr RegisterRow<Block> narrow_rows[] = {
    {.offset = 0x0, .name = "HALF", .field = register_field<&Block::half>, .reset = 0x1234, .w1c = 0x00ff},
    {.offset = 0x4, .name = "LEVEL", .field = register_field<&Block::levels, 1>, .ro = ~0x7u},
    {.offset = 0x8,
     .name = "MODE",
     .field = register_nested_field<&Block::part, &decltype(Block::part)::mode>,
     .reset = 0x5a},
};
constexpr RegisterMap<Block> narrow_map{
    .rows = narrow_rows, .read_prefix = "narrow_read", .write_prefix = "narrow_write"};

TEST(RegisterMapOptionsTest, NarrowMembers) {
    Block s;
    register_map_reset(narrow_map, &s, RegisterReset::Cold);
    EXPECT_EQ(s.half, 0x1234u);
    register_map_write(narrow_map, &s, 0x0, 0xabcd5530, 4);  // the bits above the member's are lost
    // The member holds 16 bits, so 0x5530 is what remains of the write. The high byte is stored as
    // 0x55, while the low byte is write-one-to-clear: 0x34 loses the bits of 0x30 and leaves 0x04.
    EXPECT_EQ(s.half, 0x5504u);
    EXPECT_EQ(register_map_read(narrow_map, &s, 0x0, 4), 0x5504u);
    register_map_write(narrow_map, &s, 0x4, 0xffffffff, 4);
    // The field's second template argument picks the array element, so levels[0] must stay
    // untouched. The mask lets through three bits, hence 7 and not -1 in the signed member.
    EXPECT_EQ(s.levels[1], 7);
    EXPECT_EQ(s.levels[0], 0);
    EXPECT_EQ(s.part.mode, 0x5au);
    register_map_write(narrow_map, &s, 0x8, 0x1c3, 4);
    EXPECT_EQ(s.part.mode, 0xc3u);
    EXPECT_EQ(register_map_read(narrow_map, &s, 0x8, 4), 0xc3u);

    // The halves of a 64-bit word.
    struct Wide {
        uint64_t word;
    } w{0x1122334455667788};
    // The index counts halves by significance and not by position in memory: 1 is bits 32 to 63,
    // whatever the host's byte order.
    constexpr auto high = register_half_field<&Wide::word, 1>;
    constexpr auto low = register_half_field<&Wide::word, 0>;
    EXPECT_EQ(high.get(&w, 0), 0x11223344u);
    EXPECT_EQ(low.get(&w, 0), 0x55667788u);
    high.set(&w, 0, 0xaabbccdd);
    low.set(&w, 0, 0x01020304);
    // Each set must keep the other half. If the second call overwrote the whole word, the
    // 0xaabbccdd stored just before would be gone.
    EXPECT_EQ(w.word, 0xaabbccdd01020304u);
}

// A region's handlers made from a map: reads of 16 bits or more, writes of exactly 32, and a second region that
// serves the map from 0x10 on.
uint64_t block_bad_read(void*, hwaddr offset) {
    // The text and the value 0xdead differ from what the map itself gives for a bad offset, so the
    // test can tell an access refused for its width from one refused by the map.
    log_guest_error("bad read at 0x%lx\n", uint64_t(offset));
    return 0xdead;
}
void block_bad_write(void*, hwaddr offset, uint64_t value) {
    log_guest_error("bad write of 0x%lx at 0x%lx\n", value, uint64_t(offset));
}
// With or_wider false both sizes are exact: a 2-byte read is served, while a 4-byte read goes to
// block_bad_read and a 2-byte write to block_bad_write.
constexpr RegisterAccess block_access{.read_size = 2,
                                      .write_size = 4,
                                      .or_wider = false,
                                      .bad_read = block_bad_read,
                                      .bad_write = block_bad_write,
                                      .endianness = DEVICE_ENDIAN_LITTLE,
                                      .valid = {.max_access_size = 4}};
// With or_wider true the sizes are minimums, so 2 and 4 bytes are both served and 1 is refused.
// The base is added to the region's offset before the lookup: 0x04 here is 0x14 in the map.
constexpr RegisterAccess block_wide_access{.read_size = 2,
                                           .write_size = 2,
                                           .or_wider = true,
                                           .bad_read = block_bad_read,
                                           .bad_write = block_bad_write,
                                           .base = 0x10};
// The map and the access rules are template arguments, so the handlers need no state beyond the
// opaque pointer, which has to be the Block.
constexpr MemoryRegionOps block_ops = register_map_ops<block_map, block_access>;
constexpr MemoryRegionOps block_wide_ops = register_map_ops<block_map, block_wide_access>;

TEST(RegisterMapOptionsTest, RegionHandlersCheckTheWidthFirst) {
    Block s;
    register_map_reset(block_map, &s, RegisterReset::Cold);
    EXPECT_EQ(block_ops.endianness, DEVICE_ENDIAN_LITTLE);
    EXPECT_EQ(block_ops.valid.max_access_size, 4u);
    LogCapture log(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(block_ops.read(&s, 0x04, 2), 0x1u);
    EXPECT_EQ(block_ops.read(&s, 0x04, 4), 0xdeadu);
    block_ops.write(&s, 0x04, 0x5, 2);
    EXPECT_EQ(s.ctrl, 0x1u);
    block_ops.write(&s, 0x04, 0x5, 4);
    // The accepted write goes through the whole map path, including the pre-write hook that adds
    // 0x100. The refused one before it left the reset value 0x1 in place.
    EXPECT_EQ(s.ctrl, 0x105u);

    EXPECT_EQ(block_wide_ops.read(&s, 0x04, 4), 0x7u);  // SLOT 1
    EXPECT_EQ(block_wide_ops.read(&s, 0x04, 1), 0xdeadu);
    block_wide_ops.write(&s, 0x08, 0x9, 2);
    block_wide_ops.write(&s, 0x00, 0x3, 1);
    EXPECT_EQ(s.slots[2], 0x9u);
    EXPECT_EQ(s.slots[0], 0x7u);
    // A refused access is reported at the region's offset, before the base is added: the last two
    // lines say 0x4 and 0x0, not 0x14 and 0x10.
    EXPECT_EQ(log.take(), "bad read at 0x4\n"
                          "bad write of 0x5 at 0x4\n"
                          "bad read at 0x4\n"
                          "bad write of 0x3 at 0x0\n");
}

// Registers that the block reads but takes no writes of, and the other way round, log the access as at a bad
// offset; neither is traced.
constexpr RegisterRow<Block> one_way_rows[] = {
    {.offset = 0x0, .name = "STATUS", .field = register_field<&Block::status>, .reset = 0x3, .no_write = true},
    {.offset = 0x4,
     .name = "CLEAR",
     .no_read = true,
     .post_write = [](Block* s, hwaddr, uint32_t, uint32_t value) { s->status &= ~value; }},
};
// Both traces are set so that the test can show which accesses reach them. They share the global
// vectors with other maps, so the test empties both first.
constexpr RegisterMap<Block> one_way_map{
    .rows = one_way_rows,
    .read_prefix = "one_way_read",
    .write_prefix = "one_way_write",
    .trace_read = [](hwaddr offset, unsigned, uint32_t value) { traced_reads.emplace_back(offset, value); },
    .trace_write = [](hwaddr offset, unsigned, uint32_t value) { traced.emplace_back(offset, value); },
};

TEST(RegisterMapOptionsTest, RegistersOfOneDirection) {
    Block s;
    traced.clear();
    traced_reads.clear();
    register_map_reset(one_way_map, &s, RegisterReset::Cold);
    LogCapture log(LOGMASK_GUEST_ERRORS);
    register_map_write(one_way_map, &s, 0x0, 0, 4);
    EXPECT_EQ(register_map_read(one_way_map, &s, 0x4, 4), 0u);
    register_map_write(one_way_map, &s, 0x4, 0x1, 4);
    // CLEAR has no member behind it; its post-write hook alone changes STATUS. From the reset
    // value 0x3, writing 0x1 there leaves 0x2.
    EXPECT_EQ(register_map_read(one_way_map, &s, 0x0, 4), 0x2u);
    EXPECT_EQ(log.take(), "one_way_write: Bad register 00000000\n"  // as printf gives 0 with %#08lx
                          "one_way_read: Bad register 0x000004\n");
    EXPECT_EQ(traced, (std::vector<std::pair<hwaddr, uint32_t>>{{0x4, 0x1}}));
    EXPECT_EQ(traced_reads, (std::vector<std::pair<hwaddr, uint32_t>>{{0x0, 0x2}}));

    // A map can tell those accesses from bad offsets.
    constexpr RegisterMap<Block> own_messages{
        .rows = one_way_rows,
        .read_prefix = "own_read",
        .write_prefix = "own_write",
        .log_wrong_direction = [](const char* prefix, hwaddr offset,
                                  bool write) { log_guest_error("%s: %d 0x%lx\n", prefix, write, uint64_t(offset)); },
    };
    register_map_write(own_messages, &s, 0x0, 0, 4);
    register_map_read(own_messages, &s, 0x4, 4);
    register_map_read(own_messages, &s, 0x8, 4);
    // The earlier take emptied the capture, so these lines come from the last three accesses
    // alone. Offset 0x8 has no row at all, so it bypasses the wrong-direction message and gets the
    // default one.
    EXPECT_EQ(log.take(), "own_write: 1 0x0\nown_read: 0 0x4\nown_read: Bad register 0x000008\n");

    // And give its own value for the reads it does not take.
    constexpr RegisterMap<Block> all_ones{.rows = one_way_rows, .read_prefix = "ones_read", .bad_read_value = 0xffff};
    // The replacement value covers both kinds of refusal, a register that cannot be read and an
    // offset without a row. The STATUS read below still returns the real content.
    EXPECT_EQ(register_map_read(all_ones, &s, 0x4, 4), 0xffffu);
    EXPECT_EQ(register_map_read(all_ones, &s, 0x8, 4), 0xffffu);
    EXPECT_EQ(register_map_read(all_ones, &s, 0x0, 4), 0x2u);
    log.take();
}

// Set, clear and toggle addresses read the register and change only the bits written, within its writable ones;
// the hook sees the value written.
constexpr RegisterRow<Block> alias_rows[] = {
    {.offset = 0x0, .name = "CTRL", .field = register_field<&Block::ctrl>, .ro = 0xf000},
    {.offset = 0x4,
     .name = "CTRL_SET",
     .field = register_field<&Block::ctrl>,
     .ro = 0xf000,
     .alias = RegisterAlias::Set,
     .post_write = block_ctrl_post},
    {.offset = 0x8,
     .name = "CTRL_CLR",
     .field = register_field<&Block::ctrl>,
     .ro = 0xf000,
     .alias = RegisterAlias::Clear},
    {.offset = 0xc,
     .name = "CTRL_TOG",
     .field = register_field<&Block::ctrl>,
     .ro = 0xf000,
     .alias = RegisterAlias::Toggle},
};
// All four rows share one member, so each has to repeat the same read-only mask; a row that left
// it out would let its address change bits the others protect.
constexpr RegisterMap<Block> alias_map{.rows = alias_rows, .read_prefix = "alias_read", .write_prefix = "alias_write"};

TEST(RegisterMapOptionsTest, SetClearAndToggleAliases) {
    Block s;
    // Bits 12 and 13 are set here inside the read-only range, so a clear or toggle that ignored
    // the mask would be noticed.
    s.ctrl = 0x3005;
    register_map_write(alias_map, &s, 0x4, 0xff0a, 4);
    // Of 0xff0a the writable part is 0x0f0a, and ORing it into 0x3005 gives 0x3f0f.
    EXPECT_EQ(s.ctrl, 0x3f0fu);
    // In decimal these are the old content 0x3005 and the written 0xff0a, not the combined result
    // 0x3f0f.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"post 12293 65290"}));
    register_map_write(alias_map, &s, 0x8, 0xf00f, 4);
    EXPECT_EQ(s.ctrl, 0x3f00u);
    register_map_write(alias_map, &s, 0xc, 0xf0ff, 4);
    // The toggle flips 0x00ff, the writable part of 0xf0ff, in 0x3f00. The next read goes through
    // the clear address and must return the register unchanged.
    EXPECT_EQ(s.ctrl, 0x3fffu);
    EXPECT_EQ(register_map_read(alias_map, &s, 0x8, 4), 0x3fffu);
}

// A run whose words take accesses at any byte, in a map whose other registers take aligned ones only.
constexpr RegisterRow<Block> byte_rows[] = {
    {.offset = 0x0, .name = "STATUS", .field = register_field<&Block::status>},
    {.offset = 0x4, .name = "SLOT", .field = register_field<&Block::slots>, .count = 3, .word_access = true},
};

TEST(RegisterMapOptionsTest, RowsThatTakeAnyByteOfTheirWords) {
    constexpr RegisterMap<Block> map{.rows = byte_rows, .read_prefix = "bytes_read", .write_prefix = "bytes_write"};
    Block s;
    LogCapture log(LOGMASK_GUEST_ERRORS);
    // Byte 0x9 falls in the word at 0x8, the second of the run that starts at 0x4, so slots[1]
    // takes the 5 unshifted. The STATUS row lacks word_access, so the write at 0x2 is refused.
    register_map_write(map, &s, 0x9, 5, 1);
    register_map_write(map, &s, 0x2, 7, 2);
    EXPECT_EQ(s.slots[1], 5u);
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(register_map_read(map, &s, 0xb, 1), 5u);
    // The run's last word is at 0xc and ends at 0xf, so accepting any byte does not extend it to
    // 0x11.
    EXPECT_EQ(register_map_read(map, &s, 0x11, 1), 0u);
    EXPECT_EQ(log.take(), "bytes_write: Bad register 0x000002\nbytes_read: Bad register 0x000011\n");
}

// 16-bit registers side by side: rows and runs two bytes apart.
constexpr RegisterRow<Block> half_rows[] = {
    {.offset = 0x0, .name = "HALF", .field = register_field<&Block::half>, .ro = ~0xffu},
    {.offset = 0x2, .name = "LEVEL", .field = register_field<&Block::levels>, .count = 2},
    {.offset = 0x8, .name = "ID", .reset = 0x1234, .ro = ~0u},
};

TEST(RegisterMapOptionsTest, RegistersTwoBytesApart) {
    constexpr RegisterMap<Block> map{
        .rows = half_rows, .read_prefix = "half_read", .write_prefix = "half_write", .step = 2};
    // The step is part of what makes a table valid: the same rows pass at 2 and fail at the
    // default of 4, because LEVEL starts at 0x2.
    EXPECT_TRUE(register_rows_valid(half_rows, 2));
    EXPECT_FALSE(register_rows_valid(half_rows));
    EXPECT_FALSE(register_rows_cover(half_rows, 0xa, 2));  // 0x6 is left out
    Block s;
    LogCapture log(LOGMASK_GUEST_ERRORS);
    register_map_write(map, &s, 0x0, 0x1234, 2);
    // Elements of a run are one step apart, so with a step of 2 offset 0x4 is levels[1]; with a
    // step of 4 it would have been 0x6.
    register_map_write(map, &s, 0x4, 7, 2);
    EXPECT_EQ(s.half, 0x34u);
    EXPECT_EQ(s.levels[1], 7);
    EXPECT_EQ(register_map_read(map, &s, 0x2, 2), 0u);
    // No reset has run in this test: a register without a field takes its value from the row, not
    // from the block.
    EXPECT_EQ(register_map_read(map, &s, 0x8, 2), 0x1234u);
    EXPECT_EQ(register_map_read(map, &s, 0x6, 2), 0u);
    register_map_write(map, &s, 0x3, 1, 1);
    EXPECT_EQ(log.take(), "half_read: Bad register 0x000006\nhalf_write: Bad register 0x000003\n");
}

// Registers that repeat every window: found in the first, logged at the offset as given.
TEST(RegisterMapOptionsTest, RepeatingWindow) {
    // Offsets are reduced to the first 0x100 bytes before the lookup, so 0x104 and 0x204 both
    // reach CTRL at 0x04. This map has no gate, which is why the write lands while STATUS is 0.
    constexpr RegisterMap<Block> mirrored{
        .rows = gated_rows, .read_prefix = "mirror_read", .write_prefix = "mirror_write", .window = 0x100};
    Block s;
    LogCapture log(LOGMASK_GUEST_ERRORS);
    register_map_write(mirrored, &s, 0x104, 5, 4);
    EXPECT_EQ(s.ctrl, 5u);
    EXPECT_EQ(register_map_read(mirrored, &s, 0x204, 4), 5u);
    EXPECT_EQ(register_map_read(mirrored, &s, 0x114, 4), 0u);
    EXPECT_EQ(log.take(), "mirror_read: Bad register 0x000114\n");
}

// Checked as the tests run rather than as they compile: a sanitizer build does not take the addresses of the
// fields' functions as constants.
TEST(RegisterRows, TablesAreCheckedForOrderAlignmentAndCover) {
    // Holes between rows do not make a table invalid. Only the cover check objects to them, which
    // is why the same rows fail it at the end of this test.
    EXPECT_TRUE(register_rows_valid(block_rows));
    EXPECT_FALSE(register_rows_valid(unsorted_rows));
    EXPECT_FALSE(register_rows_valid(overlapping_rows));
    EXPECT_FALSE(register_rows_valid(unaligned_rows));
    // The slots start at 0x08 and take three words, so the table ends exactly at 0x14; asking for
    // one word more has to fail.
    EXPECT_TRUE(register_rows_cover(gated_rows, 0x14));
    EXPECT_FALSE(register_rows_cover(gated_rows, 0x18));
    EXPECT_FALSE(register_rows_cover(block_rows, 0x24));
}

// The test framework builds a new fixture for each test, so the block starts fresh, but the global
// trace does not and is cleared before the cold reset.
class RegisterMapTest : public testing::Test {
protected:
    RegisterMapTest() {
        traced.clear();
        register_map_reset(block_map, &s, RegisterReset::Cold);
    }
    uint32_t r(hwaddr offset) { return register_map_read(block_map, &s, offset, 4); }
    void w(hwaddr offset, uint32_t value) { register_map_write(block_map, &s, offset, value, 4); }
    Block s;
};

TEST_F(RegisterMapTest, Masks) {
    EXPECT_EQ(r(0x00), 0xf0f0u);
    w(0x00, 0x0f3f);  // clears bits 4 and 5, writes bits 0 to 3, keeps the high byte
    // The read-only high byte stays 0xf0. In the next four bits 0xf loses the two written as 1 and
    // becomes 0xc, and the low four take 0xf.
    EXPECT_EQ(r(0x00), 0xf0cfu);

    s.fifo = 0xff;
    EXPECT_EQ(r(0x08), 0xffu);
    // The clear-on-read bits 0x3 go after the value is taken, so the first read still shows 0xff
    // and the second 0xfc.
    EXPECT_EQ(r(0x08), 0xfcu);

    EXPECT_EQ(r(0x20), 0x5a000001u);
    w(0x04, 0xffffff02);
    EXPECT_EQ(s.ctrl, 0x102u);  // the pre-write hook's bit, and nothing outside the writable ones
    EXPECT_EQ(r(0x20), 0x5a000102u);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"pre 4294967042", "post 1 4294967042"}));
    // The trace holds the values as the guest wrote them, before any mask, and the reads leave no
    // entry because this map sets no read trace.
    EXPECT_EQ(traced, (std::vector<std::pair<hwaddr, uint32_t>>{{0x00, 0x0f3f}, {0x04, 0xffffff02}}));
}

TEST_F(RegisterMapTest, RunsAndResets) {
    for (hwaddr offset : {0x10, 0x14, 0x18}) {
        EXPECT_EQ(r(offset), 0x7u);
        // Writing each register's own offset gives every slot a different value, so a wrong index
        // into the run would show.
        w(offset, uint32_t(offset));
    }
    EXPECT_EQ(s.slots[0], 0x10u);
    EXPECT_EQ(s.slots[2], 0x18u);
    s.fifo = 0x40;
    s.status = 0;
    register_map_reset(block_map, &s, RegisterReset::Warm);
    EXPECT_EQ(s.slots[1], 0x7u);
    EXPECT_EQ(s.status, 0xf0f0u);
    EXPECT_EQ(s.fifo, 0x40u);  // set only at power-on
    register_map_reset(block_map, &s, RegisterReset::Cold);
    // FIFO's row names no reset value, so the cold reset stores 0.
    EXPECT_EQ(s.fifo, 0u);
}

TEST_F(RegisterMapTest, BadOffsetsAndReadOnlyRegisters) {
    LogCapture log(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(r(0x0c), 0u);
    EXPECT_EQ(r(0x06), 0u);
    EXPECT_EQ(r(0x1c), 0u);
    w(0x24, 1);
    w(0x20, 1);
    EXPECT_EQ(r(0x20), 0x5a000001u);
    EXPECT_EQ(log.take(), "block_read: Bad register 0x00000c\n"
                          "block_read: Bad register 0x000006\n"
                          "block_read: Bad register 0x00001c\n"
                          "block_write: Bad register 0x000024\n"
                          "block_write: Read-only register 0x000020\n");
    // A write to a read-only register is logged and still traced, whereas the write at 0x24, which
    // matches no row, is logged without a trace.
    EXPECT_EQ(traced, (std::vector<std::pair<hwaddr, uint32_t>>{{0x20, 1}}));
}

}  // namespace
}  // namespace zova
