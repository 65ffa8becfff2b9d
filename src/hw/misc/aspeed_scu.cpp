// The Aspeed system control unit: a register file behind a protection key, with the silicon revision, the
// hardware straps, write-one-to-set and write-one-to-clear reset and clock controls, a random number register
// and the PLL formulas from which the APB clock follows.

#include "hw/misc/aspeed_scu.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/random.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

// Each chip is described by a row table for its registers, a reset table and a ScuModel entry that
// ties them to its clock formulas. A guest access goes through the chip's MemoryRegionOps to its
// register map, which finds the row and applies hooks that work on the shared `regs` array. Reset
// copies the table first and then lets a fixup write the values that come from properties. The APB
// clock is computed on demand from `regs`, the straps and the class data, so it follows what the
// guest programs.
ZOVA_TRACE_EVENT(aspeed_scu_read, "To 0x%lx of size %u: 0x%x");
ZOVA_TRACE_EVENT(aspeed_scu_write, "To 0x%lx of size %u: 0x%x");

[[maybe_unused]] constexpr ObjectCast<AspeedScu> ASPEED_SCU{TYPE_ASPEED_SCU};

// AST2400 and AST2500 registers.
constexpr hwaddr PROT_KEY = 0x000;
constexpr hwaddr CLK_SEL = 0x008;
constexpr hwaddr HPLL_PARAM = 0x024;
constexpr hwaddr HW_STRAP1 = 0x070;
constexpr hwaddr RNG_DATA = 0x078;
constexpr hwaddr SILICON_REV = 0x07c;
// The same offset as SILICON_REV: the AST2400 table makes it a read-only revision, the AST2500
// table a register that clears straps when written.
constexpr hwaddr HW_STRAP1_CLR = 0x07c;
constexpr hwaddr HW_STRAP2 = 0x0d0;

// AST2600 and AST1030 registers.
constexpr hwaddr AST2600_SILICON_REV = 0x004;
constexpr hwaddr SILICON_REV2 = 0x014;
constexpr hwaddr SYS_RST_CTRL = 0x040;
constexpr hwaddr SYS_RST_CTRL_CLR = 0x044;
constexpr hwaddr SYS_RST_CTRL2 = 0x050;
constexpr hwaddr SYS_RST_CTRL2_CLR = 0x054;
constexpr hwaddr CLK_STOP_CTRL = 0x080;
constexpr hwaddr CLK_STOP_CTRL_CLR = 0x084;
constexpr hwaddr CLK_STOP_CTRL2 = 0x090;
constexpr hwaddr CLK_STOP_CTRL2_CLR = 0x094;
constexpr hwaddr AST2600_HPLL_PARAM = 0x200;
constexpr hwaddr AST2600_HPLL_EXT = 0x204;
constexpr hwaddr AST2600_MPLL_EXT = 0x224;
constexpr hwaddr AST2600_EPLL_EXT = 0x244;
constexpr hwaddr AST2600_CLK_SEL = 0x300;
constexpr hwaddr CLK_SEL4 = 0x310;
constexpr hwaddr AST2600_HW_STRAP1 = 0x500;
constexpr hwaddr AST2600_HW_STRAP1_CLR = 0x504;
constexpr hwaddr AST2600_HW_STRAP1_PROT = 0x508;
constexpr hwaddr AST2600_HW_STRAP2 = 0x510;
constexpr hwaddr AST2600_HW_STRAP2_CLR = 0x514;
constexpr hwaddr AST2600_HW_STRAP2_PROT = 0x518;
constexpr hwaddr AST2600_RNG_DATA = 0x540;
constexpr hwaddr CHIP_ID0 = 0x5b0;

// Has no row of its own, since the CHIP_ID row covers two words starting at CHIP_ID0.
[[maybe_unused]] constexpr hwaddr CHIP_ID1 = 0x5b4;

// 106 words. The older chips use only this first part of the `regs` array that all models share.
constexpr int ASPEED_AST2400_SCU_NR_REGS = 0x1a8 / 4;

constexpr uint32_t AST2600_A3_SILICON_REV = 0x05030303;
constexpr uint32_t AST1030_A1_SILICON_REV = 0x80010000;

// The revisions that realize accepts. A new stepping must be added here before a board can
// configure it.
constexpr uint32_t known_silicon_revs[] = {
    0x02000303, 0x02010303, 0x04000303, 0x04010303, 0x05000303,
    0x05010303, 0x05020303, 0x05030303, 0x80000000, 0x80010000,
};

using ScuResets = std::array<uint32_t, ASPEED_SCU_NR_REGS>;

// Takes byte offsets and fills a table indexed by word; words not listed are 0, and a repeated
// offset keeps the last value. The tables are constexpr, so an offset beyond the array fails to
// compile.
constexpr ScuResets make_resets(std::initializer_list<std::pair<hwaddr, uint32_t>> entries) {
    ScuResets r{};
    for (const auto& [offset, value] : entries) {
        r[offset / 4] = value;
    }
    return r;
}

// The PLL word at 0x024 is 0x291, with bit 18 clear, so after reset the straps choose the PLL
// frequency. Words taken from properties, such as the straps at 0x070, are absent because the
// fixup writes them.
constexpr ScuResets ast2400_resets = make_resets({
    {0x004, 0xffcffedc}, {0x008, 0xf3f40000}, {0x00c, 0x19fc3e8b}, {0x01c, 0x00026108}, {0x020, 0x00030291},
    {0x024, 0x00000291}, {0x02c, 0x00000010}, {0x030, 0x20001a03}, {0x034, 0x20001a03}, {0x038, 0x04000030},
    {0x03c, 0x00000001}, {0x040, 0x000000c0}, {0x04c, 0x00000023}, {0x074, 0x0000000e}, {0x084, 0x0000f000},
    {0x088, 0x01000000}, {0x08c, 0x000000ff}, {0x090, 0x0000a000}, {0x09c, 0x003ffff3}, {0x0a4, 0xffff0000},
    {0x0a8, 0x000fffff}, {0x0e0, 0x000000ff}, {0x0e4, 0x000000ff}, {0x104, 0x80000000}, {0x110, 0x1e600000},
    {0x114, 0xc0000000}, {0x160, 0x00001903}, {0x180, 0x0000007b}, {0x1a4, 0x00002402},
});

constexpr ScuResets ast2500_resets = make_resets({
    {0x004, 0xffcffedc}, {0x008, 0xf3f40000}, {0x00c, 0x19fc3e8b}, {0x01c, 0x00026108}, {0x020, 0x00030291},
    {0x024, 0x93000400}, {0x02c, 0x00000010}, {0x030, 0x20001a03}, {0x034, 0x20001a03}, {0x038, 0x04000030},
    {0x03c, 0x00000001}, {0x040, 0x000000c0}, {0x04c, 0x00000023}, {0x074, 0x0000000e}, {0x084, 0x0000f000},
    {0x088, 0x03000000}, {0x090, 0x0000a000}, {0x09c, 0x023ffff3}, {0x0a4, 0xffff0000}, {0x0a8, 0x000fffff},
    {0x0e0, 0x000000ff}, {0x0e4, 0x000000ff}, {0x104, 0x80000000}, {0x110, 0x1e600000}, {0x114, 0xc0000000},
    {0x150, 0x1234abcd}, {0x154, 0x88884444}, {0x160, 0x00001903}, {0x180, 0x0000007b}, {0x1a4, 0x00002402},
});

// The strap, revision and key words are missing on purpose: aspeed_2600_scu_reset_fixup writes
// them after this table is copied.
constexpr ScuResets ast2600_resets = make_resets({
    {0x040, 0xf7c3fed8}, {0x050, 0x0dfffffc}, {0x080, 0xffff7f8a}, {0x090, 0xfff0fff0}, {0x0c8, 0x00000fff},
    {0x0d8, 0x000000ff}, {0x200, 0x1000408f}, {0x210, 0x1000405f}, {0x220, 0x1008405f}, {0x240, 0x1004077f},
    {0x260, 0x1078405f}, {0x300, 0xf3940000}, {0x304, 0x00700000}, {0x310, 0xf3f40000}, {0x314, 0x30000000},
    {0x338, 0x00014506}, {0x33c, 0x000145c0}, {0x5b0, 0x1234abcd}, {0x5b4, 0x88884444},
});

constexpr ScuResets ast1030_resets = make_resets({
    {0x040, 0xffc3fed8},
    {0x050, 0x09fffffc},
    {0x080, 0xffff7f8a},
    {0x090, 0xfff0fff0},
    {0x200, 0x10004077},
    {0x204, 0x00000031},
    {0x310, 0x43f90900},
    {0x314, 0x40000000},
    {0x5b0, 0xdeadbeef},
    {0x5b4, 0x0badcafe},
});

// What differs between the chips, filled in by aspeed_scu_model_class_init. Device code reaches it
// through ASPEED_SCU_GET_CLASS and so needs no test for the chip.
struct AspeedScuClass : SysBusDeviceClass {
    // Must hold at least `nr_regs` words, as reset copies that many.
    const uint32_t* resets = nullptr;
    // Takes the value of the PLL parameter register and returns Hz, or 0 when the PLL is switched
    // off.
    uint32_t (*calc_hpll)(AspeedScu* s, uint32_t hpll_reg) = nullptr;
    uint32_t (*get_apb)(AspeedScu* s) = nullptr;
    // Fixed divider applied after the programmable one. It must not be 0.
    uint32_t apb_divider = 0;
    uint32_t nr_regs = 0;
    // True for chips whose input clock is 25 MHz whatever the straps say.
    bool clkin_25Mhz = false;
    const MemoryRegionOps* ops = nullptr;
    /// Sets the registers that follow the properties after the reset table is copied.
    void (*reset_fixup)(AspeedScu* s) = nullptr;
};

constexpr ClassCast<AspeedScuClass> ASPEED_SCU_CLASS{TYPE_ASPEED_SCU};
constexpr ClassOf<AspeedScuClass> ASPEED_SCU_GET_CLASS{TYPE_ASPEED_SCU};

uint32_t aspeed_scu_random() {
    uint32_t value = 0;
    zova_guest_random_bytes_fatal(std::span(reinterpret_cast<uint8_t*>(&value), sizeof(value)));
    return value;
}

// Strap bit 23 is tested before bit 18, so with both set the result is 25 MHz. The straps come
// from the configured property and not from the register, so a guest write to the strap register
// does not change the input clock.
uint32_t aspeed_scu_get_clkin(AspeedScu* s) {
    if ((s->hw_strap1 & (1u << 23)) || ASPEED_SCU_GET_CLASS(s)->clkin_25Mhz) {
        return 25000000;
    }
    if (s->hw_strap1 & (1u << 18)) {
        return 48000000;
    }
    return 24000000;
}

// The tests are ordered: off wins over everything, then an unprogrammed PLL falls back to the
// strap table, and only a programmed one can be in bypass or use the formula.
uint32_t aspeed_2400_scu_calc_hpll(AspeedScu* s, uint32_t hpll_reg) {
    static constexpr uint32_t hpll_strap_mhz[] = {384, 360, 336, 408, 400, 375, 350, 425};
    if (hpll_reg & (1u << 16)) {  // off
        return 0;
    }
    if (!(hpll_reg & (1u << 18))) {  // not programmed: the straps choose
        // Strap bit 23 picks the upper or lower half of the table and bits 9:8 the entry within
        // it. Bit 23 set with bits 9:8 = 2 gives index 6, which is 350 MHz.
        const uint32_t index = ((s->hw_strap1 >> 23) & 1) * 4 + ((s->hw_strap1 >> 8) & 3);
        return hpll_strap_mhz[index] * 1000000;
    }
    const uint32_t clkin = aspeed_scu_get_clkin(s);
    if (hpll_reg & (1u << 17)) {  // bypass
        return clkin;
    }
    const uint32_t n = (hpll_reg >> 5) & 0x3f;
    const uint32_t od = (hpll_reg >> 4) & 1;
    const uint32_t d = hpll_reg & 0xf;
    // The quotient is an integer before it is multiplied. For n = 20, d = 1 and od = 0 it is 22 /
    // 2 = 11, doubled to 22, so a 24 MHz input gives 528 MHz.
    return clkin * ((n + 2) / (d + 1)) * (2 - od);
}

// Bit 19 switches the PLL off and bit 20 bypasses it. The reset value 0x93000400 has neither and
// decodes to p = 0, m = 32 and n = 0, so a 24 MHz input gives 24 * 33 = 792 MHz.
uint32_t aspeed_2500_scu_calc_hpll(AspeedScu* s, uint32_t hpll_reg) {
    if (hpll_reg & (1u << 19)) {
        return 0;
    }
    const uint32_t clkin = aspeed_scu_get_clkin(s);
    if (hpll_reg & (1u << 20)) {
        return clkin;
    }
    const uint32_t p = (hpll_reg >> 13) & 0x3f;
    const uint32_t m = (hpll_reg >> 5) & 0xff;
    const uint32_t n = hpll_reg & 0x1f;
    return clkin * (((m + 1) / (n + 1)) / (p + 1));
}

// The same formula as the AST2500's with other bit positions and wider fields; the AST1030 uses it
// too. The AST2600 reset value 0x1000408f gives p = 0, n = 2 and m = 143, so 144 / 3 = 48 times 25
// MHz is 1200 MHz.
uint32_t aspeed_2600_scu_calc_hpll(AspeedScu* s, uint32_t hpll_reg) {
    if (hpll_reg & (1u << 23)) {
        return 0;
    }
    const uint32_t clkin = aspeed_scu_get_clkin(s);
    if (hpll_reg & (1u << 24)) {
        return clkin;
    }
    const uint32_t p = (hpll_reg >> 19) & 0xf;
    const uint32_t n = (hpll_reg >> 13) & 0x3f;
    const uint32_t m = hpll_reg & 0x1fff;
    return clkin * (((m + 1) / (n + 1)) / (p + 1));
}

// Shared by the AST2400 and AST2500, which differ in `calc_hpll` and `apb_divider`. An AST2400
// after reset with straps 0 has a 384 MHz PLL and a select field of 7, so 384 / 8 / 2 = 24 MHz.
uint32_t aspeed_2400_scu_get_apb_freq(AspeedScu* s) {
    const AspeedScuClass* asc = ASPEED_SCU_GET_CLASS(s);
    const uint32_t hpll = asc->calc_hpll(s, s->regs[HPLL_PARAM / 4]);
    return hpll / (((s->regs[CLK_SEL / 4] >> 23) & 7) + 1) / asc->apb_divider;
}

// After an AST2600 reset the select field in bits 25:23 is 7, so 1200 MHz / 8 / 4 = 37.5 MHz.
uint32_t aspeed_2600_scu_get_apb_freq(AspeedScu* s) {
    const AspeedScuClass* asc = ASPEED_SCU_GET_CLASS(s);
    const uint32_t hpll = asc->calc_hpll(s, s->regs[AST2600_HPLL_PARAM / 4]);
    return hpll / (((s->regs[AST2600_CLK_SEL / 4] >> 23) & 7) + 1) / asc->apb_divider;
}

// The AST1030 takes its divider from four bits of CLK_SEL4 instead. After reset the PLL gives 1000
// MHz and the field is 9, so 1000 / 10 / 2 = 50 MHz.
uint32_t aspeed_1030_scu_get_apb_freq(AspeedScu* s) {
    const AspeedScuClass* asc = ASPEED_SCU_GET_CLASS(s);
    const uint32_t hpll = asc->calc_hpll(s, s->regs[AST2600_HPLL_PARAM / 4]);
    return hpll / (((s->regs[CLK_SEL4 / 4] >> 8) & 0xf) + 1) / asc->apb_divider;
}

// The model's own messages and trace events, for every chip.

void aspeed_scu_log_bad_offset(const char* prefix, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("%s: Out-of-bounds write at offset 0x%lx\n", prefix, uint64_t(offset));
    } else {
        log_guest_error("%s: Out-of-bounds read at offset 0x%lx\n", prefix, uint64_t(offset));
    }
}

void aspeed_scu_log_read_only(const char* prefix, hwaddr offset, uint32_t) {
    log_guest_error("%s: Write to read-only offset 0x%lx\n", prefix, uint64_t(offset));
}

void aspeed_scu_trace_read(hwaddr offset, unsigned size, uint32_t value) {
    trace_aspeed_scu_read(uint64_t(offset), size, value);
}

void aspeed_scu_trace_write(hwaddr offset, unsigned size, uint32_t value) {
    trace_aspeed_scu_write(uint64_t(offset), size, value);
}

// The registers' behaviours. The plain ones store what is written.

uint32_t aspeed_scu_prot_key(AspeedScu*, hwaddr, uint32_t value) { return value == ASPEED_SCU_PROT_KEY ? 1 : 0; }

// Draws a new number on each read and keeps it in `regs`. The rows that use it are marked
// read-only, so the guest cannot choose the value.
uint32_t aspeed_scu_rng(AspeedScu* s, hwaddr offset, uint32_t) {
    s->regs[offset / 4] = aspeed_scu_random();
    return s->regs[offset / 4];
}

// The read is only logged; the stored word is still returned.
uint32_t aspeed_scu_write_only(AspeedScu*, hwaddr offset, uint32_t value) {
    log_guest_error("aspeed_scu_read: Read of write-only offset 0x%lx\n", uint64_t(offset));
    return value;
}

/// Write 1 to set.
uint32_t aspeed_scu_set(AspeedScu* s, hwaddr offset, uint32_t value) { return s->regs[offset / 4] | value; }

/// Write 1 to clear the bit in the register 4 bytes below; the register's own word stays as it was.
uint32_t aspeed_scu_clear_below(AspeedScu* s, hwaddr offset, uint32_t value) {
    // Only correct for a register whose target is the word just before it. Writing 0x4 to 0x044
    // clears bit 2 of 0x040.
    s->regs[offset / 4 - 1] &= ~value;
    return s->regs[offset / 4];
}

/// The AST2500's strap clear register sits where the older chip has its revision, which it still reads.
uint32_t aspeed_2500_scu_strap1_clear(AspeedScu* s, hwaddr offset, uint32_t value) {
    // The target is named explicitly because aspeed_scu_clear_below would hit 0x078, the random
    // number register, instead of the straps at 0x070.
    s->regs[HW_STRAP1 / 4] &= ~value;
    return s->regs[offset / 4];
}

/// Straps are set by writing 1, unless the protection word 8 bytes above is set.
uint32_t aspeed_2600_scu_strap(AspeedScu* s, hwaddr offset, uint32_t value) {
    // For 0x500 this is word 0x140, and the protection word 0x142 lies at 0x508. Any nonzero
    // protection value holds back the whole write, not just the matching bits.
    const hwaddr reg = offset / 4;
    return s->regs[reg + 2] ? s->regs[reg] : s->regs[reg] | value;
}

/// The PLLs always report locked.
constexpr BitField PLL_EXT_LOCKED{31};
uint32_t aspeed_2600_scu_pll_ext(AspeedScu*, hwaddr, uint32_t value) { return value | uint32_t(PLL_EXT_LOCKED.mask()); }

// The key register holds 1 after the right key was written and 0 after any other value, so writing
// a wrong key locks the unit again. A nonzero "hw-prot-key" property starts it unlocked.
bool aspeed_scu_locked(AspeedScu* s) { return s->regs[PROT_KEY / 4] == 0; }

// Offsets 0x004 to 0x100 are behind the key; the AST2400 logs a locked write and lets it through.
bool aspeed_2400_scu_write_allowed(AspeedScu* s, hwaddr offset) {
    // The key register itself is exempt, as otherwise a locked unit would complain about the very
    // write that unlocks it. Offsets from 0x104 up are not checked.
    if (offset > PROT_KEY && offset < 0x104 && aspeed_scu_locked(s)) {
        log_guest_error("aspeed_ast2400_scu_write: SCU is locked!\n");
    }
    return true;
}

// Unlike the AST2400, this chip drops a locked write: returning false keeps it from reaching the
// register.
bool aspeed_2500_scu_write_allowed(AspeedScu* s, hwaddr offset) {
    if (offset > PROT_KEY && offset < 0x104 && aspeed_scu_locked(s)) {
        log_guest_error("aspeed_ast2500_scu_write: SCU is locked!\n");
        return false;
    }
    return true;
}

// Here the check spans every register but the key. A locked write is logged and still goes
// through, as on the AST2400.
bool aspeed_2600_scu_write_allowed(AspeedScu* s, hwaddr offset) {
    if (offset != PROT_KEY && aspeed_scu_locked(s)) {
        log_guest_error("aspeed_ast2600_scu_write: SCU is locked!\n");
    }
    return true;
}

using Row = RegisterRow<AspeedScu>;
// A read-only mask with all 32 bits set, so none of the word's bits can be written.
constexpr uint32_t RO = ~uint32_t{0};

// Binds a row to its word in `regs` by byte offset, so that row tables can use the offsets of the
// register list: word<0x070> is regs[28].
template <hwaddr Offset>
constexpr auto word = register_field<&AspeedScu::regs, Offset / 4>;

// The rows of the two older chips, which differ from the AST2500's at 0x070, 0x07c and 0x150.
constexpr Row ast2400_rows[] = {
    {.offset = PROT_KEY, .name = "PROT_KEY", .field = word<PROT_KEY>, .pre_write = aspeed_scu_prot_key},
    {.offset = 0x004, .name = "SCU004", .field = word<0x004>, .count = 4},
    {.offset = 0x014, .name = "SCU014", .field = word<0x014>, .ro = RO},
    {.offset = 0x018, .name = "SCU018", .field = word<0x018>, .count = 14},
    {.offset = 0x050, .name = "SCU050", .field = word<0x050>, .count = 8, .ro = RO},
    {.offset = HW_STRAP1, .name = "HW_STRAP1", .field = word<HW_STRAP1>},
    {.offset = 0x074, .name = "SCU074", .field = word<0x074>},
    {.offset = RNG_DATA, .name = "RNG_DATA", .field = word<RNG_DATA>, .ro = RO, .post_read = aspeed_scu_rng},
    {.offset = SILICON_REV, .name = "SILICON_REV", .field = word<SILICON_REV>, .ro = RO},
    {.offset = 0x080, .name = "SCU080", .field = word<0x080>, .count = 16},
    {.offset = 0x0c0, .name = "SCU0C0", .field = word<0x0c0>, .post_read = aspeed_scu_write_only},
    {.offset = 0x0c4, .name = "SCU0C4", .field = word<0x0c4>, .count = 7},
    {.offset = 0x0e0, .name = "SCU0E0", .field = word<0x0e0>, .count = 2, .ro = RO},
    {.offset = 0x0e8, .name = "SCU0E8", .field = word<0x0e8>, .count = 48},
};
// The rows have to cover the register file up to its end. The last one starts at 0x0e8 and has 48
// words, ending at 0x1a8; splitting a register out of a range means adjusting the counts around
// it.
static_assert(register_rows_cover(ast2400_rows, ASPEED_AST2400_SCU_NR_REGS * 4));

// The strap register sets bits and the one at 0x07c clears them. The latter is not marked
// read-only, yet it keeps reading as the silicon revision that reset puts there, since its hook
// returns the old word.
constexpr Row ast2500_rows[] = {
    {.offset = PROT_KEY, .name = "PROT_KEY", .field = word<PROT_KEY>, .pre_write = aspeed_scu_prot_key},
    {.offset = 0x004, .name = "SCU004", .field = word<0x004>, .count = 4},
    {.offset = 0x014, .name = "SCU014", .field = word<0x014>, .ro = RO},
    {.offset = 0x018, .name = "SCU018", .field = word<0x018>, .count = 14},
    {.offset = 0x050, .name = "SCU050", .field = word<0x050>, .count = 8, .ro = RO},
    {.offset = HW_STRAP1, .name = "HW_STRAP1", .field = word<HW_STRAP1>, .pre_write = aspeed_scu_set},
    {.offset = 0x074, .name = "SCU074", .field = word<0x074>},
    {.offset = RNG_DATA, .name = "RNG_DATA", .field = word<RNG_DATA>, .ro = RO, .post_read = aspeed_scu_rng},
    {.offset = HW_STRAP1_CLR,
     .name = "HW_STRAP1_CLR",
     .field = word<HW_STRAP1_CLR>,
     .pre_write = aspeed_2500_scu_strap1_clear},
    {.offset = 0x080, .name = "SCU080", .field = word<0x080>, .count = 16},
    {.offset = 0x0c0, .name = "SCU0C0", .field = word<0x0c0>, .post_read = aspeed_scu_write_only},
    {.offset = 0x0c4, .name = "SCU0C4", .field = word<0x0c4>, .count = 7},
    {.offset = 0x0e0, .name = "SCU0E0", .field = word<0x0e0>, .count = 2, .ro = RO},
    {.offset = 0x0e8, .name = "SCU0E8", .field = word<0x0e8>, .count = 26},
    {.offset = 0x150, .name = "SCU150", .field = word<0x150>, .count = 2, .ro = RO},
    {.offset = 0x158, .name = "SCU158", .field = word<0x158>, .count = 20},
};
// The range from 0x0e8 is cut to 26 words so that it ends at 0x150, where the two read-only words
// begin; the final 20 words from 0x158 end at 0x1a8.
static_assert(register_rows_cover(ast2500_rows, ASPEED_AST2400_SCU_NR_REGS * 4));

// Serves the AST1030 as well. Each control register sits directly before its clear register, as
// aspeed_scu_clear_below requires, and each strap register has its protection word 8 bytes up. The
// PLL parameter at 0x200 needs no hook and is simply the last word of the SCU098 range.
constexpr Row ast2600_rows[] = {
    {.offset = PROT_KEY, .name = "PROT_KEY", .field = word<PROT_KEY>, .pre_write = aspeed_scu_prot_key},
    {.offset = AST2600_SILICON_REV, .name = "SILICON_REV", .field = word<AST2600_SILICON_REV>, .ro = RO},
    {.offset = 0x008, .name = "SCU008", .field = word<0x008>, .count = 3},
    {.offset = SILICON_REV2, .name = "SILICON_REV2", .field = word<SILICON_REV2>, .ro = RO},
    {.offset = 0x018, .name = "SCU018", .field = word<0x018>, .count = 10},
    {.offset = SYS_RST_CTRL, .name = "SYS_RST_CTRL", .field = word<SYS_RST_CTRL>, .pre_write = aspeed_scu_set},
    {.offset = SYS_RST_CTRL_CLR,
     .name = "SYS_RST_CTRL_CLR",
     .field = word<SYS_RST_CTRL_CLR>,
     .pre_write = aspeed_scu_clear_below},
    {.offset = 0x048, .name = "SCU048", .field = word<0x048>, .count = 2},
    {.offset = SYS_RST_CTRL2, .name = "SYS_RST_CTRL2", .field = word<SYS_RST_CTRL2>, .pre_write = aspeed_scu_set},
    {.offset = SYS_RST_CTRL2_CLR,
     .name = "SYS_RST_CTRL2_CLR",
     .field = word<SYS_RST_CTRL2_CLR>,
     .pre_write = aspeed_scu_clear_below},
    {.offset = 0x058, .name = "SCU058", .field = word<0x058>, .count = 10},
    {.offset = CLK_STOP_CTRL, .name = "CLK_STOP_CTRL", .field = word<CLK_STOP_CTRL>, .pre_write = aspeed_scu_set},
    {.offset = CLK_STOP_CTRL_CLR,
     .name = "CLK_STOP_CTRL_CLR",
     .field = word<CLK_STOP_CTRL_CLR>,
     .pre_write = aspeed_scu_clear_below},
    {.offset = 0x088, .name = "SCU088", .field = word<0x088>, .count = 2},
    {.offset = CLK_STOP_CTRL2, .name = "CLK_STOP_CTRL2", .field = word<CLK_STOP_CTRL2>, .pre_write = aspeed_scu_set},
    {.offset = CLK_STOP_CTRL2_CLR,
     .name = "CLK_STOP_CTRL2_CLR",
     .field = word<CLK_STOP_CTRL2_CLR>,
     .pre_write = aspeed_scu_clear_below},
    {.offset = 0x098, .name = "SCU098", .field = word<0x098>, .count = 91},
    {.offset = AST2600_HPLL_EXT,
     .name = "HPLL_EXT",
     .field = word<AST2600_HPLL_EXT>,
     .untraced = true,
     .post_read = aspeed_2600_scu_pll_ext},
    {.offset = 0x208, .name = "SCU208", .field = word<0x208>, .count = 7},
    {.offset = AST2600_MPLL_EXT,
     .name = "MPLL_EXT",
     .field = word<AST2600_MPLL_EXT>,
     .untraced = true,
     .post_read = aspeed_2600_scu_pll_ext},
    {.offset = 0x228, .name = "SCU228", .field = word<0x228>, .count = 7},
    {.offset = AST2600_EPLL_EXT,
     .name = "EPLL_EXT",
     .field = word<AST2600_EPLL_EXT>,
     .untraced = true,
     .post_read = aspeed_2600_scu_pll_ext},
    {.offset = 0x248, .name = "SCU248", .field = word<0x248>, .count = 174},
    {.offset = AST2600_HW_STRAP1,
     .name = "HW_STRAP1",
     .field = word<AST2600_HW_STRAP1>,
     .pre_write = aspeed_2600_scu_strap},
    {.offset = AST2600_HW_STRAP1_CLR,
     .name = "HW_STRAP1_CLR",
     .field = word<AST2600_HW_STRAP1_CLR>,
     .pre_write = aspeed_scu_clear_below},
    {.offset = AST2600_HW_STRAP1_PROT, .name = "HW_STRAP1_PROT", .field = word<AST2600_HW_STRAP1_PROT>, .count = 2},
    {.offset = AST2600_HW_STRAP2,
     .name = "HW_STRAP2",
     .field = word<AST2600_HW_STRAP2>,
     .pre_write = aspeed_2600_scu_strap},
    {.offset = AST2600_HW_STRAP2_CLR,
     .name = "HW_STRAP2_CLR",
     .field = word<AST2600_HW_STRAP2_CLR>,
     .pre_write = aspeed_scu_clear_below},
    {.offset = AST2600_HW_STRAP2_PROT, .name = "HW_STRAP2_PROT", .field = word<AST2600_HW_STRAP2_PROT>, .count = 10},
    {.offset = AST2600_RNG_DATA,
     .name = "RNG_DATA",
     .field = word<AST2600_RNG_DATA>,
     .ro = RO,
     .post_read = aspeed_scu_rng},
    {.offset = 0x544, .name = "SCU544", .field = word<0x544>, .count = 27},
    {.offset = CHIP_ID0, .name = "CHIP_ID", .field = word<CHIP_ID0>, .count = 2, .ro = RO},
    {.offset = 0x5b8, .name = "SCU5B8", .field = word<0x5b8>, .count = 538},
};
static_assert(register_rows_cover(ast2600_rows, ASPEED_SCU_NR_REGS * 4));

// A byte access of the AST2400 reaches the whole word.
constexpr RegisterMap<AspeedScu> ast2400_map{
    .rows = ast2400_rows,
    .read_prefix = "aspeed_scu_read",
    .write_prefix = "aspeed_ast2400_scu_write",
    .trace_read = aspeed_scu_trace_read,
    .trace_write = aspeed_scu_trace_write,
    .word_access = true,
    .write_allowed = aspeed_2400_scu_write_allowed,
    .log_bad_offset = aspeed_scu_log_bad_offset,
    .log_read_only = aspeed_scu_log_read_only,
};

// Without `word_access`, since the ops built from this map accept only aligned 4 byte accesses.
constexpr RegisterMap<AspeedScu> ast2500_map{
    .rows = ast2500_rows,
    .read_prefix = "aspeed_scu_read",
    .write_prefix = "aspeed_ast2500_scu_write",
    .trace_read = aspeed_scu_trace_read,
    .trace_write = aspeed_scu_trace_write,
    .write_allowed = aspeed_2500_scu_write_allowed,
    .log_bad_offset = aspeed_scu_log_bad_offset,
    .log_read_only = aspeed_scu_log_read_only,
};

// Used for both the AST2600 and the AST1030, so messages from either chip carry the AST2600
// prefix.
constexpr RegisterMap<AspeedScu> ast2600_map{
    .rows = ast2600_rows,
    .read_prefix = "aspeed_ast2600_scu_read",
    .write_prefix = "aspeed_ast2600_scu_write",
    .trace_read = aspeed_scu_trace_read,
    .trace_write = aspeed_scu_trace_write,
    .write_allowed = aspeed_2600_scu_write_allowed,
    .log_bad_offset = aspeed_scu_log_bad_offset,
    .log_read_only = aspeed_scu_log_read_only,
};

// Passes the access size on, because this chip also accepts accesses of 1 and 2 bytes.
uint64_t aspeed_ast2400_scu_read(AspeedScu* s, hwaddr offset, unsigned size) {
    return register_map_read(ast2400_map, s, offset, size);
}

void aspeed_ast2400_scu_write(AspeedScu* s, hwaddr offset, uint64_t data, unsigned size) {
    // A write within the register file is traced at its word's offset.
    if (offset < ASPEED_AST2400_SCU_NR_REGS * 4) {
        // Turns 0x072 into 0x070, for example. An offset past the register file is left alone, so
        // that the out-of-bounds message shows the address the guest used.
        offset &= ~hwaddr(3);
    }
    register_map_write(ast2400_map, s, offset, uint32_t(data), size);
}

constexpr MemoryRegionOps aspeed_ast2400_scu_ops{
    .read = hook<aspeed_ast2400_scu_read>,
    .write = hook<aspeed_ast2400_scu_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
};

// The newer chips take only aligned 32-bit accesses, which lets their row hooks work on whole
// words.
constexpr RegisterAccess aspeed_scu_word_access{
    .endianness = DEVICE_ENDIAN_LITTLE, .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false}};
constexpr MemoryRegionOps aspeed_ast2500_scu_ops = register_map_ops<ast2500_map, aspeed_scu_word_access>;
constexpr MemoryRegionOps aspeed_ast2600_scu_ops = register_map_ops<ast2600_map, aspeed_scu_word_access>;

// Used by the AST2400 and AST2500. On the latter the first assignment lands in the strap clear
// register, which is how a read there yields the revision.
void aspeed_2400_scu_reset_fixup(AspeedScu* s) {
    s->regs[SILICON_REV / 4] = s->silicon_revision;
    s->regs[HW_STRAP1 / 4] = s->hw_strap1;
    s->regs[HW_STRAP2 / 4] = s->hw_strap2;
    s->regs[PROT_KEY / 4] = s->hw_prot_key;
}

// `Revision` is fixed per model at compile time and goes to 0x004, while the "silicon-rev"
// property appears at 0x014. The instances are in `scu_models`.
template <uint32_t Revision>
void aspeed_2600_scu_reset_fixup(AspeedScu* s) {
    // The first revision register always reads the newest stepping; the second holds the one configured.
    s->regs[AST2600_SILICON_REV / 4] = Revision;
    s->regs[SILICON_REV2 / 4] = s->silicon_revision;
    s->regs[AST2600_HW_STRAP1 / 4] = s->hw_strap1;
    s->regs[AST2600_HW_STRAP2 / 4] = s->hw_strap2;
    s->regs[PROT_KEY / 4] = s->hw_prot_key;
}

void aspeed_scu_reset(AspeedScu* s) {
    const AspeedScuClass* asc = ASPEED_SCU_GET_CLASS(s);
    // Copies only the words that the chip has, 106 on the older ones. The fixup has to follow, or
    // the table's zeros would overwrite the straps, revision and key.
    for (uint32_t i = 0; i < asc->nr_regs; i++) {
        s->regs[i] = asc->resets[i];
    }
    asc->reset_fixup(s);
}

// Looks for an exact match. The property default 0 is not in the list, so a board has to set
// "silicon-rev" for realize to succeed.
bool is_supported_silicon_rev(uint32_t revision) {
    for (uint32_t known : known_silicon_revs) {
        if (known == revision) {
            return true;
        }
    }
    return false;
}

void aspeed_scu_realize(AspeedScu* s, Error** errp) {
    const AspeedScuClass* asc = ASPEED_SCU_GET_CLASS(s);
    if (!is_supported_silicon_rev(s->silicon_revision)) {
        error_set_msg(errp, "Unknown silicon revision: 0x%x", s->silicon_revision);
        // Returns before the region is created, so a device with an unknown revision never gets
        // MMIO.
        return;
    }
    // `asc->ops` is where the chip's register map comes in; the rest of realize is the same for
    // all models.
    memory_region_init_with_ops(&s->iomem, s, asc->ops, s, TYPE_ASPEED_SCU, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// Saves the whole shared array whatever the chip, so all models have one format. The properties
// are configuration and are not included.
constexpr VMStateField aspeed_scu_fields[] = {VMSTATE(AspeedScu, regs)};
constexpr VMStateDescription aspeed_scu_vmstate{
    .name = "aspeed.scu",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = aspeed_scu_fields,
};

// These values reach the registers at reset. `hw_strap1` is also read directly by the clock
// formulas.
constexpr Property aspeed_scu_properties[] = {
    PROPERTY(AspeedScu, silicon_revision, "silicon-rev", 0u),
    PROPERTY(AspeedScu, hw_strap1, "hw-strap1", 0u),
    PROPERTY(AspeedScu, hw_strap2, "hw-strap2", 0u),
    PROPERTY(AspeedScu, hw_prot_key, "hw-prot-key", 0u),
};

// Covers what all chips have in common. The description is replaced by each model's own in
// aspeed_scu_model_class_init.
void aspeed_scu_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_scu_realize>;
    dc->reset = hook<aspeed_scu_reset>;
    dc->desc = "ASPEED System Control Unit";
    dc->vmsd = &aspeed_scu_vmstate;
    device_class_set_props(dc, aspeed_scu_properties);
}

// One chip as a table row, copied field by field into AspeedScuClass. A new class field has to be
// added here, in the rows and in the copying function.
struct ScuModel {
    const char* name;
    const char* desc;
    const ScuResets* resets;
    uint32_t (*calc_hpll)(AspeedScu*, uint32_t);
    uint32_t (*get_apb)(AspeedScu*);
    uint32_t apb_divider;
    uint32_t nr_regs;
    bool clkin_25Mhz;
    const MemoryRegionOps* ops;
    void (*reset_fixup)(AspeedScu*);
};

// The entries are positional and must follow the order of the ScuModel fields. Chips share
// functions where only numbers differ: the AST2500 uses the AST2400's APB formula with divider 4,
// the AST1030 the AST2600's PLL formula and ops with divider 2.
constexpr ScuModel scu_models[] = {
    {TYPE_ASPEED_2400_SCU, "ASPEED 2400 System Control Unit", &ast2400_resets, aspeed_2400_scu_calc_hpll,
     aspeed_2400_scu_get_apb_freq, 2, ASPEED_AST2400_SCU_NR_REGS, false, &aspeed_ast2400_scu_ops,
     aspeed_2400_scu_reset_fixup},
    {TYPE_ASPEED_2500_SCU, "ASPEED 2500 System Control Unit", &ast2500_resets, aspeed_2500_scu_calc_hpll,
     aspeed_2400_scu_get_apb_freq, 4, ASPEED_AST2400_SCU_NR_REGS, false, &aspeed_ast2500_scu_ops,
     aspeed_2400_scu_reset_fixup},
    {TYPE_ASPEED_2600_SCU, "ASPEED 2600 System Control Unit", &ast2600_resets, aspeed_2600_scu_calc_hpll,
     aspeed_2600_scu_get_apb_freq, 4, ASPEED_SCU_NR_REGS, true, &aspeed_ast2600_scu_ops,
     aspeed_2600_scu_reset_fixup<AST2600_A3_SILICON_REV>},
    {TYPE_ASPEED_1030_SCU, "ASPEED 1030 System Control Unit", &ast1030_resets, aspeed_2600_scu_calc_hpll,
     aspeed_1030_scu_get_apb_freq, 2, ASPEED_SCU_NR_REGS, true, &aspeed_ast2600_scu_ops,
     aspeed_2600_scu_reset_fixup<AST1030_A1_SILICON_REV>},
};

void aspeed_scu_model_class_init(ObjectClass* oc, const ScuModel* m) {
    AspeedScuClass* asc = ASPEED_SCU_CLASS(oc);
    DEVICE_CLASS(oc)->desc = m->desc;
    // Keeps a pointer and not a copy, which is fine because the reset tables have static storage.
    asc->resets = m->resets->data();
    asc->calc_hpll = m->calc_hpll;
    asc->get_apb = m->get_apb;
    asc->apb_divider = m->apb_divider;
    asc->nr_regs = m->nr_regs;
    asc->clkin_25Mhz = m->clkin_25Mhz;
    asc->ops = m->ops;
    asc->reset_fixup = m->reset_fixup;
}

// Abstract because the base class leaves `ops`, `resets` and the clock functions null; only the
// model types fill them.
const TypeRegistration<AspeedScu, AspeedScuClass> aspeed_scu_type{{
    .name = TYPE_ASPEED_SCU,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<aspeed_scu_class_init>,
}};

const TypeFamilyRegistration aspeed_scu_models{[] {
    // The loop variable has to be a reference: its address is passed as `class_data` and must
    // point into the static table, not to a copy that ends with the iteration.
    for (const ScuModel& m : scu_models) {
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_SCU,
                       .class_init = hook<aspeed_scu_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace

// The way for other code to get the APB clock in Hz. It is computed anew on each call, so a caller
// that keeps the result misses later changes to the PLL or divider registers, and it is 0 while
// the PLL is off.
uint32_t aspeed_scu_get_class_clock(AspeedScu* s) { return ASPEED_SCU_GET_CLASS(s)->get_apb(s); }

}  // namespace zova
