// The PXA255 and PXA270 application processors: the CPU, SDRAM and internal SRAM, and the on-chip devices at their
// fixed addresses, with the power manager, clock manager and memory controller, whose registers live in the SoC's
// record, and the XScale coprocessor 14 registers for clocks, power modes and the performance monitor.

#include <cstring>
#include <span>
#include <string_view>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/tb_flags.h"
#include "arm/sysregs/cpreg.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/drive.h"
#include "host/chardev/serial_ports.h"
#include "hw/arm/pxa.h"
#include "hw/char/serial.h"
#include "hw/display/pxa2xx_lcd.h"
#include "hw/dma/pxa2xx_dma.h"
#include "hw/sd/pxa2xx_mmci.h"
#include "hw/ssi/ssi.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/tlb.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/device/gpio.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds the two SoCs and emulates the parts of them that are simple enough to be register arrays.
// Both init functions create the CPU and memory first, then the interrupt controller and the DMA
// controller, because the devices that follow are wired to inputs of those two. Everything hangs
// off one heap-allocated Pxa2xxState, which the memory-mapped handlers, the coprocessor 14
// handlers and the reset line all receive as their context. Guest writes to one block can
// therefore steer another: a power mode change reads the clock manager's registers and sets flags
// in the power manager's. Teardown runs in two stages, the deleter first and the destructor after
// it.
constexpr hwaddr PXA2XX_SDRAM_BASE = 0xa0000000;
constexpr hwaddr PXA2XX_INTERNAL_BASE = 0x5c000000;
constexpr uint64_t PXA2XX_INTERNAL_SIZE = 0x40000;

struct UartPlace {
    hwaddr base;
    int irq;
};

// The position in the table is also the host serial port number: entry 0 takes port 0, and so on.
// Reordering entries would move guest consoles to other host ports.
constexpr UartPlace pxa270_serial[] = {
    {0x40100000, PXA2XX_PIC_FFUART}, {0x40200000, PXA2XX_PIC_BTUART}, {0x40700000, PXA2XX_PIC_STUART}};
constexpr UartPlace pxa255_serial[] = {{0x40100000, PXA2XX_PIC_FFUART},
                                       {0x40200000, PXA2XX_PIC_BTUART},
                                       {0x40700000, PXA2XX_PIC_STUART},
                                       {0x41600000, PXA25X_PIC_HWUART}};

struct SspPlace {
    hwaddr base;
    int irq;
};

// The position in the table becomes the slot in the SoC's ssp array, so the PXA270 fills three
// slots and the PXA255 two.
constexpr SspPlace pxa270_ssp[] = {
    {0x41000000, PXA2XX_PIC_SSP}, {0x41700000, PXA27X_PIC_SSP2}, {0x41900000, PXA27X_PIC_SSP3}};
constexpr SspPlace pxa255_ssp[] = {{0x41000000, PXA2XX_PIC_SSP}, {0x41400000, PXA25X_PIC_NSSP}};

// Looks up an input line of the interrupt controller, so s->pic must be set before the first call.
IRQ* pic_in(Pxa2xxState* s, int n) { return zdev_get_gpio_in(s->pic, n); }

// ---- The power manager ----

enum PmReg : hwaddr {
    PMCR = 0x00,  // power manager control
    PSSR = 0x04,  // sleep status
    PSPR = 0x08,  // scratch pad
    PWER = 0x0c,
    PRER = 0x10,
    PFER = 0x14,
    PEDR = 0x18,
    PCFR = 0x1c,  // general configuration
    RCSR = 0x30,  // reset controller status
    PKSR = 0x54,  // keyboard wake-up status
};

// The handlers ignore the access size because the region's ops ask for 4-byte accesses only.
// Offset 0xfc is the last one accepted and maps to index 63.
uint64_t pxa2xx_pm_read(Pxa2xxState* s, hwaddr addr, unsigned) {
    if (addr <= 0xfc && addr % 4 == 0) {
        return s->pm_regs[addr >> 2];
    }
    log_guest_error("pxa2xx_pm_read: Bad read offset 0x%lx\n", uint64_t(addr));
    return 0;
}

void pxa2xx_pm_write(Pxa2xxState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (addr) {
    // Bits 1, 3 and 5 are cleared by writing ones, bits 0, 2 and 4 are stored as written. For
    // example, a stored 0x2b and a write of 0x0c first give 0x23 (bit 3 cleared), then 0x22 (plain
    // bits dropped), then 0x26 (bit 2 stored).
    case PMCR:
        // Clear the write-one-to-clear bits, then store the plain ones.
        s->pm_regs[addr >> 2] &= ~(value & 0x2a);
        s->pm_regs[addr >> 2] &= ~0x15u;
        s->pm_regs[addr >> 2] |= value & 0x15;
        break;
    // Status flags: a written one clears its bit and a zero leaves it alone. This is how the guest
    // acknowledges the flags that the power mode code sets, such as 0x8 in PSSR after standby.
    case PSSR:
    case RCSR:
    case PKSR: s->pm_regs[addr >> 2] &= ~value; break;
    // Other aligned offsets are plain storage, named or not. PSPR and PCFR come through here, and
    // their values are used later by standby and by the reset line.
    default:
        if (addr <= 0xfc && addr % 4 == 0) {
            s->pm_regs[addr >> 2] = value;
            break;
        }
        log_guest_error("pxa2xx_pm_write: Bad write offset 0x%lx\n", uint64_t(addr));
        break;
    }
}

constexpr MemoryRegionOps pxa2xx_pm_ops{
    .read = hook<pxa2xx_pm_read>,
    .write = hook<pxa2xx_pm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The whole array is saved, including offsets with no name in PmReg, because the guest can store
// to those as well.
constexpr VMStateField pxa2xx_pm_fields[] = {VMSTATE(Pxa2xxState, pm_regs)};
constexpr VMStateDescription vmstate_pxa2xx_pm{
    .name = "pxa2xx_pm", .version_id = 0, .minimum_version_id = 0, .fields = pxa2xx_pm_fields};

// ---- The clock manager ----

enum CmReg : hwaddr {
    CCCR = 0x00,  // core clock configuration
    CKEN = 0x04,  // clock enable
    OSCC = 0x08,  // oscillator configuration
    CCSR = 0x0c,  // core clock status
};

uint64_t pxa2xx_cm_read(Pxa2xxState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case CCCR:
    case CKEN:
    case OSCC: return s->cm_regs[addr >> 2];
    // There is no stored status register: the value is derived from CCCR with bits 28 and 29
    // forced on. With CCCR at 0x00000121 the guest reads 0x30000121, so a new configuration shows
    // up as already in effect.
    case CCSR: return s->cm_regs[CCCR >> 2] | (3u << 28);
    default: log_guest_error("pxa2xx_cm_read: Bad read offset 0x%lx\n", uint64_t(addr)); return 0;
    }
}

void pxa2xx_cm_write(Pxa2xxState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (addr) {
    case CCCR:
    case CKEN: s->cm_regs[addr >> 2] = value; break;
    // Bit 1 is missing from the clear mask but present in the store mask, so once set it stays
    // set. From 0, a write of 0x02 gives 0x03, and a later write of 0 still leaves 0x03.
    case OSCC:
        s->cm_regs[addr >> 2] &= ~0x6cu;
        s->cm_regs[addr >> 2] |= value & 0x6e;
        // The oscillator is stable at once.
        if ((value >> 1) & 1) {
            s->cm_regs[addr >> 2] |= 1 << 0;
        }
        break;
    // CCSR lands here too, since it can be read but not written.
    default: log_guest_error("pxa2xx_cm_write: Bad write offset 0x%lx\n", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps pxa2xx_cm_ops{
    .read = hook<pxa2xx_cm_read>,
    .write = hook<pxa2xx_cm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The clock configuration and performance monitor control belong to coprocessor 14 but travel in
// this section, as neither has a section of its own.
constexpr VMStateField pxa2xx_cm_fields[] = {
    VMSTATE(Pxa2xxState, cm_regs),
    VMSTATE(Pxa2xxState, clkcfg),
    VMSTATE(Pxa2xxState, pmnc),
};
constexpr VMStateDescription vmstate_pxa2xx_cm{
    .name = "pxa2xx_cm", .version_id = 0, .minimum_version_id = 0, .fields = pxa2xx_cm_fields};

// ---- Coprocessor 14: clock configuration, power modes and the performance monitor ----

Pxa2xxState* cp_soc(const ARMCPRegInfo* ri) { return static_cast<Pxa2xxState*>(ri->opaque); }

uint64_t pxa2xx_clkcfg_read(ARMCPUState*, const ARMCPRegInfo* ri) { return cp_soc(ri)->clkcfg; }

void pxa2xx_clkcfg_write(ARMCPUState*, const ARMCPRegInfo* ri, uint64_t value) {
    Pxa2xxState* s = cp_soc(ri);
    // Only the low four bits are kept, and they are what a read returns. A request for a frequency
    // change (bit 1) is logged and otherwise has no effect on emulated speed.
    s->clkcfg = value & 0xf;
    if (value & 2) {
        log_unimp("pxa2xx_clkcfg_write: CPU frequency change attempt\n");
    }
}

// Indexed by the low three bits of the value written to PWRMODE, so it needs an entry for each of
// the eight codes, reserved ones included.
constexpr const char* pwrmode_name[8] = {"Normal", "Idle",         "Deep-idle",    "Standby",
                                         "Sleep",  "reserved (!)", "reserved (!)", "Deep-sleep"};

// Standby: the core keeps no state but the resume address that the guest left in PSPR, and comes back in SVC
// mode with its MMU off. It leaves the execution loop, so nothing here may hold a destructor.
[[noreturn]] void pxa2xx_standby(Pxa2xxState* s, ARMCPUState* env) {
    CPU* cs = env_cpu(env);
    // The mode switch comes before the registers are cleared, because r13 and r14 are banked: the
    // clearing below is meant for the SVC copies.
    arm_cpsr_write(env, ARM_MODE_SVC | CPSR_AIF, CPSR_M | CPSR_AIF, CPSR_WRITE_INSTR);
    env->sysregs.sctlr_el[1] = 0;
    env->sysregs.cpacr_el1 = 0;
    env->sysregs.ttbr0_el[1] = 0;
    env->sysregs.dacr[BANK_NONSECURE] = 0;
    // What the MMU translated before, and the flags that key the blocks, end with the MMU's controls.
    tlb_flush(cs);
    arm_recompute_tb_flags(env);
    s->pm_regs[PSSR >> 2] |= 0x8;  // set SSS
    s->pm_regs[RCSR >> 2] |= 0x8;  // set GPR
    // Clears r0 to r14 at four bytes each. r15 is left out because it receives the resume address
    // on the next line.
    memset(env->regs, 0, 4 * 15);
    env->regs[15] = s->pm_regs[PSPR >> 2];
    // Logged here with a fixed index because the function never returns to the common message at
    // the end of pxa2xx_pwrmode_write.
    log_unimp("pxa2xx_pwrmode_write: machine entered %s mode\n", pwrmode_name[3]);
    fflush(stdout);
    // Marks the core as halted before leaving the loop, so that it stops instead of going straight
    // on at the resume address.
    cs->halted = 1;
    cs->exception_index = EXCP_HLT;
    cpu_loop_exit(cs);
}

// Bits 0 to 2 select the mode and bit 3 asks for a voltage change, which is only logged. A write
// of 9 therefore logs the voltage request and then enters idle.
void pxa2xx_pwrmode_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    Pxa2xxState* s = cp_soc(ri);
    if (value & 8) {
        log_unimp("pxa2xx_pwrmode_write: CPU voltage change attempt\n");
    }
    switch (value & 7) {
    case 0: return;  // Normal
    case 1:          // Idle
        cpu_raise_interrupt(s->cpu, CPU_INTERRUPT_HALT);
        // With CCCR bit 31 clear this is a plain idle: the halt request is enough, and the
        // function returns without a message. With the bit set, idle goes on into the deep-idle
        // code and also sets the reset status flag.
        if (!(s->cm_regs[CCCR >> 2] & (1u << 31))) {  // CPDIS
            return;
        }
        [[fallthrough]];
    case 2:  // Deep-idle
        // Idle that falls through has already raised the halt interrupt, so only a direct
        // deep-idle request raises it here.
        if ((value & 7) == 2) {
            cpu_raise_interrupt(s->cpu, CPU_INTERRUPT_HALT);
        }
        s->pm_regs[RCSR >> 2] |= 0x8;  // set GPR
        break;
    // No break is needed, since pxa2xx_standby does not return.
    case 3: pxa2xx_standby(s, env);
    // Sleep, deep-sleep and the reserved codes change no state; they only produce the message
    // below.
    default: break;
    }
    log_unimp("pxa2xx_pwrmode_write: machine entered %s mode\n", pwrmode_name[value & 7]);
}

uint64_t pxa2xx_cppmnc_read(ARMCPUState*, const ARMCPRegInfo* ri) { return cp_soc(ri)->pmnc; }

// Keeps the full 32-bit value for reading back. Only bit 0 has an effect, as the enable for the
// cycle counter.
void pxa2xx_cppmnc_write(ARMCPUState*, const ARMCPRegInfo* ri, uint64_t value) { cp_soc(ri)->pmnc = uint32_t(value); }

// The count is the virtual clock in nanoseconds, not core cycles. Nothing is stored, so disabling
// and enabling the counter does not restart it: it reads 0 while disabled and jumps back to the
// current time afterwards.
uint64_t pxa2xx_cpccnt_read(ARMCPUState*, const ARMCPRegInfo* ri) {
    if (cp_soc(ri)->pmnc & 1) {
        return uint64_t(zova_clock_now_ns(ZovaClockType::Virtual));
    }
    return 0;
}

// Fills in what the coprocessor 14 entries share, so the table states only the name, the two
// register numbers, the type and the handlers. Constant entries leave both handlers null.
constexpr ARMCPRegInfo cp14_reg(const char* name, uint8_t crn, uint8_t crm, uint32_t type, CPReadFn read = nullptr,
                                CPWriteFn write = nullptr) {
    return ARMCPRegInfo{.name = name,
                        .cp = 14,
                        .crn = crn,
                        .crm = crm,
                        .opc1 = 0,
                        .opc2 = 0,
                        .state = ARM_CP_STATE_AA32,
                        // These encodings are debug registers on later cores, which the CPU may already list.
                        .type = type | ARM_CP_OVERRIDE,
                        .access = PL1_RW,
                        .readfn = read,
                        .writefn = write};
}

// Stands in as the write handler of the cycle counter, whose value comes from the clock and cannot
// be set.
void ignore_write(ARMCPUState*, const ARMCPRegInfo*, uint64_t) {}
// Read handler for PWRMODE, where a write triggers an action and leaves no value to read back.
uint64_t read_zero(ARMCPUState*, const ARMCPRegInfo*) { return 0; }

constexpr ARMCPRegInfo pxa_cp_reginfo[] = {
    // The performance monitor: only the cycle counter counts.
    cp14_reg("CPPMNC", 0, 1, ARM_CP_IO, pxa2xx_cppmnc_read, pxa2xx_cppmnc_write),
    cp14_reg("CPCCNT", 1, 1, ARM_CP_IO, pxa2xx_cpccnt_read, ignore_write),
    cp14_reg("CPINTEN", 4, 1, ARM_CP_CONST),
    cp14_reg("CPFLAG", 5, 1, ARM_CP_CONST),
    cp14_reg("CPEVTSEL", 8, 1, ARM_CP_CONST),
    cp14_reg("CPPMN0", 0, 2, ARM_CP_CONST),
    cp14_reg("CPPMN1", 1, 2, ARM_CP_CONST),
    cp14_reg("CPPMN2", 2, 2, ARM_CP_CONST),
    cp14_reg("CPPMN3", 2, 3, ARM_CP_CONST),
    // Clocks and power modes.
    cp14_reg("CLKCFG", 6, 0, ARM_CP_IO, pxa2xx_clkcfg_read, pxa2xx_clkcfg_write),
    cp14_reg("PWRMODE", 7, 0, ARM_CP_IO, read_zero, pxa2xx_pwrmode_write),
};

// ---- The memory controller ----

constexpr hwaddr MM_LAST = 0x64;

// Plain storage with no side effects. Offsets 0 to 0x64 in steps of four give indexes 0 to 25; the
// mapped region is larger, so anything above 0x64 ends in the log and reads as 0.
uint64_t pxa2xx_mm_read(Pxa2xxState* s, hwaddr addr, unsigned) {
    if (addr <= MM_LAST && addr % 4 == 0) {
        return s->mm_regs[addr >> 2];
    }
    log_guest_error("pxa2xx_mm_read: Bad read offset 0x%lx\n", uint64_t(addr));
    return 0;
}

void pxa2xx_mm_write(Pxa2xxState* s, hwaddr addr, uint64_t value, unsigned) {
    if (addr <= MM_LAST && addr % 4 == 0) {
        s->mm_regs[addr >> 2] = uint32_t(value);
        return;
    }
    log_guest_error("pxa2xx_mm_write: Bad write offset 0x%lx\n", uint64_t(addr));
}

constexpr MemoryRegionOps pxa2xx_mm_ops{
    .read = hook<pxa2xx_mm_read>,
    .write = hook<pxa2xx_mm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

constexpr VMStateField pxa2xx_mm_fields[] = {VMSTATE(Pxa2xxState, mm_regs)};
constexpr VMStateDescription vmstate_pxa2xx_mm{
    .name = "pxa2xx_mm", .version_id = 0, .minimum_version_id = 0, .fields = pxa2xx_mm_fields};

// ---- Assembly ----

// GPIO line 1 is the reset button, when the power manager's configuration routes it there. The core that drove
// the pin is in the middle of a block, whose rest would run on over a reset made now: the core resets itself once
// it is out of it.
void pxa2xx_reset(Pxa2xxState* s, int level) {
    if (level && (s->pm_regs[PCFR >> 2] & 0x10)) {  // GPR_EN
        arm_reset_cpu(s->cpu->mp_affinity);
    }
}

// Both memories are owned by the SoC record and mapped at the same addresses on either chip. Only
// the SDRAM size and the region names differ, and the internal memory is fixed at 256 KiB, ending
// at 0x5c03ffff.
void pxa2xx_ram_init(Pxa2xxState* s, MemoryRegion* sysmem, const char* sdram, const char* internal,
                     uint32_t sdram_size) {
    memory_region_init_ram_migratable(&s->sdram, nullptr, sdram, sdram_size, &error_fatal);
    memory_region_attach_subregion(sysmem, PXA2XX_SDRAM_BASE, &s->sdram);
    memory_region_init_ram_migratable(&s->internal, nullptr, internal, PXA2XX_INTERNAL_SIZE, &error_fatal);
    memory_region_attach_subregion(sysmem, PXA2XX_INTERNAL_BASE, &s->internal);
}

/// The MMC controller, with the card of the first SD drive if there is one.
void pxa2xx_mmc_init(Pxa2xxState* s, MemoryRegion* sysmem) {
    // The two DMA inputs are taken from s->dma, so the DMA controller must exist before this call.
    s->mmc = pxa2xx_mmci_init(sysmem, 0x41100000, pic_in(s, PXA2XX_PIC_MMC), zdev_get_gpio_in(s->dma, 21),
                              zdev_get_gpio_in(s->dma, 22));
    // A missing card is no error: the controller is still there with an empty slot, and outside
    // test runs the user gets a warning.
    if (DriveInfo* dinfo = drive_get(IF_SD, 0, 0)) {
        sd_card_plug(zdev_get_child_bus(s->mmc, "sd-bus"), dinfo);
    } else if (!ztest_enabled()) {
        warn_report_msg("missing SecureDigital device");
    }
}

// Creates a UART only while host serial ports are available, so the guest finds no device at the
// addresses of the remaining entries.
void pxa2xx_serial_init(Pxa2xxState* s, MemoryRegion* sysmem, std::span<const UartPlace> table, int baudbase) {
    size_t i = 0;
    for (; i < table.size(); i++) {
        Chardev* chr = serial_hd(int(i));
        if (!chr) {
            break;
        }
        serial_mm_init(sysmem, table[i].base, 2, pic_in(s, table[i].irq), baudbase, chr, DEVICE_ENDIAN_NATIVE);
    }
    // Here i is either the first port without a backend, in which case this lookup finds nothing
    // again, or the table size. The infrared port is thus created only when each UART has a
    // backend and one more port exists: port 3 on the PXA270, port 4 on the PXA255.
    if (Chardev* chr = serial_hd(int(i))) {
        s->fir = pxa2xx_fir_init(sysmem, 0x40800000, pic_in(s, PXA2XX_PIC_ICP), zdev_get_gpio_in(s->dma, 17),
                                 zdev_get_gpio_in(s->dma, 18), chr);
    }
}

// Sets up the three register blocks held in the SoC record, with the clock values as the only
// difference between the chips. The address of s goes to the regions, the coprocessor table and
// the saved-state registrations, so the record must not move afterwards.
void pxa2xx_blocks_init(Pxa2xxState* s, MemoryRegion* sysmem, uint32_t cccr, uint32_t cken) {
    s->cm_base = 0x41300000;
    s->cm_regs[CCCR >> 2] = cccr;
    s->cm_regs[CKEN >> 2] = cken;
    s->clkcfg = 0x00000009;  // Turbo mode active
    memory_region_init_with_ops(&s->cm_iomem, nullptr, &pxa2xx_cm_ops, s, "pxa2xx-cm", 0x1000);
    memory_region_attach_subregion(sysmem, s->cm_base, &s->cm_iomem);
    vmstate_register(nullptr, 0, &vmstate_pxa2xx_cm, s);

    // Passing s as the opaque pointer is what lets cp_soc find the SoC from a register access, so
    // s->cpu must have been created by now.
    define_arm_cp_regs_with_opaque(s->cpu, pxa_cp_reginfo, s);

    s->mm_base = 0x48000000;
    // Start values by byte offset: 0x04, 0x14 and 0x40 are indexes 1, 5 and 16. The guest can
    // overwrite them like the other registers of this block.
    s->mm_regs[0x04 >> 2] = 0x03ca4000;  // MDCNFG
    s->mm_regs[0x14 >> 2] = 0x00000001;  // MDREFR
    s->mm_regs[0x40 >> 2] = 0x00020002;  // MECR
    memory_region_init_with_ops(&s->mm_iomem, nullptr, &pxa2xx_mm_ops, s, "pxa2xx-mm", 0x1000);
    memory_region_attach_subregion(sysmem, s->mm_base, &s->mm_iomem);
    vmstate_register(nullptr, 0, &vmstate_pxa2xx_mm, s);

    s->pm_base = 0x40f00000;
    // Unlike the other two blocks, this region is only 0x100 bytes long, because the second I2C
    // controller sits right behind it at 0x40f00100.
    memory_region_init_with_ops(&s->pm_iomem, nullptr, &pxa2xx_pm_ops, s, "pxa2xx-pm", 0x100);
    memory_region_attach_subregion(sysmem, s->pm_base, &s->pm_iomem);
    vmstate_register(nullptr, 0, &vmstate_pxa2xx_pm, s);
}

void pxa2xx_ssp_ports_init(Pxa2xxState* s, std::span<const SspPlace> table) {
    for (size_t i = 0; i < table.size(); i++) {
        Device* dev = sysbus_create_simple(TYPE_PXA2XX_SSP, table[i].base, pic_in(s, table[i].irq));
        // Keeps the bus rather than the device, so that board code can attach its peripherals to
        // the port.
        s->ssp[i] = SSI_BUS(zdev_get_child_bus(dev, "ssi"));
    }
}

/// The I2C controllers and the I2S port.
void pxa2xx_i2c_i2s_init(Pxa2xxState* s, MemoryRegion* sysmem) {
    s->i2c[0] = pxa2xx_i2c_init(0x40301600, pic_in(s, PXA2XX_PIC_I2C), 0xffff);
    s->i2c[1] = pxa2xx_i2c_init(0x40f00100, pic_in(s, PXA2XX_PIC_PWRI2C), 0xff);

    s->i2s = pxa2xx_i2s_init(sysmem, 0x40400000, pic_in(s, PXA2XX_PIC_I2S), zdev_get_gpio_in(s->dma, 2),
                             zdev_get_gpio_in(s->dma, 3));
}

}  // namespace

Pxa2xxPtr pxa270_init(MemoryRegion* sysmem, uint32_t sdram_size, const char* cpu_type) {
    // Only the start of the name is compared, so the different PXA270 steppings such as pxa270-c0
    // and pxa270-c5 all pass.
    if (!std::string_view(cpu_type).starts_with("pxa27")) {
        error_report_msg("Machine requires a PXA27x processor");
        exit(1);
    }

    Pxa2xxPtr owner(new Pxa2xxState);
    Pxa2xxState* s = owner.get();
    s->cpu = ARM_CPU(cpu_create(cpu_type));
    // The handler captures the raw pointer, which stays valid when the owner is returned, since
    // moving the owner does not move the record. The line is created here but connected to GPIO 1
    // only at the end, once the GPIO controller exists.
    s->reset = zova_allocate_irq([s](int, int level) { pxa2xx_reset(s, level); }, 0);

    pxa2xx_ram_init(s, sysmem, "pxa270.sdram", "pxa270.internal", sdram_size);

    // The interrupt controller comes before the DMA controller, whose own interrupt is one of its
    // inputs, and both come before the devices below.
    s->pic = pxa2xx_pic_init(0x40d00000, s->cpu);
    s->dma = pxa27x_dma_init(0x40000000, pic_in(s, PXA2XX_PIC_DMA));

    sysbus_create_varargs(
        "pxa27x-timer", 0x40a00000,
        {pic_in(s, PXA2XX_PIC_OST_0 + 0), pic_in(s, PXA2XX_PIC_OST_0 + 1), pic_in(s, PXA2XX_PIC_OST_0 + 2),
         pic_in(s, PXA2XX_PIC_OST_0 + 3), pic_in(s, PXA27X_PIC_OST_4_11)});

    // The last argument differs between the chips, 121 here and 85 on the PXA255. Boards pick
    // their pins from this device, such as pin 99 on the Verdex.
    s->gpio = pxa2xx_gpio_init(0x40e00000, s->cpu, s->pic, 121);

    pxa2xx_mmc_init(s, sysmem);

    pxa2xx_serial_init(s, sysmem, pxa270_serial, 928562);

    s->lcd = pxa2xx_lcdc_create(sysmem, 0x44000000, pic_in(s, PXA2XX_PIC_LCD));

    pxa2xx_blocks_init(s, sysmem, 0x02000210, 0);  // 416.0 MHz, Turbo mode active

    pxa2xx_ssp_ports_init(s, pxa270_ssp);

    sysbus_create_simple("sysbus-ohci", 0x4c000000, pic_in(s, PXA2XX_PIC_USBH1));

    s->pcmcia[0] = pxa2xx_pcmcia_init(sysmem, 0x20000000);
    s->pcmcia[1] = pxa2xx_pcmcia_init(sysmem, 0x30000000);

    sysbus_create_simple("pxa2xx_rtc", 0x40900000, pic_in(s, PXA2XX_PIC_RTCALARM));
    pxa2xx_i2c_i2s_init(s, sysmem);

    s->kp = pxa27x_keypad_create(sysmem, 0x41500000, pic_in(s, PXA2XX_PIC_KEYPAD));

    // GPIO1 resets the processor. The handler is in the power manager.
    zdev_connect_gpio_out(s->gpio, 1, s->reset);
    return owner;
}

// Follows the same order as pxa270_init for the same reasons. It takes no CPU type, and leaves out
// the USB host, the keypad and the fifth timer interrupt.
Pxa2xxPtr pxa255_init(MemoryRegion* sysmem, uint32_t sdram_size) {
    Pxa2xxPtr owner(new Pxa2xxState);
    Pxa2xxState* s = owner.get();
    s->cpu = ARM_CPU(cpu_create(ARM_CPU_TYPE_NAME("pxa255")));
    s->reset = zova_allocate_irq([s](int, int level) { pxa2xx_reset(s, level); }, 0);

    pxa2xx_ram_init(s, sysmem, "pxa255.sdram", "pxa255.internal", sdram_size);

    s->pic = pxa2xx_pic_init(0x40d00000, s->cpu);
    s->dma = pxa255_dma_init(0x40000000, pic_in(s, PXA2XX_PIC_DMA));

    sysbus_create_varargs("pxa25x-timer", 0x40a00000,
                          {pic_in(s, PXA2XX_PIC_OST_0 + 0), pic_in(s, PXA2XX_PIC_OST_0 + 1),
                           pic_in(s, PXA2XX_PIC_OST_0 + 2), pic_in(s, PXA2XX_PIC_OST_0 + 3)});

    s->gpio = pxa2xx_gpio_init(0x40e00000, s->cpu, s->pic, 85);

    pxa2xx_mmc_init(s, sysmem);

    pxa2xx_serial_init(s, sysmem, pxa255_serial, 921600);

    s->lcd = pxa2xx_lcdc_create(sysmem, 0x44000000, pic_in(s, PXA2XX_PIC_LCD));

    pxa2xx_blocks_init(s, sysmem, 0x00000121, 0x00017def);  // 99.5 MHz, all clocks on

    pxa2xx_ssp_ports_init(s, pxa255_ssp);

    s->pcmcia[0] = pxa2xx_pcmcia_init(sysmem, 0x20000000);
    s->pcmcia[1] = pxa2xx_pcmcia_init(sysmem, 0x30000000);

    sysbus_create_simple("pxa2xx_rtc", 0x40900000, pic_in(s, PXA2XX_PIC_RTCALARM));
    pxa2xx_i2c_i2s_init(s, sysmem);

    // GPIO1 resets the processor. The handler is in the power manager.
    zdev_connect_gpio_out(s->gpio, 1, s->reset);
    return owner;
}

// Runs when the record is finally freed, after the deleter has taken the regions out of the
// address space. The reset line goes here too, as its handler points back into this record.
Pxa2xxState::~Pxa2xxState() {
    for (MemoryRegion* mr : {&sdram, &internal, &cm_iomem, &mm_iomem, &pm_iomem}) {
        memory_region_release(mr);
    }
    zova_free_irq(reset);
}

void Pxa2xxDeleter::operator()(Pxa2xxState* s) const {
    // The keypad exists only on the PXA270; on the PXA255 the pointer is still empty and the reset
    // does nothing.
    s->kp.reset();
    s->i2s.reset();
    s->lcd.reset();
    // Each call must name the same description and pointer as its registration in
    // pxa2xx_blocks_init. Left registered, a later state save would read the freed record.
    vmstate_deregister(nullptr, &vmstate_pxa2xx_cm, s);
    vmstate_deregister(nullptr, &vmstate_pxa2xx_mm, s);
    vmstate_deregister(nullptr, &vmstate_pxa2xx_pm, s);
    for (MemoryRegion* mr : {&s->sdram, &s->internal, &s->cm_iomem, &s->mm_iomem, &s->pm_iomem}) {
        // Skips regions that were never initialised or never mapped. The others are unmapped now,
        // so new address lookups no longer find them, while their storage stays until the deferred
        // delete.
        if (mr->klass && mr->container) {
            memory_region_del_subregion(mr->container, mr);
        }
    }
    rcu_delete(s);  // the flat views of a moment ago may still lead to it
}

}  // namespace zova
