// The SVE translation framework: the first level of decoding, and the shapes that the group decoders emit with.

#include "arm/translate/a64/sve.h"

#include <bit>

namespace zova {
namespace {

#include "arm/translate/a64/sve.records.inc"

using GroupDecoder = bool(DisasContext*, uint32_t);

// The Group record is not read: the decoder of the group gets the whole word again from s->insn
// and matches its own fields in it. Its result is passed back unchanged, so false still means that
// the word is unallocated.
bool decode_group(DisasContext* s, const Group&, GroupDecoder* decoder) { return decoder(s, s->insn); }

}  // namespace

#include "arm/translate/a64/sve.decode.inc"

// These shapes expand inline through a generic vector function. A failed access check still ends
// in true, because false would tell the decoder that the word is unallocated.
bool gen_sve_gvec_zz(DisasContext* s, GVecGen2Fn* fn, unsigned esz, int rd, int rn) {
    if (sve_access_check(s)) {
        // Operation size and maximum size are both the vector length, so the expansion has no tail
        // to clear. At a vector length of 32, bytes 0 to 31 of the slot are written and the rest
        // of it is left alone.
        fn(esz, vec_full_reg_offset(rd), vec_full_reg_offset(rn), s->vl, s->vl);
    }
    return true;
}

bool gen_sve_gvec_zzz(DisasContext* s, GVecGen3Fn* fn, unsigned esz, int rd, int rn, int rm) {
    if (sve_access_check(s)) {
        fn(esz, vec_full_reg_offset(rd), vec_full_reg_offset(rn), vec_full_reg_offset(rm), s->vl, s->vl);
    }
    return true;
}

bool gen_sve_gvec_zzzz(DisasContext* s, GVecGen4Fn* fn, unsigned esz, int rd, int rn, int rm, int ra) {
    if (sve_access_check(s)) {
        fn(esz, vec_full_reg_offset(rd), vec_full_reg_offset(rn), vec_full_reg_offset(rm), vec_full_reg_offset(ra),
           s->vl, s->vl);
    }
    return true;
}

bool gen_sve_gvec_zzi(DisasContext* s, GVecGen2iFn* fn, unsigned esz, int rd, int rn, int64_t imm) {
    if (sve_access_check(s)) {
        fn(esz, vec_full_reg_offset(rd), vec_full_reg_offset(rn), imm, s->vl, s->vl);
    }
    return true;
}

// The scalar is a 64-bit temporary whatever the element size. The generic expansion uses its low 8
// << esz bits for the elements.
bool gen_sve_gvec_zzs(DisasContext* s, GVecGen2sFn* fn, unsigned esz, int rd, int rn, TCGv_i64 value) {
    if (sve_access_check(s)) {
        fn(esz, vec_full_reg_offset(rd), vec_full_reg_offset(rn), value, s->vl, s->vl);
    }
    return true;
}

// A plain copy does not depend on the element size, so MO_64 serves for vectors of any lane type.
void gen_sve_mov_z(const DisasContext* s, int rd, int rn) {
    tcg_gen_gvec_mov(MO_64, vec_full_reg_offset(rd), vec_full_reg_offset(rn), s->vl, s->vl);
}

void gen_sve_dup_imm(const DisasContext* s, unsigned esz, int rd, uint64_t value) {
    tcg_gen_gvec_dup_imm(esz, vec_full_reg_offset(rd), s->vl, s->vl, value);
}

// The empty helper is rejected before the access check, so that an unallocated form is undefined
// even while SVE is disabled or trapped, instead of raising the SVE trap.
bool gen_sve_zz_ool(DisasContext* s, GVecHelper2* fn, int rd, int rn, int32_t data) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_2_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), s->vl, s->vl, data, fn);
    }
    return true;
}

bool gen_sve_zzz_ool(DisasContext* s, GVecHelper3* fn, int rd, int rn, int rm, int32_t data) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_3_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), vec_full_reg_offset(rm), s->vl, s->vl,
                              data, fn);
    }
    return true;
}

bool gen_sve_zzzz_ool(DisasContext* s, GVecHelper4* fn, int rd, int rn, int rm, int ra, int32_t data) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_4_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), vec_full_reg_offset(rm),
                              vec_full_reg_offset(ra), s->vl, s->vl, data, fn);
    }
    return true;
}

// The predicate takes the third slot, but the sizes in the descriptor stay those of the vector. A
// helper must derive the predicate's extent itself, at one predicate bit per vector byte.
bool gen_sve_zzp_ool(DisasContext* s, GVecHelper3* fn, int rd, int rn, int pg, int32_t data) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_3_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), pred_full_reg_offset(pg), s->vl, s->vl,
                              data, fn);
    }
    return true;
}

bool gen_sve_zzzp_ool(DisasContext* s, GVecHelper4* fn, int rd, int rn, int rm, int pg, int32_t data) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_4_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), vec_full_reg_offset(rm),
                              pred_full_reg_offset(pg), s->vl, s->vl, data, fn);
    }
    return true;
}

// The addend comes second, right after the destination, whereas gen_sve_zzzz_ool passes it last.
// Neither the helper pointer nor the access is checked here.
void gen_sve_zzzzp_ool(const DisasContext* s, GVecHelper5* fn, int rd, int ra, int rn, int rm, int pg, int32_t data) {
    tcg_gen_gvec_5_helper(vec_full_reg_offset(rd), vec_full_reg_offset(ra), vec_full_reg_offset(rn),
                          vec_full_reg_offset(rm), pred_full_reg_offset(pg), s->vl, s->vl, data, fn);
}

bool gen_sve_zzzz_fpst(DisasContext* s, GVecHelper4Ptr* fn, int rd, int rn, int rm, int ra, ARMFPStatusFlavour flavour,
                       int32_t data) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_4_ptr_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), vec_full_reg_offset(rm),
                                  vec_full_reg_offset(ra), fpstatus_ptr(flavour), s->vl, s->vl, data, fn);
    }
    return true;
}

// Halves need a float status of their own, because their flushing to zero is governed by FZ16 and
// not by FZ.
bool gen_sve_zzzz_fpst_esz(DisasContext* s, GVecHelper4Ptr* fn, unsigned esz, int rd, int rn, int rm, int ra,
                           int32_t data) {
    return gen_sve_zzzz_fpst(s, fn, rd, rn, rm, ra, esz == MO_16 ? FP_STATUS_FPCR_HALF : FP_STATUS_FPCR, data);
}

void gen_sve_zzzp_fpst(const DisasContext* s, GVecHelper4Ptr* fn, int rd, int rn, int rm, int pg, unsigned esz,
                       int32_t data) {
    tcg_gen_gvec_4_ptr_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), vec_full_reg_offset(rm),
                              pred_full_reg_offset(pg), fpstatus_ptr_for(MemOp(esz)), s->vl, s->vl, data, fn);
}

// The generic vector calls have no place for a 64-bit scalar argument, so the slot pointers and
// the descriptor are built by hand.
void gen_sve_zzp_scalar(const DisasContext* s, void (*fn)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i64, TCGv_i32), int rd,
                        int rn, int pg, TCGv_i64 value, int32_t data) {
    fn(sve_slot_ptr(vec_full_reg_offset(rd)), sve_slot_ptr(vec_full_reg_offset(rn)),
       sve_slot_ptr(pred_full_reg_offset(pg)), value, sve_simd_desc(s, data));
}

bool gen_sve_reduce_ool(DisasContext* s, SveReduceHelper* fn, int rd, int rn, int pg) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        // The result goes through a temporary, so Zn has been read in full before the destination
        // is written. This matters when rd and rn are the same register.
        const TCGv_i64 result = tcg_temp_new_i64();
        fn(result, sve_slot_ptr(vec_full_reg_offset(rn)), sve_slot_ptr(pred_full_reg_offset(pg)), sve_simd_desc(s, 0));
        write_fp_dreg(s, rd, result);
    }
    return true;
}

// The bits are taken without shifting: for a word of 0x80000002, cpu_NF gets the whole word,
// cpu_ZF gets 2 and cpu_CF gets 0.
void gen_sve_pred_flags(TCGv_i32 flags) {
    // Translation forgets the form after each SVE instruction, so only the CPU state's is set here.
    tcg_gen_movi_i32(cpu_nzcv_form, NZCV_FLAGS);
    tcg_gen_mov_i32(cpu_NF, flags);
    tcg_gen_andi_i32(cpu_ZF, flags, 2);
    tcg_gen_andi_i32(cpu_CF, flags, 1);
    tcg_gen_movi_i32(cpu_VF, 0);
}

void gen_sve_pred_test_word(TCGv_i64 d, TCGv_i64 g) {
    const TCGv_i32 flags = tcg_temp_new_i32();
    gen_helper_sve_predtest1(flags, d, g);
    gen_sve_pred_flags(flags);
}

void gen_sve_pred_test(uint32_t d_offset, uint32_t g_offset, unsigned words) {
    const TCGv_i32 flags = tcg_temp_new_i32();
    gen_helper_sve_predtest(flags, sve_slot_ptr(d_offset), sve_slot_ptr(g_offset), tcg_constant_i32(int32_t(words)));
    gen_sve_pred_flags(flags);
}

void gen_sve_pred_test_regs(const DisasContext* s, int pd, int pg) {
    const uint32_t size = pred_gvec_reg_size(s);
    // Vector lengths up to 64 bytes fit one predicate word, tested without passing pointers. At 80
    // bytes the predicate has 10 live bytes, rounded up to 16, which makes two words. Whole words
    // are tested, so Pg must hold zeros beyond the live bits, as gen_sve_pred_set leaves them.
    if (size == 8) {
        const TCGv_i64 d = tcg_temp_new_i64(), g = tcg_temp_new_i64();
        tcg_gen_ld_i64(d, cpu_env, pred_full_reg_offset(pd));
        tcg_gen_ld_i64(g, cpu_env, pred_full_reg_offset(pg));
        gen_sve_pred_test_word(d, g);
    } else {
        gen_sve_pred_test(pred_full_reg_offset(pd), pred_full_reg_offset(pg), size / 8);
    }
}

// A fixed count that does not fit gives 0 and is not clamped. With vl = 32 and esz = 2 there are 8
// elements: pattern 8 gives 8, pattern 9 asks for 16 and gives 0, and pattern 30 gives 6. With 12
// elements, pattern 0 gives 8.
unsigned sve_pred_count_for_pattern(unsigned vl, unsigned pattern, unsigned esz) {
    const unsigned elements = vl >> esz;
    switch (pattern) {
    case 0: return elements == 0 ? 0 : std::bit_floor(elements);
    case 1 ... 8: return elements >= pattern ? pattern : 0;
    case 9 ... 13: {
        const unsigned count = 16u << (pattern - 9);
        return elements >= count ? count : 0;
    }
    case 29: return elements - elements % 4;
    case 30: return elements - elements % 3;
    case 31: return elements;
    default: return 0;
    }
}

// The vector length is known during translation, so the predicate and its flags are computed here
// and emitted as constants. The caller makes the access check.
void gen_sve_pred_set(const DisasContext* s, int pd, unsigned esz, unsigned count, bool set_flags) {
    // Bits of the live elements, as words; those beyond the vector stay zero.
    uint64_t words[SVE_PRED_MAX_WORDS] = {};
    uint64_t all[SVE_PRED_MAX_WORDS] = {};
    const unsigned elements = s->vl >> esz;
    for (unsigned i = 0; i < elements; i++) {
        // An element is represented by the lowest of its 1 << esz predicate bits: element 3 of
        // words is bit 12, and bits 13 to 15 stay zero.
        const unsigned bit = i << esz;
        (i < count ? words : all)[bit / 64] |= uint64_t{1} << (bit % 64);
        all[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    // The full maximum length is stored, not just the live part, so no stale bits survive above
    // the vector.
    for (unsigned i = 0; i < SVE_PRED_MAX_WORDS; i++) {
        tcg_gen_st_i64(tcg_constant_i64(int64_t(words[i])), cpu_env, pred_full_reg_offset(pd) + 8 * i);
    }
    if (set_flags) {
        uint32_t flags = PREDTEST_INIT;
        // The flags word is threaded from the lowest word to the highest, since N depends on the
        // first active element and C on the last.
        for (unsigned i = 0; i < SVE_PRED_MAX_WORDS; i++) {
            flags = predtest_word_fwd(words[i], all[i], flags);
        }
        gen_sve_pred_flags(tcg_constant_i32(int32_t(flags)));
    }
}

}  // namespace zova
