// The Bochs VBE display interface: its register numbers and values, and the layout of the register BAR that
// the PCI display cards share (EDID blob, VGA registers, VBE registers, extended registers).

#pragma once

#include <cstdint>

#include "machine/memory/hwaddr.h"

namespace zova {

enum VbeIndex : unsigned {
    VBE_DISPI_INDEX_ID = 0x0,
    VBE_DISPI_INDEX_XRES = 0x1,
    VBE_DISPI_INDEX_YRES = 0x2,
    VBE_DISPI_INDEX_BPP = 0x3,
    VBE_DISPI_INDEX_ENABLE = 0x4,
    VBE_DISPI_INDEX_BANK = 0x5,
    VBE_DISPI_INDEX_VIRT_WIDTH = 0x6,
    VBE_DISPI_INDEX_VIRT_HEIGHT = 0x7,
    VBE_DISPI_INDEX_X_OFFSET = 0x8,
    VBE_DISPI_INDEX_Y_OFFSET = 0x9,
    VBE_DISPI_INDEX_VIDEO_MEMORY_64K = 0xa,
    VBE_DISPI_INDEX_NB = 0xa,  ///< Registers that are plain storage; the last one is computed.
};

inline constexpr uint16_t VBE_DISPI_ID0 = 0xb0c0;
inline constexpr uint16_t VBE_DISPI_ID5 = 0xb0c5;

inline constexpr uint16_t VBE_DISPI_ENABLED = 0x01;
inline constexpr uint16_t VBE_DISPI_GETCAPS = 0x02;
inline constexpr uint16_t VBE_DISPI_8BIT_DAC = 0x20;
inline constexpr uint16_t VBE_DISPI_NOCLEARMEM = 0x80;

inline constexpr uint16_t VBE_DISPI_MAX_XRES = 16000;
inline constexpr uint16_t VBE_DISPI_MAX_YRES = 12000;
inline constexpr uint16_t VBE_DISPI_MAX_BPP = 32;

// The register BAR of the PCI display cards.
inline constexpr hwaddr PCI_VGA_IOPORT_OFFSET = 0x400;
inline constexpr hwaddr PCI_VGA_IOPORT_SIZE = 0x3e0 - 0x3c0;
inline constexpr hwaddr PCI_VGA_BOCHS_OFFSET = 0x500;
inline constexpr hwaddr PCI_VGA_BOCHS_SIZE = 0x0b * 2;
inline constexpr hwaddr PCI_VGA_QEXT_OFFSET = 0x600;
inline constexpr hwaddr PCI_VGA_QEXT_SIZE = 0x8;
inline constexpr hwaddr PCI_VGA_MMIO_SIZE = 0x1000;

inline constexpr hwaddr PCI_VGA_QEXT_REG_SIZE = 0x0;
inline constexpr hwaddr PCI_VGA_QEXT_REG_BYTEORDER = 0x4;
inline constexpr uint32_t PCI_VGA_QEXT_LITTLE_ENDIAN = 0x1e1e1e1e;
inline constexpr uint32_t PCI_VGA_QEXT_BIG_ENDIAN = 0xbebebebe;

}  // namespace zova
