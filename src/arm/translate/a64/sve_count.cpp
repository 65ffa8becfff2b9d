// SVE element counts, indices, addresses, stack allocation and immediates.

#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_count.records.inc"

/// The SME forms read the streaming vector length, and need SME enabled rather than SVE.
bool stack_access_check(DisasContext* s, bool sme) { return sme ? sme_enabled_check(s) : sve_access_check(s); }

/// ADDVL, ADDPL, ADDSVL and ADDSPL: Xd|SP = Xn|SP + imm * the vector or predicate length.
bool trans_addvl(DisasContext* s, const Stack& a) {
    if (stack_access_check(s, a.sme)) {
        const int length = a.sme ? s->svl : s->vl;
        tcg_gen_addi_i64(a64_reg_or_sp(a.rd), a64_reg_or_sp(a.rn), int64_t{a.imm} * length / (a.pl ? 8 : 1));
    }
    return true;
}

/// RDVL and RDSVL: Xd = imm * the length.
bool trans_rdvl(DisasContext* s, const Stack& a) {
    if (stack_access_check(s, a.sme)) {
        const int length = a.sme ? s->svl : s->vl;
        tcg_gen_movi_i64(a64_reg_or_zero(a.rd), int64_t{a.imm} * length);
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/sve_count.decode.inc"

}  // namespace zova
