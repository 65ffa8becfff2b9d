// The nested vectored interrupt controller of an M-profile CPU: its exception state, and the System Control Space
// through which the guest sees it.

#pragma once

#include <array>
#include <cstdint>

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;
struct NVICOps;

inline constexpr char TYPE_NVIC[] = "armv7m_nvic";

/// Exception numbers go up to 16 plus the most external lines.
constexpr int NVIC_MAX_VECTORS = 512;
constexpr int NVIC_MAX_IRQ = NVIC_MAX_VECTORS - 16;

/// One exception in one bank.
struct NVICVecInfo {
    int16_t prio = 0;  ///< Raw: 0-255 when configurable, negative for the fixed ones.
    uint8_t enabled = 0;
    uint8_t pending = 0;
    uint8_t active = 0;
    uint8_t level = 0;  ///< The input line, for external interrupts.
};

struct NVICState : SysBusDevice {
    ARMCPU* cpu = nullptr;
    /// The Non-secure bank, or the only one, by exception number.
    std::array<NVICVecInfo, NVIC_MAX_VECTORS> vectors{};
    /// The Secure copies of the banked exceptions.
    std::array<NVICVecInfo, 16> sec_vectors{};
    uint32_t prigroup[2] = {};  ///< By M_REG_NS and M_REG_S.
    uint8_t num_prio_bits = 0;
    /// Whether each exception targets Non-secure state.
    std::array<bool, NVIC_MAX_VECTORS> itns{};

    // Derived from the above by every change.
    int vectpending = 0;
    bool vectpending_is_s_banked = false;
    int exception_prio = 0;
    int vectpending_prio = 0;

    MemoryRegion sysregmem;
    uint32_t num_irq = 64;  ///< The property; after realize, the exception numbers in use.
    IRQ* exception_out = nullptr;
    IRQ* sysresetreq = nullptr;
};

/// What the CPU core calls; the container stores it with the NVIC in the CPU state.
extern const NVICOps armv7m_nvic_ops;

// For the System Control Space and the tests.
void armv7m_nvic_set_pending(NVICState* s, int irq, bool secure);
void armv7m_nvic_clear_pending(NVICState* s, int irq, bool secure);
void armv7m_nvic_acknowledge_irq(NVICState* s);
int armv7m_nvic_complete_irq(NVICState* s, int irq, bool secure);
bool armv7m_nvic_can_take_pending(NVICState* s);

}  // namespace zova
