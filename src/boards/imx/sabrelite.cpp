// The SABRE Lite board: the i.MX6 Quad with its DDR at 0x10000000 and a SPI NOR flash on the first SPI
// controller. Linux boots from a device tree; the SoC's reset controller starts the other cores.

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "boards/imx/fsl_imx6.h"
#include "boards/imx/imx_board.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

inline constexpr char TYPE_SABRELITE_MACHINE[] = "sabrelite-machine";

constexpr uint32_t SABRELITE_FEC_PHY = 6;
// The flash's chip select is pin 19 of the third GPIO bank.
constexpr int SABRELITE_FLASH_CS_GPIO = 2;
constexpr int SABRELITE_FLASH_CS_PIN = 19;

// The reset controller starts the secondaries: nothing to write or do for them.
void sabrelite_write_secondary(ARMCPU*, const ArmBootInfo*) {}
void sabrelite_reset_secondary(ARMCPU*, const ArmBootInfo*) {}

struct SabreliteMachine : Machine {
    ArmBootInfo binfo;
};

void sabrelite_init(Machine* machine) {
    SabreliteMachine* sm = static_cast<SabreliteMachine*>(machine);
    imx_board_check_ram(machine, FSL_IMX6_MMDC_SIZE);
    FslImx6* s = imx_board_new_soc<FslImx6>(machine, TYPE_FSL_IMX6);
    object_property_set_uint(s, "fec-phy-num", SABRELITE_FEC_PHY, &error_fatal);
    zdev_realize(s, nullptr, &error_fatal);

    memory_region_attach_subregion(get_system_memory_root(), FSL_IMX6_MMDC_ADDR, machine->ram);

    // The SPI NOR flash on the first controller.
    if (Object* spi_dev = object_resolve_path_component(s, "spi1")) {
        if (Bus* spi_bus = zdev_get_child_bus(static_cast<Device*>(spi_dev), "spi")) {
            Device* flash = zdev_new("sst25vf016b");
            if (DriveInfo* dinfo = drive_get(IF_MTD, 0, 0)) {
                zdev_prop_set_drive_err(flash, "drive", blk_by_legacy_dinfo(dinfo), &error_fatal);
            }
            zdev_realize_and_unref(flash, spi_bus, &error_fatal);
            zdev_connect_gpio_out(s->gpio[SABRELITE_FLASH_CS_GPIO], SABRELITE_FLASH_CS_PIN,
                                  zdev_get_gpio_in_named(flash, "ssi-gpio-cs", 0));
        }
    }

    // A card on each SD host that has a drive.
    for (int i = 0; i < FSL_IMX6_NUM_ESDHCS; i++) {
        if (DriveInfo* di = drive_get(IF_SD, 0, i)) {
            sd_card_plug(zdev_get_child_bus(s->esdhc[size_t(i)], "sd-bus"), di);
        }
    }

    sm->binfo.ram_size = machine->ram_size;
    sm->binfo.loader_start = FSL_IMX6_MMDC_ADDR;
    sm->binfo.board_id = -1;
    sm->binfo.secure_boot = true;
    sm->binfo.write_secondary_stub = sabrelite_write_secondary;
    sm->binfo.reset_secondary_cpu = sabrelite_reset_secondary;
    if (!ztest_enabled()) {
        arm_load_kernel(s->cpu[0], machine, &sm->binfo);
    }
}

void sabrelite_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Freescale i.MX6 Quad SABRE Lite Board (Cortex-A9)";
    mc->init = sabrelite_init;
    mc->max_cpus = FSL_IMX6_NUM_CPUS;
    mc->ignore_memory_transaction_failures = true;
    mc->default_ram_id = "sabrelite.ram";
}

const TypeRegistration<SabreliteMachine> sabrelite_machine_type{{
    .name = TYPE_SABRELITE_MACHINE,
    .parent = TYPE_MACHINE,
    .class_init = hook<sabrelite_machine_class_init>,
}};

}  // namespace
}  // namespace zova
