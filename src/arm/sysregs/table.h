// Register descriptions as rows of a table. A row gives the name, the encoding in the order that the assembler takes
// it and the access rights, and then whatever else the register has:
//
//     constexpr ARMCPRegInfo regs[] = {
//         aa64_reg("TPIDR_EL0", 3, 3, 13, 0, 2, PL0_RW).field(SYSREG(tpidr_el[0])),
//         cp15_reg("DACR", 0, 3, 0, 0, PL1_RW).banked(SYSREG(dacr[1]), SYSREG(dacr[0])).write(dacr_write),
//     };

#pragma once

#include <cstddef>

#include "arm/cpu/state.h"
#include "arm/sysregs/cpreg.h"

/// The offset of a member of ARMCPUState, and of one of its `sysregs`.
#define ENV_FIELD(member) static_cast<ptrdiff_t>(offsetof(::zova::ARMCPUState, member))
#define SYSREG(member) ENV_FIELD(sysregs.member)

namespace zova {

/// The offset of the high 32 bits of a 64-bit field. The low ones are at the field's own.
constexpr ptrdiff_t high_half(ptrdiff_t offset) { return offset + sizeof(uint32_t); }

struct CPRegRow : ARMCPRegInfo {
private:
    // Defined before the refinements that use it, which clang needs of a constant expression.
    template <class T>
    constexpr CPRegRow with(T ARMCPRegInfo::*member, T value) const {
        CPRegRow row = *this;
        row.*member = value;
        return row;
    }

public:
    constexpr CPRegRow flags(uint32_t more) const { return with(&CPRegRow::type, type | more); }
    constexpr CPRegRow constant(uint64_t value = 0) const { return flags(ARM_CP_CONST).reset_to(value); }
    constexpr CPRegRow nop() const { return flags(ARM_CP_NOP); }
    constexpr CPRegRow alias() const { return flags(ARM_CP_ALIAS); }
    /// An instruction in the guise of a register: it has an effect, and no state.
    constexpr CPRegRow operation(CPWriteFn fn) const { return flags(ARM_CP_NO_RAW).write(fn); }

    constexpr CPRegRow field(ptrdiff_t offset) const { return with(&CPRegRow::fieldoffset, offset); }
    constexpr CPRegRow banked(ptrdiff_t secure_offset, ptrdiff_t nonsecure_offset) const {
        CPRegRow row = *this;
        row.bank_fieldoffsets[0] = secure_offset;
        row.bank_fieldoffsets[1] = nonsecure_offset;
        return row;
    }
    constexpr CPRegRow secure_only() const { return with(&CPRegRow::secure, ARM_CP_SECSTATE_S); }
    constexpr CPRegRow nonsecure_only() const { return with(&CPRegRow::secure, ARM_CP_SECSTATE_NS); }
    constexpr CPRegRow reset_to(uint64_t value) const { return with(&CPRegRow::resetvalue, value); }

    constexpr CPRegRow check(CPAccessFn fn) const { return with(&CPRegRow::accessfn, fn); }
    constexpr CPRegRow read(CPReadFn fn) const { return with(&CPRegRow::readfn, fn); }
    constexpr CPRegRow write(CPWriteFn fn) const { return with(&CPRegRow::writefn, fn); }
    constexpr CPRegRow reset(CPResetFn fn) const { return with(&CPRegRow::resetfn, fn); }
    /// How migration reaches the state, where the hooks above have side effects.
    constexpr CPRegRow raw(CPReadFn reader = raw_read, CPWriteFn writer = raw_write) const {
        return with(&CPRegRow::raw_readfn, reader).with(&CPRegRow::raw_writefn, writer);
    }

    /// Storage of 32 bits behind a register that is 64 bits wide: an AArch64 view of an AArch32 register.
    constexpr CPRegRow field32(ptrdiff_t offset) const {
        return field(offset).read(field32_read).write(field32_write).reset(field32_reset);
    }

private:
    static uint64_t field32_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
        uint32_t value;
        __builtin_memcpy(&value, reinterpret_cast<const char*>(env) + ri->fieldoffset, sizeof(value));
        return value;
    }
    static void field32_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
        const uint32_t low = value;
        __builtin_memcpy(reinterpret_cast<char*>(env) + ri->fieldoffset, &low, sizeof(low));
    }
    static void field32_reset(ARMCPUState* env, const ARMCPRegInfo* ri) { field32_write(env, ri, ri->resetvalue); }
};

/// An AArch64 register.
constexpr CPRegRow aa64_reg(const char* name, uint8_t op0, uint8_t op1, uint8_t crn, uint8_t crm, uint8_t op2,
                            uint32_t access) {
    return {{.name = name,
             .crn = crn,
             .crm = crm,
             .opc0 = op0,
             .opc1 = op1,
             .opc2 = op2,
             .state = ARM_CP_STATE_AA64,
             .access = access}};
}

/// An AArch64 register that AArch32 has at the same encoding: in cp14 if `op0` is 2, and otherwise in cp15.
constexpr CPRegRow both_reg(const char* name, uint8_t op0, uint8_t op1, uint8_t crn, uint8_t crm, uint8_t op2,
                            uint32_t access) {
    CPRegRow row = aa64_reg(name, op0, op1, crn, crm, op2, access);
    row.cp = op0 == 2 ? 14 : 0;
    row.state = ARM_CP_STATE_BOTH;
    return row;
}

/// An AArch32 register, reached by MRC and MCR.
constexpr CPRegRow cp_reg(const char* name, uint8_t cp, uint8_t opc1, uint8_t crn, uint8_t crm, uint8_t opc2,
                          uint32_t access) {
    return {{.name = name, .cp = cp, .crn = crn, .crm = crm, .opc1 = opc1, .opc2 = opc2, .access = access}};
}

constexpr CPRegRow cp15_reg(const char* name, uint8_t opc1, uint8_t crn, uint8_t crm, uint8_t opc2, uint32_t access) {
    return cp_reg(name, 15, opc1, crn, crm, opc2, access);
}

constexpr CPRegRow cp14_reg(const char* name, uint8_t opc1, uint8_t crn, uint8_t crm, uint8_t opc2, uint32_t access) {
    return cp_reg(name, 14, opc1, crn, crm, opc2, access);
}

/// An AArch32 register, reached by MRRC and MCRR.
constexpr CPRegRow cp_reg64(const char* name, uint8_t cp, uint8_t opc1, uint8_t crm, uint32_t access) {
    return cp_reg(name, cp, opc1, 0, crm, 0, access).flags(ARM_CP_64BIT);
}

constexpr CPRegRow cp15_reg64(const char* name, uint8_t opc1, uint8_t crm, uint32_t access) {
    return cp_reg64(name, 15, opc1, crm, access);
}

}  // namespace zova
