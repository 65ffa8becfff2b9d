// Run-time helpers of pointer authentication: signing, authenticating and stripping pointers, and the generic code.

#include "arm/helpers/pauth.h"

#include <optional>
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

// The helpers run at every signed call and return of a guest kernel that signs its return addresses, so each is one
// function whose common way calls nothing: the regime, the field of the code and the code itself come from small
// caches of the CPU's, and only their misses go out of line.

[[gnu::noinline]] uint64_t pauth_computepac_impdef_of(uint64_t data, uint64_t modifier, const ARMPACKey& key) {
    return pauth_computepac_impdef(data, modifier, key.lo, key.hi);
}

[[gnu::always_inline]] inline uint64_t pauth_computepac(const ARMCPUState* env, uint64_t data, uint64_t modifier,
                                                        const ARMPACKey& key) {
    if (cpu_isar_feature(aa64_pauth_architected, env)) [[likely]] {
        return env_archcpu(env)->pauth_codes.architected(data, modifier, key.hi, key.lo);
    }
    return pauth_computepac_impdef_of(data, modifier, key);
}

/// The stage 1 regime of the current level, and the level whose SCTLR and TCR govern it. The index is the one that
/// the running block was translated for, which every change of the level, of PSTATE.PAN and of HCR_EL2 rebuilds.
struct PauthRegime {
    ARMMMUIdx stage1;
    int el;
    int core_index;
};

[[gnu::noinline]] PauthRegime pauth_regime_of(const ARMCPUState* env, int core_index) {
    const ARMMMUIdx stage1 = arm_stage1_of_mmu_idx(core_to_aa64_mmu_idx(core_index));
    const PauthRegime regime{stage1, regime_el(env, stage1), core_index};
    // The level of EL0's own regime also follows the security state under an AArch32 EL3, so it is not kept.
    if (stage1 != ARMMMUIdx_Stage1_E0) {
        env_archcpu(env)->pauth_fields.regime = {core_index, stage1, regime.el};
    }
    return regime;
}

[[gnu::always_inline]] inline PauthRegime pauth_regime(const ARMCPUState* env) {
    const int core_index = arm_cpu_mmu_index(env);
    const PauthFieldCache::Regime& known = env_archcpu(env)->pauth_fields.regime;
    if (known.core_index == core_index) [[likely]] {
        return {ARMMMUIdx(known.stage1), known.el, core_index};
    }
    return pauth_regime_of(env, core_index);
}

/// Where a pointer's code goes: bits top-1 to bot, but for bit 55.
struct CodeField {
    unsigned bot;
    unsigned top;

    uint64_t mask() const { return bit_mask(bot, top - bot); }
    bool tbi() const { return top == 56; }
};

[[gnu::noinline]] CodeField pauth_code_field_of(const ARMCPUState* env, PauthRegime regime, uint64_t ptr, bool data,
                                                uint64_t tcr, PauthFieldCache::Entry& known) {
    const VARangeParams param = aa64_va_range_params(env, ptr, regime.stage1, data);
    known = {true, regime.stage1, tcr, 64u - param.tsz, param.tbi ? 56u : 64u};
    return {known.bot, known.top};
}

/// The field follows from the regime, its TCR, the kind and bit 55 alone, so it is worked out again only when one of
/// them changes.
template <PointerKind kind>
[[gnu::always_inline]] inline CodeField pauth_code_field(const ARMCPUState* env, PauthRegime regime, uint64_t ptr) {
    const uint64_t tcr = env->sysregs.tcr_el[regime.el];
    constexpr bool data = kind == PointerKind::Data;
    PauthFieldCache::Entry& known = env_archcpu(env)->pauth_fields.entries[data][extract64(ptr, 55, 1)];
    if (known.valid && known.regime == regime.stage1 && known.tcr == tcr) [[likely]] {
        return {known.bot, known.top};
    }
    return pauth_code_field_of(env, regime, ptr, data, tcr, known);
}

/// `ptr` with its code replaced by copies of bit 55.
uint64_t pauth_original_ptr(uint64_t ptr, CodeField field) {
    const uint64_t extension = sextract64(ptr, 55, 1);
    return (ptr & ~field.mask()) | (extension & field.mask());
}

/// `canonical` says whether `ptr` was, so that its code authenticates.
template <PointerKind kind>
[[gnu::always_inline]] inline uint64_t pauth_addpac(const ARMCPUState* env, PauthRegime regime, uint64_t ptr,
                                                    uint64_t modifier, const ARMPACKey& key, bool& canonical) {
    const CodeField field = pauth_code_field<kind>(env, regime, ptr);
    const uint64_t mask = field.mask();

    const uint64_t extension = sextract64(ptr, field.tbi() ? 55 : 63, 1);
    const uint64_t ext_ptr = (ptr & ~mask) | (extension & mask);
    uint64_t pac = pauth_computepac(env, ext_ptr, modifier, key);

    // A pointer that is not canonical gets a code that cannot authenticate.
    const int64_t extension_bits = sextract64(ptr, field.bot, field.top - field.bot);
    canonical = extension_bits == 0 || extension_bits == -1;
    if (!canonical) {
        pac ^= uint64_t{1} << (field.top - 2);
    }

    constexpr uint64_t BIT55 = uint64_t{1} << 55;
    const uint64_t code_mask = mask & ~BIT55;
    return (ptr & ~mask) | (pac & code_mask) | (extension & BIT55);
}

[[gnu::noinline]] uint64_t pauth_auth_failed(uint64_t orig, CodeField field, unsigned key_number) {
    // No exception now: the corrupted pointer faults when it is used.
    const uint64_t error_code = (key_number << 1) | (key_number ^ 1);
    return deposit64(orig, field.top - 3, 2, error_code);
}

/// `passed` says whether the code was the pointer's.
template <PointerKind kind>
[[gnu::always_inline]] inline uint64_t pauth_auth(const ARMCPUState* env, PauthRegime regime, uint64_t ptr,
                                                  uint64_t modifier, const ARMPACKey& key, unsigned key_number,
                                                  bool& passed) {
    const CodeField field = pauth_code_field<kind>(env, regime, ptr);
    const uint64_t orig = pauth_original_ptr(ptr, field);
    const uint64_t pac = pauth_computepac(env, orig, modifier, key);

    constexpr uint64_t BIT55 = uint64_t{1} << 55;
    passed = ((pac ^ ptr) & field.mask() & ~BIT55) == 0;
    if (!passed) [[unlikely]] {
        return pauth_auth_failed(orig, field, key_number);
    }
    return orig;
}

template <PointerKind kind>
uint64_t pauth_strip(const ARMCPUState* env, uint64_t ptr) {
    return pauth_original_ptr(ptr, pauth_code_field<kind>(env, pauth_regime(env), ptr));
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
[[gnu::always_inline]] inline bool pauth_key_enabled(ARMCPUState* env, PauthRegime regime, uint64_t enable_bit,
                                                     uintptr_t retaddr) {
    if (!(env->sysregs.sctlr_el[regime.el] & enable_bit)) {
        return false;
    }
    if (retaddr != 0) {
        pauth_check_trap(env, arm_current_el(env), retaddr);
    }
    return true;
}

/// The keys, as the PAC and AUT helpers take them.
enum class PauthKey { IA, IB, DA, DB };

template <PauthKey key>
constexpr PointerKind KIND_OF =
    key == PauthKey::IA || key == PauthKey::IB ? PointerKind::Instruction : PointerKind::Data;
template <PauthKey key>
constexpr unsigned NUMBER_OF = key == PauthKey::IB || key == PauthKey::DB ? 1 : 0;
template <PauthKey key>
constexpr uint64_t ENABLE_OF = key == PauthKey::IA   ? SCTLR_ENIA
                               : key == PauthKey::IB ? SCTLR_ENIB
                               : key == PauthKey::DA ? SCTLR_ENDA
                                                     : SCTLR_ENDB;

template <PauthKey key>
const ARMPACKey& key_of(const ARMCPUState* env) {
    if constexpr (key == PauthKey::IA) {
        return env->keys.apia;
    } else if constexpr (key == PauthKey::IB) {
        return env->keys.apib;
    } else if constexpr (key == PauthKey::DA) {
        return env->keys.apda;
    } else {
        return env->keys.apdb;
    }
}

/// Keeps a pair that both signs and authenticates for translated code (PauthPairCache): instruction keys only, which
/// translated code looks up.
template <PauthKey key>
[[gnu::always_inline]] inline void pauth_note_pair(ARMCPUState* env, PauthRegime regime, uint64_t plain,
                                                   uint64_t signed_ptr, uint64_t modifier) {
    if constexpr (KIND_OF<key> == PointerKind::Instruction) {
        const ARMPACKey& k = key_of<key>(env);
        env_archcpu(env)->pauth_pairs.entries[PauthPairCache::index(plain, modifier)] = {
            plain,
            signed_ptr,
            modifier,
            k.lo,
            k.hi,
            env->sysregs.sctlr_el[regime.el],
            env->sysregs.tcr_el[regime.el],
            PauthPairCache::tag(regime.core_index, NUMBER_OF<key>),
        };
    }
}

/// The PAC and AUT helpers: nothing happens while the key is disabled. A retaddr of 0 says that the block was
/// translated where they cannot trap, and the check is left out.
template <PauthKey key>
[[gnu::always_inline]] inline uint64_t pauth_sign(ARMCPUState* env, uint64_t ptr, uint64_t modifier,
                                                  uintptr_t retaddr) {
    const PauthRegime regime = pauth_regime(env);
    if (!pauth_key_enabled(env, regime, ENABLE_OF<key>, retaddr)) {
        return ptr;
    }
    bool canonical = false;
    const uint64_t result = pauth_addpac<KIND_OF<key>>(env, regime, ptr, modifier, key_of<key>(env), canonical);
    if (canonical) [[likely]] {
        pauth_note_pair<key>(env, regime, ptr, result, modifier);
    }
    return result;
}

template <PauthKey key>
[[gnu::always_inline]] inline uint64_t pauth_authenticate(ARMCPUState* env, uint64_t ptr, uint64_t modifier,
                                                          uintptr_t retaddr) {
    const PauthRegime regime = pauth_regime(env);
    if (!pauth_key_enabled(env, regime, ENABLE_OF<key>, retaddr)) {
        return ptr;
    }
    bool passed = false;
    const uint64_t result =
        pauth_auth<KIND_OF<key>>(env, regime, ptr, modifier, key_of<key>(env), NUMBER_OF<key>, passed);
    if (passed) [[likely]] {
        pauth_note_pair<key>(env, regime, result, ptr, modifier);
    }
    return result;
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

std::optional<PauthPairForm> pauth_pair_form(PauthEmitter* helper) {
    static constexpr std::pair<PauthEmitter*, PauthPairForm> forms[] = {
        {gen_helper_pacia, {0, false}},
        {gen_helper_pacib, {1, false}},
        {gen_helper_autia, {0, true}},
        {gen_helper_autib, {1, true}},
    };
    for (const auto& [emitter, form] : forms) {
        if (helper == emitter) {
            return form;
        }
    }
    return std::nullopt;
}

uint64_t helper_pacia(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign<PauthKey::IA>(env, ptr, modifier, HOST_RETURN_ADDRESS());
}

uint64_t helper_pacib(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign<PauthKey::IB>(env, ptr, modifier, HOST_RETURN_ADDRESS());
}

uint64_t helper_pacda(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign<PauthKey::DA>(env, ptr, modifier, HOST_RETURN_ADDRESS());
}

uint64_t helper_pacdb(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign<PauthKey::DB>(env, ptr, modifier, HOST_RETURN_ADDRESS());
}

uint64_t helper_pacga(ARMCPUState* env, uint64_t value, uint64_t modifier) {
    pauth_check_trap(env, arm_current_el(env), HOST_RETURN_ADDRESS());
    return pauth_computepac(env, value, modifier, env->keys.apga) & ~uint64_t{0xffffffff};
}

uint64_t helper_autia(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate<PauthKey::IA>(env, ptr, modifier, HOST_RETURN_ADDRESS());
}

uint64_t helper_autib(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate<PauthKey::IB>(env, ptr, modifier, HOST_RETURN_ADDRESS());
}

uint64_t helper_autda(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate<PauthKey::DA>(env, ptr, modifier, HOST_RETURN_ADDRESS());
}

uint64_t helper_autdb(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate<PauthKey::DB>(env, ptr, modifier, HOST_RETURN_ADDRESS());
}

uint64_t helper_pacia_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign<PauthKey::IA>(env, ptr, modifier, 0);
}

uint64_t helper_pacib_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign<PauthKey::IB>(env, ptr, modifier, 0);
}

uint64_t helper_pacda_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign<PauthKey::DA>(env, ptr, modifier, 0);
}

uint64_t helper_pacdb_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_sign<PauthKey::DB>(env, ptr, modifier, 0);
}

uint64_t helper_autia_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate<PauthKey::IA>(env, ptr, modifier, 0);
}

uint64_t helper_autib_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate<PauthKey::IB>(env, ptr, modifier, 0);
}

uint64_t helper_autda_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate<PauthKey::DA>(env, ptr, modifier, 0);
}

uint64_t helper_autdb_untrapped(ARMCPUState* env, uint64_t ptr, uint64_t modifier) {
    return pauth_authenticate<PauthKey::DB>(env, ptr, modifier, 0);
}

uint64_t helper_xpaci(ARMCPUState* env, uint64_t ptr) { return pauth_strip<PointerKind::Instruction>(env, ptr); }

uint64_t helper_xpacd(ARMCPUState* env, uint64_t ptr) { return pauth_strip<PointerKind::Data>(env, ptr); }

}  // namespace zova
