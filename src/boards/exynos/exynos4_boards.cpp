// The Samsung SMDKC210 and NURI boards: one Exynos4210 with 1 GiB of DRAM; the SMDKC210 adds a LAN9118.

#include <span>

#include "arm/cpu/cpu.h"
#include "base/util/bytes.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "boards/arm/boot.h"
#include "boards/exynos/exynos4210.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/net/lan9118.h"
#include "machine/board/machine.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/loader/rom.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

enum Exynos4BoardType { EXYNOS4_BOARD_NURI, EXYNOS4_BOARD_SMDKC210, EXYNOS4_NUM_OF_BOARDS };

constexpr int exynos4_board_id[EXYNOS4_NUM_OF_BOARDS] = {0xd33, 0xb16};
constexpr uint64_t exynos4_board_ram_size[EXYNOS4_NUM_OF_BOARDS] = {0x40000000, 0x40000000};
constexpr hwaddr exynos4_board_smp_bootreg_addr[EXYNOS4_NUM_OF_BOARDS] = {EXYNOS4210_SECOND_CPU_BOOTREG,
                                                                          EXYNOS4210_SECOND_CPU_BOOTREG};

struct Exynos4BoardState : Machine {
    Exynos4210State* soc = nullptr;
    MemoryRegion dram0_mem;
    MemoryRegion dram1_mem;
};

ArmBootInfo exynos4_board_binfo;

void exynos4210_write_secondary(ARMCPU* cpu, const ArmBootInfo* info) {
    // Enables both GICs' CPU interfaces, waits for an interrupt and jumps to the boot register's address
    // once it is not zero.
    uint32_t smpboot[] = {
        0xe59f3034,  // ldr r3, External gic_cpu_if
        0xe59f2034,  // ldr r2, Internal gic_cpu_if
        0xe59f0034,  // ldr r0, startaddr
        0xe3a01001,  // mov r1, #1
        0xe5821000,  // str r1, [r2]
        0xe5831000,  // str r1, [r3]
        0xe3a010ff,  // mov r1, #0xff
        0xe5821004,  // str r1, [r2, #4]
        0xe5831004,  // str r1, [r3, #4]
        0xf57ff04f,  // dsb
        0xe320f003,  // wfi
        0xe5901000,  // ldr r1, [r0]
        0xe1110001,  // tst r1, r1
        0x0afffffb,  // beq <wfi>
        0xe12fff11,  // bx  r1
        uint32_t(EXYNOS4210_EXT_GIC_CPU_IFACE_ADDR),
        0,  // gic_cpu_if: the internal GIC's CPU interface
        0,  // bootreg: the boot register
    };
    smpboot[std::size(smpboot) - 2] = uint32_t(info->gic_cpu_iface_addr);
    smpboot[std::size(smpboot) - 1] = uint32_t(info->smp_release_addr);
    rom_add_blob_fixed_as("smpboot", bytes_of(smpboot), info->smp_loader_start, arm_boot_address_space(cpu, info));
}

Exynos4BoardState* exynos4_board_common_init(Machine* machine, Exynos4BoardType board_type) {
    auto* s = static_cast<Exynos4BoardState*>(machine);
    exynos4_board_binfo.ram_size = exynos4_board_ram_size[board_type];
    exynos4_board_binfo.board_id = exynos4_board_id[board_type];
    exynos4_board_binfo.smp_release_addr = exynos4_board_smp_bootreg_addr[board_type];
    exynos4_board_binfo.loader_start = EXYNOS4210_DRAM0_BASE_ADDR;
    exynos4_board_binfo.smp_loader_start = EXYNOS4210_SMP_BOOT_ADDR;
    exynos4_board_binfo.gic_cpu_iface_addr = EXYNOS4210_GIC_CPU_IFACE_ADDR;
    exynos4_board_binfo.write_secondary_stub = exynos4210_write_secondary;

    // The board's own DRAM, whatever the machine's RAM option says.
    MemoryRegion* sysmem = get_system_memory_root();
    const uint64_t ram_size = exynos4_board_ram_size[board_type];
    if (ram_size > EXYNOS4210_DRAM_MAX_SIZE) {
        memory_region_init_ram_migratable(&s->dram1_mem, nullptr, "exynos4210.dram1",
                                          ram_size - EXYNOS4210_DRAM_MAX_SIZE, &error_fatal);
        memory_region_attach_subregion(sysmem, EXYNOS4210_DRAM1_BASE_ADDR, &s->dram1_mem);
        memory_region_init_ram_migratable(&s->dram0_mem, nullptr, "exynos4210.dram0", EXYNOS4210_DRAM_MAX_SIZE,
                                          &error_fatal);
    } else {
        memory_region_init_ram_migratable(&s->dram0_mem, nullptr, "exynos4210.dram0", ram_size, &error_fatal);
    }
    memory_region_attach_subregion(sysmem, EXYNOS4210_DRAM0_BASE_ADDR, &s->dram0_mem);

    s->soc = static_cast<Exynos4210State*>(object_new(TYPE_EXYNOS4210_SOC));
    object_property_add_child(machine, "soc", s->soc);
    object_unref(s->soc);
    sysbus_realize(s->soc, &error_fatal);
    return s;
}

void nuri_init(Machine* machine) {
    Exynos4BoardState* s = exynos4_board_common_init(machine, EXYNOS4_BOARD_NURI);
    arm_load_kernel(s->soc->cpu[0], machine, &exynos4_board_binfo);
}

void smdkc210_init(Machine* machine) {
    Exynos4BoardState* s = exynos4_board_common_init(machine, EXYNOS4_BOARD_SMDKC210);
    if (NICDescription& nd = nic_descriptions()[0]; nd.used) {
        zova_check_nic_model(&nd, "lan9118");
        SysBusDevice* dev = sysbus_new(TYPE_LAN9118);
        zdev_set_nic_properties(dev, &nd);
        // The chip runs its bus 16 bits wide, and its interrupt line is active low.
        zdev_prop_set_uint32(dev, "mode_16bit", 1);
        sysbus_realize_and_unref(dev, &error_fatal);
        sysbus_mmio_map(dev, 0, 0x05000000);
        sysbus_connect_irq(dev, 0, zova_irq_invert(s->soc->board_irq_table[37 * 8 + 1]));
    }
    arm_load_kernel(s->soc->cpu[0], machine, &exynos4_board_binfo);
}

void exynos4_machine_common_class_init(MachineClass* mc) {
    mc->min_cpus = EXYNOS4210_NCPUS;
    mc->max_cpus = EXYNOS4210_NCPUS;
    mc->default_cpus = EXYNOS4210_NCPUS;
    mc->ignore_memory_transaction_failures = true;
}

void nuri_class_init(MachineClass* mc) {
    mc->desc = "Samsung NURI board (Exynos4210)";
    mc->init = nuri_init;
    exynos4_machine_common_class_init(mc);
}

void smdkc210_class_init(MachineClass* mc) {
    mc->desc = "Samsung SMDKC210 board (Exynos4210)";
    mc->init = smdkc210_init;
    exynos4_machine_common_class_init(mc);
}

const TypeRegistration<Exynos4BoardState> nuri_type{{
    .name = "nuri-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<nuri_class_init>,
}};

const TypeRegistration<Exynos4BoardState> smdkc210_type{{
    .name = "smdkc210-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<smdkc210_class_init>,
}};

}  // namespace
}  // namespace zova
