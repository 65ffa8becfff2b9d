// A64 cryptographic instructions: AES, SHA-1, SHA-2 and SHA-3.

#include "arm/helpers/crypto.h"
#include "arm/translate/a64/simd.h"

namespace zova {
namespace {

#include "arm/translate/a64/crypto.records.inc"

/// XAR is a vector operation of doublewords, rotating by the argument.
inline constexpr ByElementSize<GVecHelper3*> xar3 = {nullptr, nullptr, nullptr,
                                                     vec_tables::helper3<VecMap<uint64_t, VecXorRotate>>};

// AESE, AESD, AESMC and AESIMC in host vectors: the host's rounds with a zero round key are the guest's steps.
// AESMC is the inverse cipher's last round, which undoes the substitution and the row shift, and then the cipher's
// middle round, which does them again and mixes the columns.

void aes_encrypt_step(unsigned, TCGv_vec d, TCGv_vec n) {
    tcg_gen_xor_vec(MO_8, d, d, n);
    tcg_gen_aes_enc_last_vec(d, d, tcg_constant_vec_like(d, MO_64, 0));
}

void aes_decrypt_step(unsigned, TCGv_vec d, TCGv_vec n) {
    tcg_gen_xor_vec(MO_8, d, d, n);
    tcg_gen_aes_dec_last_vec(d, d, tcg_constant_vec_like(d, MO_64, 0));
}

void aes_mix_columns(unsigned, TCGv_vec d, TCGv_vec n) {
    const TCGv_vec zero = tcg_constant_vec_like(d, MO_64, 0);
    tcg_gen_aes_dec_last_vec(d, n, zero);
    tcg_gen_aes_enc_vec(d, d, zero);
}

void aes_inverse_mix_columns(unsigned, TCGv_vec d, TCGv_vec n) { tcg_gen_aes_inv_mix_vec(d, n); }

constexpr TCGVecOpList AES_ROUND_OPS = {TCGOpcode::aes_enc_vec, TCGOpcode::aes_enc_last_vec,
                                        TCGOpcode::aes_dec_last_vec, TCGOpcode::aes_inv_mix_vec};

constexpr GVecGen2 aese_gen{
    .fniv = aes_encrypt_step, .fno = gen_helper_crypto_aese, .opt_opc = AES_ROUND_OPS, .load_dest = true};
constexpr GVecGen2 aesd_gen{.fniv = aes_decrypt_step,
                            .fno = gen_helper_crypto_aese,
                            .opt_opc = AES_ROUND_OPS,
                            .data = CRYPTO_AES_DECRYPT,
                            .load_dest = true};
constexpr GVecGen2 aesmc_gen{.fniv = aes_mix_columns, .fno = gen_helper_crypto_aesmc, .opt_opc = AES_ROUND_OPS};
constexpr GVecGen2 aesimc_gen{.fniv = aes_inverse_mix_columns,
                              .fno = gen_helper_crypto_aesmc,
                              .opt_opc = AES_ROUND_OPS,
                              .data = CRYPTO_AES_DECRYPT};

/// An operation on whole 16-byte registers that may have a host vector form.
bool trans_whole2(DisasContext* s, const Vec& a, const GVecGen2* gen) {
    if (fp_access_check(s)) {
        tcg_gen_gvec_2(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), 16, s->vl, *gen);
    }
    return true;
}

// AESE followed by AESMC of its result, and AESD followed by AESIMC, are one middle round of the host's cipher and
// inverse cipher with a zero round key. Code that encrypts puts each pair back to back on one register.

void aes_encrypt_round(unsigned, TCGv_vec d, TCGv_vec n) {
    tcg_gen_xor_vec(MO_8, d, d, n);
    tcg_gen_aes_enc_vec(d, d, tcg_constant_vec_like(d, MO_64, 0));
}

void aes_decrypt_round(unsigned, TCGv_vec d, TCGv_vec n) {
    tcg_gen_xor_vec(MO_8, d, d, n);
    tcg_gen_aes_dec_vec(d, d, tcg_constant_vec_like(d, MO_64, 0));
}

constexpr GVecGen2 aes_encrypt_round_gen{
    .fniv = aes_encrypt_round, .opt_opc = {TCGOpcode::aes_enc_vec}, .load_dest = true};
constexpr GVecGen2 aes_decrypt_round_gen{
    .fniv = aes_decrypt_round, .opt_opc = {TCGOpcode::aes_dec_vec}, .load_dest = true};

/// AESE and AESD; with the column mixing of their result next, both instructions at once where the host has the
/// round.
bool trans_aes_step(DisasContext* s, const Vec& a, bool decrypt) {
    const GVecGen2& fused = decrypt ? aes_decrypt_round_gen : aes_encrypt_round_gen;
    const uint32_t mix = (decrypt ? 0x4e287800u : 0x4e286800u) | a.rd << 5 | a.rd;  // AESIMC or AESMC Vd, Vd
    if (!tcg_can_emit_vecop_list(fused.opt_opc, TCG_TYPE_V128, 0) || !a64_next_insn_is(s, mix)) {
        return trans_whole2(s, a, decrypt ? &aesd_gen : &aese_gen);
    }
    if (!fp_access_check(s)) {
        return true;
    }
    tcg_gen_gvec_2(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), 16, s->vl, fused);
    // Nothing between the two can trap: the second's access check is the first's.
    a64_take_next_insn(s, mix);
    return true;
}

// SHA256H and SHA256H2: Qd is abcd and Qn efgh for the first, the other way round for the second.

void sha256_first_half(unsigned, TCGv_vec d, TCGv_vec n, TCGv_vec m) { tcg_gen_sha256_rounds_vec(d, d, n, m, true); }

void sha256_second_half(unsigned, TCGv_vec d, TCGv_vec n, TCGv_vec m) { tcg_gen_sha256_rounds_vec(d, n, d, m, false); }

constexpr GVecGen3 sha256h_gen{.fniv = sha256_first_half,
                               .fno = gen_helper_crypto_sha256h,
                               .opt_opc = {TCGOpcode::sha256_rounds_vec},
                               .vece = MO_32,
                               .load_dest = true};
constexpr GVecGen3 sha256h2_gen{.fniv = sha256_second_half,
                                .fno = gen_helper_crypto_sha256h2,
                                .opt_opc = {TCGOpcode::sha256_rounds_vec},
                                .vece = MO_32,
                                .load_dest = true};

// SHA256SU0 Vd, Vn and SHA256SU1 Vd, Vn, Vm: Vd holds the partial words, Vn and Vm the later ones.

void sha256_schedule0(unsigned, TCGv_vec d, TCGv_vec n) { tcg_gen_sha256_schedule0_vec(d, d, n); }

void sha256_schedule1(unsigned, TCGv_vec d, TCGv_vec n, TCGv_vec m) { tcg_gen_sha256_schedule1_vec(d, d, n, m); }

constexpr GVecGen2 sha256su0_gen{.fniv = sha256_schedule0,
                                 .fno = gen_helper_crypto_sha256su0,
                                 .opt_opc = {TCGOpcode::sha256_schedule0_vec},
                                 .vece = MO_32,
                                 .load_dest = true};
constexpr GVecGen3 sha256su1_gen{.fniv = sha256_schedule1,
                                 .fno = gen_helper_crypto_sha256su1,
                                 .opt_opc = {TCGOpcode::sha256_schedule1_vec},
                                 .vece = MO_32,
                                 .load_dest = true};

bool trans_whole3(DisasContext* s, const Vec& a, const GVecGen3* gen) {
    if (fp_access_check(s)) {
        tcg_gen_gvec_3(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), vec_full_reg_offset(a.rm), 16, s->vl,
                       *gen);
    }
    return true;
}

/// The operations work on whole 16-byte registers, whatever their element sizes.
bool trans_crypto2(DisasContext* s, const Vec& a, GVecHelper2* helper, int32_t data) {
    if (fp_access_check(s)) {
        tcg_gen_gvec_2_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), 16, s->vl, data, helper);
    }
    return true;
}

bool trans_crypto3(DisasContext* s, const Vec& a, GVecHelper3* helper, int32_t data) {
    if (fp_access_check(s)) {
        tcg_gen_gvec_3_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), vec_full_reg_offset(a.rm), 16,
                              s->vl, data, helper);
    }
    return true;
}

/// EOR3 and BCAX. `index` holds the third source register.
bool trans_sha3_ternary(DisasContext* s, const Vec& a, GVecHelper4* helper) {
    if (fp_access_check(s)) {
        tcg_gen_gvec_4_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), vec_full_reg_offset(a.rm),
                              vec_full_reg_offset(a.index), 16, s->vl, 0, helper);
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/crypto.decode.inc"

}  // namespace zova
