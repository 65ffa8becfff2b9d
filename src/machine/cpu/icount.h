// Instruction counting: virtual time is the number of guest instructions executed, at 2^shift nanoseconds each,
// plus the time skipped while all vCPUs were idle.

#pragma once

#include <cstdint>

namespace zova {

struct CPU;
struct Error;
struct ZovaOpts;

enum class IcountMode {
    Off,
    Precise,   ///< The shift is fixed.
    Adaptive,  ///< The shift follows the host's speed.
};

// Both are fixed before the first vCPU is created.
extern IcountMode use_icount;
/// Whether the vCPU sleeps when virtual time gets ahead of the host's.
extern bool icount_align_option;

inline bool icount_enabled() { return use_icount != IcountMode::Off; }

/// Takes the options of -icount.
bool icount_configure(ZovaOpts* opts, Error** errp);

/// Instructions executed so far, and virtual time. On a running vCPU, only an instruction that may do I/O can ask.
int64_t icount_get_raw();
int64_t icount_get();

int64_t icount_to_ns(int64_t count);
/// The instructions that take at least `ns`.
int64_t icount_round(int64_t ns);

/// Adds what the vCPU has executed of its budget to the count. On the vCPU's own thread.
void icount_update(CPU* cpu);
/// Completes a skip over idle time. For the vCPU thread, before it runs guest code.
void icount_account_warp_timer();
/// Adds the real time that the vCPUs have spent idle to virtual time, and ends the skip: the warp timer's callback.
void icount_warp_rt();
/// The adaptive mode's correction of the shift towards real time: the adjustment timers' callback.
void icount_adjust();

}  // namespace zova
