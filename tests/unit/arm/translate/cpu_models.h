// The features and ID registers of the CPU models, for decoder tests that configure a translator as one of them.

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "arm/cpu/cpu.h"
#include "base/zom/object.h"

namespace zova::llvm_mc_test {

// Turns a CPU model's name into the -mattr option that has llvm-mc accept the instructions of that
// model. model_features() builds the CPU object once per name and keeps a copy of its feature bits
// and ID registers in a map that later calls share. llvm_a32_features() and llvm_a64_features()
// work from such a copy alone: they cut fields out of the registers and append a name to a
// comma-separated list where a value calls for it.
struct ModelFeatures {
    uint64_t features = 0;
    ARMIdRegisters isar{};
};

/// What `model` ("cortex-a53", without "-arm-cpu") has: its instance's features, with those that they imply, and its
/// ID registers, as realize leaves them with the model's default properties.
inline const ModelFeatures& model_features(const std::string& model) {
    // The map is never destroyed, and std::map does not move its nodes on insertion, so a returned
    // reference stays valid for the rest of the process.
    static std::map<std::string, ModelFeatures>* const made = new std::map<std::string, ModelFeatures>;
    auto it = made->find(model);
    if (it == made->end()) {
        auto* cpu = static_cast<ARMCPU*>(object_new(model + "-arm-cpu"));
        // EXPECT_TRUE does not leave the function: a model that fails here is stored all the same,
        // and later calls for it do not report the failure again.
        EXPECT_TRUE(arm_cpu_settle_features(cpu, nullptr)) << model;
        arm_cpu_derive_features(cpu);
        // Copied out before the object's reference is dropped below.
        it = made->emplace(model, ModelFeatures{cpu->env.features, cpu->isar}).first;
        object_unref(cpu);
    }
    return it->second;
}

namespace model_detail {
// The shift binds before the mask: field(0x2120, 4) is 0x212 & 15 = 2. Fields come out unsigned,
// so one of 0xf is 15 and passes a test for != 0.
inline unsigned field(uint64_t reg, int shift) { return unsigned(reg >> shift & 15); }
inline void add(std::string* list, bool present, const char* feature) {
    if (present) {
        *list += std::string(list->empty() ? "" : ",") + "+" + feature;
    }
}
}  // namespace model_detail

/// llvm-mc's -mattr for the AArch32 instructions of a model (A or M profile), from its ID registers and features.
inline std::string llvm_a32_features(const ModelFeatures& model) {
    using model_detail::add;
    using model_detail::field;
    const ARMIdRegisters& id = model.isar;
    const bool m_profile = model.features & arm_feature_bit(ARM_FEATURE_M);
    std::string list;
    const unsigned registers = field(id.mvfr0, 0), single = field(id.mvfr0, 4), dbl = field(id.mvfr0, 8);
    if (single) {
        // Fused multiply-adds make VFPv4, and the minimum and maximum numbers the floating point of ARMv8.
        const char* base = field(id.mvfr2, 4) >= 4 ? "fp-armv8" : field(id.mvfr1, 28) ? "vfp4" : "vfp3";
        // A VFPv4 unit with 16 double registers and no double precision gives "vfp4" + "d16" +
        // "sp"; one with 32 and doubles gives plain "vfp4". The temporary string lives until add()
        // has copied it.
        add(&list, true, (std::string(base) + (registers == 1 ? "d16" : "") + (dbl ? "" : "sp")).c_str());
        add(&list, dbl != 0, "fp64");
    }
    // On M profile the same field of MVFR1 describes MVE, which the branch below reads.
    add(&list, !m_profile && field(id.mvfr1, 8) != 0, "neon");
    // Values 1 and 2 stand for half-precision conversions alone, 3 for arithmetic too, so 3 adds
    // both names.
    add(&list, field(id.mvfr1, 24) >= 1, "fp16");
    add(&list, field(id.mvfr1, 24) >= 3, "fullfp16");
    add(&list, !m_profile && field(id.id_isar5, 4) != 0, "aes");
    add(&list, !m_profile && field(id.id_isar5, 12) != 0, "sha2");
    add(&list, !m_profile && field(id.id_isar5, 16) != 0, "crc");
    add(&list, !m_profile && field(id.id_isar6, 4) != 0, "dotprod");
    add(&list, !m_profile && field(id.id_isar6, 8) != 0, "fp16fml");
    add(&list, !m_profile && field(id.id_isar6, 12) != 0, "sb");
    add(&list, !m_profile && field(id.id_isar6, 20) != 0, "bf16");
    add(&list, !m_profile && field(id.id_isar6, 24) != 0, "i8mm");
    // A 1 means divide instructions in Thumb only, a 2 in A32 as well, so 2 adds both names.
    add(&list, field(id.id_isar0, 24) >= 1, "hwdiv");
    add(&list, field(id.id_isar0, 24) >= 2, "hwdiv-arm");
    if (m_profile) {
        add(&list, model.features & arm_feature_bit(ARM_FEATURE_THUMB_DSP), "dsp");
        add(&list, model.features & arm_feature_bit(ARM_FEATURE_M_SECURITY), "8msecext");
        add(&list, field(id.mvfr1, 8) == 1, "mve");
        add(&list, field(id.mvfr1, 8) >= 2, "mve.fp");
    } else {
        add(&list, model.features & arm_feature_bit(ARM_FEATURE_EL2), "virtualization");
        add(&list, model.features & arm_feature_bit(ARM_FEATURE_EL3), "trustzone");
        add(&list, model.features & arm_feature_bit(ARM_FEATURE_V7MP), "mp");
    }
    // Without any feature the result is an empty string, not a bare "-mattr=".
    return list.empty() ? "" : "-mattr=" + list;
}

/// llvm-mc's -mattr for the A64 instructions of a model, from its ID registers.
inline std::string llvm_a64_features(const ModelFeatures& model) {
    using model_detail::add;
    using model_detail::field;
    const ARMIdRegisters& id = model.isar;
    std::string list = "+neon,+fp-armv8";
    const uint64_t isar0 = id.id_aa64isar0, isar1 = id.id_aa64isar1, zfr0 = id.id_aa64zfr0;
    add(&list, field(isar0, 4) != 0, "aes");
    add(&list, field(isar0, 12) != 0, "sha2");
    // A SHA2 field of 2 adds SHA-512, which llvm-mc groups with SHA3.
    add(&list, field(isar0, 12) >= 2 || field(isar0, 32) != 0, "sha3");
    add(&list, field(isar0, 16) != 0, "crc");
    add(&list, field(isar0, 20) >= 2, "lse");
    add(&list, field(isar0, 28) != 0, "rdm");
    add(&list, field(isar0, 36) != 0, "sm4");
    add(&list, field(isar0, 44) != 0, "dotprod");
    add(&list, field(isar0, 48) != 0, "fp16fml");
    add(&list, field(isar0, 52) >= 1, "flagm");
    add(&list, field(isar0, 52) >= 2, "altnzcv");
    add(&list, field(isar0, 56) != 0, "tlb-rmi");
    add(&list, field(isar0, 60) != 0, "rand");
    add(&list, field(isar1, 0) >= 1, "ccpp");
    add(&list, field(isar1, 0) >= 2, "ccdp");
    // Address and generic authentication have two fields each, one per kind of algorithm; any of
    // the four is enough.
    add(&list, field(isar1, 4) != 0 || field(isar1, 8) != 0 || field(isar1, 24) != 0 || field(isar1, 28) != 0, "pauth");
    add(&list, field(isar1, 12) != 0, "jsconv");
    add(&list, field(isar1, 16) != 0, "complxnum");
    add(&list, field(isar1, 20) >= 1, "rcpc");
    add(&list, field(isar1, 20) >= 2, "rcpc-immo");
    add(&list, field(isar1, 32) != 0, "fptoint");
    add(&list, field(isar1, 36) != 0, "sb");
    add(&list, field(isar1, 40) != 0, "predres");
    add(&list, field(isar1, 44) != 0, "bf16");
    add(&list, field(isar1, 52) != 0, "i8mm");
    // This field is 0 for floating point without half-precision arithmetic, 1 with it and 15 for
    // no floating point, so only an exact 1 counts.
    add(&list, field(id.id_aa64pfr0, 16) == 1, "fullfp16");
    add(&list, field(id.id_aa64pfr0, 28) != 0, "ras");
    add(&list, field(id.id_aa64pfr0, 32) != 0, "sve");
    add(&list, field(id.id_aa64pfr0, 48) != 0, "dit");
    add(&list, field(id.id_aa64pfr1, 0) != 0, "bti");
    add(&list, field(id.id_aa64pfr1, 4) != 0, "ssbs");
    add(&list, field(id.id_aa64pfr1, 8) >= 2, "mte");
    add(&list, field(id.id_aa64pfr1, 24) != 0, "sme");
    add(&list, field(id.id_aa64mmfr1, 16) != 0, "lor");
    add(&list, field(id.id_aa64mmfr1, 20) != 0, "pan");
    add(&list, field(id.id_aa64mmfr1, 20) >= 2, "pan-rwv");
    add(&list, field(id.id_aa64mmfr1, 8) != 0, "vh");
    add(&list, field(id.id_aa64mmfr2, 4) != 0, "uao");
    add(&list, model.features & arm_feature_bit(ARM_FEATURE_EL3), "el3");
    add(&list, field(zfr0, 0) != 0, "sve2");
    add(&list, field(zfr0, 4) != 0, "sve2-aes");
    add(&list, field(zfr0, 16) != 0, "sve2-bitperm");
    add(&list, field(zfr0, 32) != 0, "sve2-sha3");
    add(&list, field(zfr0, 40) != 0, "sve2-sm4");
    add(&list, field(zfr0, 52) != 0, "f32mm");
    add(&list, field(zfr0, 56) != 0, "f64mm");
    // This is a single bit, so field() would wrongly take in bits 49 to 51 as well.
    add(&list, id.id_aa64smfr0 >> 48 & 1, "sme-f64");
    add(&list, field(id.id_aa64smfr0, 52) != 0, "sme-i64");
    return "-mattr=" + list;
}

}  // namespace zova::llvm_mc_test
