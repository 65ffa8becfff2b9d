// Run-time helpers of pointer authentication: signing, authenticating and stripping pointers, and the generic code.

#include "arm/helpers/pauth.h"

#include <utility>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/mmu_index.h"
#include "arm/cpu/syndrome.h"
#include "arm/cpu/tb_flags.h"
#include "arm/helpers/pauth_code.h"
#include "base/util/bitfield.h"
#include "jit/exec/cpu_loop.h"

namespace zova {
namespace {

enum class PointerKind { Instruction, Data };

uint64_t pauth_computepac(const ARMCPUState* env, uint64_t data, uint64_t modifier, const ARMPACKey& key) {
    if (cpu_isar_feature(aa64_pauth_architected, env)) {
        return env_archcpu(env)->pauth_codes.architected(data, modifier, key.hi, key.lo);
    }
    return pauth_computepac_impdef(data, modifier, key.lo, key.hi);
}

/// The stage 1 regime of the current level, and the level whose SCTLR and TCR govern it. The index is the one that
/// the running block was translated for, which every change of the level, of PSTATE.PAN and of HCR_EL2 rebuilds.
struct PauthRegime {
    ARMMMUIdx stage1;
    int el;
};

PauthRegime pauth_regime(const ARMCPUState* env) {
    const ARMMMUIdx stage1 = arm_stage1_of_mmu_idx(core_to_aa64_mmu_idx(arm_cpu_mmu_index(env)));
    return {stage1, regime_el(env, stage1)};
}

/// Where a pointer's code goes: bits top-1 to bot, but for bit 55.
struct CodeField {
    unsigned bot;
    unsigned top;

    uint64_t mask() const { return bit_mask(bot, top - bot); }
    bool tbi() const { return top == 56; }
};

/// The field follows from the regime, its TCR, the kind and bit 55 alone, so it is worked out again only when one of
/// them changes.
CodeField pauth_code_field(const ARMCPUState* env, PauthRegime regime, uint64_t ptr, PointerKind kind) {
    const uint64_t tcr = env->sysregs.tcr_el[regime.el];
    const bool data = kind == PointerKind::Data;
    PauthFieldCache::Entry& known = env_archcpu(env)->pauth_fields.entries[data][extract64(ptr, 55, 1)];
    if (!known.valid || known.regime != regime.stage1 || known.tcr != tcr) {
        const VARangeParams param = aa64_va_range_params(env, ptr, regime.stage1, data);
        known = {true, regime.stage1, tcr, 64u - param.tsz, param.tbi ? 56u : 64u};
    }
    return {known.bot, known.top};
}

/// `ptr` with its code replaced by copies of bit 55.
uint64_t pauth_original_ptr(uint64_t ptr, CodeField field) {
    const uint64_t extension = sextract64(ptr, 55, 1);
    return (ptr & ~field.mask()) | (extension & field.mask());
}

uint64_t pauth_addpac(const ARMCPUState* env, PauthRegime regime, uint64_t ptr, uint64_t modifier, const ARMPACKey& key,
                      PointerKind kind) {
    const CodeField field = pauth_code_field(env, regime, ptr, kind);
    const uint64_t mask = field.mask();

    const uint64_t extension = sextract64(ptr, field.tbi() ? 55 : 63, 1);
    const uint64_t ext_ptr = (ptr & ~mask) | (extension & mask);
    uint64_t pac = pauth_computepac(env, ext_ptr, modifier, key);

    // A pointer that is not canonical gets a code that cannot authenticate.
    const int64_t extension_bits = sextract64(ptr, field.bot, field.top - field.bot);
    if (extension_bits != 0 && extension_bits != -1) {
        pac ^= uint64_t{1} << (field.top - 2);
    }

    constexpr uint64_t BIT55 = uint64_t{1} << 55;
    const uint64_t code_mask = mask & ~BIT55;
    return (ptr & ~mask) | (pac & code_mask) | (extension & BIT55);
}

uint64_t pauth_auth(const ARMCPUState* env, PauthRegime regime, uint64_t ptr, uint64_t modifier, const ARMPACKey& key,
                    PointerKind kind, unsigned key_number) {
    const CodeField field = pauth_code_field(env, regime, ptr, kind);
    const uint64_t orig = pauth_original_ptr(ptr, field);
    const uint64_t pac = pauth_computepac(env, orig, modifier, key);

    constexpr uint64_t BIT55 = uint64_t{1} << 55;
    if ((pac ^ ptr) & field.mask() & ~BIT55) {
        // No exception now: the corrupted pointer faults when it is used.
        const uint64_t error_code = (key_number << 1) | (key_number ^ 1);
        return deposit64(orig, field.top - 3, 2, error_code);
    }
    return orig;
}

uint64_t pauth_strip(const ARMCPUState* env, uint64_t ptr, PointerKind kind) {
    return pauth_original_ptr(ptr, pauth_code_field(env, pauth_regime(env), ptr, kind));
}

[[noreturn]] void pauth_trap(ARMCPUState* env, int target_el, uintptr_t retaddr) {
    raise_exception_restoring_pc(env, EXCP_UDEF, syn_pac_trap(), target_el, retaddr);
}

void pauth_check_trap(ARMCPUState* env, int el, uintptr_t retaddr) {
    if (const int target_el = pauth_trap_el(env, el)) {
        pauth_trap(env, target_el, retaddr);
    }
}

/// The common entry: false when the key is disabled in the regime's SCTLR and the pointer passes unchanged. Traps do
/// not return.
bool pauth_key_enabled(ARMCPUState* env, PauthRegime regime, uint64_t enable_bit, uintptr_t retaddr) {
    if (!(env->sysregs.sctlr_el[regime.el] & enable_bit)) {
        return false;
    }
    if (retaddr != 0) {
        pauth_check_trap(env, arm_current_el(env), retaddr);
    }
    return true;
}

/// The PAC and AUT helpers: nothing happens while the key is disabled. A retaddr of 0 says that the block was
/// translated where they cannot trap, and the check is left out.
uint64_t pauth_sign(ARMCPUState* env, uint64_t ptr, uint64_t modifier, uint64_t enable_bit, const ARMPACKey& key,
                    PointerKind kind, uintptr_t retaddr) {
    const PauthRegime regime = pauth_regime(env);
    if (!pauth_key_enabled(env, regime, enable_bit, retaddr)) {
        return ptr;
    }
    return pauth_addpac(env, regime, ptr, modifier, key, kind);
}

uint64_t pauth_authenticate(ARMCPUState* env, uint64_t ptr, uint64_t modifier, uint64_t enable_bit,
                            const ARMPACKey& key, PointerKind kind, unsigned key_number, uintptr_t retaddr) {
    const PauthRegime regime = pauth_regime(env);
    if (!pauth_key_enabled(env, regime, enable_bit, retaddr)) {
        return ptr;
    }
    return pauth_auth(env, regime, ptr, modifier, key, kind, key_number);
}

}  // namespace

PauthEmitter* pauth_emitter(PauthEmitter* helper, bool traps) {
    static constexpr std::pair<PauthEmitter*, PauthEmitter*> forms[] = {
        {gen_helper_pacia, gen_helper_pacia_untrapped}, {gen_helper_pacib, gen_helper_pacib_untrapped},
        {gen_helper_pacda, gen_helper_pacda_untrapped}, {gen_helper_pacdb, gen_helper_pacdb_untrapped},
        {gen_helper_autia, gen_helper_autia_untrapped}, {gen_helper_autib, gen_helper_autib_untrapped},
        {gen_helper_autda, gen_helper_autda_untrapped}, {gen_helper_autdb, gen_helper_autdb_untrapped},
    };
    if (!traps) {
        for (const auto& [trapping, untrapped] : forms) {
            if (helper == trapping) {
                return untrapped;
            }
        }
    }
    return helper;
}

uint64_t helper_pacia(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign(env, ptr, modifier, SCTLR_ENIA, env->keys.apia, PointerKind::Instruction, HOST_RETURN_ADDRESS());
}

uint64_t helper_pacib(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign(env, ptr, modifier, SCTLR_ENIB, env->keys.apib, PointerKind::Instruction, HOST_RETURN_ADDRESS());
}

uint64_t helper_pacda(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign(env, ptr, modifier, SCTLR_ENDA, env->keys.apda, PointerKind::Data, HOST_RETURN_ADDRESS());
}

uint64_t helper_pacdb(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign(env, ptr, modifier, SCTLR_ENDB, env->keys.apdb, PointerKind::Data, HOST_RETURN_ADDRESS());
}

uint64_t helper_pacga(ARMCPUState* env, uint64_t value, uint64_t modifier) {
    pauth_check_trap(env, arm_current_el(env), HOST_RETURN_ADDRESS());
    return pauth_computepac(env, value, modifier, env->keys.apga) & ~uint64_t{0xffffffff};
}

uint64_t helper_autia(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate(env, ptr, modifier, SCTLR_ENIA, env->keys.apia, PointerKind::Instruction, 0,
                              HOST_RETURN_ADDRESS());
}

uint64_t helper_autib(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate(env, ptr, modifier, SCTLR_ENIB, env->keys.apib, PointerKind::Instruction, 1,
                              HOST_RETURN_ADDRESS());
}

uint64_t helper_autda(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate(env, ptr, modifier, SCTLR_ENDA, env->keys.apda, PointerKind::Data, 0,
                              HOST_RETURN_ADDRESS());
}

uint64_t helper_autdb(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate(env, ptr, modifier, SCTLR_ENDB, env->keys.apdb, PointerKind::Data, 1,
                              HOST_RETURN_ADDRESS());
}

uint64_t helper_pacia_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign(env, ptr, modifier, SCTLR_ENIA, env->keys.apia, PointerKind::Instruction, 0);
}

uint64_t helper_pacib_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign(env, ptr, modifier, SCTLR_ENIB, env->keys.apib, PointerKind::Instruction, 0);
}

uint64_t helper_pacda_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign(env, ptr, modifier, SCTLR_ENDA, env->keys.apda, PointerKind::Data, 0);
}

uint64_t helper_pacdb_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign(env, ptr, modifier, SCTLR_ENDB, env->keys.apdb, PointerKind::Data, 0);
}

uint64_t helper_autia_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate(env, ptr, modifier, SCTLR_ENIA, env->keys.apia, PointerKind::Instruction, 0, 0);
}

uint64_t helper_autib_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate(env, ptr, modifier, SCTLR_ENIB, env->keys.apib, PointerKind::Instruction, 1, 0);
}

uint64_t helper_autda_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate(env, ptr, modifier, SCTLR_ENDA, env->keys.apda, PointerKind::Data, 0, 0);
}

uint64_t helper_autdb_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate(env, ptr, modifier, SCTLR_ENDB, env->keys.apdb, PointerKind::Data, 1, 0);
}

uint64_t helper_xpaci(ARMCPUState* env, uint64_t ptr) { return pauth_strip(env, ptr, PointerKind::Instruction); }

uint64_t helper_xpacd(ARMCPUState* env, uint64_t ptr) { return pauth_strip(env, ptr, PointerKind::Data); }

}  // namespace zova
