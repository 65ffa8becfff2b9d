// The operations of the intermediate representation.

#pragma once

#include <cstdint>

namespace zova {

/// A scalar op works at the width of the TCGOp's type. Operands are given as outputs <- inputs; constants.
// clang-format off
enum class TCGOpcode : uint8_t {
    discard,          // temp <-
    set_label, br,    // ; label
    brcond,           // <- a, b; cond, label
    call,             // [result] <- arguments; function, TCGHelperInfo
    mb,               // ; TCGBar bits
    insn_start,       // ; three words
    exit_tb,          // ; value
    goto_tb,          // ; slot
    goto_ptr,         // <- code
    goto_return,      // <- pc; slot and how to test the page, key, flags2: see tcg_gen_goto_return()
    goto_landing,     // <- top; key, flags2: to the landing of the return predictions' entry at top, see
                      //   tcg_gen_goto_landing()
    landing_address,  // d <- ; slot: the landing that a call hands on, see tcg_gen_landing_address()
    plugin_cb_start,  // ; three words, for the plugin layer, which removes both markers again
    plugin_cb_end,

    mov, neg, not_, ctpop,
    add, sub, mul, and_, or_, xor_, andc, shl, shr, sar, rotl, rotr,
    clz, ctz,                   // d <- a, value for zero
    add_shifted,                // d <- a, b; count of 1 to 3: a + (b << count). Only the optimizer makes it.
    add2, sub2,                 // lo, hi <- a_lo, a_hi, b_lo, b_hi
    mulu2, muls2,               // lo, hi <- a, b
    div2, divu2,                // quotient, remainder <- lo, hi, divisor
    setcond,                    // d <- a, b; cond
    negsetcond,                 // d <- a, b; cond: all ones where it holds, else 0. Only the optimizer makes it.
    movcond,                    // d <- a, b, if_true, if_false; cond
    deposit,                    // d <- background, field; ofs, len
    extract, sextract,          // d <- a; ofs, len
    extract2,                   // d <- lo, hi; ofs
    ext_i32_i64, extu_i32_i64, extrl_i64_i32,
    bswap16, bswap32, bswap64,  // d <- a; TCGBswapFlags
    ld,                         // d <- base; offset, MemOp
    st,                         // <- value, base; offset, MemOp
    zova_ld,                    // d <- address, table; MemOpIdx, offset: at address + offset, where table is the base
                                //   of the fast table of the access's kind and MMU index; see tcg_gen_zova_ld_at_i64()
    zova_st,                    // <- value, address, table; MemOpIdx, offset
    zova_ld_pair,               // d, d2 <- address, table; MemOpIdx of each, offset: d2 from the next unit
    zova_st_pair,               // <- value, value2, address, table; MemOpIdx of each, offset, bytes: value2 to the
                                //   next unit; bytes, of the instruction's stores from the first unit on, are checked
                                //   before either unit is stored (see tcg_gen_zova_st_pair_i64)
    zova_page_addend,           // d <- address, table; MemOpIdx, PageAccesses, bytes and offset (page_addend_span()):
                                //   the addend of the page of all, or 0; table is the stores' where the page has
                                //   stores, whose write comparator the fill flags wherever loads would not hit
    zova_page_addend_after,     // d, other <- address, table, other; as zova_page_addend, but 0 where
                                //   other is, and other becomes 0 where d does
    zova_ld_kept,               // d <- base, addend; MemOpIdx, offset: at base + offset, through an addend from
                                //   zova_page_addend, unless 0
    zova_st_kept,               // <- value, base, addend; MemOpIdx, offset
    zova_ld_pair_kept,          // d, d2 <- base, addend; MemOpIdx of each, offset; as zova_ld_pair
    zova_st_pair_kept,          // <- value, value2, base, addend; MemOpIdx of each, offset, bytes; as zova_st_pair
    float_arith,                // d <- a, b, status; FloatArith, on doubles in 64-bit temporaries
    float_flags_branch,         // <- base; label, offset: to label unless the status there lets float_host_vec's results stand
    float_run_test,             // d (I32) <- range, limit, range2, limit2 (V128); both: zero unless an element of 32 bits
                                //   of a range is above its limit's, signed; range2 and limit2 only where both is 1
    countdown_branch,           // <- base; label, count: one off the 16-bit word at base + count, to label where it was zero
    request_branch,             // <- base; label, offset: to label where the 32-bit word at base + offset is negative
    return_branch,              // <- pc, top; label: to label unless the return predictions' entry at top is for pc,
                                //   comparing it where it lies
    predict_return,             // <- pc, landing, top: the return predictions' entry at top made for pc and landing
    add_byte,                   // <- base; offset, value: value added to the byte at base + offset, where it lies
    page_guard_branch,          // <- pc; label, MMU index and pc's page offset or -1 (page_guard_index_and_offset()),
                                //   guard: to label unless the fast table of fetches of the MMU index maps pc's page,
                                //   with no flag, to the host page in the word at guard; with PAGE_GUARD_MARK and an
                                //   epoch's offset in place of them, to label unless pc XOR the epoch is that word;
                                //   with PAGE_GUARD_REMARK, where it passes, marks the jump of that guard too

    mov_vec, dup_vec,
    extu_vec,                                            // d <- a (I64): a in the low 64 bits, zeros above
    ld_vec, st_vec, dupm_vec,
    st_masked_vec,                                       // <- value, base, mask (I64); offset: the bytes of value whose
                                                         //   bits of mask are set, and no other, nor faults for those
    ld_masked_vec,                                       // d <- base, mask (I64); offset: the bytes whose bits of mask
                                                         //   are set, zeros for the others, which are not read
    add_vec, sub_vec, mul_vec, neg_vec, abs_vec,
    ssadd_vec, usadd_vec, sssub_vec, ussub_vec,
    smin_vec, umin_vec, smax_vec, umax_vec,
    and_vec, or_vec, xor_vec, andc_vec, orc_vec, nand_vec, nor_vec, eqv_vec, not_vec,
    shli_vec, shri_vec, sari_vec, rotli_vec,             // d <- a; count
    shls_vec, shrs_vec, sars_vec, rotls_vec,             // d <- a, 32-bit count
    shlv_vec, shrv_vec, sarv_vec, rotlv_vec, rotrv_vec,  // d <- a, counts
    cmp_vec,                                             // d <- a, b; cond
    bitsel_vec,                                          // d <- selector, if_set, if_clear
    cmpsel_vec,                                          // d <- a, b, if_true, if_false; cond
    // One AES round on the 16 bytes of state, then the round key added: the cipher's middle and last rounds, and
    // the last round of the inverse cipher. With a zero key they are the guest's single steps.
    aes_enc_vec, aes_enc_last_vec, aes_dec_last_vec,     // d <- state, key
    aes_dec_vec,                                         // d <- state, key: the inverse cipher's middle round
    aes_inv_mix_vec,                                     // d <- a: the inverse column mixing alone
    clmul_vec,                                           // d <- a, b; which doubleword of each: bit 0 of a, bit 4 of b
    // Four SHA-256 rounds on the state halves abcd and efgh, element 0 first, with the message words plus constants.
    sha256_rounds_vec,                                   // d <- abcd, efgh, words; 1 for the new abcd, 0 for efgh
    // The SHA-256 message schedule: the guest's two steps, four words at a time, element 0 first.
    sha256_schedule0_vec,                                // d <- w[0..3], w[4..7]
    sha256_schedule1_vec,                                // d <- partial w[16..19], w[8..11], w[12..15]
    // Single or double precision (vece) on the host's unit where that gives the soft-float result.
    float_vec,                                           // d <- a, b, addend, status; FloatVecArith
    float_arith_vec,                                     // d <- a, b, status; FloatArith, on doubles in V64
    float_host_vec,                                      // d <- a, b; FloatArith, on the host's unit with no test
    float_run_range,                                     // d (V128) <- range, a, b (V64), lowest; the form's bits

    // What the back end expands the vector ops that it lacks into.
    x86_vpblendvb_vec, x86_blend_vec, x86_packss_vec, x86_packus_vec, x86_punpckl_vec, x86_punpckh_vec,
    x86_vpshldi_vec, x86_vpshldv_vec, x86_vpshrdv_vec,

    count
};
// clang-format on

enum TCGOpFlags : uint8_t {
    TCG_OPF_BB_EXIT = 0x01,       ///< Leaves the translation block.
    TCG_OPF_BB_END = 0x02,        ///< Ends a basic block.
    TCG_OPF_COND_BRANCH = 0x04,   ///< May go on with the next op all the same.
    TCG_OPF_SIDE_EFFECTS = 0x08,  ///< Touches guest memory and may fault, so globals must be up to date.
    TCG_OPF_TYPED = 0x10,         ///< Exists for both scalar widths.
    TCG_OPF_VECTOR = 0x20,
};

/// The double-precision operations that float_arith and float_arith_vec compute on the host where they can; the
/// square root is of the first operand, which the second repeats. Whenever the result could need an exception flag,
/// they call the soft-float operation, which updates the status. The status must round to nearest and flush no
/// inputs wherever the op runs: the caller makes that part of the block's key.
enum class FloatArith : uint8_t { sum, difference, product, quotient, square_root, count };

/// The element-wise operations of float_vec: a + b, a - b, a * b, addend + a * b and addend - a * b, the last two
/// with one rounding. Where the host's result could differ from soft-float's, or need a flag that the status lacks,
/// the op calls the soft-float operation on each element.
enum class FloatVecArith : uint8_t { sum, difference, product, multiply_add, multiply_subtract, count };

/// The kinds of access that a zova_page_addend's page is for, by bit.
enum PageAccesses : unsigned { PAGE_LOADS = 1, PAGE_STORES = 2, PAGE_LOADS_AND_STORES = PAGE_LOADS | PAGE_STORES };

/// The bytes that a zova_page_addend covers, from its address plus `offset`: its last constant. With an offset, the
/// lookup indexes the table by the page of the address itself.
struct PageAddendSpan {
    unsigned bytes;
    int32_t offset;
};
constexpr uint64_t page_addend_span(PageAddendSpan span) { return uint64_t{uint32_t(span.offset)} << 32 | span.bytes; }
constexpr PageAddendSpan page_addend_span(uint64_t value) { return {unsigned(uint32_t(value)), int32_t(value >> 32)}; }

struct TCGOpDef {
    const char* name;
    uint8_t nb_oargs, nb_iargs, nb_cargs;
    uint8_t flags;
};

struct TCGOpDefTable {
    TCGOpDef defs[unsigned(TCGOpcode::count)];
};
extern const TCGOpDefTable tcg_op_defs;

inline const TCGOpDef& tcg_op_def(TCGOpcode opc) { return tcg_op_defs.defs[unsigned(opc)]; }

}  // namespace zova
