// Clock alignment (-icount align=on): holding a vCPU back so that virtual time does not run ahead of the host's.

#pragma once

#include <cstdint>

namespace zova {

struct CPU;

/// Follows one stretch of execution.
class ClockAligner {
public:
    /// Warns when the guest has fallen behind.
    void start(const CPU* cpu);
    /// After a run of blocks: sleeps if the guest has got too far ahead.
    void align(const CPU* cpu);

private:
    int64_t advance_ns_ = 0;
    int64_t budget_left_ = 0;
};

/// The furthest that virtual time has been behind and ahead; neither is negative.
struct ClockDrift {
    int64_t max_delay_ns;
    int64_t max_advance_ns;
};

ClockDrift clock_align_drift();

}  // namespace zova
