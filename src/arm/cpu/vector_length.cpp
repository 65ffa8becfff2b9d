// SVE and SME vector lengths and traps, narrowing the registers when a length shrinks, and streaming mode.

#include "arm/cpu/vector_length.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/psr.h"

namespace zova {
namespace {

/// EL1's controls apply at EL0 and EL1 unless those run under a host kernel.
bool el1_controls_apply(const ARMCPUState* env, int el) { return el <= 1 && !el_in_host_regime(env, el); }

enum class VectorUnit { Sve, Sme };

int vector_trap_el(const ARMCPUState* env, int el, VectorUnit unit) {
    const bool sme = unit == VectorUnit::Sme;
    const BitField& enable = sme ? CPACR_SMEN : CPACR_ZEN;
    if (el1_controls_apply(env, el) && cpacr_field_denies(enable.get(env->sysregs.cpacr_el1), el > 0)) {
        return 1;
    }
    if (el <= 2 && arm_is_el2_enabled(env)) {
        const uint64_t hcr = env->sysregs.hcr_el2;
        const uint64_t cptr = env->sysregs.cptr_el[2];
        if (hcr & HCR_E2H) {
            const uint64_t field = enable.get(cptr);
            if (field == 0 || field == 2 || (field == 1 && el == 0 && (hcr & HCR_TGE))) {
                return 2;
            }
        } else if (cptr & (sme ? CPTR_TSM : CPTR_TZ)) {
            return 2;
        }
    }
    if (arm_feature(env, ARM_FEATURE_EL3) && !(env->sysregs.cptr_el[3] & (sme ? CPTR_ESM : CPTR_EZ))) {
        return 3;
    }
    return 0;
}

/// The longest vector that the registers hold on this CPU, in either mode.
unsigned max_vq(const ARMCPU* cpu) {
    const unsigned sme_max = cpu->sme_lengths.map ? 32 - std::countl_zero(cpu->sme_lengths.map) : 0;
    return std::max(cpu->sve_max_vq, sme_max);
}

}  // namespace

uint32_t sve_vqm1_for_el_sm(const ARMCPUState* env, int el, bool sm) {
    const ARMCPU* cpu = env_archcpu(env);
    const uint32_t map = sm ? cpu->sme_lengths.map : cpu->sve_lengths.map;
    const uint64_t* cr = sm ? env->vfp.smcr_el : env->vfp.zcr_el;

    uint32_t len = ARM_MAX_VQ - 1;
    if (el1_controls_apply(env, el)) {
        len = VECTOR_CR_LEN.get(cr[1]);
    }
    // EL2's control applies only where EL2 is enabled: not to Secure EL1 and EL0 without Secure EL2.
    if (el <= 2 && arm_is_el2_enabled(env)) {
        len = std::min<uint32_t>(len, VECTOR_CR_LEN.get(cr[2]));
    }
    if (arm_feature(env, ARM_FEATURE_EL3)) {
        len = std::min<uint32_t>(len, VECTOR_CR_LEN.get(cr[3]));
    }
    const uint32_t allowed = map & ((2u << len) - 1);
    if (allowed) {
        return 31 - std::countl_zero(allowed);
    }
    // The normal lengths always include 128 bits; streaming ones may all be longer than asked for.
    assert(sm && "sm");
    return std::countr_zero(cpu->sme_lengths.map);
}

uint32_t sve_vqm1_current_sm(const ARMCPUState* env, int el) {
    return sve_vqm1_for_el_sm(env, el, env->svcr & SVCR_SM);
}

uint32_t sve_vqm1_if_enabled(const ARMCPUState* env, int el, bool sm) {
    if ((sm && sme_trap_el(env, el)) || sve_trap_el(env, el)) {
        return 0;
    }
    return sve_vqm1_for_el_sm(env, el, sm);
}

int sve_trap_el(const ARMCPUState* env, int el) { return vector_trap_el(env, el, VectorUnit::Sve); }

int sme_trap_el(const ARMCPUState* env, int el) { return vector_trap_el(env, el, VectorUnit::Sme); }

bool sme_full_a64_allowed(const ARMCPUState* env, int el) {
    if (!cpu_isar_feature(aa64_sme_fa64, env)) {
        return false;
    }
    if (el1_controls_apply(env, el) && !(env->vfp.smcr_el[1] & SMCR_FA64)) {
        return false;
    }
    if (el <= 2 && arm_is_el2_enabled(env) && !(env->vfp.smcr_el[2] & SMCR_FA64)) {
        return false;
    }
    return !arm_feature(env, ARM_FEATURE_EL3) || (env->vfp.smcr_el[3] & SMCR_FA64);
}

void aarch64_sve_narrow_vq(ARMCPUState* env, unsigned vq) {
    // Streaming vectors can be longer than any SVE one.
    assert(vq >= 1 && vq <= ARM_MAX_VQ && "vq >= 1 && vq <= ARM_MAX_VQ");
    assert(vq <= max_vq(env_archcpu(env)) && "vq <= the longest vector");

    // Every exception return to a shorter length comes here, and most find nothing to clear.
    if (env->vfp.sve_high_clear) {
        return;
    }
    for (ARMVectorReg& z : env->vfp.zregs) {
        std::fill(std::begin(z.d) + 2 * vq, std::end(z.d), 0);
    }
    const unsigned word = vq / 4;
    const uint64_t keep = vq % 4 ? (uint64_t{1} << (vq % 4 * 16)) - 1 : 0;
    for (ARMPredicateReg& p : env->vfp.pregs) {
        if (word < std::size(p.p)) {
            p.p[word] &= keep;
            std::fill(std::begin(p.p) + word + 1, std::end(p.p), 0);
        }
    }
    env->vfp.sve_high_clear = vq == 1;
}

namespace {

/// What sve_adjust_on_el_change() does, beside narrowing to a length.
constexpr uint32_t ADJUST_CLEAR = ~uint32_t{0};

uint32_t adjustment_on_el_change(const ARMCPUState* env, int old_el, int new_el, bool el0_a64) {
    // Where FP traps, the registers are not reachable and so not narrowed.
    if (fp_exception_el(env, old_el) || fp_exception_el(env, new_el)) {
        return 0;
    }
    const bool old_a64 = old_el ? arm_el_is_aa64(env, old_el) : el0_a64;
    const bool new_a64 = new_el ? arm_el_is_aa64(env, new_el) : el0_a64;
    const bool streaming = env->svcr & SVCR_SM;

    if (old_a64 != new_a64 && streaming) {
        return ADJUST_CLEAR;
    }
    const uint32_t old_len = old_a64 ? sve_vqm1_if_enabled(env, old_el, streaming) : 0;
    const uint32_t new_len = new_a64 ? sve_vqm1_if_enabled(env, new_el, streaming) : 0;
    return new_len < old_len ? new_len + 1 : 0;
}

}  // namespace

/// What a change between two levels does depends on the system registers and SVCR alone, so it is worked out again
/// only where a key was rebuilt after a change of those, as the keys kept for the levels are (see el_keys).
void sve_adjust_on_el_change(ARMCPUState* env, int old_el, int new_el, bool el0_a64) {
    if (!cpu_isar_feature(aa64_sve, env)) {
        return;
    }
    auto& kept = env->el_keys.adjust[old_el][new_el][el0_a64];
    if (kept.built != env->el_keys.generation + 1 || kept.svcr != env->svcr) {
        kept = {env->el_keys.generation + 1, env->svcr, adjustment_on_el_change(env, old_el, new_el, el0_a64)};
    }
    if (kept.action == ADJUST_CLEAR) {
        arm_clear_sve_state(env);
    } else if (kept.action) {
        aarch64_sve_narrow_vq(env, kept.action);
    }
}

void arm_clear_sve_state(ARMCPUState* env) {
    std::memset(env->vfp.zregs, 0, sizeof(env->vfp.zregs));
    std::memset(env->vfp.pregs, 0, sizeof(env->vfp.pregs));
    env->vfp.sve_high_clear = true;
    // FPCR keeps the guest's rounding and flush modes; FPSR reads as the architecture's reset of this state leaves it.
    constexpr uint32_t FPSR_AFTER_CLEAR = 0x0800009f;
    vfp_write_fpsr(env, FPSR_AFTER_CLEAR);
}

void helper_set_pstate_sm(ARMCPUState* env, uint32_t value) {
    if (!(env->svcr & SVCR_SM) == !value) {
        return;
    }
    env->svcr ^= SVCR_SM;
    arm_clear_sve_state(env);
}

void helper_set_pstate_za(ARMCPUState* env, uint32_t value) {
    if (!(env->svcr & SVCR_ZA) == !value) {
        return;
    }
    env->svcr ^= SVCR_ZA;
    if (value) {
        std::memset(env->zarray, 0, sizeof(env->zarray));
    }
}

}  // namespace zova
