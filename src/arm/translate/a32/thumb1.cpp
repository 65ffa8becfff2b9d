// The BL and BLX of Thumb-1 cores as two 16-bit halves: the prefix leaves the upper part of the offset in LR, and
// the suffix branches from there and links.

#include "arm/cpu/cpu.h"
#include "arm/translate/a32/translate_a32.h"

namespace zova {
namespace {

#include "arm/translate/a32/thumb1.records.inc"

bool trans_BL_BLX_prefix(DisasContext* s, const Thumb1Prefix& a) {
    assert(!dc_has(s, ARM_FEATURE_THUMB2));
    tcg_gen_addi_i32(cpu_R[14], cpu_R[15], pc_displacement(s, 4 + (int64_t(a.imm) << 12)));
    return true;
}

/// The interworking branch to `target`, after LR has become the return address.
void gen_suffix_branch(DisasContext* s, TCGv_i32 target, bool thumb) {
    tcg_gen_addi_i32(cpu_R[14], cpu_R[15], pc_displacement(s, curr_insn_len(s)));
    tcg_gen_ori_i32(cpu_R[14], cpu_R[14], 1);
    tcg_gen_st8_i32(tcg_constant_i32(thumb), cpu_env, offsetof(ARMCPUState, thumb));
    tcg_gen_andi_i32(cpu_R[15], target, thumb ? ~1u : ~3u);
    s->pc_save = PC_UNKNOWN;
    s->jump_type = DISAS_JUMP;
}

bool trans_BL_suffix(DisasContext* s, const Thumb1Suffix& a) {
    assert(!dc_has(s, ARM_FEATURE_THUMB2));
    const TCGv_i32 target = tcg_temp_new_i32();
    tcg_gen_addi_i32(target, cpu_R[14], (a.imm << 1) | 1);
    gen_suffix_branch(s, target, true);
    return true;
}

bool trans_BLX_suffix(DisasContext* s, const Thumb1Suffix& a) {
    assert(!dc_has(s, ARM_FEATURE_THUMB2));
    const TCGv_i32 target = tcg_temp_new_i32();
    tcg_gen_addi_i32(target, cpu_R[14], a.imm << 1);
    tcg_gen_andi_i32(target, target, ~3u);
    gen_suffix_branch(s, target, false);
    return true;
}

}  // namespace

#include "arm/translate/a32/thumb1.decode.inc"

}  // namespace zova
