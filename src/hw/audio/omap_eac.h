// The OMAP2420 enhanced audio controller: plain records that the SoC set-up creates on its L4 target agent.
// Big lock.

#pragma once

namespace zova {

struct IRQ;
struct OmapClk;
struct OmapEacState;
struct OmapTargetAgent;

/// `drq` holds the transmit request, then the receive request.
OmapEacState* omap_eac_init(OmapTargetAgent* ta, IRQ* irq, IRQ** drq, OmapClk* fclk, OmapClk* iclk);

}  // namespace zova
