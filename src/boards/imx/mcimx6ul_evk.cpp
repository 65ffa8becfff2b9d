// The i.MX6UL evaluation kit: the i.MX6UltraLite with DDR at 0x80000000, its Ethernet PHYs at addresses 2 and 1,
// and a card slot on each of its two SD hosts. Linux boots from a device tree.

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "boards/arm/boot.h"
#include "boards/imx/fsl_imx6ul.h"
#include "boards/imx/imx_board.h"
#include "machine/board/machine.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

inline constexpr char TYPE_MCIMX6UL_EVK_MACHINE[] = "mcimx6ul-evk-machine";

struct McImx6ulEvkMachine : Machine {
    ArmBootInfo binfo;
};

void mcimx6ul_evk_init(Machine* machine) {
    McImx6ulEvkMachine* sm = static_cast<McImx6ulEvkMachine*>(machine);
    imx_board_check_ram(machine, FSL_IMX6UL_MMDC_SIZE);
    FslImx6ul* s = imx_board_new_soc<FslImx6ul>(machine, TYPE_FSL_IMX6UL);
    object_property_set_uint(s, "fec1-phy-num", 2, &error_fatal);
    object_property_set_uint(s, "fec2-phy-num", 1, &error_fatal);
    zdev_realize(s, nullptr, &error_fatal);
    memory_region_attach_subregion(get_system_memory_root(), FSL_IMX6UL_MMDC_ADDR, machine->ram);
    imx_board_plug_sd_cards(s->usdhc);
    imx_board_boot(machine, &sm->binfo, s->cpu, FSL_IMX6UL_MMDC_ADDR);
}

void mcimx6ul_evk_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Freescale i.MX6UL Evaluation Kit (Cortex-A7)";
    mc->init = mcimx6ul_evk_init;
    mc->max_cpus = FSL_IMX6UL_NUM_CPUS;
    mc->default_ram_id = "mcimx6ul-evk.ram";
}

const TypeRegistration<McImx6ulEvkMachine> mcimx6ul_evk_machine_type{{
    .name = TYPE_MCIMX6UL_EVK_MACHINE,
    .parent = TYPE_MACHINE,
    .class_init = hook<mcimx6ul_evk_machine_class_init>,
}};

}  // namespace
}  // namespace zova
