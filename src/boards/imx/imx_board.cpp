// What the i.MX boards do alike around their SoC.

#include "boards/imx/imx_board.h"

#include <cinttypes>
#include <cstdlib>

#include "arm/cpu/power.h"
#include "base/util/error_report.h"
#include "boards/arm/board_ram.h"
#include "host/block/core/drive.h"
#include "hw/sd/sd.h"
#include "machine/cpu/accel.h"
#include "machine/device/bus.h"

namespace zova {

void imx_board_check_ram(Machine* machine, uint64_t max) {
    board_require_ram(machine);
    if (machine->ram_size > max) {
        error_report_msg("RAM size %" PRIx64 " above max supported (%08" PRIx64 ")", machine->ram_size, max);
        exit(1);
    }
}

void imx_board_plug_sd_cards(std::span<SysBusDevice* const> hosts) {
    for (size_t i = 0; i < hosts.size(); i++) {
        sd_card_plug(zdev_get_child_bus(hosts[i], "sd-bus"), drive_get(IF_SD, 0, int(i)));
    }
}

void imx_board_boot(Machine* machine, ArmBootInfo* binfo, ARMCPU* cpu, hwaddr ram_addr) {
    *binfo = ArmBootInfo{};
    binfo->ram_size = machine->ram_size;
    binfo->loader_start = ram_addr;
    binfo->board_id = -1;
    binfo->psci_conduit = ZOVA_PSCI_CONDUIT_SMC;
    if (!ztest_enabled()) {
        arm_load_kernel(cpu, machine, binfo);
    }
}

}  // namespace zova
