// The OMAP1 and OMAP2 interrupt handlers. Board code attaches their clocks before realize; the controller only
// checks that they are there and does not own them. Big lock.

#pragma once

#include "machine/device/device.h"

namespace zova {

/// A clock of the OMAP clock tree, defined by that tree.
struct OmapClk;

inline constexpr char TYPE_OMAP_INTC[] = "common-omap-intc";
inline constexpr char TYPE_OMAP1_INTC[] = "omap-intc";
inline constexpr char TYPE_OMAP2_INTC[] = "omap2-intc";

void omap_intc_attach_iclk(Device* intc, OmapClk* clk);
void omap_intc_attach_fclk(Device* intc, OmapClk* clk);

}  // namespace zova
