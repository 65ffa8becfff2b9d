// Which registers and constants each op can take on x86-64.

#include <bit>
#include <string_view>
#include <utility>

#include "base/util/assertions.h"
#include "jit/tcg/x86_64/host_features.h"
#include "jit/tcg/x86_64/target.h"

namespace zova {
namespace {

constexpr TCGRegSet TLB_REGS = reg_bit(TLB_ENTRY_REG, TLB_ADDR_REG);
// The SHA-256 rounds take their words in the first vector register, and work in the next two.
constexpr TCGRegSet SHA_SCRATCH_REGS = reg_bit(XMM0, HostReg(XMM0 + 1), HostReg(XMM0 + 2));
// Inline vector floating point works in the first six vector registers and in the lookup's two.
constexpr TCGRegSet FLOAT_VEC_SCRATCH_REGS = 0x3f * reg_bit(XMM0);
// The test of a run's ranges works in the last two vector registers, so no range is there.
constexpr TCGRegSet RUN_TEST_SCRATCH_REGS = reg_bit(HostReg(XMM15 - 1), XMM15);

constexpr void apply_letter(TCGOpConstraints& set, unsigned i, char letter) {
    TCGArgConstraint& arg = set.args[i];
    switch (letter) {
    case 'r': arg.regs |= GENERAL_REGS; break;
    case 'x': arg.regs |= VECTOR_REGS; break;
    case 'y': arg.regs |= VECTOR_REGS & ~SHA_SCRATCH_REGS; break;
    case 'f': arg.regs |= VECTOR_REGS & ~FLOAT_VEC_SCRATCH_REGS; break;
    case 'v': arg.regs |= VECTOR_REGS & ~RUN_TEST_SCRATCH_REGS; break;
    case 'a': arg.regs |= reg_bit(RAX); break;
    case 'c': arg.regs |= reg_bit(RCX); break;
    case 'd': arg.regs |= reg_bit(RDX); break;
    case 'L': arg.regs |= GENERAL_REGS & ~TLB_REGS; break;
    case 'i': arg.constants |= TCG_CT_CONST; break;
    case 'e': arg.constants |= TCG_CT_CONST_S32; break;
    case 'Z': arg.constants |= TCG_CT_CONST_U32; break;
    case 'I': arg.constants |= TCG_CT_CONST_I32; break;
    case 'W': arg.constants |= TCG_CT_CONST_WSZ; break;
    case '&': arg.newreg = true; break;
    case '0':
    case '1': {
        const uint8_t output = letter - '0';
        arg = {.regs = set.args[output].regs, .aliased = true, .alias_index = output};
        set.args[output].aliased = true;
        set.args[output].alias_index = i;
        break;
    }
    default: assert_not_reached();
    }
}

/// A word of letters for each operand. A digit names the output whose register an input shares.
constexpr TCGOpConstraints constraints(std::initializer_list<std::string_view> outputs,
                                       std::initializer_list<std::string_view> inputs, TCGRegSet clobbers = 0) {
    TCGOpConstraints set{.clobbers = clobbers};
    unsigned i = 0;
    for (const auto& words : {outputs, inputs}) {
        for (std::string_view word : words) {
            for (char letter : word) {
                apply_letter(set, i, letter);
            }
            i++;
        }
    }

    const auto choices = [&](unsigned n) { return std::popcount(set.args[set.input_order[n]].regs); };
    for (unsigned n = 0; n < inputs.size(); n++) {
        set.input_order[n] = outputs.size() + n;
        for (unsigned k = n; k > 0 && choices(k) < choices(k - 1); k--) {
            std::swap(set.input_order[k], set.input_order[k - 1]);
        }
    }
    return set;
}

// The slow path of a guest access saves the other general registers itself.
constexpr TCGRegSet GUEST_ACCESS_CLOBBERS = TLB_REGS | VECTOR_REGS;

// The slow path of an inline float operation does the same; its fast path computes in two vector registers.
constexpr TCGRegSet FLOAT_ARITH_CLOBBERS = TLB_REGS | VECTOR_REGS;

// clang-format off
constexpr auto NO_OPERANDS    = constraints({}, {});
constexpr auto JUMP           = constraints({}, {"r"});
// The shared code of returns takes the pc there.
constexpr auto RETURN_JUMP    = constraints({}, {"a"});
// The landing takes the number of the returning block's key in EDX; the ring's top, at which the jump reads the
// landing, is not there.
constexpr auto LANDING_JUMP   = constraints({}, {"a"}, reg_bit(RDX));
constexpr auto LANDING_ADDRESS = constraints({"r"}, {});
constexpr auto BRANCH         = constraints({}, {"r", "re"});
constexpr auto STORE          = constraints({}, {"re", "r"});
constexpr auto UNARY          = constraints({"r"}, {"r"});
constexpr auto LOAD           = constraints({"r"}, {"ri"});
constexpr auto UNARY_IN_PLACE = constraints({"r"}, {"0"});
constexpr auto BINARY         = constraints({"r"}, {"r", "re"});
constexpr auto SCALED_ADD     = constraints({"r"}, {"r", "r"});
constexpr auto ARITHMETIC     = constraints({"r"}, {"0", "re"});
constexpr auto AND            = constraints({"r"}, {"0", "reZ"});
constexpr auto ANDC           = constraints({"r"}, {"r", "rI"});
constexpr auto MERGE          = constraints({"r"}, {"0", "r"});
constexpr auto SHIFT_BY_CL    = constraints({"r"}, {"0", "ci"});
constexpr auto SHIFT          = constraints({"r"}, {"r", "ri"});
// A rotation by a constant is a RORX from its source; one by CL works on a copy, which must not be RCX.
constexpr auto ROTATE         = constraints({"&r"}, {"r", "ci"});
constexpr auto BIT_SCAN       = constraints({"&r"}, {"r", "r"});
constexpr auto ZERO_COUNT     = constraints({"&r"}, {"r", "rW"});
constexpr auto MOVCOND        = constraints({"r"}, {"r", "re", "r", "0"});
constexpr auto ARITHMETIC2    = constraints({"r", "r"}, {"0", "1", "re", "re"});
constexpr auto MULTIPLY2      = constraints({"a", "d"}, {"a", "r"});
constexpr auto DIVIDE2        = constraints({"a", "d"}, {"0", "1", "r"});
// The last input is the table's base, which the access leaves as it is. A loaded value is written only after the
// lookup, so it shares a register with no input.
constexpr auto GUEST_LOAD     = constraints({"&L"}, {"L", "L"}, GUEST_ACCESS_CLOBBERS);
constexpr auto GUEST_STORE    = constraints({}, {"Le", "L", "L"}, GUEST_ACCESS_CLOBBERS);
// The first value must survive the second access, and so must the address.
constexpr auto GUEST_LOAD_PAIR  = constraints({"&L", "L"}, {"L", "L"}, GUEST_ACCESS_CLOBBERS);
constexpr auto GUEST_STORE_PAIR = constraints({}, {"Le", "Le", "L", "L"}, GUEST_ACCESS_CLOBBERS);
// The lookup's own registers are all it uses, and the addend's. A page with stores is looked up in the stores' table.
constexpr auto PAGE_ADDEND      = constraints({"&L"}, {"L", "L"}, TLB_REGS);
// The other page's addend is tested before the lookup, and made zero on the way of a miss.
constexpr auto PAGE_ADDEND_AFTER = constraints({"&L", "L"}, {"L", "L", "1"}, TLB_REGS);
// Without the addend, an ordinary access: the address and the addend must survive its lookup.
constexpr auto GUEST_LOAD_KEPT  = constraints({"r"}, {"L", "L"}, GUEST_ACCESS_CLOBBERS);
constexpr auto GUEST_STORE_KEPT = constraints({}, {"Le", "L", "L"}, GUEST_ACCESS_CLOBBERS);
constexpr auto GUEST_LOAD_PAIR_KEPT  = constraints({"&L", "L"}, {"L", "L"}, GUEST_ACCESS_CLOBBERS);
constexpr auto GUEST_STORE_PAIR_KEPT = constraints({}, {"Le", "Le", "L", "L"}, GUEST_ACCESS_CLOBBERS);
// Loads into vector registers, which the lookup leaves alone.
constexpr auto GUEST_LOAD_VEC = constraints({"x"}, {"L", "L"}, GUEST_ACCESS_CLOBBERS);
constexpr auto GUEST_LOAD_PAIR_VEC = constraints({"x", "x"}, {"L", "L"}, GUEST_ACCESS_CLOBBERS);
constexpr auto GUEST_STORE_VEC = constraints({}, {"x", "L", "L"}, GUEST_ACCESS_CLOBBERS);
constexpr auto GUEST_STORE_PAIR_VEC = constraints({}, {"x", "x", "L", "L"}, GUEST_ACCESS_CLOBBERS);
constexpr auto FLOAT_ARITH    = constraints({"L"}, {"L", "L", "L"}, FLOAT_ARITH_CLOBBERS);
constexpr auto VEC_STORE      = constraints({}, {"x", "r"});
constexpr auto VEC_MASKED_STORE = constraints({}, {"x", "r", "r"});
constexpr auto VEC_MASKED_LOAD = constraints({"x"}, {"r", "r"});
constexpr auto VEC_FROM_GPR   = constraints({"x"}, {"r"});
constexpr auto VEC_UNARY      = constraints({"x"}, {"x"});
constexpr auto VEC_BINARY     = constraints({"x"}, {"x", "x"});
constexpr auto VEC_SHIFT      = constraints({"&x"}, {"x", "r"});
constexpr auto VEC_TERNARY    = constraints({"x"}, {"x", "x", "x"});
constexpr auto VEC_FUNNEL     = constraints({"x"}, {"0", "x", "x"});
constexpr auto SHA256_ROUNDS  = constraints({"y"}, {"y", "y", "y"}, SHA_SCRATCH_REGS);
constexpr auto SHA256_SCHEDULE0 = constraints({"y"}, {"y", "y"}, SHA_SCRATCH_REGS);
constexpr auto FLOAT_VEC      = constraints({"f"}, {"f", "f", "f", "L"}, FLOAT_VEC_SCRATCH_REGS | TLB_REGS);
constexpr auto FLOAT_ARITH_VEC = constraints({"f"}, {"f", "f", "L"}, FLOAT_VEC_SCRATCH_REGS | TLB_REGS);
constexpr auto FLOAT_FLAGS_BRANCH = constraints({}, {"L"}, TLB_REGS);
constexpr auto COUNTDOWN_BRANCH = constraints({}, {"r"});
constexpr auto IN_STATE = constraints({}, {"r"});
constexpr auto BRANCH_ON_STATE = constraints({}, {"r", "r"});
constexpr auto RETURN_PREDICTION = constraints({}, {"re", "r", "r"});
constexpr auto PAGE_GUARD_BRANCH = constraints({}, {"L"}, TLB_REGS);
constexpr auto FLOAT_RUN_RANGE = constraints({"&v"}, {"x", "x", "x", "x"});
constexpr auto FLOAT_RUN_TEST = constraints({"r"}, {"v", "v", "v", "v"}, RUN_TEST_SCRATCH_REGS);
// clang-format on

}  // namespace

const TCGOpConstraints& tcg_target_op_def(TCGOpcode opc, TCGType type) {
    using enum TCGOpcode;
    if (type >= TCG_TYPE_V64 && (opc == zova_ld || opc == zova_ld_kept)) {
        return GUEST_LOAD_VEC;
    }
    if (type >= TCG_TYPE_V64 && (opc == zova_ld_pair || opc == zova_ld_pair_kept)) {
        return GUEST_LOAD_PAIR_VEC;
    }
    if (type >= TCG_TYPE_V64 && (opc == zova_st || opc == zova_st_kept)) {
        return GUEST_STORE_VEC;
    }
    if (type >= TCG_TYPE_V64 && (opc == zova_st_pair || opc == zova_st_pair_kept)) {
        return GUEST_STORE_PAIR_VEC;
    }
    // clang-format off
    switch (opc) {
    case br: case mb: case exit_tb: case goto_tb:   return NO_OPERANDS;
    case goto_ptr:                                  return JUMP;
    case goto_return:                               return RETURN_JUMP;
    case goto_landing:                              return LANDING_JUMP;
    case landing_address:                           return LANDING_ADDRESS;
    case brcond:                                    return BRANCH;
    case st:                                        return STORE;
    case ld:                                        return LOAD;
    case ctpop: case extract: case sextract:
    case ext_i32_i64: case extu_i32_i64:            return UNARY;
    case neg: case not_:
    case bswap16: case bswap32: case bswap64:       return UNARY_IN_PLACE;
    case add: case setcond: case negsetcond:         return BINARY;
    case add_shifted:                               return SCALED_ADD;
    case sub: case mul: case or_: case xor_:        return ARITHMETIC;
    case and_:                                      return AND;
    case andc:                                      return ANDC;
    case deposit: case extract2:                    return MERGE;
    case rotl: case rotr:                           return host_features.bmi2 ? ROTATE : SHIFT_BY_CL;
    case shl: case shr: case sar:                   return host_features.bmi2 ? SHIFT : SHIFT_BY_CL;
    case clz:                                       return host_features.lzcnt ? ZERO_COUNT : BIT_SCAN;
    case ctz:                                       return host_features.bmi1 ? ZERO_COUNT : BIT_SCAN;
    case movcond:                                   return MOVCOND;
    case add2: case sub2:                           return ARITHMETIC2;
    case mulu2: case muls2:                         return MULTIPLY2;
    case div2: case divu2:                          return DIVIDE2;
    case zova_ld:                                   return GUEST_LOAD;
    case zova_st:                                   return GUEST_STORE;
    case zova_ld_pair:                              return GUEST_LOAD_PAIR;
    case zova_st_pair:                              return GUEST_STORE_PAIR;
    case zova_page_addend:                          return PAGE_ADDEND;
    case zova_page_addend_after:                    return PAGE_ADDEND_AFTER;
    case zova_ld_kept:                              return GUEST_LOAD_KEPT;
    case zova_st_kept:                              return GUEST_STORE_KEPT;
    case zova_ld_pair_kept:                         return GUEST_LOAD_PAIR_KEPT;
    case zova_st_pair_kept:                         return GUEST_STORE_PAIR_KEPT;
    case float_arith:                               return FLOAT_ARITH;
    case st_vec:                                    return VEC_STORE;
    case st_masked_vec:                             return VEC_MASKED_STORE;
    case ld_masked_vec:                             return VEC_MASKED_LOAD;
    case ld_vec: case dupm_vec: case dup_vec:
    case extu_vec:                                  return VEC_FROM_GPR;
    case shls_vec: case shrs_vec: case sars_vec:    return VEC_SHIFT;
    case x86_vpshldv_vec: case x86_vpshrdv_vec:     return VEC_FUNNEL;
    case sha256_rounds_vec: case sha256_schedule1_vec: return SHA256_ROUNDS;
    case sha256_schedule0_vec:                      return SHA256_SCHEDULE0;
    case float_vec:                                 return FLOAT_VEC;
    case float_arith_vec:                           return FLOAT_ARITH_VEC;
    case float_flags_branch:                        return FLOAT_FLAGS_BRANCH;
    case countdown_branch: case request_branch:     return COUNTDOWN_BRANCH;
    case add_byte:                                  return IN_STATE;
    case return_branch:                             return BRANCH_ON_STATE;
    case predict_return:                            return RETURN_PREDICTION;
    case page_guard_branch:                         return PAGE_GUARD_BRANCH;
    case float_run_range:                           return FLOAT_RUN_RANGE;
    case float_run_test:                            return FLOAT_RUN_TEST;
    default: break;
    }
    // clang-format on
    const TCGOpDef& def = tcg_op_def(opc);
    assert(def.flags & TCG_OPF_VECTOR);
    return def.nb_iargs == 1 ? VEC_UNARY : def.nb_iargs == 2 ? VEC_BINARY : VEC_TERNARY;
}

}  // namespace zova
