// The KORALT Tundra4 board: one KD7354A SoC, four 2 GiB banks of DRAM and an SD card. It boots the vendor
// firmware given with -bios, with a parameter block for it, or Linux through the generic boot loader.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "boards/arm/boot.h"
#include "boards/koralt/kd7354a_soc.h"
#include "host/block/core/drive.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"
#include "machine/loader/loader.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr hwaddr KD7354A_DRAM_BASE = 0x80000000;
constexpr uint64_t KD7354A_DRAM_BANK_SIZE = 0x80000000;
constexpr int KD7354A_DRAM_BANKS = 4;
constexpr uint64_t KD7354A_RAM_SIZE = 0x80000000;
constexpr hwaddr KD7354A_FIRMWARE_ENTRY = 0x9f000000;
constexpr hwaddr KD7354A_FIRMWARE_END = 0x100000000;
constexpr hwaddr KD7354A_HEADER_SIZE = 0x200;
constexpr hwaddr KD7354A_PARAM_BLOCK = 0x82000000;
constexpr int KD7354A_BOARD_ID = 7354;

struct KD7354AMachineState : Machine {
    KoraltSoCState soc;
    bool secure = false;
    bool virtualization = false;
    std::string path;
    std::array<MemoryRegion, KD7354A_DRAM_BANKS> dram;
    ArmBootInfo binfo;
};

KD7354AMachineState* KD7354A_MACHINE(Object* obj) { return static_cast<KD7354AMachineState*>(obj); }

/// The block the vendor firmware reads its memory layout from, as sixteen words.
constexpr uint32_t boot_params[16] = {
    0x43454e56, 0x00000104, 0x80000000, 0, 0, 0, 0, 0, 1, 0, 0x80000000, 0, 0, 0, 0, 0,
};

void kd7354a_boot_firmware(KD7354AMachineState* ms, const char* firmware) {
    char header[5] = {};
    if (FILE* f = fopen(firmware, "rbe")) {
        const size_t n = fread(header, 1, 4, f);
        (void)n;
        fclose(f);
    }
    log_print("firmware header string: %s\n", header);
    // A vendor header of 512 bytes goes in front of the entry point.
    const bool tagged = memcmp(header, "DHTB", 4) == 0;
    const hwaddr load_addr = tagged ? KD7354A_FIRMWARE_ENTRY - KD7354A_HEADER_SIZE : KD7354A_FIRMWARE_ENTRY;
    if (load_image_targphys(firmware, load_addr, KD7354A_FIRMWARE_END - load_addr) < 0) {
        log_print("Failed to load firmware from %s\n", firmware);
        // The log may be off; the user must still learn why the machine did not start.
        error_report_msg("Failed to load firmware from %s", firmware);
        exit(1);
    }
    log_print("firmware loaded from %s to phyaddr 0x%lx\n", firmware, load_addr);
    CPU* cpu0 = ms->soc.cpus[0];
    AddressSpace* as = cpu_address_space_get(cpu0, 0);
    for (size_t i = 0; i < std::size(boot_params); i++) {
        address_space_store_u32_notdirty(as, KD7354A_PARAM_BLOCK + 4 * i, boot_params[i]);
    }
    cpu_set_pc(cpu0, KD7354A_FIRMWARE_ENTRY);
}

void kd7354a_board_init(Machine* machine) {
    KD7354AMachineState* ms = KD7354A_MACHINE(machine);
    if (machine->ram_size != KD7354A_RAM_SIZE) {
        error_report_msg("Invalid RAM size, should be 0x%llxlx", static_cast<unsigned long long>(KD7354A_RAM_SIZE));
        exit(1);
    }
    MemoryRegion* sysmem = get_system_memory_root();
    for (int i = 0; i < KD7354A_DRAM_BANKS; i++) {
        memory_region_init_ram_migratable(&ms->dram[size_t(i)], nullptr, string_printf("kd7354a.dram%u", unsigned(i)),
                                          KD7354A_DRAM_BANK_SIZE, &error_fatal);
        memory_region_attach_subregion_prio(sysmem, KD7354A_DRAM_BASE * hwaddr(i + 1), &ms->dram[size_t(i)], 0);
    }

    object_initialize_child(ms, "soc", &ms->soc, sizeof(ms->soc), TYPE_KD7354A_SOC);
    object_property_set_link(&ms->soc, "ddr-ram", machine->ram, &error_abort);
    object_property_set_bool(&ms->soc, "secure", ms->secure, &error_fatal);
    object_property_set_bool(&ms->soc, "virtualization", ms->virtualization, &error_fatal);
    sysbus_realize(&ms->soc, &error_fatal);

    Bus* bus = zdev_get_child_bus(&ms->soc, "sd.bus");
    if (!bus) {
        error_report_msg("No SD bus found in SOC object");
        exit(1);
    }
    sd_card_plug(bus, drive_get(IF_SD, 0, 0));

    ms->binfo.ram_size = KD7354A_RAM_SIZE;
    ms->binfo.loader_start = KD7354A_DRAM_BASE;
    ms->binfo.board_id = KD7354A_BOARD_ID;
    ms->binfo.secure_boot = false;
    ms->binfo.psci_conduit = ZOVA_PSCI_CONDUIT_SMC;

    if (!machine->firmware.empty()) {
        kd7354a_boot_firmware(ms, machine->firmware.c_str());
    } else {
        arm_load_kernel(ms->soc.cpus[0], machine, &ms->binfo);
    }
    log_print("Tundra4 board is initialized successfully!\n");
}

void kd7354a_board_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Koralt Tundra4 (KD7354A)";
    mc->alias = "tundra4-machine";
    mc->init = kd7354a_board_init;
    mc->max_cpus = 8;
    mc->min_cpus = 8;
    mc->default_cpus = 8;
    mc->default_ram_size = KD7354A_RAM_SIZE;
    mc->ignore_memory_transaction_failures = true;

    object_class_property_add_field<&KD7354AMachineState::secure>(
        oc, "secure", "Set on/off to enable/disable the ARM Security Extensions (TrustZone)");
    object_class_property_add_field<&KD7354AMachineState::virtualization>(
        oc, "virtualization",
        "Set on/off to enable/disable emulating a guest CPU which implements the ARM Virtualization Extensions");
    object_class_property_add_field<&KD7354AMachineState::path>(oc, "path", "Set path to specify image");
}

const TypeRegistration<KD7354AMachineState> kd7354a_machine_type{{
    .name = "tundra4-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<kd7354a_board_class_init>,
}};

}  // namespace
}  // namespace zova
