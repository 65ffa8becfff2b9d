// The private interrupts that the base system architecture gives each CPU's generic timers, its GIC maintenance
// interrupt and its PMU, numbered from the CPU's first private peripheral interrupt (interrupt id 16), and the
// wiring of the timers to the GIC.

#pragma once

#include <iterator>

#include "arm/cpu/state.h"
#include "machine/device/device.h"

namespace zova {

inline constexpr int ARCH_TIMER_S_EL2_VIRT_IRQ = 3;
inline constexpr int ARCH_TIMER_S_EL2_IRQ = 4;
inline constexpr int VIRTUAL_PMU_IRQ = 7;
inline constexpr int ARCH_GIC_MAINT_IRQ = 9;
inline constexpr int ARCH_TIMER_NS_EL2_IRQ = 10;
inline constexpr int ARCH_TIMER_VIRT_IRQ = 11;
inline constexpr int ARCH_TIMER_NS_EL2_VIRT_IRQ = 12;
inline constexpr int ARCH_TIMER_S_EL1_IRQ = 13;
inline constexpr int ARCH_TIMER_NS_EL1_IRQ = 14;

/// The timers' interrupts in the order of the CPU's timer outputs.
inline constexpr int ARCH_TIMER_IRQS[] = {ARCH_TIMER_NS_EL1_IRQ,    ARCH_TIMER_VIRT_IRQ,        ARCH_TIMER_NS_EL2_IRQ,
                                          ARCH_TIMER_S_EL1_IRQ,     ARCH_TIMER_NS_EL2_VIRT_IRQ, ARCH_TIMER_S_EL2_IRQ,
                                          ARCH_TIMER_S_EL2_VIRT_IRQ};
static_assert(std::size(ARCH_TIMER_IRQS) == GT_COUNT);

/// Connects the first `count` timer outputs of `cpu` to the GIC inputs from `ppibase`, the input of the CPU's
/// first private peripheral interrupt.
void board_connect_arch_timers(Device* cpu, Device* gic, int ppibase, int count = GT_COUNT);

}  // namespace zova
