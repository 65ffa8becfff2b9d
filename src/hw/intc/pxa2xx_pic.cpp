// The PXA2xx interrupt controller: 40 sources, each steered to the CPU's IRQ or FIQ, with 40 priority words behind
// a highest-pending register, and the main registers also reachable through coprocessor 6.

#include "arm/cpu/cpu.h"
#include "arm/sysregs/cpreg.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/arm/pxa.h"
#include "machine/cpu/cpu.h"
#include "machine/device/gpio.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Holds pending, enable and FIQ-select bits in pairs of words, the first for sources 0 to 31 and
// the second for 32 to 39. Input changes and accepted register writes alter those words and then
// call pxa2xx_pic_update, which works out the CPU's FIQ and IRQ requests afresh. Coprocessor
// accesses are translated to memory offsets and go through the same read and write functions, so
// both views share one state. The priority words affect only what ICHP reports, not whether the
// CPU is interrupted. pxa2xx_pic_init has to set the CPU pointer before any update can run.
enum Reg : hwaddr {
    ICIP = 0x00,  // interrupt controller IRQ pending
    ICMR = 0x04,  // mask
    ICLR = 0x08,  // level: FIQ or IRQ
    ICFP = 0x0c,  // FIQ pending
    ICPR = 0x10,  // pending
    ICCR = 0x14,  // control
    ICHP = 0x18,  // highest priority pending
    IPR0 = 0x1c,  // priorities 0..31
    IPR31 = 0x98,
    ICIP2 = 0x9c,  // the same for sources 32..39
    ICMR2 = 0xa0,
    ICLR2 = 0xa4,
    ICFP2 = 0xa8,
    ICPR2 = 0xac,
    IPR32 = 0xb0,  // priorities 32..39
    IPR39 = 0xcc,
};

constexpr uint32_t PRIORITY_VALID = 0x80000000;
// Writes keep just the valid bit and a 6-bit source number; the other bits read back as 0.
constexpr uint32_t PRIORITY_MASK = 0x8000003f;

struct Pxa2xxPicState : SysBusDevice {
    MemoryRegion iomem;
    // Followed without a check by every update, and not part of the saved state.
    ARMCPU* cpu = nullptr;
    uint32_t int_enabled[2] = {};
    uint32_t int_pending[2] = {};
    uint32_t is_fiq[2] = {};
    // Either 0 or all ones. All ones lets a masked source wake a halted CPU; 0 leaves waking to
    // the enabled sources.
    uint32_t int_idle = 0;
    // The index is the priority, 0 being the most urgent, and the value names the source that has
    // it.
    uint32_t priority[PXA2XX_PIC_NUM_IRQS] = {};
};

constexpr ObjectCast<Pxa2xxPicState> PXA2XX_PIC{TYPE_PXA2XX_PIC};

void pxa2xx_pic_update(Pxa2xxPicState* s) {
    CPU* cpu = s->cpu;
    if (cpu->halted) {
        // Waking is decided apart from the interrupt requests below: with int_idle all ones, a
        // pending but masked source ends the halt, yet raises neither FIQ nor IRQ.
        const uint32_t mask0 = s->int_pending[0] & (s->int_enabled[0] | s->int_idle);
        const uint32_t mask1 = s->int_pending[1] & (s->int_enabled[1] | s->int_idle);
        if (mask0 | mask1) {
            cpu_raise_interrupt(cpu, CPU_INTERRUPT_EXITTB);
        }
    }

    // Both requests are set or reset on each call, so when the last enabled source of a kind goes
    // away its request is withdrawn. FIQ and IRQ can be raised together.
    const uint32_t m0 = s->int_pending[0] & s->int_enabled[0];
    const uint32_t m1 = s->int_pending[1] & s->int_enabled[1];
    if ((m0 & s->is_fiq[0]) | (m1 & s->is_fiq[1])) {
        cpu_raise_interrupt(cpu, CPU_INTERRUPT_FIQ);
    } else {
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_FIQ);
    }
    if ((m0 & ~s->is_fiq[0]) | (m1 & ~s->is_fiq[1])) {
        cpu_raise_interrupt(cpu, CPU_INTERRUPT_HARD);
    } else {
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_HARD);
    }
}

// A source has changed its level; sources 32..39 are in the second words.
void pxa2xx_pic_set_irq(Pxa2xxPicState* s, int irq, int level) {
    const int word = irq >= 32 ? 1 : 0;
    const uint32_t mask = 1u << (irq & 31);
    if (level) {
        s->int_pending[word] |= mask;
    } else {
        s->int_pending[word] &= ~mask;
    }
    pxa2xx_pic_update(s);
}

// The low half of the result describes the FIQ and the high half the IRQ, each with 0x8000 as its
// valid bit. Suppose priority[3] names source 34, a FIQ, and priority[0] names source 5, an IRQ,
// both pending and enabled. Index 3 gives 0x003f8022, then index 0 gives 0x80058022.
uint32_t pxa2xx_pic_highest(const Pxa2xxPicState* s) {
    uint32_t ichp = 0x003f003f;  // neither an IRQ nor a FIQ is pending
    // Runs from the least urgent entry to the most urgent, so a later hit overwrites an earlier
    // one and the lowest index wins in each half.
    for (int i = PXA2XX_PIC_NUM_IRQS - 1; i >= 0; i--) {
        const uint32_t p = s->priority[i];
        const uint32_t src = p & 0x3f;
        // The 6-bit field can hold 40 to 63, which name no input, so those entries are skipped
        // like invalid ones.
        if (!(p & PRIORITY_VALID) || src >= PXA2XX_PIC_NUM_IRQS) {
            continue;
        }
        const int word = src >> 5;
        const uint32_t bit = 1u << (src & 31);
        if (s->int_pending[word] & s->int_enabled[word] & bit) {
            if (s->is_fiq[word] & bit) {
                ichp = (ichp & 0xffff0000) | 0x8000 | src;
            } else {
                ichp = (ichp & 0x0000ffff) | ((0x8000 | src) << 16);
            }
        }
    }
    return ichp;
}

uint64_t pxa2xx_pic_mem_read(Pxa2xxPicState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case ICIP: return s->int_pending[0] & s->int_enabled[0] & ~s->is_fiq[0];
    case ICIP2: return s->int_pending[1] & s->int_enabled[1] & ~s->is_fiq[1];
    case ICMR: return s->int_enabled[0];
    case ICMR2: return s->int_enabled[1];
    case ICLR: return s->is_fiq[0];
    case ICLR2: return s->is_fiq[1];
    // The register bit is the inverse of int_idle: writing 1 stores 0, which reads back as 1.
    case ICCR: return s->int_idle == 0;
    case ICFP: return s->int_pending[0] & s->int_enabled[0] & s->is_fiq[0];
    case ICFP2: return s->int_pending[1] & s->int_enabled[1] & s->is_fiq[1];
    case ICPR: return s->int_pending[0];
    case ICPR2: return s->int_pending[1];
    case ICHP: return pxa2xx_pic_highest(s);
    default:
        // Offset 0x98 gives (0x98 - 0x1c) >> 2 = 31, and 0xb0 carries on at 32; the second-word
        // registers lie between. The modulo test rejects unaligned offsets, which the shift would
        // otherwise round down to a neighbouring entry.
        if (offset >= IPR0 && offset <= IPR31 && offset % 4 == 0) {
            return s->priority[(offset - IPR0) >> 2];
        }
        if (offset >= IPR32 && offset <= IPR39 && offset % 4 == 0) {
            return s->priority[32 + ((offset - IPR32) >> 2)];
        }
        log_guest_error("pxa2xx_pic_mem_read: bad register offset 0x%lx\n", uint64_t(offset));
        return 0;
    }
}

void pxa2xx_pic_mem_write(Pxa2xxPicState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case ICMR: s->int_enabled[0] = value; break;
    case ICMR2: s->int_enabled[1] = value; break;
    case ICLR: s->is_fiq[0] = value; break;
    case ICLR2: s->is_fiq[1] = value; break;
    case ICCR: s->int_idle = (value & 1) ? 0 : ~0u; break;
    // Writes to the read-only registers, such as ICIP, ICPR and ICHP, also land here. They fit
    // neither priority range, so they are logged and leave the state and the CPU requests alone.
    default:
        if (offset >= IPR0 && offset <= IPR31 && offset % 4 == 0) {
            s->priority[(offset - IPR0) >> 2] = value & PRIORITY_MASK;
        } else if (offset >= IPR32 && offset <= IPR39 && offset % 4 == 0) {
            s->priority[32 + ((offset - IPR32) >> 2)] = value & PRIORITY_MASK;
        } else {
            log_guest_error("pxa2xx_pic_mem_write: bad register offset 0x%lx\n", uint64_t(offset));
            return;
        }
    }
    pxa2xx_pic_update(s);
}

constexpr MemoryRegionOps pxa2xx_pic_ops{
    .read = hook<pxa2xx_pic_mem_read>,
    .write = hook<pxa2xx_pic_mem_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The coprocessor 6 view: crn selects a register, each the same as the memory-mapped one.
constexpr hwaddr pxa2xx_cp6_offset[11] = {ICIP, ICMR, ICLR, ICFP, ICPR, ICHP, ICIP2, ICMR2, ICLR2, ICFP2, ICPR2};

// crn is a table index, not a scaled offset: 5 gives ICHP at 0x18, while 6 jumps to ICIP2 at 0x9c.
// The table ends at 10, so a register with a higher crn must not use these hooks.
uint64_t pxa2xx_pic_cp_read(ARMCPUState*, const ARMCPRegInfo* ri) {
    return pxa2xx_pic_mem_read(static_cast<Pxa2xxPicState*>(ri->opaque), pxa2xx_cp6_offset[ri->crn], 4);
}

void pxa2xx_pic_cp_write(ARMCPUState*, const ARMCPRegInfo* ri, uint64_t value) {
    pxa2xx_pic_mem_write(static_cast<Pxa2xxPicState*>(ri->opaque), pxa2xx_cp6_offset[ri->crn], value, 4);
}

// Every register is declared PL1_RW, even those that cannot be changed; a write to one of them is
// turned down later, in pxa2xx_pic_mem_write.
constexpr ARMCPRegInfo pxa_cp6_reg(const char* name, uint8_t crn) {
    return ARMCPRegInfo{.name = name,
                        .cp = 6,
                        .crn = crn,
                        .crm = 0,
                        .opc1 = 0,
                        .opc2 = 0,
                        .state = ARM_CP_STATE_AA32,
                        .type = ARM_CP_IO,
                        .access = PL1_RW,
                        .readfn = pxa2xx_pic_cp_read,
                        .writefn = pxa2xx_pic_cp_write};
}

// ICCR and the priority words have no entry here, so they are reached through memory only.
constexpr ARMCPRegInfo pxa_pic_cp_reginfo[] = {
    pxa_cp6_reg("ICIP", 0),  pxa_cp6_reg("ICMR", 1),  pxa_cp6_reg("ICLR", 2),   pxa_cp6_reg("ICFP", 3),
    pxa_cp6_reg("ICPR", 4),  pxa_cp6_reg("ICHP", 5),  pxa_cp6_reg("ICIP2", 6),  pxa_cp6_reg("ICMR2", 7),
    pxa_cp6_reg("ICLR2", 8), pxa_cp6_reg("ICFP2", 9), pxa_cp6_reg("ICPR2", 10),
};

// Loading fills the words without passing through the input or write handlers, so the CPU requests
// have to be derived from them here.
int pxa2xx_pic_post_load(Pxa2xxPicState* s, int) {
    pxa2xx_pic_update(s);
    return 0;
}

constexpr VMStateField pxa2xx_pic_fields[] = {
    VMSTATE(Pxa2xxPicState, int_enabled), VMSTATE(Pxa2xxPicState, int_pending), VMSTATE(Pxa2xxPicState, is_fiq),
    VMSTATE(Pxa2xxPicState, int_idle),    VMSTATE(Pxa2xxPicState, priority),
};
constexpr VMStateDescription pxa2xx_pic_vmstate{
    .name = TYPE_PXA2XX_PIC,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<pxa2xx_pic_post_load>,
    .fields = pxa2xx_pic_fields,
};

void pxa2xx_pic_class_init(DeviceClass* dc) {
    dc->desc = "PXA2xx PIC";
    dc->vmsd = &pxa2xx_pic_vmstate;
    // It drives the CPU directly, so only the SoC can make one.
    dc->user_creatable = false;
}

const TypeRegistration<Pxa2xxPicState> pxa2xx_pic_type{{
    .name = TYPE_PXA2XX_PIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<pxa2xx_pic_class_init>,
}};

}  // namespace

Device* pxa2xx_pic_init(hwaddr base, ARMCPU* cpu) {
    Device* dev = zdev_new(TYPE_PXA2XX_PIC);
    auto* s = PXA2XX_PIC(dev);
    // Set ahead of the inputs and the register views, since a change through any of these
    // dereferences the pointer.
    s->cpu = cpu;
    s->int_pending[0] = s->int_pending[1] = 0;
    s->int_enabled[0] = s->int_enabled[1] = 0;
    s->is_fiq[0] = s->is_fiq[1] = 0;

    // A failure goes to error_fatal, not to the caller. The function's own reference is given up
    // here, yet dev and s are used further on, so something else must keep the device alive.
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    zdev_init_gpio_in(dev, hook<pxa2xx_pic_set_irq>, PXA2XX_PIC_NUM_IRQS);

    // Enable IC memory-mapped registers access.
    memory_region_init_with_ops(&s->iomem, s, &pxa2xx_pic_ops, s, "pxa2xx-pic", 0x00100000);
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &s->iomem);
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);

    // Enable IC coprocessor access.
    define_arm_cp_regs_with_opaque(cpu, pxa_pic_cp_reginfo, s);
    return dev;
}

}  // namespace zova
