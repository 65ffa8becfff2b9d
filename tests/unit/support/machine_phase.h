// The machine phase for fixtures: the program only moves it forward, but one process runs many cases, so a
// fixture that needs a phase reaches it for its own lifetime and leaves the phase where it found it.

#pragma once

#include "machine/device/phase.h"

namespace zova {

class MachinePhaseScope {
public:
    /// Advances through each phase up to `phase`, if it has not been reached.
    explicit MachinePhaseScope(MachinePhase phase);
    MachinePhaseScope(const MachinePhaseScope&) = delete;
    ~MachinePhaseScope();

private:
    MachinePhase saved;
};

}  // namespace zova
