// A64 loads and stores of registers, pairs and structures.
//
// Addresses are computed in a copy of the base register, which is written back last: a fault leaves it as it was.
// The alignment of the stack pointer is not checked.

#include <algorithm>
#include <optional>
#include <span>

#include "arm/helpers/mte.h"
#include "arm/helpers/pauth.h"
#include "arm/translate/a64/translate_a64.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "jit/tcg/context.h"
#include "jit/tcg/gvec.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

#include "arm/translate/a64/load_store.records.inc"

bool trans_prefetch(DisasContext*, const auto&) { return true; }

/// An immediate offset from the stack pointer is exempt from tag checks.
bool is_tag_checked(Indexing indexing, int rn) { return indexing != OFFSET || rn != REG_SP; }

void advance(TCGv_i64 addr, MemOp memop) { tcg_gen_addi_i64(addr, addr, memop_size(memop)); }

/// For the SIMD and FP registers, the upper bit of `opc` extends the size.
constexpr int single_size(bool fp, int opc, int size) { return fp && (opc & 2) ? size + 4 : size; }

// SIMD and FP registers. Sixteen bytes are a pair of accesses, of which the first carries the alignment.

struct Halves {
    int first_element;
    MemOp first_memop;
};

Halves split_quadword(const DisasContext* s) {
    const MemOp memop = MO_64 | s->be_data;
    return {s->be_data == MO_BE, s->align_mem ? memop | MO_ALIGN_16 : memop};
}

/// With `kept`, the access is one of a window (see below), at the same address as `addr`; without it, the access is
/// at `addr` plus `offset`. 16 bytes into the register's low and high elements.
void load_quadword(const DisasContext* s, TCGv_i64 low, TCGv_i64 high, TCGv_i64 addr, const KeptAccess* kept,
                   int32_t offset) {
    const Halves halves = split_quadword(s);
    const TCGv_i64 lower_address = halves.first_element ? high : low;
    const TCGv_i64 higher_address = halves.first_element ? low : high;
    if (kept) {
        tcg_gen_zova_ld_pair_kept_i64(lower_address, higher_address, kept->base, kept->offset, kept->addend,
                                      get_mem_index(s), halves.first_memop);
    } else {
        tcg_gen_zova_ld_pair_i64(lower_address, higher_address, addr, get_mem_index(s), halves.first_memop, offset);
    }
}

void write_quadword(const DisasContext* s, int reg, TCGv_i64 low, TCGv_i64 high) {
    write_vec_element(low, reg, 0, MO_64);
    write_vec_element(high, reg, 1, MO_64);
    a64_clear_vec_high(s, reg, true);
}

void do_fp_ld(const DisasContext* s, int reg, TCGv_i64 addr, MemOp size, const KeptAccess* kept = nullptr,
              int32_t offset = 0) {
    if (size != MO_128 && a64_loads_fp_into_vector(s, finalize_memop(s, size))) {
        const MemOp memop = finalize_memop(s, size);
        const TCGv_vec vector = tcg_temp_new_lasting_vec(TCG_TYPE_V128);
        if (kept) {
            tcg_gen_zova_ld_kept_vec(vector, kept->base, kept->offset, kept->addend, get_mem_index(s), memop);
        } else {
            tcg_gen_zova_ld_at_vec(vector, addr, offset, get_mem_index(s), memop);
        }
        a64_write_loaded_fp_vec(s, reg, vector);
        return;
    }
    const TCGv_i64 first = tcg_temp_new_i64();
    if (size != MO_128) {
        const MemOp memop = finalize_memop(s, size);
        if (kept) {
            tcg_gen_zova_ld_kept_i64(first, kept->base, kept->offset, kept->addend, get_mem_index(s), memop);
        } else {
            tcg_gen_zova_ld_at_i64(first, addr, offset, get_mem_index(s), memop);
        }
        a64_write_loaded_fp(s, reg, first);
        return;
    }
    const TCGv_i64 second = tcg_temp_new_i64();
    load_quadword(s, first, second, addr, kept, offset);
    write_quadword(s, reg, first, second);
}

/// One element, with `memop` as it stands. The temporary is freed because a structure can have 64 of them.
void do_vec_ld(const DisasContext* s, int reg, int element, TCGv_i64 addr, MemOp memop) {
    const TCGv_i64 value = tcg_temp_new_i64();
    tcg_gen_zova_ld_i64(value, addr, get_mem_index(s), memop);
    write_vec_element(value, reg, element, memop & MO_SIZE);
    tcg_temp_free(value);
}

void do_vec_st(const DisasContext* s, int reg, int element, TCGv_i64 addr, MemOp memop) {
    const TCGv_i64 value = tcg_temp_new_i64();
    read_vec_element(value, reg, element, memop & MO_SIZE);
    tcg_gen_zova_st_i64(value, addr, get_mem_index(s), memop);
    tcg_temp_free(value);
}

/// `bytes`, of 16 bytes, are those of the instruction's stores from this one on, where it stores more: see
/// tcg_gen_zova_st_pair_i64().
void do_fp_st(const DisasContext* s, int reg, TCGv_i64 addr, MemOp size, const KeptAccess* kept = nullptr,
              int32_t offset = 0, unsigned bytes = 0) {
    if (size != MO_128) {
        const MemOp memop = finalize_memop(s, size);
        if (const std::optional<TCGv_vec> vector = a64_fp_value_in_vector(s, reg, memop)) {
            if (kept) {
                tcg_gen_zova_st_kept_vec(*vector, kept->base, kept->offset, kept->addend, get_mem_index(s), memop);
            } else {
                tcg_gen_zova_st_at_vec(*vector, addr, offset, get_mem_index(s), memop);
            }
            return;
        }
        const TCGv_i64 value = tcg_temp_new_i64();
        read_vec_element(value, reg, 0, size);
        if (kept) {
            tcg_gen_zova_st_kept_i64(value, kept->base, kept->offset, kept->addend, get_mem_index(s), memop);
        } else {
            tcg_gen_zova_st_at_i64(value, addr, offset, get_mem_index(s), memop);
        }
        tcg_temp_free(value);
        return;
    }
    const Halves halves = split_quadword(s);
    const TCGv_i64 first = tcg_temp_new_i64();
    const TCGv_i64 second = tcg_temp_new_i64();
    read_vec_element(first, reg, halves.first_element, MO_64);
    read_vec_element(second, reg, !halves.first_element, MO_64);
    if (kept) {
        tcg_gen_zova_st_pair_kept_i64(first, second, kept->base, kept->offset, kept->addend, get_mem_index(s),
                                      halves.first_memop, bytes);
    } else {
        tcg_gen_zova_st_pair_i64(first, second, addr, get_mem_index(s), halves.first_memop, offset, bytes);
    }
    tcg_temp_free(first, second);
}

// Literals, which are never tag checked.

TCGv_i64 literal_address(const DisasContext* s, const Literal& a) {
    const TCGv_i64 addr = tcg_temp_new_i64();
    gen_pc_plus_diff(s, addr, a.offset);
    return addr;
}

bool trans_LDR_literal(DisasContext* s, const Literal& a, MemOp memop) {
    do_gpr_ld(s, literal_address(s, a), {.rt = a.rt, .memop = memop, .sf = memop != MO_32});
    return true;
}

bool trans_LDR_literal_fp(DisasContext* s, const Literal& a, MemOp size) {
    if (fp_access_check(s)) {
        do_fp_ld(s, a.rt, literal_address(s, a), size);
    }
    return true;
}

// Pages kept from one access to the next.
//
// Loads, or stores, of general registers at immediate offsets from a base register share one lookup in the TLB when
// they follow one another with nothing between them that could change what the TLB holds, or what lies at the page
// it gives: only arithmetic of the general, SIMD and FP registers, which calls no helper that looks at memory. Before
// the first access, the instructions after it are read ahead as a window, and the accesses of each base register are
// given one page, whose lookup covers the bytes of all of them, for each kind that they are of: a store needs the
// entry's write permission and dirty tracking, a load its own watchpoints, and a page of loads and stores compares
// both of the entry's comparators. The lookup gives the page's addend when they all lie in one page of memory that
// needs no care for any of their kinds, or zero, and each access uses the addend if it is not zero, and otherwise
// looks the TLB up as it would alone, so that accesses across pages, or in a page with a watchpoint, a device or
// code, behave as the instructions one by one. What the base register is at each access is known from the window: a
// write back of an access and an addition of a constant move the base within the page's offsets, and any other write of
// it ends its page. A copy of a base into another register by a move gives the page a second base, through which later
// accesses share its lookup in the same way (a function's prologue that keeps its argument in a register that calls
// preserve, an interpreter's copy of its instruction pointer). An access that looks the TLB up may fill it, or reach a
// device that changes the memory map, so one zero addend makes all of the window's zero: the pages' lookups are made
// one at a time, each at its first access, and each passes a zero to the others. A window ends at anything else, at a
// label where other code joins, and when an instruction is not the one that was read ahead: a B is read ahead at its
// target, which the block runs on to.

/// The most bytes that one page covers, from the lowest offset to the end of the highest access.
constexpr int64_t RUN_BYTES = 256;

/// A load or store of a general, SIMD or FP register, or of a pair of them, that a window can hold: an immediate
/// offset, with or without a write back, not unprivileged.
struct RunAccess {
    int rn;
    bool is_store;
    int64_t offset;  ///< Of the access, from the base as it was before the instruction.
    int64_t bytes;
    int64_t writeback;  ///< What the instruction adds to the base after the access.
    uint32_t loaded;    ///< The general registers that it loads, by bit.
};

/// The bit of a general register, none for the zero register.
constexpr uint32_t register_bit(int reg) { return reg == 31 ? 0 : 1u << reg; }

/// The same of a SIMD or FP register, whose loads write no general register.
std::optional<RunAccess> fp_run_access(uint32_t insn) {
    const int opc = insn >> 22 & 3, rn = insn >> 5 & 31;
    if ((insn & 0x3e000000) == 0x2c000000) {
        // LDP, STP, LDNP or STNP of S, D or Q registers.
        const int size = insn >> 30, index = insn >> 23 & 3;
        if (size == 3) {
            return std::nullopt;
        }
        const int scale = 2 + size;
        const int64_t imm = sextract64(insn, 15, 7) << scale;
        return RunAccess{rn, !(insn >> 22 & 1), index == 1 ? 0 : imm, int64_t{2} << scale, index & 1 ? imm : 0, 0};
    }
    const int size = single_size(true, opc, insn >> 30);
    if (size > int{MO_128}) {
        return std::nullopt;
    }
    const bool is_store = !(opc & 1);
    if ((insn & 0x3f000000) == 0x3d000000) {
        return RunAccess{rn, is_store, int64_t{insn >> 10 & 0xfff} << size, int64_t{1} << size, 0, 0};
    }
    if ((insn & 0x3f200000) == 0x3c000000 && (insn >> 10 & 3) != 2) {
        const int index = insn >> 10 & 3;
        const int64_t imm = sextract64(insn, 12, 9);
        return RunAccess{rn, is_store, index == 1 ? 0 : imm, int64_t{1} << size, index == 0 ? 0 : imm, 0};
    }
    return std::nullopt;
}

std::optional<RunAccess> run_access(uint32_t insn) {
    const int size = insn >> 30, opc = insn >> 22 & 3, rn = insn >> 5 & 31, rt = insn & 31;
    if (insn >> 26 & 1) {
        return fp_run_access(insn);
    }
    if ((insn & 0x3e000000) == 0x28000000) {
        // LDP, LDPSW, STP, LDNP or STNP.
        const bool is_store = !(insn >> 22 & 1), words = size == 0 || size == 1;
        const int rt2 = insn >> 10 & 31, index = insn >> 23 & 3;
        if (size == 3 || (size == 1 && (is_store || index == 0))) {
            return std::nullopt;  // Unallocated, or STGP.
        }
        const int scale = words ? 2 : 3;
        const int64_t imm = sextract64(insn, 15, 7) << scale;
        const uint32_t loaded = is_store ? 0 : register_bit(rt) | register_bit(rt2);
        if ((index & 1) && (loaded & register_bit(rn))) {
            return std::nullopt;  // A write back into a register that is loaded.
        }
        return RunAccess{rn, is_store, index == 1 ? 0 : imm, int64_t{2} << scale, index & 1 ? imm : 0, loaded};
    }
    int64_t offset, writeback = 0;
    if ((insn & 0x3f000000) == 0x39000000) {
        offset = int64_t{insn >> 10 & 0xfff} << size;
    } else if ((insn & 0x3f200000) == 0x38000000 && (insn >> 10 & 3) != 2) {
        // Unscaled, post-indexed or pre-indexed; not unprivileged.
        const int index = insn >> 10 & 3;
        const int64_t imm = sextract64(insn, 12, 9);
        offset = index == 1 ? 0 : imm;
        writeback = index == 0 ? 0 : imm;
    } else {
        return std::nullopt;
    }
    if (!gpr_opc_is_allocated(opc, MemOp(size)) || (size == 3 && opc == 2)) {
        return std::nullopt;  // Unallocated, or a prefetch.
    }
    const bool is_store = opc == 0;
    const uint32_t loaded = is_store ? 0 : register_bit(rt);
    if (writeback && (loaded & register_bit(rn))) {
        return std::nullopt;
    }
    return RunAccess{rn, is_store, offset, int64_t{1} << size, writeback, loaded};
}

/// Arithmetic that a window may hold. It touches no memory and calls no helper that looks at the TLB: data
/// processing with immediates or registers, and that of the SIMD and FP registers.
bool is_plain_arithmetic(uint32_t insn) {
    const uint32_t op0 = insn >> 25 & 0xf;
    return (op0 & 0xe) == 0x8 || (op0 & 0x7) == 0x5 || (op0 & 0x7) == 0x7;
}

/// Whether `insn` is a conditional branch forwards: B.cond, CBZ, CBNZ, TBZ or TBNZ. Such a branch reads registers or
/// flags and writes none; where the block leaves by a side exit there, what follows on its page runs as if the branch
/// were not there, and nothing between can change the TLB.
bool is_branch_forwards(uint32_t insn) {
    int64_t offset;
    if ((insn & 0xff000010) == 0x54000000) {
        if ((insn & 0xf) >= COND_AL) {
            return false;
        }
        offset = sextract64(insn, 5, 19);
    } else if ((insn & 0x7e000000) == 0x34000000) {
        offset = sextract64(insn, 5, 19);
    } else if ((insn & 0x7e000000) == 0x36000000) {
        offset = sextract64(insn, 5, 14);
    } else {
        return false;
    }
    return offset > 0;
}

/// A 64-bit copy of one register into another: MOV of a register, or to or from SP. An addition of a constant into
/// another register is not taken as a copy: it made the compiles slower (docs/performance.md, "Tried").
struct BaseCopy {
    int rd, rn;
    int64_t step;
};

std::optional<BaseCopy> base_copy(uint32_t insn) {
    const int rd = insn & 31;
    if ((insn & 0xffe0ffe0) == 0xaa0003e0) {
        // ORR (shifted register) of XZR, no shift: MOV of a general register.
        const int rm = insn >> 16 & 31;
        if (rd == 31 || rm == 31 || rd == rm) {
            return std::nullopt;
        }
        return BaseCopy{rd, rm, 0};
    }
    if ((insn & 0xfffffc00) == 0x91000000) {
        // ADD (immediate) of zero, 64 bits, flags not set: MOV to or from SP, 31 being SP on either side.
        const int rn = insn >> 5 & 31;
        if (rd == 31 || rd == rn) {
            return std::nullopt;
        }
        return BaseCopy{rd, rn, 0};
    }
    return std::nullopt;
}

/// What an addition or subtraction of an immediate adds to a 64-bit register that is both its source and its
/// destination, if it is one.
std::optional<int64_t> base_step(uint32_t insn) {
    // ADD or SUB (immediate), 64 bits, flags not set.
    if ((insn & 0xbf800000) != 0x91000000) {
        return std::nullopt;
    }
    const int rd = insn & 31, rn = insn >> 5 & 31;
    if (rd != rn) {
        return std::nullopt;
    }
    const int64_t imm = int64_t{insn >> 10 & 0xfff} << (insn >> 22 & 1 ? 12 : 0);
    return insn >> 30 & 1 ? -imm : imm;
}

/// Whether plain arithmetic may write `reg`. Its destination, if it has a general one, is the low five bits, where 31
/// is the stack pointer only for the forms that cannot set flags: a lone 31 is taken as written unless the
/// instruction is one that sets flags and has no other register to write.
bool may_write(uint32_t insn, int reg) {
    if ((insn & 31) != unsigned(reg)) {
        return false;
    }
    if (reg != 31) {
        return true;
    }
    // ADDS or SUBS (immediate, shifted or extended register), ANDS (immediate or shifted register): CMN, CMP, TST.
    const bool add_sub_s = (insn & 0x3f000000) == 0x31000000 || (insn & 0x3f000000) == 0x2b000000;
    const bool ands = (insn & 0x7f800000) == 0x72000000 || (insn & 0x7f000000) == 0x6a000000;
    return !(add_sub_s || ands);
}

void end_window(DisasContext* s) {
    DisasContext::KeptPages& kept = s->kept;
    for (const DisasContext::KeptPages::Page& page : kept.pages) {
        if (page.looked_up && page.left) {
            tcg_temp_free(page.addend);
        }
    }
    kept.insns.clear();
    kept.pages.clear();
}

/// The pages of a window while it is read ahead.
struct PageScan {
    static constexpr int BASES = 2;
    int rn;     ///< The base of its first access, which the lookup starts from.
    bool open;  ///< While its bytes may grow, and a base still holds.
    /// The registers that hold an address of the page, none where -1, and what each is past the base of the page's
    /// first access as that was then.
    int bases[BASES];
    int64_t deltas[BASES];

    /// Which of `bases` holds `reg`, or -1.
    int base_of(int reg) const {
        if (!open) {
            return -1;
        }
        const int* found = std::find(std::begin(bases), std::end(bases), reg);
        return found == std::end(bases) ? -1 : int(found - std::begin(bases));
    }
    /// `reg` no longer holds an address of the page; with no base left it ends.
    void drop(int base) {
        bases[base] = -1;
        open = std::any_of(std::begin(bases), std::end(bases), [](int b) { return b >= 0; });
    }
};

/// The code of the page of the instruction being translated, if the block has it: its first page, or the next one that
/// it runs on into.
const uint8_t* code_of_page(const DisasContext* s) {
    if (s->tb->page_addr[0] == TB_NO_PAGE) {
        return nullptr;
    }
    const uint64_t page = s->pc_curr & TARGET_PAGE_MASK;
    if (page == (s->pc_first & TARGET_PAGE_MASK)) {
        return s->host_addr[0] - target_page_offset(s->pc_first);
    }
    if (!s->host_addr[1]) {
        return nullptr;
    }
    const uint64_t second = s->run_page ? s->run_page : (s->pc_first & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE;
    return page == second ? s->host_addr[1] : nullptr;
}

/// Reads the window ahead from the instruction being translated, which must be an access that it can hold. Leaves no
/// window where no page would have more than one access.
bool open_window(DisasContext* s) {
    DisasContext::KeptPages& kept = s->kept;
    const uint8_t* code = code_of_page(s);
    if (s->align_mem || s->mte_active[0] || tcg_ctx->plugin_insn || s->instrumented || !code) {
        return false;
    }
    FixedVector<PageScan, DisasContext::KeptPages::MAX_PAGES> scans;
    int64_t relative[DisasContext::KeptPages::MAX_INSNS];
    FixedVector<DisasContext::KeptPages::Insn, DisasContext::KeptPages::MAX_INSNS>& insns = kept.insns;
    // A window goes on past the conditional branches forwards that the block can leave by, as it does. One that ends
    // the block after all ends the window there, as any other end of the block does.
    constexpr uint32_t NO_SIDE_EXITS = CF_NO_GOTO_TB | CF_SINGLE_STEP | CF_LAST_IO | CF_MEMI_ONLY | CF_USE_ICOUNT;
    int branches = s->region || s->ss_active || s->singlestep || (s->host_addr[1] && !s->run_page) ||
                           (tb_cflags(s->tb) & NO_SIDE_EXITS)
                       ? 0
                       : int(TB_SIDE_EXITS) - int(s->side_exits.size());
    const size_t room = size_t(std::min(DisasContext::KeptPages::MAX_INSNS, s->max_insns - s->num_insns + 1));
    // The D registers that double arithmetic read ahead has written, for a comparison that settles a branch after it.
    uint32_t doubles = 0;
    for (uint64_t pc = s->pc_curr; insns.size() < room && ((pc ^ s->pc_curr) & TARGET_PAGE_MASK) == 0; pc += 4) {
        const uint32_t insn = pc == s->pc_curr ? s->insn : load_le<uint32_t>(code + target_page_offset(pc));
        const size_t count = insns.size();
        DisasContext::KeptPages::Insn read{pc, insn, {-1, -1, false, 0, 0}};
        DisasContext::KeptPages::Access& access = read.access;
        if (const auto next = run_access(insn)) {
            int page = -1, base = 0;
            for (int i = 0; i < int(scans.size()); i++) {
                if (scans[i].base_of(next->rn) >= 0) {
                    page = i;
                    base = scans[i].base_of(next->rn);
                }
            }
            const int64_t from = page < 0 ? next->offset : scans[page].deltas[base] + next->offset;
            if (page >= 0) {
                // The span of the page's accesses so far with this one.
                int64_t low = from, high = from + next->bytes;
                for (size_t i = 0; i < count; i++) {
                    if (insns[i].access.page == page) {
                        low = std::min(low, relative[i]);
                        high = std::max(high, relative[i] + insns[i].access.bytes);
                    }
                }
                if (high - low > RUN_BYTES) {
                    scans[page].open = false;
                    page = -1;
                }
            }
            if (page < 0) {
                if (scans.full()) {
                    break;
                }
                page = int(scans.size());
                scans.push_back({next->rn, true, {next->rn, -1}, {0, 0}});
                base = 0;
            }
            access = {int8_t(page), int8_t(next->rn), next->is_store, int16_t(next->offset), int16_t(next->bytes)};
            relative[count] = scans[page].deltas[base] + next->offset;
            for (PageScan& scan : scans) {
                for (int b = 0; b < PageScan::BASES; b++) {
                    if (scan.open && scan.bases[b] == next->rn) {
                        scan.deltas[b] += next->writeback;
                    }
                    if (scan.open && scan.bases[b] >= 0 && (next->loaded & register_bit(scan.bases[b]))) {
                        scan.drop(b);
                    }
                }
            }
        } else if (pc != s->pc_curr && is_plain_arithmetic(insn)) {
            doubles |= a64_double_arith_written(insn);
            const auto step = base_step(insn);
            const auto copy = base_copy(insn);
            // The source's address, before the instruction writes anything.
            int copied = -1;
            int64_t copied_delta = 0;
            for (int i = 0; copy && i < int(scans.size()); i++) {
                if (const int b = scans[i].base_of(copy->rn); b >= 0) {
                    copied = i;
                    copied_delta = scans[i].deltas[b] + copy->step;
                }
            }
            for (PageScan& scan : scans) {
                for (int b = 0; b < PageScan::BASES; b++) {
                    if (!scan.open || scan.bases[b] < 0) {
                        continue;
                    }
                    if (step && int(insn & 31) == scan.bases[b]) {
                        scan.deltas[b] += *step;
                    } else if (may_write(insn, scan.bases[b])) {
                        scan.drop(b);
                    }
                }
            }
            if (copied >= 0 && scans[copied].open) {
                PageScan& scan = scans[copied];
                int* free = std::find(std::begin(scan.bases), std::end(scan.bases), -1);
                if (free != std::end(scan.bases)) {
                    *free = copy->rd;
                    scan.deltas[free - std::begin(scan.bases)] = copied_delta;
                }
            }
        } else if (pc != s->pc_curr && count > 0 && is_branch_forwards(insn) &&
                   a64_expects_settled_branch(insns[count - 1].word, insn, doubles)) {
            // The block runs on at the target, as the window does; where the comparison is not settled after all,
            // the instruction after the branch is not the one read ahead, and the window ends there.
            insns.push_back(read);
            pc += uint64_t(sextract64(insn, 5, 19) * 4) - 4;
            continue;
        } else if (pc != s->pc_curr && (insn & 0xfc000000) == 0x14000000) {
            // B, which the block runs on through within its page (gen_run_on()); where it does not, it ends there,
            // or the instruction after it is not the one read ahead, and the window ends there.
            insns.push_back(read);
            pc += uint64_t(sextract64(insn, 0, 26) * 4) - 4;
            continue;
        } else if (pc != s->pc_curr && branches > 0 && is_branch_forwards(insn)) {
            branches--;
        } else {
            break;
        }
        insns.push_back(read);
    }

    // The window ends with the last access of a page that has another, and begins with one.
    int accesses[DisasContext::KeptPages::MAX_PAGES];
    for (;;) {
        std::fill_n(accesses, scans.size(), 0);
        for (const DisasContext::KeptPages::Insn& read : insns) {
            if (read.access.page >= 0) {
                accesses[read.access.page]++;
            }
        }
        const size_t count = insns.size();
        while (!insns.empty() && (insns.back().access.page < 0 || accesses[insns.back().access.page] < 2)) {
            insns.pop_back();
        }
        if (insns.size() == count) {
            break;
        }
    }
    if (insns.empty() || accesses[insns[0].access.page] < 2) {
        insns.clear();
        return false;
    }

    kept.at = 0;
    kept.pages.clear();
    for (size_t page = 0; page < scans.size(); page++) {
        kept.pages.push_back({scans[page].rn, PageAccesses(0), false, accesses[page], INT64_MAX, INT64_MIN, {}});
    }
    for (size_t i = 0; i < insns.size(); i++) {
        const DisasContext::KeptPages::Access& access = insns[i].access;
        if (access.page >= 0) {
            DisasContext::KeptPages::Page& page = kept.pages[size_t(access.page)];
            page.kinds = PageAccesses(page.kinds | (access.is_store ? PAGE_STORES : PAGE_LOADS));
            page.low = std::min(page.low, relative[i]);
            page.high = std::max(page.high, relative[i] + access.bytes);
        }
    }
    return true;
}

/// Looks up the page of an access that is its first, and makes the addends of the window all zero if one is.
void look_up_page(DisasContext* s, DisasContext::KeptPages::Page& page) {
    // From the base register as it is, which the lookup indexes the table by where the bytes lie on one side of it.
    TCGv_i64 start = a64_reg_or_sp(page.rn);
    int32_t offset = int32_t(page.low);
    if (offset != page.low) {
        start = tcg_temp_new_i64();
        tcg_gen_addi_i64(start, a64_reg_or_sp(page.rn), page.low);
        offset = 0;
    }
    page.addend = tcg_temp_new_lasting_i64();
    const DisasContext::KeptPages& kept = s->kept;
    const DisasContext::KeptPages::Page* other = nullptr;
    for (const DisasContext::KeptPages::Page& before : kept.pages) {
        if (&before != &page && before.looked_up && before.left) {
            other = &before;
        }
    }
    const unsigned bytes = unsigned(page.high - page.low);
    page.looked_up = true;
    if (!other) {
        tcg_gen_zova_page_addend(page.addend, start, get_mem_index(s), page.kinds, bytes, offset);
        return;
    }
    // Those looked up before are all zero or none is: the lookup takes the zero of the last of them, and gives it its
    // own, and a movcond passes that on to the one before, where there is one.
    tcg_gen_zova_page_addend_after(page.addend, other->addend, start, get_mem_index(s), page.kinds, bytes, offset);
    const TCGv_i64 zero = tcg_constant_i64(0);
    for (const DisasContext::KeptPages::Page& before : kept.pages) {
        if (&before != &page && &before != other && before.looked_up && before.left) {
            tcg_gen_movcond_i64(TCG_COND_EQ, before.addend, page.addend, zero, zero, before.addend);
        }
    }
}

/// The access of the instruction being translated, as it decodes it, if the window holds it. The access must be
/// followed by kept_access_done().
std::optional<KeptAccess> kept_access(DisasContext* s, const RunAccess& access) {
    DisasContext::KeptPages& kept = s->kept;
    if (!kept.insns.empty() && kept.insns[kept.at].pc != s->pc_curr) {
        end_window(s);
    }
    if (kept.insns.empty() && !open_window(s)) {
        return std::nullopt;
    }
    const DisasContext::KeptPages::Access& seen = kept.insns[kept.at].access;
    if (seen.page < 0 || seen.is_store != access.is_store || seen.offset != access.offset ||
        seen.bytes != access.bytes || seen.rn != access.rn) {
        // Not what was read ahead.
        end_window(s);
        return std::nullopt;
    }
    DisasContext::KeptPages::Page& page = kept.pages[size_t(seen.page)];
    if (!page.looked_up) {
        look_up_page(s, page);
    }
    return KeptAccess{page.addend, a64_reg_or_sp(access.rn), int32_t(access.offset)};
}

void kept_access_done(DisasContext* s) {
    DisasContext::KeptPages& kept = s->kept;
    DisasContext::KeptPages::Page& page = kept.pages[size_t(kept.insns[kept.at].access.page)];
    if (--page.left == 0) {
        tcg_temp_free(page.addend);
    }
    if (kept.at + 1 == kept.insns.size()) {
        end_window(s);
    }
}

// Pairs.

/// The pair at `addr` plus `offset`.
void gen_gpr_pair(const DisasContext* s, const Pair& a, TCGv_i64 addr, MemOp size, int32_t offset = 0) {
    const MemOp memop = finalize_memop(s, size);
    if (a.load) {
        // No register is written unless both loads succeed.
        const TCGv_i64 first = tcg_temp_new_i64();
        const TCGv_i64 second = tcg_temp_new_i64();
        tcg_gen_zova_ld_pair_i64(first, second, addr, get_mem_index(s), memop, offset);
        tcg_gen_mov_i64(a64_reg_or_zero(a.rt2), second);
        tcg_gen_mov_i64(a64_reg_or_zero(a.rt), first);
    } else {
        tcg_gen_zova_st_pair_i64(a64_reg_or_zero(a.rt), a64_reg_or_zero(a.rt2), addr, get_mem_index(s), memop, offset);
    }
}

/// The pair at `addr` plus `offset`, or through `kept`.
void gen_fp_pair(const DisasContext* s, const Pair& a, TCGv_i64 addr, MemOp size, const KeptAccess* kept,
                 int32_t offset) {
    if (size == MO_128) {
        const std::optional<KeptAccess> second = kept ? std::optional(kept->after(memop_size(size))) : std::nullopt;
        const int32_t second_offset = offset + int32_t(memop_size(size));
        if (!a.load) {
            // Neither register is stored unless both pages let the store: the first's store checks them.
            do_fp_st(s, a.rt, addr, size, kept, offset, 2 * memop_size(size));
            do_fp_st(s, a.rt2, addr, size, second ? &*second : nullptr, second_offset);
            return;
        }
        // Neither register is written unless both loads succeed.
        const TCGv_i64 words[4] = {tcg_temp_new_i64(), tcg_temp_new_i64(), tcg_temp_new_i64(), tcg_temp_new_i64()};
        load_quadword(s, words[0], words[1], addr, kept, offset);
        load_quadword(s, words[2], words[3], addr, second ? &*second : nullptr, second_offset);
        write_quadword(s, a.rt, words[0], words[1]);
        write_quadword(s, a.rt2, words[2], words[3]);
        return;
    }
    const MemOp memop = finalize_memop(s, size);
    if (a.load && a64_loads_fp_into_vector(s, memop)) {
        const TCGv_vec first = tcg_temp_new_lasting_vec(TCG_TYPE_V128);
        const TCGv_vec second = tcg_temp_new_lasting_vec(TCG_TYPE_V128);
        if (kept) {
            tcg_gen_zova_ld_pair_kept_vec(first, second, kept->base, kept->offset, kept->addend, get_mem_index(s),
                                          memop);
        } else {
            tcg_gen_zova_ld_pair_vec(first, second, addr, get_mem_index(s), memop, offset);
        }
        a64_write_loaded_fp_vec(s, a.rt, first);
        a64_write_loaded_fp_vec(s, a.rt2, second);
        return;
    }
    const std::optional<TCGv_vec> first_vector = a.load ? std::nullopt : a64_fp_value_in_vector(s, a.rt, memop);
    const std::optional<TCGv_vec> second_vector = a.load ? std::nullopt : a64_fp_value_in_vector(s, a.rt2, memop);
    if (first_vector && second_vector) {
        if (kept) {
            tcg_gen_zova_st_pair_kept_vec(*first_vector, *second_vector, kept->base, kept->offset, kept->addend,
                                          get_mem_index(s), memop);
        } else {
            tcg_gen_zova_st_pair_vec(*first_vector, *second_vector, addr, get_mem_index(s), memop, offset);
        }
        return;
    }
    const TCGv_i64 first = tcg_temp_new_i64();
    const TCGv_i64 second = tcg_temp_new_i64();
    if (a.load) {
        if (kept) {
            tcg_gen_zova_ld_pair_kept_i64(first, second, kept->base, kept->offset, kept->addend, get_mem_index(s),
                                          memop);
        } else {
            tcg_gen_zova_ld_pair_i64(first, second, addr, get_mem_index(s), memop, offset);
        }
        a64_write_loaded_fp(s, a.rt, first);
        a64_write_loaded_fp(s, a.rt2, second);
    } else {
        read_vec_element(first, a.rt, 0, size);
        read_vec_element(second, a.rt2, 0, size);
        if (kept) {
            tcg_gen_zova_st_pair_kept_i64(first, second, kept->base, kept->offset, kept->addend, get_mem_index(s),
                                          memop);
        } else {
            tcg_gen_zova_st_pair_i64(first, second, addr, get_mem_index(s), memop, offset);
        }
    }
}

/// The access of a pair, if a window holds it.
std::optional<KeptAccess> pair_access(DisasContext* s, const Pair& a, int64_t bytes) {
    return kept_access(
        s,
        {.rn = a.rn, .is_store = !a.load, .offset = a.indexing == POST_INDEX ? 0 : a.imm * bytes, .bytes = 2 * bytes});
}

bool trans_pair(DisasContext* s, const Pair& a, MemOp size) {
    const int64_t bytes = memop_size(size);
    const std::optional<KeptAccess> kept = pair_access(s, a, bytes);
    const IndexedAddress address = gen_indexed_address(a.rn, a.indexing, a.imm * bytes);
    if (!kept) {
        // A pair alone at an offset from its base takes the base as it is, and the offset into the host accesses.
        const bool tag_checked = is_tag_checked(a.indexing, a.rn) && s->mte_active[0];
        if (a.indexing == OFFSET && !tag_checked) {
            gen_gpr_pair(s, a, a64_reg_or_sp(a.rn), size, int32_t(a.imm * bytes));
        } else {
            gen_gpr_pair(s, a, gen_a64_mte_check(s, address.addr, !a.load, tag_checked, 2 * bytes), size);
        }
        gen_writeback(address);
        return true;
    }
    // A window holds no access that is tag checked.
    const MemOp memop = finalize_memop(s, size);
    if (a.load) {
        const TCGv_i64 first = tcg_temp_new_i64();
        const TCGv_i64 second = tcg_temp_new_i64();
        tcg_gen_zova_ld_pair_kept_i64(first, second, kept->base, kept->offset, kept->addend, get_mem_index(s), memop);
        tcg_gen_mov_i64(a64_reg_or_zero(a.rt2), second);
        tcg_gen_mov_i64(a64_reg_or_zero(a.rt), first);
    } else {
        tcg_gen_zova_st_pair_kept_i64(a64_reg_or_zero(a.rt), a64_reg_or_zero(a.rt2), kept->base, kept->offset,
                                      kept->addend, get_mem_index(s), memop);
    }
    kept_access_done(s);
    gen_writeback(address);
    return true;
}

bool trans_pair_fp(DisasContext* s, const Pair& a, MemOp size) {
    if (!fp_access_check(s)) {
        return true;
    }
    const int64_t bytes = memop_size(size);
    const std::optional<KeptAccess> kept = pair_access(s, a, bytes);
    const IndexedAddress address = gen_indexed_address(a.rn, a.indexing, a.imm * bytes);
    // A pair alone at an offset from its base takes the base as it is, as one of general registers does.
    const bool tag_checked = is_tag_checked(a.indexing, a.rn) && s->mte_active[0];
    const bool from_base = !kept && a.indexing == OFFSET && !tag_checked;
    const TCGv_i64 addr =
        from_base ? a64_reg_or_sp(a.rn) : gen_a64_mte_check(s, address.addr, !a.load, tag_checked, 2 * bytes);
    gen_fp_pair(s, a, addr, size, kept ? &*kept : nullptr, from_base ? int32_t(a.imm * bytes) : 0);
    if (kept) {
        kept_access_done(s);
    }
    gen_writeback(address);
    return true;
}

bool trans_STGP(DisasContext* s, const Pair& a) {
    const IndexedAddress address = gen_indexed_address(a.rn, a.indexing, a.imm * TAG_GRANULE);
    gen_store_tag(s, address.addr, address.addr, false);
    gen_gpr_pair(s, a, gen_a64_mte_check(s, address.addr, true, false, TAG_GRANULE), MO_64);
    gen_writeback(address);
    return true;
}

// Single registers.

bool trans_single(DisasContext* s, const Single& a) {
    if (a.fp ? a.size > MO_128 : !gpr_opc_is_allocated(a.opc, a.size)) {
        return false;
    }
    if (a.fp && !fp_access_check(s)) {
        return true;
    }

    const IndexedAddress address = gen_indexed_address(a.rn, a.indexing, a.offset);
    if (a.indexing == REGISTER_OFFSET) {
        const TCGv_i64 index = tcg_temp_new_i64();
        gen_extend_and_shift(index, a64_reg_or_zero(a.rm), a.option, a.shift);
        tcg_gen_add_i64(address.addr, address.addr, index);
    }

    const bool load = a.fp ? a.opc & 1 : a.opc != 0;
    // Nothing below changes the address or writes its temporary, so without a tag check the access takes it as it is:
    // the copy that the check would make is one op more in every block for nothing.
    const bool tag_checked = is_tag_checked(a.indexing, a.rn);
    const TCGv_i64 addr = tag_checked && s->mte_active[a.is_unpriv]
                              ? gen_a64_mte_check(s, address.addr, !load, tag_checked, memop_size(a.size), a.is_unpriv)
                              : address.addr;
    std::optional<KeptAccess> kept;
    if (a.indexing != REGISTER_OFFSET && !a.is_unpriv) {
        kept = kept_access(s, {.rn = a.rn,
                               .is_store = !load,
                               .offset = a.indexing == POST_INDEX ? 0 : a.offset,
                               .bytes = memop_size(a.size)});
    }
    const KeptAccess* in_window = kept ? &*kept : nullptr;
    // An access alone at an offset from its base takes the base as it is, and the offset into the host access.
    const bool from_base = a.indexing == OFFSET && addr == address.addr && !in_window;
    const TCGv_i64 at = from_base ? a64_reg_or_sp(a.rn) : addr;
    const auto offset = int32_t(from_base ? a.offset : 0);
    if (a.fp) {
        load ? do_fp_ld(s, a.rt, at, a.size, in_window, offset) : do_fp_st(s, a.rt, at, a.size, in_window, offset);
    } else {
        GprAccess access = gpr_access_for_opc(a.rt, a.opc, a.size);
        access.is_unpriv = a.is_unpriv;
        access.iss_valid = !writes_back(a.indexing);
        load ? do_gpr_ld(s, at, access, in_window, offset) : do_gpr_st(s, at, access, in_window, offset);
    }
    if (kept) {
        kept_access_done(s);
    }
    gen_writeback(address);
    return true;
}

/// LDRAA and LDRAB.
bool trans_LDRA(DisasContext* s, const Authenticated& a) {
    const IndexedAddress address = gen_indexed_address(a.rn, a.writeback ? PRE_INDEX : OFFSET, 0);
    if (s->pauth_active) {
        pauth_emitter(a.key_b ? gen_helper_autdb : gen_helper_autda, s->pauth_traps)(address.addr, cpu_env,
                                                                                     address.addr, tcg_constant_i64(0));
    }
    tcg_gen_addi_i64(address.addr, address.addr, a.offset);

    const TCGv_i64 addr = gen_a64_mte_check(s, address.addr, false, is_tag_checked(address.indexing, a.rn), 8);
    do_gpr_ld(s, addr, {.rt = a.rt, .memop = MO_64, .sf = true, .iss_valid = !a.writeback});
    gen_writeback(address);
    return true;
}

// Structures.

int nth_register(const Structures& a, int n) { return (a.rt + n) % 32; }

/// Does all that the structure forms share. `transfer` moves the `bytes` at the address that it is given.
template <class Transfer>
bool gen_structures(DisasContext* s, const Structures& a, unsigned bytes, Transfer transfer) {
    if (!fp_access_check(s)) {
        return true;
    }
    const TCGv_i64 base = a64_reg_or_sp(a.rn);
    transfer(gen_a64_mte_check(s, base, !a.load, a.post_index || a.rn != REG_SP, bytes));
    if (a.post_index) {
        tcg_gen_add_i64(base, base, a.rm == REG_ZR ? tcg_constant_i64(bytes) : cpu_X[a.rm]);
    }
    return true;
}

/// Little-endian elements that are not interleaved lie in memory as they do in the register, and move eight bytes at
/// a time.
MemOp structure_memop(const DisasContext* s, MemOp size, int members) {
    const MemOp order = size == MO_8 ? MO_LE : s->be_data;
    const MemOp alignment = s->align_mem ? pow2_align(size) : MO_UNALN;
    return (members == 1 && order == MO_LE ? MO_64 : size) | order | alignment;
}

bool trans_multiple_structures(DisasContext* s, const Structures& a, int registers, int members) {
    if (a.size == MO_64 && !a.q && members != 1) {
        return false;
    }
    return gen_structures(s, a, registers * vec_op_size(a.q), [&](TCGv_i64 addr) {
        const MemOp memop = structure_memop(s, a.size, members);
        const int elements = vec_op_size(a.q) / memop_size(memop);
        for (int first = 0; first < registers; first += members) {
            for (int element = 0; element < elements; element++) {
                for (int member = 0; member < members; member++) {
                    (a.load ? do_vec_ld : do_vec_st)(s, nth_register(a, first + member), element, addr, memop);
                    advance(addr, memop);
                }
            }
        }
        for (int n = 0; a.load && n < registers; n++) {
            a64_clear_vec_high(s, nth_register(a, n), a.q);
        }
    });
}

bool trans_one_structure(DisasContext* s, const Structures& a, MemOp size) {
    return gen_structures(s, a, a.members << size, [&](TCGv_i64 addr) {
        for (int member = 0; member < a.members; member++) {
            const int reg = nth_register(a, member);
            (a.load ? do_vec_ld : do_vec_st)(s, reg, a.lane_bytes >> size, addr, finalize_memop(s, size));
            if (a.load) {
                a64_clear_vec_high(s, reg, true);
            }
            advance(addr, size);
        }
    });
}

bool trans_replicate_structure(DisasContext* s, const Structures& a) {
    return gen_structures(s, a, a.members << a.size, [&](TCGv_i64 addr) {
        const TCGv_i64 value = tcg_temp_new_i64();
        for (int member = 0; member < a.members; member++) {
            tcg_gen_zova_ld_i64(value, addr, get_mem_index(s), finalize_memop(s, a.size));
            tcg_gen_gvec_dup_i64(a.size, vec_full_reg_offset(nth_register(a, member)), vec_op_size(a.q), s->vl, value);
            advance(addr, a.size);
        }
    });
}

}  // namespace

void a64_end_access_run(DisasContext* s) { end_window(s); }

void a64_follow_access_window(DisasContext* s) {
    DisasContext::KeptPages& kept = s->kept;
    if (kept.insns.empty()) {
        return;
    }
    const size_t next = kept.at + 1;
    if (next < kept.insns.size() && s->pc_curr == kept.insns[next].pc && s->insn == kept.insns[next].word) {
        kept.at = next;
    } else {
        end_window(s);
    }
}

#include "arm/translate/a64/load_store.decode.inc"

}  // namespace zova
