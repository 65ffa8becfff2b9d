// Double-precision arithmetic on the host's own unit, for the results that need no exception flag or only one already
// raised, and after the block a call of the soft-float operation for the others.

#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/emitter.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {
namespace {

constexpr X86Opc OPC_MOVQ_TO_VEC = 0x6e | P_0F | P_66 | P_W, OPC_MOVQ_FROM_VEC = 0x7e | P_0F | P_66 | P_W;
constexpr X86Opc OPC_SCALAR_DOUBLE = P_0F | P_F2;
constexpr uint8_t SCALAR_DOUBLE_OPCODES[] = {0x58, 0x5c, 0x59, 0x5e};  // add, sub, mul, div
constexpr X86Opc OPC_ADDSD = OPC_SCALAR_DOUBLE | 0x58, OPC_SUBSD = OPC_SCALAR_DOUBLE | 0x5c;
constexpr X86Opc OPC_VFMSUB213SD = 0xab | P_0F38 | P_66 | P_W, OPC_UCOMISD = 0x2e | P_0F | P_66;
constexpr X86Opc OPC_PXOR = 0xef | P_0F | P_66, OPC_TEST_BYTE_IMM = 0xf6;

constexpr HostReg A_VEC = XMM0, B_VEC = HostReg(XMM0 + 1), RESULT_VEC = HostReg(XMM0 + 2);
constexpr HostReg ERROR_VEC = HostReg(XMM0 + 3), WORK_VEC = HostReg(XMM0 + 4);

// The biased exponents of the results that are taken as they are: none of them is tiny, infinite or a NaN, so the
// operation raised nothing but inexact.
constexpr unsigned LOWEST_EXPONENT = 2, HIGHEST_EXPONENT = 0x7fe;

// Products from here up have an error that the fused multiply-subtract gets exactly, however small the factors:
// it is a multiple of the product of their units in the last place, far above the smallest denormal.
constexpr unsigned LOWEST_EXACT_PRODUCT_EXPONENT = 0x100;

}  // namespace

void HostEmitter::emit_float_arith(FloatArith kind, HostReg d, HostReg a, HostReg b, HostReg status) {
    // The status's low half is its flags, of which the host's result needs those of the value already raised; the
    // upper half is its rounding mode and the flushing of inputs, which must be as the value says. Where the host can
    // tell whether its sum, difference or product was exact, the flags may still be clear: an exact result raises
    // nothing.
    const uint32_t mode_mask = tcg_runtime.float_host_mask & 0xffff0000u;
    const uint32_t flags_needed = tcg_runtime.float_host_value & 0xffffu;
    const bool tests_exactness = host_features.avx1 && flags_needed <= 0xff &&
                                 (kind == FloatArith::sum || kind == FloatArith::difference ||
                                  (kind == FloatArith::product && host_features.fma));
    const uint32_t mask = tests_exactness ? mode_mask : tcg_runtime.float_host_mask;
    const uint32_t value = tests_exactness ? tcg_runtime.float_host_value & mode_mask : tcg_runtime.float_host_value;
    load(TCG_TYPE_I32, TLB_ADDR_REG, Mem{status, 0});
    arith_imm(ARITH_AND, TCG_TYPE_I32, TLB_ADDR_REG, int32_t(mask));
    arith_imm(ARITH_CMP, TCG_TYPE_I32, TLB_ADDR_REG, int32_t(value));
    uint8_t* refused = jump_forward(CC_NE);

    // With AVX the vector registers may have upper halves in use, which the legacy forms would wait for.
    const X86Opc operation = OPC_SCALAR_DOUBLE | SCALAR_DOUBLE_OPCODES[unsigned(kind)];
    if (host_features.avx1) {
        vex(OPC_MOVQ_TO_VEC, A_VEC, 0, a);
        vex(OPC_MOVQ_TO_VEC, B_VEC, 0, b);
        vex(operation, RESULT_VEC, A_VEC & 15, B_VEC);
        vex(OPC_MOVQ_FROM_VEC, RESULT_VEC, 0, TLB_ENTRY_REG);
    } else {
        insn(OPC_MOVQ_TO_VEC, A_VEC, a);
        insn(OPC_MOVQ_TO_VEC, B_VEC, b);
        insn(operation, A_VEC, B_VEC);
        insn(OPC_MOVQ_FROM_VEC, A_VEC, TLB_ENTRY_REG);
    }

    move(TCG_TYPE_I64, TLB_ADDR_REG, TLB_ENTRY_REG);
    shift_imm(SHIFT_SHR, TCG_TYPE_I64, TLB_ADDR_REG, 52);
    arith_imm(ARITH_AND, TCG_TYPE_I32, TLB_ADDR_REG, 0x7ff);
    arith_imm(ARITH_SUB, TCG_TYPE_I32, TLB_ADDR_REG, LOWEST_EXPONENT);
    arith_imm(ARITH_CMP, TCG_TYPE_I32, TLB_ADDR_REG, HIGHEST_EXPONENT - LOWEST_EXPONENT);
    uint8_t* unusable = jump_forward(CC_A);

    uint8_t* too_small = nullptr;
    uint8_t* inexact = nullptr;
    uint8_t* unordered = nullptr;
    if (tests_exactness) {
        insn(OPC_TEST_BYTE_IMM, 0, Mem{status, 0});
        emit<uint8_t>(flags_needed);
        uint8_t* raised = jump_forward(CC_NE);
        switch (kind) {
        case FloatArith::sum:
            // The rounding error of a + b, by the two-sum steps, which are exact: zero only for an exact sum.
            vex(OPC_SUBSD, ERROR_VEC, RESULT_VEC & 15, A_VEC);  // the part of b in the sum
            vex(OPC_SUBSD, WORK_VEC, RESULT_VEC & 15, ERROR_VEC);
            vex(OPC_SUBSD, ERROR_VEC, B_VEC & 15, ERROR_VEC);
            vex(OPC_SUBSD, WORK_VEC, A_VEC & 15, WORK_VEC);
            vex(OPC_ADDSD, ERROR_VEC, ERROR_VEC & 15, WORK_VEC);
            break;
        case FloatArith::difference:
            // The same for a + (-b).
            vex(OPC_SUBSD, ERROR_VEC, A_VEC & 15, RESULT_VEC);  // the part of b in the difference
            vex(OPC_ADDSD, WORK_VEC, RESULT_VEC & 15, ERROR_VEC);
            vex(OPC_SUBSD, ERROR_VEC, ERROR_VEC & 15, B_VEC);
            vex(OPC_SUBSD, WORK_VEC, A_VEC & 15, WORK_VEC);
            vex(OPC_ADDSD, ERROR_VEC, ERROR_VEC & 15, WORK_VEC);
            break;
        default:
            // a * b - (a * b rounded), fused.
            arith_imm(ARITH_CMP, TCG_TYPE_I32, TLB_ADDR_REG, LOWEST_EXACT_PRODUCT_EXPONENT - LOWEST_EXPONENT);
            too_small = jump_forward(CC_B);
            vex(OPC_PXOR, ERROR_VEC, ERROR_VEC & 15, ERROR_VEC);
            vex(OPC_ADDSD, ERROR_VEC, ERROR_VEC & 15, A_VEC);
            vex(OPC_VFMSUB213SD, ERROR_VEC, B_VEC & 15, RESULT_VEC);
            break;
        }
        vex(OPC_PXOR, WORK_VEC, WORK_VEC & 15, WORK_VEC);
        vex(OPC_UCOMISD, ERROR_VEC, 0, WORK_VEC);
        inexact = jump_forward(CC_NE);
        // An error that is not a number, from steps that overflowed, is not taken as zero.
        unordered = jump_forward(CC_P);
        patch_to_here(raised);
    }

    auto* label = s_->pool.make<FloatArithLabel>();
    *label = {kind, a, b, status, {refused, unusable, too_small, inexact, unordered}, position(), nullptr};
    move(TCG_TYPE_I64, d, TLB_ENTRY_REG);
    *float_slow_paths_end_ = label;
    float_slow_paths_end_ = &label->next;
}

void HostEmitter::emit_float_slow_path(const FloatArithLabel& label) {
    for (uint8_t* branch : label.branches) {
        if (branch) {
            patch_to_here(branch);
        }
    }
    // The operands are in neither of the two registers that they go to.
    store(TCG_TYPE_PTR, label.status, SharedCode::FLOAT_STATUS_SLOT);
    move(TCG_TYPE_I64, TCG_CALL_ARG_REGS[0], label.a);
    move(TCG_TYPE_I64, TCG_CALL_ARG_REGS[1], label.b);
    call(CodeAddress{tcg_shared_code.float_arith[unsigned(label.kind)]});
    jump(CC_ALWAYS, CodeAddress{label.resume});
}

}  // namespace zova
