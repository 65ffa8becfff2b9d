// The OMAP2420 enhanced audio controller: plain records that the SoC set-up creates on its L4 target agent.
// Big lock.

#pragma once

#include "hw/misc/omap_block.h"

namespace zova {

struct IRQ;
struct OmapClk;
struct OmapEacState;
struct OmapTargetAgent;

void omap_eac_free(OmapEacState* s);
using OmapEacPtr = std::unique_ptr<OmapEacState, OmapBlockFree<omap_eac_free>>;
/// `drq` holds the transmit request, then the receive request.
OmapEacPtr omap_eac_init(OmapTargetAgent* ta, IRQ* irq, IRQ** drq, OmapClk* fclk, OmapClk* iclk);

}  // namespace zova
