// The CPU configuration block of Allwinner SoCs: it shows the CPUs out of reset and powers a CPU on at the
// entry address that the guest programmed, which is how a guest brings up its secondary cores.

#include "arm/cpu/cpu.h"
#include "arm/cpu/features.h"
#include "arm/cpu/power.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Answers a guest's CPU bring-up sequence with a register window where most values are constants.
// The guest first writes the entry address, then writes a nonzero value to a core's reset control
// register, and that write calls allwinner_cpucfg_cpu_reset() to power the core on. Only three
// registers keep what is written: general control, super standby and the entry address. All cores
// share the one entry address, so it must be set before the reset write that uses it.
constexpr char TYPE_AW_CPUCFG[] = "allwinner-cpucfg";

enum Reg : hwaddr {
    REG_CPUS_RST_CTRL = 0x0000,
    REG_CPU0_RST_CTRL = 0x0040,
    REG_CPU0_CTRL = 0x0044,
    REG_CPU0_STATUS = 0x0048,
    REG_CPU1_RST_CTRL = 0x0080,
    REG_CPU1_CTRL = 0x0084,
    REG_CPU1_STATUS = 0x0088,
    REG_CPU2_RST_CTRL = 0x00c0,
    REG_CPU2_CTRL = 0x00c4,
    REG_CPU2_STATUS = 0x00c8,
    REG_CPU3_RST_CTRL = 0x0100,
    REG_CPU3_CTRL = 0x0104,
    REG_CPU3_STATUS = 0x0108,
    REG_CPU_SYS_RST = 0x0140,
    REG_CLK_GATING = 0x0144,
    REG_GEN_CTRL = 0x0184,
    REG_SUPER_STANDBY = 0x01a0,
    REG_ENTRY_ADDR = 0x01a4,
    REG_DBG_EXTERN = 0x01e4,
    REG_CNT64_CTRL = 0x0280,
    REG_CNT64_LOW = 0x0284,
    REG_CNT64_HIGH = 0x0288,
};

// Both reset bits read as released, whether or not the core has been powered on.
constexpr uint32_t CPUX_RESET_RELEASED = (1u << 1) | (1u << 0);
constexpr uint32_t CPUX_STATUS_SMP = 1u << 0;
constexpr uint32_t CPU_SYS_RESET_RELEASED = 1u << 0;
constexpr uint32_t CLK_GATING_ENABLE = (1u << 8) | 0xf;
constexpr uint32_t GEN_CTRL_RESET = 0x20;

ZOVA_TRACE_EVENT(allwinner_cpucfg_read, "offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_cpucfg_write, "offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_cpucfg_cpu_reset, "id %u, reset_addr 0x%x");

// The three words below are all the device remembers. Whether a core is running is not recorded
// here.
struct AwCpuCfgState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t gen_ctrl = 0;
    uint32_t super_standby = 0;
    // Being 32 bits wide, it can only start a core below 4 GiB, even a 64-bit one.
    uint32_t entry_addr = 0;
};

[[maybe_unused]] constexpr ObjectCast<AwCpuCfgState> AW_CPUCFG{TYPE_AW_CPUCFG};

// Starts core `id` at the current entry address. The address is read at the time of the call, so a
// later write to the register does not affect a core already started.
void allwinner_cpucfg_cpu_reset(AwCpuCfgState* s, unsigned id) {
    trace_allwinner_cpucfg_cpu_reset(id, s->entry_addr);
    ARMCPU* target = arm_get_cpu_by_id(id);
    // The register map has four cores, but the machine may have fewer. A write for an absent core
    // is traced and otherwise ignored.
    if (!target) {
        return;
    }
    // The core starts at the programmed address in its most privileged state, as from its reset.
    const bool target_aa64 = arm_feature(&target->env, ARM_FEATURE_AARCH64);
    // The context argument is 0 and the exception level is 3. The register width follows the
    // target core's own features, not those of the core doing the write.
    const int ret = arm_set_cpu_on(id, s->entry_addr, 0, 3, target_aa64);
    // A failure is reported on the host only. The guest's write completes normally, and no
    // register shows the error.
    if (ret != ZOVA_ARM_POWERCTL_RET_SUCCESS) {
        error_report_msg("%s: failed to bring up CPU %d: err %d", "allwinner_cpucfg_cpu_reset", int(id), ret);
    }
}

// Reads have no side effects. The reset, status and clock registers return constants, so a guest
// that polls them sees the expected state on its first read.
uint64_t allwinner_cpucfg_read(AwCpuCfgState* s, hwaddr offset, unsigned size) {
    uint64_t value = 0;
    switch (offset) {
    case REG_CPUS_RST_CTRL: value = CPU_SYS_RESET_RELEASED; break;
    case REG_CPU0_RST_CTRL:
    case REG_CPU1_RST_CTRL:
    case REG_CPU2_RST_CTRL:
    case REG_CPU3_RST_CTRL: value = CPUX_RESET_RELEASED; break;
    case REG_CPU0_CTRL:
    case REG_CPU1_CTRL:
    case REG_CPU2_CTRL:
    case REG_CPU3_CTRL: value = 0; break;
    case REG_CPU0_STATUS:
    case REG_CPU1_STATUS:
    case REG_CPU2_STATUS:
    case REG_CPU3_STATUS: value = CPUX_STATUS_SMP; break;
    case REG_CPU_SYS_RST: value = CPU_SYS_RESET_RELEASED; break;
    case REG_CLK_GATING: value = CLK_GATING_ENABLE; break;
    case REG_GEN_CTRL: value = s->gen_ctrl; break;
    case REG_SUPER_STANDBY: value = s->super_standby; break;
    case REG_ENTRY_ADDR: value = s->entry_addr; break;
    // Known but not modelled: the read is logged as unimplemented and returns 0, while an offset
    // outside the map is logged as a guest error.
    case REG_DBG_EXTERN:
    case REG_CNT64_CTRL:
    case REG_CNT64_LOW:
    case REG_CNT64_HIGH:
        log_unimp("allwinner_cpucfg_read: unimplemented register at 0x%04x\n", unsigned(offset));
        break;
    default: log_guest_error("allwinner_cpucfg_read: out-of-bounds offset 0x%04x\n", unsigned(offset)); break;
    }
    trace_allwinner_cpucfg_read(uint64_t(offset), value, size);
    return value;
}

// The write is traced before it is acted on, so its trace event comes ahead of the CPU reset event
// it may cause.
void allwinner_cpucfg_write(AwCpuCfgState* s, hwaddr offset, uint64_t value, unsigned size) {
    trace_allwinner_cpucfg_write(uint64_t(offset), value, size);
    switch (offset) {
    case REG_CPUS_RST_CTRL: break;
    case REG_CPU0_RST_CTRL:
    case REG_CPU1_RST_CTRL:
    case REG_CPU2_RST_CTRL:
    case REG_CPU3_RST_CTRL:
        // Any nonzero value starts the core, whichever bits are set. Writing 0 does nothing and
        // does not stop a running core.
        if (value) {
            // The per-core blocks are 0x40 apart, starting at 0x40: offset 0xc0 gives (0xc0 -
            // 0x40) / 0x40 = core 2.
            allwinner_cpucfg_cpu_reset(s, unsigned(offset - REG_CPU0_RST_CTRL) / 0x40);
        }
        break;
    // These registers read as constants, so writes to them are accepted and dropped.
    case REG_CPU0_CTRL:
    case REG_CPU1_CTRL:
    case REG_CPU2_CTRL:
    case REG_CPU3_CTRL:
    case REG_CPU0_STATUS:
    case REG_CPU1_STATUS:
    case REG_CPU2_STATUS:
    case REG_CPU3_STATUS:
    case REG_CPU_SYS_RST:
    case REG_CLK_GATING: break;
    case REG_GEN_CTRL: s->gen_ctrl = uint32_t(value); break;
    case REG_SUPER_STANDBY: s->super_standby = uint32_t(value); break;
    case REG_ENTRY_ADDR: s->entry_addr = uint32_t(value); break;
    case REG_DBG_EXTERN:
    case REG_CNT64_CTRL:
    case REG_CNT64_LOW:
    case REG_CNT64_HIGH:
        log_unimp("allwinner_cpucfg_write: unimplemented register at 0x%04x\n", unsigned(offset));
        break;
    default: log_guest_error("allwinner_cpucfg_write: out-of-bounds offset 0x%04x\n", unsigned(offset)); break;
    }
}

// Only 4-byte accesses are valid, so the handlers can compare whole register offsets and need no
// byte lanes.
constexpr MemoryRegionOps allwinner_cpucfg_ops{
    .read = hook<allwinner_cpucfg_read>,
    .write = hook<allwinner_cpucfg_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4},
};

// After a reset the entry address is 0, so the guest has to program it again before it releases a
// core.
void allwinner_cpucfg_reset(AwCpuCfgState* s) {
    s->gen_ctrl = GEN_CTRL_RESET;
    s->super_standby = 0;
    s->entry_addr = 0;
}

// The window has a fixed size and depends on no property, so it is built at instance creation and
// the type needs no realize step.
void allwinner_cpucfg_init(AwCpuCfgState* s) {
    memory_region_init_with_ops(&s->iomem, s, &allwinner_cpucfg_ops, s, TYPE_AW_CPUCFG, 0x400);
    sysbus_init_mmio(s, &s->iomem);
}

// These are the same three words that reset sets; everything else the guest reads is constant.
constexpr VMStateField allwinner_cpucfg_fields[] = {
    VMSTATE(AwCpuCfgState, gen_ctrl),
    VMSTATE(AwCpuCfgState, super_standby),
    VMSTATE(AwCpuCfgState, entry_addr),
};
constexpr VMStateDescription allwinner_cpucfg_vmstate{
    .name = TYPE_AW_CPUCFG,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = allwinner_cpucfg_fields,
};

void allwinner_cpucfg_class_init(DeviceClass* dc) {
    dc->reset = hook<allwinner_cpucfg_reset>;
    dc->vmsd = &allwinner_cpucfg_vmstate;
}

const TypeRegistration<AwCpuCfgState> allwinner_cpucfg_type{{
    .name = TYPE_AW_CPUCFG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<allwinner_cpucfg_init>,
    .class_init = hook<allwinner_cpucfg_class_init>,
}};

}  // namespace
}  // namespace zova
