// The phase of machine creation, which only moves forward.

#include "machine/device/phase.h"

#include <cassert>

namespace zova {

// Not file-local, and in no header: the unit tests, which build many machines in one process, rewind it
// between cases.
constinit MachinePhase machine_phase = PHASE_NO_MACHINE;

bool phase_check(MachinePhase phase) { return machine_phase >= phase; }

void phase_advance(MachinePhase phase) {
    assert(machine_phase == phase - 1);
    machine_phase = phase;
}

}  // namespace zova
