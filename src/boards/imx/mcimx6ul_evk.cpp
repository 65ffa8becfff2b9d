// The i.MX6UL evaluation kit: the i.MX6UltraLite with DDR at 0x80000000, its Ethernet PHYs at addresses 2 and 1,
// and a card slot on each of its two SD hosts. Linux boots from a device tree.

#include <cinttypes>
#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "boards/imx/fsl_imx6ul.h"
#include "host/block/core/drive.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/device/bus.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

inline constexpr char TYPE_MCIMX6UL_EVK_MACHINE[] = "mcimx6ul-evk-machine";

struct McImx6ulEvkMachine : Machine {
    ArmBootInfo binfo;
};

void mcimx6ul_evk_init(Machine* machine) {
    board_require_ram(machine);
    McImx6ulEvkMachine* sm = static_cast<McImx6ulEvkMachine*>(machine);
    if (machine->ram_size > FSL_IMX6UL_MMDC_SIZE) {
        error_report_msg("RAM size %" PRIx64 " above max supported (%08" PRIx64 ")", machine->ram_size,
                         FSL_IMX6UL_MMDC_SIZE);
        exit(1);
    }

    sm->binfo = ArmBootInfo{};
    sm->binfo.ram_size = machine->ram_size;
    sm->binfo.loader_start = FSL_IMX6UL_MMDC_ADDR;
    sm->binfo.board_id = -1;
    sm->binfo.psci_conduit = ZOVA_PSCI_CONDUIT_SMC;

    Object* soc_obj = object_new(TYPE_FSL_IMX6UL);
    object_property_add_child(machine, "soc", soc_obj);
    object_unref(soc_obj);
    FslImx6ul* s = FSL_IMX6UL(soc_obj);
    object_property_set_uint(s, "fec1-phy-num", 2, &error_fatal);
    object_property_set_uint(s, "fec2-phy-num", 1, &error_fatal);
    zdev_realize(s, nullptr, &error_fatal);

    memory_region_attach_subregion(get_system_memory_root(), FSL_IMX6UL_MMDC_ADDR, machine->ram);

    for (int i = 0; i < FSL_IMX6UL_NUM_USDHCS; i++) {
        sd_card_plug(zdev_get_child_bus(s->usdhc[size_t(i)], "sd-bus"), drive_get(IF_SD, 0, i));
    }

    if (!ztest_enabled()) {
        arm_load_kernel(s->cpu, machine, &sm->binfo);
    }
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
