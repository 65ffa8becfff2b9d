// The ARM CPU object: its types, properties and hooks, and realize and reset.

#include "arm/cpu/cpu.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "arm/cpu/debug.h"
#include "arm/cpu/dump.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/gdb.h"
#include "arm/cpu/interrupts.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/migration.h"
#include "arm/cpu/models.h"
#include "arm/cpu/power.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/tb_flags.h"
#include "arm/mmu/fault.h"
#include "arm/mmu/walk.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/cpreg_table.h"
#include "arm/sysregs/generic_timer.h"
#include "arm/sysregs/pmu.h"
#include "arm/translate/translate.h"
#include "base/async/big_lock.h"
#include "base/async/timer.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "jit/exec/cpu_ops.h"
#include "jit/exec/disas.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/loader/rom.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"

namespace zova {

// Defines the abstract ARM CPU types, registers concrete models beneath them, and supplies the
// callbacks through which the generic CPU, execution and device layers reach ARM state. Common
// instance init prepares storage, a model's initfn fills in features and ID registers, and
// post-init exposes the properties those features allow. Realize turns that configuration into
// system registers, address spaces and a vCPU, so its steps depend on their order, and it ends
// with a first reset. A reset clears the state ahead of the features member and rebuilds it from
// the configuration that realize settled.
ARMCPU::ARMCPU() = default;
ARMCPU::~ARMCPU() = default;

namespace {

// One tick at this rate lasts 1,000,000,000 / 62,500,000 = 16 ns, the same period as
// GT_DEFAULT_SCALE, so a CPU with the generic timer left at its default counts as fast as one
// without it.
constexpr uint64_t DEFAULT_CNTFRQ = 62'500'000;
/// Without the generic timer, its registers still count in ticks of this many nanoseconds.
constexpr int GT_DEFAULT_SCALE = 16;
constexpr uint32_t IWMMXT_WCID_RESET = 0x6905105a;
constexpr uint32_t HIGH_VECTORS = 0xffff0000;

// Feature bits lie outside the range that arm_cpu_reset clears, so a change made here outlasts
// resets. Neither helper touches the ID registers or implied features; callers must keep those in
// step.
void set_feature(ARMCPUState* env, ARMFeature feature) { env->features |= arm_feature_bit(feature); }
void clear_feature(ARMCPUState* env, ARMFeature feature) { env->features &= ~arm_feature_bit(feature); }

// Execution-engine hooks.

bool arm_cpu_has_work(CPU* cs) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    // Lockup is decided before the power state and the wake mask are looked at, so neither affects
    // a locked-up M-profile CPU here.
    if (arm_feature(&cpu->env, ARM_FEATURE_M) && cpu->env.v7m.lockup) {
        return v7m_lockup_has_work(cpu);
    }
    // One pending bit from this set is enough to count as work. The interrupt masks in PSTATE are
    // not consulted, so a pending but masked interrupt still ends a wait, as WFI requires.
    constexpr uint32_t WAKING = CPU_INTERRUPT_HARD | CPU_INTERRUPT_EXITTB | CPU_INTERRUPT_FIQ | CPU_INTERRUPT_VIRQ |
                                CPU_INTERRUPT_VSERR | CPU_INTERRUPT_VFIQ;
    // A CPU whose power-on work is queued is still off until that work runs.
    return cpu->power_state == CPU_POWER_ON && (cpu_interrupt_request(cs) & WAKING);
}

// In AArch32 bit 0 of the value selects the instruction set and is not part of the address: 0x8001
// gives a PC of 0x8000 in Thumb state, 0x8000 the same PC in Arm state. In AArch64 the value is
// stored whole and Thumb state is cleared, as A64 has none.
void arm_cpu_set_pc(CPU* cs, uint64_t value) {
    ARMCPUState* env = &static_cast<ARMCPU*>(cs)->env;
    if (env->aarch64) {
        env->pc = value;
        env->thumb = false;
    } else {
        env->regs[15] = value & ~uint64_t{1};
        env->thumb = value & 1;
    }
}

// The Thumb bit is not folded into the result, so handing an AArch32 value straight back to
// arm_cpu_set_pc would leave Thumb state.
uint64_t arm_cpu_get_pc(CPU* cs) {
    const ARMCPUState* env = &static_cast<ARMCPU*>(cs)->env;
    return env->aarch64 ? env->pc : env->regs[15];
}

void arm_synchronize_from_tb(CPU*, const TranslationBlock*) {
    // Translated blocks keep the PC current.
}

// The first recorded word holds only the offset within a page; the page itself comes from the
// current PC, which must therefore still lie in the page of the instruction being restored. With 4
// KiB pages, a PC of 0x12345 and a word of 0x678 give 0x12678.
void arm_restore_state_to_opc(CPU* cs, const TranslationBlock*, const InsnStartWords& data) {
    ARMCPUState* env = &static_cast<ARMCPU*>(cs)->env;
    const uint64_t page = ~uint64_t{TARGET_PAGE_SIZE - 1};
    if (env->aarch64) {
        env->pc = (env->pc & page) | data[0];
        // A64 code has no IT block, so there is no conditional state to bring back and the second
        // word is ignored.
        env->condexec_bits = 0;
    } else {
        env->regs[15] = (env->regs[15] & page) | data[0];
        env->condexec_bits = data[1];
    }
    // The syndrome was recorded shifted down to fit its word; shifting it back leaves zeros in the
    // low bits that were dropped.
    env->exception.syndrome = data[2] << ARM_INSN_START_SYNDROME_SHIFT;
}

// The hook tables take functions on the generic CPU, so this and the similar adapters below only
// change the pointer's type. The cast is unchecked: it relies on the tables being installed by the
// ARM class alone.
uint64_t arm_adjust_watchpoint_address_hook(CPU* cs, uint64_t addr, int len) {
    return arm_adjust_watchpoint_address(static_cast<ARMCPU*>(cs), addr, len);
}

void arm_do_interrupt_hook(CPU* cs) { arm_cpu_do_interrupt(static_cast<ARMCPU*>(cs)); }

bool arm_do_interrupt_unlocked_hook(CPU* cs) { return arm_cpu_do_interrupt_unlocked(static_cast<ARMCPU*>(cs)); }

void arm_debug_excp_handler(CPU* cs) { arm_debug_exception_hook(static_cast<ARMCPU*>(cs)); }

bool arm_debug_check_breakpoint(CPU* cs) { return arm_check_breakpoint_hit(static_cast<ARMCPU*>(cs)); }

bool arm_debug_check_watchpoint(CPU* cs, CPUWatchpoint* wp) {
    return arm_check_watchpoint_hit(static_cast<ARMCPU*>(cs), wp);
}

void arm_do_transaction_failed(CPU* cs, hwaddr physaddr, uint64_t addr, unsigned size, MMUAccessType access_type,
                               int mmu_idx, MemTxAttrs attrs, MemTxResult response, uintptr_t retaddr) {
    arm_report_bus_error(cs, physaddr, addr, size, access_type, mmu_idx, attrs, response, retaddr);
}

void arm_do_unaligned_access(CPU* cs, uint64_t addr, MMUAccessType access_type, int mmu_idx, uintptr_t retaddr) {
    arm_raise_alignment_fault(cs, addr, access_type, mmu_idx, retaddr);
}

/// The A/R-profile table; M profile differs in how it enters exceptions and takes interrupts.
constexpr TCGCPUOps arm_tcg_ops{
    .initialize = arm_translate_init,
    .translate_block = arm_translate_block,
    .synchronize_from_tb = arm_synchronize_from_tb,
    .restore_state_to_opc = arm_restore_state_to_opc,
    .debug_excp_handler = arm_debug_excp_handler,
    .do_interrupt = arm_do_interrupt_hook,
    .do_interrupt_unlocked = arm_do_interrupt_unlocked_hook,
    .cpu_exec_interrupt = arm_cpu_exec_interrupt,
    .cpu_interrupts_masked = arm_cpu_interrupts_masked,
    .cpu_exec_interrupt_unlocked = arm_cpu_exec_interrupt_unlocked,
    .tlb_fill = arm_translate_for_tlb,
    .do_transaction_failed = arm_do_transaction_failed,
    .do_unaligned_access = arm_do_unaligned_access,
    .adjust_watchpoint_address = arm_adjust_watchpoint_address_hook,
    .debug_check_watchpoint = arm_debug_check_watchpoint,
    .debug_check_breakpoint = arm_debug_check_breakpoint,
    .may_be_returned_to = arm_may_be_returned_to,
};

// Only the two data spaces are chosen here, never the tag spaces. A secure access needs the secure
// space to exist, which create_address_spaces arranges only for a CPU with EL3 or the M-profile
// Security Extension.
int arm_asidx_from_attrs(CPU*, MemTxAttrs attrs) { return attrs.secure ? ARM_AS_SECURE : ARM_AS_NONSECURE; }

bool arm_cpu_virtio_is_big_endian(CPU* cs) {
    const ARMCPUState* env = &static_cast<ARMCPU*>(cs)->env;
    if (!env->aarch64) {
        // AArch32 keeps its current data byte order in CPSR.E, so no exception level needs to be
        // looked up.
        return env->cpsr_rest & CPSR_E;
    }
    const int el = arm_current_el(env);
    // EL0 has no SCTLR of its own: its byte order is the E0E bit of SCTLR_EL1. Each higher level
    // uses the EE bit of its own register.
    return el == 0 ? env->sysregs.sctlr_el[1] & SCTLR_E0E : env->sysregs.sctlr_el[el] & SCTLR_EE;
}

constexpr SysemuCPUOps arm_sysemu_ops{
    .get_phys_page_attrs_debug = arm_phys_page_debug_lookup,
    .asidx_from_attrs = arm_asidx_from_attrs,
    .write_elf32_note = arm_cpu_write_elf32_note,
    .write_elf64_note = arm_cpu_write_elf64_note,
    .virtio_is_big_endian = arm_cpu_virtio_is_big_endian,
    .pending_exception_valid = arm_pending_exception_valid,
    .pending_exception_taken = arm_pending_exception_taken,
    .legacy_vmsd = &arm_cpu_vmstate,
};

// Model "abc" is looked up as type "abc-arm-cpu", the suffix that register_models adds. The result
// is null when the name is unknown, belongs to another kind of object, or names an abstract type
// that cannot be instantiated.
ObjectClass* arm_cpu_class_by_name(const char* model) {
    const std::string type_name = std::string(model) + "-arm-cpu";
    ObjectClass* klass = object_class_by_name(type_name);
    if (!klass || !object_class_dynamic_cast(klass, TYPE_ARM_CPU) || object_class_is_abstract(klass)) {
        return nullptr;
    }
    return klass;
}

std::string arm_gdb_arch_name(CPU* cs) {
    return arm_feature(&static_cast<ARMCPU*>(cs)->env, ARM_FEATURE_IWMMXT) ? "iwmmxt" : "arm";
}

std::string aarch64_gdb_arch_name(CPU*) { return "aarch64"; }

// The returned pointer refers to text owned by the CPU, so it is valid only while that description
// is neither changed nor destroyed. A null result means that the name is not one of the generated
// descriptions.
const char* arm_gdb_get_dynamic_xml(CPU* cs, const char* name) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    if (std::strcmp(name, "system-registers.xml") == 0) {
        return cpu->gdb_sysreg_desc.xml.c_str();
    }
    if (std::strcmp(name, "sve-registers.xml") == 0) {
        return cpu->gdb_svereg_desc.xml.c_str();
    }
    return nullptr;
}

/// No disassembler is built in; the printer only needs to know the byte order of BE32 code.
void arm_disas_set_info(CPU* cs, DisasInfo* info) {
    const ARMCPUState* env = &static_cast<ARMCPU*>(cs)->env;
    info->big_endian = arm_sctlr_b(env);
}

// Properties.

bool arm_get_pmu(Object* obj, Error**) { return ARM_CPU(obj)->has_pmu; }

// The feature bit and has_pmu must move together. apply_switches clears the feature when has_pmu
// is false but does not set it when has_pmu is true, so changing the flag alone could not switch
// the PMU back on.
void arm_set_pmu(Object* obj, bool value, Error**) {
    ARMCPU* cpu = ARM_CPU(obj);
    if (value) {
        set_feature(&cpu->env, ARM_FEATURE_PMU);
    } else {
        clear_feature(&cpu->env, ARM_FEATURE_PMU);
    }
    cpu->has_pmu = value;
}

template <class T>
void add_field(Object* obj, const char* name, T* field) {
    // The property writes directly into the field and no setter is given, so checks on a value,
    // such as the limit on pmsav7_dregion, have to wait for realize.
    object_property_add_ptr(obj, name, field, OBJ_PROP_FLAG_READWRITE);
}

/// The properties that depend on the model's features, added once its initfn has set them.
void arm_cpu_post_init(Object* obj) {
    ARMCPU* cpu = ARM_CPU(obj);
    ARMCPUState* env = &cpu->env;

    // A protection unit is what an M-profile CPU has in place of an MMU.
    if (arm_feature(env, ARM_FEATURE_M)) {
        // This has to precede the PMSA test further down, or M-profile CPUs would get no "has-mpu"
        // property.
        set_feature(env, ARM_FEATURE_PMSA);
    }
    // The read-only variant implies ARM_FEATURE_CBAR only after derive_features, which realize
    // runs later, so both bits are tested here.
    if (arm_feature(env, ARM_FEATURE_CBAR) || arm_feature(env, ARM_FEATURE_CBAR_RO)) {
        add_field(obj, "reset-cbar", &cpu->reset_cbar);
    }
    if (!arm_feature(env, ARM_FEATURE_M)) {
        add_field(obj, "reset-hivecs", &cpu->reset_hivecs);
    }
    if (arm_feature(env, ARM_FEATURE_AARCH64)) {
        add_field(obj, "rvbar", &cpu->rvbar_prop);
    }
    if (arm_feature(env, ARM_FEATURE_EL3)) {
        // The switch starts out on because the model has the feature. Turning it off changes only
        // this flag for now; apply_switches later removes the feature bit and the matching ID
        // fields.
        cpu->has_el3 = true;
        add_field(obj, "has_el3", &cpu->has_el3);
        // The link can be set only before realize, because that is when the address space is built
        // from it.
        object_property_add_link(obj, "secure-memory", TYPE_MEMORY_REGION, &cpu->secure_memory,
                                 zdev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_STRONG);
    }
    if (arm_feature(env, ARM_FEATURE_EL2)) {
        cpu->has_el2 = true;
        add_field(obj, "has_el2", &cpu->has_el2);
    }
    if (arm_feature(env, ARM_FEATURE_PMU)) {
        cpu->has_pmu = true;
        object_property_add_bool(obj, "pmu", arm_get_pmu, arm_set_pmu);
    }
    // A CPU with AArch64 states its floating point through the AArch64 ID registers. Otherwise
    // MVFR0 decides, and support for either single or double precision is enough.
    const bool has_fp = arm_feature(env, ARM_FEATURE_AARCH64)
                            ? cpu_isar_feature(aa64_fp_simd, cpu)
                            : (MVFR0::FPSP.get(cpu->isar.mvfr0) || MVFR0::FPDP.get(cpu->isar.mvfr0));
    if (has_fp) {
        cpu->has_vfp = true;
        add_field(obj, "vfp", &cpu->has_vfp);
    }
    if (arm_feature(env, ARM_FEATURE_NEON)) {
        cpu->has_neon = true;
        add_field(obj, "neon", &cpu->has_neon);
    }
    // Only M profile gets a DSP switch. On the other profiles derive_features sets the same
    // feature wherever Thumb-2 is present, so a switch would have no effect there.
    if (arm_feature(env, ARM_FEATURE_M) && arm_feature(env, ARM_FEATURE_THUMB_DSP)) {
        cpu->has_dsp = true;
        add_field(obj, "dsp", &cpu->has_dsp);
    }
    if (arm_feature(env, ARM_FEATURE_PMSA)) {
        cpu->has_mpu = true;
        add_field(obj, "has-mpu", &cpu->has_mpu);
        if (arm_feature(env, ARM_FEATURE_V7)) {
            add_field(obj, "pmsav7-dregion", &cpu->pmsav7_dregion);
        }
    }
    if (arm_feature(env, ARM_FEATURE_M_SECURITY)) {
        object_property_add_link(obj, "idau", "idau-interface", &cpu->idau, zdev_prop_allow_set_link_before_realize,
                                 OBJ_PROP_LINK_STRONG);
        // Both vector-table properties are read at each M-profile reset, where reset_m_profile
        // drops their low seven bits.
        add_field(obj, "init-svtor", &cpu->init_svtor);
    }
    if (arm_feature(env, ARM_FEATURE_M)) {
        add_field(obj, "init-nsvtor", &cpu->init_nsvtor);
    }
    add_field(obj, "psci-conduit", &cpu->psci_conduit);
    add_field(obj, "cfgend", &cpu->cfgend);
    if (arm_feature(env, ARM_FEATURE_GENERIC_TIMER)) {
        // This runs after the model's initfn, so it replaces a frequency set there; a different
        // rate has to come through the property. Zero is refused in realize.
        cpu->cntfrq = DEFAULT_CNTFRQ;
        add_field(obj, "cntfrq", &cpu->cntfrq);
    }
    // The tag links exist only for CPUs whose ID registers claim MTE. Leaving "tag-memory" unset
    // is allowed: apply_switches then removes the claim.
    if (arm_feature(env, ARM_FEATURE_AARCH64) && cpu_isar_feature(aa64_mte, cpu)) {
        object_property_add_link(obj, "tag-memory", TYPE_MEMORY_REGION, &cpu->tag_memory,
                                 zdev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_STRONG);
        if (arm_feature(env, ARM_FEATURE_EL3)) {
            object_property_add_link(obj, "secure-tag-memory", TYPE_MEMORY_REGION, &cpu->secure_tag_memory,
                                     zdev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_STRONG);
        }
    }
}

void arm_cpu_instance_init(Object* obj) {
    ARMCPU* cpu = ARM_CPU(obj);
    cpu_set_state_pointers(cpu, &cpu->neg, &cpu->env);
    // The table is created here so that it already exists when a model's initfn runs, and when
    // realize registers the system registers.
    cpu->cp_regs = std::make_unique<ARMCPRegTable>();
    zdev_init_gpio_in(cpu, arm_cpu_set_irq, ARM_CPU_NUM_INPUTS);
    zdev_init_gpio_out(cpu, cpu->gt_timer_lines, GT_COUNT);
    zdev_init_gpio_out_named(cpu, &cpu->gicv3_maintenance_interrupt, "gicv3-maintenance-interrupt", 1);
    zdev_init_gpio_out_named(cpu, &cpu->pmu_interrupt, "pmu-interrupt", 1);
    cpu->psci_version = tcg_enabled() ? PSCI_VERSION_1_1 : PSCI_VERSION_0_1;
    cpu->dt_compatible = "zova,unknown";
}

void arm_cpu_finalize(Object* obj) {
    ARMCPU* cpu = ARM_CPU(obj);
    cpu->cp_regs.reset();
    cpu->pre_el_change_hooks.clear();
    cpu->el_change_hooks.clear();
    // The timer is null unless realize got as far as setting up the PMU. Its callback holds this
    // CPU's pointer, so it is cancelled before the timer and the CPU go away.
    if (cpu->pmu_overflow_timer) {
        timer_cancel(cpu->pmu_overflow_timer.get());
        cpu->pmu_overflow_timer.reset();
    }
}

// Realize.

/// Makes the ID registers agree with what the board or the user switched off.
void clear_disabled_id_fields(ARMCPU* cpu) {
    ARMIdRegisters& isar = cpu->isar;
    ARMCPUState* env = &cpu->env;
    const bool m_profile = arm_feature(env, ARM_FEATURE_M);

    if (!cpu->has_vfp) {
        isar.id_aa64isar1 = ID_AA64ISAR1::JSCVT.with(isar.id_aa64isar1, 0);
        // In this field 0xf means absent and 0 means present, so clearing it to zero like the
        // others would announce floating point instead of hiding it. The ADVSIMD field below works
        // the same way.
        isar.id_aa64pfr0 = ID_AA64PFR0::FP.with(isar.id_aa64pfr0, 0xf);
        isar.id_isar6 = ID_ISAR6::JSCVT.with(isar.id_isar6, 0);
        isar.id_isar6 = ID_ISAR6::BF16.with(isar.id_isar6, 0);
        for (BitField field : {MVFR0::FPSP, MVFR0::FPDP, MVFR0::FPDIVIDE, MVFR0::FPSQRT, MVFR0::FPROUND}) {
            isar.mvfr0 = field.with(isar.mvfr0, 0);
        }
        if (!m_profile) {
            isar.mvfr0 = MVFR0::FPTRAP.with(isar.mvfr0, 0);
            isar.mvfr0 = MVFR0::FPSHVEC.with(isar.mvfr0, 0);
        }
        for (BitField field : {MVFR1::FPFTZ, MVFR1::FPDNAN, MVFR1::FPHP}) {
            isar.mvfr1 = field.with(isar.mvfr1, 0);
        }
        // FP16 exists only on M profile and sits in the bits that other profiles call SIMDHP, so
        // each name is cleared only where it applies.
        if (m_profile) {
            isar.mvfr1 = MVFR1::FP16.with(isar.mvfr1, 0);
        }
        isar.mvfr2 = MVFR2::FPMISC.with(isar.mvfr2, 0);
    }
    if (!cpu->has_neon) {
        // Neon has a feature bit as well as ID fields; both go, so that code testing either sees
        // the same answer.
        clear_feature(env, ARM_FEATURE_NEON);
        using namespace ID_AA64ISAR0;
        for (BitField field : {AES, SHA1, SHA2, SHA3, SM3, SM4, DP}) {
            isar.id_aa64isar0 = field.with(isar.id_aa64isar0, 0);
        }
        for (BitField field : {ID_AA64ISAR1::FCMA, ID_AA64ISAR1::BF16, ID_AA64ISAR1::I8MM}) {
            isar.id_aa64isar1 = field.with(isar.id_aa64isar1, 0);
        }
        isar.id_aa64pfr0 = ID_AA64PFR0::ADVSIMD.with(isar.id_aa64pfr0, 0xf);
        for (BitField field : {ID_ISAR5::AES, ID_ISAR5::SHA1, ID_ISAR5::SHA2, ID_ISAR5::RDM, ID_ISAR5::VCMA}) {
            isar.id_isar5 = field.with(isar.id_isar5, 0);
        }
        for (BitField field : {ID_ISAR6::DP, ID_ISAR6::FHM, ID_ISAR6::BF16, ID_ISAR6::I8MM}) {
            isar.id_isar6 = field.with(isar.id_isar6, 0);
        }
        // M profile lays these registers out differently: the place of SIMDLS, for example, holds
        // its vector extension field there, and clearing it would change something unrelated to
        // Neon.
        if (!m_profile) {
            for (BitField field : {MVFR1::SIMDLS, MVFR1::SIMDINT, MVFR1::SIMDSP, MVFR1::SIMDHP}) {
                isar.mvfr1 = field.with(isar.mvfr1, 0);
            }
            isar.mvfr2 = MVFR2::SIMDMISC.with(isar.mvfr2, 0);
        }
    }
    // These fields describe things that both units use, such as the shared register file, so they
    // stay as long as one of the two is present.
    if (!cpu->has_vfp && !cpu->has_neon) {
        isar.id_aa64isar0 = ID_AA64ISAR0::FHM.with(isar.id_aa64isar0, 0);
        isar.id_aa64isar1 = ID_AA64ISAR1::FRINTTS.with(isar.id_aa64isar1, 0);
        isar.mvfr0 = MVFR0::SIMDREG.with(isar.mvfr0, 0);
        isar.mvfr1 = MVFR1::SIMDFMAC.with(isar.mvfr1, 0);
    }
    if (m_profile && !cpu->has_dsp) {
        clear_feature(env, ARM_FEATURE_THUMB_DSP);
        // The value 1 rather than 0 is deliberate in these fields: it keeps the basic instructions
        // that each M-profile mainline core has, such as plain sign extension and long multiplies,
        // and withdraws only the DSP forms.
        isar.id_isar1 = ID_ISAR1::EXTEND.with(isar.id_isar1, 1);
        isar.id_isar2 = ID_ISAR2::MULTU.with(isar.id_isar2, 1);
        isar.id_isar2 = ID_ISAR2::MULTS.with(isar.id_isar2, 1);
        isar.id_isar3 = ID_ISAR3::SIMD.with(isar.id_isar3, 1);
        isar.id_isar3 = ID_ISAR3::SATURATE.with(isar.id_isar3, 0);
    }
}

/// The features that others imply.
void derive_features(ARMCPU* cpu) {
    // The tests run from newer architectures to older ones, so each sees the bits set by those
    // above it. An A-profile V8 CPU gains V7VE, then LPAE and V7, then V6K, V6, V5 and V4T. Moving
    // a test above the one that feeds it would break the chain. Bits are only added, so a second
    // run changes nothing.
    ARMCPUState* env = &cpu->env;
    const bool m_profile = arm_feature(env, ARM_FEATURE_M);
    // Without AArch32 at EL0 no A32 or T32 code can run, so the assertions about AArch32
    // instructions do not apply.
    const bool no_aa32 = arm_feature(env, ARM_FEATURE_AARCH64) && !cpu_isar_feature(aa64_aa32_el0, cpu);

    if (arm_feature(env, ARM_FEATURE_V8)) {
        // M profile skips V7VE because it has neither the virtualization extensions nor LPAE, both
        // of which that step would bring in.
        set_feature(env, m_profile ? ARM_FEATURE_V7 : ARM_FEATURE_V7VE);
    }
    if (arm_feature(env, ARM_FEATURE_V7VE)) {
        // Division is required by the virtualization extensions; the translator relies on it.
        assert(!tcg_enabled() || no_aa32 || cpu_isar_feature(aa32_arm_div, cpu));
        set_feature(env, ARM_FEATURE_LPAE);
        set_feature(env, ARM_FEATURE_V7);
    }
    if (arm_feature(env, ARM_FEATURE_V7)) {
        set_feature(env, ARM_FEATURE_VA_TO_PA);
        set_feature(env, ARM_FEATURE_THUMB2);
        set_feature(env, ARM_FEATURE_MPIDR);
        set_feature(env, ARM_FEATURE_VBAR);
        set_feature(env, m_profile ? ARM_FEATURE_V6 : ARM_FEATURE_V6K);
    }
    if (arm_feature(env, ARM_FEATURE_V6K)) {
        set_feature(env, ARM_FEATURE_V6);
        set_feature(env, ARM_FEATURE_MVFR);
    }
    if (arm_feature(env, ARM_FEATURE_V6)) {
        set_feature(env, ARM_FEATURE_V5);
        if (!m_profile) {
            assert(!tcg_enabled() || no_aa32 || cpu_isar_feature(aa32_jazelle, cpu));
            set_feature(env, ARM_FEATURE_AUXCR);
        }
    }
    if (arm_feature(env, ARM_FEATURE_V5)) {
        set_feature(env, ARM_FEATURE_V4T);
    }
    if (arm_feature(env, ARM_FEATURE_LPAE)) {
        set_feature(env, ARM_FEATURE_V7MP);
    }
    if (arm_feature(env, ARM_FEATURE_CBAR_RO)) {
        set_feature(env, ARM_FEATURE_CBAR);
    }
    // DSP stays optional on M profile. clear_disabled_id_fields has already run by now, and
    // setting the bit here would undo a DSP switch that was turned off.
    if (arm_feature(env, ARM_FEATURE_THUMB2) && !m_profile) {
        set_feature(env, ARM_FEATURE_THUMB_DSP);
    }
    assert(arm_feature(env, ARM_FEATURE_AARCH64) || !cpu_isar_feature(aa32_vfp_simd, cpu) ||
           !arm_feature(env, ARM_FEATURE_XSCALE));
}

/// The switches of EL2, EL3, the PMU and MTE, and what the code generator does not have.
bool apply_switches(ARMCPU* cpu, Error** errp) {
    ARMCPUState* env = &cpu->env;
    ARMIdRegisters& isar = cpu->isar;
    const bool m_profile = arm_feature(env, ARM_FEATURE_M);

    // M profile has no EL3, but it describes its own Security Extension in ID_PFR1, so that field
    // must not be cleared because has_el3 is false.
    if (!m_profile && !cpu->has_el3) {
        clear_feature(env, ARM_FEATURE_EL3);
        isar.id_pfr1 = ID_PFR1::SECURITY.with(isar.id_pfr1, 0);
        isar.id_dfr0 = ID_DFR0::COPSDBG.with(isar.id_dfr0, 0);
        isar.id_aa64pfr0 = ID_AA64PFR0::EL3.with(isar.id_aa64pfr0, 0);
    }
    if (!cpu->has_el2) {
        clear_feature(env, ARM_FEATURE_EL2);
    }
    if (!cpu->has_pmu) {
        clear_feature(env, ARM_FEATURE_PMU);
    }
    if (arm_feature(env, ARM_FEATURE_PMU)) {
        pmu_init(cpu);
        // PMU counters can be filtered by exception level, so the PMU has to act both before a
        // change, under the old level, and after it, under the new one.
        arm_add_pre_el_change_hook(cpu, pmu_pre_el_change, nullptr, pmu_el_change_idle);
        arm_add_el_change_hook(cpu, pmu_post_el_change, nullptr, pmu_el_change_idle);
        cpu->pmu_overflow_timer = std::make_unique<Timer>();
        timer_setup(cpu->pmu_overflow_timer.get(), ZovaClockType::Virtual, SCALE_NS, {pmu_timer_expired, cpu});
    } else {
        // With the version fields and both event bitmaps at zero, the guest finds neither a PMU
        // nor a supported event.
        isar.id_aa64dfr0 = ID_AA64DFR0::PMUVER.with(isar.id_aa64dfr0, 0);
        isar.id_dfr0 = ID_DFR0::PERFMON.with(isar.id_dfr0, 0);
        cpu->pmceid0 = 0;
        cpu->pmceid1 = 0;
    }
    // Testing the feature rather than has_el2 also covers a model that never had the feature but
    // whose ID registers still mention EL2.
    if (!arm_feature(env, ARM_FEATURE_EL2)) {
        isar.id_aa64pfr0 = ID_AA64PFR0::EL2.with(isar.id_aa64pfr0, 0);
        isar.id_pfr1 = ID_PFR1::VIRTUALIZATION.with(isar.id_pfr1, 0);
    }
    // The GIC system-register interface is there only where the board attaches a GICv3 CPU interface, which the ID
    // registers' reads add: a model's own claim would have software use registers that UNDEF behind a GICv2.
    isar.id_aa64pfr0 = ID_AA64PFR0::GIC.with(isar.id_aa64pfr0, 0);
    isar.id_pfr1 = ID_PFR1::GIC.with(isar.id_pfr1, 0);
    // Tags need somewhere to be stored.
    if (!cpu->tag_memory && cpu_isar_feature(aa64_mte, cpu)) {
        isar.id_aa64pfr1 = ID_AA64PFR1::MTE.with(isar.id_aa64pfr1, 0);
    }
    if (tcg_enabled()) {
        // PMSVER announces statistical profiling, which the code generator does not have.
        isar.id_aa64dfr0 = ID_AA64DFR0::PMSVER.with(isar.id_aa64dfr0, 0);
    }

    // The switch and the region count are brought into line in both directions: "has-mpu" off with
    // 16 regions gives 0 regions, and "has-mpu" on with 0 regions turns the switch off.
    if (!cpu->has_mpu) {
        cpu->pmsav7_dregion = 0;
    }
    if (cpu->pmsav7_dregion == 0) {
        cpu->has_mpu = false;
    }
    if (arm_feature(env, ARM_FEATURE_PMSA) && arm_feature(env, ARM_FEATURE_V7)) {
        // The limit is tested after the count may have been zeroed, so an oversized count is
        // accepted when the MPU is off. reset_protection_units later writes this many entries, so
        // the limit must hold before the first reset.
        if (cpu->pmsav7_dregion > ARM_MAX_MPU_REGIONS) {
            error_set_msg(errp, "PMSAv7 MPU #regions invalid %u", cpu->pmsav7_dregion);
            return false;
        }
    }
    if (arm_feature(env, ARM_FEATURE_M_SECURITY) && cpu->sau_sregion > ARM_MAX_MPU_REGIONS) {
        error_set_msg(errp, "v8M SAU #regions invalid %u", cpu->sau_sregion);
        return false;
    }
    // By now a switched-off EL3 has lost its feature bit, so it no longer brings in VBAR; an
    // A-profile V7 CPU has VBAR anyway.
    if (arm_feature(env, ARM_FEATURE_EL3)) {
        set_feature(env, ARM_FEATURE_VBAR);
    }
    return true;
}

void create_address_spaces(ARMCPU* cpu) {
    const bool secure = cpu->has_el3 || arm_feature(&cpu->env, ARM_FEATURE_M_SECURITY);
    // The flag counts as 0 or 1, which gives 1 space for a plain CPU, 2 with a secure one, 3 with
    // tags and 4 with both. The indices are fixed, so with tags but no secure side there are still
    // 3 slots and the secure one stays null.
    cpu->num_ases = cpu->tag_memory ? 3 + secure : 1 + secure;
    cpu->address_spaces.assign(cpu->num_ases, nullptr);
    if (secure) {
        if (!cpu->secure_memory) {
            // The link holds a reference on whatever it points at.
            cpu->secure_memory = cpu->memory;
            object_ref(cpu->secure_memory);
        }
        cpu_address_space_init(cpu, ARM_AS_SECURE, "cpu-secure-memory", cpu->secure_memory);
    }
    if (cpu->tag_memory) {
        cpu_address_space_init(cpu, ARM_AS_TAG_NONSECURE, "cpu-tag-memory", cpu->tag_memory);
        if (secure) {
            cpu_address_space_init(cpu, ARM_AS_TAG_SECURE, "cpu-tag-memory", cpu->secure_tag_memory);
        }
    }
    cpu_address_space_init(cpu, ARM_AS_NONSECURE, "cpu-memory", cpu->memory);
}

void arm_cpu_realizefn(Device* dev, Error** errp) {
    ARMCPU* cpu = ARM_CPU(dev);
    ARMCPUClass* acc = ARM_CPU_GET_CLASS(dev);
    ARMCPUState* env = &cpu->env;

    if (cpu->host_model_unusable) {
        error_set_msg(errp, "The 'host' CPU type can only be used with KVM or HVF");
        return;
    }
    // The NVIC pointer marks a board built for M profile. It must be in place before realize, and
    // this test and the next insist that CPU and board agree.
    if (arm_feature(env, ARM_FEATURE_M) && !env->nvic) {
        error_set_msg(errp, "This board cannot be used with Cortex-M CPUs");
        return;
    }
    if (!arm_feature(env, ARM_FEATURE_M) && env->nvic) {
        error_set_msg(errp, "This board can only be used with Cortex-M CPUs");
        return;
    }
    if (!tcg_enabled() && !ztest_enabled()) {
        const char* accel = current_accel_name();
        if (arm_feature(env, ARM_FEATURE_M)) {
            error_set_msg(errp, "Cannot enable %s when using an M-profile guest CPU", accel);
            return;
        }
        if (cpu->has_el3) {
            error_set_msg(errp, "Cannot enable %s when guest CPU has EL3 enabled", accel);
            return;
        }
        if (cpu->tag_memory) {
            error_set_msg(errp, "Cannot enable %s when guest CPUs has MTE enabled", accel);
            return;
        }
    }

    int scale = GT_DEFAULT_SCALE;
    if (arm_feature(env, ARM_FEATURE_GENERIC_TIMER)) {
        // Zero has to be refused before the tick period is worked out from the frequency.
        if (cpu->cntfrq == 0) {
            error_set_msg(errp, "Invalid CNTFRQ: %" PRIu64 "Hz", cpu->cntfrq);
            return;
        }
        scale = gt_cntfrq_period_ns(cpu);
    }
    for (unsigned i = 0; i < GT_COUNT; i++) {
        cpu->gt_timer[i] = std::make_unique<Timer>();
        timer_setup(cpu->gt_timer[i].get(), ZovaClockType::Virtual, scale,
                    arm_gt_timer_callback(cpu, static_cast<GenericTimerIndex>(i)));
    }

    if (!cpu_exec_realizefn(cpu, errp)) {
        return;
    }
    // This comes before the VFP and Neon comparison so that the test and the steps after it see
    // the settled values.
    if (!arm_cpu_settle_features(cpu, errp)) {
        return;
    }
    // AArch64 requires the FP and ADVSIMD fields to agree. With only one switch off,
    // clear_disabled_id_fields would mark just one of them absent.
    if (arm_feature(env, ARM_FEATURE_AARCH64) && cpu->has_vfp != cpu->has_neon) {
        error_set_msg(errp, "AArch64 CPUs must have both VFP and Neon or neither");
        return;
    }
    // The ID fields are trimmed first: derive_features reads some of them in its assertions and
    // must not add its implied features before the switches have taken theirs away.
    clear_disabled_id_fields(cpu);
    derive_features(cpu);

    // These CPUs can map or protect areas smaller than 4 KiB, so they ask for 1 KiB pages (10
    // bits) instead of 4 KiB (12 bits). The V7 test needs derive_features to have run: a model
    // that sets only V8 would otherwise be taken for an older one.
    const bool small_pages =
        !arm_feature(env, ARM_FEATURE_V7) || arm_feature(env, ARM_FEATURE_M) || arm_feature(env, ARM_FEATURE_PMSA);
    if (!set_preferred_target_page_bits(small_pages ? 10 : 12)) {
        error_set_msg(errp, "This CPU requires a smaller page size than the system is using");
        return;
    }
    // An affinity given through the "mp-affinity" property is kept; only the unset marker is
    // replaced by one worked out from the CPU's index.
    if (cpu->mp_affinity == ARM_AFFINITY_UNSET) {
        cpu->mp_affinity = arm_build_mp_affinity(cpu->cpu_index, ARM_DEFAULT_CPUS_PER_CLUSTER);
    }
    // The changes to sctlr_reset must be made before the reset at the end of realize.
    // arm_cpu_reset then finds V in SCTLR and starts at the high vectors.
    if (cpu->reset_hivecs) {
        cpu->sctlr_reset |= SCTLR_V;
    }
    if (cpu->cfgend) {
        // From V7 on, EE makes data big-endian while instructions stay little-endian. Older CPUs
        // use B, the BE32 scheme that arm_disas_set_info asks about.
        cpu->sctlr_reset |= arm_feature(env, ARM_FEATURE_V7) ? SCTLR_EE : SCTLR_B;
    }
    // Registration of the system registers follows, so the features and ID values must be final
    // when this returns.
    if (!apply_switches(cpu, errp)) {
        return;
    }

    register_cp_regs_for_features(cpu);
    // The debugger stub numbers the sets in this order when it starts.
    cpu->gdb_register_sets = arm_cpu_gdb_register_sets(cpu);
    init_cpreg_list(cpu);
    create_address_spaces(cpu);

    // The marker -1 means that no count was given: the machine's CPU total is used, or 1 when the
    // CPU was created without a machine.
    if (cpu->core_count == -1) {
        cpu->core_count = current_machine ? current_machine->smp.cpus : 1;
    }
    if (tcg_enabled()) {
        // dczid_bs is the base-two logarithm of the block size in 4-byte words, so a value of 4
        // gives 4 << 4 = 64 bytes. The variable is used only in assertions, hence the attribute.
        [[maybe_unused]] const unsigned dcz_blocklen = 4u << cpu->dczid_bs;
        assert(dcz_blocklen <= TARGET_PAGE_SIZE);
        // A DC ZVA block must cover whole tag granules.
        assert(!cpu_isar_feature(aa64_mte, cpu) || dcz_blocklen >= 2 * 16);
    }

    zova_init_vcpu(cpu);
    // The registers and address spaces must exist by now: the reset loads register values, and on
    // M profile it also reads the vector table from memory.
    cpu_reset(cpu);
    acc->parent_realize(dev, errp);
}

// Reset.

void reset_m_profile(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (cpu_isar_feature(aa32_lob, cpu)) {
        // The zero left by the general clearing would be a real element size and so switch tail
        // predication on. The "none" value must be written here and in both banks of the FP
        // defaults, where the field starts at bit 16.
        env->v7m.ltpsize = LTPSIZE_NONE;
        env->v7m.fpdscr[M_REG_NS] = env->v7m.fpdscr[M_REG_S] = LTPSIZE_NONE << 16;
    }
    if (arm_feature(env, ARM_FEATURE_M_SECURITY)) {
        // With the Security Extension the CPU starts in Secure state, so the vector table below is
        // the Secure one.
        env->v7m.secure = 1;
    } else {
        // Without the Security Extension, the bits that would be Secure-only behave as Non-secure ones.
        env->v7m.aircr = V7M_AIRCR_BFHFNMINS;
        env->v7m.nsacr = 0xcff;
    }
    // Both banks start with the same value. V8 fixes the thread-mode bit at one, and a core
    // without the Main Extension traps unaligned accesses because it cannot perform them.
    uint32_t ccr = V7M_CCR_STKALIGN;
    if (arm_feature(env, ARM_FEATURE_V8)) {
        ccr |= V7M_CCR_NONBASETHRDENA;
    }
    if (!arm_feature(env, ARM_FEATURE_M_MAIN)) {
        ccr |= V7M_CCR_UNALIGN_TRP;
    }
    env->v7m.ccr[M_REG_NS] = env->v7m.ccr[M_REG_S] = ccr;
    if (cpu_isar_feature(aa32_vfp_simd, cpu)) {
        env->v7m.fpccr[M_REG_NS] = V7M_FPCCR_ASPEN;
        env->v7m.fpccr[M_REG_S] = V7M_FPCCR_ASPEN | V7M_FPCCR_LSPEN | V7M_FPCCR_S;
    }
    // All ones is the architecture's reset value for LR, in place of the zero left by the
    // clearing.
    env->regs[14] = 0xffffffff;
    // The vector base has no low seven bits, so it is rounded down to 128 bytes: 0x1234 becomes
    // 0x1200.
    env->v7m.vecbase[M_REG_S] = cpu->init_svtor & 0xffffff80;
    env->v7m.vecbase[M_REG_NS] = cpu->init_nsvtor & 0xffffff80;

    // A loaded image may not be in memory yet at the first reset: its own bytes then serve.
    AddressSpace* as = cpu_address_space_get(cpu, env->v7m.secure ? ARM_AS_SECURE : ARM_AS_NONSECURE);
    // The secure flag doubles as the bank index, so the table, its address space and the access
    // attributes all follow one security state.
    const uint32_t vecbase = env->v7m.vecbase[env->v7m.secure];
    uint32_t initial_sp, initial_pc;
    // The first two words are all that is needed: the initial SP at offset 0 and the reset handler
    // at offset 4, both little-endian.
    if (const uint8_t* rom = rom_ptr_for_as(as, vecbase, 8)) {
        initial_sp = load_le<uint32_t>(rom);
        initial_pc = load_le<uint32_t>(rom + 4);
    } else {
        const MemTxAttrs attrs{.secure = env->v7m.secure};
        initial_sp = address_space_load_u32_le(as, vecbase, attrs);
        initial_pc = address_space_load_u32_le(as, vecbase + 4, attrs);
    }
    log_if(LOGMASK_INT, "Loaded reset SP 0x%x PC 0x%x from vector table\n", initial_sp, initial_pc);
    // Bit 0 of the handler address selects Thumb: 0x101 starts at 0x100 in Thumb state. The low
    // two bits of the SP are dropped to keep it word-aligned, so 0x2003 becomes 0x2000.
    env->thumb = initial_pc & 1;
    env->regs[15] = initial_pc & ~1u;
    env->regs[13] = initial_sp & ~3u;
}

void reset_protection_units(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_PMSA)) {
        // Only the regions this CPU has are cleared, in the banked V8 registers or the V7 ones,
        // never both. apply_switches has already limited the count for V7 and later.
        if (cpu->pmsav7_dregion > 0) {
            const size_t count = cpu->pmsav7_dregion;
            if (arm_feature(env, ARM_FEATURE_V8)) {
                for (unsigned bank = 0; bank < M_REG_NUM_BANKS; bank++) {
                    std::fill_n(env->pmsav8.rbar[bank], count, 0);
                    std::fill_n(env->pmsav8.rlar[bank], count, 0);
                }
            } else {
                std::fill_n(env->pmsav7.drbar, count, 0);
                std::fill_n(env->pmsav7.drsr, count, 0);
                std::fill_n(env->pmsav7.dracr, count, 0);
            }
        }
        // The region selector and memory attributes are cleared even for a CPU with no regions,
        // whichever register layout it uses.
        for (unsigned bank = 0; bank < M_REG_NUM_BANKS; bank++) {
            env->pmsav7.rnr[bank] = 0;
            env->pmsav8.mair0[bank] = 0;
            env->pmsav8.mair1[bank] = 0;
        }
    }
    if (arm_feature(env, ARM_FEATURE_M_SECURITY)) {
        std::fill_n(env->sau.rbar, cpu->sau_sregion, 0);
        std::fill_n(env->sau.rlar, cpu->sau_sregion, 0);
        env->sau.rnr = 0;
        env->sau.ctrl = 0;
    }
}

void arm_cpu_reset(Device* dev) {
    ARMCPU* cpu = ARM_CPU(dev);
    ARMCPUClass* acc = ARM_CPU_GET_CLASS(dev);
    ARMCPUState* env = &cpu->env;

    acc->parent_reset(dev);

    // The input lines are levels that the devices driving them hold: a reset of this CPU alone keeps them, and the
    // requests that the generic reset cleared are made again from them once the registers are back. In a system reset
    // the devices and interrupt controllers return to their reset state without driving their lines, so theirs go.
    const uint32_t line_levels = zova_devices_resetting() ? 0 : env->irq_line_state;
    // Clearing stops at the features member, so it and the configuration after it survive. A new
    // field that must start at zero after a reset belongs before that member.
    std::memset(env, 0, offsetof(ARMCPUState, features));
    env->irq_line_state = line_levels;
    // System registers get their reset values after the clearing, which would wipe them, and
    // before the SCTLR and exception-level tests below, which read them.
    cp_reg_reset(cpu);
    cp_reg_check_reset(cpu);

    // These are copies of the ID values as realize left them, so guest reads reflect a VFP or Neon
    // that was switched off.
    env->vfp.xregs[ARM_VFP_FPSID] = cpu->fpsid_reset;
    env->vfp.xregs[ARM_VFP_MVFR0] = cpu->isar.mvfr0;
    env->vfp.xregs[ARM_VFP_MVFR1] = cpu->isar.mvfr1;
    env->vfp.xregs[ARM_VFP_MVFR2] = cpu->isar.mvfr2;

    cpu->power_state = cpu->start_powered_off ? CPU_POWER_OFF : CPU_POWER_ON;

    if (arm_feature(env, ARM_FEATURE_IWMMXT)) {
        env->iwmmxt.cregs[ARM_IWMMXT_WCID] = IWMMXT_WCID_RESET;
    }

    if (arm_feature(env, ARM_FEATURE_AARCH64)) {
        env->aarch64 = true;
        // Execution starts at the highest level that the remaining features allow, so switching
        // off EL3 or EL2 also lowers the starting level.
        env->pstate = aarch64_handler_mode(arm_highest_el(env));
        env->sysregs.rvbar = cpu->rvbar_prop;
        env->pc = env->sysregs.rvbar;
    }
    // When EL2 is the highest level, the CPU starts in Hyp mode. With EL3, or with neither, it
    // starts in Supervisor mode.
    env->cpsr_rest =
        arm_feature(env, ARM_FEATURE_EL2) && !arm_feature(env, ARM_FEATURE_EL3) ? ARM_MODE_HYP : ARM_MODE_SVC;
    env->daif = PSTATE_DAIF;
    // Without V the AArch32 PC keeps the zero left by the clearing, which is the low vector
    // address.
    if (env->sysregs.sctlr_el[arm_current_bank_el(env)] & SCTLR_V) {
        env->regs[15] = HIGH_VECTORS;
    }
    env->vfp.xregs[ARM_VFP_FPEXC] = 0;

    // This follows the general setup because it replaces the PC and Thumb state chosen above with
    // those from the vector table.
    if (arm_feature(env, ARM_FEATURE_M)) {
        reset_m_profile(cpu);
    }
    arm_clear_exclusive(env);
    reset_protection_units(cpu);

    // Neon's "standard FPSCR value" flushes and gives the default NaN, whatever FPSCR says.
    env->vfp.std_fp_status.flush_outputs_to_zero = true;
    env->vfp.std_fp_status.flush_denormal_inputs = true;
    env->vfp.std_fp_status.use_default_nan = true;
    env->vfp.std_fp_status_f16.use_default_nan = true;
    for (FloatStatus* status :
         {&env->vfp.fp_status, &env->vfp.fp_status_f16, &env->vfp.std_fp_status, &env->vfp.std_fp_status_f16}) {
        // Arm detects tininess before rounding, which decides whether a result near the smallest
        // normal number raises underflow, so each status needs this setting.
        status->tiny_before_rounding = true;
    }

    // The debug registers have just been reset, so the breakpoints and watchpoints held by the
    // execution engine are rebuilt to match.
    arch_breakpoints_sync_all(cpu);
    arch_watchpoints_sync_all(cpu);
    // The cached translation flags are worked out from the CPU state, so this must follow the last
    // change to it; otherwise blocks for the old state could be chosen.
    arm_recompute_tb_flags(env);
    // This turns the line levels kept above back into interrupt requests. After a system reset the
    // levels are zero, so no request comes from them.
    arm_cpu_sync_lines(cpu);
}

constexpr Property arm_cpu_properties[] = {
    PROPERTY(ARMCPU, midr, "midr", 0),
    PROPERTY(ARMCPU, mp_affinity, "mp-affinity", ARM_AFFINITY_UNSET),
    PROPERTY(ARMCPU, node_id, "node-id", -1),
    PROPERTY(ARMCPU, core_count, "core-count", -1),
};

void arm_cpu_class_init(ARMCPUClass* acc) {
    CPUClass* cc = acc;
    // The previous realize is saved so that arm_cpu_realizefn can call it as its last step; reset
    // is chained in the same way but calls its parent first.
    device_class_set_parent_realize(cc, arm_cpu_realizefn, &acc->parent_realize);
    device_class_set_props(cc, arm_cpu_properties);
    device_class_set_parent_reset(cc, arm_cpu_reset, &acc->parent_reset);

    cc->class_by_name = arm_cpu_class_by_name;
    cc->has_work = arm_cpu_has_work;
    cc->dump_state = arm_cpu_dump_state;
    cc->set_pc = arm_cpu_set_pc;
    cc->get_pc = arm_cpu_get_pc;
    cc->gdb_read_register = arm_cpu_gdb_read_register;
    cc->gdb_write_register = arm_cpu_gdb_write_register;
    cc->gdb_core_xml_file = "arm-core.xml";
    cc->gdb_num_core_regs = 26;
    cc->gdb_stop_before_watchpoint = true;
    cc->gdb_arch_name = arm_gdb_arch_name;
    cc->gdb_get_dynamic_xml = arm_gdb_get_dynamic_xml;
    cc->disas_set_info = arm_disas_set_info;
    cc->sysemu_ops = &arm_sysemu_ops;
    cc->tcg_ops = &arm_tcg_ops;
}

bool aarch64_cpu_get_aarch64(Object* obj, Error**) { return arm_feature(&ARM_CPU(obj)->env, ARM_FEATURE_AARCH64); }

void aarch64_cpu_set_aarch64(Object* obj, bool value, Error** errp) {
    // Only a hypervisor could run EL1 in AArch32, and this one has none.
    if (!value) {
        error_set_msg(errp, "'aarch64' feature cannot be disabled unless KVM is enabled and 32-bit EL1 is supported");
        return;
    }
    // Only true gets this far, so the property can confirm AArch64 but never remove it.
    set_feature(&ARM_CPU(obj)->env, ARM_FEATURE_AARCH64);
}

void aarch64_cpu_class_init(ARMCPUClass* acc) {
    CPUClass* cc = acc;
    object_class_property_add_bool(acc, "aarch64", aarch64_cpu_get_aarch64, aarch64_cpu_set_aarch64);
    object_class_property_set_description(acc, "aarch64", "Set on/off to enable/disable aarch64 execution state ");
    cc->gdb_read_register = aarch64_cpu_gdb_read_register;
    cc->gdb_write_register = aarch64_cpu_gdb_write_register;
    cc->gdb_core_xml_file = "aarch64-core.xml";
    // The 34 registers are X0 to X30, SP, PC and CPSR. These settings replace the 32-bit ones from
    // the parent class.
    cc->gdb_num_core_regs = 34;
    cc->gdb_arch_name = aarch64_gdb_arch_name;
}

/// A model's instance: its initfn fills in what the common instance init left.
void arm_model_instance_init(Object* obj) {
    ARMCPU* cpu = ARM_CPU(obj);
    // The class is that of the concrete model, so one function serves all of them; info was filled
    // in by arm_model_class_init.
    ARM_CPU_GET_CLASS(obj)->info->initfn(cpu);
}

void arm_model_class_init(ARMCPUClass* acc, const ARMCPUModel* model) {
    // The model is recorded first so that its own class_init can already find it through the
    // class.
    acc->info = model;
    if (model->class_init) {
        model->class_init(acc, model);
    }
}

const TypeRegistration<ARMCPU, ARMCPUClass> arm_cpu_type{{
    .name = TYPE_ARM_CPU,
    .parent = TYPE_CPU,
    .instance_init = arm_cpu_instance_init,
    .instance_post_init = arm_cpu_post_init,
    .instance_finalize = arm_cpu_finalize,
    .abstract = true,
    .class_init = hook<arm_cpu_class_init>,
}};

const TypeRegistration<ARMCPU, ARMCPUClass> aarch64_cpu_type{{
    .name = TYPE_AARCH64_CPU,
    .parent = TYPE_ARM_CPU,
    .abstract = true,
    .class_init = hook<aarch64_cpu_class_init>,
}};

void register_models(std::span<const ARMCPUModel> models, const char* parent) {
    // The address of each model goes into its type and is used again when the class is set up and
    // when CPUs are created, so the array behind the span must stay alive as long as the types do.
    for (const ARMCPUModel& model : models) {
        const std::string name = std::string(model.name) + "-arm-cpu";
        type_register<ARMCPU, ARMCPUClass>({
            .name = name,
            .parent = parent,
            .instance_init = arm_model_instance_init,
            .class_init = hook<arm_model_class_init>,
            .class_data = &model,
        });
    }
}

}  // namespace

void arm_cpu_register_models(std::span<const ARMCPUModel> models) { register_models(models, TYPE_ARM_CPU); }

void aarch64_cpu_register_models(std::span<const ARMCPUModel> models) { register_models(models, TYPE_AARCH64_CPU); }

// Lets a model obtain the implied features before realize, for example to test them in its initfn;
// realize derives them again once the switches are known.
void arm_cpu_derive_features(ARMCPU* cpu) { derive_features(cpu); }

}  // namespace zova
