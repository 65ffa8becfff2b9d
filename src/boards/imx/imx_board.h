// What the i.MX boards do alike around their SoC: make it, check the RAM that its DDR controller can map, put a
// card in each SD slot and boot the kernel.

#pragma once

#include <cstdint>
#include <span>

#include "boards/arm/boot.h"
#include "machine/board/machine.h"
#include "machine/device/sysbus.h"

namespace zova {

/// The board's SoC, "soc" among its children, not yet realized.
template <class Soc>
Soc* imx_board_new_soc(Machine* machine, const char* type) {
    Object* obj = object_new(type);
    object_property_add_child(machine, "soc", obj);
    object_unref(obj);
    return static_cast<Soc*>(obj);
}

/// Asks for RAM and refuses more than `max`, the window of the SoC's DDR controller: the process exits.
void imx_board_check_ram(Machine* machine, uint64_t max);

/// A card in the slot of each SD host, from the SD drive of the host's index or empty.
void imx_board_plug_sd_cards(std::span<SysBusDevice* const> hosts);

/// Boots the kernel, at the start of the DDR at `ram_addr`, on `cpu`: a device-tree boot whose secondary cores
/// start through the secure monitor call.
void imx_board_boot(Machine* machine, ArmBootInfo* binfo, ARMCPU* cpu, hwaddr ram_addr);

}  // namespace zova
