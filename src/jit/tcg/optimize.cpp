// The optimizer: one forward pass that tracks, for each temporary, a constant value, its copies and its known
// bits, and rewrites the ops that these decide. It forgets everything at a label, and never reorders ops.
//
// A 32-bit value is described as if it were sign-extended to 64 bits. For a vector, the description holds for
// each of its 64-bit units.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/util/assertions.h"
#include "base/util/bitfield.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/op.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {
namespace {

using Opc = TCGOpcode;
using enum TCGOpcode;

constexpr uint64_t ALL_ONES = ~uint64_t{0};

/// The bits from `bit` up.
constexpr uint64_t bits_from(unsigned bit) { return ALL_ONES << bit; }

struct KnownBits {
    uint64_t z_mask = ALL_ONES;  ///< A bit is clear where the value's is known to be zero.
    uint64_t s_mask = 0;         ///< The run of high bits that are known to equal one another.

    static KnownBits of_constant(uint64_t value) { return {value, bits_from(63 - __builtin_clrsbll(value))}; }

    static KnownBits of_extension(unsigned bits, bool is_signed) {
        return is_signed ? KnownBits{ALL_ONES, bits_from(bits - 1)} : KnownBits{bit_mask(0, bits)};
    }

    /// What holds of a value that is one or the other, bit by bit.
    static KnownBits either(KnownBits a, KnownBits b) { return {a.z_mask | b.z_mask, a.s_mask & b.s_mask}; }
};

struct TempOptInfo {
    uint64_t z_mask;  ///< For a constant, its value.
    uint64_t s_mask;
    TCGTempIdx prev_copy, next_copy;  ///< The ring of temporaries that hold the same value.
    bool is_const;
    bool moved;  ///< It took its value from another of the ring by a move.
    // No member has a default: the optimizer's table of them is set only where it meets a temporary.
};

uint64_t swap_bytes(Opc opc, uint64_t x, unsigned flags) {
    const unsigned bits = opc == bswap16 ? 16 : opc == bswap32 ? 32 : 64;
    const uint64_t swapped = __builtin_bswap64(x);
    return flags & TCG_BSWAP_OS ? int64_t(swapped) >> (64 - bits) : swapped >> (64 - bits);
}

template <class U>
U evaluate(Opc opc, U x, U y) {
    constexpr int COUNT_MASK = 8 * sizeof(U) - 1;
    // clang-format off
    switch (opc) {
    case add: return x + y;
    case sub: return x - y;
    case mul: return x * y;
    case neg: return -x;
    case and_: case and_vec:  return x & y;
    case or_:  case or_vec:   return x | y;
    case xor_: case xor_vec:  return x ^ y;
    case andc: case andc_vec: return x & ~y;
    case not_: case not_vec:  return ~x;
    case orc_vec:  return x | ~y;
    case nand_vec: return ~(x & y);
    case nor_vec:  return ~(x | y);
    case eqv_vec:  return ~(x ^ y);
    case shl:  return x << (y & COUNT_MASK);
    case shr:  return x >> (y & COUNT_MASK);
    case sar:  return std::make_signed_t<U>(x) >> (y & COUNT_MASK);
    case rotl: return std::rotl(x, y & COUNT_MASK);
    case rotr: return std::rotr(x, y & COUNT_MASK);
    case clz:  return x ? std::countl_zero(x) : y;
    case ctz:  return x ? std::countr_zero(x) : y;
    case ctpop: return std::popcount(x);
    default:
        fprintf(stderr, "Unrecognized operation %d in do_constant_folding.\n", int(opc));
        tcg_abort();
    }
    // clang-format on
}

uint64_t do_constant_folding(const TCGOp* op, uint64_t x, uint64_t y) {
    return op->type == TCG_TYPE_I32 ? int32_t(evaluate<uint32_t>(op->opc, x, y)) : evaluate<uint64_t>(op->opc, x, y);
}

/// Sign extension keeps both the signed and the unsigned order of 32-bit values.
bool evaluate_cond(TCGCond cond, uint64_t x, uint64_t y) {
    switch (cond) {
    case TCG_COND_EQ: return x == y;
    case TCG_COND_NE: return x != y;
    case TCG_COND_LT: return int64_t(x) < int64_t(y);
    case TCG_COND_GE: return int64_t(x) >= int64_t(y);
    case TCG_COND_LE: return int64_t(x) <= int64_t(y);
    case TCG_COND_GT: return int64_t(x) > int64_t(y);
    case TCG_COND_LTU: return x < y;
    case TCG_COND_GEU: return x >= y;
    case TCG_COND_LEU: return x <= y;
    case TCG_COND_GTU: return x > y;
    // Sign extension keeps a 32-bit AND's zero: a common bit 31 is the only one above.
    case TCG_COND_TSTEQ: return (x & y) == 0;
    case TCG_COND_TSTNE: return (x & y) != 0;
    default: tcg_abort();
    }
}

/// The last N facts of one kind, oldest first: the optimizer keeps a few of each, and a new one pushes out the oldest.
/// The room is in place, since the optimizer runs for every block, and allocating it was a cost of every translation.
template <class Fact, size_t N>
class RecentFacts {
public:
    void push(const Fact& fact) {
        if (count_ == N) {
            std::move(facts_ + 1, facts_ + N, facts_);
            count_--;
        }
        facts_[count_++] = fact;
    }
    template <class Pred>
    void erase_if(Pred pred) {
        count_ = size_t(std::remove_if(begin(), end(), pred) - begin());
    }
    void clear() { count_ = 0; }
    bool empty() const { return count_ == 0; }
    const Fact* begin() const { return facts_; }
    const Fact* end() const { return facts_ + count_; }
    Fact* begin() { return facts_; }
    Fact* end() { return facts_ + count_; }

private:
    Fact facts_[N];
    size_t count_ = 0;
};

class Optimizer {
public:
    explicit Optimizer(TCGContext* s) : s_(s) {}

    void run() {
        for (TCGOp* op : s_->ops) {
            // An instruction's start has no operands, and every fact outlives it.
            if (op->opc == insn_start) {
                continue;
            }
            for (unsigned i = 0; i < op->nb_args(); i++) {
                meet(op->args[i]);
            }
            for (unsigned i = op->nb_oargs; i < op->nb_args(); i++) {
                op->args[i] = find_better_copy(op->args[i], writes(op, op->args[i]));
            }
            read_below_zero_extension(op);
            follow_step(op);
            // An add reads a shifted value before it writes its result, which may be the value shifted.
            const bool may_add_shifted = op->opc == add;
            const TCGTempIdx first_output = op->args[0];
            for (unsigned i = 0; i < op->nb_oargs; i++) {
                forget_facts_of(op->args[i], !may_add_shifted);
            }
            fold(op);
            if (may_add_shifted && noted_.test(first_output)) {
                forget_shifted(first_output);
                forget_offsets(first_output);
            }
            note_offset(op);
        }
    }

private:
    // The facts of the lists below.

    /// Records that a fact names `a` and `b`, so that a write of either looks through the lists.
    void note(TCGTempIdx a, TCGTempIdx b) {
        noted_.set(a);
        noted_.set(b);
    }

    /// Forgets what the lists hold of `t`, which an op is about to write: of its shifted values and offsets only
    /// where `with_sums`, as an addition reads those before it writes its result.
    void forget_facts_of(TCGTempIdx t, bool with_sums) {
        if (!noted_.test(t)) {
            return;
        }
        forget_held_in(t);
        forget_low_words(t);
        forget_zero_extensions(t);
        forget_masked_counts(t);
        if (with_sums) {
            forget_shifted(t);
            forget_offsets(t);
        }
    }

    void forget_all_facts() {
        held_.clear();
        low_words_.clear();
        zero_extensions_.clear();
        masked_counts_.clear();
        shifted_.clear();
        offsets_.clear();
        noted_ = {};
    }

    // What is known of temporaries.

    void meet(TCGTempIdx t) {
        if (temps_used_.test(t)) {
            return;
        }
        temps_used_.set(t);
        const bool is_const = s_->temps[t].kind == TEMP_CONST;
        const KnownBits known =
            is_const ? KnownBits::of_constant(s_->temps[t].val) : normalize(s_->temps[t].type, KnownBits{});
        info_[t] = {known.z_mask, known.s_mask, t, t, is_const};
    }

    /// Gives a temporary a new value, which is a copy of nothing.
    void redefine(TCGTempIdx t, KnownBits known) {
        TempOptInfo& info = info_[t];
        info_[info.prev_copy].next_copy = info.next_copy;
        info_[info.next_copy].prev_copy = info.prev_copy;
        known = normalize(s_->temps[t].type, known);
        info = {known.z_mask, known.s_mask, t, t, false};
    }

    static KnownBits normalize(TCGType type, KnownBits known) {
        if (type == TCG_TYPE_I32) {
            known = {uint64_t(int32_t(known.z_mask)), known.s_mask | bits_from(31)};
        }
        // Leading zeros equal one another.
        known.s_mask |= ~bit_mask(0, std::bit_width(known.z_mask));
        return known;
    }

    TCGTempIdx constant(TCGType type, uint64_t value) {
        const TCGTempIdx t = tcg_constant_internal(type, type == TCG_TYPE_I32 ? int32_t(value) : value);
        meet(t);
        return t;
    }

    KnownBits bits(TCGTempIdx t) const { return {info_[t].z_mask, info_[t].s_mask}; }
    bool is_const(TCGTempIdx t) const { return info_[t].is_const; }
    uint64_t value(TCGTempIdx t) const { return info_[t].z_mask; }
    bool is(TCGTempIdx t, uint64_t k) const { return is_const(t) && value(t) == k; }
    /// Whether the constant has every bit of the type's width set.
    bool is_all_ones(TCGType type, TCGTempIdx t) const {
        const uint64_t mask = type == TCG_TYPE_I32 ? bit_mask(0, 32) : ALL_ONES;
        return is_const(t) && (value(t) & mask) == mask;
    }

    bool are_copies(TCGTempIdx a, TCGTempIdx b) const {
        TCGTempIdx t = a;
        do {
            if (t == b) {
                return true;
            }
            t = info_[t].next_copy;
        } while (t != a);
        return false;
    }

    /// Prefers constants, then globals, so that the temporaries that were copied to or from them die early; of two
    /// of one kind, the one that a move did not make. A move into a guest register, or into the operand of the flags,
    /// whose value the source still holds, is then read from the source's register, and only stored. An op that
    /// writes over the temporary that it reads (`overwritten`) reads it in place: its source, which lives on, would
    /// have to be copied first.
    TCGTempIdx find_better_copy(TCGTempIdx t, bool overwritten = false) const {
        TCGTempIdx best = t;
        for (TCGTempIdx copy = info_[t].next_copy; copy != t && !s_->temps[best].read_only();
             copy = info_[copy].next_copy) {
            const TCGTempKind kind = s_->temps[copy].kind, best_kind = s_->temps[best].kind;
            if (kind > best_kind || (kind == best_kind && !overwritten && info_[best].moved && !info_[copy].moved)) {
                best = copy;
            }
        }
        return best;
    }

    static bool writes(const TCGOp* op, TCGTempIdx t) {
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            if (op->args[i] == t) {
                return true;
            }
        }
        return false;
    }

    // The ways in which a fold ends.

    /// Keeps the op, with what is known of its first result.
    void finish(TCGOp* op, KnownBits known = {}) {
        if (op->nb_oargs == 1 && normalize(op->type, known).z_mask == 0) {
            return become_const(op, 0);
        }
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            redefine(op->args[i], i == 0 ? known : KnownBits{});
        }
    }

    void become_mov(TCGOp* op, TCGTempIdx source) {
        const TCGTempIdx d = op->args[0];
        if (are_copies(d, source)) {
            return tcg_op_remove(s_, op);
        }
        tcg_op_change(op, op->type <= TCG_TYPE_I64 ? mov : mov_vec);
        op->args[1] = source;
        redefine(d, bits(source));

        // A vector may be moved from a longer one.
        if (s_->temps[d].type == s_->temps[source].type) {
            const TCGTempIdx next = std::exchange(info_[source].next_copy, d);
            info_[next].prev_copy = d;
            info_[d].prev_copy = source;
            info_[d].next_copy = next;
            info_[d].is_const = is_const(source);
            info_[d].moved = true;
        }
    }

    void become_const(TCGOp* op, uint64_t result) { become_mov(op, constant(op->type, result)); }

    void become_double_const(TCGOp* op, __uint128_t result) {
        TCGOp* high = tcg_op_insert_before(s_, op, mov, op->type);
        high->args[0] = op->args[1];
        become_const(high, result >> width(op));
        become_const(op, result);
    }

    /// Turns the op into another with one or two inputs, and folds that.
    void become(TCGOp* op, Opc opc, TCGTempIdx x, TCGTempIdx y = 0) {
        tcg_op_change(op, opc);
        op->args[1] = x;
        op->args[2] = y;
        fold(op);
    }

    void become_not(TCGOp* op, TCGTempIdx x) {
        if (op->type <= TCG_TYPE_I64) {
            become(op, not_, x);
        } else if (host_features.avx512vl) {
            become(op, not_vec, x);
        } else {
            finish(op);
        }
    }

    // Steps that many rules share.

    static unsigned width(const TCGOp* op) { return op->type == TCG_TYPE_I32 ? 32 : 64; }

    /// Puts a constant second or, failing that, the destination first, as the host's two-operand forms like it.
    bool swap_commutative(TCGTempIdx d, TCGTempIdx& x, TCGTempIdx& y) const {
        const bool swap = is_const(x) == is_const(y) ? d == y : is_const(x);
        if (swap) {
            std::swap(x, y);
        }
        return swap;
    }

    /// The inputs of a commutative op, in their better order.
    std::pair<TCGTempIdx, TCGTempIdx> commuted_inputs(TCGOp* op) const {
        swap_commutative(op->args[0], op->args[1], op->args[2]);
        return inputs(op);
    }

    static std::pair<TCGTempIdx, TCGTempIdx> inputs(const TCGOp* op) { return {op->args[1], op->args[2]}; }

    bool all_inputs_const(const TCGOp* op) const {
        for (unsigned i = 0; i < op->nb_iargs; i++) {
            if (!is_const(op->input(i))) {
                return false;
            }
        }
        return true;
    }

    /// Applies `rule` unless the op can simply be evaluated.
    void evaluate_or(TCGOp* op, void (Optimizer::*rule)(TCGOp*)) {
        if (all_inputs_const(op)) {
            become_const(op, do_constant_folding(op, value(op->input(0)), value(op->input(op->nb_iargs - 1))));
        } else {
            (this->*rule)(op);
        }
    }

    /// Puts the comparison of inputs 0 and 1 in its better order, and gives its outcome where that is known.
    std::optional<bool> fold_condition(TCGOp* op) const {
        TCGTempIdx &x = op->input(0), &y = op->input(1);
        if (swap_commutative(0, x, y)) {
            op->consts[0] = tcg_swap_cond(TCGCond(op->consts[0]));
        }
        const auto cond = TCGCond(op->consts[0]);
        if (is_const(x) && is_const(y)) {
            return evaluate_cond(cond, value(x), value(y));
        }
        if (tcg_is_test_cond(cond)) {
            // No bit is common with zero.
            return is(y, 0) ? std::optional<bool>(cond == TCG_COND_TSTEQ) : std::nullopt;
        }
        if (are_copies(x, y)) {
            return evaluate_cond(cond, 0, 0);
        }
        if (is(y, 0) && (cond == TCG_COND_LTU || cond == TCG_COND_GEU)) {
            return cond == TCG_COND_GEU;
        }
        return std::nullopt;
    }

    // The rules.

    void fold_add(TCGOp* op) {
        const auto [x, y] = commuted_inputs(op);
        if (is(y, 0)) {
            return become_mov(op, x);
        }
        note_step(op, x, y);
        if (op->opc == add) {
            if (add_offsets(op, x, y)) {
                return;
            }
            add_shifted_value(op, x, y);
        }
        finish(op);
    }

    void fold_sub(TCGOp* op) {
        const auto [x, y] = inputs(op);
        if (are_copies(x, y)) {
            become_const(op, 0);
        } else if (is(y, 0)) {
            become_mov(op, x);
        } else if (op->opc == sub && is_const(y)) {
            become(op, add, x, constant(op->type, -value(y)));  // The host adds without destroying its input.
        } else if (op->opc == sub && is(x, 0)) {
            become(op, neg, y);
        } else {
            finish(op);
        }
    }

    void fold_mul(TCGOp* op) {
        const auto [x, y] = commuted_inputs(op);
        if (is(y, 0)) {
            become_const(op, 0);
        } else if (is(y, 1)) {
            become_mov(op, x);
        } else {
            finish(op);
        }
    }

    void fold_neg(TCGOp* op) {
        // The zeros below the lowest possible one stay.
        const uint64_t z = bits(op->input(0)).z_mask;
        finish(op, {-(z & -z)});
    }

    void fold_not(TCGOp* op) { finish(op, {ALL_ONES, bits(op->input(0)).s_mask}); }

    void fold_and(TCGOp* op) {
        const auto [x, y] = commuted_inputs(op);
        if (are_copies(x, y) || (is_const(y) && (bits(x).z_mask & ~value(y)) == 0)) {
            return become_mov(op, x);
        }
        finish(op, {bits(x).z_mask & bits(y).z_mask, bits(x).s_mask & bits(y).s_mask});
        if (is_const(y)) {
            note_masked_count(op, x, value(y));
        }
    }

    void fold_or(TCGOp* op) {
        const auto [x, y] = commuted_inputs(op);
        if (is(y, 0) || are_copies(x, y)) {
            become_mov(op, x);
        } else if (is(y, ALL_ONES)) {
            become_mov(op, y);
        } else {
            finish(op, KnownBits::either(bits(x), bits(y)));
        }
    }

    void fold_xor(TCGOp* op) {
        const auto [x, y] = commuted_inputs(op);
        if (are_copies(x, y)) {
            become_const(op, 0);
        } else if (is(y, 0)) {
            become_mov(op, x);
        } else if (is(y, ALL_ONES)) {
            become_not(op, x);
        } else {
            finish(op, KnownBits::either(bits(x), bits(y)));
        }
    }

    void fold_andc(TCGOp* op) {
        const auto [x, y] = inputs(op);
        if (are_copies(x, y)) {
            become_const(op, 0);
        } else if (is_const(y)) {
            become(op, op->opc == andc ? and_ : and_vec, x, constant(op->type, ~value(y)));
        } else if (is(x, ALL_ONES)) {
            become_not(op, y);
        } else {
            finish(op, {bits(x).z_mask, bits(x).s_mask & bits(y).s_mask});
        }
    }

    void fold_orc(TCGOp* op) {
        const auto [x, y] = inputs(op);
        if (are_copies(x, y)) {
            become_const(op, ALL_ONES);
        } else if (is_const(y)) {
            become(op, or_vec, x, constant(op->type, ~value(y)));
        } else if (is(x, 0)) {
            become_not(op, y);
        } else {
            finish(op);
        }
    }

    /// nand, nor and eqv. With a constant they are an or, an and or an xor of inverted operands.
    void fold_inverted_logic(TCGOp* op) {
        const auto [x, y] = commuted_inputs(op);
        if (op->opc == eqv_vec && is_const(y)) {
            become(op, xor_vec, x, constant(op->type, ~value(y)));
        } else if (is(y, op->opc == nand_vec ? ALL_ONES : 0)) {
            become_not(op, x);
        } else {
            finish(op);
        }
    }

    void fold_shift(TCGOp* op) {
        shift_by_unmasked_count(op);
        const auto [x, y] = inputs(op);
        if (is(x, 0) || is(y, 0)) {
            return become_mov(op, x);
        }
        KnownBits known;
        if (is_const(y)) {
            known.z_mask = do_constant_folding(op, bits(x).z_mask, value(y));
        }
        if (op->opc == sar) {
            known.s_mask = int64_t(bits(x).s_mask | bits_from(63)) >> (is_const(y) ? value(y) % width(op) : 0);
        }
        finish(op, known);
        note_shifted(op);
    }

    void fold_count_zeros(TCGOp* op) {
        const auto [x, if_zero] = inputs(op);
        if (is(x, 0)) {
            become_mov(op, if_zero);
        } else if (is_const(x)) {
            become_const(op, do_constant_folding(op, value(x), 0));
        } else {
            finish(op, {bits(if_zero).z_mask | (width(op) - 1)});
        }
    }

    void fold_ctpop(TCGOp* op) { finish(op, {2 * width(op) - 1}); }

    void fold_deposit(TCGOp* op) {
        const auto [x, y] = inputs(op);
        const uint64_t z = deposit64(bits(x).z_mask, op->consts[0], op->consts[1], bits(y).z_mask);
        all_inputs_const(op) ? become_const(op, z) : finish(op, {z});
    }

    void fold_extract(TCGOp* op) {
        const TCGTempIdx x = op->input(0);
        const uint64_t z = extract64(bits(x).z_mask, op->consts[0], op->consts[1]);
        if (is_const(x)) {
            become_const(op, z);
        } else if (op->consts[0] == 0 && z == bits(x).z_mask) {
            become_mov(op, x);
        } else {
            finish(op, {z});
            note_zero_extension(op);
            if (op->consts[0] == 0) {
                note_masked_count(op, x, bit_mask(0, op->consts[1]));
            }
        }
    }

    void fold_sextract(TCGOp* op) {
        const TCGTempIdx x = op->input(0);
        const uint64_t z = sextract64(bits(x).z_mask, op->consts[0], op->consts[1]);
        const uint64_t s = bits_from(op->consts[1] - 1);
        if (is_const(x)) {
            become_const(op, z);
        } else if (op->consts[0] == 0 && (s & ~bits(x).s_mask) == 0) {
            become_mov(op, x);
        } else {
            finish(op, {z, s});
        }
    }

    /// The unsigned double word of two constants.
    __uint128_t double_word(const TCGOp* op, TCGTempIdx lo, TCGTempIdx hi) const {
        return __uint128_t{value(hi)} << width(op) | extract64(value(lo), 0, width(op));
    }

    void fold_extract2(TCGOp* op) {
        const auto [lo, hi] = inputs(op);
        all_inputs_const(op) ? become_const(op, double_word(op, lo, hi) >> op->consts[0]) : finish(op);
    }

    void fold_width_change(TCGOp* op) {
        const TCGTempIdx x = op->input(0);
        const KnownBits known = op->opc == extu_i32_i64 ? KnownBits{uint32_t(bits(x).z_mask)} : bits(x);
        if (is_const(x)) {
            return become_const(op, known.z_mask);
        }
        finish(op, known);
        note_low_word(op);
    }

    void fold_bswap(TCGOp* op) {
        const TCGTempIdx x = op->input(0);
        const unsigned flags = op->consts[0];
        const uint64_t z = swap_bytes(op->opc, bits(x).z_mask, flags);
        if (is_const(x)) {
            become_const(op, z);
        } else {
            finish(op, {flags & (TCG_BSWAP_OZ | TCG_BSWAP_OS) ? z : ALL_ONES});
        }
    }

    void fold_addsub2(TCGOp* op) {
        TCGTempIdx* in = &op->input(0);
        if (all_inputs_const(op)) {
            const __uint128_t a = double_word(op, in[0], in[1]), b = double_word(op, in[2], in[3]);
            return become_double_const(op, op->opc == add2 ? a + b : a - b);
        }
        if (op->opc == add2) {
            swap_commutative(op->args[0], in[0], in[2]);
            swap_commutative(op->args[1], in[1], in[3]);
        }
        finish(op);
    }

    void fold_multiply2(TCGOp* op) {
        swap_commutative(op->args[0], op->input(0), op->input(1));
        if (!all_inputs_const(op)) {
            return finish(op);
        }
        const auto factor = [&](unsigned n) -> __uint128_t {
            const uint64_t k = value(op->input(n));
            return op->opc == muls2 ? __int128_t{int64_t(k)} : __int128_t{extract64(k, 0, width(op))};
        };
        become_double_const(op, factor(0) * factor(1));
    }

    void fold_setcond(TCGOp* op) {
        const std::optional<bool> outcome = fold_condition(op);
        if (outcome) {
            return become_const(op, *outcome);
        }
        if (op->type == TCG_TYPE_I32) {
            compare_low_words(op);
        }
        finish(op, {1});
    }

    void fold_negsetcond(TCGOp* op) {
        const std::optional<bool> outcome = fold_condition(op);
        if (outcome) {
            return become_const(op, *outcome ? ALL_ONES : 0);
        }
        if (op->type == TCG_TYPE_I32) {
            compare_low_words(op);
        }
        finish(op, KnownBits::either(KnownBits::of_constant(0), KnownBits::of_constant(ALL_ONES)));
    }

    void fold_movcond(TCGOp* op) {
        const std::optional<bool> outcome = fold_condition(op);
        TCGTempIdx &if_true = op->input(2), &if_false = op->input(3);
        if (outcome || are_copies(if_true, if_false)) {
            return become_mov(op, outcome.value_or(true) ? if_true : if_false);
        }
        // The host's conditional move overwrites the false value.
        const bool inverted_flag = is(if_true, 0) && (is(if_false, 1) || is_all_ones(op->type, if_false));
        if (inverted_flag || op->args[0] == if_true) {
            std::swap(if_true, if_false);
            op->consts[0] = tcg_invert_cond(TCGCond(op->consts[0]));
        }
        const KnownBits known = KnownBits::either(bits(if_true), bits(if_false));
        if (is(if_true, 1) && is(if_false, 0)) {
            tcg_op_change(op, setcond);
        } else if (is_all_ones(op->type, if_true) && is(if_false, 0) && !tcg_is_test_cond(TCGCond(op->consts[0]))) {
            // A mask of the condition (CSETM) needs neither constant in a register.
            tcg_op_change(op, negsetcond);
        }
        // The host's 32-bit comparison and conditional move read the low words alone.
        if (op->type == TCG_TYPE_I32) {
            compare_low_words(op);
        }
        finish(op, known);
    }

    void fold_brcond(TCGOp* op) {
        const std::optional<bool> taken = fold_condition(op);
        if (taken == false) {
            return tcg_op_remove(s_, op);
        }
        if (taken == true) {
            op->consts[0] = uintptr_t(op->label());
            tcg_op_change(op, br);
        } else {
            if (op->type == TCG_TYPE_I32) {
                compare_low_words(op);
            }
            compare_step_result(op);
        }
        prev_mb_ = nullptr;
    }

    // A step's result. A flag-setting subtraction of a constant (SUBS #1 before B.NE) keeps its operand for the
    // flags, and the branch compares that with the constant: the same test of equality is the result's with zero,
    // which the host's addition has already made. The result may be cut to its low word on the way to its register.

    /// After an addition of a constant: the other holders of the value that it added to.
    void note_step(const TCGOp* op, TCGTempIdx x, TCGTempIdx y) {
        step_ = {};
        if (op->opc != add || !is_const(y)) {
            return;
        }
        TCGTempIdx t = x;
        do {
            if (t != op->args[0] && !is_const(t) && step_.holder_count < Step::MAX_HOLDERS) {
                step_.holders[step_.holder_count++] = t;
            }
            t = info_[t].next_copy;
        } while (t != x);
        step_.op = op;
        step_.result = op->args[0];
        step_.addend = value(y);
    }

    /// Before `op` writes its outputs.
    void follow_step(const TCGOp* op) {
        if (!step_.op || op == step_.op) {
            return;
        }
        if (op->opc == set_label || op->opc == call) {
            step_ = {};
            return;
        }
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            const TCGTempIdx written = op->args[i];
            if (written == step_.result || written == step_.cut) {
                step_ = {};
                return;
            }
            TCGTempIdx* const end = step_.holders + step_.holder_count;
            step_.holder_count = unsigned(std::remove(step_.holders, end, written) - step_.holders);
        }
        // The cut of the result to its low word, which may take the addition over.
        if (op->opc == extract && op->type == TCG_TYPE_I64 && op->consts[0] == 0 && op->consts[1] == 32 &&
            op->input(0) == step_.result && !step_.cut) {
            step_.cut = op->args[0];
        }
    }

    void compare_step_result(TCGOp* op) {
        const auto cond = TCGCond(op->consts[0]);
        TCGTempIdx &x = op->input(0), &y = op->input(1);
        if (!step_.op || !is_const(y) || (cond != TCG_COND_EQ && cond != TCG_COND_NE) ||
            (op->type == TCG_TYPE_I64 && step_.op->type != TCG_TYPE_I64)) {
            return;
        }
        const auto held = [&](TCGTempIdx t) {
            return std::any_of(step_.holders, step_.holders + step_.holder_count,
                               [&](TCGTempIdx holder) { return are_copies(t, holder); });
        };
        const uint64_t mask = op->type == TCG_TYPE_I32 ? 0xffffffffu : ALL_ONES;
        if (!held(x) || ((value(y) + step_.addend) & mask) != 0) {
            return;
        }
        // A 32-bit comparison reads the low word, which the cut keeps.
        x = step_.cut && op->type == TCG_TYPE_I32 ? step_.cut : step_.result;
        y = constant(op->type, 0);
    }

    // Low words. A 32-bit comparison, and a 32-bit selection by one, reads only the low word of its operands'
    // registers, so it may compare and select the 64-bit value that an operand was taken from: the extraction is left
    // without a reader, and a value that stays live after it (a guest register kept for a side exit) is not copied into
    // another register first.

    void note_low_word(TCGOp* op) {
        const TCGTempIdx wide = op->input(0);
        if (op->opc != extrl_i64_i32 || is_const(wide)) {
            return;
        }
        low_words_.push({op->args[0], wide});
        note(op->args[0], wide);
    }

    void forget_low_words(TCGTempIdx t) {
        low_words_.erase_if([t](const LowWord& word) { return word.narrow == t || word.wide == t; });
    }

    void compare_low_words(TCGOp* op) {
        for (unsigned i = op->nb_oargs; i < op->nb_args(); i++) {
            for (const LowWord& word : low_words_) {
                if (word.narrow == op->args[i]) {
                    op->args[i] = word.wide;
                    break;
                }
            }
        }
    }

    // Zero extensions. A 32-bit operation's result is cut down to its low word in 64 bits, and an op that reads no
    // more than that word of it (a narrower extension or mask) and writes its result over the cut may read the
    // uncut value instead: the extension is then left without a reader, as where a guest register's low byte is
    // taken next.

    void note_zero_extension(TCGOp* op) {
        const TCGTempIdx from = op->input(0);
        if (op->type != TCG_TYPE_I64 || op->consts[0] != 0 || op->consts[1] != 32 || op->args[0] == from) {
            return;
        }
        zero_extensions_.push({op->args[0], from});
        note(op->args[0], from);
    }

    void forget_zero_extensions(TCGTempIdx t) {
        zero_extensions_.erase_if([t](const ZeroExtension& z) { return z.result == t || z.from == t; });
    }

    /// Whether the op reads no more than the low word of its first input.
    bool reads_low_word_only(const TCGOp* op) const {
        switch (op->opc) {
        case extract:
        case sextract: return op->type == TCG_TYPE_I64 && op->consts[0] + op->consts[1] <= 32;
        case and_: return op->type == TCG_TYPE_I64 && is_const(op->input(1)) && value(op->input(1)) >> 32 == 0;
        default: return false;
        }
    }

    void read_below_zero_extension(TCGOp* op) {
        if (zero_extensions_.empty() || op->nb_iargs == 0 || !reads_low_word_only(op)) {
            return;
        }
        // Only where the op writes over the cut, which is then left without a reader: elsewhere both would be held.
        for (const ZeroExtension& z : zero_extensions_) {
            if (z.result == op->input(0) && z.result == op->args[0]) {
                op->args[op->nb_oargs] = z.from;
                return;
            }
        }
    }

    // Masked counts. The host's shifts and rotations take their count modulo their width, as the folds here do, so
    // a count masked to the width's bits is shifted by as it was: the mask is then left without a reader where
    // nothing else reads it, as a guest's shift by a register's value needs none.

    void note_masked_count(TCGOp* op, TCGTempIdx from, uint64_t mask) {
        if (is_const(from) || op->args[0] == from || (mask & 31) != 31) {
            return;
        }
        masked_counts_.push({op->args[0], from, op->type, mask});
        note(op->args[0], from);
    }

    void forget_masked_counts(TCGTempIdx t) {
        masked_counts_.erase_if([t](const MaskedCount& m) { return m.result == t || m.from == t; });
    }

    void shift_by_unmasked_count(TCGOp* op) {
        const uint64_t count_bits = width(op) - 1;
        for (const MaskedCount& m : masked_counts_) {
            if (m.result == op->input(1) && m.type == op->type && (m.mask & count_bits) == count_bits) {
                op->args[op->nb_oargs + 1] = m.from;
                return;
            }
        }
    }

    // Shifted values. An add of a value shifted left by 1 to 3 becomes one op that the host computes in a single
    // instruction, as long as the value shifted has not been written since; the shift is then left without a
    // reader when nothing else reads its result.

    void note_shifted(TCGOp* op) {
        const TCGTempIdx from = op->input(0), count = op->input(1);
        if (op->opc != shl || op->args[0] == from || is_const(from) || !is_const(count) || value(count) < 1 ||
            value(count) > 3) {
            return;
        }
        shifted_.push({op->args[0], from, op->type, unsigned(value(count))});
        note(op->args[0], from);
    }

    void forget_shifted(TCGTempIdx t) {
        shifted_.erase_if([t](const Shifted& s) { return s.result == t || s.from == t; });
    }

    void add_shifted_value(TCGOp* op, TCGTempIdx x, TCGTempIdx y) {
        for (const auto& [base, addend] : {std::pair{x, y}, std::pair{y, x}}) {
            if (is_const(base)) {
                continue;  // The add alone takes a constant base as its displacement.
            }
            for (const Shifted& shifted : shifted_) {
                if (shifted.result == addend && shifted.type == op->type) {
                    tcg_op_change(op, add_shifted);
                    op->args[1] = base;
                    op->args[2] = shifted.from;
                    op->consts[0] = shifted.count;
                    return;
                }
            }
        }
    }

    // Offsets. A constant added to a value that is itself another plus a constant, neither written since, is added
    // to that other at once: a page's address and the offset of a symbol in it become one addition, and the first is
    // left without a reader where nothing else reads it.

    void note_offset(TCGOp* op) {
        if (op->opc != add) {
            return;
        }
        const TCGTempIdx from = op->input(0), addend = op->input(1);
        if (op->args[0] == from || is_const(from) || !is_const(addend)) {
            return;
        }
        offsets_.push({op->args[0], from, op->type, value(addend)});
        note(op->args[0], from);
    }

    void forget_offsets(TCGTempIdx t) {
        offsets_.erase_if([t](const Offset& o) { return o.result == t || o.from == t; });
    }

    /// Whether the add became one of the constant's sum with an earlier addend, which is then folded.
    bool add_offsets(TCGOp* op, TCGTempIdx x, TCGTempIdx y) {
        if (!is_const(y)) {
            return false;
        }
        for (const Offset& offset : offsets_) {
            if (offset.result == x && offset.type == op->type) {
                const TCGTempIdx sum = constant(op->type, offset.addend + value(y));
                become(op, add, offset.from, sum);
                return true;
            }
        }
        return false;
    }

    void fold_load(TCGOp* op, MemOp memop) {
        if (op->type >= TCG_TYPE_V64) {
            return finish(op);
        }
        finish(op, KnownBits::of_extension(8 * memop_size(memop), memop & MO_SIGN));
    }

    void fold_dup(TCGOp* op) {
        const TCGTempIdx x = op->input(0);
        is_const(x) ? become_const(op, dup_const(op->vece, value(x))) : finish(op);
    }

    void fold_mb(TCGOp* op) {
        if (prev_mb_) {
            prev_mb_->consts[0] |= op->consts[0];
            tcg_op_remove(s_, op);
        } else {
            prev_mb_ = op;
        }
    }

    void fold_call(TCGOp* op) {
        forget_all_facts();
        if (!(op->helper().flags & (TCG_CALL_NO_READ_GLOBALS | TCG_CALL_NO_WRITE_GLOBALS))) {
            temps_used_.for_each([this](TCGTempIdx t) {
                if (s_->temps[t].kind == TEMP_GLOBAL) {
                    redefine(t, {});
                }
            });
        }
        prev_mb_ = nullptr;
        finish(op);
    }

    // Vectors of the CPU state that temporaries hold: what the block last stored to or loaded from each, while the
    // temporary keeps that value and nothing else has written the memory, so that another load of it is a copy.
    // Stores all stay, so the state is up to date wherever an exception leaves the block.

    struct HeldVector {
        uint64_t offset;
        TCGType type;
        TCGTempIdx temp;
    };

    static unsigned vector_bytes(TCGType type) { return 8u << (type - TCG_TYPE_V64); }

    bool is_state_base(TCGTempIdx base) const { return s_->temps[base].kind == TEMP_FIXED; }

    void forget_held(uint64_t offset, unsigned size) {
        held_.erase_if(
            [&](const HeldVector& h) { return h.offset < offset + size && offset < h.offset + vector_bytes(h.type); });
    }

    void forget_held_in(TCGTempIdx t) {
        held_.erase_if([t](const HeldVector& h) { return h.temp == t; });
    }

    void hold(uint64_t offset, TCGType type, TCGTempIdx temp) {
        held_.push({offset, type, temp});
        note(temp, temp);
    }

    void fold_vector_load(TCGOp* op) {
        const uint64_t offset = op->consts[0];
        if (is_state_base(op->input(0))) {
            for (const HeldVector& h : held_) {
                if (h.offset == offset && h.type == op->type && s_->temps[h.temp].type == op->type) {
                    return become_mov(op, h.temp);
                }
            }
        }
        finish(op);
        if (is_state_base(op->input(0))) {
            hold(offset, op->type, op->args[0]);
        }
    }

    /// Scalar and vector stores. One to memory that is not the CPU state's own may reach any of it.
    void fold_store(TCGOp* op) {
        const TCGTempIdx base = op->input(1);
        if (!is_state_base(base)) {
            held_.clear();
            return finish(op);
        }
        const uint64_t offset = op->consts[0];
        const bool vector = op->opc == st_vec;
        forget_held(offset, vector ? vector_bytes(op->type) : memop_size(MemOp(op->consts[1])));
        if (vector && s_->temps[op->input(0)].type == op->type) {
            hold(offset, op->type, op->input(0));
        }
        finish(op);
    }

    void fold(TCGOp* op) {
        // clang-format off
        switch (op->opc) {
        case mov: case mov_vec:   return become_mov(op, op->input(0));
        case add:                 return evaluate_or(op, &Optimizer::fold_add);
        case add_vec:             return fold_add(op);
        case sub:                 return evaluate_or(op, &Optimizer::fold_sub);
        case sub_vec:             return fold_sub(op);
        case mul:                 return evaluate_or(op, &Optimizer::fold_mul);
        case neg:                 return evaluate_or(op, &Optimizer::fold_neg);
        case not_: case not_vec:  return evaluate_or(op, &Optimizer::fold_not);
        case and_: case and_vec:  return evaluate_or(op, &Optimizer::fold_and);
        case or_:  case or_vec:   return evaluate_or(op, &Optimizer::fold_or);
        case xor_: case xor_vec:  return evaluate_or(op, &Optimizer::fold_xor);
        case andc: case andc_vec: return evaluate_or(op, &Optimizer::fold_andc);
        case orc_vec:             return evaluate_or(op, &Optimizer::fold_orc);
        case nand_vec: case nor_vec: case eqv_vec:
                                  return evaluate_or(op, &Optimizer::fold_inverted_logic);
        case shl: case shr: case sar: case rotl: case rotr:
                                  return evaluate_or(op, &Optimizer::fold_shift);
        case ctpop:               return evaluate_or(op, &Optimizer::fold_ctpop);
        case clz: case ctz:       return fold_count_zeros(op);
        case deposit:             return fold_deposit(op);
        case extract:             return fold_extract(op);
        case sextract:            return fold_sextract(op);
        case extract2:            return fold_extract2(op);
        case ext_i32_i64: case extu_i32_i64: case extrl_i64_i32:
                                  return fold_width_change(op);
        case bswap16: case bswap32: case bswap64:
                                  return fold_bswap(op);
        case add2: case sub2:     return fold_addsub2(op);
        case mulu2: case muls2:   return fold_multiply2(op);
        case setcond:             return fold_setcond(op);
        case negsetcond:          return fold_negsetcond(op);
        case movcond:             return fold_movcond(op);
        case brcond:              return fold_brcond(op);
        case float_flags_branch:
        case countdown_branch:
        case request_branch:
        case return_branch:
        case page_guard_branch:   prev_mb_ = nullptr; return;
        case dup_vec:             return fold_dup(op);
        case mb:                  return fold_mb(op);
        case call:                return fold_call(op);
        case ld:                  return fold_load(op, MemOp(op->consts[1]));
        case ld_vec:              return fold_vector_load(op);
        case st: case st_vec:     return fold_store(op);
        case float_arith: case plugin_cb_start: case plugin_cb_end: case st_masked_vec:
                                  held_.clear(); return finish(op);
        // clang-format on
        case zova_ld: prev_mb_ = nullptr; return fold_load(op, get_memop(op->consts[0]));
        case zova_ld_kept: prev_mb_ = nullptr; return fold_load(op, get_memop(op->consts[0]));
        case zova_ld_pair:
        case zova_ld_pair_kept: prev_mb_ = nullptr; return finish(op);
        case set_label:
            temps_used_ = {};
            forget_all_facts();
            [[fallthrough]];
        case zova_st:
        case zova_st_pair:
        case zova_st_kept:
        case zova_st_pair_kept:
        case goto_tb: prev_mb_ = nullptr; return;
        default: return finish(op);
        }
    }

    TCGContext* const s_;
    TCGOp* prev_mb_ = nullptr;  ///< The last barrier, while no access or branch has followed it.
    /// The last addition of a constant while its result and the value that it added to stay (see note_step()).
    struct Step {
        static constexpr unsigned MAX_HOLDERS = 4;
        const TCGOp* op = nullptr;
        TCGTempIdx result = 0, cut = 0;
        uint64_t addend = 0;
        TCGTempIdx holders[MAX_HOLDERS] = {};
        unsigned holder_count = 0;
    } step_;
    TCGTempSet temps_used_;  ///< The temporaries whose `info_` is valid.
    /// The temporaries that a fact of the lists below has named since they were last cleared: no other is in them.
    TCGTempSet noted_;
    static constexpr size_t MAX_HELD = 16;
    RecentFacts<HeldVector, MAX_HELD> held_;
    /// The 32-bit temporaries that hold the low word of a 64-bit one, while neither is written again.
    struct LowWord {
        TCGTempIdx narrow, wide;
    };
    static constexpr size_t MAX_LOW_WORDS = 8;
    RecentFacts<LowWord, MAX_LOW_WORDS> low_words_;
    /// The temporaries that hold another's low word zero-extended, while neither is written again.
    struct ZeroExtension {
        TCGTempIdx result, from;
    };
    static constexpr size_t MAX_ZERO_EXTENSIONS = 8;
    RecentFacts<ZeroExtension, MAX_ZERO_EXTENSIONS> zero_extensions_;
    /// The temporaries that hold another masked by a constant, while neither is written again.
    struct MaskedCount {
        TCGTempIdx result, from;
        TCGType type;
        uint64_t mask;
    };
    static constexpr size_t MAX_MASKED_COUNTS = 8;
    RecentFacts<MaskedCount, MAX_MASKED_COUNTS> masked_counts_;
    /// The temporaries that hold another shifted left by 1 to 3, while neither is written again.
    struct Shifted {
        TCGTempIdx result, from;
        TCGType type;
        unsigned count;
    };
    static constexpr size_t MAX_SHIFTED = 8;
    RecentFacts<Shifted, MAX_SHIFTED> shifted_;
    /// The temporaries that hold another plus a constant, while neither is written again.
    struct Offset {
        TCGTempIdx result, from;
        TCGType type;
        uint64_t addend;
    };
    static constexpr size_t MAX_OFFSETS = 8;
    RecentFacts<Offset, MAX_OFFSETS> offsets_;
    TempOptInfo info_[TCG_MAX_TEMPS];
};

}  // namespace

void tcg_optimize(TCGContext* s) { Optimizer(s).run(); }

}  // namespace zova
