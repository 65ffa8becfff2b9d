// Run-time helpers of pointer authentication. Those that trap restore the PC themselves.

#pragma once

#include <optional>

#include "jit/tcg/helper.h"

namespace zova {

struct ARMCPUState;

// clang-format off
ZOVA_HELPER(pacia, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(pacib, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(pacda, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(pacdb, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(pacga, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t value, uint64_t modifier));
ZOVA_HELPER(autia, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(autib, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(autda, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(autdb, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
// The same where the block's level cannot trap them: they read no global, so that the guest's registers stay in the
// host's registers across the call.
ZOVA_HELPER(pacia_untrapped, TCG_CALL_NO_READ_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(pacib_untrapped, TCG_CALL_NO_READ_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(pacda_untrapped, TCG_CALL_NO_READ_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(pacdb_untrapped, TCG_CALL_NO_READ_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(autia_untrapped, TCG_CALL_NO_READ_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(autib_untrapped, TCG_CALL_NO_READ_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(autda_untrapped, TCG_CALL_NO_READ_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(autdb_untrapped, TCG_CALL_NO_READ_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t modifier));
ZOVA_HELPER(xpaci, TCG_CALL_PURE, uint64_t, (ARMCPUState* env, uint64_t ptr));
ZOVA_HELPER(xpacd, TCG_CALL_PURE, uint64_t, (ARMCPUState* env, uint64_t ptr));
// clang-format on

/// The emitter of a helper that signs or authenticates.
using PauthEmitter = void(TCGv_i64 result, TCGv_ptr env, TCGv_i64 ptr, TCGv_i64 modifier);

/// The emitter of `helper`'s form that cannot trap, or `helper` itself when `traps`.
PauthEmitter* pauth_emitter(PauthEmitter* helper, bool traps);

/// What a sign or authentication under an instruction key does, for translated code that looks its pairs up.
struct PauthPairForm {
    unsigned key_number;  ///< 0 for key A, 1 for key B.
    bool authenticates;
};

/// The form of `helper`, where it is one of the instruction keys' trapping helpers.
std::optional<PauthPairForm> pauth_pair_form(PauthEmitter* helper);

}  // namespace zova
