// The OMAP1 and OMAP2 interrupt handlers: banks of 32 sources with mask, FIQ routing and priority, and an IRQ
// and an FIQ output that rise for a new interrupt only once the software has agreed to take one.

#include "hw/intc/omap_intc.h"

#include <array>
#include <bit>
#include <cstdio>

#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

// Input changes and register writes update per-bank masks, and one shared update step decides
// whether an output may rise. When it raises one, it records the winning source and withdraws that
// output's agreement, so the line stays up and the choice stands until software writes a new
// agreement, which lowers the line and looks again. Both generations share this core, the state
// and the reset. The first has one bank with a choice of edge or level per source; the second has
// three banks treated as level-only, plus software-raised interrupts and a global mask. The clocks
// must be attached before the device is realized.
struct OmapIntcBank {
    // Bit n of each word in a bank belongs to source n of that bank.
    uint32_t pending = 0;
    // The last level seen on each input, kept apart from pending so that a repeated high call is
    // not taken for a new edge.
    uint32_t inputs = 0;
    // A set bit holds the source back from both outputs, though it can still become pending.
    uint32_t mask = 0;
    uint32_t fiq_route = 0;
    uint32_t level_sensitive = 0;
    // Sources raised by software through the OMAP2 ISR registers. They are kept apart from the
    // inputs so that either can go away without clearing the other.
    uint32_t soft_pending = 0;
    std::array<uint8_t, 32> priority{};
};

struct OmapIntcState : SysBusDevice {
    // Index 0 is IRQ and 1 is FIQ, here and in new_agreement and active_source; functions taking
    // is_fiq use it as this index.
    std::array<IRQ*, 2> parent_intr{};
    MemoryRegion mmio;
    OmapClk* iclk = nullptr;
    OmapClk* fclk = nullptr;
    uint8_t nbanks = 0;
    // Chooses between the two input handlers, and makes reset mark all sources as level-sensitive.
    int level_only = 0;
    uint32_t size = 0x100;
    uint8_t revision = 0x21;
    // Either 0 or all ones, because it is ANDed with a word of source bits. Zero means an
    // interrupt has been signalled and not yet agreed to be finished.
    std::array<uint32_t, 2> new_agreement{};
    // Numbered across the banks, so 37 is bit 5 of bank 1. It is rewritten when an output is
    // raised and keeps its value in between; 0 is both the reset value and a real source.
    std::array<int, 2> active_source{};
    uint32_t idle_bits = 0;
    // All ones lets interrupts through and 0 blocks both outputs, the opposite sense of the
    // register bit that sets it.
    uint32_t global_mask = 0;
    std::array<OmapIntcBank, 3> bank{};
};

namespace {

constexpr ObjectCast<OmapIntcState> OMAP_INTC{TYPE_OMAP_INTC};

// Picks the source with the lowest priority number among those pending, unmasked and routed to
// this output. The caller has already found at least one; with none, source 0 would be recorded.
void omap_inth_sir_update(OmapIntcState* s, int is_fiq) {
    int sir_intr = 0;
    int p_intr = 255;
    for (int j = 0; j < s->nbanks; j++) {
        const OmapIntcBank& bank = s->bank[size_t(j)];
        uint32_t level = bank.pending & ~bank.mask & (is_fiq ? bank.fiq_route : ~bank.fiq_route);
        for (int i = 0; level; i++, level >>= 1) {
            // Less-or-equal lets a later source win a tie: if 3 and 35 both have priority 0, 35 is
            // recorded.
            if ((level & 1) && bank.priority[size_t(i)] <= p_intr) {
                p_intr = bank.priority[size_t(i)];
                sir_intr = 32 * j + i;
            }
        }
    }
    s->active_source[size_t(is_fiq)] = sir_intr;
}

// Can raise an output but never lowers one; that is left to a new agreement or a reset. It is
// therefore enough to call it where a source may have become eligible.
void omap_inth_update(OmapIntcState* s, int is_fiq) {
    uint32_t has_intr = 0;
    for (int i = 0; i < s->nbanks; i++) {
        const OmapIntcBank& bank = s->bank[size_t(i)];
        has_intr |= bank.pending & ~bank.mask & (is_fiq ? bank.fiq_route : ~bank.fiq_route);
    }
    // The agreement and the global mask are each 0 or all ones, so the result is nonzero only if
    // both allow it and some source is waiting.
    if (s->new_agreement[size_t(is_fiq)] & has_intr & s->global_mask) {
        // Withdrawn so that later updates neither raise the line again nor replace the source that
        // software is about to read.
        s->new_agreement[size_t(is_fiq)] = 0;
        omap_inth_sir_update(s, is_fiq);
        zova_set_irq(s->parent_intr[size_t(is_fiq)], 1);
    }
}

void omap_inth_update_both(OmapIntcState* s) {
    omap_inth_update(s, 0);
    omap_inth_update(s, 1);
}

// The line drops first and rises again within the same call if another source is waiting, or if
// the same one is still pending.
void omap_inth_new_agreement(OmapIntcState* s, int is_fiq) {
    zova_set_irq(s->parent_intr[size_t(is_fiq)], 0);
    s->new_agreement[size_t(is_fiq)] = ~0u;
    omap_inth_update(s, is_fiq);
}

// Input handler for sources that may be edge- or level-sensitive. Source 37 would be bank 37 >> 5
// = 1, bit 37 & 31 = 5.
void omap_set_intr(OmapIntcState* s, int irq, int req) {
    OmapIntcBank& bank = s->bank[size_t(irq >> 5)];
    const uint32_t bit = 1u << (irq & 31);
    if (req) {
        // Worked out before inputs is changed, since the edge test needs the previous level. A
        // source that is already pending gives no rise and needs no update.
        uint32_t rise = ~bank.pending & bit;
        if (!(bank.level_sensitive & bit)) {
            rise &= ~bank.inputs;  // an edge needs a low input before
        }
        bank.inputs |= bit;
        if (rise) {
            bank.pending |= rise;
            omap_inth_update_both(s);
        }
    } else {
        // Only a level-sensitive source stops being pending when its input falls; an edge stays
        // latched until it is acknowledged. A raised output is left alone in either case.
        bank.pending &= ~(bit & bank.level_sensitive);
        bank.inputs &= ~bit;
    }
}

// Input handler for level-only operation, where pending is kept equal to the inputs combined with
// the software-raised sources.
void omap_set_intr_noedge(OmapIntcState* s, int irq, int req) {
    OmapIntcBank& bank = s->bank[size_t(irq >> 5)];
    const uint32_t bit = 1u << (irq & 31);
    if (req) {
        if (!(bank.inputs & bit)) {
            bank.inputs |= bit;
            bank.pending |= bit;
            omap_inth_update_both(s);
        }
    } else {
        bank.inputs &= ~bit;
        // Rebuilt from both origins, so a source that software has also raised stays pending after
        // its input falls.
        bank.pending = bank.inputs | bank.soft_pending;
    }
}

void omap_intc_set_irq(OmapIntcState* s, int irq, int level) {
    if (s->level_only) {
        omap_set_intr_noedge(s, irq, level);
    } else {
        omap_set_intr(s, irq, level);
    }
}

// The banks of both handlers are reset as a whole by omap_inth_reset, so their rows name no reset values.

constexpr uint32_t RO = ~uint32_t{0};
constexpr BitField CONTROL_NEW_IRQ_AGR{0};
constexpr BitField CONTROL_NEW_FIQ_AGR{1};

// Lets a row name a member of a given bank as its storage. The map works on the whole device
// state, so the two functions here find the bank first.
template <unsigned Bank, auto Member>
constexpr RegisterField<OmapIntcState> bank_field{
    .get = [](OmapIntcState* s, unsigned index) { return uint32_t(register_member<Member, 0>(&s->bank[Bank], index)); },
    .set =
        [](OmapIntcState* s, unsigned index, uint32_t value) {
            auto& m = register_member<Member, 0>(&s->bank[Bank], index);
            // The cast goes to the member's own type, which may be narrower than the 32-bit
            // register value.
            m = static_cast<std::remove_reference_t<decltype(m)>>(value);
        },
};

// The two bits act as triggers and are not stored. Writing 3 renews both agreements, FIQ first.
void omap_inth_agreement_written(OmapIntcState* s, uint32_t value) {
    if (CONTROL_NEW_FIQ_AGR.get(value)) {
        omap_inth_new_agreement(s, 1);
    }
    if (CONTROL_NEW_IRQ_AGR.get(value)) {
        omap_inth_new_agreement(s, 0);
    }
}

// Runs after the row has stored the new mask; a source that was already pending may just have been
// unmasked.
void omap_inth_mask_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t) { omap_inth_update_both(s); }

// ---- OMAP1 ----

// The OMAP1 handler has one bank.
constexpr BitField ILR_FIQ{0};
constexpr BitField ILR_SENS_EDGE{1};  // set for a level-sensitive source
// Five bits, so 0 to 31. An ILR value of 0x0e means priority 3, level-sensitive, routed to IRQ.
constexpr BitField ILR_PRIORITY{2, 5};

uint32_t omap_inth_itr_read(OmapIntcState* s, hwaddr, uint32_t) { return s->bank[0].pending; }

// A level-sensitive source whose input is high stays pending.
void omap_inth_itr_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t value) {
    OmapIntcBank& bank = s->bank[0];
    // Zeros in the value clear bits. With pending 0x6 and input 1 level-sensitive and high,
    // writing 0 leaves 0x2. No update follows because bits are only taken away.
    bank.pending &= value | (bank.inputs & bank.level_sensitive);
}

// Acknowledge: an edge-triggered source is no longer pending.
template <int IsFiq>
uint32_t omap_inth_sir_read(OmapIntcState* s, hwaddr, uint32_t) {
    // Reading does not lower the output or choose the next source; both wait for the new
    // agreement.
    const int n = s->active_source[IsFiq];
    OmapIntcBank& src = s->bank[size_t(n >> 5)];
    const uint32_t bit = 1u << (n & 31);
    if (!(src.level_sensitive & bit)) {
        src.pending &= ~bit;
    }
    return uint32_t(n);
}

void omap_inth_control_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t value) {
    omap_inth_agreement_written(s, value);
}

// The 32 ILR words run from here to 0x9b, directly below ISR at 0x9c.
constexpr unsigned ILR0 = 0x1c;

uint32_t omap_inth_ilr_read(OmapIntcState* s, hwaddr offset, uint32_t) {
    const OmapIntcBank& bank = s->bank[0];
    // Offset 0x26, for example, gives (0x26 - 0x1c) >> 2 = 2. The row's count of 32 keeps the
    // index inside the priority array.
    const unsigned i = unsigned(offset - ILR0) >> 2;  // any byte of the word
    return uint32_t(ILR_PRIORITY.make(bank.priority[i]) | ILR_SENS_EDGE.make((bank.level_sensitive >> i) & 1) |
                    ILR_FIQ.make((bank.fiq_route >> i) & 1));
}

void omap_inth_ilr_written(OmapIntcState* s, hwaddr offset, uint32_t, uint32_t value) {
    OmapIntcBank& bank = s->bank[0];
    const unsigned i = unsigned(offset - ILR0) >> 2;  // any byte of the word
    const uint32_t bit = 1u << i;
    bank.priority[i] = uint8_t(ILR_PRIORITY.get(value));
    // The old bit is removed before the new one is merged in, so the other 31 sources keep their
    // setting.
    bank.level_sensitive = (bank.level_sensitive & ~bit) | (uint32_t(ILR_SENS_EDGE.get(value)) << i);
    bank.fiq_route = (bank.fiq_route & ~bit) | (uint32_t(ILR_FIQ.get(value)) << i);
}

// Only the lowest set bit is taken.
void omap_inth_isr_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t value) {
    // Zero must be filtered out: countr_zero would give 32, a source in bank 1, while this handler
    // has one bank. A value of 0x30 raises source 4, by the same path as an input going high.
    if (value) {
        omap_set_intr(s, std::countr_zero(value), 1);
    }
}

constexpr RegisterRow<OmapIntcState> omap_inth_rows[] = {
    {.offset = 0x00, .name = "ITR", .post_write = omap_inth_itr_written, .post_read = omap_inth_itr_read},
    {.offset = 0x04, .name = "MIR", .field = bank_field<0, &OmapIntcBank::mask>, .post_write = omap_inth_mask_written},
    {.offset = 0x10, .name = "SIR_IRQ_CODE", .ro = RO, .post_read = omap_inth_sir_read<0>},
    {.offset = 0x14, .name = "SIR_FIQ_CODE", .ro = RO, .post_read = omap_inth_sir_read<1>},
    {.offset = 0x18, .name = "CONTROL_REG", .post_write = omap_inth_control_written},
    {.offset = ILR0,
     .name = "ILR",
     .count = 32,
     .word_access = true,
     .post_write = omap_inth_ilr_written,
     .post_read = omap_inth_ilr_read},
    {.offset = 0x9c, .name = "ISR", .post_write = omap_inth_isr_written},
};
static_assert(register_rows_valid(omap_inth_rows));

constexpr RegisterMap<OmapIntcState> omap_inth_map{
    .rows = omap_inth_rows, .read_prefix = "omap_inth_read", .write_prefix = "omap_inth_write"};

constexpr MemoryRegionOps omap_inth_mem_ops = register_map_ops<omap_inth_map>;

// Serves both the device reset and the OMAP2 soft reset. The bank count, the level-only choice,
// the revision and the clocks are configuration and stay as they are.
void omap_inth_reset(OmapIntcState* s) {
    for (int i = 0; i < s->nbanks; i++) {
        OmapIntcBank& bank = s->bank[size_t(i)];
        bank = OmapIntcBank{};
        // All sources start masked, so nothing can be signalled until software unmasks it.
        bank.mask = ~0u;
        bank.level_sensitive = s->level_only ? ~0u : 0;
    }
    // Both agreements start out given; otherwise the first interrupt would wait for a control
    // write.
    s->new_agreement = {~0u, ~0u};
    s->active_source = {0, 0};
    s->idle_bits = 0;
    s->global_mask = ~0u;
    zova_set_irq(s->parent_intr[0], 0);
    zova_set_irq(s->parent_intr[1], 0);
}

void omap_intc_init(OmapIntcState* s) {
    s->nbanks = 1;
    sysbus_init_irq(s, &s->parent_intr[0]);
    sysbus_init_irq(s, &s->parent_intr[1]);
    // The bank count must be set by now, because it decides the number of inputs: 32 here.
    zdev_init_gpio_in(s, hook<omap_intc_set_irq>, s->nbanks * 32);
    memory_region_init_with_ops(&s->mmio, s, &omap_inth_mem_ops, s, "omap-intc", s->size);
    sysbus_init_mmio(s, &s->mmio);
}

void omap_intc_realize(OmapIntcState* s, Error** errp) {
    // Checks only that the clock was attached, so omap_intc_attach_iclk has to be called before
    // realize.
    if (!s->iclk) {
        error_set_msg(errp, "omap-intc: clk not connected");
    }
}

// ---- OMAP2 ----

constexpr BitField SYSCONFIG_AUTOIDLE{0};
constexpr BitField SYSCONFIG_SOFTRESET{1};
constexpr BitField IDLE_AUTOIDLE{2};  // where idle_bits keeps SYSCONFIG's AUTOIDLE
// Bits 0 and 1 of idle_bits belong to INTC_IDLE and bit 2 to SYSCONFIG. Each register touches just
// its own bits, so with AUTOIDLE set and 3 written to INTC_IDLE the word is 0x7.
constexpr BitField IDLE_BITS{0, 2};
constexpr BitField CONTROL_GLOBAL_MASK{2};
constexpr BitField PROTECTION_ENABLE{0};
constexpr BitField ILR2_FIQNIRQ{0};
// Six bits, so priorities run from 0 to 63, one bit wider than on OMAP1.
constexpr BitField ILR2_PRIORITY{2, 6};

uint32_t omap2_inth_sysconfig_read(OmapIntcState* s, hwaddr, uint32_t) {
    return uint32_t(IDLE_AUTOIDLE.get(s->idle_bits));
}

void omap2_inth_sysconfig_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t value) {
    IDLE_AUTOIDLE.set(s->idle_bits, SYSCONFIG_AUTOIDLE.get(value));
    // The reset comes last and clears idle_bits too, so writing 3 leaves AUTOIDLE reading 0. It is
    // complete when the write returns.
    if (SYSCONFIG_SOFTRESET.get(value)) {
        omap_inth_reset(s);
    }
}

// Undoes the inversion made on writing: after a write of 4 global_mask is 0 and this returns 4
// again. The agreement bits read as 0.
uint32_t omap2_inth_control_read(OmapIntcState* s, hwaddr, uint32_t) {
    return uint32_t(CONTROL_GLOBAL_MASK.make(s->global_mask ? 0 : 1));
}

void omap2_inth_control_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t value) {
    // Stored before the agreements are handled, so they are judged by the new mask. A write of 5
    // lowers the IRQ line and keeps it low, even with a source waiting.
    s->global_mask = CONTROL_GLOBAL_MASK.get(value) ? 0 : ~0u;
    omap_inth_agreement_written(s, value);
}

void omap2_inth_protection_written(OmapIntcState*, hwaddr, uint32_t, uint32_t value) {
    if (PROTECTION_ENABLE.get(value)) {
        log_guest_error("omap2_inth_write: protection mode enable attempt\n");
    }
}

uint32_t omap2_inth_idle_read(OmapIntcState* s, hwaddr, uint32_t) { return IDLE_BITS.get(s->idle_bits); }

void omap2_inth_idle_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t value) {
    IDLE_BITS.set(s->idle_bits, IDLE_BITS.get(value));
}

// Ones unmask and zeros leave a source alone. Sources already pending may become eligible, hence
// the update.
template <unsigned Bank>
void omap2_inth_mir_clear_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t value) {
    s->bank[Bank].mask &= ~value;
    omap_inth_update_both(s);
}

// Needs no update: masking cannot make a source eligible, and an output that is already up falls
// only on a new agreement or a reset.
template <unsigned Bank>
void omap2_inth_mir_set_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t value) {
    s->bank[Bank].mask |= value;
}

// The row's Set alias merges the written bits into soft_pending, so the value itself is not needed
// here.
template <unsigned Bank>
void omap2_inth_isr_set_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t) {
    OmapIntcBank& bank = s->bank[Bank];
    bank.pending |= bank.soft_pending;
    omap_inth_update_both(s);
}

template <unsigned Bank>
void omap2_inth_isr_clear_written(OmapIntcState* s, hwaddr, uint32_t, uint32_t value) {
    OmapIntcBank& bank = s->bank[Bank];
    bank.soft_pending &= ~value;
    // A source whose input is still high stays pending: with inputs 0x1 and soft_pending 0x3,
    // clearing 0x3 leaves 0x1.
    bank.pending = bank.inputs | bank.soft_pending;
}

// Shows what could be signalled on one output. The agreement and the global mask are left out, so
// bits may be set while the line is low.
template <unsigned Bank, bool Fiq>
uint32_t omap2_inth_pending_read(OmapIntcState* s, hwaddr, uint32_t) {
    const OmapIntcBank& bank = s->bank[Bank];
    return bank.pending & ~bank.mask & (Fiq ? bank.fiq_route : ~bank.fiq_route);
}

constexpr unsigned ILR2_0 = 0x100;

// Offset 0x194 gives n = 0x94 >> 2 = 37, which is bank 1, bit 5. Unlike OMAP1 there is no
// sensitivity bit to report.
uint32_t omap2_inth_ilr_read(OmapIntcState* s, hwaddr offset, uint32_t) {
    const unsigned n = unsigned(offset - ILR2_0) >> 2;
    const OmapIntcBank& bank = s->bank[n / 32];
    const unsigned i = n % 32;
    return uint32_t(ILR2_PRIORITY.make(bank.priority[i]) | ILR2_FIQNIRQ.make((bank.fiq_route >> i) & 1));
}

void omap2_inth_ilr_written(OmapIntcState* s, hwaddr offset, uint32_t, uint32_t value) {
    const unsigned n = unsigned(offset - ILR2_0) >> 2;
    OmapIntcBank& bank = s->bank[n / 32];
    const unsigned i = n % 32;
    bank.priority[i] = uint8_t(ILR2_PRIORITY.get(value));
    bank.fiq_route = (bank.fiq_route & ~(1u << i)) | (uint32_t(ILR2_FIQNIRQ.get(value)) << i);
}

using OmapIntcRow = RegisterRow<OmapIntcState>;

// A bank's registers, 0x20 bytes from 0x80 on.
template <unsigned B>
constexpr std::array<OmapIntcRow, 8> omap2_inth_bank_rows{{
    {.offset = 0x80 + 0x20 * B, .name = "ITR", .field = bank_field<B, &OmapIntcBank::inputs>, .ro = RO},
    {.offset = 0x84 + 0x20 * B,
     .name = "MIR",
     .field = bank_field<B, &OmapIntcBank::mask>,
     .post_write = omap_inth_mask_written},
    {.offset = 0x88 + 0x20 * B, .name = "MIR_CLEAR", .post_write = omap2_inth_mir_clear_written<B>},
    {.offset = 0x8c + 0x20 * B, .name = "MIR_SET", .post_write = omap2_inth_mir_set_written<B>},
    {.offset = 0x90 + 0x20 * B,
     .name = "ISR_SET",
     .field = bank_field<B, &OmapIntcBank::soft_pending>,
     .alias = RegisterAlias::Set,
     .post_write = omap2_inth_isr_set_written<B>},
    {.offset = 0x94 + 0x20 * B, .name = "ISR_CLEAR", .post_write = omap2_inth_isr_clear_written<B>},
    {.offset = 0x98 + 0x20 * B, .name = "PENDING_IRQ", .ro = RO, .post_read = omap2_inth_pending_read<B, false>},
    {.offset = 0x9c + 0x20 * B, .name = "PENDING_FIQ", .ro = RO, .post_read = omap2_inth_pending_read<B, true>},
}};

// Both SIR registers are plain read-only fields here, so reading them acknowledges nothing, unlike
// on OMAP1. A level source goes away when its input or its software bit is cleared.
constexpr OmapIntcRow omap2_inth_global_rows[] = {
    {.offset = 0x00, .name = "INTC_REVISION", .field = register_field<&OmapIntcState::revision>, .ro = RO},
    {.offset = 0x10,
     .name = "INTC_SYSCONFIG",
     .post_write = omap2_inth_sysconfig_written,
     .post_read = omap2_inth_sysconfig_read},
    {.offset = 0x14, .name = "INTC_SYSSTATUS", .reset = 1, .ro = RO},  // reset done
    {.offset = 0x40, .name = "INTC_SIR_IRQ", .field = register_field<&OmapIntcState::active_source, 0>, .ro = RO},
    {.offset = 0x44, .name = "INTC_SIR_FIQ", .field = register_field<&OmapIntcState::active_source, 1>, .ro = RO},
    {.offset = 0x48,
     .name = "INTC_CONTROL",
     .post_write = omap2_inth_control_written,
     .post_read = omap2_inth_control_read},
    {.offset = 0x4c, .name = "INTC_PROTECTION", .post_write = omap2_inth_protection_written},
    {.offset = 0x50, .name = "INTC_IDLE", .post_write = omap2_inth_idle_written, .post_read = omap2_inth_idle_read},
};

// The count is three banks of 32 sources, and the handlers rely on it to keep n / 32 within the
// bank array.
constexpr OmapIntcRow omap2_inth_ilr_row{.offset = ILR2_0,
                                         .name = "INTC_ILR",
                                         .count = 96,
                                         .word_access = true,
                                         .post_write = omap2_inth_ilr_written,
                                         .post_read = omap2_inth_ilr_read};

// The global registers, the three banks, then the levels of all 96 sources.
constexpr auto omap2_inth_rows = [] {
    // Eight global rows, eight for each of three banks and one for the ILR give 33. A row added to
    // a bank must be counted here as well; since the table is built while compiling, writing past
    // its end stops the build.
    std::array<OmapIntcRow, std::size(omap2_inth_global_rows) + 3 * 8 + 1> rows{};
    size_t n = 0;
    for (const OmapIntcRow& row : omap2_inth_global_rows) {
        rows[n++] = row;
    }
    for (const auto& bank : {omap2_inth_bank_rows<0>, omap2_inth_bank_rows<1>, omap2_inth_bank_rows<2>}) {
        for (const OmapIntcRow& row : bank) {
            rows[n++] = row;
        }
    }
    // After the loops n is the last index. This order also keeps the offsets ascending, the ILR
    // words starting at 0x100 above the last bank.
    rows[n] = omap2_inth_ilr_row;
    return rows;
}();
static_assert(register_rows_valid(std::span<const OmapIntcRow>(omap2_inth_rows)));

// The handler has always logged a write within a word of a bank's window as one to a read-only register.
void omap2_inth_log_bad_offset(const char* prefix, hwaddr offset, bool write) {
    // The bounds come from the first row of bank 0 and the last row of bank 2, so they follow the
    // table if it moves. Reads inside the window are logged as ordinary bad offsets.
    if (write && offset >= omap2_inth_bank_rows<0>[0].offset && offset < omap2_inth_bank_rows<2>[7].end()) {
        register_map_log_read_only(prefix, offset);
    } else {
        register_map_log_bad_offset(prefix, offset, write);
    }
}

constexpr RegisterMap<OmapIntcState> omap2_inth_map{
    .rows = omap2_inth_rows,
    .read_prefix = "omap2_inth_read",
    .write_prefix = "omap2_inth_write",
    .log_bad_offset = omap2_inth_log_bad_offset,
};

constexpr MemoryRegionOps omap2_inth_mem_ops = register_map_ops<omap2_inth_map>;

void omap2_intc_init(OmapIntcState* s) {
    // Set before the first reset, which reads it to fill level_sensitive.
    s->level_only = 1;
    // Uses the whole bank array and gives 3 * 32 = 96 inputs.
    s->nbanks = 3;
    sysbus_init_irq(s, &s->parent_intr[0]);
    sysbus_init_irq(s, &s->parent_intr[1]);
    zdev_init_gpio_in(s, hook<omap_intc_set_irq>, s->nbanks * 32);
    memory_region_init_with_ops(&s->mmio, s, &omap2_inth_mem_ops, s, "omap2-intc", 0x1000);
    sysbus_init_mmio(s, &s->mmio);
}

void omap2_intc_realize(OmapIntcState* s, Error** errp) {
    if (!s->iclk) {
        error_set_msg(errp, "omap2-intc: iclk not connected");
        // Returns so that a second missing clock does not report another error through the same
        // errp.
        return;
    }
    if (!s->fclk) {
        error_set_msg(errp, "omap2-intc: fclk not connected");
    }
}

constexpr Property omap_intc_properties[] = {PROPERTY(OmapIntcState, size, "size", 0x100u)};
constexpr Property omap2_intc_properties[] = {PROPERTY(OmapIntcState, revision, "revision", uint8_t(0x21))};

void omap_intc_class_init(DeviceClass* dc) {
    dc->realize = hook<omap_intc_realize>;
    device_class_set_props(dc, omap_intc_properties);
}

void omap2_intc_class_init(DeviceClass* dc) {
    dc->realize = hook<omap2_intc_realize>;
    device_class_set_props(dc, omap2_intc_properties);
}

// Placed on the common parent so that both variants inherit one reset; their own class functions
// add just realize and properties.
void omap_intc_common_class_init(DeviceClass* dc) { dc->reset = hook<omap_inth_reset>; }

// Abstract: it exists to carry the shared reset and to give the cast in the attach functions one
// type that covers both variants.
const TypeRegistration<OmapIntcState> omap_intc_common_type{{
    .name = TYPE_OMAP_INTC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<omap_intc_common_class_init>,
}};

const TypeRegistration<OmapIntcState> omap_intc_type{{
    .name = TYPE_OMAP1_INTC,
    .parent = TYPE_OMAP_INTC,
    .instance_init = hook<omap_intc_init>,
    .class_init = hook<omap_intc_class_init>,
}};

const TypeRegistration<OmapIntcState> omap2_intc_type{{
    .name = TYPE_OMAP2_INTC,
    .parent = TYPE_OMAP_INTC,
    .instance_init = hook<omap2_intc_init>,
    .class_init = hook<omap2_intc_class_init>,
}};

}  // namespace

// The interface clock is required by both variants, the functional clock by OMAP2 alone.
void omap_intc_attach_iclk(Device* intc, OmapClk* clk) { OMAP_INTC(intc)->iclk = clk; }
void omap_intc_attach_fclk(Device* intc, OmapClk* clk) { OMAP_INTC(intc)->fclk = clk; }

}  // namespace zova
