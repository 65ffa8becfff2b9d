// SVE contiguous loads and stores, replicating loads, and the fill and spill of whole registers.

#include <algorithm>
#include <array>
#include <utility>

#include "arm/helpers/sve_int.h"
#include "arm/helpers/sve_ldst.h"
#include "arm/translate/a64/sve.h"
#include "jit/tcg/context.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_mem.records.inc"

/// Up to this many accesses of a fill or spill are unrolled; beyond it they are a loop.
constexpr unsigned FILL_UNROLL_PARTS = 4;

enum class Transfer { Load, Store };

/// One access of `memop` between guest memory at `clean` and the state at `base` + `offset`.
void gen_fill_part(const DisasContext* s, Transfer transfer, TCGv_i64 clean, TCGv_ptr base, intptr_t offset,
                   MemOp memop) {
    const TCGv_i64 value = tcg_temp_new_i64();
    if (transfer == Transfer::Load) {
        tcg_gen_zova_ld_i64(value, clean, get_mem_index(s), memop);
        tcg_gen_st_i64(value, base, offset);
    } else {
        tcg_gen_ld_i64(value, base, offset);
        tcg_gen_zova_st_i64(value, clean, get_mem_index(s), memop);
    }
}

/// The tail of a predicate: 2, 4 or 6 bytes after the whole words.
void gen_fill_remainder(const DisasContext* s, Transfer transfer, TCGv_i64 clean, TCGv_ptr base, intptr_t offset,
                        unsigned remain) {
    const TCGv_i64 value = tcg_temp_new_i64();
    const int mem_index = get_mem_index(s);
    switch (remain) {
    case 2:
    case 4:
        if (transfer == Transfer::Load) {
            tcg_gen_zova_ld_i64(value, clean, mem_index, remain == 2 ? MO_LEUW : MO_LEUL);
            tcg_gen_st_i64(value, base, offset);
        } else {
            tcg_gen_ld_i64(value, base, offset);
            tcg_gen_zova_st_i64(value, clean, mem_index, remain == 2 ? MO_LEUW : MO_LEUL);
        }
        return;
    case 6: {
        const TCGv_i64 high = tcg_temp_new_i64(), high_addr = tcg_temp_new_i64();
        tcg_gen_addi_i64(high_addr, clean, 4);
        if (transfer == Transfer::Load) {
            tcg_gen_zova_ld_i64(value, clean, mem_index, MO_LEUL);
            tcg_gen_zova_ld_i64(high, high_addr, mem_index, MO_LEUW);
            tcg_gen_deposit_i64(value, value, high, 32, 32);
            tcg_gen_st_i64(value, base, offset);
        } else {
            tcg_gen_ld_i64(value, base, offset);
            tcg_gen_zova_st_i64(value, clean, mem_index, MO_LEUL);
            tcg_gen_shri_i64(high, value, 32);
            tcg_gen_zova_st_i64(high, high_addr, mem_index, MO_LEUW);
        }
        return;
    }
    default: assert_not_reached();
    }
}

}  // namespace

void gen_sve_fill_spill(DisasContext* s, bool is_store, TCGv_ptr base, uint32_t vofs, unsigned len, int rn,
                        int64_t imm) {
    const Transfer transfer = is_store ? Transfer::Store : Transfer::Load;
    const unsigned len_align = len & ~7u, len_remain = len % 8;
    const unsigned nparts = len / 8 + std::popcount(len_remain);

    const TCGv_i64 dirty = tcg_temp_new_i64();
    tcg_gen_addi_i64(dirty, a64_reg_or_sp(rn), imm);
    const TCGv_i64 clean = gen_a64_mte_check(s, dirty, is_store, rn != REG_SP, len);

    // The register image is a byte stream, whatever the data endianness.
    if (nparts <= FILL_UNROLL_PARTS) {
        for (unsigned i = 0; i < len_align; i += 8) {
            gen_fill_part(s, transfer, clean, base, vofs + i, MO_LEUQ);
            tcg_gen_addi_i64(clean, clean, 8);
        }
    } else {
        // A pointer that walks the image beside the address; the remainder follows where it stops.
        const TCGv_ptr at = tcg_temp_new_ptr();
        tcg_gen_addi_ptr(at, base, 0);
        TCGLabel* loop = gen_new_label();
        const TCGv_i64 end = tcg_temp_new_i64();
        tcg_gen_addi_i64(end, clean, len_align);
        gen_set_label(loop);
        gen_fill_part(s, transfer, clean, at, vofs, MO_LEUQ);
        tcg_gen_addi_i64(clean, clean, 8);
        tcg_gen_addi_ptr(at, at, 8);
        tcg_gen_brcond_i64(TCG_COND_NE, clean, end, loop);
        if (len_remain != 0) {
            gen_fill_remainder(s, transfer, clean, at, vofs, len_remain);
        }
        return;
    }
    if (len_remain != 0) {
        gen_fill_remainder(s, transfer, clean, base, vofs + len_align, len_remain);
    }
}

namespace {

// The contiguous forms.

/// The memory and register element sizes of a load's dtype, and whether it extends by the sign.
struct DType {
    unsigned msz, esz;
    bool sign;
};

constexpr DType dtypes[16] = {
    {0, 0, false}, {0, 1, false}, {0, 2, false}, {0, 3, false}, {2, 3, true},  {1, 1, false},
    {1, 2, false}, {1, 3, false}, {1, 3, true},  {1, 2, true},  {2, 2, false}, {2, 3, false},
    {0, 3, true},  {0, 2, true},  {0, 1, true},  {3, 3, false},
};

/// The dtype of an unextended load of 2^msz bytes.
constexpr unsigned msz_dtype(unsigned msz) { return msz * 5; }

using SveMemHelper = void(TCGv_ptr, TCGv_ptr, TCGv_i64, TCGv_i32);

template <unsigned Msz, unsigned Esz, bool Sign, bool BigEndian>
using ElementOf =
    SveElement<ULane<Msz>, ULane<Esz>, Sign, BigEndian && Msz != 0 ? std::endian::big : std::endian::little>;

template <auto F, TCGHelperName Name>
constexpr SveMemHelper* mem_helper = sve_helper<F, Name, TCG_CALL_NO_WRITE_GLOBALS>;

/// The registry name: the kind (sve_ld1, sve_ldff1, sve_st2 ...), the memory and register element letters, u or s
/// for an extension, the byte order of multi-byte elements, _r, and _mte for the tag-checked forms.
constexpr TCGHelperName<40> mem_name(const char* kind, unsigned msz, unsigned esz, bool extends, bool sign, bool be,
                                     bool mte) {
    constexpr const char* letters[] = {"b", "h", "s", "d"};
    return sve_helper_name_of({kind, letters[msz], letters[esz], extends ? (sign ? "s" : "u") : "",
                               msz == 0 ? ""
                               : be     ? "_be"
                                        : "_le",
                               "_r", mte ? "_mte" : ""});
}

/// Loads, by tag checking, byte order, dtype and count of registers less one.
constexpr auto load_helpers = [] {
    std::array<std::array<std::array<std::array<SveMemHelper*, 4>, 16>, 2>, 2> table{};
    [&]<size_t... D>(std::index_sequence<D...>) {
        const auto fill = [&]<size_t Dt, bool Mte, bool Be> {
            constexpr DType t = dtypes[Dt];
            using E = ElementOf<t.msz, t.esz, t.sign, Be>;
            constexpr bool extends = t.msz != t.esz;
            table[Mte][Be][Dt][0] = mem_helper<sve_ld_r<E, ULane<t.esz>, 1, Mte>,
                                               mem_name("sve_ld1", t.msz, t.esz, extends, t.sign, Be, Mte)>;
            if constexpr (!extends) {
                table[Mte][Be][Dt][1] = mem_helper<sve_ld_r<E, ULane<t.esz>, 2, Mte>,
                                                   mem_name("sve_ld2", t.msz, t.esz, false, false, Be, Mte)>;
                table[Mte][Be][Dt][2] = mem_helper<sve_ld_r<E, ULane<t.esz>, 3, Mte>,
                                                   mem_name("sve_ld3", t.msz, t.esz, false, false, Be, Mte)>;
                table[Mte][Be][Dt][3] = mem_helper<sve_ld_r<E, ULane<t.esz>, 4, Mte>,
                                                   mem_name("sve_ld4", t.msz, t.esz, false, false, Be, Mte)>;
            }
        };
        ((fill.template operator()<D, false, false>(), fill.template operator()<D, false, true>(),
          fill.template operator()<D, true, false>(), fill.template operator()<D, true, true>()),
         ...);
    }
    (std::make_index_sequence<16>{});
    return table;
}();

/// First-fault (`First`) or non-fault loads, by tag checking, byte order and dtype.
template <bool First>
constexpr auto fault_load_helpers = [] {
    std::array<std::array<std::array<SveMemHelper*, 16>, 2>, 2> table{};
    [&]<size_t... D>(std::index_sequence<D...>) {
        const auto fill = [&]<size_t Dt, bool Mte, bool Be> {
            constexpr DType t = dtypes[Dt];
            table[Mte][Be][Dt] =
                mem_helper<sve_ldff_r<ElementOf<t.msz, t.esz, t.sign, Be>, ULane<t.esz>, First, Mte>,
                           mem_name(First ? "sve_ldff1" : "sve_ldnf1", t.msz, t.esz, t.msz != t.esz, t.sign, Be, Mte)>;
        };
        ((fill.template operator()<D, false, false>(), fill.template operator()<D, false, true>(),
          fill.template operator()<D, true, false>(), fill.template operator()<D, true, true>()),
         ...);
    }
    (std::make_index_sequence<16>{});
    return table;
}();

/// Stores, by tag checking, byte order, count of registers less one, memory and register element sizes. Structures
/// of 2 to 4 registers have only equal sizes.
constexpr auto store_helpers = [] {
    std::array<std::array<std::array<std::array<std::array<SveMemHelper*, 4>, 4>, 4>, 2>, 2> table{};
    [&]<size_t... I>(std::index_sequence<I...>) {
        const auto fill = [&]<size_t Msz, size_t Esz, bool Mte, bool Be> {
            if constexpr (Msz <= Esz) {
                using E = ElementOf<Msz, Esz, false, Be>;
                table[Mte][Be][0][Msz][Esz] =
                    mem_helper<sve_st_r<E, ULane<Esz>, 1, Mte>, mem_name("sve_st1", Msz, Esz, false, false, Be, Mte)>;
                if constexpr (Msz == Esz) {
                    table[Mte][Be][1][Msz][Esz] = mem_helper<sve_st_r<E, ULane<Esz>, 2, Mte>,
                                                             mem_name("sve_st2", Msz, Esz, false, false, Be, Mte)>;
                    table[Mte][Be][2][Msz][Esz] = mem_helper<sve_st_r<E, ULane<Esz>, 3, Mte>,
                                                             mem_name("sve_st3", Msz, Esz, false, false, Be, Mte)>;
                    table[Mte][Be][3][Msz][Esz] = mem_helper<sve_st_r<E, ULane<Esz>, 4, Mte>,
                                                             mem_name("sve_st4", Msz, Esz, false, false, Be, Mte)>;
                }
            }
        };
        ((fill.template operator()<I / 4, I % 4, false, false>(), fill.template operator()<I / 4, I % 4, false, true>(),
          fill.template operator()<I / 4, I % 4, true, false>(), fill.template operator()<I / 4, I % 4, true, true>()),
         ...);
    }
    (std::make_index_sequence<16>{});
    return table;
}();

bool big_endian(const DisasContext* s) { return s->be_data == MO_BE; }

/// The descriptor's data: the register and, when tags are checked, the MTE descriptor of an access of `bytes`.
int32_t mem_data(const DisasContext* s, int rt, bool is_write, unsigned bytes) {
    uint32_t data = rt;
    if (s->mte_active[0]) {
        const uint32_t mtedesc = mte_descriptor(s, get_mem_index(s), is_write, bytes);
        data |= (mtedesc & ((1u << (SIMD_DATA_BITS - 5)) - 1)) << 5;
    }
    return int32_t(data);
}

void gen_mem_call(SveMemHelper* fn, int pg_offset, TCGv_i64 addr, uint32_t desc) {
    assert(fn != nullptr);
    fn(cpu_env, sve_slot_ptr(pg_offset), addr, tcg_constant_i32(int32_t(desc)));
}

/// One contiguous access of `count` structures' worth of elements of 2^msz bytes.
void do_mem_zpa(const DisasContext* s, int rt, int pg, TCGv_i64 addr, unsigned msz, unsigned count, bool is_write,
                SveMemHelper* fn) {
    gen_mem_call(fn, pred_full_reg_offset(pg), addr, simd_desc(s->vl, s->vl, mem_data(s, rt, is_write, count << msz)));
}

/// 64 bytes of ones, then 64 of zeros: from 64 - n on, the mask of the first n bytes of a vector.
alignas(64) constexpr auto byte_prefix_masks = [] {
    std::array<uint8_t, 128> masks{};
    std::fill_n(masks.begin(), 64, 0xff);
    return masks;
}();

/// Whether LD1B or ST1B into bytes is translated inline for the common predicates, with the helper behind it for the
/// others: a vector of at most 64 bytes, whose predicate is one word, and no tag checks.
bool byte_access_inline(const DisasContext* s) {
    return s->vl <= 64 && s->vl % 16 == 0 && !s->mte_active[0] && !tcg_ctx->plugin_insn &&
           tcg_can_emit_vecop_list({TCGOpcode::and_vec}, TCG_TYPE_V128, MO_8);
}

/// The widest host vector that whole byte vectors of this length move in.
TCGType byte_vector_type(const DisasContext* s) {
    return s->vl % 32 == 0 && tcg_can_emit_vecop_list({TCGOpcode::and_vec}, TCG_TYPE_V256, MO_8) ? TCG_TYPE_V256
                                                                                                 : TCG_TYPE_V128;
}

/// The active bytes of the governing predicate: its one word, without the bits beyond the vector.
TCGv_i64 byte_predicate(const DisasContext* s, int pg) {
    const TCGv_i64 bits = tcg_temp_new_i64();
    tcg_gen_ld_i64(bits, cpu_env, pred_full_reg_offset(pg));
    if (s->vl < 64) {
        tcg_gen_andi_i64(bits, bits, int64_t(bit_mask(0, s->vl)));
    }
    return bits;
}

/// Branches to `label` unless the active bytes of `bits` are the vector's first n, for some n.
void gen_branch_unless_byte_prefix(TCGv_i64 bits, TCGLabel* label) {
    const TCGv_i64 above = tcg_temp_new_i64();
    tcg_gen_addi_i64(above, bits, 1);
    tcg_gen_and_i64(above, above, bits);
    tcg_gen_brcondi_i64(TCG_COND_NE, above, 0, label);
}

/// The count of the active bytes of `bits` before its first inactive one.
TCGv_i64 gen_leading_active_bytes(TCGv_i64 bits) {
    const TCGv_i64 count = tcg_temp_new_i64();
    tcg_gen_not_i64(count, bits);
    tcg_gen_ctzi_i64(count, count, 64);
    return count;
}

/// Where a contiguous access goes: Xn|SP, plus Xm shifted left by `shift` unless `rm` is -1, plus `offset`. Code
/// after a label works it out again from the registers, which no write has changed since, where a temporary would
/// have had to be kept on the stack across the access for a way that seldom runs.
struct AccessAddress {
    int rn;
    int rm = -1;
    unsigned shift = 0;
    int64_t offset = 0;
};

TCGv_i64 gen_access_address(const AccessAddress& where) {
    const TCGv_i64 addr = tcg_temp_new_i64();
    if (where.rm >= 0) {
        tcg_gen_shli_i64(addr, a64_reg_or_zero(where.rm), where.shift);
        tcg_gen_add_i64(addr, addr, a64_reg_or_sp(where.rn));
    } else {
        tcg_gen_addi_i64(addr, a64_reg_or_sp(where.rn), where.offset);
    }
    return addr;
}

/// Whether the host loads the active bytes of a vector by a mask of them, in pieces of `type`.
bool byte_masked_load(TCGType type) { return tcg_can_emit_vecop_list({TCGOpcode::ld_masked_vec}, type, MO_8); }

/// LD1B into bytes. No active byte: the register is cleared. Any active bytes on a host that loads bytes by a mask,
/// or active bytes that are the vector's first n, for any n, where the whole vector lies in one page that the TLB
/// holds for loads as plain RAM with no flag: by the mask, the active bytes alone are read and the others cleared,
/// a host vector at a time by its own bits; without it, the vector is read from the page and the bytes beyond the n
/// cleared, and the bytes that are read and not kept are plain memory, so reading them changes nothing. Anything
/// else, the helper, which raises the faults.
void do_ld1b_inline(const DisasContext* s, int rt, int pg, const AccessAddress& where, SveMemHelper* fn) {
    TCGLabel* none = gen_new_label();
    TCGLabel* call = gen_new_label();
    TCGLabel* done = gen_new_label();
    const TCGType type = byte_vector_type(s);
    const bool masked = byte_masked_load(type);
    const TCGv_i64 bits = byte_predicate(s, pg);
    tcg_gen_brcondi_i64(TCG_COND_EQ, bits, 0, none);
    // After the test, which a copy's second vector most often fails.
    const TCGv_i64 addr = gen_access_address(where);
    if (!masked) {
        gen_branch_unless_byte_prefix(bits, call);
    }
    const TCGv_i64 addend = tcg_temp_new_i64();
    tcg_gen_zova_page_addend(addend, addr, get_mem_index(s), PAGE_LOADS, unsigned(s->vl));
    tcg_gen_brcondi_i64(TCG_COND_EQ, addend, 0, call);

    const TCGv_ptr host = tcg_temp_new_ptr();
    tcg_gen_add_i64(as_i64(host), addr, addend);
    const TCGv_vec data = tcg_temp_new_vec(type);
    if (masked) {
        const TCGv_i64 mask = tcg_temp_new_i64();
        for (int i = 0; i < s->vl; i += int(tcg_type_size(type))) {
            if (i > 0) {
                tcg_gen_shri_i64(mask, bits, i);
            }
            tcg_gen_ld_masked_vec(data, host, i > 0 ? mask : bits, i);
            tcg_gen_st_vec(data, cpu_env, vec_full_reg_offset(rt) + i);
        }
    } else {
        const TCGv_i64 count = gen_leading_active_bytes(bits);
        const TCGv_ptr keep_at = tcg_temp_new_ptr();
        tcg_gen_sub_i64(as_i64(keep_at), as_i64(tcg_constant_ptr(byte_prefix_masks.data() + 64)), count);
        const TCGv_vec keep = tcg_temp_new_vec(type);
        for (int i = 0; i < s->vl; i += int(tcg_type_size(type))) {
            tcg_gen_ld_vec(data, host, i);
            tcg_gen_ld_vec(keep, keep_at, i);
            tcg_gen_and_vec(MO_8, data, data, keep);
            tcg_gen_st_vec(data, cpu_env, vec_full_reg_offset(rt) + i);
        }
    }
    tcg_gen_br(done);

    gen_set_label(none);
    tcg_gen_gvec_dup_imm(MO_64, vec_full_reg_offset(rt), s->vl, s->vl, 0);
    tcg_gen_br(done);

    gen_set_label(call);
    do_mem_zpa(s, rt, pg, gen_access_address(where), 0, 1, false, fn);
    gen_set_label(done);
}

/// Copies `size` bytes from `from` + `from_offset` to `to`, in the widest pieces that the vector allows.
void gen_copy_bytes(TCGType wide, TCGv_ptr to, TCGv_ptr from, intptr_t from_offset, int size) {
    if (size >= 16) {
        const TCGType type = size >= 32 ? wide : TCG_TYPE_V128;
        const int step = int(tcg_type_size(type));
        const TCGv_vec data = tcg_temp_new_vec(type);
        for (int i = 0; i < size; i += step) {
            tcg_gen_ld_vec(data, from, from_offset + i);
            tcg_gen_st_vec(data, to, i);
        }
        return;
    }
    const TCGv_i64 value = tcg_temp_new_i64();
    switch (size) {
    case 8:
        tcg_gen_ld_i64(value, from, from_offset);
        tcg_gen_st_i64(value, to, 0);
        break;
    case 4:
        tcg_gen_ld32u_i64(value, from, from_offset);
        tcg_gen_st32_i64(value, to, 0);
        break;
    case 2:
        tcg_gen_ld16u_i64(value, from, from_offset);
        tcg_gen_st16_i64(value, to, 0);
        break;
    default:
        tcg_gen_ld8u_i64(value, from, from_offset);
        tcg_gen_st8_i64(value, to, 0);
        break;
    }
}

/// Stores the first `count` bytes of register `rt` at `host`, fewer than the vector's length, each once and no
/// other: a part for each bit of the count, the largest first, each after those before it. A part whose bit is
/// clear goes to the scratch predicate instead, which nothing reads between instructions, so that the code has no
/// branch on the count, whose bits a copy of varying lengths makes unpredictable, and no store that a later load of
/// the register must wait for.
void gen_store_byte_prefix(const DisasContext* s, int rt, TCGv_ptr host, TCGv_i64 count) {
    static_assert(sizeof(ARMPredicateReg) >= 32, "the largest part of a vector of at most 64 bytes");
    const TCGType wide = byte_vector_type(s);
    const intptr_t reg = vec_full_reg_offset(rt);
    const TCGv_ptr sink = tcg_temp_new_ptr();
    tcg_gen_addi_ptr(sink, cpu_env, pred_scratch_offset());
    const TCGv_i64 part = tcg_temp_new_i64();
    const TCGv_ptr from = tcg_temp_new_ptr();
    const TCGv_ptr to = tcg_temp_new_ptr();
    for (int size = 32; size >= 1; size /= 2) {
        if (size >= s->vl) {
            continue;
        }
        // The parts before this one are the count's higher bits.
        tcg_gen_andi_i64(part, count, -2 * int64_t{size});
        tcg_gen_add_i64(as_i64(from), as_i64(cpu_env), part);
        tcg_gen_add_i64(as_i64(to), as_i64(host), part);
        tcg_gen_andi_i64(part, count, size);
        tcg_gen_movcond_i64(TCG_COND_EQ, as_i64(to), part, tcg_constant_i64(0), as_i64(sink), as_i64(to));
        gen_copy_bytes(wide, to, from, reg, size);
    }
}

/// Whether the host stores the active bytes of a vector by a mask of them, in pieces of `type`.
bool byte_masked_store(TCGType type) { return tcg_can_emit_vecop_list({TCGOpcode::st_masked_vec}, type, MO_8); }

/// Stores the bytes of register `rt` at `host` whose bits of `bits` are set, a host vector at a time by its own bits.
void gen_store_masked_bytes(const DisasContext* s, int rt, TCGv_ptr host, TCGv_i64 bits) {
    const TCGType type = byte_vector_type(s);
    const TCGv_vec data = tcg_temp_new_vec(type);
    const TCGv_i64 mask = tcg_temp_new_i64();
    for (int i = 0; i < s->vl; i += int(tcg_type_size(type))) {
        tcg_gen_ld_vec(data, cpu_env, vec_full_reg_offset(rt) + i);
        if (i > 0) {
            tcg_gen_shri_i64(mask, bits, i);
        }
        tcg_gen_st_masked_vec(data, host, i > 0 ? mask : bits, i);
    }
}

/// ST1B from bytes. No active byte: nothing. Active bytes that are the vector's first n, for any n, or any active
/// bytes on a host that stores bytes by a mask, where the whole vector lies in one page that the TLB holds for
/// stores as plain RAM with no flag (no code there to invalidate, no dirty tracking, no watchpoint): those bytes are
/// written to the page, and no other, since another CPU may be writing the bytes around them. The whole vector is
/// stored with plain stores, from which later loads of its bytes take their data at once; the host's loads wait for
/// a masked store to reach the cache. Anything else, the helper, which raises the faults.
void do_st1b_inline(const DisasContext* s, int rt, int pg, const AccessAddress& where, SveMemHelper* fn) {
    TCGLabel* call = gen_new_label();
    TCGLabel* other = gen_new_label();
    TCGLabel* done = gen_new_label();
    const bool masked = byte_masked_store(byte_vector_type(s));
    const TCGv_i64 bits = byte_predicate(s, pg);
    tcg_gen_brcondi_i64(TCG_COND_EQ, bits, 0, done);
    const TCGv_i64 addr = gen_access_address(where);
    if (!masked) {
        gen_branch_unless_byte_prefix(bits, call);
    }
    const TCGv_i64 addend = tcg_temp_new_i64();
    tcg_gen_zova_page_addend(addend, addr, get_mem_index(s), PAGE_STORES, unsigned(s->vl));
    tcg_gen_brcondi_i64(TCG_COND_EQ, addend, 0, call);

    const TCGv_ptr host = tcg_temp_new_ptr();
    tcg_gen_add_i64(as_i64(host), addr, addend);
    // Where the predicate is a WHILE's of this block, most often a copy's last bytes, a part goes on from the test,
    // with the predicate and the address still in registers, and the whole vector takes the address back after its
    // label; elsewhere the whole vector goes on.
    const auto store = [&](bool part) {
        if (!part) {
            gen_copy_bytes(byte_vector_type(s), host, cpu_env, vec_full_reg_offset(rt), s->vl);
        } else if (masked) {
            gen_store_masked_bytes(s, rt, host, bits);
        } else {
            gen_store_byte_prefix(s, rt, host, gen_leading_active_bytes(bits));
        }
    };
    const bool part_first = s->while_predicates >> pg & 1;
    tcg_gen_brcondi_i64(part_first ? TCG_COND_EQ : TCG_COND_NE, bits, int64_t(bit_mask(0, s->vl)), other);
    store(part_first);
    tcg_gen_br(done);

    gen_set_label(other);
    store(!part_first);
    tcg_gen_br(done);

    gen_set_label(call);
    do_mem_zpa(s, rt, pg, gen_access_address(where), 0, 1, true, fn);
    gen_set_label(done);
}

void do_ld_zpa(const DisasContext* s, int rt, int pg, const AccessAddress& where, unsigned dtype, unsigned nreg) {
    SveMemHelper* fn = load_helpers[s->mte_active[0]][big_endian(s)][dtype][nreg];
    if (dtype == 0 && nreg == 0 && byte_access_inline(s)) {
        do_ld1b_inline(s, rt, pg, where, fn);
        return;
    }
    do_mem_zpa(s, rt, pg, gen_access_address(where), dtypes[dtype].msz, nreg + 1, false, fn);
}

void do_st_zpa(const DisasContext* s, int rt, int pg, const AccessAddress& where, unsigned msz, unsigned esz,
               unsigned nreg) {
    SveMemHelper* fn = store_helpers[s->mte_active[0]][big_endian(s)][nreg][msz][esz];
    if (msz == 0 && esz == 0 && nreg == 0 && byte_access_inline(s)) {
        do_st1b_inline(s, rt, pg, where, fn);
        return;
    }
    do_mem_zpa(s, rt, pg, gen_access_address(where), msz, nreg + 1, true, fn);
}

/// Xn|SP + (Xm << msz).
AccessAddress scaled_register_address(int rn, int rm, unsigned msz) { return {rn, rm, msz}; }

/// Xn|SP + imm * the bytes of `vectors` vectors of elements of 2^esz register bytes and 2^msz memory bytes.
AccessAddress vector_offset_address(const DisasContext* s, int rn, int imm, unsigned esz, unsigned msz,
                                    unsigned vectors) {
    return {rn, -1, 0, (int64_t{imm} * (s->vl >> esz) * vectors) << msz};
}

bool trans_ld_zprr(DisasContext* s, const Load& a) {
    if (sve_access_check(s)) {
        do_ld_zpa(s, a.rt, a.pg, scaled_register_address(a.rn, a.rm, dtypes[a.dtype].msz), a.dtype, a.nreg);
    }
    return true;
}

bool trans_ld_zpri(DisasContext* s, const Load& a) {
    if (sve_access_check(s)) {
        const DType t = dtypes[a.dtype];
        do_ld_zpa(s, a.rt, a.pg, vector_offset_address(s, a.rn, a.imm, t.esz, t.msz, a.nreg + 1), a.dtype, a.nreg);
    }
    return true;
}

bool trans_ldff1_zprr(DisasContext* s, const Load& a) {
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        const DType t = dtypes[a.dtype];
        do_mem_zpa(s, a.rt, a.pg, gen_access_address(scaled_register_address(a.rn, a.rm, t.msz)), t.msz, 1, false,
                   fault_load_helpers<true>[s->mte_active[0]][big_endian(s)][a.dtype]);
    }
    return true;
}

bool trans_ldnf1_zpri(DisasContext* s, const Load& a) {
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        const DType t = dtypes[a.dtype];
        do_mem_zpa(s, a.rt, a.pg, gen_access_address(vector_offset_address(s, a.rn, a.imm, t.esz, t.msz, 1)), t.msz, 1,
                   false, fault_load_helpers<false>[s->mte_active[0]][big_endian(s)][a.dtype]);
    }
    return true;
}

/// LD1RQ and LD1RO: a load of the first `bytes` (16 or 32) under the same part of Pg, repeated over the vector.
/// The rest of a vector that is not a multiple of the segment is zero.
void do_ld_replicated(DisasContext* s, const Load& a, TCGv_i64 addr, unsigned bytes) {
    const unsigned msz = a.msz;
    int poff = pred_full_reg_offset(a.pg);
    if (s->vl > int(bytes)) {
        // Only the predicate bits of the first segment may be set.
        const TCGv_i64 bits = tcg_temp_new_i64();
        tcg_gen_ld_i64(bits, cpu_env, poff);
        tcg_gen_extract_i64(bits, bits, 0, bytes);
        tcg_gen_st_i64(bits, cpu_env, pred_scratch_offset());
        tcg_gen_st_i64(tcg_constant_i64(0), cpu_env, pred_scratch_offset() + 8);
        poff = pred_scratch_offset();
    }
    gen_mem_call(load_helpers[s->mte_active[0]][big_endian(s)][msz_dtype(msz)][0], poff, addr,
                 simd_desc(bytes, bytes, mem_data(s, a.rt, false, 1u << msz)));
    const uint32_t zt = vec_full_reg_offset(a.rt);
    const unsigned whole = s->vl / bytes * bytes;
    if (whole > bytes) {
        tcg_gen_gvec_dup_mem(bytes == 16 ? MO_128 : MO_256, zt + bytes, zt, whole - bytes, whole - bytes);
    }
    if (unsigned(s->vl) > whole) {
        tcg_gen_gvec_dup_imm(MO_64, zt + whole, s->vl - whole, s->vl - whole, 0);
    }
}

bool trans_ld1rq_zprr(DisasContext* s, const Load& a) {
    if (sve_access_check(s)) {
        do_ld_replicated(s, a, gen_access_address(scaled_register_address(a.rn, a.rm, a.msz)), 16);
    }
    return true;
}

bool trans_ld1rq_zpri(DisasContext* s, const Load& a) {
    if (sve_access_check(s)) {
        const TCGv_i64 addr = tcg_temp_new_i64();
        tcg_gen_addi_i64(addr, a64_reg_or_sp(a.rn), int64_t{a.imm} * 16);
        do_ld_replicated(s, a, addr, 16);
    }
    return true;
}

bool ld1ro_check(DisasContext* s) {
    sve_mark_nonstreaming(s);
    if (!sve_access_check(s)) {
        return false;
    }
    if (s->vl < 32) {
        gen_undefined_insn(s);
        return false;
    }
    return true;
}

bool trans_ld1ro_zprr(DisasContext* s, const Load& a) {
    if (ld1ro_check(s)) {
        do_ld_replicated(s, a, gen_access_address(scaled_register_address(a.rn, a.rm, a.msz)), 32);
    }
    return true;
}

bool trans_ld1ro_zpri(DisasContext* s, const Load& a) {
    if (ld1ro_check(s)) {
        const TCGv_i64 addr = tcg_temp_new_i64();
        tcg_gen_addi_i64(addr, a64_reg_or_sp(a.rn), int64_t{a.imm} * 32);
        do_ld_replicated(s, a, addr, 32);
    }
    return true;
}

/// The memory operation of each load dtype.
constexpr MemOp dtype_memop(unsigned dtype) {
    const DType t = dtypes[dtype];
    return t.sign ? MemOp(t.msz) | MO_SIGN : MemOp(t.msz);
}

/// LD1R: one element, repeated over the active elements; the inactive ones, and all of them when none is active
/// (no access is made then), are zero.
bool trans_ld1r(DisasContext* s, const Load& a) {
    if (!sve_access_check(s)) {
        return true;
    }
    const DType t = dtypes[a.dtype];
    TCGLabel* over = gen_new_label();
    if (pred_full_reg_size(s) <= 8) {
        const TCGv_i64 bits = tcg_temp_new_i64();
        tcg_gen_ld_i64(bits, cpu_env, pred_full_reg_offset(a.pg));
        const unsigned live = pred_full_reg_size(s) * 8;
        tcg_gen_andi_i64(bits, bits, int64_t(pred_elem_mask[t.esz] & bit_mask(0, live)));
        tcg_gen_brcondi_i64(TCG_COND_EQ, bits, 0, over);
    } else {
        const TCGv_i32 last = tcg_temp_new_i32();
        gen_helper_sve_last_active_element(last, sve_slot_ptr(pred_full_reg_offset(a.pg)), sve_pred_desc(s, t.esz));
        tcg_gen_brcondi_i32(TCG_COND_LT, last, 0, over);
    }
    const TCGv_i64 addr = tcg_temp_new_i64();
    tcg_gen_addi_i64(addr, a64_reg_or_sp(a.rn), int64_t{a.imm} << t.msz);
    const TCGv_i64 clean = gen_a64_mte_check(s, addr, false, true, 1u << t.msz);
    const TCGv_i64 value = tcg_temp_new_i64();
    tcg_gen_zova_ld_i64(value, clean, get_mem_index(s), finalize_memop(s, dtype_memop(a.dtype)));
    tcg_gen_gvec_dup_i64(t.esz, vec_full_reg_offset(a.rt), s->vl, s->vl, value);
    gen_set_label(over);
    tcg_gen_gvec_3_helper(vec_full_reg_offset(a.rt), vec_full_reg_offset(a.rt), pred_full_reg_offset(a.pg), s->vl,
                          s->vl, 0, sve_movz_helpers[t.esz]);
    return true;
}

bool trans_st_zprr(DisasContext* s, const Store& a) {
    if (sve_access_check(s)) {
        do_st_zpa(s, a.rt, a.pg, scaled_register_address(a.rn, a.rm, a.msz), a.msz, a.esz, a.nreg);
    }
    return true;
}

bool trans_st_zpri(DisasContext* s, const Store& a) {
    if (sve_access_check(s)) {
        do_st_zpa(s, a.rt, a.pg, vector_offset_address(s, a.rn, a.imm, a.esz, a.msz, a.nreg + 1), a.msz, a.esz, a.nreg);
    }
    return true;
}

// Fill and spill.

bool trans_ldr_z(DisasContext* s, const Fill& a) {
    if (sve_access_check(s)) {
        gen_sve_fill_spill(s, false, cpu_env, vec_full_reg_offset(a.rt), s->vl, a.rn, int64_t{a.imm} * s->vl);
    }
    return true;
}

bool trans_ldr_p(DisasContext* s, const Fill& a) {
    if (sve_access_check(s)) {
        const unsigned size = pred_full_reg_size(s);
        gen_sve_fill_spill(s, false, cpu_env, pred_full_reg_offset(a.rt), size, a.rn, int64_t{a.imm} * size);
    }
    return true;
}

bool trans_str_z(DisasContext* s, const Fill& a) {
    if (sve_access_check(s)) {
        gen_sve_fill_spill(s, true, cpu_env, vec_full_reg_offset(a.rt), s->vl, a.rn, int64_t{a.imm} * s->vl);
    }
    return true;
}

bool trans_str_p(DisasContext* s, const Fill& a) {
    if (sve_access_check(s)) {
        const unsigned size = pred_full_reg_size(s);
        gen_sve_fill_spill(s, true, cpu_env, pred_full_reg_offset(a.rt), size, a.rn, int64_t{a.imm} * size);
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/sve_mem.decode.inc"

}  // namespace zova
