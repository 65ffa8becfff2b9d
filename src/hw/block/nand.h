// Raw NAND flash as SoC NAND controllers drive it: the controller sets the pins, then writes command, address and
// data cycles through the I/O port and reads data cycles back. The chip is not on a bus; its controller owns it.
// Contents live in the drive, in memory, or split between the two. Big lock.

#pragma once

#include <cstdint>

namespace zova {

struct BlockBackend;
struct Device;

inline constexpr char TYPE_NAND[] = "nand";

/// Creates and realizes a chip, which the machine then holds; an unsupported chip id or any failure ends the
/// program. `blk` may be null.
Device* nand_init(BlockBackend* blk, int manf_id, int chip_id);
/// Command latch, address latch, chip enable (0 selects), write protect (1 allows programs and erases), and
/// `gnd` (1: page reads stop at the end of the main area).
void nand_setpins(Device* dev, uint8_t cle, uint8_t ale, uint8_t ce, uint8_t wp, uint8_t gnd);
/// The ready line: the chip is never busy.
void nand_getpins(Device* dev, int* rb);
/// One command, address or data cycle, as the pins say.
void nand_setio(Device* dev, uint32_t value);
/// One data cycle of the bus's width.
uint32_t nand_getio(Device* dev);
/// 8 or 16.
int nand_getbuswidth(Device* dev);

}  // namespace zova
