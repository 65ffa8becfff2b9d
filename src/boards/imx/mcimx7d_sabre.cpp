// The i.MX7 Dual SABRE board: the i.MX7 Dual with DDR at 0x80000000 and a card slot on each of its three SD hosts.
// Linux boots from a device tree and starts the second core through the firmware interface.

#include <cinttypes>
#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "boards/imx/fsl_imx7.h"
#include "host/block/core/drive.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/device/bus.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

inline constexpr char TYPE_MCIMX7D_SABRE_MACHINE[] = "mcimx7d-sabre-machine";

struct McImx7dSabreMachine : Machine {
    ArmBootInfo binfo;
};

void mcimx7d_sabre_init(Machine* machine) {
    board_require_ram(machine);
    McImx7dSabreMachine* sm = static_cast<McImx7dSabreMachine*>(machine);
    if (machine->ram_size > FSL_IMX7_MMDC_SIZE) {
        error_report_msg("RAM size %" PRIx64 " above max supported (%08" PRIx64 ")", machine->ram_size,
                         FSL_IMX7_MMDC_SIZE);
        exit(1);
    }

    sm->binfo = ArmBootInfo{};
    sm->binfo.ram_size = machine->ram_size;
    sm->binfo.loader_start = FSL_IMX7_MMDC_ADDR;
    sm->binfo.board_id = -1;
    sm->binfo.psci_conduit = ZOVA_PSCI_CONDUIT_SMC;

    Object* soc_obj = object_new(TYPE_FSL_IMX7);
    object_property_add_child(machine, "soc", soc_obj);
    object_unref(soc_obj);
    FslImx7* s = FSL_IMX7(soc_obj);
    zdev_realize(s, nullptr, &error_fatal);

    memory_region_attach_subregion(get_system_memory_root(), FSL_IMX7_MMDC_ADDR, machine->ram);

    for (int i = 0; i < FSL_IMX7_NUM_USDHCS; i++) {
        sd_card_plug(zdev_get_child_bus(s->usdhc[size_t(i)], "sd-bus"), drive_get(IF_SD, 0, i));
    }

    if (!ztest_enabled()) {
        arm_load_kernel(s->cpu[0], machine, &sm->binfo);
    }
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
