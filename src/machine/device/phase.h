// How far the creation of the machine has come.

#pragma once

namespace zova {

enum MachinePhase {
    PHASE_NO_MACHINE,
    PHASE_MACHINE_CREATED,      ///< The machine object exists, with its options applied.
    PHASE_ACCEL_CREATED,        ///< The accelerator is configured.
    PHASE_MACHINE_INITIALIZED,  ///< The board function has run.
    PHASE_MACHINE_READY,        ///< Any device created from now on is hot-plugged.
};

/// Whether `phase` has been reached.
bool phase_check(MachinePhase phase);
/// `phase` must be the next one.
void phase_advance(MachinePhase phase);

}  // namespace zova
