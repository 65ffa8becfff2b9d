// A64 runs of double-precision arithmetic, and the values of D registers that loads and runs keep in host vector
// registers for the instructions after them. The instructions themselves are translated in float.cpp, which comes here
// for FADD, FSUB, FMUL, FNMUL, FDIV and FSQRT of doubles.

#include <algorithm>
#include <bit>
#include <optional>
#include <span>

#include "arm/helpers/advsimd.h"
#include "arm/helpers/vfp.h"
#include "arm/translate/a64/translate_a64.h"
#include "base/util/byte_order.h"
#include "jit/exec/tb_variant.h"
#include "jit/tcg/context.h"
#include "jit/tcg/gvec.h"
#include "jit/tcg/runtime.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

/// One double-precision operation on the host's unit with its own tests, its operands loaded from the register file or
/// taken from the vector register of the result of the instruction before.
void gen_double_op(DisasContext* s, FloatArith kind, int rd, int rn, int rm, bool negate, TCGv_ptr status) {
    const TCGv_vec x = tcg_temp_new_vec(TCG_TYPE_V64), result = tcg_temp_new_vec(TCG_TYPE_V64);
    tcg_gen_ld_vec(x, cpu_env, vec_full_reg_offset(rn));
    TCGv_vec y = x;
    if (rm != rn) {
        y = tcg_temp_new_vec(TCG_TYPE_V64);
        tcg_gen_ld_vec(y, cpu_env, vec_full_reg_offset(rm));
    }
    tcg_gen_float_arith_vec(kind, result, x, y, status);
    if (negate) {
        tcg_gen_xor_vec(MO_64, result, result, tcg_constant_vec_like(result, MO_64, INT64_MIN));
    }
    tcg_gen_st_vec(result, cpu_env, vec_full_reg_offset(rd));
    a64_clear_vec_high(s, rd, false);
}

// Runs of double-precision arithmetic.
//
// Where FADD, FSUB, FMUL, FNMUL, FDIV and FSQRT of doubles follow one another in a block of the host's modes, the run
// tests first whether the status has raised the flags that results taken from the host need, then computes them all
// on the host's unit with no test in between, each result staying in its vector register for the operations after
// it, and tests the exponents of the values that show every result to be one that the host gives exactly as
// soft-float does (below), all at once after the last. Only then does it write the registers that it wrote, each
// once, with its last value. Where those tests fail, the register file still holds the run's operands, and the run
// is done again from there with a test of each result; where the flags are not raised, or a result is tiny,
// infinite or not a number, it is done from its start one operation at a time, each with its own tests and, where
// they refuse the host's result, its soft-float operation: exactly as the instructions alone. Nothing else runs
// between them, and none of them can raise an exception, so nothing can see the registers in between.
//
// Where the block can leave by one more side exit, those ways lie after the block's end and leave by it for the
// instruction after the run, so that the main line goes on from the run's results with no label
// between: the vector registers that hold them then hold the D registers for the runs after it too, across the loads
// and stores of D registers and the additions that come between, as long as nothing else writes a D register. The
// register file holds the same values all along, so an access that faults or meets a watchpoint finds it exact.

/// The most registers that a run writes: their values are held in vector registers until its end.
constexpr int RUN_MAX_WRITTEN = 10;

// The exponents' tests. Bits 32 to 63 of a double, doubled, are its biased exponent and the top of its fraction with
// the sign shifted out; less a window's lowest, they are at most its span exactly where the biased exponent is in the
// window, as unsigned numbers. Less 2^31 besides, the same order holds between them as signed numbers, so the window
// subtracts both at once and takes the signed maximum, which a comparison with the span less 2^31 tests. A window
// from zero clears the sign instead, which leaves the exponent and the top of the fraction as a number from zero that
// the top of the window bounds. The largest over the run tells for all the values of a window; values are gathered
// two at a time, side by side in a 128-bit vector, and the windows' tests are made two at a time.
//
// A result needs no test of its own where what the run knows of its operands bounds it: a product, quotient or square
// root of normal operands whose exponents lie in known ranges is normal with an exponent in a range that follows from
// theirs, and where that range is within the results that float_arith takes, the test of the result could not fail.
// A sum or difference of finite operands below 2^1023 in magnitude cannot overflow, and where it is zero or
// subnormal it is exact (FPCR.FZ is clear in the host's modes), so it raises nothing either. What the run knows comes
// from the tests of its operands where they enter it (loaded, from the register file, or left by an earlier run),
// which are ready long before the results that wait for a division or a square root, and from the bounds of the
// results before. A value that a run tested or bounded keeps its bound in its vector register for the runs after.
enum RunWindow : uint8_t {
    /// The results that float_arith takes: normal, with a biased exponent from 2 to 0x7fe.
    WINDOW_RESULT,
    /// Factors: normal, from 2^-RUN_FACTOR_EXPONENT up to 2^(RUN_FACTOR_EXPONENT + 1), so that the products and
    /// quotients of a few of them stay within the results taken.
    WINDOW_FACTOR,
    /// Addends: finite and below 2^1023, perhaps zero or subnormal.
    WINDOW_ADDEND,
    /// Factors that are positive, as a square root's operand must be: bits 32 to 63 as they are, with the sign.
    WINDOW_POSITIVE,
    WINDOW_COUNT,
};
static_assert(std::size(DisasContext::DoubleRun{}.range) == WINDOW_COUNT);
constexpr int RUN_FACTOR_EXPONENT = 192;
/// Unbiased exponents of the results that float_arith takes.
constexpr int LOWEST_TAKEN = 2 - 1023, HIGHEST_TAKEN = 0x7fe - 1023;
constexpr int HIGHEST_ADDEND = HIGHEST_TAKEN - 1;

using DoubleBound = DisasContext::DoubleBound;

struct RunWindowInfo {
    uint32_t operand;   ///< What each value's bits less, or, `masked`, ANDed with.
    int32_t limit;      ///< The largest value that passes, as a signed number.
    DoubleBound bound;  ///< What a value that passes the window's test is known to be.
    bool with_sign;     ///< The bits are taken as they are, and not doubled.
    bool masked;        ///< The bits are taken without the sign.
};

constexpr RunWindowInfo window_info(int lowest_biased, int highest_biased, DoubleBound bound, bool with_sign = false) {
    // Doubled, the exponent is at bit 21 and the fraction's top below it, from bit 1; as they are, one bit lower.
    const int at = with_sign ? 20 : 21;
    const uint32_t lowest = uint32_t(lowest_biased) << at;
    const uint32_t top = uint32_t(highest_biased) << at | (with_sign ? 0xfffff : 0x1ffffe);
    return {lowest + 0x80000000u, int32_t((top - lowest) ^ 0x80000000u), bound, with_sign, false};
}

/// A window from a biased exponent of zero, whose values' bits are taken without the sign: from zero up.
constexpr RunWindowInfo window_from_zero(int highest_biased, DoubleBound bound) {
    return {0x7fffffff, int32_t(uint32_t(highest_biased) << 20 | 0xfffff), bound, false, true};
}

constexpr RunWindowInfo RUN_WINDOWS[WINDOW_COUNT] = {
    window_info(2, 0x7fe, {DoubleBound::normal, false, LOWEST_TAKEN, HIGHEST_TAKEN}),
    window_info(1023 - RUN_FACTOR_EXPONENT, 1023 + RUN_FACTOR_EXPONENT,
                {DoubleBound::normal, false, -RUN_FACTOR_EXPONENT, RUN_FACTOR_EXPONENT}),
    window_from_zero(HIGHEST_ADDEND + 1023, {DoubleBound::finite, false, 0, HIGHEST_ADDEND}),
    window_info(1023 - RUN_FACTOR_EXPONENT, 1023 + RUN_FACTOR_EXPONENT,
                {DoubleBound::normal, true, -RUN_FACTOR_EXPONENT, RUN_FACTOR_EXPONENT}, true),
};
static_assert(RUN_WINDOWS[WINDOW_RESULT].operand == 0x80400000 &&
              RUN_WINDOWS[WINDOW_RESULT].limit == int32_t(0xffdffffe - 0x00400000 - 0x80000000));
static_assert(RUN_WINDOWS[WINDOW_ADDEND].limit == 0x7fdfffff);

/// The limits of a window's test for each element of a range: elements 0 and 2 hold the bottom of the fraction, which
/// no limit tests.
TCGv_vec run_limit(RunWindow window) {
    return tcg_constant_vec(TCG_TYPE_V128, MO_64, uint64_t(uint32_t(RUN_WINDOWS[window].limit)) << 32 | INT32_MAX);
}

/// The instruction as an operation of a run, if it can be one.
std::optional<DisasContext::DoubleRun::Op> double_run_op(uint32_t insn) {
    const auto field = [insn](int at) { return uint8_t(insn >> at & 31); };
    if ((insn & 0xffe00c00) == 0x1e600800) {
        // FMUL, FDIV, FADD, FSUB and FNMUL of doubles.
        using enum FloatArith;
        constexpr FloatArith kinds[16] = {product, quotient, sum,   difference, count, count, count, count,
                                          product, count,    count, count,      count, count, count, count};
        const unsigned opcode = insn >> 12 & 15;
        if (kinds[opcode] == count) {
            return std::nullopt;
        }
        return DisasContext::DoubleRun::Op{uint8_t(kinds[opcode]), field(0), field(5), field(16), opcode == 8};
    }
    if ((insn & 0xfffffc00) == 0x1e61c000) {
        // FSQRT of a double.
        return DisasContext::DoubleRun::Op{uint8_t(FloatArith::square_root), field(0), field(5), field(5), false};
    }
    return std::nullopt;
}

void forget_loaded_double(const DisasContext* s, int reg) {
    DisasContext::LoadedDoubles& loaded = s->loaded_doubles;
    if (loaded.held >> reg & 1) {
        loaded.in_vector >> reg & 1 ? tcg_temp_free(loaded.vector[reg]) : tcg_temp_free(loaded.value[reg]);
        loaded.held &= ~(1u << reg);
        loaded.in_vector &= ~(1u << reg);
    }
}

void forget_held_double(const DisasContext* s, int reg) {
    DisasContext::HeldDoubles& held = s->held_doubles;
    if (held.held >> reg & 1) {
        tcg_temp_free(held.value[reg]);
        held.held &= ~(1u << reg);
    }
}

/// Forgets the values of every D register that loads left. Most instructions come here with none, so only the registers
/// that have one are visited.
void forget_loaded_doubles(const DisasContext* s) {
    for (uint32_t held = s->loaded_doubles.held; held != 0; held &= held - 1) {
        forget_loaded_double(s, std::countr_zero(held));
    }
}

/// Forgets every value that loads and runs left for the runs after them.
void forget_kept_doubles(const DisasContext* s) {
    forget_loaded_doubles(s);
    for (uint32_t held = s->held_doubles.held; held != 0; held &= held - 1) {
        forget_held_double(s, std::countr_zero(held));
    }
    s->held_doubles.flags_set = false;
}

/// Whether the instruction leaves every D register and the block's course as they were, apart from the D registers
/// that it loads through a64_write_loaded_fp(), and sets no label: loads of D registers at an immediate offset
/// (LDR, LDUR, and LDP and LDNP in every indexing) and ADD and SUB of an immediate.
bool keeps_loaded_doubles(uint32_t insn) {
    return (insn & 0xffc00000) == 0xfd400000 || (insn & 0xffe00c00) == 0xfc400000 ||
           (insn & 0xfe400000) == 0x6c400000 || (insn & 0x1f800000) == 0x11000000;
}

/// The same, or a store of D registers at an immediate offset (STR, STUR, and STP and STNP in every indexing), which
/// writes none: what the values that runs leave in vector registers outlast.
bool keeps_held_doubles(uint32_t insn) {
    return keeps_loaded_doubles(insn) || (insn & 0xffc00000) == 0xfd000000 || (insn & 0xffe00c00) == 0xfc000000 ||
           (insn & 0xfe400000) == 0x6c000000;
}

/// The D registers that such an instruction writes, by bit: those that it loads.
uint32_t loaded_doubles_of(uint32_t insn) {
    if ((insn & 0xfe400000) == 0x6c400000) {
        return 1u << (insn & 31) | 1u << (insn >> 10 & 31);
    }
    const bool single = (insn & 0xffc00000) == 0xfd400000 || (insn & 0xffe00c00) == 0xfc400000;
    return single ? 1u << (insn & 31) : 0;
}

/// Reads ahead of a run that ends before `pc`, for the operations of the runs after it that the values it leaves in
/// vector registers may last until: through the instructions that keep them, on the block's page, within the
/// instructions that the block may still take.
void plan_later_runs(const DisasContext* s, DisasContext::DoubleRun& run, uint64_t pc) {
    const int room = s->max_insns - s->num_insns + 1 - int(run.planned.size());
    for (int taken = 0; taken < room && ((pc ^ s->pc_first) & TARGET_PAGE_MASK) == 0; taken++, pc += 4) {
        const uint32_t insn = load_le<uint32_t>(s->host_addr[0] + static_cast<ptrdiff_t>(pc - s->pc_first));
        if (const auto op = double_run_op(insn)) {
            if (run.later.full()) {
                return;
            }
            run.later.push_back(*op);
            continue;
        }
        if (!keeps_held_doubles(insn)) {
            return;
        }
        for (uint32_t loaded = loaded_doubles_of(insn); loaded != 0; loaded &= loaded - 1) {
            if (run.later.full()) {
                return;
            }
            // It reads no register.
            run.later.push_back({uint8_t(FloatArith::count), uint8_t(std::countr_zero(loaded)), 32, 32, false});
        }
    }
}

/// Whether the instruction is an FCMP or FCMPE with zero of a D register whose value the main line keeps from a run,
/// which showed it normal: such a comparison raises nothing and needs no label, and keeps the values that runs leave
/// (see trans_FCMP()).
bool compares_held_normal(const DisasContext* s, uint32_t insn) {
    if ((insn & 0xfffffc1f) != 0x1e602008 && (insn & 0xfffffc1f) != 0x1e602018) {
        return false;
    }
    const unsigned reg = insn >> 5 & 31;
    return (s->held_doubles.held >> reg & 1) && s->held_doubles.bound[reg].kind == DisasContext::DoubleBound::normal;
}

bool can_run_doubles() {
    return tcg_can_emit_vecop_list({TCGOpcode::float_run_range}, TCG_TYPE_V128, MO_32) &&
           tcg_can_emit_vecop_list({TCGOpcode::float_arith_vec, TCGOpcode::float_host_vec}, TCG_TYPE_V64, MO_64);
}

/// Opens a run at the instruction being translated, whose operation is `first`, if the instructions after it in the
/// block make one.
bool start_double_run(DisasContext* s, const DisasContext::DoubleRun::Op& first) {
    if (s->tb->page_addr[0] == TB_NO_PAGE || s->fp_excp_el != 0 || s->sme_trap_nonstreaming || s->ss_active ||
        !can_run_doubles()) {
        return false;
    }
    DisasContext::DoubleRun& run = s->double_run;
    run = {};
    run.planned.push_back(first);
    uint32_t written = 1u << first.rd;
    const size_t room = size_t(std::min(DisasContext::DoubleRun::MAX_OPS, s->max_insns - s->num_insns + 1));
    for (uint64_t pc = s->pc_curr + 4; run.planned.size() < room && ((pc ^ s->pc_first) & TARGET_PAGE_MASK) == 0;
         pc += 4) {
        const auto next = double_run_op(load_le<uint32_t>(s->host_addr[0] + static_cast<ptrdiff_t>(pc - s->pc_first)));
        if (!next || std::popcount(written | 1u << next->rd) > RUN_MAX_WRITTEN) {
            break;
        }
        written |= 1u << next->rd;
        run.planned.push_back(*next);
    }
    const int count = int(run.planned.size());
    if (count < 2) {
        run = {};
        return false;
    }
    plan_later_runs(s, run, s->pc_curr + 4 * uint64_t(count));
    run.left = count;
    run.next_pc = s->pc_curr;
    run.alone = gen_new_label();
    // The variant that tests the results has no way with those tests to go to.
    run.again = s->double_results_tested ? run.alone : gen_new_label();
    run.pc_save = s->pc_save;
    run.high_cleared = s->high_cleared;
    run.exit_pc = s->pc_curr + 4 * uint64_t(count);
    // A region's side exits may become blocks of the region, which a way one operation at a time cannot go on to: it
    // leaves the region by a jump of its own instead, so that the main line keeps the run's results in vector
    // registers for the runs after it.
    if (!s->double_run_tails.full()) {
        run.exit = s->region ? run.again : translator_side_exit(s, run.exit_pc - 4, run.exit_pc, s->pc_save);
        run.again->leaves_block = run.alone->leaves_block = run.exit != nullptr;
    }
    // Without the flags, every result needs its own test of exactness: the run goes one operation at a time at once.
    // Only a write of the status clears them, and none comes between the runs whose values the main line keeps.
    if (!s->held_doubles.flags_set) {
        tcg_gen_float_flags_branch(offsetof(ARMCPUState, vfp.fp_status), run.alone);
    }
    // A probe counts the runs that test their operands, where it can end its count by a way off the main line.
    if (run.exit && (s->tb->variant & VARIANT_PROBE)) {
        run.probed = gen_new_label();
        run.probed->leaves_block = true;
        if (!translator_count_guess(s, A64_VARIANT_RESULTS_TESTED, run.probed)) {
            run.probed = nullptr;
        }
    }
    return true;
}

/// The value of a D register in the run: its last result, what an earlier run left in a vector register, what a
/// load just before the run wrote, or the register file's.
TCGv_vec run_value(DisasContext* s, int reg) {
    TCGv_vec& value = s->double_run.value[reg];
    DisasContext::HeldDoubles& held = s->held_doubles;
    if (!value && (held.held >> reg & 1)) {
        value = held.value[reg];
        s->double_run.bound[reg] = held.bound[reg];
        held.held &= ~(1u << reg);
    } else if (!value && (s->loaded_doubles.in_vector >> reg & 1)) {
        // The run takes the load's vector register as it is: its low 64 bits are the double.
        DisasContext::LoadedDoubles& loaded = s->loaded_doubles;
        s->double_run.bound[reg] = {};
        value = loaded.vector[reg];
        loaded.held &= ~(1u << reg);
        loaded.in_vector &= ~(1u << reg);
    } else if (!value) {
        s->double_run.bound[reg] = {};
        value = tcg_temp_new_lasting_vec(TCG_TYPE_V64);
        if (s->loaded_doubles.held >> reg & 1) {
            tcg_gen_dup_i64_vec(MO_64, value, s->loaded_doubles.value[reg]);
        } else {
            tcg_gen_ld_vec(value, cpu_env, vec_full_reg_offset(reg));
        }
    }
    return value;
}

/// The exponents' test of `a` and `b` into the run's range of `window`.
void add_to_run_range(DisasContext::DoubleRun& run, RunWindow window, TCGv_vec a, TCGv_vec b) {
    const RunWindowInfo& info = RUN_WINDOWS[window];
    const TCGv_vec operand = tcg_constant_vec(TCG_TYPE_V128, MO_32, info.operand);
    TCGv_vec& range = run.range[window];
    const bool first = !range;
    if (first) {
        range = tcg_temp_new_lasting_vec(TCG_TYPE_V128);
    }
    tcg_gen_float_run_range(range, a, b, operand, first, info.with_sign, info.masked);
}

/// Takes a value that waits for a pair out of the window, freed where the run no longer holds it.
void take_unpaired(DisasContext::DoubleRun& run, int window) {
    if (run.unpaired_gone >> window & 1) {
        tcg_temp_free(run.unpaired[window]);
    }
    run.unpaired[window] = {};
    run.unpaired_gone &= ~(1u << window);
}

/// Tests `value` in `window`: values join a window's test two at a time.
void add_to_run_window(DisasContext::DoubleRun& run, RunWindow window, TCGv_vec value) {
    if (run.unpaired[window]) {
        add_to_run_range(run, window, run.unpaired[window], value);
        take_unpaired(run, window);
    } else {
        run.unpaired[window] = value;
    }
}

/// Frees a value that the run held, once the test that waits for it has it.
void free_run_value(DisasContext::DoubleRun& run, TCGv_vec value) {
    for (int window = 0; window < WINDOW_COUNT; window++) {
        if (run.unpaired[window] == value) {
            run.unpaired_gone |= 1u << window;
            return;
        }
    }
    tcg_temp_free(value);
}

/// Tests alone the values that wait for a pair.
void pair_unpaired(DisasContext::DoubleRun& run) {
    for (int window = 0; window < WINDOW_COUNT; window++) {
        if (run.unpaired[window]) {
            add_to_run_range(run, RunWindow(window), run.unpaired[window], run.unpaired[window]);
            take_unpaired(run, window);
        }
    }
}

bool multiplies(FloatArith kind) {
    return kind == FloatArith::product || kind == FloatArith::quotient || kind == FloatArith::square_root;
}

/// What is known of the result of `kind` from what is known of its operands, before any test of it. `square` where
/// both operands are one value. Rounding to nearest cannot take a result past a power of two that bounds its exact
/// value, so each range holds the rounded result too.
DoubleBound bound_of(FloatArith kind, const DoubleBound& x, const DoubleBound& y, bool square) {
    const bool normal = x.kind == DoubleBound::normal && y.kind == DoubleBound::normal;
    const bool nonnegative = normal && x.nonnegative && y.nonnegative;
    switch (kind) {
    case FloatArith::product:
        // From 2^(x.lo + y.lo) up to below 2^(x.hi + 1 + y.hi + 1).
        if (normal) {
            return {DoubleBound::normal, square || nonnegative, int16_t(x.lo + y.lo), int16_t(x.hi + y.hi + 2)};
        }
        break;
    case FloatArith::quotient:
        // Above 2^x.lo / 2^(y.hi + 1), below 2^(x.hi + 1) / 2^y.lo.
        if (normal) {
            return {DoubleBound::normal, nonnegative, int16_t(x.lo - y.hi - 1), int16_t(x.hi - y.lo + 1)};
        }
        break;
    case FloatArith::square_root:
        // At least 2^(x.lo / 2), below 2^((x.hi + 1) / 2); a negative operand gives a NaN.
        if (x.kind == DoubleBound::normal && x.nonnegative) {
            return {DoubleBound::normal, true, int16_t(x.lo >> 1), int16_t((x.hi + 2) >> 1)};
        }
        break;
    default:
        // At most twice the larger operand in magnitude, and at least the larger where both are positive.
        if (x.kind != DoubleBound::unknown && y.kind != DoubleBound::unknown) {
            const auto hi = int16_t(std::max(x.hi, y.hi) + 1);
            if (kind == FloatArith::sum && nonnegative) {
                return {DoubleBound::normal, true, std::max(x.lo, y.lo), hi};
            }
            return {DoubleBound::finite, false, 0, hi};
        }
        break;
    }
    return {};
}

/// Whether a result of `kind` so bounded is one that its own test would take: it raises nothing that the run's
/// start has not found raised already.
bool needs_no_test(FloatArith kind, const DoubleBound& bound) {
    if (multiplies(kind)) {
        return bound.kind == DoubleBound::normal && bound.lo >= LOWEST_TAKEN && bound.hi <= HIGHEST_TAKEN;
    }
    return bound.kind != DoubleBound::unknown && bound.hi <= HIGHEST_TAKEN;
}

/// How the value that a D register holds at some point is read by the operations from there on, before one writes
/// it again: by a product, quotient or square root (the first of those that reads it being a square root, or not);
/// only by sums and differences; or not at all.
enum class LaterRead : uint8_t { none, added, multiplied, rooted };

LaterRead read_by(std::span<const DisasContext::DoubleRun::Op> ops, int reg) {
    LaterRead so_far = LaterRead::none;
    for (const DisasContext::DoubleRun::Op& op : ops) {
        if (op.rn == reg || op.rm == reg) {
            if (multiplies(FloatArith(op.kind))) {
                return FloatArith(op.kind) == FloatArith::square_root ? LaterRead::rooted : LaterRead::multiplied;
            }
            so_far = LaterRead::added;
        }
        if (op.rd == reg) {
            break;
        }
    }
    return so_far;
}

/// Whether the value that `reg` holds after the run's operation `from - 1` is read by a product, quotient or square
/// root of the run, or of the runs after it in the block, before it is written again.
bool read_by_multiplication(const DisasContext::DoubleRun& run, int reg, size_t from) {
    const auto planned = std::span(run.planned).subspan(std::min(from, run.planned.size()));
    const auto multiplied = [](LaterRead read) { return read == LaterRead::multiplied || read == LaterRead::rooted; };
    if (multiplied(read_by(planned, reg))) {
        return true;
    }
    if (std::ranges::any_of(planned, [reg](const auto& op) { return op.rd == reg; })) {
        return false;
    }
    return multiplied(read_by(run.later, reg));
}

DoubleBound tested_bound(RunWindow window, const DoubleBound& known) {
    DoubleBound bound = RUN_WINDOWS[window].bound;
    if (bound.kind == DoubleBound::normal && known.kind == DoubleBound::normal) {
        bound.nonnegative = bound.nonnegative || known.nonnegative;
        bound.lo = std::max(bound.lo, known.lo);
        bound.hi = std::min(bound.hi, known.hi);
    }
    return bound;
}

/// Tests the operands of `op` that come from outside the run where that spares its result a test of its own, and
/// says what is known of the result then.
DoubleBound test_operands(DisasContext::DoubleRun& run, const DisasContext::DoubleRun::Op& op) {
    const auto kind = FloatArith(op.kind);
    const bool square = op.rn == op.rm;
    DoubleBound& x = run.bound[op.rn];
    DoubleBound& y = run.bound[op.rm];
    const DoubleBound result = bound_of(kind, x, y, square);
    if (needs_no_test(kind, result)) {
        return result;
    }
    if (kind == FloatArith::square_root) {
        // Only a positive operand bounds the root.
        if (run.computed >> op.rn & 1) {
            return result;
        }
        add_to_run_window(run, WINDOW_POSITIVE, run.value[op.rn]);
        x = tested_bound(WINDOW_POSITIVE, x);
        return bound_of(kind, x, x, true);
    }
    // The window that an operand would be tested in, where it comes from outside the run and its test could help.
    const auto window_for = [&](int reg, const DoubleBound& known, bool wide_too) -> std::optional<RunWindow> {
        if (run.computed >> reg & 1) {
            return std::nullopt;
        }
        if (multiplies(kind) || (op.rd != reg && read_by_multiplication(run, reg, run.ops.size() + 1))) {
            const DoubleBound& factor = RUN_WINDOWS[WINDOW_FACTOR].bound;
            const bool within = known.kind == DoubleBound::normal && known.lo >= factor.lo && known.hi <= factor.hi;
            return known.kind != DoubleBound::normal || (wide_too && !within) ? std::optional(WINDOW_FACTOR)
                                                                              : std::nullopt;
        }
        return known.kind == DoubleBound::unknown || (wide_too && known.hi > HIGHEST_ADDEND)
                   ? std::optional(WINDOW_ADDEND)
                   : std::nullopt;
    };
    // First the operands that nothing is known of, then those whose ranges are too wide as well.
    for (const bool wide_too : {false, true}) {
        const std::optional<RunWindow> wx = window_for(op.rn, x, wide_too);
        const std::optional<RunWindow> wy = square ? wx : window_for(op.rm, y, wide_too);
        // A sum of two operands that both need a test is better tested itself.
        if ((!wx && !wy) || (!multiplies(kind) && !square && wx && wy)) {
            continue;
        }
        const DoubleBound tx = wx ? tested_bound(*wx, x) : x;
        const DoubleBound ty = square ? tx : wy ? tested_bound(*wy, y) : y;
        const DoubleBound tried = bound_of(kind, tx, ty, square);
        if (!needs_no_test(kind, tried)) {
            continue;
        }
        if (wx) {
            add_to_run_window(run, *wx, run.value[op.rn]);
            x = tx;
        }
        if (wy && !square) {
            add_to_run_window(run, *wy, run.value[op.rm]);
            y = ty;
        }
        return tried;
    }
    return result;
}

/// Where the run's ways leave the block, the main line after it keeps what its tests showed for the runs after it:
/// a value that one of those takes from before (loaded, in the register file, or left by an earlier run) and would
/// test in a window that this run tests already is tested here instead, beside this run's values, which may spare the
/// later run a window of its own. A value that fails it sends this run its other ways, as its own values would.
void test_for_later_runs(DisasContext* s) {
    DisasContext::DoubleRun& run = s->double_run;
    const auto has_window = [&run](RunWindow window) { return run.range[window] || run.unpaired[window]; };
    for (int reg = 0; reg < 32; reg++) {
        const LaterRead read = read_by(run.later, reg);
        const DoubleBound known = run.value[reg]                    ? run.bound[reg]
                                  : s->held_doubles.held >> reg & 1 ? s->held_doubles.bound[reg]
                                                                    : DoubleBound{};
        // A normal value's range may bound the later results as it is: only those that nothing bounds are tested.
        RunWindow window;
        if (read == LaterRead::multiplied) {
            if (known.kind == DoubleBound::normal) {
                continue;
            }
            window = WINDOW_FACTOR;
        } else if (read == LaterRead::added) {
            if (known.kind != DoubleBound::unknown && known.hi <= HIGHEST_ADDEND) {
                continue;
            }
            window = WINDOW_ADDEND;
        } else {
            continue;
        }
        if (!has_window(window)) {
            continue;
        }
        add_to_run_window(run, window, run_value(s, reg));
        run.bound[reg] = tested_bound(window, known);
    }
}

void add_to_double_run(DisasContext* s, const DisasContext::DoubleRun::Op& op) {
    DisasContext::DoubleRun& run = s->double_run;
    assert(run.left > 0 && run.next_pc == s->pc_curr);
    const auto kind = FloatArith(op.kind);
    const TCGv_vec x = run_value(s, op.rn), y = op.rm == op.rn ? x : run_value(s, op.rm);
    DoubleBound bound = s->double_results_tested ? bound_of(kind, run.bound[op.rn], run.bound[op.rm], op.rn == op.rm)
                                                 : test_operands(run, op);
    const TCGv_vec result = tcg_temp_new_lasting_vec(TCG_TYPE_V64);
    tcg_gen_float_host_vec(kind, result, x, y);

    // A result that its operands do not bound is tested itself, and so is one that a later product, quotient or square
    // root needs bounded, where it is not; in the variant that tests results, as a result.
    const bool factor = !s->double_results_tested && read_by_multiplication(run, op.rd, run.ops.size() + 1);
    if (!needs_no_test(kind, bound) || (factor && bound.kind != DoubleBound::normal)) {
        const RunWindow window = factor ? WINDOW_FACTOR : WINDOW_RESULT;
        add_to_run_window(run, window, result);
        bound = tested_bound(window, bound);
    }
    if (op.negate) {
        tcg_gen_xor_vec(MO_64, result, result, tcg_constant_vec_like(result, MO_64, INT64_MIN));
        bound.nonnegative = false;
    }
    if (run.value[op.rd]) {
        free_run_value(run, run.value[op.rd]);
    }
    // What was kept of the register before is out of date now.
    forget_loaded_double(s, op.rd);
    forget_held_double(s, op.rd);
    run.value[op.rd] = result;
    run.bound[op.rd] = bound;
    run.written |= 1u << op.rd;
    run.computed |= 1u << op.rd;
    run.ops.push_back(op);
    run.next_pc += 4;
    if (--run.left == 0) {
        a64_end_double_run(s);
    }
}

/// Where a run's tests of its operands fail, it is done again from the register file on the host's unit with a test
/// of each result in the window of results, as float_arith takes them: operands beyond the windows of factors and
/// addends then cost that, and only a result that is itself tiny, huge or not a number takes the way one operation at
/// a time, at `alone`. Writes the results where they pass.
void gen_run_with_result_tests(DisasContext* s, std::span<const DisasContext::DoubleRun::Op> ops, TCGLabel* alone) {
    // Where that happens often, the block is better translated again as the variant that tests results at once.
    translator_count_miss(s, A64_VARIANT_RESULTS_TESTED);
    TCGv_vec value[32] = {};
    uint32_t written = 0;
    const auto operand = [&](int reg) {
        if (!value[reg]) {
            value[reg] = tcg_temp_new_vec(TCG_TYPE_V64);
            tcg_gen_ld_vec(value[reg], cpu_env, vec_full_reg_offset(reg));
        }
        return value[reg];
    };
    const RunWindowInfo& window = RUN_WINDOWS[WINDOW_RESULT];
    const TCGv_vec bias = tcg_constant_vec(TCG_TYPE_V128, MO_32, window.operand);
    const TCGv_vec range = tcg_temp_new_vec(TCG_TYPE_V128);
    TCGv_vec unpaired{};
    bool first = true;
    const auto test = [&](TCGv_vec a, TCGv_vec b) {
        tcg_gen_float_run_range(range, a, b, bias, first);
        first = false;
    };
    for (const DisasContext::DoubleRun::Op& op : ops) {
        const TCGv_vec x = operand(op.rn), y = op.rm == op.rn ? x : operand(op.rm);
        const TCGv_vec result = tcg_temp_new_vec(TCG_TYPE_V64);
        tcg_gen_float_host_vec(FloatArith(op.kind), result, x, y);
        if (unpaired) {
            test(unpaired, result);
            unpaired = {};
        } else {
            unpaired = result;
        }
        if (op.negate) {
            tcg_gen_xor_vec(MO_64, result, result, tcg_constant_vec_like(result, MO_64, INT64_MIN));
        }
        value[op.rd] = result;
        written |= 1u << op.rd;
    }
    if (unpaired) {
        test(unpaired, unpaired);
    }
    const TCGv_i32 failed = tcg_temp_new_i32();
    tcg_gen_float_run_test(failed, range, run_limit(WINDOW_RESULT));
    tcg_gen_brcondi_i32(TCG_COND_NE, failed, 0, alone);
    for (int reg = 0; reg < 32; reg++) {
        if (written >> reg & 1) {
            tcg_gen_st_vec(value[reg], cpu_env, vec_full_reg_offset(reg));
            a64_clear_vec_high(s, reg, false);
        }
    }
}

/// Whether D register `reg`'s bytes above its low 8 may not be zero, as far as the block knows.
bool high_needs_clearing(const DisasContext* s, int reg) {
    return !s->high_cleared_kept || !(s->high_cleared >> reg & 1);
}

/// Writes `vector`, a double with zeros above it, to D register `reg` with one store that clears the rest of the
/// register too, and notes the clear where the block keeps such notes.
void store_clearing_high(const DisasContext* s, int reg, TCGv_vec vector) {
    const uint32_t offset = vec_full_reg_offset(reg);
    tcg_gen_st_vec(vector, cpu_env, offset);
    if (s->vl > 16) {
        tcg_gen_gvec_mov(MO_64, offset, offset, 16, s->vl);
    }
    if (s->high_cleared_kept) {
        s->high_cleared |= 1u << reg;
    } else {
        s->high_cleared &= ~(1u << reg);
    }
}

/// Notes that the value that a load wrote to D register `reg` is in `vector`, for a run after it to take.
void note_loaded_vector(const DisasContext* s, int reg, TCGv_vec vector) {
    DisasContext::LoadedDoubles& loaded = s->loaded_doubles;
    loaded.vector[reg] = vector;
    loaded.held |= 1u << reg;
    loaded.in_vector |= 1u << reg;
}

}  // namespace

bool a64_gen_double_inline(DisasContext* s, FloatArith kind, int rd, int rn, int rm, bool negate) {
    if (kind == FloatArith::count || !s->fp_host_modes || tcg_ctx->plugin_insn) {
        return false;
    }
    if (!fp_access_check(s)) {
        return true;
    }
    const DisasContext::DoubleRun::Op op{uint8_t(kind), uint8_t(rd), uint8_t(rn), uint8_t(rm), negate};
    if (s->double_run.left || start_double_run(s, op)) {
        add_to_double_run(s, op);
        return true;
    }
    forget_loaded_double(s, rd);
    forget_held_double(s, rd);
    const TCGv_ptr status = fpstatus_ptr_for(MO_64);
    if (tcg_can_emit_vecop_list({TCGOpcode::float_arith_vec}, TCG_TYPE_V64, MO_64)) {
        gen_double_op(s, kind, rd, rn, rm, negate, status);
        return true;
    }
    const TCGv_i64 x = read_fp_reg(rn, MO_64), y = rm == rn ? x : read_fp_reg(rm, MO_64);
    const TCGv_i64 result = tcg_temp_new_i64();
    tcg_gen_float_arith_f64(kind, result, x, y, status);
    // Negation only flips the sign, also that of a NaN.
    tcg_gen_xori_i64(result, result, negate ? INT64_MIN : 0);
    write_fp_dreg(s, rd, result);
    return true;
}

void a64_write_loaded_fp(const DisasContext* s, int reg, TCGv_i64 value) {
    forget_held_double(s, reg);
    forget_loaded_double(s, reg);
    if (!s->fp_host_modes || tcg_ctx->plugin_insn) {
        write_fp_dreg(s, reg, value);
        return;
    }
    if (high_needs_clearing(s, reg)) {
        // The value goes to a vector register with zeros above it, which one store writes to the register file with
        // the clear, and which a run after the load takes as it is.
        const TCGv_vec vector = tcg_temp_new_lasting_vec(TCG_TYPE_V128);
        tcg_gen_extu_i64_vec(vector, value);
        store_clearing_high(s, reg, vector);
        note_loaded_vector(s, reg, vector);
        return;
    }
    write_fp_dreg(s, reg, value);
    // The load's own temporary ends with the instruction.
    DisasContext::LoadedDoubles& loaded = s->loaded_doubles;
    loaded.value[reg] = tcg_temp_new_lasting_i64();
    tcg_gen_mov_i64(loaded.value[reg], value);
    loaded.held |= 1u << reg;
}

bool a64_loads_fp_into_vector(const DisasContext* s, MemOp memop) {
    return s->fp_host_modes && !tcg_ctx->plugin_insn && tcg_can_load_vec(memop);
}

void a64_write_loaded_fp_vec(const DisasContext* s, int reg, TCGv_vec vector) {
    forget_held_double(s, reg);
    forget_loaded_double(s, reg);
    if (high_needs_clearing(s, reg)) {
        store_clearing_high(s, reg, vector);
    } else {
        // The rest of the register is zero already.
        tcg_gen_stl_vec(vector, cpu_env, vec_full_reg_offset(reg), TCG_TYPE_V64);
    }
    note_loaded_vector(s, reg, vector);
}

std::optional<TCGv_vec> a64_fp_value_in_vector(const DisasContext* s, int reg, MemOp memop) {
    if (!s->fp_host_modes || tcg_ctx->plugin_insn || !tcg_can_store_vec(memop)) {
        return std::nullopt;
    }
    if (s->held_doubles.held >> reg & 1) {
        return s->held_doubles.value[reg];
    }
    if (s->loaded_doubles.in_vector >> reg & 1) {
        return s->loaded_doubles.vector[reg];
    }
    return std::nullopt;
}

void a64_end_double_run(DisasContext* s) {
    DisasContext::DoubleRun& run = s->double_run;
    if (run.ops.empty()) {
        forget_kept_doubles(s);
        return;
    }
    TCGLabel* again = run.again;
    if (run.exit && !s->double_results_tested && run.ops.size() == run.planned.size()) {
        test_for_later_runs(s);
    }
    pair_unpaired(run);
    FixedVector<RunWindow, WINDOW_COUNT> tested;
    for (int window = 0; window < WINDOW_COUNT; window++) {
        if (run.range[window]) {
            tested.push_back(RunWindow(window));
        }
    }
    for (size_t i = 0; i < tested.size(); i += 2) {
        const TCGv_i32 failed = tcg_temp_new_i32();
        const RunWindow first = tested[i];
        if (i + 1 < tested.size()) {
            const RunWindow second = tested[i + 1];
            tcg_gen_float_run_test(failed, run.range[first], run_limit(first), run.range[second], run_limit(second));
        } else {
            tcg_gen_float_run_test(failed, run.range[first], run_limit(first));
        }
        tcg_gen_brcondi_i32(TCG_COND_NE, failed, 0, again);
    }
    for (const RunWindow window : tested) {
        tcg_temp_free(run.range[window]);
    }
    for (int reg = 0; reg < 32; reg++) {
        if (run.written >> reg & 1) {
            tcg_gen_st_vec(run.value[reg], cpu_env, vec_full_reg_offset(reg));
            a64_clear_vec_high(s, reg, false);
        }
    }

    if (run.exit) {
        // The main line goes on from the results, which the vector registers keep for the runs after it.
        s->double_run_tails.push_back(
            {again, run.alone, run.probed, run.exit, run.next_pc - 4, run.next_pc, run.exit_pc, run.pc_save, run.ops});
        DisasContext::HeldDoubles& held = s->held_doubles;
        for (int reg = 0; reg < 32; reg++) {
            if (run.value[reg]) {
                assert(!(held.held >> reg & 1));
                held.value[reg] = run.value[reg];
                held.bound[reg] = run.bound[reg];
                held.held |= 1u << reg;
            }
        }
        // Its ways all leave, so the main line after it has passed its test of the flags.
        held.flags_set = true;
        run = {};
        return;
    }

    TCGLabel* done = gen_new_label();
    tcg_gen_br(done);
    // The other ways come from before the stores: what they cleared is not cleared there.
    const uint32_t cleared_after = s->high_cleared;
    uint32_t cleared_again = ~0u;
    if (again != run.alone) {
        s->high_cleared = run.high_cleared;
        gen_set_label(again);
        gen_run_with_result_tests(s, run.ops, run.alone);
        cleared_again = s->high_cleared;
        tcg_gen_br(done);
    }
    s->high_cleared = run.high_cleared;
    gen_set_label(run.alone);
    const TCGv_ptr status = fpstatus_ptr_for(MO_64);
    for (const DisasContext::DoubleRun::Op& op : run.ops) {
        gen_double_op(s, FloatArith(op.kind), op.rd, op.rn, op.rm, op.negate, status);
    }
    gen_set_label(done);
    s->high_cleared &= cleared_after & cleared_again;

    for (const TCGv_vec value : run.value) {
        if (value) {
            tcg_temp_free(value);
        }
    }
    forget_kept_doubles(s);
    run = {};
}

void a64_end_double_run_before(DisasContext* s, uint32_t insn) {
    if (s->double_run.left && (s->double_run.next_pc != s->pc_curr || !double_run_op(insn))) {
        a64_end_double_run(s);
    }
    // A B.cond that such a comparison settled is a branch that the block runs on through, or no branch at all.
    const bool compares = compares_held_normal(s, insn) ||
                          ((insn & 0xff000010) == 0x54000000 && a64_settled_condition(s, int(insn & 15)));
    // Settled flags are for the instruction just after the comparison alone.
    if (s->pc_curr != s->nzcv_settled_pc) {
        s->nzcv_settled_pc = 0;
    }
    if (!s->double_run.left && !double_run_op(insn)) {
        if (!keeps_held_doubles(insn) && !compares) {
            forget_kept_doubles(s);
        } else if (!keeps_loaded_doubles(insn)) {
            forget_loaded_doubles(s);
        }
    }
    // These write no more of a vector register than its low 8 bytes, so what the main line cleared above them stays
    // cleared; any other instruction may write more, and has each register cleared anew.
    s->high_cleared_kept = s->fp_host_modes && (double_run_op(insn) || keeps_held_doubles(insn) || compares);
    if (!s->high_cleared_kept) {
        s->high_cleared = 0;
    }
}

namespace {

/// Emits the ways of `tail` after the main line. Where `resume` is given, they go on there, at the start of a block of
/// the region that follows them in the code, with the PC global at `resume_state`.
void emit_double_run_tail(DisasContext* s, const DisasContext::DoubleRunTail& tail, TCGLabel* resume,
                          uint64_t resume_state) {
    // Each way leaves for the instruction after the run: the run again with its results' tests by the chained jump,
    // one operation at a time, which is rarer, by it too where it is a side exit of a block or a way of a region, and
    // otherwise through the main loop. In a region that has a start of its blocks there, such as the copy of the code
    // after the run that it translates for these ways, they stay in the region.
    const RegionHead* head = resume ? nullptr : translator_region_head(s, tail.next_pc);
    const auto leave = [&](bool chained) {
        s->pc_curr = tail.last_pc;
        s->pc_save = tail.pc_save;
        if (resume) {
            if (resume_state != s->pc_save) {
                gen_update_pc(s, int64_t(resume_state - s->pc_curr));
            }
            tcg_gen_br(resume);
        } else if (head) {
            gen_region_jump(s, 4, head);
        } else if (tail.next_pc == tail.exit_pc && !s->region) {
            tcg_gen_br(tail.exit);
        } else if (tail.next_pc == tail.exit_pc && (chained || s->region)) {
            gen_goto_tb(s, TB_EXIT_IDX2, 4);
        } else {
            // Or the block ended before the run's last instruction: the exit that it took goes elsewhere.
            gen_update_pc(s, 4);
            tcg_gen_exit_tb(nullptr, 0);
        }
    };
    if (resume) {
        // Then the way one operation at a time holds the region's values in host registers on its way there, as the
        // main line has them where it branches to it: the start's needs are known where liveness comes to that
        // branch, since the start lies after the way. A way back to an earlier start stores them as it leaves the
        // main line instead, so that the main line does not take over the needs that a way back is given.
        tail.alone->leaves_block = false;
    }
    const auto one_at_a_time = [&] {
        gen_set_label(tail.alone);
        const TCGv_ptr status = fpstatus_ptr_for(MO_64);
        for (const DisasContext::DoubleRun::Op& op : tail.ops) {
            gen_double_op(s, FloatArith(op.kind), op.rd, op.rn, op.rm, op.negate, status);
        }
        leave(false);
        s->high_cleared = 0;
    };
    // The start takes its registers from the first way that the code comes to there, which should be the one whose
    // values are in them.
    const bool alone_first = resume && tail.again != tail.alone;
    if (alone_first) {
        one_at_a_time();
    }
    if (tail.probed) {
        // Then the run goes on as where its tests failed, which it has yet to see.
        gen_set_label(tail.probed);
        translator_end_probe(s, A64_VARIANT_RESULTS_TESTED);
    }
    if (tail.again != tail.alone) {
        gen_set_label(tail.again);
        gen_run_with_result_tests(s, tail.ops, tail.alone);
        leave(true);
        s->high_cleared = 0;
    }
    if (!alone_first) {
        one_at_a_time();
    }
}

/// Before the ways of runs are emitted: none of the values that the main line kept for the instructions after them
/// is there, and the ways one operation at a time start from places of the main line that the bits do not describe.
void forget_before_tails(DisasContext* s) {
    forget_kept_doubles(s);
    s->high_cleared_kept = false;
    s->high_cleared = 0;
}

}  // namespace

void a64_emit_double_run_tails(DisasContext* s) {
    forget_before_tails(s);
    for (const DisasContext::DoubleRunTail& tail : s->double_run_tails) {
        emit_double_run_tail(s, tail, nullptr, 0);
    }
    s->double_run_tails.clear();
}

void a64_emit_double_run_tails_resuming(DisasContext* s, uint64_t pc, TCGLabel* resume, uint64_t state) {
    forget_before_tails(s);
    for (const DisasContext::DoubleRunTail& tail : s->double_run_tails) {
        if (tail.next_pc == pc) {
            emit_double_run_tail(s, tail, resume, state);
        }
    }
    s->double_run_tails.erase_if([pc](const DisasContext::DoubleRunTail& tail) { return tail.next_pc == pc; });
}

std::vector<DoubleRunResume> a64_double_run_resumes(const DisasContext* s) {
    std::vector<DoubleRunResume> resumes;
    for (const DisasContext::DoubleRunTail& tail : s->double_run_tails) {
        if (!translator_region_head(s, tail.next_pc) &&
            std::ranges::find(resumes, tail.next_pc, &DoubleRunResume::pc) == resumes.end()) {
            resumes.push_back({tail.next_pc, tail.pc_save});
        }
    }
    return resumes;
}

uint32_t a64_double_arith_written(uint32_t insn) {
    const auto op = double_run_op(insn);
    return op ? 1u << op->rd : 0;
}

bool a64_double_runs_keep_main_line(const ARMCPUState* env) {
    const auto needed = uint16_t(tcg_runtime.float_host_value & tcg_runtime.float_host_mask);
    return (env->vfp.fp_status.exception_flags & needed) == needed;
}

bool a64_double_run_resumes_at(const DisasContext* s, uint64_t pc) {
    return std::ranges::any_of(s->double_run_tails,
                               [pc](const DisasContext::DoubleRunTail& tail) { return tail.next_pc == pc; });
}

void a64_forget_doubles(DisasContext* s) {
    assert(!s->double_run.left);
    forget_kept_doubles(s);
    s->high_cleared_kept = false;
    s->high_cleared = 0;
}

}  // namespace zova
