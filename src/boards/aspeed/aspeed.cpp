// The Aspeed BMC boards: one board function for the AST2400, AST2500 and AST2600 boards, whose classes name the
// SoC, the straps, the flash chips, the wired MACs, the console UART, the RAM and the devices on the I2C buses.
// Linux starts through the ARM boot loader, or firmware from the first flash chip.

#include <optional>
#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "boards/arm/boot.h"
#include "boards/aspeed/aspeed_soc.h"
#include "host/block/drive.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/properties.h"
#include "machine/loader/rom.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

constexpr char TYPE_ASPEED_MACHINE[] = "aspeed-machine";

/// The value with which the SCU's protection key register unlocks it.
constexpr uint32_t ASPEED_SCU_PROT_KEY = 0x7410d2b6;

// Secondary CPUs of the AST2600 wait in a stub over the SCU's scratch registers.
constexpr hwaddr AST_SMP_MAILBOX_BASE = 0x1e6e2180;
constexpr hwaddr AST_SMP_MBOX_FIELD_ENTRY = AST_SMP_MAILBOX_BASE + 0x0;
constexpr hwaddr AST_SMP_MBOX_FIELD_GOSIGN = AST_SMP_MAILBOX_BASE + 0x4;
constexpr hwaddr AST_SMP_MBOX_FIELD_READY = AST_SMP_MAILBOX_BASE + 0x8;
constexpr hwaddr AST_SMP_MBOX_FIELD_POLLINSN = AST_SMP_MAILBOX_BASE + 0xc;
constexpr hwaddr AST_SMP_MBOX_CODE = AST_SMP_MAILBOX_BASE + 0x10;
constexpr uint32_t AST_SMP_MBOX_GOSIGN = 0xabbaab00;

struct AspeedMachine : Machine {
    AspeedSoc* soc = nullptr;
    MemoryRegion boot_rom;
    MemoryRegion smpboot;
    bool mmio_exec = false;
    std::optional<std::string> fmc_model;
    std::optional<std::string> spi_model;
};

struct AspeedMachineClass : MachineClass {
    const char* soc_name = nullptr;
    uint32_t hw_strap1 = 0;
    uint32_t hw_strap2 = 0;
    const char* fmc_model = nullptr;
    const char* spi_model = nullptr;
    uint32_t num_cs = 0;
    uint32_t macs_mask = 0;
    void (*i2c_init)(AspeedMachine* bmc) = nullptr;
    uint32_t uart_default = 0;
};

constexpr ObjectCast<AspeedMachine> ASPEED_MACHINE{TYPE_ASPEED_MACHINE};
constexpr ClassCast<AspeedMachineClass> ASPEED_MACHINE_CLASS{TYPE_ASPEED_MACHINE};
constexpr ClassOf<AspeedMachineClass> ASPEED_MACHINE_GET_CLASS{TYPE_ASPEED_MACHINE};

/// Shared by every board of the family; the board function fills it.
ArmBootInfo aspeed_board_binfo{};

void aspeed_write_smpboot(ARMCPU* cpu, const ArmBootInfo* info) {
    static constexpr uint32_t poll_mailbox_ready[] = {
        // r2 = 0xabbaab00 | the CPU number; wait for the go sign at 0x1e6e2184, then jump to 0x1e6e2180's word.
        0xee100fb0,  // mrc p15, 0, r0, c0, c0, 5
        0xe21000ff,  // ands r0, r0, #255
        0xe59f201c,  // ldr r2, [pc, #28]
        0xe1822000,  // orr r2, r2, r0
        0xe59f1018,  // ldr r1, [pc, #24]
        0xe59f0018,  // ldr r0, [pc, #24]
        0xe320f002,  // wfe
        0xe5904000,  // ldr r4, [r0]
        0xe1520004,  // cmp r2, r4
        0x1afffffb,  // bne <wfe>
        0xe591f000,  // ldr pc, [r1]
        AST_SMP_MBOX_GOSIGN, uint32_t(AST_SMP_MBOX_FIELD_ENTRY), uint32_t(AST_SMP_MBOX_FIELD_GOSIGN),
    };
    std::vector<uint8_t> blob;
    for (uint32_t word : poll_mailbox_ready) {
        for (int b = 0; b < 4; b++) {
            blob.push_back(uint8_t(word >> (8 * b)));
        }
    }
    rom_add_blob_fixed_as("aspeed.smpboot", blob, info->smp_loader_start, arm_boot_address_space(cpu, info));
}

void aspeed_reset_secondary(ARMCPU* cpu, const ArmBootInfo* info) {
    AddressSpace* as = arm_boot_address_space(cpu, info);
    address_space_store_u32_notdirty(as, AST_SMP_MBOX_FIELD_GOSIGN, 0);
    cpu_set_pc(cpu, info->smp_loader_start);
}

void connect_serial_hds_to_uarts(AspeedMachine* bmc) {
    const AspeedMachineClass* amc = ASPEED_MACHINE_GET_CLASS(bmc);
    AspeedSoc* s = bmc->soc;
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    const int uart_first = int(amc->uart_default);
    aspeed_soc_uart_set_chr(s, uart_first, serial_hd(0));
    for (int i = 1, uart = ASPEED_DEV_UART1; i < sc->uarts_num; i++, uart++) {
        if (uart == uart_first) {
            continue;
        }
        aspeed_soc_uart_set_chr(s, uart, serial_hd(i));
    }
}

void aspeed_machine_init(Machine* machine) {
    AspeedMachine* bmc = ASPEED_MACHINE(machine);
    const AspeedMachineClass* amc = ASPEED_MACHINE_GET_CLASS(machine);

    DriveInfo* boot_drive = drive_get(IF_MTD, 0, 0);
    (void)boot_drive;  // TODO(aspeed-smc): the boot ROM at address 0 from the first flash chip

    Object* soc = object_new(amc->soc_name);
    object_property_add_child(machine, "soc", soc);
    object_unref(soc);
    bmc->soc = ASPEED_SOC(soc);
    AspeedSoc* s = bmc->soc;
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    object_property_set_int(soc, "ram-size", int64_t(machine->ram_size), &error_fatal);

    // TODO(aspeed-ftgmac100): the configured NICs on the MACs of macs_mask

    object_property_set_int(soc, "hw-strap1", amc->hw_strap1, &error_abort);
    object_property_set_int(soc, "hw-strap2", amc->hw_strap2, &error_abort);
    object_property_set_link(soc, "memory", get_system_memory_root(), &error_abort);
    object_property_set_link(soc, "dram", machine->ram, &error_abort);
    if (!machine->kernel_filename.empty()) {
        // A kernel expects the firmware to have left the SCU unlocked.
        object_property_set_int(soc, "hw-prot-key", ASPEED_SCU_PROT_KEY, &error_abort);
    }
    connect_serial_hds_to_uarts(bmc);
    zdev_realize(s, nullptr, &error_abort);

    // TODO(aspeed-smc): the flash chips of the firmware and SPI controllers, and the boot ROM

    if (!machine->kernel_filename.empty() && sc->num_cpus > 1) {
        // Over the SCU's scratch registers: the secondary CPUs' stub and mailbox.
        memory_region_init_ram_migratable(&bmc->smpboot, nullptr, "aspeed.smpboot", 0x80, &error_abort);
        memory_region_attach_subregion_prio(get_system_memory_root(), AST_SMP_MAILBOX_BASE, &bmc->smpboot, 1);
        aspeed_board_binfo.smp_loader_start = AST_SMP_MBOX_CODE;
        aspeed_board_binfo.write_secondary_stub = aspeed_write_smpboot;
        aspeed_board_binfo.reset_secondary_cpu = aspeed_reset_secondary;
    }
    (void)AST_SMP_MBOX_FIELD_READY;
    (void)AST_SMP_MBOX_FIELD_POLLINSN;

    aspeed_board_binfo.ram_size = machine->ram_size;
    aspeed_board_binfo.loader_start = sc->memmap[ASPEED_DEV_SDRAM];

    if (amc->i2c_init) {
        amc->i2c_init(bmc);
    }

    // TODO(sdhci): the SD cards of the SD and eMMC controllers

    arm_load_kernel(aspeed_soc_first_cpu(s), machine, &aspeed_board_binfo);
}

bool aspeed_get_mmio_exec(AspeedMachine* bmc, Error**) { return bmc->mmio_exec; }
void aspeed_set_mmio_exec(AspeedMachine* bmc, bool value, Error**) { bmc->mmio_exec = value; }
std::string aspeed_get_fmc_model(AspeedMachine* bmc, Error**) { return bmc->fmc_model.value_or(""); }
void aspeed_set_fmc_model(AspeedMachine* bmc, const std::string& value, Error**) { bmc->fmc_model = value; }
std::string aspeed_get_spi_model(AspeedMachine* bmc, Error**) { return bmc->spi_model.value_or(""); }
void aspeed_set_spi_model(AspeedMachine* bmc, const std::string& value, Error**) { bmc->spi_model = value; }

void aspeed_machine_class_init(ObjectClass* oc) {
    MachineClass* mc = MACHINE_CLASS(oc);
    AspeedMachineClass* amc = ASPEED_MACHINE_CLASS(oc);
    mc->init = aspeed_machine_init;
    mc->no_floppy = true;
    mc->no_cdrom = true;
    mc->no_parallel = true;
    mc->default_ram_id = "ram";
    amc->macs_mask = 0x1;
    amc->uart_default = ASPEED_DEV_UART5;

    object_class_property_add_bool(oc, "execute-in-place", hook<aspeed_get_mmio_exec>, hook<aspeed_set_mmio_exec>);
    object_class_property_set_description(oc, "execute-in-place", "boot directly from CE0 flash device");
    object_class_property_add_str(oc, "fmc-model", hook<aspeed_get_fmc_model>, hook<aspeed_set_fmc_model>);
    object_class_property_set_description(oc, "fmc-model", "Change the FMC Flash model");
    object_class_property_add_str(oc, "spi-model", hook<aspeed_get_spi_model>, hook<aspeed_set_spi_model>);
    object_class_property_set_description(oc, "spi-model", "Change the SPI Flash model");
}

const TypeRegistration<AspeedMachine, AspeedMachineClass> aspeed_machine_type{{
    .name = TYPE_ASPEED_MACHINE,
    .parent = TYPE_MACHINE,
    .abstract = true,
    .class_init = hook<aspeed_machine_class_init>,
}};

struct AspeedBoard {
    const char* name;
    const char* desc;
    const char* soc_name;
    uint32_t hw_strap1;
    uint32_t hw_strap2;
    const char* fmc_model;
    const char* spi_model;
    uint32_t num_cs;
    uint32_t macs_mask;
    int uart_default;
    uint64_t ram_size;
    void (*i2c_init)(AspeedMachine* bmc);
};

// TODO(aspeed-i2c): the devices of each board's I2C buses
constexpr AspeedBoard aspeed_boards[] = {
    {"palmetto-bmc-machine", "OpenPOWER Palmetto BMC (ARM926EJ-S)", "ast2400-a1", 0x120ce416, 0, "n25q256a",
     "mx25l25635f", 1, 0x1, ASPEED_DEV_UART5, 256 * MiB, nullptr},
    {"supermicrox11-bmc-machine", "Supermicro X11 BMC (ARM926EJ-S)", "ast2400-a1", 0x0a0ce416, 0, "mx25l25635e",
     "mx25l25635e", 1, 0x3, ASPEED_DEV_UART5, 256 * MiB, nullptr},
    {"quanta-q71l-bmc-machine", "Quanta-Q71l BMC (ARM926EJ-S)", "ast2400-a1", 0x0a08b412, 0, "n25q256a", "mx25l25635e",
     1, 0x1, ASPEED_DEV_UART5, 128 * MiB, nullptr},
    {"ast2500-evb-machine", "Aspeed AST2500 EVB (ARM1176)", "ast2500-a1", 0xf100c2c6, 0, "mx25l25635e", "mx25l25635f",
     1, 0x1, ASPEED_DEV_UART5, 512 * MiB, nullptr},
    {"romulus-bmc-machine", "OpenPOWER Romulus BMC (ARM1176)", "ast2500-a1", 0xf10ad206, 0, "n25q256a", "mx66l1g45g", 2,
     0x1, ASPEED_DEV_UART5, 512 * MiB, nullptr},
    {"sonorapass-bmc-machine", "OCP SonoraPass BMC (ARM1176)", "ast2500-a1", 0xf100d226, 0, "mx66l1g45g", "mx66l1g45g",
     2, 0x1, ASPEED_DEV_UART5, 512 * MiB, nullptr},
    {"witherspoon-bmc-machine", "OpenPOWER Witherspoon BMC (ARM1176)", "ast2500-a1", 0xf10ad206, 0, "mx25l25635f",
     "mx66l1g45g", 2, 0x1, ASPEED_DEV_UART5, 512 * MiB, nullptr},
    {"fp5280g2-bmc-machine", "Inspur FP5280G2 BMC (ARM1176)", "ast2500-a1", 0xf100d286, 0, "n25q512a", "mx25l25635e", 2,
     0x3, ASPEED_DEV_UART5, 512 * MiB, nullptr},
    {"g220a-bmc-machine", "Bytedance G220A BMC (ARM1176)", "ast2500-a1", 0xf102d20e, 0, "n25q512a", "mx25l25635e", 2,
     0x3, ASPEED_DEV_UART5, 1024 * MiB, nullptr},
    {"ast2600-evb-machine", "Aspeed AST2600 EVB (Cortex-A7)", "ast2600-a3", 0x000000c0, 0x00000003, "mx66u51235f",
     "mx66u51235f", 1, 0xf, ASPEED_DEV_UART5, 1024 * MiB, nullptr},
    {"tacoma-bmc-machine", "OpenPOWER Tacoma BMC (Cortex-A7)", "ast2600-a3", 0, 0x00000040, "mx66l1g45g", "mx66l1g45g",
     2, 0x4, ASPEED_DEV_UART5, 1024 * MiB, nullptr},
    {"rainier-bmc-machine", "IBM Rainier BMC (Cortex-A7)", "ast2600-a3", 0x00422016, 0x80000848, "mx66l1g45g",
     "mx66l1g45g", 2, 0xc, ASPEED_DEV_UART5, 1024 * MiB, nullptr},
    {"fuji-bmc-machine", "Facebook Fuji BMC (Cortex-A7)", "ast2600-a3", 0, 0, "mx66l1g45g", "mx66l1g45g", 2, 0x8,
     ASPEED_DEV_UART1, 2048 * MiB, nullptr},
    {"bletchley-bmc-machine", "Facebook Bletchley BMC (Cortex-A7)", "ast2600-a3", 0x000000c0, 0x00000003, "w25q01jvq",
     nullptr, 2, 0x4, ASPEED_DEV_UART5, 2048 * MiB, nullptr},
    {"qcom-dc-scm-v1-bmc-machine", "Qualcomm DC-SCM V1 BMC (Cortex A7)", "ast2600-a3", 0, 0x00000041, "n25q512a",
     "n25q512a", 2, 0xc, ASPEED_DEV_UART5, 1024 * MiB, nullptr},
    {"qcom-firework-bmc-machine", "Qualcomm DC-SCM V1/Firework BMC (Cortex A7)", "ast2600-a3", 0, 0x00000041,
     "n25q512a", "n25q512a", 2, 0xc, ASPEED_DEV_UART5, 1024 * MiB, nullptr},
};

void aspeed_board_class_init(ObjectClass* oc, void* data) {
    const auto* b = static_cast<const AspeedBoard*>(data);
    MachineClass* mc = MACHINE_CLASS(oc);
    AspeedMachineClass* amc = ASPEED_MACHINE_CLASS(oc);
    mc->desc = b->desc;
    amc->soc_name = b->soc_name;
    amc->hw_strap1 = b->hw_strap1;
    amc->hw_strap2 = b->hw_strap2;
    amc->fmc_model = b->fmc_model;
    amc->spi_model = b->spi_model;
    amc->num_cs = b->num_cs;
    amc->macs_mask = b->macs_mask;
    amc->uart_default = uint32_t(b->uart_default);
    amc->i2c_init = b->i2c_init;
    mc->default_ram_size = b->ram_size;
    mc->default_cpus = mc->min_cpus = mc->max_cpus = int(aspeed_soc_num_cpus(b->soc_name));
}

const TypeFamilyRegistration aspeed_board_types{[] {
    for (const AspeedBoard& b : aspeed_boards) {
        type_register(
            {.name = b.name, .parent = TYPE_ASPEED_MACHINE, .class_init = aspeed_board_class_init, .class_data = &b});
    }
}};

}  // namespace
}  // namespace zova
