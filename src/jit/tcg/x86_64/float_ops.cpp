// Floating-point arithmetic on the host's own unit, for the results that need no exception flag or only one already
// raised, and after the block a call of the soft-float operation for the others.

#include <cstddef>
#include <iterator>

#include "jit/tcg/internal.h"
#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/emitter.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {
namespace {

constexpr X86Opc OPC_MOVQ_TO_VEC = 0x6e | P_0F | P_66 | P_W, OPC_MOVQ_FROM_VEC = 0x7e | P_0F | P_66 | P_W;
constexpr X86Opc OPC_SCALAR_DOUBLE = P_0F | P_F2;
constexpr uint8_t SCALAR_DOUBLE_OPCODES[] = {0x58, 0x5c, 0x59, 0x5e, 0x51};  // add, sub, mul, div, sqrt
static_assert(std::size(SCALAR_DOUBLE_OPCODES) == unsigned(FloatArith::count));
constexpr X86Opc OPC_ADDSD = OPC_SCALAR_DOUBLE | 0x58, OPC_SUBSD = OPC_SCALAR_DOUBLE | 0x5c;
constexpr X86Opc OPC_VFMSUB213SD = 0xab | P_0F38 | P_66 | P_W, OPC_UCOMISD = 0x2e | P_0F | P_66;
constexpr X86Opc OPC_UNPCKLPD = 0x14 | P_0F | P_66;
constexpr X86Opc OPC_PADDD_VEC = 0xfe | P_0F | P_66, OPC_PSUBD_VEC = 0xfa | P_0F | P_66;
constexpr X86Opc OPC_PMAXSD_VEC = 0x3d | P_0F38 | P_66, OPC_PCMPGTD_VEC = 0x66 | P_0F | P_66;
constexpr X86Opc OPC_PAND_VEC = 0xdb | P_0F | P_66, OPC_POR_VEC = 0xeb | P_0F | P_66, OPC_MOVMSKPS = 0x50 | P_0F;
constexpr X86Opc OPC_MOVAPD = 0x28 | P_0F | P_66, OPC_CMP_WORD_IMM8 = 0x83 | P_66;

constexpr HostReg A_VEC = XMM0, B_VEC = HostReg(XMM0 + 1), RESULT_VEC = HostReg(XMM0 + 2);
constexpr HostReg ERROR_VEC = HostReg(XMM0 + 3), WORK_VEC = HostReg(XMM0 + 4);
/// Where float_run_test compares the ranges; its constraints keep them elsewhere.
constexpr HostReg RUN_TEST_VEC = XMM15, RUN_TEST_SECOND_VEC = HostReg(XMM15 - 1);

/// Where the second operand is on the host's unit: with A_VEC when it is the same register as the first.
constexpr HostReg second_operand(HostReg a, HostReg b) { return a == b ? A_VEC : B_VEC; }

// The biased exponents of the results that are taken as they are: none of them is tiny, infinite or a NaN, so the
// operation raised nothing but inexact.
constexpr unsigned LOWEST_EXPONENT = 2, HIGHEST_EXPONENT = 0x7fe;

// Products from here up have an error that the fused multiply-subtract gets exactly, however small the factors:
// it is a multiple of the product of their units in the last place, far above the smallest denormal.
constexpr unsigned LOWEST_EXACT_PRODUCT_EXPONENT = 0x100;
// The same for a square root r and r * r - a, a multiple of the square of r's unit in the last place.
constexpr unsigned LOWEST_EXACT_ROOT_EXPONENT = 0x280;

}  // namespace

void HostEmitter::emit_float_status_test(HostReg status, uint32_t mask, uint32_t value, int32_t offset) {
    // Where only the modes count, one comparison of their half of the word, without a register.
    if (mask == 0xffff0000u && int8_t(value >> 16) == int16_t(value >> 16)) {
        insn(OPC_CMP_WORD_IMM8, ARITH_CMP, Mem{status, offset + 2});
        emit<int8_t>(int8_t(value >> 16));
        return;
    }
    load(TCG_TYPE_I32, TLB_ADDR_REG, Mem{status, offset});
    arith_imm(ARITH_AND, TCG_TYPE_I32, TLB_ADDR_REG, int32_t(mask));
    arith_imm(ARITH_CMP, TCG_TYPE_I32, TLB_ADDR_REG, int32_t(value));
}

namespace {

/// Whether the host can tell a result of `kind` exact, so that the flags may still be clear: an exact result raises
/// nothing.
bool tests_exactness(FloatArith kind) {
    const uint32_t flags_needed = tcg_runtime.float_host_value & 0xffffu;
    return host_features.avx1 && flags_needed <= 0xff &&
           (kind == FloatArith::sum || kind == FloatArith::difference ||
            ((kind == FloatArith::product || kind == FloatArith::square_root) && host_features.fma));
}

}  // namespace

uint8_t* HostEmitter::emit_float_flags_test(HostReg status) {
    const uint32_t flags_needed = tcg_runtime.float_host_value & 0xffffu;
    if (flags_needed != 0 && flags_needed <= 0xff && (tcg_runtime.float_host_mask & 0xffffu) == flags_needed) {
        insn(OPC_TEST_BYTE_IMM, 0, Mem{status, 0});
        emit<uint8_t>(flags_needed);
        return jump_forward(CC_E);
    }
    emit_float_status_test(status, tcg_runtime.float_host_mask & 0xffffu, flags_needed);
    return jump_forward(CC_NE);
}

uint8_t* HostEmitter::emit_float_exponent_test(HostReg bits, HostReg from) {
    // The biased exponent, without the sign.
    lea(TCG_TYPE_I64, bits, Mem{from, 0, from, 0});
    shift_imm(SHIFT_SHR, TCG_TYPE_I64, bits, 53);
    arith_imm(ARITH_SUB, TCG_TYPE_I32, bits, LOWEST_EXPONENT);
    arith_imm(ARITH_CMP, TCG_TYPE_I32, bits, HIGHEST_EXPONENT - LOWEST_EXPONENT);
    return jump_forward(CC_A);
}

HostEmitter::FloatArithLabel* HostEmitter::queue_float_arith(FloatArithLabel label, bool exactness) {
    // With the flags already raised the result is taken at once; otherwise the test of its exactness is after the
    // block, so that the usual case runs straight on.
    if (exactness) {
        label.closer = emit_float_flags_test(label.status);
    }
    label.taken = position();
    auto* queued = s_->pool.make<FloatArithLabel>();
    *queued = label;
    *float_slow_paths_end_ = queued;
    float_slow_paths_end_ = &queued->next;
    return queued;
}

void HostEmitter::emit_float_arith(FloatArith kind, HostReg d, HostReg a, HostReg b, HostReg status) {
    // The status's modes are the host's wherever the op runs (the block's key holds them), so only its flags are
    // tested: those that the host's result needs must be raised already, unless the host can tell the result exact.
    const bool exactness = tests_exactness(kind);
    // The operands go to the host's unit first: every way to the soft-float operation takes them from there, so
    // that the result may be written over either of their registers. An operand taken twice (a square, or the square
    // root's) is moved once. With AVX the vector registers may have upper halves in use, which the legacy forms would
    // wait for.
    const HostReg b_vec = second_operand(a, b);
    const X86Opc to_vec = OPC_MOVQ_TO_VEC;
    host_features.avx1 ? vex(to_vec, A_VEC, 0, a) : insn(to_vec, A_VEC, a);
    if (b_vec != A_VEC) {
        host_features.avx1 ? vex(to_vec, b_vec, 0, b) : insn(to_vec, b_vec, b);
    }
    uint8_t* refused = nullptr;
    if (!exactness) {
        refused = emit_float_flags_test(status);
    }

    // The result goes to its own register, unless that is the status's, which the ways below still read.
    const HostReg out = d == status ? TLB_ENTRY_REG : d;
    const X86Opc operation = OPC_SCALAR_DOUBLE | SCALAR_DOUBLE_OPCODES[unsigned(kind)];
    if (host_features.avx1) {
        vex(operation, RESULT_VEC, A_VEC & 15, b_vec);
        vex(OPC_MOVQ_FROM_VEC, RESULT_VEC, 0, out);
    } else {
        insn(OPC_MOVAPD, RESULT_VEC, A_VEC);
        insn(operation, RESULT_VEC, b_vec);
        insn(OPC_MOVQ_FROM_VEC, RESULT_VEC, out);
    }
    uint8_t* unusable = emit_float_exponent_test(TLB_ADDR_REG, out);
    FloatArithLabel* label = queue_float_arith({.kind = kind,
                                                .vector = false,
                                                .a_vec = A_VEC,
                                                .b_vec = b_vec,
                                                .result_vec = RESULT_VEC,
                                                .status = status,
                                                .d = d,
                                                .closer = nullptr,
                                                .branches = {refused, unusable},
                                                .taken = nullptr,
                                                .end = nullptr,
                                                .next = nullptr},
                                               exactness);
    if (out != d) {
        move(TCG_TYPE_I64, d, out);
    }
    label->end = position();
}

void HostEmitter::emit_float_arith_vec(FloatArith kind, HostReg d, HostReg a, HostReg b, HostReg status) {
    // As float_arith, on operands that are in vector registers already, with the result left in one: its way to
    // the next operation is the host's own. Only its exponent goes to a general register, for a test that nothing
    // waits for.
    const bool exactness = tests_exactness(kind);
    uint8_t* refused = nullptr;
    if (!exactness) {
        refused = emit_float_flags_test(status);
    }
    // The operands must survive the operation for the ways below.
    const HostReg result = d == a || d == b ? RESULT_VEC : d;
    vex(OPC_SCALAR_DOUBLE | SCALAR_DOUBLE_OPCODES[unsigned(kind)], result, a & 15, b);
    vex(OPC_MOVQ_FROM_VEC, result, 0, TLB_ENTRY_REG);
    uint8_t* unusable = emit_float_exponent_test(TLB_ADDR_REG, TLB_ENTRY_REG);
    FloatArithLabel* label = queue_float_arith({.kind = kind,
                                                .vector = true,
                                                .a_vec = a,
                                                .b_vec = b,
                                                .result_vec = result,
                                                .status = status,
                                                .d = d,
                                                .closer = nullptr,
                                                .branches = {refused, unusable},
                                                .taken = nullptr,
                                                .end = nullptr,
                                                .next = nullptr},
                                               exactness);
    if (result != d) {
        vex(OPC_MOVAPD, d, 0, result);
    }
    label->end = position();
}

void HostEmitter::emit_float_host_vec(FloatArith kind, HostReg d, HostReg a, HostReg b) {
    vex(OPC_SCALAR_DOUBLE | SCALAR_DOUBLE_OPCODES[unsigned(kind)], d, a & 15, b);
}

void HostEmitter::emit_float_flags_branch(HostReg base, int32_t offset, TCGLabel* label) {
    const uint32_t flags_needed = tcg_runtime.float_host_value & 0xffffu;
    if (flags_needed == 0) {
        return;
    }
    if (flags_needed <= 0xff && (tcg_runtime.float_host_mask & 0xffffu) == flags_needed) {
        insn(OPC_TEST_BYTE_IMM, 0, Mem{base, offset});
        emit<uint8_t>(flags_needed);
        exit_stores_ || exit_moves_ ? emit_branch_to_exit(CC_E, label) : jump(CC_E, label);
    } else {
        emit_float_status_test(base, tcg_runtime.float_host_mask & 0xffffu, flags_needed, offset);
        exit_stores_ || exit_moves_ ? emit_branch_to_exit(CC_NE, label) : jump(CC_NE, label);
    }
}

void HostEmitter::emit_float_run_range(HostReg d, HostReg range, HostReg a, HostReg b, HostReg lowest, unsigned form) {
    // The two doubles side by side, then the test of each element of 32 bits: only the top one of each counts.
    vex(OPC_UNPCKLPD, d, a & 15, b);
    if (form & 8) {
        vex(OPC_PAND_VEC, d, d & 15, lowest);
    } else {
        if (!(form & 4)) {
            vex(OPC_PADDD_VEC, d, d & 15, d);
        }
        if (!(form & 2)) {
            vex(OPC_PSUBD_VEC, d, d & 15, lowest);
        }
    }
    if (!(form & 1)) {
        vex(OPC_PMAXSD_VEC, d, d & 15, range);
    }
}

void HostEmitter::emit_float_run_test(HostReg d, HostReg range, HostReg limit, HostReg range2, HostReg limit2,
                                      bool both) {
    // All ones in each element above its limit, and the elements' signs as the bits of the result.
    vex(OPC_PCMPGTD_VEC, RUN_TEST_VEC, range & 15, limit);
    if (both) {
        vex(OPC_PCMPGTD_VEC, RUN_TEST_SECOND_VEC, range2 & 15, limit2);
        vex(OPC_POR_VEC, RUN_TEST_VEC, RUN_TEST_VEC & 15, RUN_TEST_SECOND_VEC);
    }
    vex(OPC_MOVMSKPS, d, 0, RUN_TEST_VEC);
}

void HostEmitter::emit_float_exactness_test(const FloatArithLabel& label) {
    // The host's result is still in its vector register and the operands in theirs, and the biased exponent less
    // LOWEST_EXPONENT in TLB_ADDR_REG. An exact result is taken; the others go on to the soft-float operation below.
    patch_to_here(label.closer);
    const HostReg a_vec = label.a_vec, b_vec = label.b_vec, result_vec = label.result_vec;
    uint8_t* too_small = nullptr;
    switch (label.kind) {
    case FloatArith::sum:
        // The rounding error of a + b, by the two-sum steps, which are exact: zero only for an exact sum.
        vex(OPC_SUBSD, ERROR_VEC, result_vec & 15, a_vec);  // the part of b in the sum
        vex(OPC_SUBSD, WORK_VEC, result_vec & 15, ERROR_VEC);
        vex(OPC_SUBSD, ERROR_VEC, b_vec & 15, ERROR_VEC);
        vex(OPC_SUBSD, WORK_VEC, a_vec & 15, WORK_VEC);
        vex(OPC_ADDSD, ERROR_VEC, ERROR_VEC & 15, WORK_VEC);
        break;
    case FloatArith::difference:
        // The same for a + (-b).
        vex(OPC_SUBSD, ERROR_VEC, a_vec & 15, result_vec);  // the part of b in the difference
        vex(OPC_ADDSD, WORK_VEC, result_vec & 15, ERROR_VEC);
        vex(OPC_SUBSD, ERROR_VEC, ERROR_VEC & 15, b_vec);
        vex(OPC_SUBSD, WORK_VEC, a_vec & 15, WORK_VEC);
        vex(OPC_ADDSD, ERROR_VEC, ERROR_VEC & 15, WORK_VEC);
        break;
    case FloatArith::square_root:
        // r * r - a, fused.
        arith_imm(ARITH_CMP, TCG_TYPE_I32, TLB_ADDR_REG, LOWEST_EXACT_ROOT_EXPONENT - LOWEST_EXPONENT);
        too_small = jump_forward(CC_B);
        vex(OPC_PXOR, ERROR_VEC, ERROR_VEC & 15, ERROR_VEC);
        vex(OPC_ADDSD, ERROR_VEC, ERROR_VEC & 15, result_vec);
        vex(OPC_VFMSUB213SD, ERROR_VEC, result_vec & 15, a_vec);
        break;
    default:
        // a * b - (a * b rounded), fused.
        arith_imm(ARITH_CMP, TCG_TYPE_I32, TLB_ADDR_REG, LOWEST_EXACT_PRODUCT_EXPONENT - LOWEST_EXPONENT);
        too_small = jump_forward(CC_B);
        vex(OPC_PXOR, ERROR_VEC, ERROR_VEC & 15, ERROR_VEC);
        vex(OPC_ADDSD, ERROR_VEC, ERROR_VEC & 15, a_vec);
        vex(OPC_VFMSUB213SD, ERROR_VEC, b_vec & 15, result_vec);
        break;
    }
    vex(OPC_PXOR, WORK_VEC, WORK_VEC & 15, WORK_VEC);
    vex(OPC_UCOMISD, ERROR_VEC, 0, WORK_VEC);
    uint8_t* inexact = jump_forward(CC_NE);
    // An error that is not a number, from steps that overflowed, is not taken as zero.
    uint8_t* unordered = jump_forward(CC_P);
    jump(CC_ALWAYS, CodeAddress{label.taken});
    for (uint8_t* branch : {too_small, inexact, unordered}) {
        if (branch) {
            patch_to_here(branch);
        }
    }
}

void HostEmitter::emit_float_slow_path(const FloatArithLabel& label) {
    if (label.closer) {
        emit_float_exactness_test(label);
    }
    for (uint8_t* branch : label.branches) {
        if (branch) {
            patch_to_here(branch);
        }
    }
    store(TCG_TYPE_PTR, label.status, SharedCode::FLOAT_STATUS_SLOT);
    const X86Opc from_vec = OPC_MOVQ_FROM_VEC;
    host_features.avx1 ? vex(from_vec, label.a_vec, 0, TCG_CALL_ARG_REGS[0])
                       : insn(from_vec, label.a_vec, TCG_CALL_ARG_REGS[0]);
    host_features.avx1 ? vex(from_vec, label.b_vec, 0, TCG_CALL_ARG_REGS[1])
                       : insn(from_vec, label.b_vec, TCG_CALL_ARG_REGS[1]);
    if (label.vector) {
        call(CodeAddress{tcg_shared_code.float_arith_vec[unsigned(label.kind)]});
        vex(OPC_MOVQ_TO_VEC, label.d, 0, TLB_ENTRY_REG);
    } else {
        call(CodeAddress{tcg_shared_code.float_arith[unsigned(label.kind)]});
        move(TCG_TYPE_I64, label.d, TLB_ENTRY_REG);
    }
    jump(CC_ALWAYS, CodeAddress{label.end});
}

}  // namespace zova

namespace zova {
namespace {

// Inline vector floating point. The host computes every element; it keeps the results where each is finite and
// above the smallest binade, or zero, and either the status has raised inexact already or the element is exact by
// the same residual tests as above. Any other case goes to the soft-float operation of every element.

constexpr HostReg V_RESULT = XMM0, V_MAGNITUDE = HostReg(XMM0 + 1), V_IN_RANGE = HostReg(XMM0 + 2);
constexpr HostReg V_WORK = HostReg(XMM0 + 3), V_EXACT = HostReg(XMM0 + 4), V_SPARE = HostReg(XMM0 + 5);
constexpr HostReg V_TABLE = TLB_ADDR_REG, V_MASK = TLB_ENTRY_REG;

/// The constants that the tests compare with, each in every element of 16 bytes.
struct alignas(16) FloatVecConstants {
    uint64_t magnitude[2], lowest[2], highest[2], lowest_exact_product[2], zero[2];
};

constexpr uint64_t both_halves(uint32_t single) { return uint64_t{single} << 32 | single; }

constexpr FloatVecConstants by_precision(uint64_t magnitude, uint64_t lowest, uint64_t highest, uint64_t exact) {
    return {{magnitude, magnitude}, {lowest, lowest}, {highest, highest}, {exact, exact}, {0, 0}};
}

// By precision: single, then double. The lowest normal results taken are those of a biased exponent of 2; the
// products shown exact by their residual are from a biased exponent of 32 (single) or 0x100 (double) up.
alignas(16) constinit const FloatVecConstants FLOAT_VEC_CONSTANTS[2] = {
    by_precision(both_halves(0x7fffffff), both_halves(0x01000000), both_halves(0x7f7fffff), both_halves(0x10000000)),
    by_precision(0x7fffffffffffffff, 0x0020000000000000, 0x7fefffffffffffff, 0x1000000000000000),
};

constexpr Mem constant(int32_t offset) { return Mem{V_TABLE, offset}; }
const Mem MAGNITUDE = constant(offsetof(FloatVecConstants, magnitude));
const Mem LOWEST = constant(offsetof(FloatVecConstants, lowest));
const Mem HIGHEST = constant(offsetof(FloatVecConstants, highest));
const Mem LOWEST_EXACT_PRODUCT = constant(offsetof(FloatVecConstants, lowest_exact_product));
const Mem ZERO = constant(offsetof(FloatVecConstants, zero));

constexpr uint8_t CMP_EQ = 0x00, CMP_LE = 0x02, CMP_GE = 0x0d;

/// The packed forms: the double-precision ones have the 66 prefix, and the fused ones VEX.W.
struct PackedForms {
    X86Opc add, sub, mul, and_, or_, cmp, movmsk, mov, fmadd231, fnmadd231, fmsub231;
};

constexpr PackedForms packed_forms(bool is_double) {
    const X86Opc p = P_0F | (is_double ? P_66 : 0), f = P_0F38 | P_66 | (is_double ? P_W : 0);
    return {0x58 | p, 0x5c | p, 0x59 | p, 0x54 | p, 0x56 | p, 0xc2 | p,
            0x50 | p, 0x28 | p, 0xb8 | f, 0xbc | f, 0xba | f};
}

}  // namespace

void HostEmitter::emit_float_vec(const TCGOp& op, const HostOperand* args) {
    const auto kind = FloatVecArith(op.consts[0]);
    const bool is_double = op.vece == MO_64;
    const PackedForms f = packed_forms(is_double);
    const HostReg d = args[0].reg, a = args[1].reg, b = args[2].reg, addend = args[3].reg, status = args[4].reg;
    const unsigned lanes = (op.type == TCG_TYPE_V64 ? 8 : 16) >> op.vece;

    auto* label = s_->pool.make<FloatVecLabel>();
    *label = {kind, op.vece, lanes, a, b, addend, status, {nullptr, nullptr}, nullptr, nullptr, nullptr};

    // The rounding mode and the flushing of inputs must be as the host has them.
    const uint32_t mode_mask = tcg_runtime.float_host_mask & 0xffff0000u;
    const uint32_t flags_needed = tcg_runtime.float_host_value & 0xffffu;
    emit_float_status_test(status, mode_mask, tcg_runtime.float_host_value & mode_mask);
    label->refused = jump_forward(CC_NE);

    switch (kind) {
    case FloatVecArith::sum: vex(f.add, V_RESULT, a, b); break;
    case FloatVecArith::difference: vex(f.sub, V_RESULT, a, b); break;
    case FloatVecArith::product: vex(f.mul, V_RESULT, a, b); break;
    case FloatVecArith::multiply_add:
    case FloatVecArith::multiply_subtract:
        vex(f.mov, V_RESULT, 0, addend);
        vex(kind == FloatVecArith::multiply_add ? f.fmadd231 : f.fnmadd231, V_RESULT, a, b);
        break;
    default: tcg_abort();
    }

    // Which elements are finite, normal and above the smallest binade.
    move_imm(TCG_TYPE_I64, V_TABLE, int64_t(uintptr_t(&FLOAT_VEC_CONSTANTS[is_double])));
    vex(f.and_, V_MAGNITUDE, V_RESULT, MAGNITUDE);
    vex(f.cmp, V_IN_RANGE, V_MAGNITUDE, LOWEST);
    emit<uint8_t>(CMP_GE);
    vex(f.cmp, V_WORK, V_MAGNITUDE, HIGHEST);
    emit<uint8_t>(CMP_LE);
    vex(f.and_, V_IN_RANGE, V_IN_RANGE, V_WORK);
    vex(f.movmsk, V_MASK, 0, V_IN_RANGE);
    const int32_t all = (1 << lanes) - 1;
    arith_imm(ARITH_AND, TCG_TYPE_I32, V_MASK, all);
    arith_imm(ARITH_CMP, TCG_TYPE_I32, V_MASK, all);
    label->closer[0] = jump_forward(CC_NE);
    if (flags_needed != 0) {
        if (flags_needed <= 0xff) {
            insn(OPC_TEST_BYTE_IMM, 0, Mem{status, 0});
            emit<uint8_t>(flags_needed);
            label->closer[1] = jump_forward(CC_E);
        } else {
            label->closer[1] = jump_forward(CC_ALWAYS);
        }
    }

    label->resume = position();
    vex(f.mov, d, 0, V_RESULT);
    *float_vec_paths_end_ = label;
    float_vec_paths_end_ = &label->next;
}

void HostEmitter::emit_float_vec_slow_path(const FloatVecLabel& label) {
    const bool is_double = label.vece == MO_64;
    const PackedForms f = packed_forms(is_double);
    const HostReg a = label.a, b = label.b, c = label.addend;
    const auto cmp = [&](HostReg to, HostReg x, const auto& y, uint8_t predicate) {
        vex(f.cmp, to, x, y);
        emit<uint8_t>(predicate);
    };

    // The closer test: V_EXACT gets the elements that are exact, by the residuals of the steps.
    for (uint8_t* branch : label.closer) {
        if (branch) {
            patch_to_here(branch);
        }
    }
    switch (label.kind) {
    case FloatVecArith::sum:
        // The two-sum error of a + b, as for one double.
        vex(f.sub, V_WORK, V_RESULT, a);
        vex(f.sub, V_SPARE, V_RESULT, V_WORK);
        vex(f.sub, V_WORK, b, V_WORK);
        vex(f.sub, V_SPARE, a, V_SPARE);
        vex(f.add, V_WORK, V_WORK, V_SPARE);
        cmp(V_EXACT, V_WORK, ZERO, CMP_EQ);
        break;
    case FloatVecArith::difference:
        vex(f.sub, V_WORK, a, V_RESULT);
        vex(f.add, V_SPARE, V_RESULT, V_WORK);
        vex(f.sub, V_WORK, V_WORK, b);
        vex(f.sub, V_SPARE, a, V_SPARE);
        vex(f.add, V_WORK, V_WORK, V_SPARE);
        cmp(V_EXACT, V_WORK, ZERO, CMP_EQ);
        break;
    case FloatVecArith::product:
        // a * b - (a * b rounded), for products well above the denormals; a zero factor gives an exact zero.
        vex(f.mov, V_WORK, 0, V_RESULT);
        vex(f.fmsub231, V_WORK, a, b);
        cmp(V_EXACT, V_WORK, ZERO, CMP_EQ);
        cmp(V_WORK, V_MAGNITUDE, LOWEST_EXACT_PRODUCT, CMP_GE);
        vex(f.and_, V_EXACT, V_EXACT, V_WORK);
        cmp(V_WORK, a, ZERO, CMP_EQ);
        cmp(V_SPARE, b, ZERO, CMP_EQ);
        vex(f.or_, V_WORK, V_WORK, V_SPARE);
        vex(f.or_, V_EXACT, V_EXACT, V_WORK);
        break;
    default: {
        // Exact where the product is, and its sum with the addend, which the host's result must then be.
        vex(f.mul, V_WORK, a, b);
        vex(f.mov, V_SPARE, 0, V_WORK);
        vex(f.fmsub231, V_SPARE, a, b);
        cmp(V_EXACT, V_SPARE, ZERO, CMP_EQ);
        vex(f.and_, V_SPARE, V_WORK, MAGNITUDE);
        cmp(V_SPARE, V_SPARE, LOWEST_EXACT_PRODUCT, CMP_GE);
        vex(f.and_, V_EXACT, V_EXACT, V_SPARE);
        cmp(V_SPARE, a, ZERO, CMP_EQ);
        cmp(V_MAGNITUDE, b, ZERO, CMP_EQ);
        vex(f.or_, V_SPARE, V_SPARE, V_MAGNITUDE);
        vex(f.or_, V_EXACT, V_EXACT, V_SPARE);
        if (label.kind == FloatVecArith::multiply_add) {
            // The two-sum error of product + addend.
            vex(f.add, V_SPARE, V_WORK, c);
            cmp(V_MAGNITUDE, V_SPARE, V_RESULT, CMP_EQ);
            vex(f.and_, V_EXACT, V_EXACT, V_MAGNITUDE);
            vex(f.sub, V_MAGNITUDE, V_SPARE, V_WORK);
            vex(f.sub, V_SPARE, V_SPARE, V_MAGNITUDE);
            vex(f.sub, V_MAGNITUDE, c, V_MAGNITUDE);
            vex(f.sub, V_SPARE, V_WORK, V_SPARE);
        } else {
            // That of addend - product.
            vex(f.sub, V_SPARE, c, V_WORK);
            cmp(V_MAGNITUDE, V_SPARE, V_RESULT, CMP_EQ);
            vex(f.and_, V_EXACT, V_EXACT, V_MAGNITUDE);
            vex(f.sub, V_MAGNITUDE, c, V_SPARE);
            vex(f.add, V_SPARE, V_SPARE, V_MAGNITUDE);
            vex(f.sub, V_MAGNITUDE, V_MAGNITUDE, V_WORK);
            vex(f.sub, V_SPARE, c, V_SPARE);
        }
        vex(f.add, V_MAGNITUDE, V_MAGNITUDE, V_SPARE);
        cmp(V_MAGNITUDE, V_MAGNITUDE, ZERO, CMP_EQ);
        vex(f.and_, V_EXACT, V_EXACT, V_MAGNITUDE);
        break;
    }
    }
    // An exact element is taken when it is in range or zero; with inexact raised already, any element in range is.
    cmp(V_WORK, V_RESULT, ZERO, CMP_EQ);
    vex(f.or_, V_WORK, V_WORK, V_IN_RANGE);
    vex(f.and_, V_EXACT, V_EXACT, V_WORK);
    const uint32_t flags_needed = tcg_runtime.float_host_value & 0xffffu;
    if (flags_needed != 0 && flags_needed <= 0xff) {
        insn(OPC_TEST_BYTE_IMM, 0, Mem{label.status, 0});
        emit<uint8_t>(flags_needed);
        uint8_t* not_raised = jump_forward(CC_E);
        vex(f.or_, V_EXACT, V_EXACT, V_IN_RANGE);
        patch_to_here(not_raised);
    }
    vex(f.movmsk, V_MASK, 0, V_EXACT);
    const int32_t all = (1 << label.lanes) - 1;
    arith_imm(ARITH_AND, TCG_TYPE_I32, V_MASK, all);
    arith_imm(ARITH_CMP, TCG_TYPE_I32, V_MASK, all);
    jump(CC_E, CodeAddress{label.resume});

    // The soft-float operation of every element, on a record below the stack pointer.
    patch_to_here(label.refused);
    constexpr int32_t RECORD = SharedCode::FLOAT_VEC_RECORD;
    arith_imm(ARITH_SUB, TCG_TYPE_PTR, RSP, RECORD);
    store(TCG_TYPE_V128, c, Mem{RSP, SharedCode::FLOAT_VEC_ADDEND});
    store(TCG_TYPE_V128, a, Mem{RSP, SharedCode::FLOAT_VEC_A});
    store(TCG_TYPE_V128, b, Mem{RSP, SharedCode::FLOAT_VEC_B});
    store(TCG_TYPE_PTR, label.status, Mem{RSP, SharedCode::FLOAT_VEC_STATUS});
    store_sized_imm(MO_32, int32_t(label.lanes), Mem{RSP, SharedCode::FLOAT_VEC_COUNT});
    call(CodeAddress{tcg_shared_code.float_vec[unsigned(label.kind)][is_double]});
    load(TCG_TYPE_V128, V_RESULT, Mem{RSP, SharedCode::FLOAT_VEC_ADDEND});
    arith_imm(ARITH_ADD, TCG_TYPE_PTR, RSP, RECORD);
    jump(CC_ALWAYS, CodeAddress{label.resume});
}

}  // namespace zova
