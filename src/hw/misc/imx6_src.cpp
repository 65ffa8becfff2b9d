// imx6.src: the system reset controller of the i.MX6. The boot core starts the others through it: it writes each
// core's entry address and context word into general-purpose registers and sets the core's enable bit; cores can
// also be reset one by one. The reset bits clear themselves once the core has handled the request.

#include <cassert>
#include <cinttypes>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "base/async/big_lock.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/cpu/cpu_work.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

inline constexpr char TYPE_IMX6_SRC[] = "imx6.src";

constexpr int SRC_MAX = 0x48 / 4;
enum : int {
    SRC_SCR,
    SRC_SBMR1,
    SRC_SRSR,
    SRC_SISR = 5,
    SRC_SIMR,
    SRC_SBMR2,
    SRC_GPR1,
    SRC_GPR2,
    SRC_GPR3,
    SRC_GPR4,
    SRC_GPR5,
    SRC_GPR6,
    SRC_GPR7,
    SRC_GPR8,
    SRC_GPR9,
    SRC_GPR10,
};

constexpr int CORE3_ENABLE_SHIFT = 24;
constexpr int CORE2_ENABLE_SHIFT = 23;
constexpr int CORE1_ENABLE_SHIFT = 22;
constexpr int CORE3_RST_SHIFT = 16;
constexpr int CORE2_RST_SHIFT = 15;
constexpr int CORE1_RST_SHIFT = 14;
constexpr int CORE0_RST_SHIFT = 13;
constexpr int SW_IPU1_RST_SHIFT = 3;
constexpr int SW_IPU2_RST_SHIFT = 12;

struct IMX6SRCState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t regs[SRC_MAX] = {};
};

void imx6_src_reset(IMX6SRCState* s) {
    memset(s->regs, 0, sizeof(s->regs));
    s->regs[SRC_SCR] = 0x521;
    s->regs[SRC_SRSR] = 0x1;
    s->regs[SRC_SIMR] = 0x1f;
}

uint64_t imx6_src_read(IMX6SRCState* s, hwaddr offset, unsigned) {
    const uint64_t index = offset >> 2;
    if (index < SRC_MAX) {
        return s->regs[index];
    }
    log_guest_error("[imx6.src]imx6_src_read: Bad register at offset 0x%" PRIx64 "\n", uint64_t(offset));
    return 0;
}

// Runs on the target core once it has handled the power or reset request.
void imx6_clear_reset_bit(IMX6SRCState* s, int bit) {
    assert(zova_mutex_iothread_locked());
    s->regs[SRC_SCR] &= ~(1u << bit);
}

void imx6_src_schedule_bit_clear(IMX6SRCState* s, int cpuid, int bit) {
    ARMCPU* cpu = arm_get_cpu_by_id(uint64_t(cpuid));
    if (!cpu) {
        return;
    }
    async_run_on_cpu(cpu, [s, bit](CPU*) { imx6_clear_reset_bit(s, bit); });
}

void imx6_src_write_scr(IMX6SRCState* s, uint32_t value) {
    uint32_t change = s->regs[SRC_SCR] ^ value;
    struct Core {
        int id;
        int enable_shift;
        int reset_shift;
        int entry_reg;
    };
    static constexpr Core cores[] = {
        {3, CORE3_ENABLE_SHIFT, CORE3_RST_SHIFT, SRC_GPR7},
        {2, CORE2_ENABLE_SHIFT, CORE2_RST_SHIFT, SRC_GPR5},
        {1, CORE1_ENABLE_SHIFT, CORE1_RST_SHIFT, SRC_GPR3},
    };
    for (const Core& c : cores) {
        if (!(change & (1u << c.enable_shift))) {
            continue;
        }
        if (value & (1u << c.enable_shift)) {
            // The entry and the context word come in general-purpose registers; the core starts in AArch32 at EL3.
            arm_set_cpu_on(uint64_t(c.id), s->regs[c.entry_reg], s->regs[c.entry_reg + 1], 3, false);
        } else {
            arm_set_cpu_off(uint64_t(c.id));
        }
        // The core's state changed, which is its reset too.
        imx6_src_schedule_bit_clear(s, c.id, c.reset_shift);
        change &= ~(1u << c.reset_shift);
    }
    static constexpr int reset_bits[] = {CORE0_RST_SHIFT, CORE1_RST_SHIFT, CORE2_RST_SHIFT, CORE3_RST_SHIFT};
    for (int core = 0; core < 4; core++) {
        if (change & (1u << reset_bits[core])) {
            arm_reset_cpu(uint64_t(core));
            imx6_src_schedule_bit_clear(s, core, reset_bits[core]);
        }
    }
    // The peripheral soft resets clear themselves at once.
    if (change & (1u << SW_IPU2_RST_SHIFT)) {
        value &= ~(1u << SW_IPU2_RST_SHIFT);
    }
    if (change & (1u << SW_IPU1_RST_SHIFT)) {
        value &= ~(1u << SW_IPU1_RST_SHIFT);
    }
    s->regs[SRC_SCR] = value;
}

void imx6_src_write(IMX6SRCState* s, hwaddr offset, uint64_t v, unsigned) {
    const uint64_t index = offset >> 2;
    if (index >= SRC_MAX) {
        log_guest_error("[imx6.src]imx6_src_write: Bad register at offset 0x%" PRIx64 "\n", uint64_t(offset));
        return;
    }
    if (index == SRC_SCR) {
        imx6_src_write_scr(s, uint32_t(v));
    } else {
        s->regs[index] = uint32_t(v);
    }
}

constexpr MemoryRegionOps imx6_src_ops{
    .read = hook<imx6_src_read>,
    .write = hook<imx6_src_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void imx6_src_realize(IMX6SRCState* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &imx6_src_ops, s, TYPE_IMX6_SRC, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField imx6_src_fields[] = {VMSTATE(IMX6SRCState, regs)};
constexpr VMStateDescription vmstate_imx6_src{
    .name = TYPE_IMX6_SRC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx6_src_fields,
};

void imx6_src_class_init(DeviceClass* dc) {
    dc->realize = hook<imx6_src_realize>;
    dc->reset = hook<imx6_src_reset>;
    dc->vmsd = &vmstate_imx6_src;
    dc->desc = "i.MX6 System Reset Controller";
}

const TypeRegistration<IMX6SRCState> imx6_src_type{{
    .name = TYPE_IMX6_SRC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<imx6_src_class_init>,
}};

}  // namespace
}  // namespace zova
