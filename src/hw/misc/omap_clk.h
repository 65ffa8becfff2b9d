// The OMAP clock tree: one static list of the clocks any OMAP SoC can have, from which each SoC copies the
// table of its own model. Device models keep pointers into that table, which lives as long as the SoC.
// Main thread, big lock.

#pragma once

#include <array>
#include <cstdint>

namespace zova {

struct IRQ;
struct OmapMpuState;

/// One clock of an OMAP SoC's table.
struct OmapClk {
    const char* name = nullptr;
    const char* alias = nullptr;
    OmapClk* parent = nullptr;
    OmapClk* child1 = nullptr;
    OmapClk* sibling = nullptr;
    uint32_t flags = 0;
    int32_t id = 0;
    int32_t running = 0;
    int32_t enabled = 0;
    uint64_t rate = 0;
    uint32_t divisor = 0;
    uint32_t multiplier = 0;
    std::array<IRQ*, 16> users{};
    int32_t usecount = 0;
};

/// Builds the table for the SoC's model and stores it in the SoC; an unknown model builds none.
void omap_clk_tree_init(OmapMpuState* mpu);
/// The clock of that name, or failing that of that alias; a missing one is a hardware error.
OmapClk* omap_findclk(OmapMpuState* mpu, const char* name);

void omap_clk_take(OmapClk* clk);
void omap_clk_put(OmapClk* clk);
void omap_clk_set_idle_allowed(OmapClk* clk, int allowed);
void omap_clk_set_enabled(OmapClk* clk, int on);
void omap_clk_set_parent(OmapClk* clk, OmapClk* parent);
void omap_clk_set_ratio(OmapClk* clk, uint32_t divisor, uint32_t multiplier);
uint64_t omap_clk_rate(const OmapClk* clk);
/// The line is set to 1 or 0 whenever the clock starts or stops, and to 1 when a running clock's rate changes.
void omap_clk_add_listener(OmapClk* clk, IRQ* line);
/// Stops telling `line`; a line that does not listen is ignored, and so is a null clock.
void omap_clk_remove_listener(OmapClk* clk, IRQ* line);

}  // namespace zova
