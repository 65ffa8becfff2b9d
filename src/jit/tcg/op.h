// Emitters of scalar ops, branches and guest memory accesses: what a translator builds a block from.
//
// Each appends ops to the calling thread's context. The destination comes first and may be any of the
// sources. An emitter that exists for both widths is a member of TCGGen, for code that serves both, and
// also has a name for each: TCGGen<TCGv_i32>::add is tcg_gen_add_i32.

#pragma once

#include "jit/tcg/opcode.h"
#include "jit/tcg/value.h"
#include "machine/memory/memop.h"

namespace zova {

struct TCGLabel;
struct TCGOp;
struct TranslationBlock;

/// What is known of the input of a byte swap, and what is wanted of its output, above the swapped bytes.
/// With neither OZ nor OS those bits are undefined.
enum TCGBswapFlags : unsigned {
    TCG_BSWAP_IZ = 1,  ///< The input is zero-extended.
    TCG_BSWAP_OZ = 2,  ///< Zero-extend the output.
    TCG_BSWAP_OS = 4,  ///< Sign-extend the output.
};

/// The orderings that a barrier enforces, earlier access first, and its kind.
enum TCGBar : unsigned {
    TCG_MO_LD_LD = 0x01,
    TCG_MO_ST_LD = 0x02,
    TCG_MO_LD_ST = 0x04,
    TCG_MO_ST_ST = 0x08,
    TCG_MO_ALL = 0x0f,
    TCG_BAR_LDAQ = 0x10,
    TCG_BAR_STRL = 0x20,
    TCG_BAR_SC = 0x30,
};

/// fetch_* and xchg give the old value of the memory, *_fetch the new one.
enum class TCGAtomicOp : uint8_t {
    // clang-format off
    cmpxchg, xchg,
    fetch_add, fetch_and, fetch_or, fetch_xor, fetch_smin, fetch_umin, fetch_smax, fetch_umax,
    add_fetch, and_fetch, or_fetch, xor_fetch, smin_fetch, umin_fetch, smax_fetch, umax_fetch,
    // clang-format on
};

template <class V>
struct TCGGen {
    static constexpr TCGType TYPE = std::is_same_v<V, TCGv_i32> ? TCG_TYPE_I32 : TCG_TYPE_I64;
    static constexpr unsigned BITS = TYPE == TCG_TYPE_I32 ? 32 : 64;
    using Imm = std::conditional_t<BITS == 32, int32_t, int64_t>;

    static V temp() { return {tcg_temp_new_internal(TYPE)}; }
    static V constant(Imm value) { return {tcg_constant_internal(TYPE, value)}; }

    static void mov(V d, V a);
    static void movi(V d, Imm c);

    static void add(V d, V a, V b);
    static void addi(V d, V a, Imm c);
    static void sub(V d, V a, V b);
    static void subi(V d, V a, Imm c);
    static void rsubi(V d, Imm c, V a);  ///< c - a
    static void neg(V d, V a);
    static void abs(V d, V a);
    static void mul(V d, V a, V b);
    static void muli(V d, V a, Imm c);

    // These trap on the host for a divisor of 0, and for the most negative value by -1: rule both out first.
    static void div(V d, V a, V b);
    static void divu(V d, V a, V b);
    static void rem(V d, V a, V b);
    static void remu(V d, V a, V b);

    // Double-word arithmetic. `lo` and `hi` must differ.
    static void add2(V lo, V hi, V a_lo, V a_hi, V b_lo, V b_hi);
    static void sub2(V lo, V hi, V a_lo, V a_hi, V b_lo, V b_hi);
    static void mulu2(V lo, V hi, V a, V b);
    static void muls2(V lo, V hi, V a, V b);
    static void mulsu2(V lo, V hi, V a, V b);  ///< Signed a by unsigned b.

    static void and_(V d, V a, V b);
    static void andi(V d, V a, Imm c);
    static void or_(V d, V a, V b);
    static void ori(V d, V a, Imm c);
    static void xor_(V d, V a, V b);
    static void xori(V d, V a, Imm c);
    static void not_(V d, V a);
    static void andc(V d, V a, V b);  ///< a & ~b
    static void orc(V d, V a, V b);   ///< a | ~b
    static void eqv(V d, V a, V b);
    static void nand(V d, V a, V b);
    static void nor(V d, V a, V b);

    // An immediate count is below the width. A variable one that is not gives an unspecified value.
    static void shl(V d, V a, V count);
    static void shli(V d, V a, Imm count);
    static void shr(V d, V a, V count);
    static void shri(V d, V a, Imm count);
    static void sar(V d, V a, V count);
    static void sari(V d, V a, Imm count);
    static void rotl(V d, V a, V count);
    static void rotli(V d, V a, Imm count);
    static void rotr(V d, V a, V count);
    static void rotri(V d, V a, Imm count);

    static void clz(V d, V a, V if_zero);
    static void clzi(V d, V a, Imm if_zero);
    static void ctz(V d, V a, V if_zero);
    static void ctzi(V d, V a, Imm if_zero);
    static void cls(V d, V a);  ///< How many bits after the sign bit repeat it.
    static void ctpop(V d, V a);

    static void ext8s(V d, V a);
    static void ext8u(V d, V a);
    static void ext16s(V d, V a);
    static void ext16u(V d, V a);
    static void ext_by_memop(V d, V a, MemOp memop);  ///< As a load with `memop` would extend it.
    static void bswap16(V d, V a, unsigned flags);
    static void hswap(V d, V a);               ///< Reverses the order of the 16-bit units.
    static void dup(unsigned vece, V d, V a);  ///< The low element, repeated.

    // Fields of `len` bits, at least one, that start at bit `ofs` and lie within the word.
    static void extract(V d, V a, unsigned ofs, unsigned len);
    static void sextract(V d, V a, unsigned ofs, unsigned len);
    static void deposit(V d, V background, V field, unsigned ofs, unsigned len);
    static void deposit_zero(V d, V field, unsigned ofs, unsigned len);
    static void extract2(V d, V lo, V hi, unsigned ofs);  ///< The word at bit `ofs` of hi:lo.

    static void setcond(TCGCond cond, V d, V a, V b);  ///< 1 or 0.
    static void setcondi(TCGCond cond, V d, V a, Imm c);
    static void movcond(TCGCond cond, V d, V a, V b, V if_true, V if_false);
    static void smin(V d, V a, V b);
    static void smax(V d, V a, V b);
    static void umin(V d, V a, V b);
    static void umax(V d, V a, V b);
    static void brcond(TCGCond cond, V a, V b, TCGLabel* label);
    static void brcondi(TCGCond cond, V a, Imm c, TCGLabel* label);

    // Host memory, such as the fields of the CPU state that no global mirrors.
    static void ld8u(V d, TCGv_ptr base, intptr_t offset);
    static void ld8s(V d, TCGv_ptr base, intptr_t offset);
    static void ld16u(V d, TCGv_ptr base, intptr_t offset);
    static void ld16s(V d, TCGv_ptr base, intptr_t offset);
    static void ld(V d, TCGv_ptr base, intptr_t offset);
    static void ld_by_memop(V d, TCGv_ptr base, intptr_t offset, MemOp memop);  ///< Size and sign only.
    static void st8(V a, TCGv_ptr base, intptr_t offset);
    static void st16(V a, TCGv_ptr base, intptr_t offset);
    static void st(V a, TCGv_ptr base, intptr_t offset);
    static void st_by_memop(V a, TCGv_ptr base, intptr_t offset, MemOp memop);

    // Guest memory, through the soft TLB. The signed minimum and maximum want MO_SIGN in `memop`.
    static void zova_ld(V d, TCGv addr, unsigned mmu_idx, MemOp memop);
    static void zova_st(V a, TCGv addr, unsigned mmu_idx, MemOp memop);
    static void atomic_cmpxchg(V old, TCGv addr, V expected, V desired, unsigned mmu_idx, MemOp memop);
    static void atomic_rmw(TCGAtomicOp op, V d, TCGv addr, V a, unsigned mmu_idx, MemOp memop);

    template <TCGAtomicOp Op>
    static void atomic(V d, TCGv addr, V a, unsigned mmu_idx, MemOp memop) {
        atomic_rmw(Op, d, addr, a, mmu_idx, memop);
    }
};

using TCGGen32 = TCGGen<TCGv_i32>;
using TCGGen64 = TCGGen<TCGv_i64>;

/// An access at `base` plus `offset`, as tcg_gen_zova_ld_i64() and tcg_gen_zova_st_i64() at that address. Where the
/// access lies less than a page from the base and wholly on one side of it, the lookup indexes the TLB by the base's
/// page, which nothing has to compute first, and compares the access's own: a hit means that they are one page. Where
/// they are not, the way off the main line looks the TLB up again at the access's address before it calls the slow
/// path.
void tcg_gen_zova_ld_at_i64(TCGv_i64 d, TCGv base, int32_t offset, unsigned mmu_idx, MemOp memop);
void tcg_gen_zova_st_at_i64(TCGv_i64 value, TCGv base, int32_t offset, unsigned mmu_idx, MemOp memop);

/// What a pair of `memop` demands of its second unit: the second unit is aligned to its size once the first passed,
/// so an alignment beyond that was the first unit's alone.
constexpr MemOp tcg_pair_second_memop(MemOp memop) {
    return memop_alignment_bits(memop) > unsigned{memop & MO_SIZE} ? memop & ~MO_AMASK : memop;
}

/// Two units of `memop` at `addr` plus `offset` and the next address, as two accesses in that order would, but for a
/// single lookup in the soft TLB when both lie in one page. A load writes neither value unless both succeed, and a
/// store stores neither unless both pages let it. The offset is taken as tcg_gen_zova_ld_at_i64() takes it.
void tcg_gen_zova_ld_pair_i64(TCGv_i64 first, TCGv_i64 second, TCGv addr, unsigned mmu_idx, MemOp memop,
                              int32_t offset = 0);
/// A store's `bytes`, where more than the pair's own, are those of the instruction's stores from the first unit on,
/// of which the pair is the first (two Q registers, as two pairs): the lookup covers them all, and where they lie
/// across two pages both are checked before either unit is stored, so that no later store of the instruction faults
/// once this one has stored.
void tcg_gen_zova_st_pair_i64(TCGv_i64 first, TCGv_i64 second, TCGv addr, unsigned mmu_idx, MemOp memop,
                              int32_t offset = 0, unsigned bytes = 0);

/// Several accesses in a run of code that nothing else runs between, all within `bytes` from `addr` plus `offset`:
/// `addend` becomes what turns their guest addresses into host ones when those bytes lie in one page of ordinary
/// memory that the soft TLB holds for each kind of `kinds`, with no flag; otherwise zero. It faults on nothing and
/// changes nothing. Where the bytes lie on one side of `addr`, less than a page away, the lookup indexes the TLB by
/// the page of `addr` itself, as tcg_gen_zova_ld_at_i64() does, and a hit means that the bytes lie in that page.
void tcg_gen_zova_page_addend(TCGv_i64 addend, TCGv addr, unsigned mmu_idx, PageAccesses kinds, unsigned bytes,
                              int32_t offset = 0);
/// The same for the page of a window after `other`'s, which it keeps all zero or none: `addend` is zero where
/// `other` is, and `other` becomes zero where `addend` does.
void tcg_gen_zova_page_addend_after(TCGv_i64 addend, TCGv_i64 other, TCGv addr, unsigned mmu_idx, PageAccesses kinds,
                                    unsigned bytes, int32_t offset = 0);
/// An access at `base` plus `offset`, within the bytes of a zova_page_addend, through its addend unless that is zero;
/// otherwise, as tcg_gen_zova_ld_i64() and tcg_gen_zova_st_i64() are. `memop` demands no alignment. The offset goes
/// into the host access, so that nothing comes between the base and the access.
void tcg_gen_zova_ld_kept_i64(TCGv_i64 value, TCGv base, int32_t offset, TCGv_i64 addend, unsigned mmu_idx,
                              MemOp memop);
void tcg_gen_zova_st_kept_i64(TCGv_i64 value, TCGv base, int32_t offset, TCGv_i64 addend, unsigned mmu_idx,
                              MemOp memop);
/// The same for pairs, as tcg_gen_zova_ld_pair_i64() and tcg_gen_zova_st_pair_i64() are.
void tcg_gen_zova_ld_pair_kept_i64(TCGv_i64 first, TCGv_i64 second, TCGv base, int32_t offset, TCGv_i64 addend,
                                   unsigned mmu_idx, MemOp memop);
void tcg_gen_zova_st_pair_kept_i64(TCGv_i64 first, TCGv_i64 second, TCGv base, int32_t offset, TCGv_i64 addend,
                                   unsigned mmu_idx, MemOp memop, unsigned bytes = 0);

/// Whether a load of `memop` may go straight into a vector register, with zeros above it: 32 or 64 bits in the
/// host's order, zero-extended, on a host that has the vector registers' forms of the access.
bool tcg_can_load_vec(MemOp memop);
/// Loads as tcg_gen_zova_ld_at_i64(), tcg_gen_zova_ld_pair_i64(), tcg_gen_zova_ld_kept_i64() and
/// tcg_gen_zova_ld_pair_kept_i64() do, into the low bits of 128-bit vector temporaries, with zeros above: the same
/// lookups, faults, watchpoints and devices, where tcg_can_load_vec() allows `memop`. No plugin sees them.
void tcg_gen_zova_ld_at_vec(TCGv_vec d, TCGv base, int32_t offset, unsigned mmu_idx, MemOp memop);
void tcg_gen_zova_ld_pair_vec(TCGv_vec first, TCGv_vec second, TCGv base, unsigned mmu_idx, MemOp memop,
                              int32_t offset = 0);
void tcg_gen_zova_ld_kept_vec(TCGv_vec value, TCGv base, int32_t offset, TCGv_i64 addend, unsigned mmu_idx,
                              MemOp memop);
void tcg_gen_zova_ld_pair_kept_vec(TCGv_vec first, TCGv_vec second, TCGv base, int32_t offset, TCGv_i64 addend,
                                   unsigned mmu_idx, MemOp memop);

/// Whether a store of `memop` may take its value straight from the low bits of a vector register: 32 or 64 bits in
/// the host's order.
bool tcg_can_store_vec(MemOp memop);
/// Stores as tcg_gen_zova_st_at_i64(), tcg_gen_zova_st_pair_i64(), tcg_gen_zova_st_kept_i64() and
/// tcg_gen_zova_st_pair_kept_i64() do, of the low bits of vector temporaries, where tcg_can_store_vec() allows
/// `memop`. No plugin sees them.
void tcg_gen_zova_st_at_vec(TCGv_vec value, TCGv base, int32_t offset, unsigned mmu_idx, MemOp memop);
void tcg_gen_zova_st_pair_vec(TCGv_vec first, TCGv_vec second, TCGv base, unsigned mmu_idx, MemOp memop,
                              int32_t offset = 0);
void tcg_gen_zova_st_kept_vec(TCGv_vec value, TCGv base, int32_t offset, TCGv_i64 addend, unsigned mmu_idx,
                              MemOp memop);
void tcg_gen_zova_st_pair_kept_vec(TCGv_vec first, TCGv_vec second, TCGv base, int32_t offset, TCGv_i64 addend,
                                   unsigned mmu_idx, MemOp memop);

/// A new, writable temporary that starts as `value`.
TCGv_i32 tcg_const_i32(int32_t value);
TCGv_i64 tcg_const_i64(int64_t value);

// Emitters of one width only.
void tcg_gen_bswap32_i32(TCGv_i32 d, TCGv_i32 a);
void tcg_gen_bswap32_i64(TCGv_i64 d, TCGv_i64 a, unsigned flags);
void tcg_gen_bswap64_i64(TCGv_i64 d, TCGv_i64 a);
void tcg_gen_wswap_i64(TCGv_i64 d, TCGv_i64 a);  ///< Exchanges the 32-bit halves.
void tcg_gen_ext32s_i64(TCGv_i64 d, TCGv_i64 a);
void tcg_gen_ext32u_i64(TCGv_i64 d, TCGv_i64 a);
void tcg_gen_ld32u_i64(TCGv_i64 d, TCGv_ptr base, intptr_t offset);
void tcg_gen_ld32s_i64(TCGv_i64 d, TCGv_ptr base, intptr_t offset);
void tcg_gen_st32_i64(TCGv_i64 a, TCGv_ptr base, intptr_t offset);

// Between the widths.
void tcg_gen_ext_i32_i64(TCGv_i64 d, TCGv_i32 a);
void tcg_gen_extu_i32_i64(TCGv_i64 d, TCGv_i32 a);
void tcg_gen_extrl_i64_i32(TCGv_i32 lo, TCGv_i64 a);
void tcg_gen_extrh_i64_i32(TCGv_i32 hi, TCGv_i64 a);
void tcg_gen_extr_i64_i32(TCGv_i32 lo, TCGv_i32 hi, TCGv_i64 a);
void tcg_gen_extr32_i64(TCGv_i64 lo, TCGv_i64 hi, TCGv_i64 a);  ///< Both halves, zero-extended.
void tcg_gen_concat_i32_i64(TCGv_i64 d, TCGv_i32 lo, TCGv_i32 hi);
void tcg_gen_concat32_i64(TCGv_i64 d, TCGv_i64 lo, TCGv_i64 hi);

// Host pointers. For anything else, use as_i64().
inline void tcg_gen_addi_ptr(TCGv_ptr d, TCGv_ptr a, intptr_t c) { TCGGen64::addi(as_i64(d), as_i64(a), c); }
inline void tcg_gen_add_ptr(TCGv_ptr d, TCGv_ptr a, TCGv_ptr b) { TCGGen64::add(as_i64(d), as_i64(a), as_i64(b)); }
inline void tcg_gen_ld_ptr(TCGv_ptr d, TCGv_ptr base, intptr_t offset) { TCGGen64::ld(as_i64(d), base, offset); }
inline void tcg_gen_st_ptr(TCGv_ptr a, TCGv_ptr base, intptr_t offset) { TCGGen64::st(as_i64(a), base, offset); }

/// A new temporary that points `offset` bytes into the CPU state.
TCGv_ptr tcg_env_ptr(intptr_t offset);

/// Declares that the present value of a temporary or global will not be used.
void tcg_gen_discard_i32(TCGv_i32 value);
void tcg_gen_discard_i64(TCGv_i64 value);

/// `d` = `a` `kind` `b` on doubles, rounded and flagged as the soft-float operation of the engine's runtime does
/// with `status`, and by it where the host's unit would not give the same.
void tcg_gen_float_arith_f64(FloatArith kind, TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, TCGv_ptr status);

/// A memory barrier made of TCGBar bits. Only blocks that run in parallel with other vCPUs get one.
void tcg_gen_mb(unsigned barrier);

TCGLabel* gen_new_label();
void gen_set_label(TCGLabel* label);
void tcg_gen_br(TCGLabel* label);
/// Takes one off the 16-bit word at `count_offset` in the CPU state and branches to `label` where it was zero, leaving
/// it all ones.
void tcg_gen_countdown_branch(intptr_t count_offset, TCGLabel* label);
/// Branches to `label` where the 32-bit word at `offset` in the CPU state is negative, comparing it where it lies.
void tcg_gen_request_branch(intptr_t offset, TCGLabel* label);
/// Branches to `label` unless the entry of the ring of return predictions (`JumpCache::returns`) at `top`, the ring's
/// top as the vCPU keeps it, predicts `pc`, comparing the entry's pc where it lies.
void tcg_gen_return_branch(TCGv_i64 pc, TCGv_ptr top, TCGLabel* label);
/// Makes the entry of the ring of return predictions at `top` one for a return to `pc` through `landing`.
void tcg_gen_predict_return(TCGv_i64 pc, TCGv_ptr landing, TCGv_ptr top);
/// Adds `value` to the byte at `offset` in the CPU state, where it lies: a count that wraps at 256 with no mask.
void tcg_gen_add_byte(intptr_t offset, int8_t value);
/// Branches to `label` unless the vCPU's fast table of fetches at `mmu_idx` maps pc's page, with no flag, to the host
/// page that the word at `guard` holds: the test of a chained jump to another page, whose slot keeps that page. With
/// `page_offset`, pc's offset in its page, which a direct jump's target keeps at every virtual address that its block
/// runs at, pc's page is worked out in one step; with -1, the offset is not known.
void tcg_gen_page_guard_branch(TCGv_i64 pc, int mmu_idx, const void* guard, TCGLabel* label, int64_t page_offset = -1);
/// The page guard's second constant: the MMU index in its low byte, and the page offset plus one above it.
constexpr uint64_t page_guard_index_and_offset(int mmu_idx, int64_t page_offset) {
    return uint64_t(mmu_idx) | uint64_t(page_offset + 1) << 8;
}
/// In page_guard_branch's second constant, in place of an MMU index and an offset, with the offset from cpu_env of a
/// 64-bit epoch in its low 32 bits: the word at the guard is a mark, which pc XOR the epoch must equal (see
/// tcg_gen_page_mark_branch()).
inline constexpr uint64_t PAGE_GUARD_MARK = uint64_t{1} << 48;
/// In page_guard_branch's second constant, with an MMU index and an offset: where the test passes, the op also makes
/// the mark of the jump whose guard it tested, as tcg_gen_page_guard_remark_branch() says.
inline constexpr uint64_t PAGE_GUARD_REMARK = uint64_t{1} << 49;
/// As tcg_gen_page_guard_branch(), for the guard of a direct jump's record (`TranslationBlock::jmp_guard`): where the
/// page maps under it, the jump's mark (`jmp_mark`) becomes pc XOR the vCPU's `JumpCache::link_epoch`, and the page of
/// pc is noted in `JumpCache::link_pages`; where the vCPU has no epoch it branches to `label` too.
void tcg_gen_page_guard_remark_branch(TCGv_i64 pc, int mmu_idx, const void* guard, TCGLabel* label,
                                      int64_t page_offset);
/// Branches to `label` unless pc XOR the 64-bit word at `epoch_offset` from cpu_env is the 64-bit word at `mark`: a
/// direct jump's test of its target's page where the engine keeps the mark equal to that only while the page maps as
/// the jump was chained under.
void tcg_gen_page_mark_branch(TCGv_i64 pc, int32_t epoch_offset, const void* mark, TCGLabel* label);

/// Starts a guest instruction. The words are what a fault within it restores the guest state from.
TCGOp* tcg_gen_insn_start(uint64_t word0, uint64_t word1, uint64_t word2);
uint64_t tcg_get_insn_start_param(const TCGOp* insn_start, unsigned word);
void tcg_set_insn_start_param(TCGOp* insn_start, unsigned word, uint64_t value);

/// Returns to the execution loop with `tb` and `exit_index` (0 to 3), or with 0 when `tb` is null.
void tcg_gen_exit_tb(const TranslationBlock* tb, unsigned exit_index);
/// A jump that the engine may later point at another block; until then it falls through, to the
/// tcg_gen_exit_tb of the same number. Each slot is used at most once; a region's slots go on past TB_JMP_SLOTS into
/// those of its parts (see tb_jump_record()). With `loop_head`, the jump leads back to the
/// block's own start and the engine chains it to that label (see TCGLabel::held_globals), so the jump puts the loop's
/// globals in their registers first.
void tcg_gen_goto_tb(unsigned slot, TCGLabel* loop_head = nullptr);
/// Jumps to the host code of a block, or to tcg_code_gen_epilogue.
void tcg_gen_goto_ptr(TCGv_ptr code);
/// Goes on with the block for the CPU's current state, or returns to the loop when there is none yet.
void tcg_gen_lookup_and_goto_ptr();
/// Ends the block with a return to `pc` that the prediction of the last call that has not returned did not serve,
/// through the code that all blocks share for returns (see SharedCode::return_exit): the jump's own prediction in the
/// record of its `slot`, which must be that record's TB_JMP_PREDICTED, and the lookups. The chained jump of
/// the slot stays in the block. `key` and `flags2` are those of the block that the return must find; the target's
/// page is tested in the TLB of `mmu_idx` once in each epoch of the vCPU's marks: with `checks_each_time`, for a block
/// of CF_PARALLEL, once for each of the vCPUs that keep marks of their own, and each time for the others.
void tcg_gen_goto_return(TCGv_i64 pc, unsigned slot, uint64_t key, uint64_t flags2, int mmu_idx, bool checks_each_time);

/// Ends the block with a return that the ring of return predictions served, to the landing that the call handed on
/// (see `TranslationBlock::landing`), which the jump reads where it lies, in the ring's entry at `top`: with the state
/// stored, the returning block's `key` (flags and cflags in one word) and `flags2` go there for the landing to compare
/// with its block's own. Where they differ, where the landing's block was invalidated, and where the call handed on
/// none, the code goes on at tcg_code_gen_landing_miss, with the state stored.
void tcg_gen_goto_landing(TCGv_ptr top, uint64_t key, uint64_t flags2);
/// Leaves in `landing` the landing that call `slot` of the block hands on to its return, `slot % TB_RETURN_SLOTS` of
/// the record `slot / TB_RETURN_SLOTS` (see tb_jump_record()): its operand is patched when the engine chains the call
/// (see `TranslationBlock::landing_dest`), and leads until then to a way of the call's own in the cold code, which
/// goes on as tcg_code_gen_landing_miss does and names the call (tcg_landing_caller()).
void tcg_gen_landing_address(TCGv_ptr landing, unsigned slot);

/// The constant operands of a goto_return, as tcg_gen_goto_return() was given them.
struct TCGGotoReturn {
    unsigned slot;
    int mmu_idx;
    bool checks_each_time;
    uint64_t key;
    uint64_t flags2;
};
TCGGotoReturn tcg_goto_return_operands(const uint64_t* consts);

}  // namespace zova

#include "jit/tcg/op_names.h"
