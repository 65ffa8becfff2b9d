// Debugger access to the core, FP, SVE, MVE and system registers, and the generated target descriptions.
// Values travel in little-endian byte order.

#include "arm/cpu/gdb.h"

#include <cstring>
#include <string>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/tb_flags.h"
#include "arm/cpu/vector_length.h"
#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/cpreg_table.h"
#include "base/util/format.h"
#include "base/util/log.h"

namespace zova {
namespace {

// Moves register values between the CPU state and a debugger's byte buffers, and writes the XML
// that describes the SVE and system registers. Readers append a register's bytes and return how
// many they added, writers return how many they consumed, and 0 from either means that nothing was
// transferred. Core registers have their own functions, while the further sets are numbered one
// after another by arm_cpu_gdb_register_sets() and reached by an index within the set. That
// function must run before system registers are read, since generating their description also
// records the lookup keys that the reader uses.
constexpr int FPA_REGISTER_BYTES = 12;

bool gdb_has_xml() { return !arm_gdb_has_xml_hook || arm_gdb_has_xml_hook(); }

// Shifting instead of copying memory makes the result independent of the host's byte order: a
// uint32_t of 0x12345678 goes out as 78 56 34 12, and 4 is returned. T may have at most eight
// bytes, the width of the shifted value.
template <class T>
int append(std::vector<uint8_t>& bytes, T value) {
    for (size_t i = 0; i < sizeof(T); i++) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
    }
    return sizeof(T);
}

// The inverse of append(). It has no length to check against, so the caller must supply at least
// sizeof(T) bytes.
template <class T>
T take(const uint8_t* bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); i++) {
        value |= uint64_t{bytes[i]} << (8 * i);
    }
    return static_cast<T>(value);
}

/// A quadword, low doubleword first.
int append_quadword(std::vector<uint8_t>& bytes, const uint64_t* d) {
    append(bytes, d[0]);
    // The second append() returns 8, so the doubling reports the 16 bytes of both halves.
    return append(bytes, d[1]) * 2;
}

int take_quadword(const uint8_t* bytes, uint64_t* d) {
    d[0] = take<uint64_t>(bytes);
    d[1] = take<uint64_t>(bytes + 8);
    return 16;
}

/// The debugger's PSTATE write changes the level and the controls behind the block flags.
void write_pstate(ARMCPUState* env, uint32_t value) {
    arm_pstate_write(env, value);
    arm_recompute_tb_flags(env);
}

// The FP and SIMD sets.

int aarch32_dregs(const ARMCPU* cpu) { return MVFR0::SIMDREG.get(cpu->isar.mvfr0) >= 2 ? 32 : 16; }

// The index runs through the D registers, then the 16 Q registers if there is NEON, then FPSCR.
// With 32 D registers and NEON, Q0 is 32 and FPSCR is 48, which gives the 49 registers of the NEON
// set; without NEON, FPSCR follows the D registers directly. The writer must keep the same
// numbering.
int vfp_get_reg(ARMCPU* cpu, std::vector<uint8_t>& bytes, int reg) {
    ARMCPUState* env = &cpu->env;
    const int dregs = aarch32_dregs(cpu);
    if (reg < dregs) {
        return append(bytes, aa32_vfp_dreg(env, reg));
    }
    reg -= dregs;
    if (arm_feature(env, ARM_FEATURE_NEON)) {
        if (reg < 16) {
            // Architecturally the Q registers overlap the D registers, so a debugger can see the
            // same bits under two numbers.
            return append_quadword(bytes, env->vfp.zregs[reg].d);
        }
        reg -= 16;
    }
    return reg == 0 ? append(bytes, vfp_read_fpscr(env)) : 0;
}

int vfp_set_reg(ARMCPU* cpu, const uint8_t* bytes, int reg) {
    ARMCPUState* env = &cpu->env;
    const int dregs = aarch32_dregs(cpu);
    if (reg < dregs) {
        aa32_vfp_dreg(env, reg) = take<uint64_t>(bytes);
        return 8;
    }
    reg -= dregs;
    if (arm_feature(env, ARM_FEATURE_NEON)) {
        if (reg < 16) {
            return take_quadword(bytes, env->vfp.zregs[reg].d);
        }
        reg -= 16;
    }
    if (reg == 0) {
        vfp_write_fpscr(env, take<uint32_t>(bytes));
        return 4;
    }
    return 0;
}

int vfp_get_sysreg(ARMCPU* cpu, std::vector<uint8_t>& bytes, int reg) {
    switch (reg) {
    case 0: return append(bytes, cpu->env.vfp.xregs[ARM_VFP_FPSID]);
    case 1: return append(bytes, cpu->env.vfp.xregs[ARM_VFP_FPEXC]);
    default: return 0;
    }
}

int vfp_set_sysreg(ARMCPU* cpu, const uint8_t* bytes, int reg) {
    switch (reg) {
    case 0: cpu->env.vfp.xregs[ARM_VFP_FPSID] = take<uint32_t>(bytes); return 4;
    // Just the enable bit is taken from the debugger; the other bits of the stored value become
    // zero.
    case 1: cpu->env.vfp.xregs[ARM_VFP_FPEXC] = take<uint32_t>(bytes) & FPEXC_EN; return 4;
    default: return 0;
    }
}

int mve_get_reg(ARMCPU* cpu, std::vector<uint8_t>& bytes, int reg) {
    return reg == 0 ? append(bytes, cpu->env.v7m.vpr) : 0;
}

int mve_set_reg(ARMCPU* cpu, const uint8_t* bytes, int reg) {
    if (reg != 0) {
        return 0;
    }
    cpu->env.v7m.vpr = take<uint32_t>(bytes);
    return 4;
}

/// FPSR and FPCR of the AArch64 sets, at `reg` 0 and 1.
int get_fpsr_fpcr(ARMCPUState* env, std::vector<uint8_t>& bytes, int reg) {
    switch (reg) {
    case 0: return append(bytes, vfp_read_fpsr(env));
    case 1: return append(bytes, vfp_read_fpcr(env));
    default: return 0;
    }
}

// The masks of FPSR and FPCR share no bits, and the write functions merge the new value into the
// whole FPSCR. Setting the flags in FPSR therefore leaves the rounding mode in FPCR as it was, and
// the reverse.
int set_fpsr_fpcr(ARMCPUState* env, const uint8_t* bytes, int reg) {
    switch (reg) {
    case 0: vfp_write_fpsr(env, take<uint32_t>(bytes)); return 4;
    case 1: vfp_write_fpcr(env, take<uint32_t>(bytes)); return 4;
    default: return 0;
    }
}

// Indexes 0 to 31 are the low quadwords of the Z registers, 32 is FPSR and 33 is FPCR, which makes
// the 34 registers that the set is declared with.
int aarch64_fpu_get_reg(ARMCPU* cpu, std::vector<uint8_t>& bytes, int reg) {
    if (reg < 32) {
        return append_quadword(bytes, cpu->env.vfp.zregs[reg].d);
    }
    return get_fpsr_fpcr(&cpu->env, bytes, reg - 32);
}

int aarch64_fpu_set_reg(ARMCPU* cpu, const uint8_t* bytes, int reg) {
    if (reg < 32) {
        return take_quadword(bytes, cpu->env.vfp.zregs[reg].d);
    }
    return set_fpsr_fpcr(&cpu->env, bytes, reg - 32);
}

// SVE: Z0-Z31, FPSR, FPCR, P0-P15, FFR and VG.

constexpr int SVE_FIRST_PREG = 34;
// Follows from the order of the set: 32 Z registers, FPSR, FPCR, 16 predicates and FFR take 0 to
// 50.
constexpr int SVE_VG = 51;
constexpr int SVE_NUM_REGS = 52;

/// A predicate has two bytes for each quadword.
int predicate_bytes(const ARMCPU* cpu) { return 2 * cpu->sve_max_vq; }

// Vectors and predicates are sent at the CPU's maximum length, not the current one, because the
// description gives them a fixed size. With a sve_max_vq of 4, a Z register takes 64 bytes and a
// predicate 8.
int arm_gdb_get_svereg(ARMCPU* cpu, std::vector<uint8_t>& bytes, int reg) {
    ARMCPUState* env = &cpu->env;
    const unsigned vq = cpu->sve_max_vq;
    if (reg < 32) {
        for (unsigned q = 0; q < vq; q++) {
            append_quadword(bytes, &env->vfp.zregs[reg].d[2 * q]);
        }
        return 16 * vq;
    }
    if (reg < SVE_FIRST_PREG) {
        return get_fpsr_fpcr(env, bytes, reg - 32);
    }
    // FFR is stored behind P15, so index 50 reads pregs[16] with no case of its own.
    if (reg < SVE_VG) {
        const int length = predicate_bytes(cpu);
        // The words hold the bytes in little-endian order, as the debugger wants them.
        for (int i = 0; i < length; i++) {
            bytes.push_back(static_cast<uint8_t>(env->vfp.pregs[reg - SVE_FIRST_PREG].p[i / 8] >> (8 * (i % 8))));
        }
        return length;
    }
    if (reg == SVE_VG) {
        // VG counts 64-bit granules at the current vector length, so unlike the register sizes it
        // can change as the CPU runs. A 256-bit length gives sve_vqm1_current_sm() = 1 and a VG of
        // 4.
        return append(bytes, uint64_t{2} * (sve_vqm1_current_sm(env, arm_current_el(env)) + 1));
    }
    log_unimp("arm_gdb_get_svereg: out of range register %d", reg);
    return 0;
}

int arm_gdb_set_svereg(ARMCPU* cpu, const uint8_t* bytes, int reg) {
    ARMCPUState* env = &cpu->env;
    const unsigned vq = cpu->sve_max_vq;
    if (reg < 32) {
        // The value sent may put nonzero bits above the low quadword, so the flag must not go on
        // marking that part as clear.
        env->vfp.sve_high_clear = false;
        for (unsigned q = 0; q < vq; q++) {
            take_quadword(bytes + 16 * q, &env->vfp.zregs[reg].d[2 * q]);
        }
        return 16 * vq;
    }
    if (reg < SVE_FIRST_PREG) {
        return set_fpsr_fpcr(env, bytes, reg - 32);
    }
    if (reg < SVE_VG) {
        env->vfp.sve_high_clear = false;
        uint64_t* p = env->vfp.pregs[reg - SVE_FIRST_PREG].p;
        const int length = predicate_bytes(cpu);
        // Only the bytes that were sent: each word takes its share of them.
        for (int i = 0; i < length; i++) {
            const int shift = 8 * (i % 8);
            // Byte 9 replaces bits 8 to 15 of word 1. Bytes beyond the predicate's length keep
            // their value: at one quadword, just the low 16 bits of word 0 change.
            p[i / 8] = (p[i / 8] & ~(uint64_t{0xff} << shift)) | uint64_t{bytes[i]} << shift;
        }
        return length;
    }
    // VG ends up here: it is computed from the vector length controls, so there is nothing to
    // store and no bytes are consumed.
    return 0;
}

// The system registers.

int arm_gdb_get_sysreg(ARMCPU* cpu, std::vector<uint8_t>& bytes, int reg) {
    // The number comes from the debugger, so it is checked before it indexes `keys`, which has
    // num_regs entries.
    if (reg < 0 || reg >= cpu->gdb_sysreg_desc.num_regs) {
        return 0;
    }
    const ARMCPRegInfo* ri = arm_cp_reg_lookup(cpu->cp_regs.get(), cpu->gdb_sysreg_desc.keys[reg]);
    if (!ri) {
        return 0;
    }
    // The generator gives no key to a register marked ARM_CP_NO_RAW, so those are not read here.
    const uint64_t value = cpreg_raw_value(&cpu->env, ri);
    // The width sent has to agree with the bitsize in the description, by which the debugger
    // interprets the reply.
    return cpreg_is_64bit(ri) ? append(bytes, value) : append(bytes, static_cast<uint32_t>(value));
}

// System registers are read-only to the debugger: a write consumes nothing and changes nothing.
int arm_gdb_set_sysreg(ARMCPU*, const uint8_t*, int) { return 0; }

constexpr char XML_HEAD[] = "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">";

// Lists the registers and records their keys in the same pass, so that keys[n] belongs to number
// base + n. Count, keys and text start afresh, so a repeated call does not add to an earlier
// result.
void generate_sysreg_xml(ARMCPU* cpu, int base) {
    ARMGdbDescription& desc = cpu->gdb_sysreg_desc;
    const bool aa64 = arm_feature(&cpu->env, ARM_FEATURE_AARCH64);
    const bool has_el3 = arm_feature(&cpu->env, ARM_FEATURE_EL3);
    desc.num_regs = 0;
    desc.keys.clear();
    desc.keys.reserve(cpu->cp_regs->size());
    desc.xml = XML_HEAD;
    desc.xml += "<feature name=\"org.zova.gdb.arm.sys.regs\">";
    cpu->cp_regs->for_each([&](uint32_t key, const ARMCPRegInfo* ri) {
        if (ri->type & (ARM_CP_NO_GDB | ARM_CP_NO_RAW)) {
            return;
        }
        int bits;
        // An AArch64 CPU shows its AArch64 registers alone, others their AArch32 ones. Without EL3
        // the Secure instances are dropped, since no Secure state can reach them.
        if (aa64) {
            if (ri->state != ARM_CP_STATE_AA64) {
                return;
            }
            bits = 64;
        } else {
            if (ri->state != ARM_CP_STATE_AA32 || (!has_el3 && (ri->secure & ARM_CP_SECSTATE_S))) {
                return;
            }
            bits = ri->type & ARM_CP_64BIT ? 64 : 32;
        }
        desc.xml += string_printf("<reg name=\"%s\"", ri->name);
        desc.xml += string_printf(" bitsize=\"%d\"", bits);
        // Uses num_regs before it is incremented: with a base of 86, the third register gets 88
        // and its key is keys[2].
        desc.xml += string_printf(" regnum=\"%d\"", base + desc.num_regs);
        desc.xml += " group=\"cp_regs\"/>";
        desc.keys.push_back(key);
        desc.num_regs++;
    });
    desc.xml += "</feature>";
}

// Types are written before the types that use them: a vector for each lane type, a union for each
// lane size, and the union `svev` over the sizes. The registers follow in the order that
// arm_gdb_get_svereg() decodes, so a change to one needs the same change in the other.
void generate_svereg_xml(ARMCPU* cpu, int base) {
    struct LaneType {
        const char* gdb_type;
        char size, kind;
        int bits;
    };
    constexpr LaneType LANES[] = {
        {"uint128", 'q', 'u', 128}, {"int128", 'q', 's', 128}, {"ieee_double", 'd', 'f', 64},
        {"uint64", 'd', 'u', 64},   {"int64", 'd', 's', 64},   {"ieee_single", 's', 'f', 32},
        {"uint32", 's', 'u', 32},   {"int32", 's', 's', 32},   {"ieee_half", 'h', 'f', 16},
        {"uint16", 'h', 'u', 16},   {"int16", 'h', 's', 16},   {"uint8", 'b', 'u', 8},
        {"int8", 'b', 's', 8},
    };
    const int bits = 128 * cpu->sve_max_vq;
    ARMGdbDescription& desc = cpu->gdb_svereg_desc;
    std::string& xml = desc.xml;
    xml = XML_HEAD;
    xml += "<feature name=\"org.gnu.gdb.aarch64.sve\">";
    for (const LaneType& lane : LANES) {
        // The lane count follows the maximum vector length: at two quadwords, 256 bits make 2
        // lanes of 128 bits or 32 of 8.
        xml += string_printf("<vector id=\"svev%c%c\" type=\"%s\" count=\"%d\"/>", lane.size, lane.kind, lane.gdb_type,
                             bits / lane.bits);
    }
    for (char size : {'q', 'd', 's', 'h', 'b'}) {
        xml += string_printf("<union id=\"svevn%c\">", size);
        for (const LaneType& lane : LANES) {
            if (lane.size == size) {
                xml += string_printf("<field name=\"%c\" type=\"svev%c%c\"/>", lane.kind, lane.size, lane.kind);
            }
        }
        xml += "</union>";
    }
    xml += "<union id=\"svev\">";
    for (char size : {'q', 'd', 's', 'h', 'b'}) {
        xml += string_printf("<field name=\"%c\" type=\"svevn%c\"/>", size, size);
    }
    xml += "</union>";
    // A predicate has one bit for each byte of a vector, that is two bytes for each quadword.
    const int predicate_bits = 16 * cpu->sve_max_vq;
    xml += string_printf("<vector id=\"svep\" type=\"uint8\" count=\"%d\"/>", predicate_bits / 8);
    int regnum = base;
    for (int i = 0; i < 32; i++) {
        xml += string_printf("<reg name=\"z%d\" bitsize=\"%d\" regnum=\"%d\" type=\"svev\"/>", i, bits, regnum++);
    }
    xml += string_printf("<reg name=\"fpsr\" bitsize=\"32\" regnum=\"%d\" group=\"float\" type=\"int\"/>", regnum++);
    xml += string_printf("<reg name=\"fpcr\" bitsize=\"32\" regnum=\"%d\" group=\"float\" type=\"int\"/>", regnum++);
    for (int i = 0; i < 16; i++) {
        xml += string_printf("<reg name=\"p%d\" bitsize=\"%d\" regnum=\"%d\" type=\"svep\"/>", i, predicate_bits,
                             regnum++);
    }
    xml += string_printf("<reg name=\"ffr\" bitsize=\"%d\" regnum=\"%d\" group=\"vector\" type=\"svep\"/>",
                         predicate_bits, regnum++);
    xml += string_printf("<reg name=\"vg\" bitsize=\"64\" regnum=\"%d\" type=\"int\"/>", regnum++);
    xml += "</feature>";
    // Must equal the number of registers written above, as the caller numbers the next set from
    // it.
    desc.num_regs = SVE_NUM_REGS;
}

}  // namespace

int arm_cpu_gdb_read_register(CPU* cs, std::vector<uint8_t>& bytes, int reg) {
    ARMCPUState* env = &static_cast<ARMCPU*>(cs)->env;
    if (reg < 16) {
        return append(bytes, env->regs[reg]);
    }
    if (reg < 24) {
        // The old FPA registers, which a target description leaves out.
        if (gdb_has_xml()) {
            return 0;
        }
        // Without a description the debugger expects these registers in its fixed layout, so zeros
        // hold their place.
        bytes.insert(bytes.end(), FPA_REGISTER_BYTES, 0);
        return FPA_REGISTER_BYTES;
    }
    if (reg == 24) {
        return gdb_has_xml() ? 0 : append(bytes, uint32_t{0});
    }
    if (reg == 25) {
        return append(bytes, arm_feature(env, ARM_FEATURE_M) ? arm_xpsr_read(env) : arm_cpsr_read(env));
    }
    return 0;
}

int arm_cpu_gdb_write_register(CPU* cs, const uint8_t* bytes, int reg) {
    ARMCPUState* env = &static_cast<ARMCPU*>(cs)->env;
    if (reg < 16) {
        uint32_t value = take<uint32_t>(bytes);
        if (reg == 15) {
            // Instruction addresses are at least halfword aligned, so 0x8001 is stored as 0x8000.
            // Bit 0 does not select Thumb state here; on M profile that is set through register
            // 25.
            value &= ~1u;
            if (env->v7m.lockup) {
                // A debugger that moves a locked-up CPU on ends lockup, as leaving debug state would.
                env->v7m.lockup = 0;
                cs->halted = 0;
            }
        } else if (reg == 13 && arm_feature(env, ARM_FEATURE_M)) {
            // The M profile stack pointer is word aligned; its low two bits are zero.
            value &= ~3u;
        }
        env->regs[reg] = value;
        return 4;
    }
    if (reg < 24) {
        // The value is discarded, but its length is still reported so that the bytes count as
        // consumed.
        return gdb_has_xml() ? 0 : FPA_REGISTER_BYTES;
    }
    if (reg == 24) {
        return gdb_has_xml() ? 0 : 4;
    }
    if (reg == 25) {
        const uint32_t value = take<uint32_t>(bytes);
        if (arm_feature(env, ARM_FEATURE_M)) {
            // Never the exception number, which the NVIC owns.
            arm_nzcv_write(env, value);
            env->QF = (value & CPSR_Q) != 0;
            env->GE = (value & CPSR_GE) >> 16;
            // XPSR splits the IT state: bits 26 and 25 hold its low two bits, and bits 15 to 10
            // its upper six. A value with just bits 25 and 10 set gives 1 | 4 = 5.
            env->condexec_bits = (value >> 25 & 3) | (value >> 8 & 0xfc);
            env->thumb = value & XPSR_T;
        } else {
            arm_cpsr_write(env, value, ~0u, CPSR_WRITE_DEBUGGER);
        }
        return 4;
    }
    return 0;
}

int aarch64_cpu_gdb_read_register(CPU* cs, std::vector<uint8_t>& bytes, int reg) {
    ARMCPUState* env = &static_cast<ARMCPU*>(cs)->env;
    if (reg < 31) {
        return append(bytes, env->xregs[reg]);
    }
    switch (reg) {
    case 31: return append(bytes, env->xregs[31]);
    case 32: return append(bytes, env->pc);
    case 33: return append(bytes, arm_pstate_read(env));
    default: return 0;
    }
}

// Registers 0 to 31 take 8 bytes, with the stack pointer in xregs[31], as does the PC. PSTATE
// takes 4 and goes through write_pstate(), because the cached block flags depend on it.
int aarch64_cpu_gdb_write_register(CPU* cs, const uint8_t* bytes, int reg) {
    ARMCPUState* env = &static_cast<ARMCPU*>(cs)->env;
    if (reg < 32) {
        env->xregs[reg] = take<uint64_t>(bytes);
        return 8;
    }
    switch (reg) {
    case 32: env->pc = take<uint64_t>(bytes); return 8;
    case 33: write_pstate(env, take<uint32_t>(bytes)); return 4;
    default: return 0;
    }
}

// `next` is the number of the first register of the set to come. Both generators write absolute
// numbers into their text, so a set must be added before the description that follows it is
// generated.
std::vector<ARMGdbRegisterSet> arm_cpu_gdb_register_sets(ARMCPU* cpu) {
    const ARMCPUState* env = &cpu->env;
    std::vector<ARMGdbRegisterSet> sets;
    int next = cpu->cc->gdb_num_core_regs;
    auto add = [&](ARMGdbRegisterSet set) {
        sets.push_back(set);
        next += set.num_regs;
    };

    if (arm_feature(env, ARM_FEATURE_AARCH64)) {
        if (cpu_isar_feature(aa64_sve, cpu)) {
            // Has to come before the add(), which reads the num_regs that this fills in.
            generate_svereg_xml(cpu, next);
            add({arm_gdb_get_svereg, arm_gdb_set_svereg, cpu->gdb_svereg_desc.num_regs, "sve-registers.xml"});
        } else {
            add({aarch64_fpu_get_reg, aarch64_fpu_set_reg, 34, "aarch64-fpu.xml"});
        }
    } else {
        const unsigned simd_regs = MVFR0::SIMDREG.get(cpu->isar.mvfr0);
        if (arm_feature(env, ARM_FEATURE_NEON)) {
            add({vfp_get_reg, vfp_set_reg, 49, "arm-neon.xml"});
        } else if (simd_regs >= 2) {
            add({vfp_get_reg, vfp_set_reg, 33, "arm-vfp3.xml"});
        } else if (simd_regs == 1) {
            add({vfp_get_reg, vfp_set_reg, 17, "arm-vfp.xml"});
        }
        if (!arm_feature(env, ARM_FEATURE_M)) {
            add({vfp_get_sysreg, vfp_set_sysreg, 2, "arm-vfp-sysregs.xml"});
        }
    }
    if (cpu_isar_feature(aa32_mve, cpu)) {
        add({mve_get_reg, mve_set_reg, 1, "arm-m-profile-mve.xml"});
    }
    // The system registers come last, so their base counts the sets before them. With 34 core
    // registers and SVE's 52, they start at 86.
    generate_sysreg_xml(cpu, next);
    add({arm_gdb_get_sysreg, arm_gdb_set_sysreg, cpu->gdb_sysreg_desc.num_regs, "system-registers.xml"});
    return sets;
}

}  // namespace zova
