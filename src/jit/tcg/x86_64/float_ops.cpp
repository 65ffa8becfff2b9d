// Double-precision arithmetic on the host's own unit, for the results that need no exception flag, and after the
// block a call of the soft-float operation for the others.

#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/emitter.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {
namespace {

constexpr X86Opc OPC_MOVQ_TO_VEC = 0x6e | P_0F | P_66 | P_W, OPC_MOVQ_FROM_VEC = 0x7e | P_0F | P_66 | P_W;
constexpr X86Opc OPC_SCALAR_DOUBLE = P_0F | P_F2;
constexpr uint8_t SCALAR_DOUBLE_OPCODES[] = {0x58, 0x5c, 0x59, 0x5e};  // add, sub, mul, div

constexpr HostReg A_VEC = XMM0, B_VEC = HostReg(XMM0 + 1);

// The biased exponents of the results that are taken as they are: none of them is tiny, infinite or a NaN, so the
// operation raised nothing but inexact.
constexpr unsigned LOWEST_EXPONENT = 2, HIGHEST_EXPONENT = 0x7fe;

}  // namespace

void HostEmitter::emit_float_arith(FloatArith kind, HostReg d, HostReg a, HostReg b, HostReg status) {
    // Only a status that rounds to nearest, reads denormals as they are and has seen an inexact result already.
    load(TCG_TYPE_I32, TLB_ADDR_REG, Mem{status, 0});
    arith_imm(ARITH_AND, TCG_TYPE_I32, TLB_ADDR_REG, int32_t(tcg_runtime.float_host_mask));
    arith_imm(ARITH_CMP, TCG_TYPE_I32, TLB_ADDR_REG, int32_t(tcg_runtime.float_host_value));
    uint8_t* refused = jump_forward(CC_NE);

    // With AVX the vector registers may have upper halves in use, which the legacy forms would wait for.
    const X86Opc operation = OPC_SCALAR_DOUBLE | SCALAR_DOUBLE_OPCODES[unsigned(kind)];
    if (host_features.avx1) {
        vex(OPC_MOVQ_TO_VEC, A_VEC, 0, a);
        vex(OPC_MOVQ_TO_VEC, B_VEC, 0, b);
        vex(operation, A_VEC, A_VEC & 15, B_VEC);
        vex(OPC_MOVQ_FROM_VEC, A_VEC, 0, TLB_ENTRY_REG);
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

    auto* label = s_->pool.make<FloatArithLabel>();
    *label = {kind, a, b, status, {refused, unusable}, position(), nullptr};
    move(TCG_TYPE_I64, d, TLB_ENTRY_REG);
    *float_slow_paths_end_ = label;
    float_slow_paths_end_ = &label->next;
}

void HostEmitter::emit_float_slow_path(const FloatArithLabel& label) {
    for (uint8_t* branch : label.branches) {
        patch_to_here(branch);
    }
    // The operands are in neither of the two registers that they go to.
    store(TCG_TYPE_PTR, label.status, SharedCode::FLOAT_STATUS_SLOT);
    move(TCG_TYPE_I64, TCG_CALL_ARG_REGS[0], label.a);
    move(TCG_TYPE_I64, TCG_CALL_ARG_REGS[1], label.b);
    call(CodeAddress{tcg_shared_code.float_arith[unsigned(label.kind)]});
    jump(CC_ALWAYS, CodeAddress{label.resume});
}

}  // namespace zova
