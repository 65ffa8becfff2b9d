// Rewinding the machine phase after a fixture.

#include "tests/unit/support/machine_phase.h"

namespace zova {

extern MachinePhase machine_phase;

MachinePhaseScope::MachinePhaseScope(MachinePhase phase) : saved(machine_phase) {
    while (!phase_check(phase)) {
        phase_advance(MachinePhase(machine_phase + 1));
    }
}

MachinePhaseScope::~MachinePhaseScope() { machine_phase = saved; }

}  // namespace zova
