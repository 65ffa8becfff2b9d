// Power control: switching a CPU on or off from outside, and the PSCI firmware calls that let a guest do so.
// Everything here needs the big lock. A CPU is named by its MPIDR affinity.

#pragma once

#include <cstdint>

namespace zova {

struct ARMCPU;

/// The values are PSCI's, so that CPU_ON can pass them on.
enum ARMPowerResult : int {
    ZOVA_ARM_POWERCTL_RET_SUCCESS = 0,
    ZOVA_ARM_POWERCTL_INVALID_PARAM = -2,
    ZOVA_ARM_POWERCTL_IS_OFF = -3,
    ZOVA_ARM_POWERCTL_ALREADY_ON = -4,
    ZOVA_ARM_POWERCTL_ON_PENDING = -5,
};

/// Values of the "psci-conduit" property: the instruction that calls the built-in firmware.
enum PsciConduit : uint32_t { ZOVA_PSCI_CONDUIT_DISABLED, ZOVA_PSCI_CONDUIT_SMC, ZOVA_PSCI_CONDUIT_HVC };

constexpr uint32_t PSCI_VERSION_0_1 = 0x00001;
constexpr uint32_t PSCI_VERSION_0_2 = 0x00002;
constexpr uint32_t PSCI_VERSION_1_0 = 0x10000;
constexpr uint32_t PSCI_VERSION_1_1 = 0x10001;

/// Set in a function number that takes 64-bit arguments.
constexpr uint32_t PSCI_64BIT = 1u << 30;

enum PsciFunction : uint32_t {
    PSCI_FN_VERSION = 0x84000000,
    PSCI_FN_CPU_SUSPEND = 0x84000001,
    PSCI_FN_CPU_OFF = 0x84000002,
    PSCI_FN_CPU_ON = 0x84000003,
    PSCI_FN_AFFINITY_INFO = 0x84000004,
    PSCI_FN_MIGRATE = 0x84000005,
    PSCI_FN_MIGRATE_INFO_TYPE = 0x84000006,
    PSCI_FN_SYSTEM_OFF = 0x84000008,
    PSCI_FN_SYSTEM_RESET = 0x84000009,
    PSCI_FN_FEATURES = 0x8400000a,

    PSCI_FN64_CPU_SUSPEND = PSCI_FN_CPU_SUSPEND | PSCI_64BIT,
    PSCI_FN64_CPU_ON = PSCI_FN_CPU_ON | PSCI_64BIT,
    PSCI_FN64_AFFINITY_INFO = PSCI_FN_AFFINITY_INFO | PSCI_64BIT,
    PSCI_FN64_MIGRATE = PSCI_FN_MIGRATE | PSCI_64BIT,

    // PSCI 0.1 left the numbers to the firmware, which gives them in the device tree.
    PSCI_0_1_FN_CPU_SUSPEND = 0x95c1ba5e,
    PSCI_0_1_FN_CPU_OFF = 0x95c1ba5f,
    PSCI_0_1_FN_CPU_ON = 0x95c1ba60,
    PSCI_0_1_FN_MIGRATE = 0x95c1ba61,
};

/// Null, with a guest error logged, when there is no such CPU.
ARMCPU* arm_get_cpu_by_id(uint64_t affinity);

// These queue their work on the target's own thread: success means only that the request was accepted. A CPU
// whose power-on work is queued is CPU_POWER_ON_PENDING until the work has run, so that of several requests to start
// it only the first is accepted.

/// Starts the CPU at `entry` in `target_el`, with `context_id` in its first register.
ARMPowerResult arm_set_cpu_on(uint64_t affinity, uint64_t entry, uint64_t context_id, uint32_t target_el,
                              bool target_aa64);
/// Starts the CPU at its reset vector.
ARMPowerResult arm_set_cpu_on_and_reset(uint64_t affinity);
ARMPowerResult arm_set_cpu_off(uint64_t affinity);
ARMPowerResult arm_reset_cpu(uint64_t affinity);

/// Does to a CPU fresh from reset what firmware does before it hands over to Non-secure `target_el`: sets the register
/// widths, lifts the EL3 traps on the CPU's features, and enters that level. With 3, the CPU stays Secure.
/// The caller recomputes the block flags.
void arm_firmware_handover(ARMCPU* cpu, int target_el);

/// Whether EXCP_HVC or EXCP_SMC is a call to the built-in firmware on this CPU.
bool arm_psci_conduit_matches(const ARMCPU* cpu, int excp);
/// Performs the call in the CPU's registers. It may leave guest code, as WFI does.
void arm_handle_psci_call(ARMCPU* cpu);

}  // namespace zova
