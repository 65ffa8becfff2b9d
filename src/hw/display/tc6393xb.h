// The Toshiba TC6393XB companion chip of the Sharp SL-6000: system configuration registers with an interrupt
// controller and GPIO, a NAND flash controller, and 1 MiB of video memory shown as a 480 x 640 frame. A plain
// record that the board creates and that lives until the program ends. Main thread, big lock.

#pragma once

#include "machine/device/irq.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct TC6393xbState;

/// Maps the registers at `base` of `sysmem` and the video memory 1 MiB above them; the chip's interrupt goes to
/// `irq`. Its NAND chip is over the first "mtd" drive, or has no backing.
TC6393xbState* tc6393xb_create(MemoryRegion* sysmem, uint32_t base, IRQ* irq);
/// The L3V input: low blanks the display.
IRQ* tc6393xb_input_line(TC6393xbState* s);

}  // namespace zova
