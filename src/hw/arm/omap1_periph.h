// The OMAP310's small TIPB peripherals that boards connect keypads, touchscreens and LEDs to: MPUIO with its
// keyboard scanner, the uWire serial master, and the PWL, PWT and LPG light and tone generators. Plain
// records made by the SoC set-up. Big lock.

#pragma once

#include <array>
#include <cstdint>

#include "base/async/timer.h"
#include "hw/misc/omap_block.h"
#include "hw/ssi/uwire.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct OmapClk;

struct OmapMpuioState {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* kbd_irq = nullptr;
    std::array<IRQ*, 16> in{};
    std::array<IRQ*, 16> handler{};
    IRQ* wakeup = nullptr;
    OmapClk* source = nullptr;  ///< The clock it listens to.
    IRQ* clk_change = nullptr;

    uint16_t inputs = 0;
    uint16_t outputs = 0;
    uint16_t dir = 0;
    uint16_t edge = 0;
    uint16_t mask = 0;
    uint16_t ints = 0;
    uint16_t debounce = 0;
    uint16_t latch = 0;
    uint8_t event = 0;
    std::array<uint8_t, 5> buttons{};
    uint8_t row_latch = 0;
    uint8_t cols = 0;
    int kbd_mask = 0;
    int clk = 0;
};

void omap_mpuio_free(OmapMpuioState* s);
using OmapMpuioPtr = std::unique_ptr<OmapMpuioState, OmapBlockFree<omap_mpuio_free>>;
OmapMpuioPtr omap_mpuio_init(MemoryRegion* system_memory, hwaddr base, IRQ* kbd_int, IRQ* gpio_int, IRQ* wakeup,
                             OmapClk* clk);
void omap_mpuio_reset(OmapMpuioState* s);
/// The 16 input lines; line n sets input bit n.
IRQ** omap_mpuio_input_lines(OmapMpuioState* s);
/// A line above 15 is a hardware error.
void omap_mpuio_out_set(OmapMpuioState* s, int line, IRQ* handler);
/// A row outside 0 to 4 is a hardware error.
void omap_mpuio_key(OmapMpuioState* s, int row, int col, int down);

struct OmapUwireState {
    MemoryRegion iomem;
    IRQ* txirq = nullptr;
    IRQ* rxirq = nullptr;
    IRQ* txdrq = nullptr;

    uint16_t txbuf = 0;
    uint16_t rxbuf = 0;
    uint16_t control = 0;
    std::array<uint16_t, 5> setup{};
    std::array<UWireSlave*, 4> chip{};
};

void omap_uwire_free(OmapUwireState* s);
using OmapUwirePtr = std::unique_ptr<OmapUwireState, OmapBlockFree<omap_uwire_free>>;
OmapUwirePtr omap_uwire_init(MemoryRegion* system_memory, hwaddr base, IRQ* txirq, IRQ* rxirq, IRQ* dma, OmapClk* clk);
void omap_uwire_reset(OmapUwireState* s);
/// Another chip select than 0 to 3 ends the program.
void omap_uwire_attach(OmapUwireState* s, UWireSlave* slave, int chipselect);

struct OmapPwlState {
    MemoryRegion iomem;
    OmapClk* source = nullptr;
    IRQ* clk_change = nullptr;
    uint8_t output = 0;
    uint8_t level = 0;
    uint8_t enable = 0;
    int clk = 0;
};

void omap_pwl_free(OmapPwlState* s);
using OmapPwlPtr = std::unique_ptr<OmapPwlState, OmapBlockFree<omap_pwl_free>>;
OmapPwlPtr omap_pwl_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk);
void omap_pwl_reset(OmapPwlState* s);

struct OmapPwtState {
    MemoryRegion iomem;
    OmapClk* clk = nullptr;
    uint8_t frc = 0;
    uint8_t vrc = 0;
    uint8_t gcr = 0;
};

void omap_pwt_free(OmapPwtState* s);
using OmapPwtPtr = std::unique_ptr<OmapPwtState, OmapBlockFree<omap_pwt_free>>;
OmapPwtPtr omap_pwt_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk);
void omap_pwt_reset(OmapPwtState* s);

struct OmapLpgState {
    MemoryRegion iomem;
    Timer tm;
    OmapClk* source = nullptr;
    IRQ* clk_change = nullptr;
    uint8_t control = 0;
    uint8_t power = 0;
    int64_t on = 0;
    int64_t period = 0;
    int clk = 0;
    int cycle = 0;
};

void omap_lpg_free(OmapLpgState* s);
using OmapLpgPtr = std::unique_ptr<OmapLpgState, OmapBlockFree<omap_lpg_free>>;
OmapLpgPtr omap_lpg_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk);
void omap_lpg_reset(OmapLpgState* s);

}  // namespace zova
