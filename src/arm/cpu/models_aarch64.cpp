// The AArch64 CPU models, their vector-length, pointer-authentication and LPA2 properties, and the finalizers that
// turn those into ID-register values and length maps.

#include <bit>
#include <cstdio>
#include <string>

#include "arm/cpu/cpu.h"
#include "arm/cpu/models.h"
#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/table.h"
#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"

namespace zova {
namespace {

/// The identification of an AArch64 model, as its initfn stores it. An ID register left out reads as zero.
struct AArch64ModelValues {
    const char* dt_compatible;
    uint64_t midr, ctr, clidr;
    uint64_t ccsidr_l1d, ccsidr_l1i, ccsidr_l2;
    uint32_t dczid_bs, fpsid, sctlr;
    ARMIdRegisters isar;
    // Bit n stands for a length of n + 1 quadwords, so the 0xb of the A64FX, bits 0, 1 and 3,
    // means 128, 256 and 512 bits. Zero means that the model supports no length at all.
    uint32_t sve_supported = 0, sme_supported = 0;
    // Gives the model a read-only CBAR through ARM_FEATURE_CBAR_RO; the A64FX turns it off.
    bool cbar = true;
};

/// A model of the ARMv8.0 Cortex-A35, A53, A57 and A72: `v`, with what the four have alike.
constexpr AArch64ModelValues cortex_a_v8(AArch64ModelValues v) {
    // These assignments run after the initialisers of the row, so a value that a row gives for one
    // of these fields is replaced without a diagnostic. A field in which the four models come to
    // differ has to move from here into their rows.
    v.clidr = 0x0a200023;
    v.dczid_bs = 4;
    v.sctlr = 0x00c50838;
    v.isar.id_isar0 = 0x02101110;
    v.isar.id_isar1 = 0x13112111;
    v.isar.id_isar2 = 0x21232042;
    v.isar.id_isar3 = 0x01112131;
    v.isar.id_isar4 = 0x00011142;
    v.isar.id_isar5 = 0x00011121;
    v.isar.id_mmfr1 = 0x40000000;
    v.isar.id_mmfr2 = 0x01260000;
    v.isar.id_mmfr3 = 0x02102211;
    v.isar.id_pfr0 = 0x00000131;
    v.isar.id_pfr1 = 0x00011011;
    v.isar.mvfr0 = 0x10110222;
    v.isar.mvfr1 = 0x12111111;
    v.isar.mvfr2 = 0x43;
    v.isar.id_dfr0 = 0x03010066;
    v.isar.dbgdidr = 0x3516d000;
    v.isar.id_aa64isar0 = 0x00011120;
    v.isar.id_aa64pfr0 = 0x2222;
    v.isar.id_aa64dfr0 = 0x10305106;
    return v;
}

/// A model of the Cortex-A76 or the Neoverse N1 that is built on it: `v`, with what the two have alike.
constexpr AArch64ModelValues cortex_a76_family(AArch64ModelValues v) {
    // As in cortex_a_v8, what is assigned here overrides the row. MIDR, the L2 geometry,
    // ID_AA64PFR1, ID_AA64MMFR0, ID_AA64DFR0 and PMCR are left to the rows. FPSID is set in
    // neither place and so is zero.
    v.ctr = 0x8444c004;
    v.clidr = 0x82000023;
    v.ccsidr_l1d = 0x701fe01a;
    v.ccsidr_l1i = 0x201fe01a;
    v.dczid_bs = 4;
    v.sctlr = 0x30c50838;
    v.isar.id_isar0 = 0x02101110;
    v.isar.id_isar1 = 0x13112111;
    v.isar.id_isar2 = 0x21232042;
    v.isar.id_isar3 = 0x01112131;
    v.isar.id_isar4 = 0x00010142;
    v.isar.id_isar5 = 0x01011121;
    v.isar.id_isar6 = 0x10;
    v.isar.id_mmfr0 = 0x10201105;
    v.isar.id_mmfr1 = 0x40000000;
    v.isar.id_mmfr2 = 0x01260000;
    v.isar.id_mmfr3 = 0x02122211;
    v.isar.id_mmfr4 = 0x00021110;
    v.isar.id_pfr0 = 0x10010131;
    v.isar.id_pfr1 = 0x00010000;
    v.isar.id_pfr2 = 0x11;
    v.isar.mvfr0 = 0x10110222;
    v.isar.mvfr1 = 0x13211111;
    v.isar.mvfr2 = 0x43;
    v.isar.id_dfr0 = 0x04010088;
    v.isar.id_aa64isar0 = 0x0000100010211120;
    v.isar.id_aa64isar1 = 0x00100001;
    v.isar.id_aa64pfr0 = 0x1100000010111112;
    v.isar.id_aa64mmfr1 = 0x10212122;
    v.isar.id_aa64mmfr2 = 0x1011;
    return v;
}

// clang-format off
constexpr AArch64ModelValues CORTEX_A35 = cortex_a_v8({
    .dt_compatible = "arm,cortex-a35", .midr = 0x411fd040, .ctr = 0x84448004, .ccsidr_l1d = 0x700fe01a,
    .ccsidr_l1i = 0x201fe00a, .ccsidr_l2 = 0x703fe03a, .fpsid = 0x41034043,
    .isar = {
        .id_mmfr0 = 0x10201105, .dbgdevid = 0x00110f13, .dbgdevid1 = 2, .id_aa64mmfr0 = 0x00101122,
        .pmcr_reset = 0x410a3000,
    },
});

constexpr AArch64ModelValues CORTEX_A53 = cortex_a_v8({
    .dt_compatible = "arm,cortex-a53", .midr = 0x410fd034, .ctr = 0x84448004, .ccsidr_l1d = 0x700fe01a,
    .ccsidr_l1i = 0x201fe00a, .ccsidr_l2 = 0x707fe07a, .fpsid = 0x41034070,
    .isar = {
        .id_mmfr0 = 0x10101105, .dbgdevid = 0x00110f13, .dbgdevid1 = 1, .id_aa64mmfr0 = 0x1122,
        .pmcr_reset = 0x41033000,
    },
});

constexpr AArch64ModelValues CORTEX_A57 = cortex_a_v8({
    .dt_compatible = "arm,cortex-a57", .midr = 0x411fd070, .ctr = 0x8444c004, .ccsidr_l1d = 0x701fe00a,
    .ccsidr_l1i = 0x201fe012, .ccsidr_l2 = 0x70ffe07a, .fpsid = 0x41034070,
    .isar = {
        .id_mmfr0 = 0x10101105, .dbgdevid = 0x01110f13, .dbgdevid1 = 2, .id_aa64mmfr0 = 0x1124,
        .pmcr_reset = 0x41013000,
    },
});

constexpr AArch64ModelValues CORTEX_A72 = cortex_a_v8({
    .dt_compatible = "arm,cortex-a72", .midr = 0x410fd083, .ctr = 0x8444c004, .ccsidr_l1d = 0x701fe00a,
    .ccsidr_l1i = 0x201fe012, .ccsidr_l2 = 0x707fe07a, .fpsid = 0x41034080,
    .isar = {
        .id_mmfr0 = 0x10201105, .dbgdevid = 0x01110f13, .dbgdevid1 = 2, .id_aa64mmfr0 = 0x1124,
        .pmcr_reset = 0x41023000,
    },
});

constexpr AArch64ModelValues CORTEX_A76 = cortex_a76_family({
    .dt_compatible = "arm,cortex-a76", .midr = 0x414fd0b1, .ccsidr_l2 = 0x707fe03a,
    .isar = {.id_aa64pfr1 = 0x10, .id_aa64mmfr0 = 0x00101122, .id_aa64dfr0 = 0x10305408, .pmcr_reset = 0x410b3000},
});

constexpr AArch64ModelValues NEOVERSE_N1 = cortex_a76_family({
    .dt_compatible = "arm,neoverse-n1", .midr = 0x414fd0c1, .ccsidr_l2 = 0x70ffe03a,
    .isar = {
        .id_aa64pfr1 = 0x20, .id_aa64mmfr0 = 0x00101125, .id_aa64dfr0 = 0x0000000110305408, .pmcr_reset = 0x410c3000,
    },
});

// Built without a family helper, so the row has to be complete in itself. It gives none of the
// AArch32 ID registers, and they read as zero.
constexpr AArch64ModelValues A64FX{
    .dt_compatible = "arm,a64fx", .midr = 0x461f0010, .ctr = 0x86668006, .clidr = 0x80000023, .ccsidr_l1d = 0x7007e01c,
    .ccsidr_l1i = 0x2007e01c, .ccsidr_l2 = 0x70ffe07c, .dczid_bs = 6, .sctlr = 0x30000180,
    .isar = {
        .id_aa64isar0 = 0x10211120, .id_aa64isar1 = 0x00010001, .id_aa64pfr0 = 0x0000000101111111,
        .id_aa64mmfr0 = 0x1122, .id_aa64mmfr1 = 0x11212100, .id_aa64mmfr2 = 0x1011, .id_aa64dfr0 = 0x10305408,
        .pmcr_reset = 0x46014040,
    },
    .sve_supported = 0xb,
    .cbar = false,
};
// clang-format on

/// The registers of implementation-defined state that the Cortex-A35, A53, A57 and A72 have.
uint64_t l2ctlr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    // The field holds the number of cores less one: a core_count of 4 reads as 3 << 24 =
    // 0x3000000. core_count has to be at least 1 by the time a guest reads this.
    return static_cast<uint64_t>(env_archcpu(env)->core_count - 1) << 24;
}

// A register that both execution states can reach has a row for each encoding, or one both_reg row
// for the two. The L2CTLR rows share their hooks, so the AArch64 and AArch32 views agree.
constexpr ARMCPRegInfo CORTEX_A_IMPDEF_REGS[] = {
    aa64_reg("L2CTLR_EL1", 3, 1, 11, 0, 2, PL1_RW).read(l2ctlr_read).write(hook_write_ignored),
    cp15_reg("L2CTLR", 1, 9, 0, 2, PL1_RW).read(l2ctlr_read).write(hook_write_ignored),
    aa64_reg("L2ECTLR_EL1", 3, 1, 11, 0, 3, PL1_RW).constant(),
    cp15_reg("L2ECTLR", 1, 9, 0, 3, PL1_RW).constant(),
    both_reg("L2ACTLR", 3, 1, 15, 0, 0, PL1_RW).constant(),
    aa64_reg("CPUACTLR_EL1", 3, 1, 15, 2, 0, PL1_RW).constant(),
    cp15_reg64("CPUACTLR", 0, 15, PL1_RW).constant(),
    aa64_reg("CPUECTLR_EL1", 3, 1, 15, 2, 1, PL1_RW).constant(),
    cp15_reg64("CPUECTLR", 1, 15, PL1_RW).constant(),
    aa64_reg("CPUMERRSR_EL1", 3, 1, 15, 2, 2, PL1_RW).constant(),
    cp15_reg64("CPUMERRSR", 2, 15, PL1_RW).constant(),
    aa64_reg("L2MERRSR_EL1", 3, 1, 15, 2, 3, PL1_RW).constant(),
    cp15_reg64("L2MERRSR", 3, 15, PL1_RW).constant(),
};

void set_feature(ARMCPU* cpu, ARMFeature feature) { cpu->env.features |= arm_feature_bit(feature); }

void apply_values(ARMCPU* cpu, const AArch64ModelValues& v) {
    // This list goes to each model in the table below, so a feature that one of them lacks cannot
    // stay in it. CBAR is handled apart for that reason.
    for (ARMFeature feature : {ARM_FEATURE_NEON, ARM_FEATURE_GENERIC_TIMER, ARM_FEATURE_V8, ARM_FEATURE_AARCH64,
                               ARM_FEATURE_EL2, ARM_FEATURE_EL3, ARM_FEATURE_PMU}) {
        set_feature(cpu, feature);
    }
    if (v.cbar) {
        set_feature(cpu, ARM_FEATURE_CBAR_RO);
    }
    cpu->dt_compatible = v.dt_compatible;
    cpu->midr = v.midr;
    cpu->revidr = 0;
    cpu->ctr = v.ctr;
    cpu->clidr = v.clidr;
    cpu->ccsidr[0] = v.ccsidr_l1d;
    cpu->ccsidr[1] = v.ccsidr_l1i;
    cpu->ccsidr[2] = v.ccsidr_l2;
    cpu->dczid_bs = v.dczid_bs;
    cpu->fpsid_reset = v.fpsid;
    cpu->sctlr_reset = v.sctlr;
    cpu->id_afr0 = 0;

    // Replaces the whole of isar, so a model that changes single ID registers has to do it after
    // this call, as max_initfn does.
    cpu->isar = v.isar;
    // This records what the model could do. Which lengths are on is left to the properties and to
    // the finalizers, which check the choice against these maps.
    cpu->sve_lengths.supported = v.sve_supported;
    cpu->sme_lengths.supported = v.sme_supported;

    // Five priority bits give 32 levels, and the one number serves physical priorities, virtual
    // priorities and virtual preemption.
    constexpr int GIC_LIST_REGISTERS = 4, GIC_PRIORITY_BITS = 5;
    cpu->gic_lrs = GIC_LIST_REGISTERS;
    cpu->gic_vpri_bits = cpu->gic_vpre_bits = cpu->gic_pri_bits = GIC_PRIORITY_BITS;
}

// Properties of vector lengths.

constexpr uint32_t POW2_LENGTHS = 0x808b;

// The mask takes in max_vq itself: 4 gives 0xf, the lengths from 128 to 512 bits, and 0 gives an
// empty mask. Shifting a 32-bit value by 32 is undefined, so that case is answered apart.
constexpr uint32_t lengths_below(unsigned max_vq) { return max_vq >= 32 ? ~0u : (1u << max_vq) - 1; }

/// The length in quadwords that a property such as "sve384" names.
unsigned vq_of_property(const char* name) { return std::stoul(name + 3) / 128; }

// The ID register field is itself the record of whether SVE is on; there is no separate flag to
// keep in step with it.
bool get_sve(Object* obj, Error**) { return cpu_isar_feature(aa64_sve, ARM_CPU(obj)); }
void set_sve(Object* obj, bool value, Error**) {
    ARMIdRegisters& isar = ARM_CPU(obj)->isar;
    // The bool becomes 1 or 0 in the field. The chosen lengths are not touched, as the finalizer
    // judges the combination later, so sve and the length properties may be set in either order.
    isar.id_aa64pfr0 = ID_AA64PFR0::SVE.with(isar.id_aa64pfr0, value);
}

bool get_sme(Object* obj, Error**) { return cpu_isar_feature(aa64_sme, ARM_CPU(obj)); }
void set_sme(Object* obj, bool value, Error**) {
    ARMIdRegisters& isar = ARM_CPU(obj)->isar;
    isar.id_aa64pfr1 = ID_AA64PFR1::SME.with(isar.id_aa64pfr1, value);
}

bool get_sme_fa64(Object* obj, Error**) {
    const ARMCPU* cpu = ARM_CPU(obj);
    // Reads as false while SME is off, even if the bit itself is set.
    return cpu_isar_feature(aa64_sme, cpu) && cpu_isar_feature(aa64_sme_fa64, cpu);
}
void set_sme_fa64(Object* obj, bool value, Error**) {
    ARMIdRegisters& isar = ARM_CPU(obj)->isar;
    // Written whether or not SME is on, so sme_fa64 may be set before sme. If SME ends up off,
    // arm_cpu_sme_finalize clears the whole register.
    isar.id_aa64smfr0 = ID_AA64SMFR0::FA64.with(isar.id_aa64smfr0, value);
}

void get_length(Object* obj, Visitor* v, const char* name, void* opaque, Error** errp) {
    ARMCPU* cpu = ARM_CPU(obj);
    // One getter and one setter serve both families: opaque is null for an SVE property and the
    // address of sme_tag for an SME one.
    const bool sme = opaque != nullptr;
    const ARMVectorLengths& lengths = sme ? cpu->sme_lengths : cpu->sve_lengths;
    const bool enabled = sme ? cpu_isar_feature(aa64_sme, cpu) : cpu_isar_feature(aa64_sve, cpu);
    // Bit vq - 1 stands for the length: sve384 gives 384 / 128 = 3 and so bit 2. Cutting three
    // letters off the name works for both the sve and the sme prefix. With the extension off a
    // length reads as false, whatever the map holds.
    bool value = enabled && (lengths.map >> (vq_of_property(name) - 1) & 1);
    visit_type_bool(v, name, &value, errp);
}

void set_length(Object* obj, Visitor* v, const char* name, void* opaque, Error** errp) {
    ARMCPU* cpu = ARM_CPU(obj);
    ARMVectorLengths& lengths = opaque ? cpu->sme_lengths : cpu->sve_lengths;
    bool value;
    // After a failed read value holds nothing usable, so neither map is changed.
    if (!visit_type_bool(v, name, &value, errp)) {
        return;
    }
    const uint32_t bit = 1u << (vq_of_property(name) - 1);
    lengths.map = value ? lengths.map | bit : lengths.map & ~bit;
    // Records that the length was decided, on or off. Without it a length that was switched off
    // would look like one never mentioned, and the finalizers would turn it on by default.
    lengths.init |= bit;
}

void get_sve_max_vq(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    ARMCPU* cpu = ARM_CPU(obj);
    // Before settling this is the requested maximum, or 0 if there was no request; afterwards it
    // is the longest enabled length.
    uint32_t value = cpu_isar_feature(aa64_sve, cpu) ? cpu->sve_max_vq : 0;
    visit_type_uint32(v, name, &value, errp);
}

void cpu_max_set_sve_max_vq(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    // Zero has to be refused because the finalizer reads a sve_max_vq of 0 as no maximum given.
    if (value == 0 || value > ARM_MAX_VQ) {
        error_set_msg(errp, "unsupported SVE vector length");
        error_append_hint(errp, "Valid sve-max-vq in range [1-%d]\n", ARM_MAX_VQ);
        return;
    }
    ARM_CPU(obj)->sve_max_vq = value;
}

void add_sve_properties(Object* obj) {
    object_property_add_bool(obj, "sve", get_sve, set_sve);
    // There is a property for each multiple of 128 bits, including lengths that the model does not
    // support. Setting one of those succeeds here and is refused at settling.
    for (unsigned vq = 1; vq <= ARM_MAX_VQ; vq++) {
        const std::string name = "sve" + std::to_string(vq * 128);
        object_property_add(obj, name, "bool", get_length, set_length, nullptr, nullptr);
    }
}

void add_sme_properties(Object* obj) {
    // The address is the mark, and the content is not read. Being static, it stays valid for as
    // long as properties hold it.
    static char sme_tag;
    object_property_add_bool(obj, "sme", get_sme, set_sme);
    object_property_add_bool(obj, "sme_fa64", get_sme_fa64, set_sme_fa64);
    // Doubling vq yields the powers of two, which are the lengths that SME allows: sme128, sme256,
    // sme512 and so on.
    for (unsigned vq = 1; vq <= ARM_MAX_VQ; vq <<= 1) {
        const std::string name = "sme" + std::to_string(vq * 128);
        object_property_add(obj, name, "bool", get_length, set_length, nullptr, &sme_tag);
    }
}

// The model initfns.

void cortex_a_family_init(ARMCPU* cpu, const AArch64ModelValues& values) {
    apply_values(cpu, values);
    define_arm_cp_regs(cpu, CORTEX_A_IMPDEF_REGS);
}

void cortex_a35_initfn(ARMCPU* cpu) { cortex_a_family_init(cpu, CORTEX_A35); }
void cortex_a53_initfn(ARMCPU* cpu) { cortex_a_family_init(cpu, CORTEX_A53); }
void cortex_a57_initfn(ARMCPU* cpu) { cortex_a_family_init(cpu, CORTEX_A57); }
void cortex_a72_initfn(ARMCPU* cpu) { cortex_a_family_init(cpu, CORTEX_A72); }
// The A76 and the Neoverse N1 do not get CORTEX_A_IMPDEF_REGS, so they go straight to
// apply_values.
void cortex_a76_initfn(ARMCPU* cpu) { apply_values(cpu, CORTEX_A76); }
void neoverse_n1_initfn(ARMCPU* cpu) { apply_values(cpu, NEOVERSE_N1); }

void a64fx_initfn(ARMCPU* cpu) {
    apply_values(cpu, A64FX);
    // The model supports 0xb, so sve384 exists as a property but cannot be enabled: the map
    // becomes 0b111, differs from the supported 0b011 in bit 2, and arm_cpu_sve_finalize reports
    // sve384.
    add_sve_properties(cpu);
}

void max_initfn(ARMCPU* cpu) {
    // The model starts as a Cortex-A57 with its implementation-defined registers, caches and
    // device tree name, and the lines below replace parts of that. What they do not name, such as
    // ID_ISAR0 to ID_ISAR4, keeps its A57 value. The call has to come first, or it would undo the
    // changes.
    cortex_a57_initfn(cpu);
    cpu->midr = 0x000f05a0;
    // Without these levels of unification, cache maintenance to the point of unification is a no-op.
    constexpr uint64_t CLIDR_LOUU_LOUIS = 7ull << 27 | 7ull << 21;
    // Takes the value 0x0a200023 to 0x02000023; the level of coherency between the two cleared
    // fields stays.
    cpu->clidr &= ~CLIDR_LOUU_LOUIS;

    ARMIdRegisters& isar = cpu->isar;
    isar.id_aa64pfr0 = 0x1201001120112222;
    isar.id_aa64pfr1 = 0x01000321;
    isar.id_aa64isar0 = 0x1221111110212120;
    isar.id_aa64isar1 = 0x0011111100211002;
    isar.id_aa64mmfr0 = 0x0000022200101126;
    isar.id_aa64mmfr1 = 0x0000011010211122;
    isar.id_aa64mmfr2 = 0x1021011010011011;
    isar.id_aa64dfr0 = 0x10305609;
    isar.id_aa64zfr0 = 0x0110110100110021;
    isar.id_aa64smfr0 = 0x80f100fd00000000;
    isar.id_isar5 = 0x11011121;
    isar.id_isar6 = 0x01111111;
    isar.mvfr1 = 0x13211111;
    isar.mvfr2 = 0x43;
    isar.id_mmfr3 = 0x02122211;
    isar.id_mmfr4 = 0x00011110;
    isar.id_mmfr5 = 1;
    isar.id_pfr0 = 0x11020131;
    isar.id_pfr2 = 0x11;
    isar.id_dfr0 = 0x06010099;
    // SVE gets the sixteen lengths from 128 to 2048 bits. SME gets 0x808b, which is bits 0, 1, 3,
    // 7 and 15, the powers of two from 128 to 2048 bits.
    cpu->sve_lengths.supported = 0xffff;
    cpu->sme_lengths.supported = POW2_LENGTHS;

    // The defaults are stored before the properties are added. Properties added by pointer write
    // straight into these fields with no setter to check them, so a bad combination comes to light
    // in arm_cpu_pauth_finalize.
    cpu->prop_pauth = true;
    cpu->prop_pauth_impdef = false;
    cpu->prop_lpa2 = true;
    object_property_add_ptr(cpu, "pauth", &cpu->prop_pauth, OBJ_PROP_FLAG_READWRITE);
    object_property_add_ptr(cpu, "pauth-impdef", &cpu->prop_pauth_impdef, OBJ_PROP_FLAG_READWRITE);
    add_sve_properties(cpu);
    add_sme_properties(cpu);
    object_property_add(cpu, "sve-max-vq", "uint32", get_sve_max_vq, cpu_max_set_sve_max_vq, nullptr, nullptr);
    object_property_add_ptr(cpu, "lpa2", &cpu->prop_lpa2, OBJ_PROP_FLAG_READWRITE);
}

constexpr ARMCPUModel AARCH64_MODELS[] = {
    {"cortex-a35", cortex_a35_initfn},   {"cortex-a57", cortex_a57_initfn},
    {"cortex-a53", cortex_a53_initfn},   {"cortex-a72", cortex_a72_initfn},
    {"cortex-a76", cortex_a76_initfn},   {"a64fx", a64fx_initfn},
    {"neoverse-n1", neoverse_n1_initfn}, {"max", max_initfn},
};

const TypeFamilyRegistration aarch64_models{[] { aarch64_cpu_register_models(AARCH64_MODELS); }};

// The finalizers.

/// The index of the highest set bit, plus one.
unsigned top_length(uint32_t map) { return 32 - std::countl_zero(map); }

// On entry map holds the lengths switched on, init those mentioned at all, and sve_max_vq the
// requested maximum or 0. On success map is the exact set and sve_max_vq its longest. Both are
// written at the very end, so an error leaves them as they were. A second run would take the
// stored maximum for a request.
bool arm_cpu_sve_finalize(ARMCPU* cpu, Error** errp) {
    uint32_t map = cpu->sve_lengths.map;
    const uint32_t init = cpu->sve_lengths.init;
    const uint32_t supported = cpu->sve_lengths.supported;
    unsigned max_vq = 0;  // Set on every path below; initialised for the compilers that cannot tell.

    // Some length was switched on, and the longest sets the maximum. For max with sve384 on, map
    // is 0b100 and max_vq is 3; the powers of two below add 0b011, which gives 128, 256 and 384
    // bits.
    if (map) {
        max_vq = top_length(map);
        // With sve-max-vq=2, switching on sve512 fails here, since its 4 quadwords are more than
        // 2.
        if (cpu->sve_max_vq && cpu->sve_max_vq < max_vq) {
            error_set_msg(errp, "cannot enable sve%u", max_vq * 128);
            error_append_hint(errp, "sve%u is larger than the maximum vector length, sve-max-vq=%u (%u bits)\n",
                              max_vq * 128, cpu->sve_max_vq, cpu->sve_max_vq * 128);
            return false;
        }
        // The powers of two below the longest enabled length are implied, unless set off.
        map |= POW2_LENGTHS & ~init & lengths_below(max_vq);
    } else if (cpu->sve_max_vq == 0) {
        // Nothing was asked for and SVE is off, so there is nothing to settle. Models without SVE,
        // such as the Cortex-A57, leave here.
        if (!cpu_isar_feature(aa64_sve, cpu)) {
            return true;
        }
        // The map is empty here, so what init holds was switched off. The smallest power of two
        // among those caps the maximum, because a longer length would require it: sve512 off gives
        // vq 4 and max_vq 3. With none switched off vq is 33, which is beyond ARM_MAX_VQ and means
        // no cap.
        const uint32_t disabled_pow2 = POW2_LENGTHS & init;
        const unsigned vq = disabled_pow2 ? std::countr_zero(disabled_pow2) + 1 : 33;
        max_vq = vq > ARM_MAX_VQ ? ARM_MAX_VQ : vq - 1;
        map = supported & ~init & lengths_below(max_vq);
        // Switching off sve128 gives vq 1 and max_vq 0, which leaves no length and ends here.
        if (max_vq == 0 || map == 0) {
            error_set_msg(errp, "cannot disable sve%u", vq * 128);
            error_append_hint(errp, "Disabling sve%u results in all vector lengths being disabled.\n", vq * 128);
            error_append_hint(errp, "With SVE enabled, at least one vector length must be enabled.\n");
            return false;
        }
        // The cap may be above what the model supports. The A64FX with no length set arrives with
        // map 0xb, so its maximum comes down to 4 quadwords.
        max_vq = top_length(map);
    }
    if (cpu->sve_max_vq) {
        max_vq = cpu->sve_max_vq;
        // The requested maximum must be a usable length, so sve-max-vq=4 together with sve512 off
        // is a contradiction.
        if (init & ~map & (1u << (max_vq - 1))) {
            error_set_msg(errp, "cannot disable sve%u", max_vq * 128);
            error_append_hint(errp, "The maximum vector length must be enabled, sve-max-vq=%u (%u bits)\n", max_vq,
                              max_vq * 128);
            return false;
        }
        // A requested maximum turns on each shorter length that was not mentioned, and not merely
        // the powers of two: sve-max-vq=4 with sve384 off gives 0b1011.
        map |= ~init & lengths_below(max_vq);
    }
    assert(max_vq != 0 && "vq_mask != 0");
    map &= lengths_below(max_vq);

    // The difference mixes two kinds of length: enabled but unsupported, and supported but
    // disabled. The first is an error. The second is one for powers of two alone, so max may run
    // with sve384 off.
    if (const uint32_t differ = map ^ (supported & lengths_below(max_vq))) {
        const unsigned vq = top_length(differ);
        if (map >> (vq - 1) & 1) {
            if (cpu->sve_max_vq) {
                error_set_msg(errp, "cannot set sve-max-vq=%u", cpu->sve_max_vq);
                error_append_hint(errp, "This CPU does not support the vector length %u-bits.\n", vq * 128);
                error_append_hint(errp, "It may not be possible to use sve-max-vq with this CPU. Try using only "
                                        "sve<N> properties.\n");
            } else {
                error_set_msg(errp, "cannot enable sve%u", vq * 128);
                if (supported) {
                    error_append_hint(errp, "This CPU does not support the vector length %u-bits.\n", vq * 128);
                } else {
                    error_append_hint(errp, "SVE not supported by KVM on this host\n");
                }
            }
            return false;
        }
        // A missing power of two below the maximum would leave a length that cannot be chosen.
        if (const uint32_t missing = POW2_LENGTHS & supported & ~map & lengths_below(max_vq)) {
            const unsigned missing_vq = top_length(missing);
            error_set_msg(errp, "cannot disable sve%u", missing_vq * 128);
            error_append_hint(errp,
                              "sve%u is required as it is a power-of-two length smaller than the maximum, sve%u\n",
                              missing_vq * 128, max_vq * 128);
            return false;
        }
    }
    // With SVE off this point is reached if a length was switched on or sve-max-vq was given.
    // Either one is refused; sve-max-vq does not turn SVE on by itself.
    if (!cpu_isar_feature(aa64_sve, cpu)) {
        error_set_msg(errp, "cannot enable sve%u", max_vq * 128);
        error_append_hint(errp, "SVE must be enabled to enable vector lengths.\n");
        error_append_hint(errp, "Add sve=on to the CPU property list.\n");
        return false;
    }
    cpu->sve_max_vq = max_vq;
    cpu->sve_lengths.map = map;
    return true;
}

bool arm_cpu_sme_finalize(ARMCPU* cpu, Error** errp) {
    ARMVectorLengths& lengths = cpu->sme_lengths;
    // An empty map means that no SME length was switched on. Where one was, the map is kept as it
    // is: sme512 alone leaves 0b1000, as SME lengths do not imply shorter ones the way SVE lengths
    // do.
    if (lengths.map == 0) {
        if (!cpu_isar_feature(aa64_sme, cpu)) {
            // Without SME its feature register must not go on announcing parts of it, such as the
            // bit that sme_fa64 set.
            cpu->isar.id_aa64smfr0 = 0;
            // The SVE features register describes SVE and SME's streaming mode: with neither, it reads as zero.
            if (!cpu_isar_feature(aa64_sve, cpu)) {
                cpu->isar.id_aa64zfr0 = 0;
            }
            return true;
        }
        // By default the supported lengths are on, less those switched off: max with sme512 off
        // gets 0x808b & ~0x8 = 0x8083.
        lengths.map = lengths.supported & ~lengths.init;
        if (lengths.map == 0) {
            // The message names the shortest supported length: the lowest bit of 0x808b is bit 0,
            // so it speaks of sme128.
            const unsigned vq = lengths.supported ? std::countr_zero(lengths.supported) + 1 : 33;
            error_set_msg(errp, "cannot disable sme%u", vq * 128);
            error_append_hint(errp, "All SME vector lengths are disabled.\n");
            error_append_hint(errp, "With SME enabled, at least one vector length must be enabled.\n");
            return false;
        }
        return true;
    }
    if (!cpu_isar_feature(aa64_sme, cpu)) {
        error_set_msg(errp, "cannot enable sme%u", top_length(lengths.map) * 128);
        error_append_hint(errp, "SME must be enabled to enable vector lengths.\n");
        error_append_hint(errp, "Add sme=on to the CPU property list.\n");
        return false;
    }
    return true;
}

bool arm_cpu_pauth_finalize(ARMCPU* cpu, Error** errp) {
    using namespace ID_AA64ISAR1;
    uint64_t isar1 = cpu->isar.id_aa64isar1;
    // At most one of these two is true, and with pauth off both are false.
    const bool architected = cpu->prop_pauth && !cpu->prop_pauth_impdef;
    const bool impdef = cpu->prop_pauth && cpu->prop_pauth_impdef;
    // Each bool becomes 1 or 0 in its field. APA and GPA announce the architected algorithm for
    // address and generic authentication, API and GPI an implementation-defined one. Writing the
    // unused pair as zero keeps a guest from seeing both at once.
    isar1 = APA.with(isar1, architected);
    isar1 = GPA.with(isar1, architected);
    isar1 = API.with(isar1, impdef);
    isar1 = GPI.with(isar1, impdef);
    cpu->isar.id_aa64isar1 = isar1;
    // pauth-impdef selects the algorithm that pauth uses, so it has no meaning alone.
    if (!cpu->prop_pauth && cpu->prop_pauth_impdef) {
        error_set_msg(errp, "cannot enable pauth-impdef without pauth");
        error_append_hint(errp, "Add pauth=on to the CPU property list.\n");
        return false;
    }
    return true;
}

void lpa2_finalize(ARMCPU* cpu) {
    // With the property off, the granule fields stay as the initfn stored them.
    if (!cpu->prop_lpa2) {
        return;
    }
    using namespace ID_AA64MMFR0;
    uint64_t mmfr0 = cpu->isar.id_aa64mmfr0;
    // The value for 52-bit addresses differs from field to field: 2 for 16K and 1 for 4K granules
    // at stage 1, and 3 for both at stage 2. This takes the register of max from
    // 0x0000022200101126 to 0x0000032310201126.
    mmfr0 = TGRAN16.with(mmfr0, 2);
    mmfr0 = TGRAN4.with(mmfr0, 1);
    mmfr0 = TGRAN16_2.with(mmfr0, 3);
    mmfr0 = TGRAN4_2.with(mmfr0, 3);
    cpu->isar.id_aa64mmfr0 = mmfr0;
}

}  // namespace

bool arm_cpu_settle_features(ARMCPU* cpu, Error** errp) {
    // The finalizers below deal with AArch64 state alone, so an instance without the feature has
    // nothing to settle.
    if (!arm_feature(&cpu->env, ARM_FEATURE_AARCH64)) {
        return true;
    }
    // The chain stops at the first failure, so errp receives one error at most. Earlier steps are
    // not rolled back, and the caller should give up the instance.
    if (!arm_cpu_sve_finalize(cpu, errp) || !arm_cpu_sme_finalize(cpu, errp) || !arm_cpu_pauth_finalize(cpu, errp)) {
        return false;
    }
    lpa2_finalize(cpu);
    return true;
}

}  // namespace zova
