// The Zynq-7000 baseboard: one Cortex-A9 with its MPCore peripherals, DDR at 0, on-chip memory at the top, and the
// processing-system peripherals, all created here. Linux boots through the generic loader, after a small
// board-setup program has set the ARM PLL as the boot ROM would have.

#include <cstdlib>
#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/block/pflash_cfi02.h"
#include "hw/sd/sd.h"
#include "hw/ssi/ssi.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/bus.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/loader/rom.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_ZYNQ_MACHINE[] = "xilinx-zynq-a9-machine";

constexpr uint64_t ZYNQ_MAX_RAM = 0x80000000;
constexpr hwaddr ZYNQ_OCM_BASE = 0xfffc0000;
constexpr uint64_t ZYNQ_OCM_SIZE = 256 * 1024;
constexpr hwaddr MPCORE_PERIPHBASE = 0xf8f00000;
constexpr uint32_t ZYNQ_BOARD_MIDR = 0x413fc090;
constexpr int ZYNQ_BOARD_ID = 0xd32;
constexpr hwaddr BOARD_SETUP_ADDR = 0x100;
constexpr int NUM_SPI_FLASHES = 4;
constexpr int NUM_QSPI_FLASHES = 2;
constexpr int NUM_QSPI_BUSSES = 2;
constexpr hwaddr FLASH_SIZE = 64 * 1024 * 1024;
constexpr uint32_t FLASH_SECTOR_SIZE = 128 * 1024;
constexpr int IRQ_OFFSET = 32;  // the first shared peripheral interrupt's id
// 33.333333 MHz, in units of 2^-32 ns.
constexpr uint64_t PS_CLK_PERIOD = 0x1e00000508;

struct ZynqMachine : Machine {
    Clock* ps_clk = nullptr;
    ArmBootInfo binfo;
    MemoryRegion ocm_ram;
};

ZynqMachine* ZYNQ_MACHINE(Object* obj) { return static_cast<ZynqMachine*>(obj); }

// Unlocks the control block, sets the ARM PLL and locks it again.
constexpr uint32_t zynq_board_setup_blob[] = {
    0xe3a004f8,  // mov r0, #0xf8000000
    0xe30d1f0d,  // movw r1, #0xdf0d (unlock key)
    0xe3401000,  // movt r1, #0
    0xe5801008,  // str r1, [r0, #0x8]
    0xe3041008,  // movw r1, #0x4008
    0xe3401001,  // movt r1, #1
    0xe5801100,  // str r1, [r0, #0x100] (ARM PLL control)
    0xe307167b,  // movw r1, #0x767b (lock key)
    0xe3401000,  // movt r1, #0
    0xe5801004,  // str r1, [r0, #0x4]
    0xe12fff1e,  // bx lr
};

void zynq_write_board_setup(ARMCPU*, const ArmBootInfo* info) {
    le32 words[std::size(zynq_board_setup_blob)];
    for (size_t i = 0; i < std::size(words); i++) {
        words[i] = zynq_board_setup_blob[i];
    }
    rom_add_blob_fixed("board-setup", std::span(reinterpret_cast<const uint8_t*>(words), sizeof words),
                       info->board_setup_addr);
}

void gem_init(NICDescription* nd, hwaddr base, IRQ* irq) {
    Device* dev = zdev_new("cadence_gem");
    if (nd->used) {
        zova_check_nic_model(nd, "cadence_gem");
        zdev_set_nic_properties(dev, nd);
    }
    object_property_set_int(dev, "phy-addr", 7, &error_abort);
    SysBusDevice* s = SYS_BUS_DEVICE(dev);
    sysbus_realize_and_unref(s, &error_fatal);
    sysbus_mmio_map(s, 0, base);
    sysbus_connect_irq(s, 0, irq);
}

// One SPI controller; the flashes on its buses take the next MTD drive units.
void zynq_init_spi_flashes(hwaddr base_addr, IRQ* irq, bool is_qspi, int* unit) {
    const int num_busses = is_qspi ? NUM_QSPI_BUSSES : 1;
    const int num_ss = is_qspi ? NUM_QSPI_FLASHES : NUM_SPI_FLASHES;
    Device* dev = zdev_new(is_qspi ? "xlnx.ps7-qspi" : "xlnx.ps7-spi");
    zdev_prop_set_uint8(dev, "num-txrx-bytes", is_qspi ? 4 : 1);
    zdev_prop_set_uint8(dev, "num-ss-bits", uint8_t(num_ss));
    zdev_prop_set_uint8(dev, "num-busses", uint8_t(num_busses));
    SysBusDevice* busdev = SYS_BUS_DEVICE(dev);
    sysbus_realize_and_unref(busdev, &error_fatal);
    sysbus_mmio_map(busdev, 0, base_addr);
    if (is_qspi) {
        sysbus_mmio_map(busdev, 1, 0xfc000000);
    }
    sysbus_connect_irq(busdev, 0, irq);

    const int flashes_per_bus = is_qspi ? NUM_QSPI_FLASHES : NUM_SPI_FLASHES;
    for (int i = 0; i < num_busses; i++) {
        SSIBus* spi = SSI_BUS(zdev_get_child_bus(dev, string_printf("spi%d", i)));
        for (int j = 0; j < flashes_per_bus; j++) {
            DriveInfo* dinfo = drive_get_by_index(IF_MTD, (*unit)++);
            Device* flash_dev = zdev_new("n25q128");
            if (dinfo) {
                zdev_prop_set_drive_err(flash_dev, "drive", blk_by_legacy_dinfo(dinfo), &error_fatal);
            }
            ssi_realize_and_unref(flash_dev, spi, &error_fatal);
            sysbus_connect_irq(busdev, 1 + i * flashes_per_bus + j, zdev_get_gpio_in_named(flash_dev, SSI_GPIO_CS, 0));
        }
    }
}

void zynq_init(Machine* machine) {
    board_require_ram(machine);
    ZynqMachine* zms = ZYNQ_MACHINE(machine);
    if (machine->ram_size > ZYNQ_MAX_RAM) {
        error_report_msg("RAM size more than 2 GiB is not supported");
        exit(1);
    }

    ARMCPU* cpu = ARM_CPU(object_new(machine->cpu_type));
    if (object_property_find(cpu, "has_el3")) {
        object_property_set_bool(cpu, "has_el3", false, &error_fatal);
    }
    object_property_set_int(cpu, "midr", ZYNQ_BOARD_MIDR, &error_fatal);
    object_property_set_int(cpu, "reset-cbar", MPCORE_PERIPHBASE, &error_fatal);
    zdev_realize(cpu, nullptr, &error_fatal);
    object_unref(cpu);

    MemoryRegion* address_space_mem = get_system_memory_root();
    memory_region_attach_subregion(address_space_mem, 0, machine->ram);
    memory_region_init_ram_migratable(&zms->ocm_ram, nullptr, "zynq.ocm_ram", ZYNQ_OCM_SIZE, &error_fatal);
    memory_region_attach_subregion(address_space_mem, ZYNQ_OCM_BASE, &zms->ocm_ram);

    DriveInfo* pflash = drive_get(IF_PFLASH, 0, 0);
    pflash_cfi02_register(0xe2000000, "zynq.pflash", FLASH_SIZE, pflash ? blk_by_legacy_dinfo(pflash) : nullptr,
                          FLASH_SECTOR_SIZE, 1, 1, 0x66, 0x22, 0x0000, 0x0000, 0x0555, 0x2aa, 0);

    // The machine's child property holds the clock.
    zms->ps_clk = clock_new(machine, "ps_clk");
    clock_set(zms->ps_clk, PS_CLK_PERIOD);

    Device* slcr = zdev_new("xilinx-zynq_slcr");
    zdev_connect_clock_in(slcr, "ps_clk", zms->ps_clk);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(slcr), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(slcr), 0, 0xf8000000);

    Device* mpcore = zdev_new("a9mpcore_priv");
    zdev_prop_set_uint32(mpcore, "num-cpu", 1);
    SysBusDevice* busdev = SYS_BUS_DEVICE(mpcore);
    sysbus_realize_and_unref(busdev, &error_fatal);
    sysbus_mmio_map(busdev, 0, MPCORE_PERIPHBASE);
    sysbus_connect_irq(busdev, 0, zdev_get_gpio_in(cpu, ARM_CPU_IRQ));
    IRQ* pic[64];
    for (int n = 0; n < 64; n++) {
        pic[n] = zdev_get_gpio_in(mpcore, n);
    }
    const auto spi = [&pic](int id) { return pic[id - IRQ_OFFSET]; };

    int mtd_unit = 0;
    zynq_init_spi_flashes(0xe0006000, spi(58), false, &mtd_unit);
    zynq_init_spi_flashes(0xe0007000, spi(81), false, &mtd_unit);
    zynq_init_spi_flashes(0xe000d000, spi(51), true, &mtd_unit);

    sysbus_create_varargs("usb-chipidea", 0xe0002000, {spi(53)});
    sysbus_create_varargs("usb-chipidea", 0xe0003000, {spi(76)});

    const hwaddr uart_base[] = {0xe0000000, 0xe0001000};
    const int uart_irq[] = {59, 82};
    const char* uart_clk[] = {"uart0_ref_clk", "uart1_ref_clk"};
    for (int i = 0; i < 2; i++) {
        Device* uart = zdev_new("cadence_uart");
        zdev_prop_set_chr(uart, "chardev", serial_hd(i));
        zdev_connect_clock_in(uart, "refclk", zdev_get_clock_out(slcr, uart_clk[i]));
        sysbus_realize_and_unref(SYS_BUS_DEVICE(uart), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(uart), 0, uart_base[i]);
        sysbus_connect_irq(SYS_BUS_DEVICE(uart), 0, spi(uart_irq[i]));
    }

    sysbus_create_varargs("cadence_ttc", 0xf8001000, {spi(42), spi(43), spi(44)});
    sysbus_create_varargs("cadence_ttc", 0xf8002000, {spi(69), spi(70), spi(71)});

    gem_init(&nic_descriptions()[0], 0xe000b000, spi(54));
    gem_init(&nic_descriptions()[1], 0xe000c000, spi(77));

    const hwaddr sdhci_base[] = {0xe0100000, 0xe0101000};
    const int sdhci_irq[] = {56, 79};
    for (int n = 0; n < 2; n++) {
        Device* dev = zdev_new("generic-sdhci");
        zdev_prop_set_uint8(dev, "sd-spec-version", 2);
        zdev_prop_set_uint64(dev, "capareg", 0x69ec0080);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, sdhci_base[n]);
        sysbus_connect_irq(SYS_BUS_DEVICE(dev), 0, spi(sdhci_irq[n]));

        sd_card_plug(zdev_get_child_bus(dev, "sd-bus"), drive_get(IF_SD, 0, n));
    }

    Device* xadc = zdev_new("xlnx-zynq-xadc");
    sysbus_realize_and_unref(SYS_BUS_DEVICE(xadc), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(xadc), 0, 0xf8007100);
    sysbus_connect_irq(SYS_BUS_DEVICE(xadc), 0, spi(39));

    Device* dma = zdev_new("pl330");
    object_property_set_link(dma, "memory", address_space_mem, &error_abort);
    zdev_prop_set_uint32(dma, "num_chnls", 8);
    zdev_prop_set_uint8(dma, "num_periph_req", 4);
    zdev_prop_set_uint8(dma, "num_events", 16);
    zdev_prop_set_uint8(dma, "data_width", 64);
    zdev_prop_set_uint8(dma, "wr_cap", 8);
    zdev_prop_set_uint8(dma, "wr_q_dep", 16);
    zdev_prop_set_uint8(dma, "rd_cap", 8);
    zdev_prop_set_uint8(dma, "rd_q_dep", 16);
    zdev_prop_set_uint16(dma, "data_buffer_dep", 256);
    busdev = SYS_BUS_DEVICE(dma);
    sysbus_realize_and_unref(busdev, &error_fatal);
    sysbus_mmio_map(busdev, 0, 0xf8003000);
    sysbus_connect_irq(busdev, 0, spi(45));  // abort
    const int dma_irqs[8] = {46, 47, 48, 49, 72, 73, 74, 75};
    for (int n = 0; n < 8; n++) {
        sysbus_connect_irq(busdev, n + 1, spi(dma_irqs[n]));
    }

    Device* devcfg = zdev_new("xlnx.ps7-dev-cfg");
    busdev = SYS_BUS_DEVICE(devcfg);
    sysbus_realize_and_unref(busdev, &error_fatal);
    sysbus_connect_irq(busdev, 0, spi(40));
    sysbus_mmio_map(busdev, 0, 0xf8007000);

    zms->binfo.ram_size = machine->ram_size;
    zms->binfo.board_id = ZYNQ_BOARD_ID;
    zms->binfo.loader_start = 0;
    zms->binfo.board_setup_addr = BOARD_SETUP_ADDR;
    zms->binfo.write_board_setup_stub = zynq_write_board_setup;
    arm_load_kernel(cpu, machine, &zms->binfo);
}

void zynq_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Xilinx Zynq Platform Baseboard for Cortex-A9";
    mc->init = zynq_init;
    mc->max_cpus = 1;
    mc->no_sdcard = true;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a9");
    mc->default_ram_id = "zynq.ext_ram";
}

const TypeRegistration<ZynqMachine> zynq_machine_type{{
    .name = TYPE_ZYNQ_MACHINE,
    .parent = TYPE_MACHINE,
    .class_init = hook<zynq_machine_class_init>,
}};

}  // namespace
}  // namespace zova
