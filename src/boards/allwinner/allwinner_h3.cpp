// The Allwinner H3 SoC: it creates its cores, interrupt controller and devices and maps them from one table,
// with a placeholder over every block that is not modelled.

#include "boards/allwinner/allwinner_h3.h"

#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/indexed_table.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "boards/arm/arch_timer_irqs.h"
#include "host/block/core/block_backend.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/char/serial.h"
#include "hw/misc/unimp.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/loader/rom.h"

namespace zova {
namespace {

constexpr auto allwinner_h3_memmap = indexed_table<hwaddr, AW_H3_DEV_COUNT>({
    {AW_H3_DEV_SRAM_A1, 0x00000000},  {AW_H3_DEV_SRAM_A2, 0x00044000},  {AW_H3_DEV_SRAM_C, 0x00010000},
    {AW_H3_DEV_SYSCTRL, 0x01c00000},  {AW_H3_DEV_MMC0, 0x01c0f000},     {AW_H3_DEV_SID, 0x01c14000},
    {AW_H3_DEV_EHCI0, 0x01c1a000},    {AW_H3_DEV_OHCI0, 0x01c1a400},    {AW_H3_DEV_EHCI1, 0x01c1b000},
    {AW_H3_DEV_OHCI1, 0x01c1b400},    {AW_H3_DEV_EHCI2, 0x01c1c000},    {AW_H3_DEV_OHCI2, 0x01c1c400},
    {AW_H3_DEV_EHCI3, 0x01c1d000},    {AW_H3_DEV_OHCI3, 0x01c1d400},    {AW_H3_DEV_CCU, 0x01c20000},
    {AW_H3_DEV_PIT, 0x01c20c00},      {AW_H3_DEV_UART0, 0x01c28000},    {AW_H3_DEV_UART1, 0x01c28400},
    {AW_H3_DEV_UART2, 0x01c28800},    {AW_H3_DEV_UART3, 0x01c28c00},    {AW_H3_DEV_EMAC, 0x01c30000},
    {AW_H3_DEV_DRAMCOM, 0x01c62000},  {AW_H3_DEV_DRAMCTL0, 0x01c63000}, {AW_H3_DEV_DRAMPHY0, 0x01c65000},
    {AW_H3_DEV_GIC_DIST, 0x01c81000}, {AW_H3_DEV_GIC_CPU, 0x01c82000},  {AW_H3_DEV_GIC_HYP, 0x01c84000},
    {AW_H3_DEV_GIC_VCPU, 0x01c86000}, {AW_H3_DEV_RTC, 0x01f00000},      {AW_H3_DEV_CPUCFG, 0x01f01c00},
    {AW_H3_DEV_SDRAM, 0x40000000},
});

struct UnimpBlock {
    const char* name;
    hwaddr base;
    hwaddr size;
};

constexpr UnimpBlock unimplemented[] = {
    {"d-engine", 0x01000000, 4 * MiB},  {"d-inter", 0x01400000, 128 * KiB},  {"dma", 0x01c02000, 4 * KiB},
    {"nfdc", 0x01c03000, 4 * KiB},      {"ts", 0x01c06000, 4 * KiB},         {"keymem", 0x01c0b000, 4 * KiB},
    {"lcd0", 0x01c0c000, 4 * KiB},      {"lcd1", 0x01c0d000, 4 * KiB},       {"ve", 0x01c0e000, 4 * KiB},
    {"mmc1", 0x01c10000, 4 * KiB},      {"mmc2", 0x01c11000, 4 * KiB},       {"crypto", 0x01c15000, 4 * KiB},
    {"msgbox", 0x01c17000, 4 * KiB},    {"spinlock", 0x01c18000, 4 * KiB},   {"usb0-otg", 0x01c19000, 4 * KiB},
    {"usb0-phy", 0x01c1a000, 4 * KiB},  {"usb1-phy", 0x01c1b000, 4 * KiB},   {"usb2-phy", 0x01c1c000, 4 * KiB},
    {"usb3-phy", 0x01c1d000, 4 * KiB},  {"smc", 0x01c1e000, 4 * KiB},        {"pio", 0x01c20800, 1 * KiB},
    {"owa", 0x01c21000, 1 * KiB},       {"pwm", 0x01c21400, 1 * KiB},        {"keyadc", 0x01c21800, 1 * KiB},
    {"pcm0", 0x01c22000, 1 * KiB},      {"pcm1", 0x01c22400, 1 * KiB},       {"pcm2", 0x01c22800, 1 * KiB},
    {"audio", 0x01c22c00, 2 * KiB},     {"smta", 0x01c23400, 1 * KiB},       {"ths", 0x01c25000, 1 * KiB},
    {"uart0", 0x01c28000, 1 * KiB},     {"uart1", 0x01c28400, 1 * KiB},      {"uart2", 0x01c28800, 1 * KiB},
    {"uart3", 0x01c28c00, 1 * KiB},     {"twi0", 0x01c2ac00, 1 * KiB},       {"twi1", 0x01c2b000, 1 * KiB},
    {"twi2", 0x01c2b400, 1 * KiB},      {"scr", 0x01c2c400, 1 * KiB},        {"gpu", 0x01c40000, 64 * KiB},
    {"hstmr", 0x01c60000, 4 * KiB},     {"spi0", 0x01c68000, 4 * KiB},       {"spi1", 0x01c69000, 4 * KiB},
    {"csi", 0x01cb0000, 320 * KiB},     {"tve", 0x01e00000, 64 * KiB},       {"hdmi", 0x01ee0000, 128 * KiB},
    {"r_timer", 0x01f00800, 1 * KiB},   {"r_intc", 0x01f00c00, 1 * KiB},     {"r_wdog", 0x01f01000, 1 * KiB},
    {"r_prcm", 0x01f01400, 1 * KiB},    {"r_twd", 0x01f01800, 1 * KiB},      {"r_cir-rx", 0x01f02000, 1 * KiB},
    {"r_twi", 0x01f02400, 1 * KiB},     {"r_uart", 0x01f02800, 1 * KiB},     {"r_pio", 0x01f02c00, 1 * KiB},
    {"r_pwm", 0x01f03800, 1 * KiB},     {"core-dbg", 0x3f500000, 128 * KiB}, {"tsgen-ro", 0x3f506000, 4 * KiB},
    {"tsgen-ctl", 0x3f507000, 4 * KiB}, {"ddr-mem", 0x40000000, 2 * GiB},    {"n-brom", 0xffff0000, 32 * KiB},
    {"s-brom", 0xffff0000, 64 * KiB},
};

// Shared interrupts, numbered from the first SPI.
enum {
    AW_H3_GIC_SPI_UART0 = 0,
    AW_H3_GIC_SPI_UART1 = 1,
    AW_H3_GIC_SPI_UART2 = 2,
    AW_H3_GIC_SPI_UART3 = 3,
    AW_H3_GIC_SPI_TIMER0 = 18,
    AW_H3_GIC_SPI_TIMER1 = 19,
    AW_H3_GIC_SPI_MMC0 = 60,
    AW_H3_GIC_SPI_EHCI0 = 72,
    AW_H3_GIC_SPI_OHCI0 = 73,
    AW_H3_GIC_SPI_EHCI1 = 74,
    AW_H3_GIC_SPI_OHCI1 = 75,
    AW_H3_GIC_SPI_EHCI2 = 76,
    AW_H3_GIC_SPI_OHCI2 = 77,
    AW_H3_GIC_SPI_EHCI3 = 78,
    AW_H3_GIC_SPI_OHCI3 = 79,
    AW_H3_GIC_SPI_EMAC = 82,
};

constexpr int AW_H3_GIC_NUM_SPI = 128;
constexpr int GIC_INTERNAL = 32;
constexpr int GIC_NR_SGIS = 16;

constexpr hwaddr SRAM_A1_SIZE = 64 * KiB, SRAM_A2_SIZE = 32 * KiB, SRAM_C_SIZE = 44 * KiB;
constexpr hwaddr BOOTROM_SIZE = 32 * KiB;
constexpr int64_t BOOTROM_CARD_OFFSET = 8 * KiB;

IRQ* spi(AwH3State* s, int n) { return zdev_get_gpio_in(s->gic, n); }

void allwinner_h3_init(AwH3State* s) {
    s->memmap = allwinner_h3_memmap.data();
    for (int i = 0; i < AW_H3_NUM_CPUS; i++) {
        Object* cpuobj = object_new(ARM_CPU_TYPE_NAME("cortex-a7"));
        object_property_add_child(s, "cpu[" + std::to_string(i) + "]", cpuobj);
        object_unref(cpuobj);
        s->cpus[size_t(i)] = ARM_CPU(cpuobj);
    }
    s->gic = object_new_child<SysBusDevice>(s, "gic", "arm_gic");
    s->timer = object_new_child<SysBusDevice>(s, "timer", "allwinner-A10-timer");
    object_property_add_alias(s, "clk0-freq", s->timer, "clk0-freq");
    object_property_add_alias(s, "clk1-freq", s->timer, "clk1-freq");
    s->ccu = object_new_child<SysBusDevice>(s, "ccu", "allwinner-h3-ccu");
    s->sysctrl = object_new_child<SysBusDevice>(s, "sysctrl", "allwinner-h3-sysctrl");
    s->cpucfg = object_new_child<SysBusDevice>(s, "cpucfg", "allwinner-cpucfg");
    s->sid = object_new_child<SysBusDevice>(s, "sid", "allwinner-sid");
    object_property_add_alias(s, "identifier", s->sid, "identifier");
    s->mmc0 = object_new_child<SysBusDevice>(s, "mmc0", "allwinner-sdhost-sun5i");
    s->emac = object_new_child<SysBusDevice>(s, "emac", "allwinner-sun8i-emac");
    s->dramc = object_new_child<SysBusDevice>(s, "dramc", "allwinner-h3-dramc");
    object_property_add_alias(s, "ram-addr", s->dramc, "ram-addr");
    object_property_add_alias(s, "ram-size", s->dramc, "ram-size");
    s->rtc = object_new_child<SysBusDevice>(s, "rtc", "allwinner-rtc-sun6i");
}

void map_simple(SysBusDevice* dev, hwaddr base) {
    sysbus_realize(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, base);
}

void allwinner_h3_realize(AwH3State* s, Error**) {
    const hwaddr* map = s->memmap;
    MemoryRegion* sysmem = get_system_memory_root();

    for (int i = 0; i < AW_H3_NUM_CPUS; i++) {
        Object* cpu = s->cpus[size_t(i)];
        // Only the first core runs from reset; the others wait for the CPU configuration block.
        object_property_set_bool(cpu, "start-powered-off", i > 0, &error_abort);
        object_property_set_bool(cpu, "has_el3", true, nullptr);
        object_property_set_bool(cpu, "has_el2", true, nullptr);
        zdev_realize(static_cast<Device*>(cpu), nullptr, &error_fatal);
    }

    zdev_prop_set_uint32(s->gic, "num-irq", AW_H3_GIC_NUM_SPI + GIC_INTERNAL);
    zdev_prop_set_uint32(s->gic, "revision", 2);
    zdev_prop_set_uint32(s->gic, "num-cpu", AW_H3_NUM_CPUS);
    zdev_prop_set_bit(s->gic, "has-security-extensions", false);
    zdev_prop_set_bit(s->gic, "has-virtualization-extensions", true);
    sysbus_realize(s->gic, &error_fatal);
    sysbus_mmio_map(s->gic, 0, map[AW_H3_DEV_GIC_DIST]);
    sysbus_mmio_map(s->gic, 1, map[AW_H3_DEV_GIC_CPU]);
    sysbus_mmio_map(s->gic, 2, map[AW_H3_DEV_GIC_HYP]);
    sysbus_mmio_map(s->gic, 3, map[AW_H3_DEV_GIC_VCPU]);

    for (int i = 0; i < AW_H3_NUM_CPUS; i++) {
        Device* cpu = s->cpus[size_t(i)];
        const int ppibase = AW_H3_GIC_NUM_SPI + i * GIC_INTERNAL + GIC_NR_SGIS;
        // The physical, virtual, hypervisor and secure timers.
        board_connect_arch_timers(cpu, s->gic, ppibase, GT_SEC + 1);
        sysbus_connect_irq(s->gic, i, zdev_get_gpio_in(cpu, ARM_CPU_IRQ));
        sysbus_connect_irq(s->gic, i + AW_H3_NUM_CPUS, zdev_get_gpio_in(cpu, ARM_CPU_FIQ));
        sysbus_connect_irq(s->gic, i + 2 * AW_H3_NUM_CPUS, zdev_get_gpio_in(cpu, ARM_CPU_VIRQ));
        sysbus_connect_irq(s->gic, i + 3 * AW_H3_NUM_CPUS, zdev_get_gpio_in(cpu, ARM_CPU_VFIQ));
        sysbus_connect_irq(s->gic, i + 4 * AW_H3_NUM_CPUS, zdev_get_gpio_in(s->gic, ppibase + ARCH_GIC_MAINT_IRQ));
    }

    map_simple(s->timer, map[AW_H3_DEV_PIT]);
    sysbus_connect_irq(s->timer, 0, spi(s, AW_H3_GIC_SPI_TIMER0));
    sysbus_connect_irq(s->timer, 1, spi(s, AW_H3_GIC_SPI_TIMER1));

    memory_region_init_ram_migratable(&s->sram_a1, s, "sram A1", SRAM_A1_SIZE, &error_abort);
    memory_region_attach_subregion(sysmem, map[AW_H3_DEV_SRAM_A1], &s->sram_a1);
    memory_region_init_ram_migratable(&s->sram_a2, s, "sram A2", SRAM_A2_SIZE, &error_abort);
    memory_region_attach_subregion(sysmem, map[AW_H3_DEV_SRAM_A2], &s->sram_a2);
    memory_region_init_ram_migratable(&s->sram_c, s, "sram C", SRAM_C_SIZE, &error_abort);
    memory_region_attach_subregion(sysmem, map[AW_H3_DEV_SRAM_C], &s->sram_c);

    map_simple(s->ccu, map[AW_H3_DEV_CCU]);
    map_simple(s->sysctrl, map[AW_H3_DEV_SYSCTRL]);
    map_simple(s->cpucfg, map[AW_H3_DEV_CPUCFG]);
    map_simple(s->sid, map[AW_H3_DEV_SID]);

    object_property_set_link(s->mmc0, "dma-memory", sysmem, &error_fatal);
    map_simple(s->mmc0, map[AW_H3_DEV_MMC0]);
    sysbus_connect_irq(s->mmc0, 0, spi(s, AW_H3_GIC_SPI_MMC0));
    object_property_add_alias(s, "sd-bus", s->mmc0, "sd-bus");

    if (NICDescription& nd = nic_descriptions()[0]; nd.used) {
        zova_check_nic_model(&nd, "allwinner-sun8i-emac");
        zdev_set_nic_properties(s->emac, &nd);
    }
    object_property_set_link(s->emac, "dma-memory", sysmem, &error_fatal);
    map_simple(s->emac, map[AW_H3_DEV_EMAC]);
    sysbus_connect_irq(s->emac, 0, spi(s, AW_H3_GIC_SPI_EMAC));

    const std::pair<AwH3Device, int> ehci[] = {{AW_H3_DEV_EHCI0, AW_H3_GIC_SPI_EHCI0},
                                               {AW_H3_DEV_EHCI1, AW_H3_GIC_SPI_EHCI1},
                                               {AW_H3_DEV_EHCI2, AW_H3_GIC_SPI_EHCI2},
                                               {AW_H3_DEV_EHCI3, AW_H3_GIC_SPI_EHCI3}};
    for (const auto& [dev, irq] : ehci) {
        sysbus_create_simple("aw-h3-ehci-usb", map[dev], spi(s, irq));
    }
    const std::pair<AwH3Device, int> ohci[] = {{AW_H3_DEV_OHCI0, AW_H3_GIC_SPI_OHCI0},
                                               {AW_H3_DEV_OHCI1, AW_H3_GIC_SPI_OHCI1},
                                               {AW_H3_DEV_OHCI2, AW_H3_GIC_SPI_OHCI2},
                                               {AW_H3_DEV_OHCI3, AW_H3_GIC_SPI_OHCI3}};
    for (const auto& [dev, irq] : ohci) {
        sysbus_create_simple("sysbus-ohci", map[dev], spi(s, irq));
    }

    const std::pair<AwH3Device, int> uarts[] = {{AW_H3_DEV_UART0, AW_H3_GIC_SPI_UART0},
                                                {AW_H3_DEV_UART1, AW_H3_GIC_SPI_UART1},
                                                {AW_H3_DEV_UART2, AW_H3_GIC_SPI_UART2},
                                                {AW_H3_DEV_UART3, AW_H3_GIC_SPI_UART3}};
    for (int i = 0; const auto& [dev, irq] : uarts) {
        serial_mm_init(sysmem, map[dev], 2, spi(s, irq), 115200, serial_hd(i++), DEVICE_ENDIAN_NATIVE);
    }

    sysbus_realize(s->dramc, &error_fatal);
    sysbus_mmio_map(s->dramc, 0, map[AW_H3_DEV_DRAMCOM]);
    sysbus_mmio_map(s->dramc, 1, map[AW_H3_DEV_DRAMCTL0]);
    sysbus_mmio_map(s->dramc, 2, map[AW_H3_DEV_DRAMPHY0]);

    map_simple(s->rtc, map[AW_H3_DEV_RTC]);

    for (const UnimpBlock& block : unimplemented) {
        create_unimplemented_device(block.name, block.base, block.size);
    }
}

void allwinner_h3_class_init(DeviceClass* dc) {
    dc->realize = hook<allwinner_h3_realize>;
    // Only the board, which sets its sizes, makes it.
    dc->user_creatable = false;
}

const TypeRegistration<AwH3State> allwinner_h3_type{{
    .name = TYPE_AW_H3,
    .parent = TYPE_DEVICE,
    .instance_init = hook<allwinner_h3_init>,
    .class_init = hook<allwinner_h3_class_init>,
}};

}  // namespace

void allwinner_h3_bootrom_setup(AwH3State* s, BlockBackend* blk) {
    std::vector<uint8_t> buffer(BOOTROM_SIZE);
    if (blk_pread(blk, BOOTROM_CARD_OFFSET, int64_t(buffer.size()), buffer.data(), BdrvReqFlags(0)) < 0) {
        error_set_msg(&error_fatal, "%s: failed to read BlockBackend data", "allwinner_h3_bootrom_setup");
        return;
    }
    // Loaded again at every reset, and writable, as the SRAM it lands in.
    rom_add_blob("allwinner-h3.bootrom", buffer, buffer.size(), s->memmap[AW_H3_DEV_SRAM_A1], nullptr, nullptr, nullptr,
                 nullptr, false);
}

}  // namespace zova
