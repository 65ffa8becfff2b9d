// The i.MX7 Dual SABRE board: the i.MX7 Dual with DDR at 0x80000000 and a card slot on each of its three SD hosts.
// Linux boots from a device tree and starts the second core through the firmware interface.

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "boards/arm/boot.h"
#include "boards/imx/fsl_imx7.h"
#include "boards/imx/imx_board.h"
#include "machine/board/machine.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

inline constexpr char TYPE_MCIMX7D_SABRE_MACHINE[] = "mcimx7d-sabre-machine";

struct McImx7dSabreMachine : Machine {
    ArmBootInfo binfo;
};

void mcimx7d_sabre_init(Machine* machine) {
    McImx7dSabreMachine* sm = static_cast<McImx7dSabreMachine*>(machine);
    imx_board_check_ram(machine, FSL_IMX7_MMDC_SIZE);
    FslImx7* s = imx_board_new_soc<FslImx7>(machine, TYPE_FSL_IMX7);
    zdev_realize(s, nullptr, &error_fatal);
    memory_region_attach_subregion(get_system_memory_root(), FSL_IMX7_MMDC_ADDR, machine->ram);
    imx_board_plug_sd_cards(s->usdhc);
    imx_board_boot(machine, &sm->binfo, s->cpu[0], FSL_IMX7_MMDC_ADDR);
}

void mcimx7d_sabre_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Freescale i.MX7 DUAL SABRE (Cortex-A7)";
    mc->init = mcimx7d_sabre_init;
    mc->max_cpus = FSL_IMX7_NUM_CPUS;
    mc->default_ram_id = "mcimx7d-sabre.ram";
}

const TypeRegistration<McImx7dSabreMachine> mcimx7d_sabre_machine_type{{
    .name = TYPE_MCIMX7D_SABRE_MACHINE,
    .parent = TYPE_MACHINE,
    .class_init = hook<mcimx7d_sabre_machine_class_init>,
}};

}  // namespace
}  // namespace zova
