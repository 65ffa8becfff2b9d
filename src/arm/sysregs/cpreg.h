// System and coprocessor registers. Each is described by one ARMCPRegInfo, which a CPU expands into a copy for every
// encoding and security bank while it is realized. arm/sysregs/table.h has a short way to write the descriptions.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zova {

struct ARMCPRegInfo;
struct ARMCPU;
struct ARMCPUState;
class ARMCPRegTable;

/// In crm, opc1 or opc2: every value.
constexpr uint8_t CP_ANY = 0xff;
/// The coprocessor number in the key of an AArch64 register.
constexpr uint8_t CP_REG_ARM64_SYSREG_CP = 0x13;
constexpr uint32_t CP_REG_AA64_MASK = 1u << 28;
constexpr uint32_t CP_REG_NS_MASK = 1u << 29;
constexpr uint32_t CP_REG_64BIT_MASK = 1u << 15;

/// ARMCPRegInfo::type: at most one special kind, and any of the flags.
enum : uint32_t {
    // Special kinds, which the translators handle themselves.
    ARM_CP_SPECIAL_MASK = 0xf,
    ARM_CP_NOP = 1,
    ARM_CP_WFI = 2,
    ARM_CP_NZCV = 3,
    ARM_CP_CURRENTEL = 4,
    ARM_CP_DC_ZVA = 5,
    ARM_CP_DC_GVA = 6,
    ARM_CP_DC_GZVA = 7,
    ARM_CP_DSB = 8,  ///< The CP15 form of DSB.

    ARM_CP_CONST = 1 << 4,            ///< Reads give `resetvalue`, and writes are ignored.
    ARM_CP_64BIT = 1 << 5,            ///< AArch32: reached by MRRC and MCRR.
    ARM_CP_SUPPRESS_TB_END = 1 << 6,  ///< A write does not end the block or recompute its flags.
    ARM_CP_OVERRIDE = 1 << 7,         ///< May replace, or be replaced by, another definition.
    ARM_CP_ALIAS = 1 << 8,            ///< A view of state that another register resets and migrates.
    ARM_CP_IO = 1 << 9,               ///< The hooks read clocks or drive lines, and run under the big lock.
    ARM_CP_NO_RAW = 1 << 10,          ///< Has no state to migrate or to show a debugger.
    ARM_CP_RAISES_EXC = 1 << 11,      ///< A read or write hook may raise an exception.
    ARM_CP_NEWEL = 1 << 12,           ///< An AArch32 write may change the exception level.
    ARM_CP_FPU = 1 << 13,             ///< First checked as an FP instruction is.
    ARM_CP_SVE = 1 << 14,             ///< First checked as an SVE instruction is.
    ARM_CP_NO_GDB = 1 << 15,
    // On a CPU with EL3 but no EL2, an EL2 register is a constant zero unless it has one of these three.
    ARM_CP_EL3_NO_EL2_UNDEF = 1 << 16,  ///< It does not exist.
    ARM_CP_EL3_NO_EL2_KEEP = 1 << 17,   ///< It works as usual.
    ARM_CP_EL3_NO_EL2_C_NZ = 1 << 18,   ///< It is a constant with its reset value.
    ARM_CP_SME = 1 << 19,               ///< First checked as an SME instruction is.
    ARM_CP_FP_MODES = 1 << 20,          ///< A write may change the FP modes in the block's key: the block ends.
    /// An A64 write below EL2 may change the address space, and nothing that the block's key holds: the block ends,
    /// and the next one is looked up without the main loop. Elsewhere the block ends as at any other write.
    ARM_CP_NEW_SPACE = 1 << 21,
    /// A view of the interrupt masks, DAIF, whose bits a write stores in its field: it may unmask interrupts, and
    /// changes nothing in the block's key that its hook does not rebuild. An A64 write goes on in its block, which
    /// leaves for the main loop where an interrupt is pending after it. Where it cannot, the block ends and the next
    /// one is looked up by the key as it is then, without the main loop, which the hook has the vCPU go to first
    /// where an interrupt is pending.
    ARM_CP_UNMASKS = 1 << 22,
    /// With ARM_CP_IO: the hooks read the guest's clock and the vCPU's own registers, and nothing else, so they run
    /// without the big lock. Every vCPU reads the counter many times a tick; under the lock they wait for each other.
    ARM_CP_NO_LOCK = 1 << 23,
    /// With ARM_CP_IO: the hooks take the locks they need themselves, the big lock only where they drive a line, so
    /// that they run without it. Counted, recorded and replayed runs still run them under it, in the order that the
    /// main loop's timers keep with them there.
    ARM_CP_LOCKS_ITSELF = 1 << 24,
};

/// ARMCPRegInfo::access: bit 2 * EL allows writes and the next one reads. A right includes the higher levels.
enum : uint32_t {
    PL3_W = 0x40,
    PL3_R = 0x80,
    PL2_W = 0x10 | PL3_W,
    PL2_R = 0x20 | PL3_R,
    PL1_W = 0x04 | PL2_W,
    PL1_R = 0x08 | PL2_R,
    PL0_W = 0x01 | PL1_W,
    PL0_R = 0x02 | PL1_R,
    PL3_RW = PL3_R | PL3_W,
    PL2_RW = PL2_R | PL2_W,
    PL1_RW = PL1_R | PL1_W,
    PL0_RW = PL0_R | PL0_W,
};

enum CPState { ARM_CP_STATE_AA32, ARM_CP_STATE_AA64, ARM_CP_STATE_BOTH };
enum CPSecureState { ARM_CP_SECSTATE_BOTH, ARM_CP_SECSTATE_S, ARM_CP_SECSTATE_NS };

/// The low two bits are the level that takes the trap, or 0 for the usual one.
enum CPAccessResult {
    CP_ACCESS_OK = 0,
    CP_ACCESS_EL_MASK = 3,
    CP_ACCESS_TRAP = 4,  ///< Reported with the instruction's own syndrome.
    CP_ACCESS_TRAP_EL2 = CP_ACCESS_TRAP | 2,
    CP_ACCESS_TRAP_EL3 = CP_ACCESS_TRAP | 3,
    CP_ACCESS_TRAP_UNCATEGORIZED = 8,  ///< Reported as an undefined instruction.
    CP_ACCESS_TRAP_UNCATEGORIZED_EL2 = CP_ACCESS_TRAP_UNCATEGORIZED | 2,
    CP_ACCESS_TRAP_UNCATEGORIZED_EL3 = CP_ACCESS_TRAP_UNCATEGORIZED | 3,
};

// Hooks run on the CPU's own thread, and a guest fault may jump across them.
using CPAccessFn = CPAccessResult (*)(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
using CPReadFn = uint64_t (*)(ARMCPUState* env, const ARMCPRegInfo* ri);
using CPWriteFn = void (*)(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
using CPResetFn = void (*)(ARMCPUState* env, const ARMCPRegInfo* ri);

struct ARMCPRegInfo {
    const char* name = "";
    uint8_t cp = 0;  ///< 0 with ARM_CP_STATE_BOTH means 15.
    uint8_t crn = 0;
    uint8_t crm = 0;
    uint8_t opc0 = 0;
    uint8_t opc1 = 0;
    uint8_t opc2 = 0;
    CPState state = ARM_CP_STATE_AA32;
    uint32_t type = 0;
    uint32_t access = 0;
    CPSecureState secure = ARM_CP_SECSTATE_BOTH;
    void* opaque = nullptr;
    uint64_t resetvalue = 0;
    /// The register's storage within ARMCPUState, or 0 for none.
    ptrdiff_t fieldoffset = 0;
    /// In its place, the storage of the Secure copy and of the Non-secure copy.
    ptrdiff_t bank_fieldoffsets[2] = {};

    CPAccessFn accessfn = nullptr;
    CPReadFn readfn = nullptr;
    CPWriteFn writefn = nullptr;
    /// Access without side effects, for migration; needed only where the two above have some.
    CPReadFn raw_readfn = nullptr;
    CPWriteFn raw_writefn = nullptr;
    CPResetFn resetfn = nullptr;
    /// The hooks that a register had before HCR_EL2.E2H could redirect it.
    CPReadFn orig_readfn = nullptr;
    CPWriteFn orig_writefn = nullptr;
};

/// `crn` and `opc2` are 0 for a 64-bit register.
constexpr uint32_t cp_reg_key_aa32(unsigned cp, bool is_64bit, bool nonsecure, unsigned crn, unsigned crm,
                                   unsigned opc1, unsigned opc2) {
    return (nonsecure ? CP_REG_NS_MASK : 0) | cp << 16 | (is_64bit ? CP_REG_64BIT_MASK : 0) | crn << 11 | crm << 7 |
           opc1 << 3 | opc2;
}

constexpr uint32_t cp_reg_key_aa64(unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2) {
    return CP_REG_AA64_MASK | CP_REG_ARM64_SYSREG_CP << 16 | op0 << 14 | op1 << 11 | crn << 7 | crm << 3 | op2;
}

/// Null if there is no such register. A register lives as long as its CPU.
const ARMCPRegInfo* arm_cp_reg_lookup(const ARMCPRegTable* cp_regs, uint32_t key);

/// The check that can be made at translation time.
constexpr bool cp_access_ok(int el, const ARMCPRegInfo* ri, bool is_read) {
    return (ri->access >> (2 * el + is_read)) & 1;
}

/// Whether the storage is 64 bits wide. Otherwise only 32 bits are read and written.
constexpr bool cpreg_is_64bit(const ARMCPRegInfo* ri) {
    return ri->state == ARM_CP_STATE_AA64 || (ri->type & ARM_CP_64BIT);
}

// The descriptions are copied, names included. A non-null `opaque` replaces theirs.
void define_one_arm_cp_reg_with_opaque(ARMCPU* cpu, const ARMCPRegInfo& reg, void* opaque);
void define_arm_cp_regs_with_opaque(ARMCPU* cpu, std::span<const ARMCPRegInfo> regs, void* opaque);

inline void define_one_arm_cp_reg(ARMCPU* cpu, const ARMCPRegInfo& reg) {
    define_one_arm_cp_reg_with_opaque(cpu, reg, nullptr);
}
inline void define_arm_cp_regs(ARMCPU* cpu, std::span<const ARMCPRegInfo> regs) {
    define_arm_cp_regs_with_opaque(cpu, regs, nullptr);
}

// The register's storage, directly.
uint64_t raw_read(ARMCPUState* env, const ARMCPRegInfo* ri);
void raw_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);

// The register's state, by whichever path has no side effects.
uint64_t cpreg_raw_value(ARMCPUState* env, const ARMCPRegInfo* ri);
void cpreg_raw_store(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);

// The migration list of ARMCPU. init_cpreg_list() fixes it once every register is defined, at the end of realize.
// The two sync functions return false when a listed register is missing or does not keep the value written.
void init_cpreg_list(ARMCPU* cpu);
bool write_cpustate_to_list(ARMCPU* cpu);
bool write_list_to_cpustate(ARMCPU* cpu);

/// The index of a key in the migration list, and back.
uint64_t cpreg_to_kvm_id(uint32_t key);
uint32_t kvm_to_cpreg_id(uint64_t index);

/// Resets every register that owns its state. cp_reg_check_reset() then checks that no two definitions reset one
/// field to different values, and stops the program if they do.
void cp_reg_reset(ARMCPU* cpu);
void cp_reg_check_reset(ARMCPU* cpu);

uint64_t hook_read_as_zero(ARMCPUState* env, const ARMCPRegInfo* ri);
void hook_write_ignored(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
void hook_reset_ignored(ARMCPUState* env, const ARMCPRegInfo* ri);

}  // namespace zova
