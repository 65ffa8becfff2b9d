// What the NVIC's exception logic shares with its System Control Space registers.

#pragma once

#include "hw/intc/armv7m_nvic.h"

namespace zova {

struct ARMCPUState;
struct MemoryRegionOps;

/// The exception number of external interrupt 0.
constexpr int NVIC_FIRST_IRQ = 16;

extern const MemoryRegionOps nvic_sysreg_ops;

ARMCPUState* nvic_env(NVICState* s);
bool nvic_has_security(NVICState* s);
bool nvic_exc_is_banked(int irq);
bool nvic_bfhfnmins(NVICState* s);
/// The bank that holds `irq` for `secure`: the Secure one only for a banked exception.
NVICVecInfo& nvic_vector(NVICState* s, int irq, bool secure);
/// For a non-banked exception: whether it is taken to Secure state.
bool exc_targets_secure(NVICState* s, int irq);
/// Keeps only the implemented priority bits.
void set_prio(NVICState* s, int irq, bool secure, uint8_t prio);
void nvic_recompute_state(NVICState* s);
/// Recomputes, then drives the CPU's interrupt line.
void nvic_irq_update(NVICState* s);
/// At most one exception is active.
bool nvic_returns_to_base(NVICState* s);

}  // namespace zova
