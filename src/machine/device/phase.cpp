// The phase of machine creation, which only moves forward.

#include "machine/device/phase.h"

#include <cassert>

namespace zova {
namespace {

constinit MachinePhase machine_phase = PHASE_NO_MACHINE;

}  // namespace

bool phase_check(MachinePhase phase) { return machine_phase >= phase; }

void phase_advance(MachinePhase phase) {
    assert(machine_phase == phase - 1);
    machine_phase = phase;
}

}  // namespace zova
