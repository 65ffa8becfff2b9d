// The OMAP310 SoC: the CPU, SRAM, the two-level interrupt controller, the system DMA and every on-chip block at
// its address, with its interrupts, DMA requests and clocks, and the SoC reset.

#include <cstdio>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/zom/object.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "host/chardev/serial_ports.h"
#include "hw/arm/omap.h"
#include "hw/arm/omap1_mcbsp.h"
#include "hw/arm/omap1_periph.h"
#include "hw/char/omap_uart.h"
#include "hw/display/omap_lcdc.h"
#include "hw/dma/omap_dma.h"
#include "hw/dma/soc_dma.h"
#include "hw/gpio/omap_gpio.h"
#include "hw/i2c/omap_i2c.h"
#include "hw/intc/omap_intc.h"
#include "hw/misc/omap_clk.h"
#include "hw/rtc/omap1_rtc.h"
#include "hw/sd/omap_mmc.h"
#include "hw/timer/omap1_timer.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Builds the chip in one pass through omap310_mpu_init, which fills a single OmapMpuState shared
// by the blocks, the wake-up line and the reset hook. Order matters: the clock tree comes before
// the clock lookups, the interrupt controllers before ih_in hands out their inputs, and the DMA
// engine before request lines go to the peripherals. The address checks are installed in the DMA
// port table, and the alias table is walked near the end to repeat peripheral windows at second
// addresses. Reset walks the same state block by block and finishes with the CPU.
constexpr hwaddr OMAP_EMIFF_BASE = 0x10000000;
constexpr hwaddr OMAP_IMIF_BASE = 0x20000000;
constexpr hwaddr OMAP_LOCALBUS_BASE = 0x30000000;
constexpr hwaddr OMAP_TIPB_BASE = 0xfffb0000;
constexpr uint64_t OMAP15XX_SRAM_SIZE = 0x30000;

// The window is half-open and its length is the board's SDRAM size, so sdram_size must be set
// before a transfer is checked. With 0x02000000 bytes of SDRAM, 0x11ffffff passes and 0x12000000
// fails.
bool omap_validate_emiff_addr(OmapMpuState* s, hwaddr addr) {
    return addr >= OMAP_EMIFF_BASE && addr < OMAP_EMIFF_BASE + s->sdram_size;
}
bool omap_validate_emifs_addr(OmapMpuState*, hwaddr addr) { return addr < OMAP_EMIFF_BASE; }
// With the SRAM size set at start-up, the window runs from 0x20000000 to 0x2002ffff.
bool omap_validate_imif_addr(OmapMpuState* s, hwaddr addr) {
    return addr >= OMAP_IMIF_BASE && addr < OMAP_IMIF_BASE + s->sram_size;
}
// The window ends at 0xfffeffff, so it takes in both the 0xfffb and the 0xfffe peripheral ranges
// mapped below.
bool omap_validate_tipb_addr(OmapMpuState*, hwaddr addr) {
    return addr >= OMAP_TIPB_BASE && addr < OMAP_TIPB_BASE + 0x40000;
}
bool omap_validate_local_addr(OmapMpuState*, hwaddr addr) {
    return addr >= OMAP_LOCALBUS_BASE && addr < OMAP_LOCALBUS_BASE + 0x1000000;
}
// Covers the DSP-side addresses of dsp_aliases, the highest of which ends at 0xe101e7ff. The upper
// bound is exclusive, so 0xe1020003 is the last address accepted.
bool omap_validate_tipb_mpui_addr(OmapMpuState*, hwaddr addr) { return addr >= 0xe1010000 && addr < 0xe1020004; }

// One window seen at two addresses: tipb is where the block is really mapped, dsp is where the
// same registers appear again. The name labels the alias region only.
struct DspAlias {
    hwaddr dsp;
    hwaddr tipb;
    const char* name;
};

// Both addresses are spelled out because no single offset fits the table: the 0xfffb rows move to
// 0xe101 with their low 16 bits unchanged, but the GPIO row goes from 0xfffce000 to 0xe101e000. A
// new row also needs a slot in the dsp_alias array of OmapMpuState.
constexpr DspAlias dsp_aliases[] = {
    {0xe1010000, 0xfffb0000, "UART1 BT"},
    {0xe1010800, 0xfffb0800, "UART2 COM"},
    {0xe1011800, 0xfffb1800, "McBSP1 audio"},
    {0xe1012000, 0xfffb2000, "MCSI2 communication"},
    {0xe1012800, 0xfffb2800, "MCSI1 BT u-Law"},
    {0xe1013000, 0xfffb3000, "uWire"},
    {0xe1013800, 0xfffb3800, "I^2C"},
    {0xe1014000, 0xfffb4000, "USB W2FC"},
    {0xe1014800, 0xfffb4800, "RTC"},
    {0xe1015000, 0xfffb5000, "MPUIO"},
    {0xe1015800, 0xfffb5800, "PWL"},
    {0xe1016000, 0xfffb6000, "PWT"},
    {0xe1017000, 0xfffb7000, "McBSP3"},
    {0xe1017800, 0xfffb7800, "MMC"},
    {0xe1019000, 0xfffb9000, "32-kHz timer"},
    {0xe1019800, 0xfffb9800, "UART3"},
    {0xe101c800, 0xfffbc800, "TIPB switches"},
    {0xe101e000, 0xfffce000, "GPIOs"},
};

// Runs as the reset hook and expects a fully built state, since it takes the members without
// testing them. The interrupt controllers, GPIO and I2C are realized as devices of their own and
// are not in this list.
void omap1_mpu_reset(OmapMpuState* mpu) {
    omap_dma_reset_state(mpu->dma.get());
    for (const OmapMpuTimerPtr& t : mpu->timer) {
        omap_mpu_timer_reset(t.get());
    }
    omap_wd_timer_reset(mpu->wdt.get());
    omap_os_timer_reset(mpu->os_timer.get());
    omap_lcdc_regs_reset(mpu->lcd.get());
    omap_ulpd_pm_reset(mpu);
    omap_pin_cfg_reset(mpu);
    omap_mpui_reset(mpu);
    omap_tipb_bridge_reset(mpu->private_tipb.get());
    omap_tipb_bridge_reset(mpu->public_tipb.get());
    for (const OmapDpllPtr& d : mpu->dpll) {
        omap_dpll_reset(d.get());
    }
    for (const auto& u : mpu->uart) {
        omap_uart_reset(u.get());
    }
    omap_mmc_reset(mpu->mmc.get());
    omap_mpuio_reset(mpu->mpuio.get());
    omap_uwire_reset(mpu->microwire.get());
    omap_pwl_reset(mpu->pwl.get());
    omap_pwt_reset(mpu->pwt.get());
    omap_rtc_reset(mpu->rtc.get());
    for (const OmapMcbspPtr& m : mpu->mcbsp) {
        omap_mcbsp_reset(m.get());
    }
    for (const OmapLpgPtr& l : mpu->led) {
        omap_lpg_reset(l.get());
    }
    omap_clkm_reset(mpu);
    // The CPU comes last, so that it starts over against peripherals and clocks that are already
    // back in their reset state.
    cpu_reset(mpu->cpu);
}

// Handler of the wakeup line. Only a high level on a halted CPU has an effect: it raises an exit
// request to bring the CPU out of its halt. A running CPU needs no such push, and a falling line
// is ignored.
void omap_mpu_wakeup(OmapMpuState* mpu, int, int level) {
    CPU* cpu = mpu->cpu;
    if (cpu->halted && level) {
        cpu_raise_interrupt(cpu, CPU_INTERRUPT_EXITTB);
    }
}

// Level 0 is the controller wired to the CPU and level 1 the one cascaded behind it. The chosen
// controller must already be stored in s->ih, so this cannot be called before its creation.
IRQ* ih_in(OmapMpuState* s, int level, int n) { return zdev_get_gpio_in(s->ih[level], n); }

// The size and the clock are configured before the device is realized, and the registers are
// mapped after it. The creation reference is given up on realize, so the returned pointer carries
// no reference of its own. A realize error ends the program through error_fatal.
Device* omap_intc_create(OmapMpuState* s, hwaddr base, uint32_t size, const char* clk) {
    SysBusDevice* dev = sysbus_new(TYPE_OMAP1_INTC);
    zdev_prop_set_uint32(dev, "size", size);
    omap_intc_attach_iclk(dev, omap_findclk(s, clk));
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, base);
    return dev;
}

}  // namespace

// Returns the owning pointer, but the wake-up line and the reset hook both keep the raw address s,
// so the object must stay where it is for as long as they are in use. The dram region must be
// backed by host RAM, because its pointer is handed to the DMA engine.
OmapMpuPtr omap310_mpu_init(MemoryRegion* dram, const char* cpu_type) {
    OmapMpuPtr owner(new OmapMpuState);
    OmapMpuState* s = owner.get();
    MemoryRegion* system_memory = get_system_memory_root();
    s->mpu_model = omap310;
    Object* cpuobj = object_new(cpu_type);
    zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
    s->cpu = ARM_CPU(cpuobj);
    // Both sizes are used again further down, for the SRAM region, the DMA port checks and the
    // fast-path ports, so they are fixed here first.
    s->sdram_size = memory_region_size(dram);
    s->sram_size = OMAP15XX_SRAM_SIZE;
    s->wakeup = zova_allocate_irq({omap_mpu_wakeup, s}, 0);

    // The omap_findclk calls below look clocks up by name in this tree, so it has to exist before
    // the first of them.
    omap_clk_tree_init(s);

    // Memory-mapped stuff
    memory_region_init_ram_migratable(&s->sram, nullptr, "omap1.sram", s->sram_size, &error_fatal);
    memory_region_attach_subregion(system_memory, OMAP_IMIF_BASE, &s->sram);

    omap_clkm_init(system_memory, 0xfffece00, 0xe1008000, s);

    s->ih[0] = omap_intc_create(s, 0xfffecb00, 0x100, "arminth_ck");
    sysbus_connect_irq(SYS_BUS_DEVICE(s->ih[0]), 0, zdev_get_gpio_in(s->cpu, ARM_CPU_IRQ));
    sysbus_connect_irq(SYS_BUS_DEVICE(s->ih[0]), 1, zdev_get_gpio_in(s->cpu, ARM_CPU_FIQ));
    s->ih[1] = omap_intc_create(s, 0xfffe0000, 0x800, "arminth_ck");
    // The second-level controller reaches the CPU only through input 0 of the first. An RTC
    // interrupt, for example, enters ih[1] at input 25, leaves on its output 0 and arrives at
    // ih[0] as input 0.
    sysbus_connect_irq(SYS_BUS_DEVICE(s->ih[1]), 0, ih_in(s, 0, 0));

    IRQ* dma_irqs[6];
    for (int i = 0; i < 6; i++) {
        // Six consecutive first-level inputs, 19 to 24. Input 25 is passed to the DMA engine
        // separately.
        dma_irqs[i] = ih_in(s, 0, 19 + i);
    }
    s->dma =
        omap_dma_init(0xfffed800, dma_irqs, system_memory, ih_in(s, 0, 25), s, omap_findclk(s, "dma_ck"), omap_dma_3_1);
    s->port[emiff].addr_valid = omap_validate_emiff_addr;
    s->port[emifs].addr_valid = omap_validate_emifs_addr;
    s->port[imif].addr_valid = omap_validate_imif_addr;
    s->port[tipb].addr_valid = omap_validate_tipb_addr;
    s->port[local].addr_valid = omap_validate_local_addr;
    s->port[tipb_mpui].addr_valid = omap_validate_tipb_mpui_addr;
    // Register SDRAM and SRAM DMA ports for fast transfers.
    soc_dma_port_add_mem(omap_dma_engine(s->dma.get()), static_cast<uint8_t*>(memory_region_get_ram_ptr(dram)),
                         OMAP_EMIFF_BASE, s->sdram_size);
    // Needs the SRAM region initialized above, since its host pointer is taken here. Base and size
    // repeat the mapping in system memory, so a fast transfer and a CPU access to one address
    // reach the same byte.
    soc_dma_port_add_mem(omap_dma_engine(s->dma.get()), static_cast<uint8_t*>(memory_region_get_ram_ptr(&s->sram)),
                         OMAP_IMIF_BASE, s->sram_size);

    OmapClk* mputim = omap_findclk(s, "mputim_ck");
    s->timer[0] = omap_mpu_timer_init(system_memory, 0xfffec500, ih_in(s, 0, 26), mputim);
    s->timer[1] = omap_mpu_timer_init(system_memory, 0xfffec600, ih_in(s, 0, 30), mputim);
    s->timer[2] = omap_mpu_timer_init(system_memory, 0xfffec700, ih_in(s, 0, 16), mputim);
    s->wdt = omap_wd_timer_init(system_memory, 0xfffec800, ih_in(s, 0, 27), omap_findclk(s, "armwdt_ck"));
    s->os_timer = omap_os_timer_init(system_memory, 0xfffb9000, ih_in(s, 1, 22), omap_findclk(s, "clk32-kHz"));

    // The display controller is given the DMA engine's LCD channel, which ties its creation to
    // s->dma being set.
    s->lcd = omap_lcdc_create(system_memory, 0xfffec000, ih_in(s, 0, 31), omap_dma_lcd_channel(s->dma.get()),
                              omap_findclk(s, "lcd_ck"), s);

    omap_ulpd_pm_init(system_memory, 0xfffe0800, s);
    omap_pin_cfg_init(system_memory, 0xfffe1000, s);
    omap_id_init(system_memory, s);
    omap_mpui_init(system_memory, 0xfffec900, s);
    s->private_tipb = omap_tipb_bridge_init(system_memory, 0xfffeca00, ih_in(s, 0, 13), omap_findclk(s, "tipb_ck"));
    s->public_tipb = omap_tipb_bridge_init(system_memory, 0xfffed300, ih_in(s, 0, 28), omap_findclk(s, "tipb_ck"));
    omap_tcmi_init(system_memory, 0xfffecc00, s);

    // The blocks receive these lines as they stand when each is created, so the entries must be in
    // place by this point.
    IRQ** drq = s->drq;
    s->uart[0] = omap_uart_init(0xfffb0000, ih_in(s, 1, 14), omap_findclk(s, "uart1_ck"), omap_findclk(s, "uart1_ck"),
                                drq[12], drq[13], "uart1", serial_hd(0));
    // Host serial ports are used only as an unbroken run from port 0. If port 0 is absent, this
    // UART gets no backend even when port 1 is configured.
    s->uart[1] = omap_uart_init(0xfffb0800, ih_in(s, 1, 15), omap_findclk(s, "uart2_ck"), omap_findclk(s, "uart2_ck"),
                                drq[14], drq[15], "uart2", serial_hd(0) ? serial_hd(1) : nullptr);
    s->uart[2] = omap_uart_init(0xfffb9800, ih_in(s, 0, 15), omap_findclk(s, "uart3_ck"), omap_findclk(s, "uart3_ck"),
                                drq[18], drq[19], "uart3", serial_hd(0) && serial_hd(1) ? serial_hd(2) : nullptr);

    s->dpll[0] = omap_dpll_init(system_memory, 0xfffecf00, omap_findclk(s, "dpll1"));
    s->dpll[1] = omap_dpll_init(system_memory, 0xfffed000, omap_findclk(s, "dpll2"));
    s->dpll[2] = omap_dpll_init(system_memory, 0xfffed100, omap_findclk(s, "dpll3"));

    DriveInfo* dinfo = drive_get(IF_SD, 0, 0);
    // A missing card is not an error: the controller is still built, with a null block backend.
    // The warning is left out in test runs.
    if (!dinfo && !ztest_enabled()) {
        warn_report_msg("missing SecureDigital device");
    }
    // Passes the address of slot 21 instead of a single line, so the controller can reach the
    // request lines that follow it in the array.
    s->mmc = omap_mmc_init(0xfffb7800, system_memory, dinfo ? blk_by_legacy_dinfo(dinfo) : nullptr, ih_in(s, 1, 23),
                           &drq[21], omap_findclk(s, "mmc_ck"));

    s->mpuio = omap_mpuio_init(system_memory, 0xfffb5000, ih_in(s, 1, 1), ih_in(s, 1, 5), s->wakeup,
                               omap_findclk(s, "clk32-kHz"));

    SysBusDevice* gpio = sysbus_new(TYPE_OMAP1_GPIO);
    // The model number and the clock belong to the device's configuration and so go in before
    // realize; the interrupt and the register window are connected afterwards.
    zdev_prop_set_int32(gpio, "mpu_model", s->mpu_model);
    omap_gpio_set_clk(gpio, omap_findclk(s, "arm_gpio_ck"));
    sysbus_realize_and_unref(gpio, &error_fatal);
    sysbus_connect_irq(gpio, 0, ih_in(s, 0, 14));
    sysbus_mmio_map(gpio, 0, 0xfffce000);
    s->gpio = gpio;

    s->microwire = omap_uwire_init(system_memory, 0xfffb3000, ih_in(s, 1, 2), ih_in(s, 1, 3), drq[7],
                                   omap_findclk(s, "mpuper_ck"));
    s->pwl = omap_pwl_init(system_memory, 0xfffb5800, omap_findclk(s, "armxor_ck"));
    s->pwt = omap_pwt_init(system_memory, 0xfffb6000, omap_findclk(s, "armxor_ck"));

    SysBusDevice* i2c = sysbus_new(TYPE_OMAP_I2C);
    zdev_prop_set_uint8(i2c, "revision", 0x11);
    omap_i2c_set_fclk(i2c, omap_findclk(s, "mpuper_ck"));
    sysbus_realize_and_unref(i2c, &error_fatal);
    sysbus_connect_irq(i2c, 0, ih_in(s, 1, 4));
    // The request lines run opposite to the outputs here: output 1 drives request 4 and output 2
    // drives request 3.
    sysbus_connect_irq(i2c, 1, drq[4]);
    sysbus_connect_irq(i2c, 2, drq[3]);
    sysbus_mmio_map(i2c, 0, 0xfffb3800);
    s->i2c[0] = i2c;

    s->rtc = omap_rtc_init(system_memory, 0xfffb4800, ih_in(s, 1, 25), ih_in(s, 1, 26), omap_findclk(s, "clk32-kHz"));

    s->mcbsp[0] = omap_mcbsp_init(system_memory, 0xfffb1800, ih_in(s, 1, 12), ih_in(s, 1, 13), drq[8], drq[9],
                                  omap_findclk(s, "dspxor_ck"));
    // This port differs from its two neighbours: its interrupts go straight to the first-level
    // controller and it runs from mpuper_ck instead of dspxor_ck.
    s->mcbsp[1] = omap_mcbsp_init(system_memory, 0xfffb1000, ih_in(s, 0, 4), ih_in(s, 0, 5), drq[16], drq[17],
                                  omap_findclk(s, "mpuper_ck"));
    s->mcbsp[2] = omap_mcbsp_init(system_memory, 0xfffb7000, ih_in(s, 1, 10), ih_in(s, 1, 11), drq[10], drq[11],
                                  omap_findclk(s, "dspxor_ck"));

    s->led[0] = omap_lpg_init(system_memory, 0xfffbd000, omap_findclk(s, "clk32-kHz"));
    s->led[1] = omap_lpg_init(system_memory, 0xfffbd800, omap_findclk(s, "clk32-kHz"));

    // The DSP sees part of the TIPB at its own addresses.
    for (size_t i = 0; i < std::size(dsp_aliases); i++) {
        // Each alias forwards a 0x800-byte window into system memory, so no second copy of the
        // registers exists. An access to 0xe1014804 lands on 0xfffb4804, offset 4 of the RTC.
        memory_region_init_as_alias(&s->dsp_alias[i], nullptr, dsp_aliases[i].name, system_memory, dsp_aliases[i].tipb,
                                    0x800);
        memory_region_attach_subregion(system_memory, dsp_aliases[i].dsp, &s->dsp_alias[i]);
    }

    omap_mpui_io_init(system_memory, s);

    // Registered last, because the hook reaches into the members filled in above.
    s->reset = {omap1_mpu_reset, s};
    zova_register_reset(s->reset);
    return owner;
}

}  // namespace zova
