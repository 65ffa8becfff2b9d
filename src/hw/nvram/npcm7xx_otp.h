// The one-time-programmable arrays of the NPCM7xx BMC: the fuse array and the key storage, 1024 bytes each behind
// one register interface. The SoC embeds one of each and writes the initial fuse contents at its realize.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "machine/device/sysbus.h"

namespace zova {

inline constexpr char TYPE_NPCM7XX_OTP[] = "npcm7xx-otp";
inline constexpr char TYPE_NPCM7XX_FUSE_ARRAY[] = "npcm7xx-fuse-array";
inline constexpr char TYPE_NPCM7XX_KEY_STORAGE[] = "npcm7xx-key-storage";

inline constexpr size_t NPCM7XX_OTP_ARRAY_BYTES = 1024;
inline constexpr int NPCM7XX_OTP_NR_REGS = 0x18 / 4;

struct NPCM7xxOTPState : SysBusDevice {
    MemoryRegion mmio;
    uint32_t regs[NPCM7XX_OTP_NR_REGS] = {};
    uint8_t array[NPCM7XX_OTP_ARRAY_BYTES] = {};
};

/// Stores each byte of `data` as two nibble bytes with their check bits, from byte `offset` of the array on, as
/// the hardware does. The caller keeps offset + 2 * data.size() within the array.
void npcm7xx_otp_write_nibbles(NPCM7xxOTPState* s, std::span<const uint8_t> data, size_t offset);

}  // namespace zova
