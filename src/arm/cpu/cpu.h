// The ARM CPU object: its configuration, its lines and its architectural state.
//
// A board creates a model's type, sets its properties, realizes it and wires its lines. After realize the
// configuration and the ID registers never change.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arm/cpu/features.h"
#include "arm/cpu/state.h"
#include "arm/helpers/pauth_code.h"
#include "base/async/mutex.h"
#include "jit/exec/cpu_state.h"
#include "machine/cpu/cpu.h"

namespace zova {

struct ARMCPUModel;
struct CpuDefinitionInfo;
struct Timer;
class ARMCPRegTable;

inline constexpr char TYPE_ARM_CPU[] = "arm-cpu";
inline constexpr char TYPE_AARCH64_CPU[] = "aarch64-cpu";

/// The type of a model: ARM_CPU_TYPE_NAME("cortex-a57").
#define ARM_CPU_TYPE_NAME(model) model "-arm-cpu"

/// The unnamed input lines. The unnamed outputs are the generic timers, by GenericTimerIndex; the named ones are
/// "gicv3-maintenance-interrupt" and "pmu-interrupt".
enum ARMCPUInput : int { ARM_CPU_IRQ, ARM_CPU_FIQ, ARM_CPU_VIRQ, ARM_CPU_VFIQ, ARM_CPU_NUM_INPUTS };

// Bits of CPU::interrupt_request. IRQ is CPU_INTERRUPT_HARD.
constexpr uint32_t CPU_INTERRUPT_FIQ = CPU_INTERRUPT_TGT_EXT_1;
constexpr uint32_t CPU_INTERRUPT_VIRQ = CPU_INTERRUPT_TGT_EXT_2;
constexpr uint32_t CPU_INTERRUPT_VFIQ = CPU_INTERRUPT_TGT_EXT_3;
constexpr uint32_t CPU_INTERRUPT_VSERR = CPU_INTERRUPT_TGT_INT_0;

/// The CPU's address spaces.
enum ARMAddressSpaceIndex : int { ARM_AS_NONSECURE, ARM_AS_SECURE, ARM_AS_TAG_NONSECURE, ARM_AS_TAG_SECURE };

enum ARMPowerState { CPU_POWER_ON, CPU_POWER_OFF, CPU_POWER_ON_PENDING };

/// The four affinity fields of MPIDR, and the "mp-affinity" that asks realize to choose.
constexpr uint64_t ARM_AFFINITY_MASK = 0xff00ffffff;
constexpr uint64_t ARM_AFFINITY_UNSET = ~ARM_AFFINITY_MASK;
constexpr unsigned ARM_DEFAULT_CPUS_PER_CLUSTER = 8;

/// Sets of vector lengths, in which bit n stands for n + 1 quadwords.
struct ARMVectorLengths {
    uint32_t map;        ///< Those enabled.
    uint32_t init;       ///< Those whose property the user set, either way.
    uint32_t supported;  ///< Those that the model has.
};

struct ELChangeHook {
    void (*function)(ARMCPU* cpu, void* opaque);
    void* opaque;
    /// Whether the hook has nothing to do in the CPU's present state, which a change of EL does not alter; read
    /// without the big lock, by the CPU's own thread. Null: it always has work.
    bool (*idle)(const ARMCPU* cpu);
};

/// A target description that the CPU makes for the debugger.
struct ARMGdbDescription {
    std::string xml;
    int num_regs = 0;
    std::vector<uint32_t> keys;  ///< For system registers: the key of each.
};

/// A set of registers that the debugger numbers after the core ones, with `reg` relative to the set's first.
struct ARMGdbRegisterSet {
    int (*read)(ARMCPU* cpu, std::vector<uint8_t>& bytes, int reg);
    int (*write)(ARMCPU* cpu, const uint8_t* bytes, int reg);
    int num_regs;
    const char* xml;  ///< The description that names them.
};

struct ARMCPU : CPU {
    ARMCPU();
    ~ARMCPU();

    CPUNegativeOffsetState neg{};
    ARMCPUState env{};

    // The system registers, and the sorted list of those that migrate: as this CPU has it, and as the stream does.
    std::unique_ptr<ARMCPRegTable> cp_regs;
    std::vector<uint64_t> cpreg_indexes;
    std::vector<uint64_t> cpreg_values;
    size_t cpreg_array_len = 0;
    std::vector<uint64_t> cpreg_vmstate_indexes;
    std::vector<uint64_t> cpreg_vmstate_values;
    int32_t cpreg_vmstate_array_len = 0;

    ARMGdbDescription gdb_sysreg_desc;
    ARMGdbDescription gdb_svereg_desc;
    /// What the debugger sees beyond the core registers, in the order of their numbers. Made by realize.
    std::vector<ARMGdbRegisterSet> gdb_register_sets;

    std::unique_ptr<Timer> gt_timer[GT_COUNT];
    std::unique_ptr<Timer> pmu_overflow_timer;
    IRQ* gt_timer_lines[GT_COUNT] = {};
    /// Guards the generic timers' registers (env.sysregs.timer), the arming of their emulator timers and
    /// gt_line_levels: the vCPU's own register accesses change them without the big lock, the timers' callbacks
    /// under it. Taken after the big lock, never before it; a line is driven only with both held.
    ZovaMutex gt_lock;
    /// The level each timer's line was last driven to, -1 where not known (after a reset or a load).
    static_assert(GT_COUNT == 7, "a -1 for each timer");
    int8_t gt_line_levels[GT_COUNT] = {-1, -1, -1, -1, -1, -1, -1};
    IRQ* gicv3_maintenance_interrupt = nullptr;
    IRQ* pmu_interrupt = nullptr;

    // Links.
    MemoryRegion* secure_memory = nullptr;
    MemoryRegion* tag_memory = nullptr;
    MemoryRegion* secure_tag_memory = nullptr;
    Object* idau = nullptr;

    const char* dt_compatible = "zova,unknown";
    uint32_t psci_version = 0;
    uint32_t psci_conduit = 0;                 ///< A PsciConduit.
    ARMPowerState power_state = CPU_POWER_ON;  ///< Changed under the big lock.

    // What the board or the user has left switched on.
    bool has_el2 = false;
    bool has_el3 = false;
    bool has_pmu = false;
    bool has_vfp = false;
    bool has_neon = false;
    bool has_dsp = false;
    bool has_mpu = false;
    uint32_t pmsav7_dregion = 0;  ///< The number of MPU regions.
    uint32_t sau_sregion = 0;     ///< The number of SAU regions.
    uint32_t init_svtor = 0;
    uint32_t init_nsvtor = 0;
    bool mpidr_uniprocessor = false;
    bool host_model_unusable = false;
    bool reset_hivecs = false;
    bool cfgend = false;
    int32_t core_count = -1;
    int32_t node_id = -1;
    uint64_t cntfrq = 0;
    uint64_t rvbar_prop = 0;

    // Realize turns these into ID-register fields.
    bool prop_pauth = false;
    bool prop_pauth_impdef = false;
    bool prop_lpa2 = false;

    // Identification, and reset values.
    ARMIdRegisters isar{};
    uint64_t midr = 0;
    uint32_t revidr = 0;
    uint32_t fpsid_reset = 0;
    uint64_t ctr = 0;
    uint32_t sctlr_reset = 0;
    uint32_t auxcr_reset = 0;
    uint64_t pmceid0 = 0;
    uint64_t pmceid1 = 0;
    uint32_t id_afr0 = 0;
    uint64_t id_aa64afr0 = 0;
    uint64_t id_aa64afr1 = 0;
    uint64_t clidr = 0;
    uint64_t ccsidr[16] = {};  ///< By CSSELR: L1 data, L1 instruction, L2 data, ...
    uint64_t mp_affinity = ARM_AFFINITY_UNSET;
    uint64_t reset_cbar = 0;
    uint32_t dczid_bs = 0;  ///< DC ZVA clears 4 << dczid_bs bytes.

    // For the GICv3 CPU interface; 0 leaves the choice to it.
    int32_t gic_lrs = 0;
    int32_t gic_vpri_bits = 0;
    int32_t gic_vpre_bits = 0;
    int32_t gic_pri_bits = 0;

    uint32_t sve_max_vq = 0;  ///< Before realize, 0 or the user's limit; afterwards, the longest SVE vector.
    ARMVectorLengths sve_lengths{};
    ARMVectorLengths sme_lengths{};

    // In the order in which they run.
    std::vector<ELChangeHook> pre_el_change_hooks;
    std::vector<ELChangeHook> el_change_hooks;

    // Pointer authentication codes computed last, and where they go; not state of the CPU.
    PauthCodeCache pauth_codes;
    PauthFieldCache pauth_fields;
    PauthPairCache pauth_pairs;
};

struct ARMCPUClass : CPUClass {
    const ARMCPUModel* info;
    decltype(DeviceClass::realize) parent_realize;
    decltype(DeviceClass::reset) parent_reset;
};

inline constexpr ObjectCast<ARMCPU> ARM_CPU{TYPE_ARM_CPU};
inline constexpr ClassCast<ARMCPUClass> ARM_CPU_CLASS{TYPE_ARM_CPU};
inline constexpr ClassOf<ARMCPUClass> ARM_CPU_GET_CLASS{TYPE_ARM_CPU};

inline ARMCPU* env_archcpu(const ARMCPUState* env) { return static_cast<ARMCPU*>(env_cpu(env)); }

/// `cpu_isar_feature(aa64_sve, cpu)`
inline bool cpu_isar_feature(IsarPredicate test, const ARMCPU* cpu) { return test(cpu->isar); }
inline bool cpu_isar_feature(IsarPredicate test, const ARMCPUState* env) { return test(env_archcpu(env)->isar); }

/// Aff1 and Aff0 of the CPU with this index.
constexpr uint64_t arm_build_mp_affinity(int index, unsigned cluster_size) {
    return uint64_t{index / cluster_size} << 8 | index % cluster_size;
}

/// The length of a tick of the generic timers.
inline uint64_t gt_cntfrq_period_ns(const ARMCPU* cpu) {
    constexpr uint64_t NS_PER_SECOND = 1'000'000'000;
    return cpu->cntfrq < NS_PER_SECOND ? NS_PER_SECOND / cpu->cntfrq : 1;
}

/// The address space that serves an access with these attributes.
inline AddressSpace* arm_address_space(ARMCPU* cpu, MemTxAttrs attrs) {
    return cpu_address_space_get(cpu, attrs.secure ? ARM_AS_SECURE : ARM_AS_NONSECURE);
}

// Hooks that run, with the big lock held, before and after every exception entry and return. The newest runs first.
void arm_add_pre_el_change_hook(ARMCPU* cpu, void (*function)(ARMCPU*, void*), void* opaque,
                                bool (*idle)(const ARMCPU*) = nullptr);
void arm_add_el_change_hook(ARMCPU* cpu, void (*function)(ARMCPU*, void*), void* opaque,
                            bool (*idle)(const ARMCPU*) = nullptr);
void arm_run_pre_el_change_hooks(ARMCPU* cpu);
void arm_run_el_change_hooks(ARMCPU* cpu);
/// Every hook, before and after, is idle now: a change of EL may skip them and the big lock that they take.
bool arm_el_change_hooks_idle(const ARMCPU* cpu);

/// Turns the vector-length, pointer-authentication and LPA2 properties into ID-register values.
bool arm_cpu_settle_features(ARMCPU* cpu, Error** errp);
/// Sets the features that the model's own imply (ARMv8 implies ARMv7, Thumb-2 the DSP instructions ...), as realize
/// does.
void arm_cpu_derive_features(ARMCPU* cpu);

/// Prints the models, for -cpu help.
void arm_cpu_list();
/// The models, for the monitor; newest first.
std::vector<CpuDefinitionInfo> arm_query_cpu_definitions(Error** errp);

}  // namespace zova
