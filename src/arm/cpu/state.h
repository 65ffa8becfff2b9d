// The architectural state of an ARM CPU, which generated code and helpers reach through `env`.

#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "arm/cpu/features.h"
#include "jit/fpu/float_status.h"

namespace zova {

struct ArmBootInfo;
struct ARMCPU;
struct ARMFaultInfo;
struct CPUBreakpoint;
struct CPUWatchpoint;
struct GICv3CPUState;
struct NVICOps;
struct NVICState;

/// The longest SVE or SME vector, in 128-bit quadwords.
constexpr unsigned ARM_MAX_VQ = 16;
/// The first-fault register follows P15 among the predicate registers.
constexpr unsigned FFR_PRED_NUM = 16;
constexpr unsigned ARM_MAX_BREAKPOINTS = 16;
constexpr unsigned ARM_MAX_WATCHPOINTS = 16;
constexpr unsigned ARM_MAX_PMU_COUNTERS = 31;
constexpr unsigned ARM_MAX_MPU_REGIONS = 255;

/// Indexes of state that is banked by security. A `bool secure` indexes it just as well.
enum : unsigned { M_REG_NS = 0, M_REG_S = 1, M_REG_NUM_BANKS = 2 };
enum : unsigned { BANK_NONSECURE = 0, BANK_SECURE = 1 };

/// Indexes of vfp.xregs: the register numbers of VMRS and VMSR.
enum : unsigned {
    ARM_VFP_FPSID = 0,
    ARM_VFP_FPSCR = 1,
    ARM_VFP_MVFR2 = 5,
    ARM_VFP_MVFR1 = 6,
    ARM_VFP_MVFR0 = 7,
    ARM_VFP_FPEXC = 8,
    ARM_VFP_FPINST = 9,
    ARM_VFP_FPINST2 = 10,
};

/// Indexes of iwmmxt.cregs.
enum : unsigned {
    ARM_IWMMXT_WCID = 0,
    ARM_IWMMXT_WCON = 1,
    ARM_IWMMXT_WCSSF = 2,
    ARM_IWMMXT_WCASF = 3,
    ARM_IWMMXT_WCGR0 = 8,
};

/// The generic timers, which is also the order of the CPU's output lines.
/// The last two are the physical and virtual timers of Secure EL2.
enum GenericTimerIndex : unsigned {
    GT_PHYS,
    GT_VIRT,
    GT_HYP,
    GT_SEC,
    GT_HYPVIRT,
    GT_S_EL2_PHYS,
    GT_S_EL2_VIRT,
    GT_COUNT
};

/// A Z register. Its low 128 bits are the V or Q register, and the D and S registers lie in those.
///
/// Each starts a host cache line. Generated code writes a register's first 16 bytes and then clears the rest up to the
/// vector length in stores of 32 and 16 bytes; on a register 16 bytes past a line the store from byte 16 straddles two
/// lines, and once in every few starts of the program (wherever the CPU object lies within its page) it straddles
/// two pages, which the host takes several times as long over: AES-GCM and SHA-256 ran at half their speed with V0
/// there. On a line's start no store of a vector length up to 64 bytes leaves the line.
struct alignas(64) ARMVectorReg {
    uint64_t d[2 * ARM_MAX_VQ];
};

/// A P register: one bit for each byte of a vector.
struct alignas(16) ARMPredicateReg {
    uint64_t p[2 * ARM_MAX_VQ / 8];
};

struct ARMPACKey {
    uint64_t lo;
    uint64_t hi;
};

struct ARMGenericTimer {
    uint64_t cval;
    uint64_t ctl;
};

/// The words that key a translated block; arm/cpu/tb_flags.h gives their fields.
struct ARMTBFlags {
    uint32_t flags;
    uint64_t flags2;
};

/// Storage of the system registers.
///
/// An array ending in _el is indexed by exception level. An AArch32 register shares the storage of the AArch64 one
/// that the architecture maps it to: its Non-secure copy is entry 1, the Hyp register entry 2, and its Secure copy
/// entry 3. An array of two is indexed by BANK_NONSECURE and BANK_SECURE.
struct ARMSystemRegisters {
    // Control.
    uint64_t sctlr_el[4];
    uint64_t cpacr_el1;
    uint64_t cptr_el[4];
    uint64_t hcr_el2;
    uint64_t hcrx_el2;
    uint64_t hstr_el2;
    uint64_t scr_el3;
    uint32_t nsacr;
    uint64_t sder;

    // Identification.
    uint32_t midr;
    uint64_t csselr[2];
    uint64_t vpidr_el2;
    uint64_t vmpidr_el2;

    // Address translation.
    uint64_t ttbr0_el[4];
    uint64_t ttbr1_el[4];
    uint64_t tcr_el[4];  ///< Also TTBCR, with TTBCR2 in the high half.
    uint64_t mair_el[4];
    uint64_t vttbr_el2;
    uint64_t vtcr_el2;
    uint64_t vsttbr_el2;
    uint64_t vstcr_el2;
    uint64_t sder32_el2;  // the AArch32 SDER while EL2 is enabled in Secure state
    uint64_t dacr[2];
    uint32_t fcseidr[2];  ///< Only the process ID is kept.
    uint64_t contextidr_el[4];
    uint64_t par[2];  ///< The Non-secure one is PAR_EL1.

    // The PMSAv5 protection unit.
    uint32_t pmsav5_region[8];
    uint32_t pmsav5_data_ap;  ///< Four bits for each region.
    uint32_t pmsav5_insn_ap;
    uint32_t pmsav5_dcache_cfg;
    uint32_t pmsav5_icache_cfg;

    // Exceptions.
    uint64_t vbar_el[4];
    uint32_t mvbar;
    uint64_t rvbar;
    uint64_t esr_el[4];  ///< Also DFSR.
    uint64_t ifsr[2];
    /// DFAR is a low half and IFAR a high half: of entry 1 when Non-secure, and of entry 2 when Secure.
    uint64_t far_el[4];
    uint64_t hpfar_el2;
    uint64_t disr_el1;
    uint64_t vdisr_el2;
    uint64_t vsesr_el2;

    // Thread identifiers.
    uint64_t tpidr_el[4];
    uint64_t tpidrro_el0;
    uint64_t tpidr2_el0;
    uint32_t tpidrurw_s;
    uint32_t tpidruro_s;

    // Generic timers.
    uint64_t cntfrq;
    uint64_t cntkctl;
    uint64_t cnthctl_el2;
    uint64_t cntvoff_el2;
    ARMGenericTimer timer[GT_COUNT];

    // Debug.
    uint64_t bvr[ARM_MAX_BREAKPOINTS];
    uint64_t bcr[ARM_MAX_BREAKPOINTS];
    uint64_t wvr[ARM_MAX_WATCHPOINTS];
    uint64_t wcr[ARM_MAX_WATCHPOINTS];
    uint64_t mdscr_el1;
    uint64_t oslsr_el1;
    uint64_t osdlr_el1;
    uint64_t dbgclaim;  // the claim tags
    // The debug communications channel: the words to the CPU and from it, and the external debugger's control.
    uint64_t dbgdtr_rx;
    uint64_t dbgdtr_tx;
    uint64_t oseccr_el1;
    uint64_t dbgprcr_el1;
    uint64_t mdcr_el2;
    uint64_t mdcr_el3;

    // Performance monitors. A running counter is its event source less its delta.
    uint64_t pmcr;
    uint64_t pmcnten;
    uint64_t pmovsr;
    uint64_t pminten;
    uint64_t pmuserenr;
    uint64_t pmselr;
    uint64_t pmccntr;
    uint64_t pmccntr_delta;
    uint64_t pmccfiltr_el0;
    uint64_t pmevcntr[ARM_MAX_PMU_COUNTERS];
    uint64_t pmevcntr_delta[ARM_MAX_PMU_COUNTERS];
    uint64_t pmevtyper[ARM_MAX_PMU_COUNTERS];

    // Memory tagging.
    uint64_t tfsr_el[4];  ///< Entry 0 is TFSRE0_EL1.
    uint64_t gcr_el1;
    uint64_t rgsr_el1;

    // Registers of particular cores.
    uint32_t dcache_lockdown;
    uint32_t icache_lockdown;
    uint32_t xscale_cpar;
    uint32_t xscale_auxcr;
    uint32_t omap_ticonfig;
    uint32_t omap_imax;
    uint32_t omap_imin;
    uint32_t omap_threadid;
    uint32_t cbar;
    uint32_t a9_power_control;
    uint32_t a9_diagnostic;
    uint32_t a9_power_diagnostic;
};

/// The special and system registers of M profile; arm/cpu/m_profile.h gives their fields.
struct ARMMProfileState {
    uint32_t other_sp;      ///< The stack pointer of this security state that is not in r13.
    uint32_t other_ss_msp;  ///< The two stack pointers of the other security state.
    uint32_t other_ss_psp;
    uint32_t vecbase[M_REG_NUM_BANKS];
    uint32_t basepri[M_REG_NUM_BANKS];
    uint32_t control[M_REG_NUM_BANKS];  ///< FPCA and SFPA are kept in the Secure bank only.
    uint32_t ccr[M_REG_NUM_BANKS];
    uint32_t cfsr[M_REG_NUM_BANKS];  ///< The BusFault bits are kept in the Non-secure bank only.
    uint32_t hfsr;
    uint32_t dfsr;
    uint32_t sfsr;
    uint32_t mmfar[M_REG_NUM_BANKS];
    uint32_t bfar;
    uint32_t sfar;
    uint32_t mpu_ctrl[M_REG_NUM_BANKS];
    int32_t exception;  ///< IPSR: 0 in Thread mode.
    uint32_t primask[M_REG_NUM_BANKS];
    uint32_t faultmask[M_REG_NUM_BANKS];
    uint32_t aircr;
    uint32_t secure;  ///< 0 or 1.
    uint32_t csselr[M_REG_NUM_BANKS];
    uint32_t scr[M_REG_NUM_BANKS];
    uint32_t msplim[M_REG_NUM_BANKS];
    uint32_t psplim[M_REG_NUM_BANKS];
    uint32_t fpcar[M_REG_NUM_BANKS];
    uint32_t fpccr[M_REG_NUM_BANKS];
    uint32_t fpdscr[M_REG_NUM_BANKS];
    uint32_t cpacr[M_REG_NUM_BANKS];
    uint32_t nsacr;
    uint32_t ltpsize;
    uint32_t vpr;
    uint32_t lockup;  ///< 1 while the CPU is locked up and fetches nothing.
};

/// The floating-point, SIMD and SVE registers.
struct ARMFloatState {
    ARMVectorReg zregs[32];
    ARMPredicateReg pregs[FFR_PRED_NUM + 1];
    ARMPredicateReg preg_scratch;
    /// Set while every bit of the Z and P registers beyond the first 128 bits is known to be zero, so that narrowing
    /// has nothing to do: aarch64_sve_narrow_vq() to 128 bits and arm_clear_sve_state() set it, and whatever may
    /// write those bits clears it first (SVE and SME instructions at a longer length, a debugger, a migration).
    bool sve_high_clear;

    /// FPSCR.QC is set while any bit here is, so that vector code can accumulate into it.
    alignas(16) uint32_t qc[4];
    int32_t fpscr_len;
    int32_t fpscr_stride;
    /// The FPSCR entry holds only the control bits and NZCV: use vfp_read_fpscr().
    uint32_t xregs[16];
    alignas(16) uint32_t scratch[8];

    // The cumulative exception flags of FPSCR are those of these four together.
    FloatStatus fp_status;          ///< Follows FPCR.
    FloatStatus fp_status_f16;      ///< Likewise, but flushes by FZ16.
    FloatStatus std_fp_status;      ///< AArch32 Neon's fixed "standard FPSCR value".
    FloatStatus std_fp_status_f16;  ///< Likewise, but flushes by FZ16.

    uint64_t zcr_el[4];
    uint64_t smcr_el[4];
};

/// How ARMCPUState holds NZCV. The forms other than NZCV_FLAGS keep the operands of the A64 instruction that set the
/// flags last, of the width that the name gives, so that the flags are worked out only where something reads them.
enum NzcvForm : uint32_t {
    NZCV_FLAGS,  ///< In NF, ZF, CF and VF.
    NZCV_ADD32,  ///< Of nzcv_left plus nzcv_right.
    NZCV_ADD64,
    NZCV_SUB32,  ///< Of nzcv_left minus nzcv_right.
    NZCV_SUB64,
    NZCV_LOGIC32,  ///< Of a logical operation whose result is nzcv_left: C and V are clear.
    NZCV_LOGIC64,
    // Of an addition or subtraction of a constant below 2^24, which the word holds above the form's low byte
    // (nzcv_form_word()): nzcv_right says nothing, so that setting the flags stores one word less.
    NZCV_ADD32_IMM,  ///< Of nzcv_left plus the constant.
    NZCV_ADD64_IMM,
    NZCV_SUB32_IMM,  ///< Of nzcv_left minus the constant.
    NZCV_SUB64_IMM,
    // Of the test of a predicate under all of its elements, the constant's number of them, whose active ones are
    // the first nzcv_left (NZCV_LEADING) or the last (NZCV_TRAILING), as an SVE WHILE leaves them: N is whether the
    // first element is active, Z whether none is, C whether the last is not, and V clear.
    NZCV_LEADING,
    NZCV_TRAILING,
};

/// Where the constant of a form that holds one lies in `nzcv_form`, and its largest value.
constexpr unsigned NZCV_FORM_CONSTANT_SHIFT = 8;
constexpr uint64_t NZCV_FORM_CONSTANT_MAX = (uint64_t{1} << (32 - NZCV_FORM_CONSTANT_SHIFT)) - 1;

/// The word of `nzcv_form` for a form and its constant.
constexpr uint32_t nzcv_form_word(NzcvForm form, uint32_t constant) {
    return form | constant << NZCV_FORM_CONSTANT_SHIFT;
}
/// The form that a word of `nzcv_form` names.
constexpr uint32_t nzcv_form_of(uint32_t word) { return word & ((1u << NZCV_FORM_CONSTANT_SHIFT) - 1); }

/// X0 to X30 and the current SP, by their numbers, kept in an order of their own: the argument registers X0 to X8
/// first, then X19 to X30 and SP, which compiled code keeps its values, frames and return addresses in, and last the
/// temporaries X9 to X18, which it holds across few blocks. Generated code reaches all but the temporaries with
/// one-byte displacements (see ARMCPUState).
struct ARMXRegisters {
    static constexpr size_t COUNT = 32;
    static constexpr size_t FIRST_TEMPORARY = 9, LAST_TEMPORARY = 18;

    /// Where register `n` is kept among the words.
    static constexpr size_t position(size_t n) {
        return n < FIRST_TEMPORARY   ? n
               : n <= LAST_TEMPORARY ? n + (COUNT - 1 - LAST_TEMPORARY)
                                     : n - (LAST_TEMPORARY + 1 - FIRST_TEMPORARY);
    }
    /// Its byte offset within the record.
    static constexpr size_t offset(size_t n) { return position(n) * sizeof(uint64_t); }

    uint64_t& operator[](size_t n) { return words[position(n)]; }
    const uint64_t& operator[](size_t n) const { return words[position(n)]; }

    uint64_t words[COUNT];
};

struct ARMCPUState {
    // What A64 code reads and writes most comes first, within a one-byte displacement of the register that generated
    // code reaches the state through (ENV_REG_BIAS): the flags' form and operands (see CF below), the pc, and X0 to
    // X8, X19 to X30 and SP.
    uint32_t nzcv_form;   ///< An NzcvForm in the low byte, and the constant of one that holds it (nzcv_form_word()).
    uint64_t nzcv_left;   ///< The first operand, or the result of a logical operation.
    uint64_t nzcv_right;  ///< The second operand of an addition or subtraction.
    uint64_t pc;
    ARMXRegisters xregs;  ///< X0 to X30, and the current SP.
    uint32_t regs[16];    ///< r0 to r15 of the current AArch32 mode.
    /// PSTATE without NZCV, DAIF and BTYPE. PSTATE.SS is kept here in AArch32 too.
    uint32_t pstate;
    bool aarch64;
    bool thumb;

    /// Always what arm_recompute_tb_flags() would compute.
    ARMTBFlags hflags;

    /// The CPSR bits that have no field of their own below.
    uint32_t cpsr_rest;
    uint32_t spsr;
    uint64_t banked_spsr[8];  ///< By bank_number(); SPSR_ELx are among them.
    uint32_t banked_r13[8];
    uint32_t banked_r14[8];
    uint32_t usr_regs[5];  ///< r8 to r12 of the other modes, while in FIQ mode.
    uint32_t fiq_regs[5];  ///< r8 to r12 of FIQ mode, while in another.

    // The flags are kept in the form that generated code produces most cheaply: in the four words below, or, while
    // `nzcv_form` (at the state's start) says so, as the operands of the A64 operation that last set them. Read and
    // write them through arm_nzcv_read() and arm_nzcv_write(), which know both.
    uint32_t CF;             ///< 0 or 1.
    uint32_t VF;             ///< Bit 31.
    uint32_t NF;             ///< Bit 31.
    uint32_t ZF;             ///< Z is set when this is zero.
    uint32_t QF;             ///< 0 or 1.
    uint32_t GE;             ///< Bits 3 to 0.
    uint32_t condexec_bits;  ///< IT[7:0]; on M profile, ECI in the high four bits while the low four are zero.
    uint32_t btype;
    uint64_t daif;  ///< In their PSTATE positions.
    uint64_t svcr;

    uint64_t elr_el[4];
    uint64_t sp_el[4];

    ARMSystemRegisters sysregs;
    ARMMProfileState v7m;

    /// Filled by whoever raises an exception, for the code that enters it.
    struct {
        uint32_t syndrome;  ///< In the layout of ESR_ELx.
        uint32_t fsr;       ///< The AArch32 fault status, in the format of the target.
        uint64_t vaddress;
        uint32_t target_el;
    } exception;

    struct {
        uint8_t pending;
        uint8_t has_esr;
        uint64_t esr;
    } serror;

    /// The levels of the four input lines, as interrupt-request bits.
    uint32_t irq_line_state;

    uint32_t teecr;
    uint32_t teehbr;

    ARMFloatState vfp;

    uint64_t exclusive_addr;  ///< NO_EXCLUSIVE_ADDR when the monitor is open.
    uint64_t exclusive_val;
    uint64_t exclusive_high;

    struct {
        uint64_t regs[16];  ///< wR0 is also the XScale DSP accumulator acc0.
        uint32_t cregs[16];
    } iwmmxt;

    struct {
        ARMPACKey apia, apib, apda, apdb, apga;
    } keys;
    uint64_t scxtnum_el[4];

    /// SME's ZA storage, by rows.
    ARMVectorReg zarray[ARM_MAX_VQ * 16];

    CPUBreakpoint* bp_record[ARM_MAX_BREAKPOINTS];
    CPUWatchpoint* wp_record[ARM_MAX_WATCHPOINTS];

    /// Set by a table walk around a nested TLB fill, which then reports its fault there.
    ARMFaultInfo* pending_walk_fault;

    /// How many keys each level keeps: a kernel that masks and unmasks interrupts around its work builds one at its
    /// entry and one for each of its settings of DAIF.
    static constexpr int EL_KEY_WAYS = 4;
    /// The A64 keys that exceptions' entries and returns, and changes of PSTATE, DAIF or SVCR alone, built at each
    /// level (see arm_rebuild_hflags_el_change()).
    struct {
        /// Counts the keys built otherwise: any change of the system registers that a key is built from is followed
        /// by one, and ends the keys kept before it.
        uint64_t generation;
        struct {
            uint64_t built;  ///< The generation, plus one, under which the key was built; 0 for none.
            uint32_t pstate;
            uint64_t svcr;
            uint64_t daif;
            ARMTBFlags hflags;
        } at[4][EL_KEY_WAYS];
        uint8_t next_way[4];  ///< Of each level, the key that the next one built replaces.
        /// What a change from one level to another does to the SVE registers, by the levels and whether EL0 is
        /// AArch64, under the generation plus one and SVCR of `built` (see sve_adjust_on_el_change()).
        struct {
            uint64_t built;
            uint64_t svcr;
            uint32_t action;  ///< 0 nothing, ADJUST_CLEAR, or the length in quadwords to narrow to.
        } adjust[4][4][2];
    } el_keys;

    // Reset clears everything above this line, and nothing below it.

    uint64_t features;

    struct {
        uint32_t drbar[ARM_MAX_MPU_REGIONS];
        uint32_t drsr[ARM_MAX_MPU_REGIONS];
        uint32_t dracr[ARM_MAX_MPU_REGIONS];
        uint32_t rnr[M_REG_NUM_BANKS];  ///< Also serves PMSAv8.
    } pmsav7;

    struct {
        uint32_t rbar[M_REG_NUM_BANKS][ARM_MAX_MPU_REGIONS];
        uint32_t rlar[M_REG_NUM_BANKS][ARM_MAX_MPU_REGIONS];
        uint32_t mair0[M_REG_NUM_BANKS];
        uint32_t mair1[M_REG_NUM_BANKS];
    } pmsav8;

    struct {
        uint32_t rbar[ARM_MAX_MPU_REGIONS];
        uint32_t rlar[ARM_MAX_MPU_REGIONS];
        uint32_t rnr;
        uint32_t ctrl;
    } sau;

    /// The M-profile interrupt controller and its operations, both set before realize; null on other profiles.
    NVICState* nvic;
    const NVICOps* nvic_ops;
    const ArmBootInfo* boot_info;
    GICv3CPUState* gicv3_cpuif;
};

static_assert(std::is_standard_layout_v<ARMCPUState> && std::is_trivially_copyable_v<ARMCPUState>);

constexpr uint64_t NO_EXCLUSIVE_ADDR = ~uint64_t{0};

inline bool arm_feature(const ARMCPUState* env, ARMFeature feature) { return env->features & arm_feature_bit(feature); }

inline void arm_clear_exclusive(ARMCPUState* env) { env->exclusive_addr = NO_EXCLUSIVE_ADDR; }

/// AArch32's D register `n`.
inline uint64_t& aa32_vfp_dreg(ARMCPUState* env, unsigned n) { return env->vfp.zregs[n / 2].d[n % 2]; }

}  // namespace zova
