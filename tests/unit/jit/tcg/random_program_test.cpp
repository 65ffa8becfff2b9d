// Random programs of scalar and vector ops, compiled to host code and run, against a plain evaluator here.
// Each program runs with and without the optimizer, and with the host's optional instructions masked off.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/gvec.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/host_features.h"
#include "tests/unit/jit/tcg/comparisons.h"
#include "tests/unit/support/code_generator.h"
#include "tests/unit/support/host_command.h"

namespace zova {
namespace {

// Ops are listed in tables, each with a callback that emits it and a plain C++ evaluation, and the
// tests compile the emitted code, run it on an Env and compare that with what the evaluation
// gives. The random tests draw whole programs from generators with fixed seeds, so a failure comes
// back on the next run. The tests after them emit one short pattern each and also look at the
// optimized ops or at a disassembly, to see that the intended form was chosen. All of them share
// tcg_ctx and host_features: a test initialises the generator first, and one that changes the
// features holds a FeatureScope. A compiled block must be run before the next is compiled, since
// compile() may start the code buffer again.
constexpr unsigned GLOBALS = 6;
constexpr unsigned TEMPS = 20;  // More than the host has registers, so that values spill.
constexpr unsigned SLICES = 6;
// Also the largest maxsz that the vector tests use, so an op may fill a slice to its last byte
// without reaching the next one. The evaluator's result buffer has this size too.
constexpr unsigned SLICE_BYTES = 256;

// The state that compiled blocks work on: run() passes its address, and the blocks reach the
// members from cpu_env by offsetof. The tests start from Env{}, so a member that nothing sets
// reads as zero, and several checks rely on that for `left`.
struct Env {
    uint64_t globals[GLOBALS];
    uint64_t out[TEMPS];
    // The slices lie one after another without gaps, so slice n starts at offsetof(Env, slices) +
    // n * SLICE_BYTES, which is how the vector tests work out their operands' offsets.
    alignas(32) uint8_t slices[SLICES][SLICE_BYTES];
    uint64_t left;  ///< Set by a block that left through its side exit.
};

// ---------------------------------------------------------------------------------------------------------
// Compiling and running

TCGv_i64 global_regs[GLOBALS];

// The variable exists for the sake of its initialiser, which registers the callback while the
// program's static objects are set up, ahead of the tests' code_generator_init(). The callback
// ties global_regs[i] to Env::globals[i], so that what a test puts in env.globals is what the
// block reads as that global, and the other way round.
[[maybe_unused]] const bool globals_added = code_generator_add_globals([] {
    static const char* const names[GLOBALS] = {"g0", "g1", "g2", "g3", "g4", "g5"};
    for (unsigned i = 0; i < GLOBALS; i++) {
        global_regs[i] = tcg_global_mem_new_i64(cpu_env, offsetof(Env, globals) + 8 * i, names[i]);
    }
});

/// The host code of one block, compiled from what `emit` appends.
struct Compiled {
    // Null when compile() failed; run() checks for that before it jumps. Otherwise this is the
    // address in the executable view of the code buffer, so code that inspects or changes the
    // bytes through the writable view has to convert it.
    const uint8_t* code = nullptr;
    size_t size = 0;
    // This is how many bytes disassemble() hands to the disassembler. compile() sets it equal to
    // `size`.
    size_t instruction_bytes = 0;  ///< The constants that the code loads follow these.
};

/// The emitted bytes, as the host's disassembler reads them.
std::string disassemble(const Compiled& block);

/// The instructions of a listing that work on host registers alone, with no operand in memory.
unsigned register_only_instructions(const std::string& listing) {
    // A listing's line is an address, a colon and a tab, the bytes, another tab, and the
    // instruction. The search goes from one colon and tab to the next, and so passes over the
    // heading, which has none.
    unsigned count = 0;
    for (size_t at = listing.find(":\t"); at != std::string::npos; at = listing.find(":\t", at + 1)) {
        const std::string line = listing.substr(at, listing.find('\n', at) - at);
        // The search starts at 2 to pass the colon and the first tab, so it finds the tab before
        // the mnemonic. A long instruction's bytes continue on a second line that has no such tab,
        // and that line is not counted.
        const size_t tab = line.find('\t', 2);
        // A register shows as a percent sign and a memory operand as a parenthesis. So "add
        // %rbx,%rax" counts, "mov 0x8(%rbp),%rax" does not, and neither does "ret", which names no
        // register.
        if (tab != std::string::npos && line.find('%', tab) != std::string::npos &&
            line.find('(', tab) == std::string::npos) {
            count++;
        }
    }
    return count;
}

/// The size of the code, or a negative number when the block did not fit.
[[gnu::noinline]] int generate(TCGContext* s, TranslationBlock* tb, const std::function<void()>& emit, bool optimize) {
    // Code generation may give up on a block by a jump to jmp_trans, and control then comes back
    // here with a nonzero value. The point must be set before anything is emitted. Nothing is
    // cleaned up by hand after such a jump: the next block begins again with tcg_func_start().
    if (sigsetjmp(s->jmp_trans, 0) != 0) {
        return TCG_BLOCK_TOO_LARGE;
    }
    // Starts the context on a new block, dropping the ops of the one before. The ops that emit()
    // appends therefore have to come after it.
    tcg_func_start(s);
    emit();
    // Closes whatever path is still open at the end of emit(). Callbacks that end with the code of
    // a side exit rely on it: they write their own exit for the main line and leave this one to
    // the side exit.
    tcg_gen_exit_tb(nullptr, 0);
    if (optimize) {
        // The whole way from ops to host code, optimizer included.
        return tcg_gen_code(s, tb, 0);
    }
    // The same way by hand, without tcg_optimize(). Liveness must be known before code is emitted,
    // and it is worked out after the unreachable ops are gone. A program that fails in this mode
    // as well points away from the optimizer.
    tcg_remove_unreachable(s);
    tcg_analyze_liveness(s);
    return tcg_emit_code(s, tb);
}

// Each block is run before the next is compiled, so a buffer that is full (of this case's blocks or those of cases
// before it in the process) can start again, as the translator's does.
Compiled compile(const std::function<void()>& emit, bool optimize) {
    TCGContext* s = tcg_ctx;
    TranslationBlock* tb = nullptr;
    // Starting from "full" lets the first pass of the loop begin; after it the loop repeats just
    // for a full buffer. A block that is too large would be so in an empty buffer too, and is not
    // tried again.
    int size = TCG_BUFFER_FULL;
    for (int attempt = 0; attempt < 2 && size == TCG_BUFFER_FULL; attempt++) {
        // The second attempt asks for no space, which sends it straight to the reset below. The
        // first gets there when there is no room left even for the TranslationBlock.
        void* space = attempt ? nullptr : tcg_tb_alloc(s);
        if (!space) {
            // From here on the code of earlier blocks may be overwritten, so a Compiled kept from
            // before must not be run any more.
            tcg_region_reset_all();
            space = tcg_tb_alloc(s);
        }
        // The block's code begins where the context's output pointer stands now. The pointer is in
        // the writable view, while host_code is kept in the executable one, hence the conversion.
        tb = new (space) TranslationBlock{.host_code = static_cast<const uint8_t*>(tcg_splitwx_to_rx(s->code_gen_ptr))};
        size = generate(s, tb, emit, optimize);
    }
    EXPECT_GT(size, 0) << "the block was not compiled";
    if (size <= 0) {
        // The failure is already reported; the empty result has a null code pointer, at which
        // run() stops instead of jumping to it.
        return {};
    }
    // Back to the writable view, because code_gen_ptr is a pointer of that view.
    const uint8_t* start = static_cast<uint8_t*>(tcg_splitwx_to_rw(tb->host_code));
    uint8_t* end = const_cast<uint8_t*>(start) + size;
    // Moves the output past this block, so that the next one does not overwrite it, and up to a
    // multiple of 64. An end at 0x1010 gives -0x1010 & 63 = 0x30 bytes of padding and so 0x1040;
    // an end that is already a multiple gets none.
    s->code_gen_ptr = end + (-reinterpret_cast<uintptr_t>(end) & 63);
    // The constants lie apart from the main line, with the code off it.
    return {tb->host_code, size_t(size), size_t(size)};
}

// The zero expected from tcg_tb_exec is what tcg_gen_exit_tb(nullptr, 0) makes a block return. A
// failed assertion leaves this function alone and not the test that called it, which then goes on
// with an Env that no code has changed.
void run(const Compiled& block, Env* env) {
    ASSERT_NE(block.code, nullptr);
    EXPECT_EQ(tcg_tb_exec(env, block.code), 0u);
}

/// Every feature set to try: as probed, then with the optional instructions taken away a group at a time.
std::vector<std::pair<const char*, HostFeatures>> feature_masks() {
    // Every set is the probed one with members cleared, so none claims an instruction that the
    // host lacks, and code compiled under any of them can be run here.
    const HostFeatures probed = host_features_probe();
    HostFeatures no_scalar_extras = probed;
    no_scalar_extras.bmi1 = no_scalar_extras.bmi2 = no_scalar_extras.popcnt = no_scalar_extras.lzcnt = false;
    no_scalar_extras.movbe = false;
    HostFeatures no_avx512 = probed;
    no_avx512.avx512vl = no_avx512.avx512bw = no_avx512.avx512dq = no_avx512.avx512vbmi2 = false;
    // The vector sets are nested, each made from the one before: without AVX2 there is no AVX-512
    // either, and without AVX there is neither. The scalar set stands apart and keeps all the
    // vector features.
    HostFeatures no_avx2 = no_avx512;
    no_avx2.avx2 = false;
    HostFeatures no_vectors = no_avx2;
    no_vectors.avx1 = false;
    return {{"probed", probed},
            {"no bmi/popcnt/lzcnt/movbe", no_scalar_extras},
            {"no avx512", no_avx512},
            {"no avx2", no_avx2},
            {"no host vectors", no_vectors}};
}

/// Restores the probed features when a test ends.
struct FeatureScope {
    // Copied from the global when the scope is made, so the scope has to be declared before the
    // test first assigns host_features. The destructor also runs where a failed assertion returns
    // early, and later tests in the process then find the features as they were.
    HostFeatures saved = host_features;
    ~FeatureScope() { host_features = saved; }
};

// ---------------------------------------------------------------------------------------------------------
// Scalar ops, each with its evaluation. Every op reads three sources and an immediate, which it may ignore.

using u64 = uint64_t;
using u32 = uint32_t;
using i64 = int64_t;
using i32 = int32_t;

// What an op's emit callback may read. The immediate is a plain number, known when the op is
// emitted, and an op may cut a shift count, a field or a condition out of it.
struct Sources {
    TCGv_i64 a, b, c;
    u64 imm;
};
// The evaluator's counterpart of Sources, member for member. An evaluation must derive counts,
// fields and conditions from `imm` by the same formula as its emit callback, or the two describe
// different ops.
struct Values {
    u64 a, b, c, imm;
};
// The 32-bit ops get narrowed sources, but the immediate keeps its 64 bits; each op reduces it as
// it needs, by a cast or a remainder.
struct Sources32 {
    TCGv_i32 a, b, c;
    u64 imm;
};
struct Values32 {
    u32 a, b, c;
    u64 imm;
};

/// An op of either width, with its evaluation. A 32-bit op reads the low halves of its sources, and its
/// result is zero-extended.
struct ScalarOp {
    // Used in failure messages, and not unique in meaning: it names the table's row, which may be
    // a sequence of several ops.
    const char* name;
    void (*emit)(TCGv_i64 d, const Sources& s) = nullptr;
    u64 (*eval)(const Values& v) = nullptr;
    void (*emit32)(TCGv_i32 d, const Sources32& s) = nullptr;
    u32 (*eval32)(const Values32& v) = nullptr;

    // Which constructor a table row takes follows from its lambdas. An emit lambda that takes a
    // 64-bit destination converts to this pointer type alone, and one with a 32-bit destination to
    // the other's. So one pair of pointers is set and the other stays null, and both generate()
    // and evaluate() decide by that.
    ScalarOp(const char* name, decltype(emit) emit, decltype(eval) eval) : name(name), emit(emit), eval(eval) {}
    ScalarOp(const char* name, decltype(emit32) emit32, decltype(eval32) eval32)
        : name(name), emit32(emit32), eval32(eval32) {}

    void generate(TCGv_i64 d, const Sources& s) const {
        // A 64-bit op is given the destination and the sources as they are, and they may be the
        // same temporary. That is wanted, since an op must read its inputs before it overwrites
        // one of them.
        if (emit) {
            emit(d, s);
            return;
        }
        // A 32-bit op works on narrowed copies of its sources and writes a result of its own. The
        // destination is written last, by the zero extension, so it may be one of the sources here
        // as well.
        const Sources32 narrow{tcg_temp_new_i32(), tcg_temp_new_i32(), tcg_temp_new_i32(), s.imm};
        tcg_gen_extrl_i64_i32(narrow.a, s.a);
        tcg_gen_extrl_i64_i32(narrow.b, s.b);
        tcg_gen_extrl_i64_i32(narrow.c, s.c);
        const TCGv_i32 result = tcg_temp_new_i32();
        emit32(result, narrow);
        tcg_gen_extu_i32_i64(d, result);
        // The temporaries of a step have no use after it; a program has many steps, and freeing
        // them lets later steps take them again.
        tcg_temp_free(narrow.a, narrow.b, narrow.c, result);
    }

    // Follows generate(): the casts drop the upper halves of the sources, and the 32-bit result
    // widens to 64 bits with zeros above.
    u64 evaluate(const Values& v) const { return eval ? eval(v) : eval32({u32(v.a), u32(v.b), u32(v.c), v.imm}); }
};

// The conditions for ops that give a value. The two that test common bits are missing here and
// occur in the branches' list alone.
constexpr TCGCond CONDITIONS[] = {TCG_COND_EQ,  TCG_COND_NE,  TCG_COND_LT,     TCG_COND_GE,
                                  TCG_COND_LE,  TCG_COND_GT,  TCG_COND_LTU,    TCG_COND_GEU,
                                  TCG_COND_LEU, TCG_COND_GTU, TCG_COND_ALWAYS, TCG_COND_NEVER};
/// Branches also test the operands' common bits.
constexpr TCGCond BRANCH_CONDITIONS[] = {TCG_COND_EQ,     TCG_COND_NE,    TCG_COND_LT,    TCG_COND_GE,   TCG_COND_LE,
                                         TCG_COND_GT,     TCG_COND_LTU,   TCG_COND_GEU,   TCG_COND_LEU,  TCG_COND_GTU,
                                         TCG_COND_ALWAYS, TCG_COND_NEVER, TCG_COND_TSTEQ, TCG_COND_TSTNE};

// Both sides of an op call this with the same immediate and so agree on the condition. With twelve
// entries an immediate of 14 gives index 2, the signed less-than.
TCGCond cond_of(u64 imm) { return CONDITIONS[imm % std::size(CONDITIONS)]; }

/// A field of at least one bit that lies within a word of `bits`, chosen by `imm`.
struct Field {
    // Bit offset and length of the field; `ofs + len` does not exceed the width that field_of()
    // was given.
    unsigned ofs, len;
};
Field field_of(u64 imm, unsigned bits) {
    // The offset is taken first, and the length is then limited to the bits above it. With 64 bits
    // and imm 0x053c the offset is 60, four bits are left, and the length is 1 + 5 % 4 = 2, so the
    // field is bits 60 and 61. The length draws on other bits of `imm`, from bit 8 up, so that it
    // varies apart from the offset.
    const unsigned ofs = imm % bits;
    const unsigned len = 1 + (imm >> 8) % (bits - ofs);
    return {ofs, len};
}
// A shift by 64 is undefined in C++, so the full width has a branch of its own. A length of 3
// gives 0b111.
constexpr u64 low_mask(unsigned len) { return len >= 64 ? ~u64{0} : (u64{1} << len) - 1; }
// Moves the value's top bit to bit 63 and brings it back with an arithmetic shift. For 0x80 and 8
// bits that gives 0xffffffffffffff80. Whatever lay above `bits` is shifted out on the way, so
// callers need not clear it.
u64 sign_extend(u64 value, unsigned bits) { return bits >= 64 ? value : u64(i64(value << (64 - bits)) >> (64 - bits)); }

u64 extract(u64 a, Field f) { return (a >> f.ofs) & low_mask(f.len); }
u64 deposit(u64 background, u64 field, Field f) {
    // The mask stands at the field's place, so bits of `field` beyond its length are dropped.
    // Putting 0x12 into 0xffff at offset 4 and length 8 has the mask 0xff0, keeps 0xf00f and gives
    // 0xf12f.
    const u64 mask = low_mask(f.len) << f.ofs;
    return (background & ~mask) | ((field << f.ofs) & mask);
}

/// A divisor that is positive and odd, so that no division traps.
TCGv_i64 safe_divisor(TCGv_i64 b) {
    // Clearing the sign bit rules out -1, whose quotient with the lowest integer overflows, and
    // setting bit 0 rules out zero; the host's division faults on both. The ops go to a new
    // temporary so that the source itself is not changed.
    const TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_andi_i64(t, b, INT64_MAX);
    tcg_gen_ori_i64(t, t, 1);
    return t;
}
// The same formula for the evaluator, which the emitted version above must keep to. Zero becomes
// 1, and all ones become INT64_MAX.
u64 safe_divisor(u64 b) { return (b & INT64_MAX) | 1; }

u64 mul_high_unsigned(u64 a, u64 b) { return u64((unsigned __int128)a * b >> 64); }
u64 mul_high_signed(u64 a, u64 b) { return u64((__int128(i64(a)) * i64(b)) >> 64); }
// The first factor is signed and the second unsigned, so the second is widened without a sign. The
// product fits a signed 128-bit number, as the factors stay within 2^63 and 2^64 in size.
u64 mul_high_signed_unsigned(u64 a, u64 b) { return u64((__int128(i64(a)) * __int128(b)) >> 64); }

using V = TCGv_i64;
using V32 = TCGv_i32;

// clang-format off
const ScalarOp SCALAR_OPS[] = {
    {"mov", [](V d, auto& s) { tcg_gen_mov_i64(d, s.a); }, [](auto& v) { return v.a; }},
    {"movi", [](V d, auto& s) { tcg_gen_movi_i64(d, i64(s.imm)); }, [](auto& v) { return v.imm; }},
    {"add", [](V d, auto& s) { tcg_gen_add_i64(d, s.a, s.b); }, [](auto& v) { return v.a + v.b; }},
    {"addi", [](V d, auto& s) { tcg_gen_addi_i64(d, s.a, i64(s.imm)); }, [](auto& v) { return v.a + v.imm; }},
    {"sub", [](V d, auto& s) { tcg_gen_sub_i64(d, s.a, s.b); }, [](auto& v) { return v.a - v.b; }},
    {"subi", [](V d, auto& s) { tcg_gen_subi_i64(d, s.a, i64(s.imm)); }, [](auto& v) { return v.a - v.imm; }},
    {"rsubi", [](V d, auto& s) { tcg_gen_rsubi_i64(d, i64(s.imm), s.a); }, [](auto& v) { return v.imm - v.a; }},
    {"neg", [](V d, auto& s) { tcg_gen_neg_i64(d, s.a); }, [](auto& v) { return -v.a; }},
    {"abs", [](V d, auto& s) { tcg_gen_abs_i64(d, s.a); }, [](auto& v) { return i64(v.a) < 0 ? -v.a : v.a; }},
    {"mul", [](V d, auto& s) { tcg_gen_mul_i64(d, s.a, s.b); }, [](auto& v) { return v.a * v.b; }},
    {"muli", [](V d, auto& s) { tcg_gen_muli_i64(d, s.a, i64(s.imm)); }, [](auto& v) { return v.a * v.imm; }},
    {"div", [](V d, auto& s) { tcg_gen_div_i64(d, s.a, safe_divisor(s.b)); },
     [](auto& v) { return u64(i64(v.a) / i64(safe_divisor(v.b))); }},
    {"divu", [](V d, auto& s) { tcg_gen_divu_i64(d, s.a, safe_divisor(s.b)); },
     [](auto& v) { return v.a / safe_divisor(v.b); }},
    {"rem", [](V d, auto& s) { tcg_gen_rem_i64(d, s.a, safe_divisor(s.b)); },
     [](auto& v) { return u64(i64(v.a) % i64(safe_divisor(v.b))); }},
    {"remu", [](V d, auto& s) { tcg_gen_remu_i64(d, s.a, safe_divisor(s.b)); },
     [](auto& v) { return v.a % safe_divisor(v.b); }},
    {"and", [](V d, auto& s) { tcg_gen_and_i64(d, s.a, s.b); }, [](auto& v) { return v.a & v.b; }},
    {"andi", [](V d, auto& s) { tcg_gen_andi_i64(d, s.a, i64(s.imm)); }, [](auto& v) { return v.a & v.imm; }},
    {"or", [](V d, auto& s) { tcg_gen_or_i64(d, s.a, s.b); }, [](auto& v) { return v.a | v.b; }},
    {"ori", [](V d, auto& s) { tcg_gen_ori_i64(d, s.a, i64(s.imm)); }, [](auto& v) { return v.a | v.imm; }},
    {"xor", [](V d, auto& s) { tcg_gen_xor_i64(d, s.a, s.b); }, [](auto& v) { return v.a ^ v.b; }},
    {"xori", [](V d, auto& s) { tcg_gen_xori_i64(d, s.a, i64(s.imm)); }, [](auto& v) { return v.a ^ v.imm; }},
    {"not", [](V d, auto& s) { tcg_gen_not_i64(d, s.a); }, [](auto& v) { return ~v.a; }},
    {"andc", [](V d, auto& s) { tcg_gen_andc_i64(d, s.a, s.b); }, [](auto& v) { return v.a & ~v.b; }},
    {"orc", [](V d, auto& s) { tcg_gen_orc_i64(d, s.a, s.b); }, [](auto& v) { return v.a | ~v.b; }},
    {"eqv", [](V d, auto& s) { tcg_gen_eqv_i64(d, s.a, s.b); }, [](auto& v) { return ~(v.a ^ v.b); }},
    {"nand", [](V d, auto& s) { tcg_gen_nand_i64(d, s.a, s.b); }, [](auto& v) { return ~(v.a & v.b); }},
    {"nor", [](V d, auto& s) { tcg_gen_nor_i64(d, s.a, s.b); }, [](auto& v) { return ~(v.a | v.b); }},
    {"shl", [](V d, auto& s) { const V n = tcg_temp_new_i64(); tcg_gen_andi_i64(n, s.b, 63); tcg_gen_shl_i64(d, s.a, n); },
     [](auto& v) { return v.a << (v.b & 63); }},
    {"shr", [](V d, auto& s) { const V n = tcg_temp_new_i64(); tcg_gen_andi_i64(n, s.b, 63); tcg_gen_shr_i64(d, s.a, n); },
     [](auto& v) { return v.a >> (v.b & 63); }},
    {"sar", [](V d, auto& s) { const V n = tcg_temp_new_i64(); tcg_gen_andi_i64(n, s.b, 63); tcg_gen_sar_i64(d, s.a, n); },
     [](auto& v) { return u64(i64(v.a) >> (v.b & 63)); }},
    {"rotl", [](V d, auto& s) { tcg_gen_rotl_i64(d, s.a, s.b); }, [](auto& v) { return std::rotl(v.a, int(v.b & 63)); }},
    {"rotr", [](V d, auto& s) { tcg_gen_rotr_i64(d, s.a, s.b); }, [](auto& v) { return std::rotr(v.a, int(v.b & 63)); }},
    {"shli", [](V d, auto& s) { tcg_gen_shli_i64(d, s.a, s.imm % 64); }, [](auto& v) { return v.a << (v.imm % 64); }},
    {"shri", [](V d, auto& s) { tcg_gen_shri_i64(d, s.a, s.imm % 64); }, [](auto& v) { return v.a >> (v.imm % 64); }},
    {"sari", [](V d, auto& s) { tcg_gen_sari_i64(d, s.a, s.imm % 64); },
     [](auto& v) { return u64(i64(v.a) >> (v.imm % 64)); }},
    {"rotli", [](V d, auto& s) { tcg_gen_rotli_i64(d, s.a, s.imm % 64); },
     [](auto& v) { return std::rotl(v.a, int(v.imm % 64)); }},
    {"rotri", [](V d, auto& s) { tcg_gen_rotri_i64(d, s.a, s.imm % 64); },
     [](auto& v) { return std::rotr(v.a, int(v.imm % 64)); }},
    {"clz", [](V d, auto& s) { tcg_gen_clz_i64(d, s.a, s.b); },
     [](auto& v) { return v.a ? u64(std::countl_zero(v.a)) : v.b; }},
    {"clzi", [](V d, auto& s) { tcg_gen_clzi_i64(d, s.a, 64); }, [](auto& v) { return u64(std::countl_zero(v.a)); }},
    {"ctz", [](V d, auto& s) { tcg_gen_ctz_i64(d, s.a, s.b); },
     [](auto& v) { return v.a ? u64(std::countr_zero(v.a)) : v.b; }},
    {"ctzi", [](V d, auto& s) { tcg_gen_ctzi_i64(d, s.a, i64(s.imm)); },
     [](auto& v) { return v.a ? u64(std::countr_zero(v.a)) : v.imm; }},
    {"cls", [](V d, auto& s) { tcg_gen_cls_i64(d, s.a); }, [](auto& v) { return u64(__builtin_clrsbll(i64(v.a))); }},
    {"ctpop", [](V d, auto& s) { tcg_gen_ctpop_i64(d, s.a); }, [](auto& v) { return u64(std::popcount(v.a)); }},
    {"ext8s", [](V d, auto& s) { tcg_gen_ext8s_i64(d, s.a); }, [](auto& v) { return sign_extend(v.a, 8); }},
    {"ext8u", [](V d, auto& s) { tcg_gen_ext8u_i64(d, s.a); }, [](auto& v) { return v.a & 0xff; }},
    {"ext16s", [](V d, auto& s) { tcg_gen_ext16s_i64(d, s.a); }, [](auto& v) { return sign_extend(v.a, 16); }},
    {"ext16u", [](V d, auto& s) { tcg_gen_ext16u_i64(d, s.a); }, [](auto& v) { return v.a & 0xffff; }},
    {"ext32s", [](V d, auto& s) { tcg_gen_ext32s_i64(d, s.a); }, [](auto& v) { return sign_extend(v.a, 32); }},
    {"ext32u", [](V d, auto& s) { tcg_gen_ext32u_i64(d, s.a); }, [](auto& v) { return v.a & 0xffffffff; }},
    {"bswap16 oz", [](V d, auto& s) { tcg_gen_bswap16_i64(d, s.a, TCG_BSWAP_OZ); },
     [](auto& v) { return u64(__builtin_bswap16(uint16_t(v.a))); }},
    {"bswap16 os", [](V d, auto& s) { tcg_gen_bswap16_i64(d, s.a, TCG_BSWAP_OS); },
     [](auto& v) { return sign_extend(__builtin_bswap16(uint16_t(v.a)), 16); }},
    {"bswap32 oz", [](V d, auto& s) { tcg_gen_bswap32_i64(d, s.a, TCG_BSWAP_OZ); },
     [](auto& v) { return u64(__builtin_bswap32(u32(v.a))); }},
    {"bswap32 os", [](V d, auto& s) { tcg_gen_bswap32_i64(d, s.a, TCG_BSWAP_OS); },
     [](auto& v) { return sign_extend(__builtin_bswap32(u32(v.a)), 32); }},
    {"bswap64", [](V d, auto& s) { tcg_gen_bswap64_i64(d, s.a); }, [](auto& v) { return __builtin_bswap64(v.a); }},
    {"hswap", [](V d, auto& s) { tcg_gen_hswap_i64(d, s.a); },
     [](auto& v) { return (v.a >> 48) | ((v.a >> 16) & 0xffff0000) | ((v.a << 16) & 0xffff00000000) | (v.a << 48); }},
    {"wswap", [](V d, auto& s) { tcg_gen_wswap_i64(d, s.a); }, [](auto& v) { return std::rotl(v.a, 32); }},
    {"extract", [](V d, auto& s) { const Field f = field_of(s.imm, 64); tcg_gen_extract_i64(d, s.a, f.ofs, f.len); },
     [](auto& v) { return extract(v.a, field_of(v.imm, 64)); }},
    {"sextract", [](V d, auto& s) { const Field f = field_of(s.imm, 64); tcg_gen_sextract_i64(d, s.a, f.ofs, f.len); },
     [](auto& v) { return sign_extend(extract(v.a, field_of(v.imm, 64)), field_of(v.imm, 64).len); }},
    {"deposit", [](V d, auto& s) { const Field f = field_of(s.imm, 64); tcg_gen_deposit_i64(d, s.a, s.b, f.ofs, f.len); },
     [](auto& v) { return deposit(v.a, v.b, field_of(v.imm, 64)); }},
    {"deposit_z", [](V d, auto& s) { const Field f = field_of(s.imm, 64); tcg_gen_deposit_zero_i64(d, s.a, f.ofs, f.len); },
     [](auto& v) { return deposit(0, v.a, field_of(v.imm, 64)); }},
    {"extract2", [](V d, auto& s) { tcg_gen_extract2_i64(d, s.a, s.b, s.imm % 64); },
     [](auto& v) { return v.imm % 64 ? v.a >> (v.imm % 64) | v.b << (64 - v.imm % 64) : v.a; }},
    {"setcond", [](V d, auto& s) { tcg_gen_setcond_i64(cond_of(s.imm), d, s.a, s.b); },
     [](auto& v) { return u64(holds(cond_of(v.imm), v.a, v.b)); }},
    {"setcondi", [](V d, auto& s) { tcg_gen_setcondi_i64(cond_of(s.imm), d, s.a, i64(s.imm >> 8)); },
     [](auto& v) { return u64(holds(cond_of(v.imm), v.a, v.imm >> 8)); }},
    {"movcond", [](V d, auto& s) { tcg_gen_movcond_i64(cond_of(s.imm), d, s.a, s.b, s.c, s.a); },
     [](auto& v) { return holds(cond_of(v.imm), v.a, v.b) ? v.c : v.a; }},
    {"smin", [](V d, auto& s) { tcg_gen_smin_i64(d, s.a, s.b); }, [](auto& v) { return u64(std::min(i64(v.a), i64(v.b))); }},
    {"smax", [](V d, auto& s) { tcg_gen_smax_i64(d, s.a, s.b); }, [](auto& v) { return u64(std::max(i64(v.a), i64(v.b))); }},
    {"umin", [](V d, auto& s) { tcg_gen_umin_i64(d, s.a, s.b); }, [](auto& v) { return std::min(v.a, v.b); }},
    {"umax", [](V d, auto& s) { tcg_gen_umax_i64(d, s.a, s.b); }, [](auto& v) { return std::max(v.a, v.b); }},
    {"mulu2 high", [](V d, auto& s) { tcg_gen_mulu2_i64(tcg_temp_new_i64(), d, s.a, s.b); },
     [](auto& v) { return mul_high_unsigned(v.a, v.b); }},
    {"muls2 high", [](V d, auto& s) { tcg_gen_muls2_i64(tcg_temp_new_i64(), d, s.a, s.b); },
     [](auto& v) { return mul_high_signed(v.a, v.b); }},
    {"mulsu2 high", [](V d, auto& s) { tcg_gen_mulsu2_i64(tcg_temp_new_i64(), d, s.a, s.b); },
     [](auto& v) { return mul_high_signed_unsigned(v.a, v.b); }},
    {"mulu2 low", [](V d, auto& s) { tcg_gen_mulu2_i64(d, tcg_temp_new_i64(), s.a, s.b); },
     [](auto& v) { return v.a * v.b; }},
    // The halves of (a:c) + (b:a) and (a:c) - (b:a), where a source may be the destination.
    {"add2 high", [](V d, auto& s) { tcg_gen_add2_i64(tcg_temp_new_i64(), d, s.c, s.a, s.a, s.b); },
     [](auto& v) { return v.a + v.b + (v.c + v.a < v.c); }},
    {"sub2 high", [](V d, auto& s) { tcg_gen_sub2_i64(tcg_temp_new_i64(), d, s.c, s.a, s.a, s.b); },
     [](auto& v) { return v.a - v.b - (v.c < v.a); }},
    {"add2 low", [](V d, auto& s) { tcg_gen_add2_i64(d, tcg_temp_new_i64(), s.c, s.a, s.a, s.b); },
     [](auto& v) { return v.c + v.a; }},
    {"sub2 low", [](V d, auto& s) { tcg_gen_sub2_i64(d, tcg_temp_new_i64(), s.c, s.a, s.a, s.b); },
     [](auto& v) { return v.c - v.a; }},

    // An add of a value shifted left by 1 to 3, which the optimizer makes one op: either way round, with the value
    // shifted read twice, or written after the shift, and with the result written over the value shifted.
    {"add shifted", [](V d, auto& s) { const V n = tcg_temp_new_i64(); tcg_gen_shli_i64(n, s.a, 1 + s.imm % 3); tcg_gen_add_i64(d, s.b, n); },
     [](auto& v) { return v.b + (v.a << (1 + v.imm % 3)); }},
    {"add shifted first", [](V d, auto& s) { const V n = tcg_temp_new_i64(); tcg_gen_shli_i64(n, s.a, 1 + s.imm % 3); tcg_gen_add_i64(d, n, s.b); },
     [](auto& v) { return (v.a << (1 + v.imm % 3)) + v.b; }},
    {"add shifted twice", [](V d, auto& s) {
         // The shifted value `n` is read by both adds. Folding the shift into the first must leave
         // it there for the second, and the sum is b + 2n.
         const V n = tcg_temp_new_i64(), t = tcg_temp_new_i64();
         tcg_gen_shli_i64(n, s.a, 1 + s.imm % 3); tcg_gen_add_i64(t, s.b, n); tcg_gen_add_i64(d, t, n); },
     [](auto& v) { return v.b + 2 * (v.a << (1 + v.imm % 3)); }},
    {"add shifted, source written", [](V d, auto& s) {
         // The source is made by an XOR so that it is a temporary that this op can write over
         // without touching a register of the program. It is raised by one between the shift and
         // the add, so an add that shifted `x` again at that point would use the new value.
         const V x = tcg_temp_new_i64(), n = tcg_temp_new_i64();
         tcg_gen_xor_i64(x, s.a, s.c); tcg_gen_shli_i64(n, x, 1 + s.imm % 3); tcg_gen_addi_i64(x, x, 1);
         tcg_gen_add_i64(d, s.b, n); tcg_gen_add_i64(d, d, x); },
     [](auto& v) { return v.b + ((v.a ^ v.c) << (1 + v.imm % 3)) + (v.a ^ v.c) + 1; }},
    {"add shifted, shift written", [](V d, auto& s) {
         // Here the shift's result itself is overwritten with `c` before the add. The sum is b +
         // c, and an optimizer that still remembered `n` as a shift of `a` would give b plus the
         // shifted value.
         const V n = tcg_temp_new_i64();
         tcg_gen_shli_i64(n, s.a, 1 + s.imm % 3); tcg_gen_mov_i64(n, s.c); tcg_gen_add_i64(d, s.b, n); },
     [](auto& v) { return v.b + v.c; }},
    {"add shifted over its source", [](V d, auto& s) {
         // The first add writes its sum over the value that was shifted, and `n` is read once more
         // after that. The shift therefore has to survive with the value of the old `x`, and the
         // result is x + 2n.
         const V x = tcg_temp_new_i64(), n = tcg_temp_new_i64();
         tcg_gen_xor_i64(x, s.a, s.c); tcg_gen_shli_i64(n, x, 1 + s.imm % 3); tcg_gen_add_i64(x, x, n);
         tcg_gen_add_i64(d, x, n); },
     [](auto& v) { return (v.a ^ v.c) + 2 * ((v.a ^ v.c) << (1 + v.imm % 3)); }},
    {"add sign-extended shifted", [](V d, auto& s) {
         // Two steps that the address forms of the host do not do together: the value is
         // sign-extended from 32 bits and then shifted. The extension must not get lost when the
         // shift joins the add, which shows for a value with bit 31 set.
         const V32 w = tcg_temp_new_i32(); const V n = tcg_temp_new_i64();
         tcg_gen_extrl_i64_i32(w, s.a); tcg_gen_ext_i32_i64(n, w); tcg_gen_shli_i64(n, n, 1 + s.imm % 3);
         tcg_gen_add_i64(d, s.b, n); },
     [](auto& v) { return v.b + (u64(i64(i32(v.a))) << (1 + v.imm % 3)); }},
    {"add32 shifted, sign-extended", [](V d, auto& s) {
         // Shift and add are of 32 bits and wrap there, and the sign extension of the sum comes
         // after. Doing the sum in 64 bits without that cut would let a carry into the upper half.
         const V32 a = tcg_temp_new_i32(), b = tcg_temp_new_i32(), n = tcg_temp_new_i32();
         tcg_gen_extrl_i64_i32(a, s.a); tcg_gen_extrl_i64_i32(b, s.b);
         tcg_gen_shli_i32(n, a, 1 + s.imm % 3); tcg_gen_add_i32(b, b, n); tcg_gen_ext_i32_i64(d, b); },
     [](auto& v) { return u64(i64(i32(u32(v.b) + (u32(v.a) << (1 + v.imm % 3))))); }},
    // A constant added to another value plus a constant, which the optimizer adds to that value at once: in a chain,
    // with that value written between, with the sum written over it, and in 32 bits, where the sum wraps.
    {"add offsets", [](V d, auto& s) {
         // Three constants in a chain on one source. For an immediate of 1 they add up to 1 +
         // 0x1000 - 3 = 0xffe, which is what a single addition to `a` has to add.
         const V t = tcg_temp_new_i64(); tcg_gen_addi_i64(t, s.a, i64(s.imm)); tcg_gen_addi_i64(t, t, 0x1000);
         tcg_gen_addi_i64(d, t, -i64(s.imm) * 3); },
     [](auto& v) { return v.a + v.imm + 0x1000 - 3 * v.imm; }},
    {"add offsets, source written", [](V d, auto& s) {
         // `t` is x + 0x7ff from before `x` was raised. When the immediate is added to `t`, the
         // old `x` is in no register of its own any more, so the addition may not be rewritten as
         // one to `x`.
         const V x = tcg_temp_new_i64(), t = tcg_temp_new_i64();
         tcg_gen_xor_i64(x, s.a, s.c); tcg_gen_addi_i64(t, x, 0x7ff); tcg_gen_addi_i64(x, x, 1);
         tcg_gen_addi_i64(t, t, i64(s.imm)); tcg_gen_add_i64(d, t, x); },
     [](auto& v) { return (v.a ^ v.c) + 0x7ff + v.imm + (v.a ^ v.c) + 1; }},
    {"add offsets, source written by an add that folds", [](V d, auto& s) {
         // Both `t` and `u` are known as `x` plus a constant when `x` is written, first by an add
         // that takes in a shift and then by an add of zero. Each write has to end that knowledge.
         // The constants sum to 0x40 + 0x80 + 1 + 2 = 0xc3, and `x` ends as `b`.
         const V x = tcg_temp_new_i64(), t = tcg_temp_new_i64(), u = tcg_temp_new_i64(), n = tcg_temp_new_i64();
         tcg_gen_xor_i64(x, s.a, s.c); tcg_gen_addi_i64(t, x, 0x40); tcg_gen_addi_i64(u, x, 0x80);
         tcg_gen_shli_i64(n, s.b, 2); tcg_gen_add_i64(x, s.a, n); tcg_gen_addi_i64(t, t, 1);
         tcg_gen_addi_i64(x, s.b, 0); tcg_gen_addi_i64(u, u, 2); tcg_gen_add_i64(d, t, u); tcg_gen_add_i64(d, d, x); },
     [](auto& v) { return 2 * (v.a ^ v.c) + 0xc3 + v.b; }},
    {"add offsets over the source", [](V d, auto& s) {
         // The second addition writes `x`, which is the source that `t` was made from. Rewritten
         // as an addition to the source, it reads `x` and overwrites it at once, and the third
         // addition must then not take the new `x` for the old one. The constants left are 8 and
         // 16, hence 24.
         const V x = tcg_temp_new_i64(), t = tcg_temp_new_i64();
         tcg_gen_xor_i64(x, s.a, s.c); tcg_gen_addi_i64(t, x, i64(s.imm)); tcg_gen_addi_i64(x, t, 8);
         tcg_gen_addi_i64(t, t, 16); tcg_gen_add_i64(d, t, x); },
     [](auto& v) { return 2 * (v.a ^ v.c) + 2 * v.imm + 24; }},
    {"add32 offsets", [](V d, auto& s) {
         // The two constants are merged modulo 2^32. With an immediate of 1 they make 0x80000000,
         // which as a 32-bit number is negative, and the sign extension at the end shows whether
         // the merge kept to 32 bits.
         const V32 a = tcg_temp_new_i32(), t = tcg_temp_new_i32();
         tcg_gen_extrl_i64_i32(a, s.a); tcg_gen_addi_i32(t, a, 0x7fffffff); tcg_gen_addi_i32(t, t, i32(s.imm));
         tcg_gen_ext_i32_i64(d, t); },
     [](auto& v) { return u64(i64(i32(u32(v.a) + 0x7fffffffu + u32(v.imm)))); }},
    {"add32", [](V32 d, auto& s) { tcg_gen_add_i32(d, s.a, s.b); }, [](auto& v) { return v.a + v.b; }},
    {"sub32", [](V32 d, auto& s) { tcg_gen_sub_i32(d, s.a, s.b); }, [](auto& v) { return v.a - v.b; }},
    {"add32 shifted", [](V32 d, auto& s) { const V32 n = tcg_temp_new_i32(); tcg_gen_shli_i32(n, s.a, 1 + s.imm % 3); tcg_gen_add_i32(d, n, s.b); },
     [](auto& v) { return (v.a << (1 + v.imm % 3)) + v.b; }},
    {"mul32", [](V32 d, auto& s) { tcg_gen_mul_i32(d, s.a, s.b); }, [](auto& v) { return v.a * v.b; }},
    {"neg32", [](V32 d, auto& s) { tcg_gen_neg_i32(d, s.a); }, [](auto& v) { return -v.a; }},
    {"andi32", [](V32 d, auto& s) { tcg_gen_andi_i32(d, s.a, i32(s.imm)); }, [](auto& v) { return v.a & u32(v.imm); }},
    {"xori32", [](V32 d, auto& s) { tcg_gen_xori_i32(d, s.a, i32(s.imm)); }, [](auto& v) { return v.a ^ u32(v.imm); }},
    {"shli32", [](V32 d, auto& s) { tcg_gen_shli_i32(d, s.a, s.imm % 32); }, [](auto& v) { return v.a << (v.imm % 32); }},
    {"shri32", [](V32 d, auto& s) { tcg_gen_shri_i32(d, s.a, s.imm % 32); }, [](auto& v) { return v.a >> (v.imm % 32); }},
    {"sari32", [](V32 d, auto& s) { tcg_gen_sari_i32(d, s.a, s.imm % 32); },
     [](auto& v) { return u32(i32(v.a) >> (v.imm % 32)); }},
    {"rotl32", [](V32 d, auto& s) { tcg_gen_rotl_i32(d, s.a, s.b); }, [](auto& v) { return std::rotl(v.a, int(v.b & 31)); }},
    {"rotri32", [](V32 d, auto& s) { tcg_gen_rotri_i32(d, s.a, s.imm % 32); },
     [](auto& v) { return std::rotr(v.a, int(v.imm % 32)); }},
    {"clz32", [](V32 d, auto& s) { tcg_gen_clz_i32(d, s.a, s.b); },
     [](auto& v) { return v.a ? u32(std::countl_zero(v.a)) : v.b; }},
    {"ctz32", [](V32 d, auto& s) { tcg_gen_ctzi_i32(d, s.a, 32); }, [](auto& v) { return u32(std::countr_zero(v.a)); }},
    {"ctpop32", [](V32 d, auto& s) { tcg_gen_ctpop_i32(d, s.a); }, [](auto& v) { return u32(std::popcount(v.a)); }},
    {"bswap32", [](V32 d, auto& s) { tcg_gen_bswap32_i32(d, s.a); }, [](auto& v) { return __builtin_bswap32(v.a); }},
    {"ext16s32", [](V32 d, auto& s) { tcg_gen_ext16s_i32(d, s.a); }, [](auto& v) { return u32(sign_extend(v.a, 16)); }},
    {"setcond32", [](V32 d, auto& s) { tcg_gen_setcond_i32(cond_of(s.imm), d, s.a, s.b); },
     [](auto& v) { return u32(holds(cond_of(v.imm), v.a, v.b)); }},
    {"movcond32", [](V32 d, auto& s) { tcg_gen_movcond_i32(cond_of(s.imm), d, s.a, s.b, s.c, s.b); },
     [](auto& v) { return holds(cond_of(v.imm), v.a, v.b) ? v.c : v.b; }},
    {"deposit32", [](V32 d, auto& s) { const Field f = field_of(s.imm, 32); tcg_gen_deposit_i32(d, s.a, s.b, f.ofs, f.len); },
     [](auto& v) { return u32(deposit(v.a, v.b, field_of(v.imm, 32))); }},
    {"sextract32", [](V32 d, auto& s) { const Field f = field_of(s.imm, 32); tcg_gen_sextract_i32(d, s.a, f.ofs, f.len); },
     [](auto& v) { return u32(sign_extend(extract(v.a, field_of(v.imm, 32)), field_of(v.imm, 32).len)); }},
    {"divu32", [](V32 d, auto& s) { const V32 t = tcg_temp_new_i32(); tcg_gen_ori_i32(t, s.b, 1); tcg_gen_divu_i32(d, s.a, t); },
     [](auto& v) { return v.a / (v.b | 1); }},
    {"umax32", [](V32 d, auto& s) { tcg_gen_umax_i32(d, s.a, s.b); }, [](auto& v) { return std::max(v.a, v.b); }},
    {"smin32", [](V32 d, auto& s) { tcg_gen_smin_i32(d, s.a, s.b); }, [](auto& v) { return u32(std::min(i32(v.a), i32(v.b))); }},
};
// clang-format on

/// Values that sit on the edges of encodings and of arithmetic.
u64 interesting_value(std::mt19937_64& rng) {
    // Limits of signed and unsigned fields of 8, 16 and 32 bits, and their neighbours. Host
    // instructions have immediates of 8 and 32 bits that are sign-extended, so these values decide
    // between a short form, a long one and a constant loaded first.
    static constexpr u64 edges[] = {0,
                                    1,
                                    2,
                                    0x7f,
                                    0x80,
                                    0xff,
                                    0x7fff,
                                    0x8000,
                                    0xffff,
                                    0x7fffffff,
                                    0x80000000,
                                    0xffffffff,
                                    1ull << 32,
                                    1ull << 63,
                                    ~0ull,
                                    ~0ull - 1,
                                    0x8000000000000001};
    // One draw in four takes an edge, one its negative, one a number of 16 bits, and one any 64
    // bits. The negatives add the lower ends of the signed ranges: -0x80 still fits a
    // sign-extended byte, and -0x80000000 a sign-extended word.
    switch (rng() % 4) {
    case 0: return edges[rng() % std::size(edges)];
    case 1: return -edges[rng() % std::size(edges)];
    case 2: return rng() & 0xffff;
    default: return rng();
    }
}

/// An operand: a temporary, a global, or a constant.
struct Operand {
    // The kind decides which of the other two members counts: `index` for temporaries and globals,
    // `value` for constants. The one not used is zero.
    enum Kind { TEMP, GLOBAL, CONSTANT } kind;
    unsigned index;
    u64 value;
};

// One op of a program with its operands. Its first two sources also serve as the operands of the
// comparison for the step's branches, so a branch reads the values that the step itself is about
// to read.
struct Step {
    const ScalarOp* op;
    Operand d, a, b, c;
    u64 imm;
    /// When set, the step is skipped if `branch_cond` holds between a and b: a forward branch over it.
    bool branch;
    // Used by `branch` and by `leaves` alike. A step that has both compares twice with the same
    // outcome, so it leaves where it would otherwise be skipped.
    TCGCond branch_cond;
    /// When set, the block leaves by its side exit before the step if `branch_cond` holds between a and b.
    bool leaves = false;
};

// The temporaries' first values belong to the program, because emit_program() writes them into the
// code as constants. The globals' first values come with the Env, and the compiler cannot know
// them.
struct Program {
    u64 temps_in[TEMPS];
    std::vector<Step> steps;
};

std::string describe(const Operand& o) {
    switch (o.kind) {
    case Operand::TEMP: return "t" + std::to_string(o.index);
    case Operand::GLOBAL: return "g" + std::to_string(o.index);
    case Operand::CONSTANT: return "$" + std::to_string(o.value);
    }
    return "?";
}

// The text for a failure message, with one line for each step and a line before it where the step
// can leave. Conditions are given as the numbers of the enum, and constants as unsigned decimal
// numbers after a dollar sign.
std::string describe(const Program& p) {
    std::string text;
    for (const Step& s : p.steps) {
        if (s.leaves) {
            text += "  [leave if cond " + std::to_string(s.branch_cond) + " of " + describe(s.a) + ", " +
                    describe(s.b) + "]\n";
        }
        text += (s.branch ? "  [unless cond " + std::to_string(s.branch_cond) + "] " : "  ") + std::string(s.op->name) +
                " " + describe(s.d) + ", " + describe(s.a) + ", " + describe(s.b) + ", " + describe(s.c) + " imm " +
                std::to_string(s.imm) + "\n";
    }
    return text;
}

Program random_program(std::mt19937_64& rng, unsigned length) {
    Program p;
    for (u64& value : p.temps_in) {
        value = interesting_value(rng);
    }
    // One source in eight is a constant, two are globals and five temporaries. Constants stay rare
    // so that most ops survive the optimizer and reach the register allocator.
    auto source = [&] {
        switch (rng() % 8) {
        case 0: return Operand{Operand::CONSTANT, 0, interesting_value(rng)};
        case 1:
        case 2: return Operand{Operand::GLOBAL, unsigned(rng() % GLOBALS), 0};
        default: return Operand{Operand::TEMP, unsigned(rng() % TEMPS), 0};
        }
    };
    // Three quarters of the results go to temporaries and the rest to globals. A constant is not
    // among the choices, as neither Machine::at() nor the emitted code could write to one.
    auto destination = [&] {
        return rng() % 4 ? Operand{Operand::TEMP, unsigned(rng() % TEMPS), 0}
                         : Operand{Operand::GLOBAL, unsigned(rng() % GLOBALS), 0};
    };
    for (unsigned i = 0; i < length; i++) {
        // The initialisers in braces are evaluated from left to right, so the draws happen in a
        // fixed order and a seed gives the same program each time. Drawing them as arguments of a
        // function call would lose that.
        Step step{&SCALAR_OPS[rng() % std::size(SCALAR_OPS)], destination(), source(), source(), source(), rng()};
        // Sources that are the destination show an allocator that overwrites an input too early.
        if (rng() % 4 == 0) {
            step.a = step.d;
        }
        if (rng() % 4 == 0) {
            step.b = step.d;
        }
        // One step in eight can be skipped. `leaves` stays false here, and the test of side exits
        // sets it afterwards.
        step.branch = rng() % 8 == 0;
        step.branch_cond = BRANCH_CONDITIONS[rng() % std::size(BRANCH_CONDITIONS)];
        p.steps.push_back(step);
    }
    return p;
}

// The evaluator's registers. Temporaries are kept here and not in the Env, since the compiled code
// too writes them to the state at its end alone.
struct Machine {
    u64 temps[TEMPS];
    u64 globals[GLOBALS];

    // Gives a place to read or to write. A constant has none, so read() answers for constants
    // before it comes here.
    u64& at(const Operand& o) { return o.kind == Operand::TEMP ? temps[o.index] : globals[o.index]; }
    u64 read(const Operand& o) { return o.kind == Operand::CONSTANT ? o.value : at(o); }
};

/// Leaves `out` as it was where the program leaves by its side exit.
void evaluate(const Program& p, Env* env) {
    // Works on copies, and writes the Env at the point where the program ends, by either way.
    Machine m;
    std::memcpy(m.temps, p.temps_in, sizeof m.temps);
    std::memcpy(m.globals, env->globals, sizeof m.globals);
    for (const Step& s : p.steps) {
        // All three sources are read before the result is written, since the destination may be
        // any of them.
        const u64 a = m.read(s.a), b = m.read(s.b), c = m.read(s.c);
        // Leaving is tested before skipping, in the order in which emit_program() emits the two
        // branches. The globals go back with the results of the steps up to here, and without this
        // step's.
        if (s.leaves && holds(s.branch_cond, a, b)) {
            env->left = 1;
            std::memcpy(env->globals, m.globals, sizeof m.globals);
            return;
        }
        // A skipped step leaves its destination with the old value, so later steps have to find
        // that and not the step's result. After the join the compiler cannot take either for
        // granted.
        if (s.branch && holds(s.branch_cond, a, b)) {
            continue;
        }
        m.at(s.d) = s.op->evaluate({a, b, c, s.imm});
    }
    std::memcpy(env->out, m.temps, sizeof m.temps);
    std::memcpy(env->globals, m.globals, sizeof m.globals);
}

void emit_program(const Program& p) {
    // The temporaries are set by moves of constants, so with the optimizer on the first steps can
    // be folded until globals and branches mix in.
    TCGv_i64 temps[TEMPS];
    for (unsigned i = 0; i < TEMPS; i++) {
        temps[i] = tcg_temp_new_i64();
        tcg_gen_movi_i64(temps[i], i64(p.temps_in[i]));
    }
    tcg_gen_insn_start(0, 0, 0);
    // Turns an operand into what the ops take. Destinations go through it as well, which works
    // since random_program() gives them no constants.
    auto value = [&](const Operand& o) {
        switch (o.kind) {
        case Operand::TEMP: return temps[o.index];
        case Operand::GLOBAL: return global_regs[o.index];
        case Operand::CONSTANT: break;
        }
        return tcg_constant_i64(i64(o.value));
    };
    // The label is made for every program, also where no step branches to it. In that case its
    // code follows an exit and can be reached from nowhere, and both modes of generate() remove
    // it.
    TCGLabel* side_exit = gen_new_label();
    // Set before the first branch to the label is emitted, as that is where the generator needs to
    // know that the branch does not come back to the main line.
    side_exit->leaves_block = true;
    for (const Step& s : p.steps) {
        if (s.leaves) {
            tcg_gen_brcond_i64(s.branch_cond, value(s.a), value(s.b), side_exit);
        }
        TCGLabel* skip = nullptr;
        if (s.branch) {
            skip = gen_new_label();
            // Where the condition holds, this jumps to the label right after the step, so that the
            // step's own ops are all that is passed over. Temporaries and globals have to hold the
            // same places on both ways when they meet there.
            tcg_gen_brcond_i64(s.branch_cond, value(s.a), value(s.b), skip);
        }
        s.op->generate(value(s.d), {value(s.a), value(s.b), value(s.c), s.imm});
        if (skip) {
            gen_set_label(skip);
        }
    }
    // Every temporary is read at the end, so none of the program's last results is dead, and more
    // values are alive at once than the host has registers. The side exit skips these stores, and
    // the evaluator leaves `out` alone there too.
    for (unsigned i = 0; i < TEMPS; i++) {
        tcg_gen_st_i64(temps[i], cpu_env, offsetof(Env, out) + 8 * i);
    }
    // Ends the main line before the side exit's code. The exit of that code itself is the one that
    // generate() appends.
    tcg_gen_exit_tb(nullptr, 0);
    gen_set_label(side_exit);
    tcg_gen_st_i64(tcg_constant_i64(1), cpu_env, offsetof(Env, left));
}

// Env{} clears `out` and `left`, so a block that fails to store them is seen. Globals get edge
// values, as the scalar ops read them; the slices get plain random bytes.
Env random_env(std::mt19937_64& rng) {
    Env env{};
    for (u64& g : env.globals) {
        g = interesting_value(rng);
    }
    for (auto& slice : env.slices) {
        for (uint8_t& byte : slice) {
            byte = uint8_t(rng());
        }
    }
    return env;
}

TEST(CodeGenerator, RandomScalarProgramsMatchTheEvaluator) {
    code_generator_init();
    const FeatureScope restore;
    std::mt19937_64 rng(1);
    // One generator runs on through all the feature sets, so each set gets programs of its own,
    // 400 of them, and not the first set's again.
    for (const auto& [mask_name, features] : feature_masks()) {
        host_features = features;
        for (int round = 0; round < 400; round++) {
            // Between 4 and 63 steps. Short programs leave values in registers to the end, and
            // long ones force the allocator to spill them.
            const Program program = random_program(rng, 4 + rng() % 60);
            const Env start = random_env(rng);
            Env expected = start;
            evaluate(program, &expected);
            // Both modes start from the same Env and are held against one expected result, so the
            // message tells whether the optimizer is needed for the failure.
            for (const bool optimize : {true, false}) {
                Env actual = start;
                run(compile([&] { emit_program(program); }, optimize), &actual);
                ASSERT_EQ(std::memcmp(actual.globals, expected.globals, sizeof actual.globals), 0)
                    << mask_name << (optimize ? "" : ", not optimized") << ", globals differ in:\n"
                    << describe(program);
                // The temporaries are compared one at a time, so that the message can name the
                // first that differs.
                for (unsigned i = 0; i < TEMPS; i++) {
                    ASSERT_EQ(actual.out[i], expected.out[i])
                        << mask_name << (optimize ? "" : ", not optimized") << ", t" << i << " differs in:\n"
                        << describe(program);
                }
            }
        }
    }
}

// Branches to a side exit among the steps, with the globals written often: the main line keeps a global that it
// writes again after a branch in its host register, and the branch's own way to the exit stores it, so that the exit
// finds every global as it was at the branch.
TEST(CodeGenerator, RandomProgramsLeaveByASideExitWithTheGlobalsAsTheBranchFoundThem) {
    code_generator_init();
    std::mt19937_64 rng(3);
    unsigned left = 0, rounds = 0;
    for (int round = 0; round < 3000; round++, rounds++) {
        Program program = random_program(rng, 4 + rng() % 40);
        for (Step& step : program.steps) {
            // Half the steps are turned to globals, which makes it common that a global is
            // written, branched past and written again. The sources were drawn before and are
            // kept.
            if (rng() % 2) {
                step.d = {Operand::GLOBAL, unsigned(rng() % GLOBALS), 0};
            }
            // Every step can leave, with a chance of one in sixteen. Whether it does depends on
            // the values that its comparison finds.
            step.leaves = rng() % 16 == 0;
        }
        const Env start = random_env(rng);
        Env expected = start;
        evaluate(program, &expected);
        // The evaluator sets `left` to 1 or leaves the zero that random_env() gave it, so the sum
        // is the number of programs that left early.
        left += expected.left;
        for (const bool optimize : {true, false}) {
            Env actual = start;
            run(compile([&] { emit_program(program); }, optimize), &actual);
            ASSERT_EQ(actual.left, expected.left) << (optimize ? "" : "not optimized, ") << "in:\n"
                                                  << describe(program);
            // Globals alone are compared. The evaluator fills `out` on the main way just as
            // emit_program() does, but this test is about what the side exit finds in the state.
            for (unsigned i = 0; i < GLOBALS; i++) {
                ASSERT_EQ(actual.globals[i], expected.globals[i])
                    << (optimize ? "" : "not optimized, ") << (expected.left ? "by the side exit, " : "") << "g" << i
                    << " differs in:\n"
                    << describe(program);
            }
        }
    }
    // Both ways are taken often enough to mean something.
    EXPECT_GT(left, rounds / 4);
    // With 3000 rounds the number that left must lie strictly between 750 and 2250. A change to
    // the odds above or to the program's length can move it out of that range without any fault in
    // the generator.
    EXPECT_LT(left, rounds * 3 / 4);
}

// The count in a block's test for exit requests: one off a 16-bit word of the CPU state, to the side exit where it was
// zero; the exit finds the globals as they were at the branch. The bytes around the word stay as they are.
TEST(CodeGenerator, ACountdownBranchLeavesWhereItsWordWasZero) {
    code_generator_init();
    // Two bytes into the slice, so that there are bytes on both sides of the 16-bit word to show a
    // store that is too wide.
    constexpr size_t WORD = offsetof(Env, slices) + 2;
    const auto emit = [] {
        TCGLabel* side_exit = gen_new_label();
        side_exit->leaves_block = true;
        // The global is raised once before the branch and once after it. From 10 it ends as 12 on
        // the main line and as 11 by the side exit, so its value tells which way was taken and
        // whether the first addition was stored before leaving.
        tcg_gen_addi_i64(global_regs[0], global_regs[0], 1);
        tcg_gen_countdown_branch(WORD, side_exit);
        tcg_gen_addi_i64(global_regs[0], global_regs[0], 1);
        tcg_gen_exit_tb(nullptr, 0);
        gen_set_label(side_exit);
        tcg_gen_st_i64(tcg_constant_i64(1), cpu_env, offsetof(Env, left));
    };
    struct Case {
        uint16_t before, after;
        bool leaves;
    };
    for (const bool optimize : {true, false}) {
        const Compiled block = compile(emit, optimize);
        // The word is written back on both ways: zero turns into 0xffff and the block leaves. One
        // turns into zero and stays, so the test is on the value before the count. The case of
        // 0x8000 shows that the word's sign has no part in it.
        for (const Case c :
             {Case{3, 2, false}, Case{1, 0, false}, Case{0, 0xffff, true}, Case{0x8000, 0x7fff, false}}) {
            Env env{};
            env.globals[0] = 10;
            // Eight bytes are filled and the word then put at the third and fourth. The bytes at 1
            // and 4, its neighbours, are checked at the end.
            std::memset(env.slices[0], 0xa5, 8);
            std::memcpy(env.slices[0] + 2, &c.before, 2);
            run(block, &env);
            uint16_t after;
            std::memcpy(&after, env.slices[0] + 2, 2);
            EXPECT_EQ(after, c.after) << c.before;
            EXPECT_EQ(env.left, c.leaves ? 1u : 0u) << c.before;
            EXPECT_EQ(env.globals[0], c.leaves ? 11u : 12u) << c.before;
            EXPECT_EQ(env.slices[0][1], 0xa5);
            EXPECT_EQ(env.slices[0][4], 0xa5);
        }
    }
}

// The test for exit requests of a block that counts nothing: a side exit where the 32-bit word is negative, compared
// where it lies. The words beside it, and the sign of its low half alone, leave it where it is.
TEST(CodeGenerator, ARequestBranchLeavesWhereItsWordIsNegative) {
    code_generator_init();
    // Four bytes into the slice, so that there is a 32-bit word before it and one after it, which
    // the cases set to negative values while the tested word is zero.
    constexpr size_t WORD = offsetof(Env, slices) + 4;
    const auto emit = [] {
        TCGLabel* side_exit = gen_new_label();
        side_exit->leaves_block = true;
        tcg_gen_addi_i64(global_regs[0], global_regs[0], 1);
        tcg_gen_request_branch(WORD, side_exit);
        tcg_gen_addi_i64(global_regs[0], global_regs[0], 1);
        tcg_gen_exit_tb(nullptr, 0);
        gen_set_label(side_exit);
        tcg_gen_st_i64(tcg_constant_i64(1), cpu_env, offsetof(Env, left));
    };
    struct Case {
        uint32_t before, word, after;
        bool leaves;
    };
    for (const bool optimize : {true, false}) {
        const Compiled block = compile(emit, optimize);
        // Words such as 0x00008000 and 0x00000080 are negative when read as 16 or 8 bits and
        // positive as 32, so they catch a comparison that is too narrow. 0xffff0000 is the
        // opposite, negative as a whole with a low half of zero.
        for (const Case c :
             {Case{0, 0, 0, false}, Case{0, 0xffff0000, 0, true}, Case{0, 0x80000000, 0, true},
              Case{0, 0x7fffffff, 0, false}, Case{0, 0x00008000, 0, false}, Case{0, 0x00000080, 0, false},
              Case{0, 0, 0x80000000, false}, Case{0x80000000, 0, 0, false}, Case{0, 0xffffffff, 0xffffffff, true}}) {
            Env env{};
            env.globals[0] = 10;
            std::memcpy(env.slices[0], &c.before, 4);
            std::memcpy(env.slices[0] + 4, &c.word, 4);
            std::memcpy(env.slices[0] + 8, &c.after, 4);
            run(block, &env);
            EXPECT_EQ(env.left, c.leaves ? 1u : 0u) << std::hex << c.before << " " << c.word << " " << c.after;
            EXPECT_EQ(env.globals[0], c.leaves ? 11u : 12u) << std::hex << c.word;
        }
    }
}

// The same test where it starts the block, as every block's does: where the bytes before the block leave room, a
// two-byte branch back to a jump to the exit there, else a long branch; the same exits either way.
TEST(CodeGenerator, ARequestBranchAtTheBlocksHeadLeavesByTheRoomBeforeIt) {
    code_generator_init();
    constexpr size_t WORD = offsetof(Env, slices) + 4;
    const auto emit = [] {
        TCGLabel* side_exit = gen_new_label();
        side_exit->leaves_block = true;
        // Marked far and cold, the exit's code lies away from the main line, and a branch straight
        // to it is a long one. That is the setting in which the room before the block can help.
        side_exit->far = side_exit->cold = true;
        tcg_gen_request_branch(WORD, side_exit);
        tcg_gen_addi_i64(global_regs[0], global_regs[0], 1);
        tcg_gen_exit_tb(nullptr, 0);
        gen_set_label(side_exit);
        tcg_gen_st_i64(tcg_constant_i64(1), cpu_env, offsetof(Env, left));
    };
    constexpr uint8_t JL_SHORT = 0x7c, JMP = 0xe9;
    // A jump with a 32-bit displacement takes five bytes. So 0 and 4 are too few, 5 is just
    // enough, and 11 and 15 leave some over.
    for (const unsigned room : {0u, 4u, 5u, 11u, 15u}) {
        TCGContext* s = tcg_ctx;
        // The previous main line ends `room` bytes before the next boundary.
        uint8_t* const end = s->code_gen_ptr;
        // Moves the output pointer forward to the next multiple of 16 and then to `room` bytes
        // before the one after. From 0x1008 with a room of 5 it goes to 0x1010 and on to 0x101b,
        // five bytes short of 0x1020. The bytes passed over belong to no block.
        s->code_gen_ptr = end + (-reinterpret_cast<uintptr_t>(end) & 15) + 16 - room;
        const Compiled block = compile(emit, true);
        ASSERT_NE(block.code, nullptr);
        // The bytes are read through the writable view. The test also looks at the five bytes
        // before the block's first one, where the jump must be.
        const auto* code = static_cast<const uint8_t*>(tcg_splitwx_to_rw(block.code));
        // After the CMP of the word with an 8-bit zero, whose displacement takes one byte or four.
        const unsigned branch = code[1] >> 6 == 1 ? 4 : 7;
        if (room >= 5) {
            ASSERT_EQ(code[branch], JL_SHORT) << room << ":\n" << disassemble(block);
            // A short branch counts from its own end, two bytes after it starts. Where it starts
            // at byte 4 and the jump lies at -5, the displacement is -5 - 6 = -11.
            EXPECT_EQ(code + branch + 2 + int8_t(code[branch + 1]), code - 5) << room;
            EXPECT_EQ(code[-5], JMP) << room;
        } else {
            // 0x0f is the first byte of the conditional jump with a 32-bit displacement, which
            // goes to the exit directly.
            EXPECT_EQ(code[branch], 0x0f) << room << ":\n" << disassemble(block);
        }
        for (const uint32_t word : {0u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
            Env env{};
            env.globals[0] = 10;
            std::memcpy(env.slices[0] + 4, &word, 4);
            run(block, &env);
            const bool leaves = int32_t(word) < 0;
            EXPECT_EQ(env.left, leaves ? 1u : 0u) << room << " " << std::hex << word;
            // The branch is the block's first op here, so by the exit the global still has its 10,
            // and 11 comes from the one addition on the main line.
            EXPECT_EQ(env.globals[0], leaves ? 10u : 11u) << room << " " << std::hex << word;
        }
    }
}

// A branch on whether a result is zero right after the op that made it takes the op's own zero flag, where that says
// the same: a 32-bit result's, for a test of either width, and a 64-bit result's only for a test of all 64 bits.
TEST(CodeGenerator, ABranchOnAResultBeingZeroGoesWhereItsComparisonWould) {
    code_generator_init();
    // Each case makes a result from the first two globals and branches on whether it is zero.
    // `eval` gives the 64-bit result; where the branch looks at the low word alone, the check cuts
    // it.
    struct Case {
        const char* name;
        void (*emit)(TCGCond cond, TCGLabel* taken);
        u64 (*eval)(u64 a, u64 b);
        bool low_word;  ///< The branch tests the low 32 bits alone.
        bool tests;     ///< The branch makes a TEST of its own: the flag says nothing of the low word alone.
    };
    const Case cases[] = {
        {"and",
         [](TCGCond cond, TCGLabel* taken) {
             const TCGv_i64 t = tcg_temp_new_i64();
             tcg_gen_and_i64(t, global_regs[0], global_regs[1]);
             tcg_gen_brcondi_i64(cond, t, 0, taken);
         },
         [](u64 a, u64 b) { return a & b; }, false, false},
        {"and of a mask of the low word",
         [](TCGCond cond, TCGLabel* taken) {
             const TCGv_i64 t = tcg_temp_new_i64();
             // The mask has no bit above bit 31, so the upper half of the result is zero in any
             // case, and "the low word is zero" and "all of it is zero" are the same. The flag of
             // an AND done in 32 bits will do.
             tcg_gen_andi_i64(t, global_regs[0], 0x8000ffff);
             tcg_gen_brcondi_i64(cond, t, 0, taken);
         },
         [](u64 a, u64) { return a & 0x8000ffff; }, false, false},
        {"and of a mask of the high word, tested in its low word",
         [](TCGCond cond, TCGLabel* taken) {
             const TCGv_i64 t = tcg_temp_new_i64();
             const TCGv_i32 low = tcg_temp_new_i32();
             // This mask keeps the high word. For 0x100000000 the AND is not zero while its low
             // word is, so the flag of the 64-bit op gives the wrong answer for the branch, and a
             // TEST of the low word is needed.
             tcg_gen_andi_i64(t, global_regs[0], int64_t(0xffffffff000000ff));
             tcg_gen_extrl_i64_i32(low, t);
             tcg_gen_brcondi_i32(cond, low, 0, taken);
         },
         [](u64 a, u64) { return a & 0xff; }, true, true},
        {"extraction of a field that no extension gives",
         [](TCGCond cond, TCGLabel* taken) {
             const TCGv_i64 t = tcg_temp_new_i64();
             // Six bits from bit 3 up, a field that a plain zero extension of a byte or a word
             // cannot give. The value 0xf8 has bits in it, and 0x107 has one at its very top, bit
             // 8.
             tcg_gen_extract_i64(t, global_regs[0], 3, 6);
             tcg_gen_brcondi_i64(cond, t, 0, taken);
         },
         [](u64 a, u64) { return a >> 3 & 0x3f; }, false, false},
        {"or",
         [](TCGCond cond, TCGLabel* taken) {
             const TCGv_i64 t = tcg_temp_new_i64();
             tcg_gen_or_i64(t, global_regs[0], global_regs[1]);
             tcg_gen_brcondi_i64(cond, t, 0, taken);
         },
         [](u64 a, u64 b) { return a | b; }, false, false},
        {"xor, tested in its low word",
         [](TCGCond cond, TCGLabel* taken) {
             const TCGv_i64 t = tcg_temp_new_i64();
             const TCGv_i32 low = tcg_temp_new_i32();
             // As with the high mask, the two values may differ in their upper halves alone. Then
             // the XOR is not zero and its low word is.
             tcg_gen_xor_i64(t, global_regs[0], global_regs[1]);
             tcg_gen_extrl_i64_i32(low, t);
             tcg_gen_brcondi_i32(cond, low, 0, taken);
         },
         [](u64 a, u64 b) { return a ^ b; }, true, true},
        {"32-bit sub",
         [](TCGCond cond, TCGLabel* taken) {
             const TCGv_i32 a = tcg_temp_new_i32(), b = tcg_temp_new_i32();
             tcg_gen_extrl_i64_i32(a, global_regs[0]);
             tcg_gen_extrl_i64_i32(b, global_regs[1]);
             // The op has 32 bits and so has the branch, so the flags are those of exactly the
             // word tested, whatever the globals hold above it.
             tcg_gen_sub_i32(a, a, b);
             tcg_gen_brcondi_i32(cond, a, 0, taken);
         },
         [](u64 a, u64 b) { return a - b; }, true, false},
    };
    // Several pairs have equal low words and different high ones, or results that are zero in one
    // half alone. Those are the ones for which a flag of the wrong width sends the branch the
    // wrong way.
    const u64 values[][2] = {{0, 0},
                             {1, 1},
                             {0x100000000, 0x100000000},
                             {0x100000000, 0xffffffff},
                             {0xffffffff00000000, 0x00000000ffffffff},
                             {0x8000000000000000, 0x8000000000000000},
                             {0x80000000, 0x7fffffff},
                             {0xff00, 0xff},
                             {0xf8, 0},
                             {0x107, 0}};
    for (const Case& c : cases) {
        for (const TCGCond cond : {TCG_COND_EQ, TCG_COND_NE}) {
            const auto emit = [&] {
                // The label is a side exit that sets `left`, so that member tells whether the
                // branch was taken.
                TCGLabel* taken = gen_new_label();
                taken->leaves_block = true;
                c.emit(cond, taken);
                tcg_gen_exit_tb(nullptr, 0);
                gen_set_label(taken);
                tcg_gen_st_i64(tcg_constant_i64(1), cpu_env, offsetof(Env, left));
            };
            const Compiled block = compile(emit, true);
            const std::string listing = disassemble(block);
            // The spaces around the mnemonic keep it from matching a part of another word. A
            // missing TEST shows that the op's own flag was used, and one that is there that it
            // was not, so the cases fail in both directions.
            EXPECT_EQ(listing.find("\ttest ") != std::string::npos, c.tests) << c.name << ":\n" << listing;
            for (const auto& [a, b] : values) {
                Env env{};
                env.globals[0] = a;
                env.globals[1] = b;
                run(block, &env);
                const u64 result = c.low_word ? u32(c.eval(a, b)) : c.eval(a, b);
                // For EQ the branch is taken where the result is zero, for NE where it is not;
                // comparing the two truth values covers both.
                EXPECT_EQ(env.left, (result == 0) == (cond == TCG_COND_EQ) ? 1u : 0u)
                    << c.name << (cond == TCG_COND_EQ ? " == 0 of " : " != 0 of ") << std::hex << a << ", " << b;
            }
        }
    }
}

// A branch on the bits that a value shares with a mask tests them where the value lies, with no copy of it to mask: in
// the shortest form for a constant mask (a byte's, a word's, the sign-extended word's), through a register for another.
TEST(CodeGenerator, ABranchOnCommonBitsTestsTheValueWhereItLies) {
    code_generator_init();
    struct Case {
        const char* name;
        TCGType type;
        u64 mask;  ///< Or, with `in_register`, whatever the second global holds.
        bool in_register;
        const char* form;  ///< What the listing's test looks like.
    };
    // The forms are pieces of the listing's text. An immediate followed by a comma and a register
    // shows that the constant is in the instruction and the value is tested in its register. Two
    // registers show a mask that no sign-extended 32-bit immediate can give, such as bit 40.
    const Case cases[] = {
        {"a low bit", TCG_TYPE_I64, 0x1, false, "$0x1,%"},
        {"a byte's mask", TCG_TYPE_I64, 0x80, false, "$0x80,%"},
        {"a bit of the low word", TCG_TYPE_I64, 0x1000000, false, "$0x1000000,%"},
        {"a sign-extended word", TCG_TYPE_I64, 0xffffffff80000000, false, "$0xffffffff80000000,%r"},
        {"a bit of the high word", TCG_TYPE_I64, u64{1} << 40, false, "test   %r"},
        {"another register", TCG_TYPE_I64, 0, true, "test   %r"},
        {"32 bits, a bit", TCG_TYPE_I32, 0x40000, false, "$0x40000,%"},
        {"32 bits, its top bits", TCG_TYPE_I32, 0xffff0000, false, "$0xffff0000,%"},
    };
    // The values include single bits that are in some masks, and numbers with all bits set but the
    // one that a mask asks for, such as 0xfeffffff for bit 24 and 0xfffffeffffffffff for bit 40.
    const u64 values[] = {0, 1, 0x7f, 0x80, 0x1000000, 0xfeffffff, 0x80000000, 0x10000000000, 0xfffffeffffffffff};
    for (const Case& c : cases) {
        for (const TCGCond cond : {TCG_COND_TSTEQ, TCG_COND_TSTNE}) {
            const auto emit = [&] {
                TCGLabel* taken = gen_new_label();
                taken->leaves_block = true;
                if (c.type == TCG_TYPE_I32) {
                    const TCGv_i32 low = tcg_temp_new_i32();
                    tcg_gen_extrl_i64_i32(low, global_regs[0]);
                    tcg_gen_brcondi_i32(cond, low, int32_t(c.mask), taken);
                } else if (c.in_register) {
                    tcg_gen_brcond_i64(cond, global_regs[0], global_regs[1], taken);
                } else {
                    tcg_gen_brcondi_i64(cond, global_regs[0], int64_t(c.mask), taken);
                }
                // The value stays live, as a guest register tested for a branch does.
                tcg_gen_addi_i64(global_regs[2], global_regs[0], 1);
                tcg_gen_exit_tb(nullptr, 0);
                gen_set_label(taken);
                tcg_gen_st_i64(tcg_constant_i64(1), cpu_env, offsetof(Env, left));
            };
            const Compiled block = compile(emit, true);
            const std::string listing = disassemble(block);
            EXPECT_NE(listing.find(c.form), std::string::npos) << c.name << ":\n" << listing;
            // An AND would mean that the common bits were worked out in a copy first, which is
            // what the test forms are there to save.
            EXPECT_EQ(listing.find("\tand "), std::string::npos) << c.name << ":\n" << listing;
            for (const u64 a : values) {
                // The second global matters just to the case that takes its mask from a register.
                // For the others it must make no difference.
                for (const u64 b : {u64{0x81}, u64{1} << 40, ~u64{0}}) {
                    Env env{};
                    env.globals[0] = a;
                    env.globals[1] = b;
                    run(block, &env);
                    const u64 mask = c.in_register ? b : c.mask;
                    // A 32-bit branch sees the low words alone, so both the value and the mask are
                    // cut before they are compared with the result.
                    const u64 common = c.type == TCG_TYPE_I32 ? u32(a) & u32(mask) : a & mask;
                    const bool taken = (common == 0) == (cond == TCG_COND_TSTEQ);
                    EXPECT_EQ(env.left, taken ? 1u : 0u)
                        << c.name << (cond == TCG_COND_TSTEQ ? " tsteq " : " tstne ") << std::hex << a << ", " << mask;
                    // The addition comes after the branch on the main line. Where the branch is
                    // taken, the third global still has the zero of Env{}.
                    EXPECT_EQ(env.globals[2], taken ? 0 : a + 1) << c.name;
                }
            }
        }
    }
}

// A flag-setting subtraction of a constant keeps its operand, and the branch after it compares that with the constant:
// the branch tests the result instead (with the zero flag of the step where nothing comes between), but only while the
// operand and the result hold what the step left.
TEST(CodeGenerator, ABranchOnAStepsOperandBeingItsConstantTestsTheStepsResult) {
    code_generator_init();
    // `taken` is given for EQ, in terms of the globals before the block, and is turned round for
    // NE. `compares` says that the shortcut must not be used, and the listing then has a CMP.
    struct Case {
        const char* name;
        void (*emit)(TCGCond cond, TCGLabel* taken);
        bool (*taken)(u64 a, u64 b);  ///< Whether the branch is taken for EQ, from the globals before.
        bool compares;                ///< The branch compares the operand with the constant.
    };
    const Case cases[] = {
        {"32-bit step, its result cut to its low word",
         [](TCGCond cond, TCGLabel* taken) {
             // The operand is kept in the third global and the step's result is cut to 32 bits.
             // The low word of x - 1 is zero exactly when the low word of x is 1, so testing the
             // cut result answers the 32-bit comparison.
             const TCGv_i64 t = tcg_temp_new_i64();
             const TCGv_i32 low = tcg_temp_new_i32();
             tcg_gen_mov_i64(global_regs[2], global_regs[0]);
             tcg_gen_subi_i64(t, global_regs[0], 1);
             tcg_gen_ext32u_i64(global_regs[0], t);
             tcg_gen_extrl_i64_i32(low, global_regs[2]);
             tcg_gen_brcondi_i32(cond, low, 1, taken);
         },
         [](u64 a, u64) { return u32(a) == 1; }, false},
        {"64-bit step",
         [](TCGCond cond, TCGLabel* taken) {
             tcg_gen_mov_i64(global_regs[2], global_regs[0]);
             tcg_gen_subi_i64(global_regs[0], global_regs[0], 7);
             tcg_gen_brcondi_i64(cond, global_regs[2], 7, taken);
         },
         [](u64 a, u64) { return a == 7; }, false},
        {"64-bit step, the branch of 32 bits",
         [](TCGCond cond, TCGLabel* taken) {
             const TCGv_i32 low = tcg_temp_new_i32();
             tcg_gen_mov_i64(global_regs[2], global_regs[0]);
             // The step has 64 bits and the branch 32. An addition of -3 counts as a subtraction
             // of 3, and the low word of its result says whether the operand's low word was 3. For
             // 0x100000003 the branch is taken although the whole result is not zero.
             tcg_gen_addi_i64(global_regs[0], global_regs[0], -3);
             tcg_gen_extrl_i64_i32(low, global_regs[2]);
             tcg_gen_brcondi_i32(cond, low, 3, taken);
         },
         [](u64 a, u64) { return u32(a) == 3; }, false},
        {"the operand written again before the branch",
         [](TCGCond cond, TCGLabel* taken) {
             tcg_gen_mov_i64(global_regs[2], global_regs[0]);
             tcg_gen_subi_i64(global_regs[0], global_regs[0], 1);
             // The kept operand is replaced by another value after the step. The result still
             // speaks of the old one, so the branch has to compare the new operand itself.
             tcg_gen_mov_i64(global_regs[2], global_regs[1]);
             tcg_gen_brcondi_i64(cond, global_regs[2], 1, taken);
         },
         [](u64, u64 b) { return b == 1; }, true},
        {"the result written again before the branch",
         [](TCGCond cond, TCGLabel* taken) {
             tcg_gen_mov_i64(global_regs[2], global_regs[0]);
             tcg_gen_subi_i64(global_regs[0], global_regs[0], 1);
             // The result is changed after the step and no longer tells what the operand was. The
             // operand is still there in the third global, and it is compared with the constant.
             tcg_gen_xor_i64(global_regs[0], global_regs[0], global_regs[1]);
             tcg_gen_brcondi_i64(cond, global_regs[2], 1, taken);
         },
         [](u64 a, u64) { return a == 1; }, true},
        {"the cut written again from the result",
         [](TCGCond cond, TCGLabel* taken) {
             const TCGv_i64 t = tcg_temp_new_i64();
             const TCGv_i32 low = tcg_temp_new_i32();
             tcg_gen_mov_i64(global_regs[2], global_regs[0]);
             tcg_gen_subi_i64(t, global_regs[0], 1);
             tcg_gen_ext32u_i64(global_regs[0], t);
             // The register that held the cut is written again. That it is computed from the uncut
             // result must not make it pass for the cut.
             tcg_gen_xor_i64(global_regs[0], t, global_regs[1]);
             tcg_gen_extrl_i64_i32(low, global_regs[2]);
             tcg_gen_brcondi_i32(cond, low, 1, taken);
         },
         [](u64 a, u64) { return u32(a) == 1; }, true},
        {"a 64-bit branch after a 32-bit step",
         [](TCGCond cond, TCGLabel* taken) {
             // The step works on the low word alone. For 0x100000001 its result is zero although
             // the operand as 64 bits is not 1, so it cannot answer a 64-bit branch.
             const TCGv_i32 a = tcg_temp_new_i32();
             tcg_gen_mov_i64(global_regs[2], global_regs[0]);
             tcg_gen_extrl_i64_i32(a, global_regs[0]);
             tcg_gen_subi_i32(a, a, 1);
             tcg_gen_extu_i32_i64(global_regs[0], a);
             tcg_gen_brcondi_i64(cond, global_regs[2], 1, taken);
         },
         [](u64 a, u64) { return a == 1; }, true},
    };
    // Pairs in which the low word equals one of the constants 1, 3 and 7 while the whole value
    // does not, besides the plain matches and misses.
    const u64 values[][2] = {{0, 0},           {1, 1},          {7, 1},           {3, 0},         {0x100000001, 1},
                             {0x100000003, 2}, {0xffffffff, 1}, {0x100000007, 7}, {UINT64_MAX, 1}};
    for (const Case& c : cases) {
        for (const TCGCond cond : {TCG_COND_EQ, TCG_COND_NE}) {
            const auto emit = [&] {
                TCGLabel* taken = gen_new_label();
                taken->leaves_block = true;
                c.emit(cond, taken);
                tcg_gen_exit_tb(nullptr, 0);
                gen_set_label(taken);
                tcg_gen_st_i64(tcg_constant_i64(1), cpu_env, offsetof(Env, left));
            };
            const Compiled block = compile(emit, true);
            const std::string listing = disassemble(block);
            const bool compares = listing.find("\tcmp ") != std::string::npos;
            EXPECT_EQ(compares, c.compares) << c.name << ":\n" << listing;
            for (const auto& [a, b] : values) {
                Env env{};
                env.globals[0] = a;
                env.globals[1] = b;
                run(block, &env);
                EXPECT_EQ(env.left, c.taken(a, b) == (cond == TCG_COND_EQ) ? 1u : 0u)
                    << c.name << (cond == TCG_COND_EQ ? " EQ" : " NE") << " of " << std::hex << a << ", " << b;
            }
        }
    }
}

// Every op on its own, with each source a global, so that the optimizer can fold nothing, and then with each
// a constant, so that it folds everything: the two must agree.
TEST(CodeGenerator, FoldedOpsMatchTheirRunTimeResults) {
    code_generator_init();
    std::mt19937_64 rng(2);
    // Every row of the table is run by itself 40 times, so that each op is covered whatever the
    // random programs happen to draw.
    for (const ScalarOp& op : SCALAR_OPS) {
        for (int round = 0; round < 40; round++) {
            const u64 a = interesting_value(rng), b = interesting_value(rng), c = interesting_value(rng), imm = rng();
            const u64 expected = op.evaluate({a, b, c, imm});
            Env env{};
            env.globals[0] = a, env.globals[1] = b, env.globals[2] = c;
            run(compile(
                    [&] {
                        // The sources are globals in memory, whose values the compiler does not
                        // know, and the destination is a fourth, apart from them.
                        op.generate(global_regs[3], {global_regs[0], global_regs[1], global_regs[2], imm});
                    },
                    true),
                &env);
            EXPECT_EQ(env.globals[3], expected) << op.name << " " << a << " " << b << " " << c << " imm " << imm;
            Env folded{};
            run(compile(
                    [&] {
                        // The same operands as constants. The immediate is a constant in both
                        // runs, so the second run leaves nothing unknown, and a fold that computes
                        // other bits than the host's instruction shows here.
                        op.generate(global_regs[3], {tcg_constant_i64(i64(a)), tcg_constant_i64(i64(b)),
                                                     tcg_constant_i64(i64(c)), imm});
                    },
                    true),
                &folded);
            EXPECT_EQ(folded.globals[3], expected)
                << op.name << " folded, " << a << " " << b << " " << c << " imm " << imm;
            // EXPECT lets the test go on, so this stops after the first operands that fail, with
            // the messages of both runs. It also stops for failures reported inside compile() and
            // run().
            if (testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

/// The ops of a block after the optimizer and liveness, valid until the next block is begun.
std::vector<const TCGOp*> optimized_ops(const std::function<void()>& emit) {
    // Begins the block, emits and runs the passes as generate() does, but stops before host code
    // is made. The pointers go into the context's list, so a test has to finish with them before
    // it calls compile(), which begins the next block.
    TCGContext* s = tcg_ctx;
    tcg_func_start(s);
    emit();
    tcg_gen_exit_tb(nullptr, 0);
    // The passes run in this order because the later ones see the result of the earlier: ops that
    // the optimizer has made useless are dropped by liveness, and the dead_args marks that tests
    // look at are set there.
    tcg_optimize(s);
    tcg_remove_unreachable(s);
    tcg_analyze_liveness(s);
    std::vector<const TCGOp*> ops;
    for (const TCGOp* op : s->ops) {
        ops.push_back(op);
    }
    return ops;
}

/// The last op that writes the temporary.
const TCGOp* last_writer(const std::vector<const TCGOp*>& ops, TCGTempIdx t) {
    // Scans to the end, so the last match stays. The first output alone is looked at, and ops
    // without outputs are passed over, since their args[0] is an input. Null means that no op
    // writes the temporary, which tests use to see that an op is gone.
    const TCGOp* found = nullptr;
    for (const TCGOp* op : ops) {
        if (op->nb_oargs > 0 && op->args[0] == t) {
            found = op;
        }
    }
    return found;
}

// A move of one global to another, while both hold the value, is read from its source: the move is then only a
// store of the source's register, as where a comparison's operands are kept for the flags.
TEST(CodeGenerator, AMovedGlobalIsReadFromItsSourceWhileBothHoldTheValue) {
    code_generator_init();
    const TCGv_i64* g = global_regs;
    struct Case {
        const char* name;
        bool source_written_between;
    };
    for (const Case& c : {Case{"source kept", false}, Case{"source written between", true}}) {
        const auto emit = [&] {
            // The second global becomes a copy of the first, and the add then names the copy. With
            // the source unchanged the add should read the source; once the source is raised by 4
            // or by anything else, the copy is the sole holder of the old value.
            tcg_gen_mov_i64(g[1], g[0]);
            if (c.source_written_between) {
                tcg_gen_addi_i64(g[0], g[0], 1);
            }
            tcg_gen_add_i64(g[2], g[1], g[3]);
        };
        const std::vector<const TCGOp*> ops = optimized_ops(emit);
        const TCGOp* add = last_writer(ops, g[2].index);
        ASSERT_NE(add, nullptr) << c.name;
        EXPECT_EQ(add->input(0), c.source_written_between ? g[1].index : g[0].index) << c.name;
        if (!c.source_written_between) {
            const TCGOp* move = last_writer(ops, g[1].index);
            ASSERT_NE(move, nullptr);
            EXPECT_EQ(move->opc, TCGOpcode::mov);
            // Bit 0 of the mark belongs to args[0], the move's result. Set, it says that no later
            // op reads that result from a register, so the move comes down to a store.
            EXPECT_TRUE(move->dead_args & 1) << "the move's result is read again";
        }
        Env env{};
        env.globals[0] = 0x8000000000000005, env.globals[3] = 7;
        run(compile(emit, true), &env);
        EXPECT_EQ(env.globals[1], 0x8000000000000005u) << c.name;
        // 0x8000000000000005 + 7. The sum is the same in both cases, since the add must see the
        // value from before the source was changed.
        EXPECT_EQ(env.globals[2], 0x800000000000000cu) << c.name;
        EXPECT_EQ(env.globals[0], c.source_written_between ? 0x8000000000000006u : 0x8000000000000005u) << c.name;
    }
}

// A page's address and a symbol's offset in it are one addition: the second add reads the first one's source, and
// the first, overwritten unread, goes.
TEST(CodeGenerator, AConstantAddedToASumWithAConstantIsAddedToItsSourceAtOnce) {
    code_generator_init();
    const TCGv_i64* g = global_regs;
    for (const bool source_written_between : {false, true}) {
        const auto emit = [&] {
            // The two constants make 0x2833b0 together. In the plain case the second addition
            // reads the first global and adds all of it at once, which leaves nobody to read the
            // first addition's result.
            tcg_gen_addi_i64(g[1], g[0], 0x283000);
            if (source_written_between) {
                tcg_gen_addi_i64(g[0], g[0], 4);
            }
            tcg_gen_addi_i64(g[1], g[1], 0x3b0);
        };
        const std::vector<const TCGOp*> ops = optimized_ops(emit);
        const TCGOp* add = last_writer(ops, g[1].index);
        ASSERT_NE(add, nullptr);
        // Where the source was raised between, the old value of it is gone, so the second addition
        // has to read the first one's sum. Both globals must come out right in either case.
        EXPECT_EQ(add->input(0), source_written_between ? g[1].index : g[0].index) << source_written_between;
        Env env{};
        env.globals[0] = 0xaaaa00001000;
        run(compile(emit, true), &env);
        EXPECT_EQ(env.globals[1], 0xaaaa00001000u + 0x283000 + 0x3b0);
        EXPECT_EQ(env.globals[0], 0xaaaa00001000u + (source_written_between ? 4 : 0));
    }
}

// An op that writes over a moved global reads it in place: its source lives on, and would be copied first. So a
// loop's register keeps its value where the loop's way back wants it.
TEST(CodeGenerator, AnOpThatWritesOverAMovedGlobalReadsItInPlace) {
    code_generator_init();
    const TCGv_i64* g = global_regs;
    const auto emit = [&] {
        // The copy is written over by the next op. Reading the source instead would be correct,
        // but that op's result then needs a register other than the source's, and the value would
        // be copied there first. So the op's input must still be the copy.
        tcg_gen_mov_i64(g[1], g[0]);
        tcg_gen_or_i64(g[1], g[1], g[3]);
    };
    const std::vector<const TCGOp*> ops = optimized_ops(emit);
    const TCGOp* merge = last_writer(ops, g[1].index);
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(merge->input(0), g[1].index);
    Env env{};
    env.globals[0] = 0x8000000000000005, env.globals[3] = 0x30;
    run(compile(emit, true), &env);
    EXPECT_EQ(env.globals[0], 0x8000000000000005u);
    EXPECT_EQ(env.globals[1], 0x8000000000000035u);
}

// A 32-bit result is cut to its low word in 64 bits; an op that reads no more than that word of it and writes over
// the cut reads the uncut value, and the cut goes. One that reads more, or writes elsewhere, keeps reading the cut.
TEST(CodeGenerator, AReaderOfALowWordReadsTheValueBeforeItsZeroExtension) {
    code_generator_init();
    const TCGv_i64* g = global_regs;
    // One op that reads the cut value. `reads_uncut` tells whether it should be turned to the
    // value before the cut; `elsewhere` and `uncut_written` change the surroundings so that it
    // must not.
    struct Reader {
        const char* name;
        void (*emit)(TCGv_i64 d, TCGv_i64 x);
        u64 (*eval)(u64 cut);
        bool reads_uncut;
        bool elsewhere = false;      ///< Its result goes to another register, and the cut stays.
        bool uncut_written = false;  ///< The uncut value is written again before it, and the cut stays.
    };
    // A reader qualifies by the bits that it looks at. Bits 8 to 23 lie in the low word, where the
    // cut and the uncut value agree. A mask with bit 32, or a field from bit 16 to 47, reaches
    // beyond it, and there the cut has zeros that the uncut value need not have.
    const Reader readers[] = {
        {"and 0xff", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_andi_i64(d, x, 0xff); }, [](u64 x) { return x & 0xff; },
         true},
        {"extract 8, 16", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_extract_i64(d, x, 8, 16); },
         [](u64 x) { return x >> 8 & 0xffff; }, true},
        {"sextract 0, 32", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_sextract_i64(d, x, 0, 32); },
         [](u64 x) { return u64(i64(i32(x))); }, true},
        {"and beyond the word", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_andi_i64(d, x, 0x1000000ff); },
         [](u64 x) { return x & 0xff; }, false},
        {"extract 16, 32", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_extract_i64(d, x, 16, 32); },
         [](u64 x) { return x >> 16; }, false},
        {"and 0xff elsewhere", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_andi_i64(d, x, 0xff); },
         [](u64 x) { return x & 0xff; }, false, true},
        {"and 0xff after the uncut value is written", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_andi_i64(d, x, 0xff); },
         [](u64 x) { return x & 0xff; }, false, false, true},
    };
    for (const Reader& reader : readers) {
        // Set while the ops are emitted and read after the optimizer has run. Each call of the
        // callback makes a new temporary, so the check on it has to come before the block is
        // compiled below.
        TCGv_i64 uncut{};
        const auto emit = [&] {
            uncut = tcg_temp_new_i64();
            tcg_gen_xor_i64(uncut, g[0], g[1]);
            tcg_gen_ext32u_i64(g[2], uncut);
            if (reader.uncut_written) {
                // Changes the uncut value after the cut was made. The cut in the third global
                // still has the old low word, and reading the uncut value would now give its
                // complement.
                tcg_gen_not_i64(uncut, uncut);
            }
            reader.emit(g[reader.elsewhere ? 3 : 2], g[2]);
        };
        const std::vector<const TCGOp*> ops = optimized_ops(emit);
        const TCGOp* read = last_writer(ops, g[reader.elsewhere ? 3 : 2].index);
        ASSERT_NE(read, nullptr) << reader.name;
        // One comparison for both directions: the reader's input is the uncut temporary exactly
        // where that is expected.
        EXPECT_EQ(read->input(0) == uncut.index, reader.reads_uncut) << reader.name;
        // A cut that stays is an extraction, or the XOR itself, done in 32 bits into the cut's register.
        const bool cut_left = std::any_of(ops.begin(), ops.end(), [&](const TCGOp* op) {
            return (op->opc == TCGOpcode::extract && op->consts[0] == 0 && op->consts[1] == 32) ||
                   (op->opc == TCGOpcode::xor_ && op->type == TCG_TYPE_I32 && op->args[0] == g[2].index);
        });
        EXPECT_EQ(cut_left, !reader.reads_uncut) << reader.name;
        Env env{};
        env.globals[0] = 0xf0e1d2c3b4a59687, env.globals[1] = 0x0123456789abcdef;
        run(compile(emit, true), &env);
        // The XOR of these two numbers has the low word 0x3d0e5b68, so for instance the mask 0xff
        // gives 0x68. The expected value is worked out from the cut, which is what the program
        // says, whether or not the reader was changed.
        const u64 cut = u32(env.globals[0] ^ env.globals[1]);
        EXPECT_EQ(env.globals[reader.elsewhere ? 3 : 2], reader.eval(cut)) << reader.name;
        if (reader.elsewhere) {
            EXPECT_EQ(env.globals[2], cut) << reader.name;
        }
    }
}

// An op whose result nothing reads but the cut to its low word just after it writes the cut's register itself, as an
// op of 32 bits, which leaves the upper half clear: where the low word of its 64-bit result depends only on the low
// words of its inputs, or where it has 32 bits already and writes its whole register. The others keep the cut.
TEST(CodeGenerator, AnOpBeforeTheCutOfItsResultWritesTheCutInThirtyTwoBits) {
    code_generator_init();
    const FeatureScope restore;
    const TCGv_i64* g = global_regs;
    using Wide = void (*)(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
    using Narrow = void (*)(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
    // `takes_over` follows from the arithmetic for the 64-bit ops: the low word of a sum, a
    // difference or a product depends on the low words alone. A right shift brings bits down from
    // above bit 31, and a shift by a register has a count of six bits that a 32-bit shift would
    // cut to five.
    struct Case {
        const char* name;
        Wide wide;      ///< Cut by an extraction of the low word.
        Narrow narrow;  ///< Or of 32 bits, and zero-extended.
        u64 (*eval)(u64 a, u64 b);
        bool takes_over;
    };
    const Case cases[] = {
        {"add", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_add_i64(d, a, b); }, nullptr,
         [](u64 a, u64 b) { return a + b; }, true},
        {"add of a constant", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64) { tcg_gen_addi_i64(d, a, 0x7ffffffb); }, nullptr,
         [](u64 a, u64) { return a + 0x7ffffffb; }, true},
        {"sub", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_sub_i64(d, a, b); }, nullptr,
         [](u64 a, u64 b) { return a - b; }, true},
        {"mul", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_mul_i64(d, a, b); }, nullptr,
         [](u64 a, u64 b) { return a * b; }, true},
        {"neg", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64) { tcg_gen_neg_i64(d, a); }, nullptr, [](u64 a, u64) { return -a; },
         true},
        {"not", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64) { tcg_gen_not_i64(d, a); }, nullptr, [](u64 a, u64) { return ~a; },
         true},
        {"and", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_and_i64(d, a, b); }, nullptr,
         [](u64 a, u64 b) { return a & b; }, true},
        {"or", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_or_i64(d, a, b); }, nullptr,
         [](u64 a, u64 b) { return a | b; }, true},
        {"andc", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_andc_i64(d, a, b); }, nullptr,
         [](u64 a, u64 b) { return a & ~b; }, true},
        {"shl by 5", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64) { tcg_gen_shli_i64(d, a, 5); }, nullptr,
         [](u64 a, u64) { return a << 5; }, true},
        {"shl by a register", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_shl_i64(d, a, b); }, nullptr,
         [](u64 a, u64 b) { return a << (b & 63); }, false},
        {"shr by 4", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64) { tcg_gen_shri_i64(d, a, 4); }, nullptr,
         [](u64 a, u64) { return a >> 4; }, false},
        {"add of 32 bits", nullptr, [](TCGv_i32 d, TCGv_i32 a, TCGv_i32 b) { tcg_gen_add_i32(d, a, b); },
         [](u64 a, u64 b) { return a + b; }, true},
        {"movcond of 32 bits", nullptr,
         [](TCGv_i32 d, TCGv_i32 a, TCGv_i32 b) { tcg_gen_movcond_i32(TCG_COND_LTU, d, a, b, b, a); },
         [](u64 a, u64 b) { return u32(a) < u32(b) ? b : a; }, true},
        {"setcond of 32 bits", nullptr,
         [](TCGv_i32 d, TCGv_i32 a, TCGv_i32 b) { tcg_gen_setcond_i32(TCG_COND_GT, d, a, b); },
         [](u64 a, u64 b) { return u64(i32(a) > i32(b)); }, true},
        {"sar of 32 bits by 3", nullptr, [](TCGv_i32 d, TCGv_i32 a, TCGv_i32) { tcg_gen_sari_i32(d, a, 3); },
         [](u64 a, u64) { return u64(i32(a) >> 3); }, true},
        {"rotl of 32 bits by a register", nullptr,
         [](TCGv_i32 d, TCGv_i32 a, TCGv_i32 b) { tcg_gen_rotl_i32(d, a, b); },
         [](u64 a, u64 b) { return u64(std::rotl(u32(a), int(b & 31))); }, false},
        {"bswap of 32 bits", nullptr, [](TCGv_i32 d, TCGv_i32 a, TCGv_i32) { tcg_gen_bswap32_i32(d, a); },
         [](u64 a, u64) { return u64(__builtin_bswap32(u32(a))); }, false},
    };
    // The upper halves are filled in different ways, and some low words carry or borrow out of bit
    // 31. For 0xffffffff80000001 + 0x8000000000000023 the result has to be 0x80000024 with nothing
    // above.
    const u64 lefts[] = {0xf0e1d2c3b4a59687, 0xffffffff80000001, 0x00000001ffffffff};
    const u64 rights[] = {0x0123456789abcdef, 0x8000000000000023, 0xfffffffe00000000};
    // The ops are examined again under every feature set, since what the optimizer expects of an
    // op must hold for each way in which the host code may carry it out.
    for (const auto& [mask_name, features] : feature_masks()) {
        host_features = features;
        for (const Case& c : cases) {
            const auto emit = [&] {
                // The two kinds of case reach the same point from two sides: a 64-bit op whose
                // result is cut, or a 32-bit op whose result is extended. One of the two pointers
                // in a case is null.
                if (c.wide) {
                    const TCGv_i64 uncut = tcg_temp_new_i64();
                    c.wide(uncut, g[0], g[1]);
                    tcg_gen_ext32u_i64(g[2], uncut);
                } else {
                    const TCGv_i32 a = tcg_temp_new_i32(), b = tcg_temp_new_i32(), result = tcg_temp_new_i32();
                    tcg_gen_extrl_i64_i32(a, g[0]);
                    tcg_gen_extrl_i64_i32(b, g[1]);
                    c.narrow(result, a, b);
                    tcg_gen_extu_i32_i64(g[2], result);
                }
            };
            const std::vector<const TCGOp*> ops = optimized_ops(emit);
            const TCGOp* writer = last_writer(ops, g[2].index);
            ASSERT_NE(writer, nullptr) << c.name;
            // If the last op to write the third global is still the extraction or the extension,
            // the cut was kept. Otherwise the op before it writes the global itself, and it must
            // then be an op of 32 bits, as nothing else would clear the upper half.
            const bool cut = writer->opc == TCGOpcode::extract || writer->opc == TCGOpcode::extu_i32_i64;
            EXPECT_EQ(!cut, c.takes_over) << c.name;
            if (!cut) {
                EXPECT_EQ(writer->type, TCG_TYPE_I32) << c.name;
            }
            for (const u64 left : lefts) {
                for (const u64 right : rights) {
                    Env env{};
                    // The destination starts with a pattern in both halves, so an upper half that
                    // is not cleared shows.
                    env.globals[0] = left, env.globals[1] = right, env.globals[2] = 0x5555555555555555;
                    run(compile(emit, true), &env);
                    EXPECT_EQ(env.globals[2], u32(c.eval(left, right)))
                        << c.name << " of " << std::hex << left << " and " << right << " " << mask_name;
                    // The sources are checked as well, because the op now writes straight into a
                    // global's register and must not have taken that of a source.
                    EXPECT_EQ(env.globals[0], left) << c.name;
                    EXPECT_EQ(env.globals[1], right) << c.name;
                }
            }
        }
    }
}

// An extension or an extraction of whole bytes of a global that is in memory alone loads its field into the result's
// register at once. A global newer in a register than in memory is extended there, and a later reader of a global
// whose field was loaded still finds all of it.
TEST(CodeGenerator, AnExtensionOfAGlobalInMemoryLoadsItsField) {
    code_generator_init();
    const TCGv_i64* g = global_regs;
    // `loads_field` is the claim about the listing, made for fields that are whole bytes at a
    // place where a load can fetch them. The value must be right for every case, also for those
    // where no such claim is made.
    struct Case {
        const char* name;
        void (*emit)(TCGv_i64 d, TCGv_i64 x);
        u64 (*eval)(u64 x);
        bool loads_field = true;  ///< Whole bytes of the value: nothing is done to them in registers.
    };
    const Case cases[] = {
        {"ext32u", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_ext32u_i64(d, x); }, [](u64 x) { return x & 0xffffffff; }},
        {"ext32s", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_ext32s_i64(d, x); }, [](u64 x) { return u64(i64(i32(x))); }},
        {"ext8s", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_ext8s_i64(d, x); }, [](u64 x) { return u64(i64(int8_t(x))); }},
        {"ext16u", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_ext16u_i64(d, x); }, [](u64 x) { return x & 0xffff; }},
        {"extract 32, 32", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_extract_i64(d, x, 32, 32); },
         [](u64 x) { return x >> 32; }, false},
        {"sextract 16, 16", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_sextract_i64(d, x, 16, 16); },
         [](u64 x) { return u64(i64(int16_t(x >> 16))); }},
        {"sextract 24, 8", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_sextract_i64(d, x, 24, 8); },
         [](u64 x) { return u64(i64(int8_t(x >> 24))); }},
        {"extract 8, 16", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_extract_i64(d, x, 8, 16); },
         [](u64 x) { return x >> 8 & 0xffff; }},
        {"extract 4, 8", [](TCGv_i64 d, TCGv_i64 x) { tcg_gen_extract_i64(d, x, 4, 8); },
         [](u64 x) { return x >> 4 & 0xff; }, false},
        {"extu of a low word",
         [](TCGv_i64 d, TCGv_i64 x) {
             const TCGv_i32 low = tcg_temp_new_i32();
             tcg_gen_extrl_i64_i32(low, x);
             tcg_gen_extu_i32_i64(d, low);
         },
         [](u64 x) { return x & 0xffffffff; }, false},
        {"ext of a low word",
         [](TCGv_i64 d, TCGv_i64 x) {
             const TCGv_i32 low = tcg_temp_new_i32();
             tcg_gen_extrl_i64_i32(low, x);
             tcg_gen_ext_i32_i64(d, low);
         },
         [](u64 x) { return u64(i64(i32(x))); }, false},
    };
    // The states in which the op may find its source. IN_MEMORY has no other use of it;
    // WRITTEN_BEFORE makes the register newer than memory; READ_AFTER needs all of the value
    // later; INTO_ITSELF overwrites the source with its own field.
    enum Source { IN_MEMORY, WRITTEN_BEFORE, READ_AFTER, INTO_ITSELF };
    for (const Case& c : cases) {
        for (const Source source : {IN_MEMORY, WRITTEN_BEFORE, READ_AFTER, INTO_ITSELF}) {
            const auto emit = [&] {
                if (source == WRITTEN_BEFORE) {
                    // After this addition the new value is in a register and memory still has the
                    // old one. A field loaded from memory now would be out of date.
                    tcg_gen_addi_i64(g[0], g[0], 0x0101010101010101);
                }
                c.emit(g[source == INTO_ITSELF ? 0 : 2], g[0]);
                if (source == READ_AFTER) {
                    tcg_gen_addi_i64(g[3], g[0], 3);
                }
            };
            if (source == IN_MEMORY && c.loads_field) {
                // A field that is loaded with its extension needs no instruction on registers
                // alone, so the count must be zero. For instance bits 8 to 23 are a 16-bit load
                // from the address one byte further on, which reads 0xa596 from the first value
                // below.
                const std::string listing = disassemble(compile(emit, true));
                EXPECT_EQ(register_only_instructions(listing), 0u) << c.name << ":\n" << listing;
            }
            for (const u64 value : {u64{0xf0e1d2c3b4a59687}, u64{0x0123456789abcdef}}) {
                Env env{};
                env.globals[0] = value, env.globals[2] = 0x5555555555555555;
                run(compile(emit, true), &env);
                const u64 read = source == WRITTEN_BEFORE ? value + 0x0101010101010101 : value;
                EXPECT_EQ(env.globals[source == INTO_ITSELF ? 0 : 2], c.eval(read))
                    << c.name << " " << source << " of " << std::hex << value;
                if (source == READ_AFTER) {
                    // The later addition needs all 64 bits, so a register that holds just the
                    // loaded field must not be taken for the global itself.
                    EXPECT_EQ(env.globals[3], value + 3) << c.name;
                }
                if (source != INTO_ITSELF) {
                    EXPECT_EQ(env.globals[0], read) << c.name << " " << source;
                }
            }
        }
    }
}

// An op that works out a global from itself, where the global is in memory alone and nothing reads the result
// again, updates the global's memory in place: with a constant of 32 bits, no instruction of the listing works on
// host registers alone. A constant beyond 32 bits, a global newer in a register, and a result read again take the
// registers as before, and all give the op's own result.
TEST(CodeGenerator, AnOpOfAGlobalWithItselfInMemoryUpdatesItsMemory) {
    code_generator_init();
    const TCGv_i64* g = global_regs;
    // The five ops for which the host has a form with a memory destination. The case passes the
    // generator's function itself, and the test supplies the same global as first source and as
    // destination.
    struct Case {
        const char* name;
        void (*emit)(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
        u64 (*eval)(u64 a, u64 b);
    };
    const Case cases[] = {
        {"add", tcg_gen_add_i64, [](u64 a, u64 b) { return a + b; }},
        {"sub", tcg_gen_sub_i64, [](u64 a, u64 b) { return a - b; }},
        {"and", tcg_gen_and_i64, [](u64 a, u64 b) { return a & b; }},
        {"or", tcg_gen_or_i64, [](u64 a, u64 b) { return a | b; }},
        {"xor", tcg_gen_xor_i64, [](u64 a, u64 b) { return a ^ b; }},
    };
    // The kinds of second operand: constants that fit a byte, a sign-extended word or neither, and
    // globals that lie in memory or are newer in a register. The name hides the struct of the
    // random programs within this test.
    enum Operand { SMALL, WORD, WIDE, GLOBAL_IN_MEMORY, GLOBAL_IN_REGISTER };
    enum Source { IN_MEMORY, WRITTEN_BEFORE, READ_AFTER };
    const auto constant = [](Operand operand) -> u64 {
        // 0xffffffff87654321 is the sign extension of a 32-bit number and so fits the instruction.
        // The last constant does not, and has to be put in a register first. For the global kinds
        // this function is not asked.
        return operand == SMALL ? 0x5a : operand == WORD ? 0xffffffff87654321 : 0x0123456789abcdef;
    };
    for (const Case& c : cases) {
        for (const Operand operand : {SMALL, WORD, WIDE, GLOBAL_IN_MEMORY, GLOBAL_IN_REGISTER}) {
            for (const Source source : {IN_MEMORY, WRITTEN_BEFORE, READ_AFTER}) {
                const auto emit = [&] {
                    if (source == WRITTEN_BEFORE) {
                        tcg_gen_addi_i64(g[0], g[0], 0x0101010101010101);
                    }
                    if (operand == GLOBAL_IN_REGISTER) {
                        // Raises the third global from ...fe to ...ff, so that its newest value is
                        // in a register when the op reads it. The check at the end expects the
                        // raised value to be stored too.
                        tcg_gen_addi_i64(g[2], g[2], 1);
                    }
                    const bool is_global = operand == GLOBAL_IN_MEMORY || operand == GLOBAL_IN_REGISTER;
                    c.emit(g[0], g[0],
                           is_global ? g[1 + (operand == GLOBAL_IN_REGISTER)] : tcg_constant_i64(constant(operand)));
                    if (source == READ_AFTER) {
                        tcg_gen_addi_i64(g[3], g[0], 3);
                    }
                };
                // The claim about the listing is made for the plain case alone: the global in
                // memory, a constant that fits, and no later reader. In the other combinations the
                // test asks for the right values and leaves the form open.
                if (source == IN_MEMORY && (operand == SMALL || operand == WORD)) {
                    const std::string listing = disassemble(compile(emit, true));
                    EXPECT_EQ(register_only_instructions(listing), 0u) << c.name << ":\n" << listing;
                }
                for (const u64 value : {u64{0xf0e1d2c3b4a59687}, u64{0x0123456789abcdef}}) {
                    Env env{};
                    env.globals[0] = value, env.globals[1] = 0x3c3c3c3c3c3c3c3c, env.globals[2] = 0x00ff00ff00ff00fe;
                    run(compile(emit, true), &env);
                    const u64 before = source == WRITTEN_BEFORE ? value + 0x0101010101010101 : value;
                    const u64 other = operand == GLOBAL_IN_MEMORY     ? 0x3c3c3c3c3c3c3c3c
                                      : operand == GLOBAL_IN_REGISTER ? 0x00ff00ff00ff00ff
                                                                      : constant(operand);
                    EXPECT_EQ(env.globals[0], c.eval(before, other))
                        << c.name << " " << operand << " " << source << " of " << std::hex << value;
                    if (source == READ_AFTER) {
                        // The result is read again, so the generator has reason to keep it in a
                        // register; both the global and the sum made from it must then be right.
                        EXPECT_EQ(env.globals[3], c.eval(before, other) + 3) << c.name << " " << operand;
                    }
                    EXPECT_EQ(env.globals[1], u64{0x3c3c3c3c3c3c3c3c}) << c.name;
                    EXPECT_EQ(env.globals[2], operand == GLOBAL_IN_REGISTER ? 0x00ff00ff00ff00ff : 0x00ff00ff00ff00fe)
                        << c.name;
                }
            }
        }
    }
}

// A rotation by a constant into another register than its source's, whose value lives on, and one by a register
// whose count lives on too: each leaves its source and its count as they were.
TEST(CodeGenerator, ARotationIntoAnotherRegisterKeepsItsSource) {
    code_generator_init();
    const FeatureScope restore;
    const TCGv_i64* g = global_regs;
    const u64 value = 0xf0e1d2c3b4a59687;
    for (const auto& [mask_name, features] : feature_masks()) {
        host_features = features;
        // The counts include 32, which is zero for the narrow rotation and half way for the wide
        // one, and the largest of each width, 31 and 63.
        for (const unsigned count : {1u, 8u, 31u, 32u, 63u}) {
            for (const bool left : {false, true}) {
                for (const bool by_register : {false, true}) {
                    for (const bool narrow : {false, true}) {
                        const auto emit = [&] {
                            if (narrow) {
                                const TCGv_i32 a = tcg_temp_new_i32(), n = tcg_temp_new_i32(), d = tcg_temp_new_i32();
                                tcg_gen_extrl_i64_i32(a, g[0]);
                                tcg_gen_extrl_i64_i32(n, g[1]);
                                if (by_register) {
                                    (left ? tcg_gen_rotl_i32 : tcg_gen_rotr_i32)(d, a, n);
                                } else {
                                    (left ? tcg_gen_rotli_i32 : tcg_gen_rotri_i32)(d, a, count % 32);
                                }
                                tcg_gen_extu_i32_i64(g[2], d);
                                // Reading the narrowed source after the rotation keeps it alive
                                // across it. If the host's rotation were done in the source's own
                                // register, this store would show the rotated value.
                                tcg_gen_extu_i32_i64(g[3], a);
                            } else {
                                if (by_register) {
                                    (left ? tcg_gen_rotl_i64 : tcg_gen_rotr_i64)(g[2], g[0], g[1]);
                                } else {
                                    (left ? tcg_gen_rotli_i64 : tcg_gen_rotri_i64)(g[2], g[0], count);
                                }
                                // Uses the source and the count after the rotation, so both must
                                // still be in place. A host shift that wants its count in a fixed
                                // register may move it, but must not lose it.
                                tcg_gen_xor_i64(g[3], g[0], g[1]);
                            }
                        };
                        // The count that the rotation comes down to at its width. By a register,
                        // the generator gets the count as it is, and the host or the generator has
                        // to reduce it.
                        const int n = int(count % (narrow ? 32 : 64));
                        const std::string name = std::string(left ? "rotl" : "rotr") + (narrow ? "32" : "64") +
                                                 (by_register ? " by a register " : " by ") + std::to_string(count) +
                                                 " " + mask_name;
                        const Compiled block = compile(emit, true);
                        // A rotation by zero is no more than a move, so nothing is asked of its
                        // listing. Otherwise one RORX reads the source and writes another
                        // register, which spares the copy. It turns right only, so a left rotation
                        // by n is a right one by the width less n.
                        if (!by_register && n != 0) {
                            // By a constant: one RORX where the host has it.
                            const std::string listing = disassemble(block);
                            EXPECT_EQ(listing.find("\trorx ") != std::string::npos, host_features.bmi2) << name << ":\n"
                                                                                                        << listing;
                        }
                        Env env{};
                        env.globals[0] = value, env.globals[1] = count;
                        run(block, &env);
                        // The narrow results are 32-bit numbers and widen with zeros above, as the
                        // extension in the emitted code does.
                        const u64 expected = narrow ? (left ? std::rotl(u32(value), n) : std::rotr(u32(value), n))
                                                    : (left ? std::rotl(value, n) : std::rotr(value, n));
                        EXPECT_EQ(env.globals[2], expected) << name;
                        EXPECT_EQ(env.globals[3], narrow ? u64(u32(value)) : value ^ count) << name;
                        EXPECT_EQ(env.globals[0], value) << name;
                        EXPECT_EQ(env.globals[1], count) << name;
                    }
                }
            }
        }
    }
}

// The host's shifts take their count modulo their width, as the folds do: a shift by a count masked to the
// width's bits (by an and, or an extraction of the low bits) shifts by the count itself, and the mask goes. One masked
// to fewer bits keeps its mask, and so does one whose source is written between.
TEST(CodeGenerator, AShiftByAMaskedCountShiftsByTheCount) {
    code_generator_init();
    const TCGv_i64* g = global_regs;
    /// Emits d = value shifted by a masked count, and gives the temporary of the masked count.
    using Emit = void (*)(TCGv_i64 d, TCGv_i64 value, TCGv_i64 count, TCGTempIdx * masked);
    // `masked` is an output of the emit callback: the index of the temporary that holds the masked
    // count. The test needs it to see whether the shift still reads that temporary and whether
    // anything still writes it.
    struct Case {
        const char* name;
        Emit emit;
        u64 (*eval)(u64 value, u64 count);
        bool drops_mask;
    };
    const Case cases[] = {
        {"shl",
         [](TCGv_i64 d, TCGv_i64 v, TCGv_i64 n, TCGTempIdx* masked) {
             const TCGv_i64 m = tcg_temp_new_i64();
             // A mask of 63 keeps the six bits that a 64-bit shift looks at, so shifting by `n`
             // itself gives the same. The mask is then read by nothing and can be dropped.
             tcg_gen_andi_i64(m, n, 63);
             *masked = m.index;
             tcg_gen_shl_i64(d, v, m);
         },
         [](u64 v, u64 n) { return v << (n & 63); }, true},
        {"shr",
         [](TCGv_i64 d, TCGv_i64 v, TCGv_i64 n, TCGTempIdx* masked) {
             const TCGv_i64 m = tcg_temp_new_i64();
             tcg_gen_andi_i64(m, n, 63);
             *masked = m.index;
             tcg_gen_shr_i64(d, v, m);
         },
         [](u64 v, u64 n) { return v >> (n & 63); }, true},
        {"sar by an extracted count",
         [](TCGv_i64 d, TCGv_i64 v, TCGv_i64 n, TCGTempIdx* masked) {
             const TCGv_i64 m = tcg_temp_new_i64();
             tcg_gen_extract_i64(m, n, 0, 6);
             *masked = m.index;
             tcg_gen_sar_i64(d, v, m);
         },
         [](u64 v, u64 n) { return u64(i64(v) >> (n & 63)); }, true},
        {"rotr",
         [](TCGv_i64 d, TCGv_i64 v, TCGv_i64 n, TCGTempIdx* masked) {
             const TCGv_i64 m = tcg_temp_new_i64();
             // The mask is wider than the rotation needs, but it keeps all six of the bits that
             // count, so it can go as well.
             tcg_gen_andi_i64(m, n, 0xff);
             *masked = m.index;
             tcg_gen_rotr_i64(d, v, m);
         },
         [](u64 v, u64 n) { return std::rotr(v, int(n & 0xff & 63)); }, true},
        {"shl by a count of 5 bits",
         [](TCGv_i64 d, TCGv_i64 v, TCGv_i64 n, TCGTempIdx* masked) {
             const TCGv_i64 m = tcg_temp_new_i64();
             // This mask clears bit 5, which a 64-bit shift does look at. For a count of 37 the
             // program asks for a shift by 5, and without the mask the host would shift by 37.
             tcg_gen_andi_i64(m, n, 31);
             *masked = m.index;
             tcg_gen_shl_i64(d, v, m);
         },
         [](u64 v, u64 n) { return v << (n & 31); }, false},
        {"shr by a count of 5 extracted bits",
         [](TCGv_i64 d, TCGv_i64 v, TCGv_i64 n, TCGTempIdx* masked) {
             const TCGv_i64 m = tcg_temp_new_i64();
             tcg_gen_extract_i64(m, n, 0, 5);
             *masked = m.index;
             tcg_gen_shr_i64(d, v, m);
         },
         [](u64 v, u64 n) { return v >> (n & 31); }, false},
        {"shl after the count's source is written",
         [](TCGv_i64 d, TCGv_i64 v, TCGv_i64 n, TCGTempIdx* masked) {
             const TCGv_i64 m = tcg_temp_new_i64();
             tcg_gen_andi_i64(m, n, 63);
             // The unmasked count is raised after the mask was taken. Shifting by it now would be
             // off by one, so the shift must keep reading the masked copy.
             tcg_gen_addi_i64(n, n, 1);
             *masked = m.index;
             tcg_gen_shl_i64(d, v, m);
         },
         [](u64 v, u64 n) { return v << (n & 63); }, false},
        {"32-bit shl",
         [](TCGv_i64 d, TCGv_i64 v, TCGv_i64 n, TCGTempIdx* masked) {
             const TCGv_i32 v32 = tcg_temp_new_i32(), n32 = tcg_temp_new_i32(), m = tcg_temp_new_i32();
             tcg_gen_extrl_i64_i32(v32, v);
             tcg_gen_extrl_i64_i32(n32, n);
             // At 32 bits a mask of 31 covers all the bits of the count, so here the mask that was
             // too narrow for the 64-bit case can be dropped.
             tcg_gen_andi_i32(m, n32, 31);
             *masked = m.index;
             tcg_gen_shl_i32(v32, v32, m);
             tcg_gen_extu_i32_i64(d, v32);
         },
         [](u64 v, u64 n) { return u64(u32(v) << (n & 31)); }, true},
        {"32-bit rotl",
         [](TCGv_i64 d, TCGv_i64 v, TCGv_i64 n, TCGTempIdx* masked) {
             const TCGv_i32 v32 = tcg_temp_new_i32(), n32 = tcg_temp_new_i32(), m = tcg_temp_new_i32();
             tcg_gen_extrl_i64_i32(v32, v);
             tcg_gen_extrl_i64_i32(n32, n);
             tcg_gen_andi_i32(m, n32, 0xff);
             *masked = m.index;
             tcg_gen_rotl_i32(v32, v32, m);
             tcg_gen_extu_i32_i64(d, v32);
         },
         [](u64 v, u64 n) { return u64(std::rotl(u32(v), int(n & 31))); }, true},
        {"32-bit sar by a count of 4 bits",
         [](TCGv_i64 d, TCGv_i64 v, TCGv_i64 n, TCGTempIdx* masked) {
             const TCGv_i32 v32 = tcg_temp_new_i32(), n32 = tcg_temp_new_i32(), m = tcg_temp_new_i32();
             tcg_gen_extrl_i64_i32(v32, v);
             tcg_gen_extrl_i64_i32(n32, n);
             // Four bits are one fewer than a 32-bit shift looks at. A count of 31 would come out
             // as 15, so the mask has to stay.
             tcg_gen_andi_i32(m, n32, 15);
             *masked = m.index;
             tcg_gen_sar_i32(v32, v32, m);
             tcg_gen_extu_i32_i64(d, v32);
         },
         [](u64 v, u64 n) { return u64(u32(i32(v) >> (n & 15))); }, false},
    };
    for (const Case& c : cases) {
        TCGTempIdx masked = 0;
        const auto emit = [&] {
            // A count of its own, which is no copy of a global: g3 is zero.
            const TCGv_i64 n = tcg_temp_new_i64();
            tcg_gen_add_i64(n, g[1], g[3]);
            c.emit(g[2], g[0], n, &masked);
        };
        const std::vector<const TCGOp*> ops = optimized_ops(emit);
        // Each case emits one op of these kinds, so the loop finds that one. An extraction used as
        // the mask is an op of another kind and does not match.
        const TCGOp* shift = nullptr;
        for (const TCGOp* op : ops) {
            if (op->opc == TCGOpcode::shl || op->opc == TCGOpcode::shr || op->opc == TCGOpcode::sar ||
                op->opc == TCGOpcode::rotl || op->opc == TCGOpcode::rotr) {
                shift = op;
            }
        }
        ASSERT_NE(shift, nullptr) << c.name;
        // The second input of a shift is its count.
        EXPECT_EQ(shift->input(1) != masked, c.drops_mask) << c.name;
        // With no writer left, the masking op itself has been removed, and not just bypassed.
        EXPECT_EQ(last_writer(ops, masked) == nullptr, c.drops_mask) << c.name;
        // 37 and 70 go beyond 5 and 6 bits and so tell the masks apart: 37 is 5 under a mask of
        // 31, and 70 is 6 under one of 63. The last is -3, with all the upper bits set, and shifts
        // by 61 at 64 bits.
        for (const u64 count : {u64{5}, u64{37}, u64{70}, u64{0xfffffffffffffffd}}) {
            Env env{};
            env.globals[0] = 0xf0e1d2c3b4a59687, env.globals[1] = count;
            run(compile(emit, true), &env);
            EXPECT_EQ(env.globals[2], c.eval(0xf0e1d2c3b4a59687, count)) << c.name << " by " << count;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Vector ops, on slices of the state, element by element.

/// The operands of one vector operation: byte offsets into the state.
struct Slices {
    // The element size as a power of two in bytes, so that 0 stands for bytes and 3 for 64-bit
    // elements. The op works on the first `oprsz` bytes and clears what lies between those and
    // `maxsz`.
    unsigned vece;
    uint32_t d, a, b, c, oprsz, maxsz;
    u64 imm;
};
/// One element of each source, zero-extended, and the element size in bits.
struct Elements {
    // Passed along so that an evaluation can find an element's sign and reduce its shift counts;
    // the same evaluation then serves all four sizes.
    unsigned bits;
    u64 a, b, c, imm;
};

// The vector counterpart of ScalarOp. An evaluation sees one lane at a time, so an op that mixes
// lanes cannot be described here.
struct VectorOp {
    const char* name;
    void (*emit)(const Slices& o);
    u64 (*eval)(const Elements& e);  ///< Only the low `bits` of the result count.
};

// Elements arrive zero-extended, so signed comparisons and shifts have to go through this first.
i64 as_signed(u64 value, unsigned bits) { return i64(sign_extend(value, bits)); }
u64 saturate_signed(__int128 value, unsigned bits) {
    // The arithmetic is in 128 bits, so a sum of two 64-bit elements has not wrapped before it is
    // compared with the limits. For 8 bits these are 127 and -128, and 100 + 100 gives 127.
    const __int128 max = (__int128(1) << (bits - 1)) - 1, min = -max - 1;
    return u64(value > max ? max : value < min ? min : value);
}
u64 saturate_unsigned(__int128 value, unsigned bits) {
    // One less than 2^bits, which fits for 64 bits as well. For 8 bits 200 + 100 gives 255. A
    // difference below zero, as a subtraction can give, becomes zero.
    const __int128 max = (__int128(1) << bits) - 1;
    return u64(value > max ? max : value < 0 ? 0 : value);
}
u64 rotate_left(u64 value, unsigned count, unsigned bits) {
    // A count of zero returns at once, since the right shift by `bits` would be undefined for 64.
    // Bits that the left shift pushes above the element stay in the result and are dropped when it
    // is stored: 0x81 rotated by 1 at 8 bits gives 0x103, of which 0x03 is kept. The value has to
    // be zero-extended, or the right shift would bring in foreign bits.
    count %= bits;
    return count ? (value << count) | (value >> (bits - count)) : value;
}
// Reduces the immediate to the element's width, as the evaluations do with `e.imm % e.bits`. The
// shifts by an immediate thus get counts from zero to the width less one.
unsigned count_of(const Slices& o) { return o.imm % (8u << o.vece); }

// clang-format off
const VectorOp VECTOR_OPS[] = {
    {"mov", [](auto& o) { tcg_gen_gvec_mov(o.vece, o.d, o.a, o.oprsz, o.maxsz); }, [](auto& e) { return e.a; }},
    {"not", [](auto& o) { tcg_gen_gvec_not(o.vece, o.d, o.a, o.oprsz, o.maxsz); }, [](auto& e) { return ~e.a; }},
    {"neg", [](auto& o) { tcg_gen_gvec_neg(o.vece, o.d, o.a, o.oprsz, o.maxsz); }, [](auto& e) { return -e.a; }},
    {"abs", [](auto& o) { tcg_gen_gvec_abs(o.vece, o.d, o.a, o.oprsz, o.maxsz); },
     [](auto& e) { return as_signed(e.a, e.bits) < 0 ? -e.a : e.a; }},
    {"add", [](auto& o) { tcg_gen_gvec_add(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return e.a + e.b; }},
    {"sub", [](auto& o) { tcg_gen_gvec_sub(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return e.a - e.b; }},
    {"mul", [](auto& o) { tcg_gen_gvec_mul(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return e.a * e.b; }},
    {"ssadd", [](auto& o) { tcg_gen_gvec_ssadd(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return saturate_signed(__int128(as_signed(e.a, e.bits)) + as_signed(e.b, e.bits), e.bits); }},
    {"sssub", [](auto& o) { tcg_gen_gvec_sssub(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return saturate_signed(__int128(as_signed(e.a, e.bits)) - as_signed(e.b, e.bits), e.bits); }},
    {"usadd", [](auto& o) { tcg_gen_gvec_usadd(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return saturate_unsigned(__int128(e.a) + e.b, e.bits); }},
    {"ussub", [](auto& o) { tcg_gen_gvec_ussub(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return saturate_unsigned(__int128(e.a) - e.b, e.bits); }},
    {"smin", [](auto& o) { tcg_gen_gvec_smin(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return as_signed(e.a, e.bits) < as_signed(e.b, e.bits) ? e.a : e.b; }},
    {"smax", [](auto& o) { tcg_gen_gvec_smax(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return as_signed(e.a, e.bits) > as_signed(e.b, e.bits) ? e.a : e.b; }},
    {"umin", [](auto& o) { tcg_gen_gvec_umin(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return std::min(e.a, e.b); }},
    {"umax", [](auto& o) { tcg_gen_gvec_umax(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return std::max(e.a, e.b); }},
    {"and", [](auto& o) { tcg_gen_gvec_and(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return e.a & e.b; }},
    {"or", [](auto& o) { tcg_gen_gvec_or(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return e.a | e.b; }},
    {"xor", [](auto& o) { tcg_gen_gvec_xor(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return e.a ^ e.b; }},
    {"andc", [](auto& o) { tcg_gen_gvec_andc(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return e.a & ~e.b; }},
    {"orc", [](auto& o) { tcg_gen_gvec_orc(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return e.a | ~e.b; }},
    {"nand", [](auto& o) { tcg_gen_gvec_nand(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return ~(e.a & e.b); }},
    {"nor", [](auto& o) { tcg_gen_gvec_nor(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return ~(e.a | e.b); }},
    {"eqv", [](auto& o) { tcg_gen_gvec_eqv(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); }, [](auto& e) { return ~(e.a ^ e.b); }},
    {"addi", [](auto& o) { tcg_gen_gvec_addi(o.vece, o.d, o.a, i64(o.imm), o.oprsz, o.maxsz); },
     [](auto& e) { return e.a + e.imm; }},
    {"xori", [](auto& o) { tcg_gen_gvec_xori(o.vece, o.d, o.a, i64(o.imm), o.oprsz, o.maxsz); },
     [](auto& e) { return e.a ^ e.imm; }},
    {"muli", [](auto& o) { tcg_gen_gvec_muli(o.vece, o.d, o.a, i64(o.imm), o.oprsz, o.maxsz); },
     [](auto& e) { return e.a * e.imm; }},
    {"shli", [](auto& o) { tcg_gen_gvec_shli(o.vece, o.d, o.a, count_of(o), o.oprsz, o.maxsz); },
     [](auto& e) { return e.a << (e.imm % e.bits); }},
    {"shri", [](auto& o) { tcg_gen_gvec_shri(o.vece, o.d, o.a, count_of(o), o.oprsz, o.maxsz); },
     [](auto& e) { return e.a >> (e.imm % e.bits); }},
    {"sari", [](auto& o) { tcg_gen_gvec_sari(o.vece, o.d, o.a, count_of(o), o.oprsz, o.maxsz); },
     [](auto& e) { return u64(as_signed(e.a, e.bits) >> (e.imm % e.bits)); }},
    {"rotli", [](auto& o) { tcg_gen_gvec_rotli(o.vece, o.d, o.a, count_of(o), o.oprsz, o.maxsz); },
     [](auto& e) { return rotate_left(e.a, e.imm % e.bits, e.bits); }},
    {"shlv", [](auto& o) { tcg_gen_gvec_shlv(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return e.a << (e.b % e.bits); }},
    {"shrv", [](auto& o) { tcg_gen_gvec_shrv(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return e.a >> (e.b % e.bits); }},
    {"sarv", [](auto& o) { tcg_gen_gvec_sarv(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return u64(as_signed(e.a, e.bits) >> (e.b % e.bits)); }},
    {"rotlv", [](auto& o) { tcg_gen_gvec_rotlv(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return rotate_left(e.a, e.b % e.bits, e.bits); }},
    {"rotrv", [](auto& o) { tcg_gen_gvec_rotrv(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return rotate_left(e.a, e.bits - e.b % e.bits, e.bits); }},
    {"cmp", [](auto& o) { tcg_gen_gvec_cmp(cond_of(o.imm), o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz); },
     [](auto& e) { return holds(cond_of(e.imm), e.a << (64 - e.bits), e.b << (64 - e.bits)) ? ~u64{0} : 0; }},
    {"bitsel", [](auto& o) { tcg_gen_gvec_bitsel(o.vece, o.d, o.a, o.b, o.c, o.oprsz, o.maxsz); },
     [](auto& e) { return (e.b & e.a) | (e.c & ~e.a); }},
    {"dup_imm", [](auto& o) { tcg_gen_gvec_dup_imm(o.vece, o.d, o.oprsz, o.maxsz, o.imm); }, [](auto& e) { return e.imm; }},
};
// clang-format on

u64 element(const uint8_t* slice, unsigned i, unsigned bytes) {
    // Copies the element over the low bytes of a zero, which on the little-endian host is the zero
    // extension that Elements promises.
    u64 value = 0;
    std::memcpy(&value, slice + i * bytes, bytes);
    return value;
}

// Here the operands are numbers of slices; the test turns them into byte offsets when it emits.
// Two operands are therefore the same slice or do not touch, and partial overlap does not come up.
struct VectorStep {
    const VectorOp* op;
    unsigned vece, d, a, b, c;
    uint32_t oprsz, maxsz;
    u64 imm;
};

void evaluate(const VectorStep& s, Env* env) {
    const unsigned bytes = 1u << s.vece, bits = 8 * bytes;
    // The result is built apart from the state because the destination may also be a source. It
    // starts as zeros, and these are what the lanes past `oprsz` get.
    uint8_t result[SLICE_BYTES] = {};
    for (unsigned i = 0; i < s.oprsz / bytes; i++) {
        const u64 r = s.op->eval({bits, element(env->slices[s.a], i, bytes), element(env->slices[s.b], i, bytes),
                                  element(env->slices[s.c], i, bytes), s.imm});
        std::memcpy(result + i * bytes, &r, bytes);
    }
    // Writes `maxsz` bytes: results first, then zeros. Bytes of the slice past that keep what they
    // had. With oprsz 16 and maxsz 64 that is 16 bytes of results, 48 of zeros, and 192 untouched.
    std::memcpy(env->slices[s.d], result, s.maxsz);
}

std::string describe(const std::vector<VectorStep>& steps) {
    std::string text;
    for (const VectorStep& s : steps) {
        text += "  " + std::string(s.op->name) + "." + std::to_string(8 << s.vece) + " v" + std::to_string(s.d) +
                ", v" + std::to_string(s.a) + ", v" + std::to_string(s.b) + ", v" + std::to_string(s.c) + " oprsz " +
                std::to_string(s.oprsz) + " maxsz " + std::to_string(s.maxsz) + " imm " + std::to_string(s.imm) + "\n";
    }
    return text;
}

TEST(CodeGenerator, RandomVectorProgramsMatchTheEvaluator) {
    code_generator_init();
    const FeatureScope restore;
    std::mt19937_64 rng(3);
    // 8 bytes are less than a vector register, 80 are no power of two and need pieces of different
    // sizes, and 256 is a whole slice.
    static constexpr uint32_t MAX_SIZES[] = {8, 16, 32, 64, 80, 256};
    for (const auto& [mask_name, features] : feature_masks()) {
        host_features = features;
        for (int round = 0; round < 300; round++) {
            std::vector<VectorStep> steps;
            for (int n = 1 + rng() % 8; n > 0; n--) {
                const VectorOp& op = VECTOR_OPS[rng() % std::size(VECTOR_OPS)];
                const uint32_t maxsz = MAX_SIZES[rng() % std::size(MAX_SIZES)];
                uint32_t oprsz = maxsz;
                // In one step out of three the operation is shorter than the space to clear, at 8,
                // 16 or 32 bytes. The minimum keeps `oprsz` from exceeding `maxsz`.
                if (rng() % 3 == 0) {
                    oprsz = std::min<uint32_t>(maxsz, 8u << (rng() % 3));
                }
                const unsigned vece = rng() % 4;
                steps.push_back({&op, vece, unsigned(rng() % SLICES), unsigned(rng() % SLICES),
                                 unsigned(rng() % SLICES), unsigned(rng() % SLICES), oprsz, maxsz,
                                 interesting_value(rng)});
            }
            const Env start = random_env(rng);
            Env expected = start;
            // The steps are applied to one state in turn, so a later step works on the results of
            // earlier ones, as it does in the compiled block.
            for (const VectorStep& s : steps) {
                evaluate(s, &expected);
            }
            for (const bool optimize : {true, false}) {
                Env actual = start;
                run(compile(
                        [&] {
                            tcg_gen_insn_start(0, 0, 0);
                            for (const VectorStep& s : steps) {
                                auto at = [](unsigned slice) {
                                    return uint32_t(offsetof(Env, slices) + slice * SLICE_BYTES);
                                };
                                s.op->emit({s.vece, at(s.d), at(s.a), at(s.b), at(s.c), s.oprsz, s.maxsz, s.imm});
                            }
                        },
                        optimize),
                    &actual);
                for (unsigned slice = 0; slice < SLICES; slice++) {
                    // All the slices are compared in full, including those that no step names, so
                    // a store past `maxsz` or into a neighbour is found.
                    ASSERT_EQ(std::memcmp(actual.slices[slice], expected.slices[slice], SLICE_BYTES), 0)
                        << mask_name << (optimize ? "" : ", not optimized") << ", v" << slice << " differs in:\n"
                        << describe(steps);
                }
            }
        }
    }
}

TEST(CodeGenerator, ADuplicatedConstantFillsEveryLane) {
    // The low half of a 64-bit constant is a constant that only the register allocator sees as one; it must
    // still reach every lane at the element size asked for, with the lanes past the operation cleared.
    code_generator_init();
    const FeatureScope restore;
    // The two halves differ and so do all the bytes, so that a lane filled from the wrong half or
    // at the wrong element size is told apart.
    constexpr u64 value = 0x89abcdef'f1e2d3c4;
    for (const auto& [mask_name, features] : feature_masks()) {
        host_features = features;
        for (const unsigned vece : {MO_8, MO_16, MO_32}) {
            for (const auto& [oprsz, maxsz] :
                 {std::pair{8u, 8u}, {16u, 16u}, {16u, 64u}, {32u, 32u}, {32u, 256u}, {64u, 64u}, {256u, 256u}}) {
                for (const bool optimize : {true, false}) {
                    Env env{};
                    // The state begins with a nonzero pattern, which makes it visible when the
                    // lanes between `oprsz` and `maxsz` are not cleared.
                    std::memset(env.slices, 0x5a, sizeof(env.slices));
                    run(compile(
                            [&] {
                                tcg_gen_insn_start(0, 0, 0);
                                const TCGv_i32 low = tcg_temp_new_i32();
                                // Taking the low half of a constant through an op, in place of a
                                // 32-bit constant, is what hides the value from the earlier passes
                                // when the optimizer is off.
                                tcg_gen_extrl_i64_i32(low, tcg_constant_i64(i64(value)));
                                tcg_gen_gvec_dup_i32(vece, uint32_t(offsetof(Env, slices)), oprsz, maxsz, low);
                            },
                            optimize),
                        &env);
                    const unsigned bytes = 1u << vece;
                    for (unsigned i = 0; i < maxsz / bytes; i++) {
                        // The low bits of the constant at the element's size: 0xc4 for bytes,
                        // 0xd3c4 for 16 bits and 0xf1e2d3c4 for 32. The elements here have at most
                        // four bytes, so the shift stays between 32 and 56.
                        const u64 want = i < oprsz / bytes ? value & (~u64{0} >> (64 - 8 * bytes)) : 0;
                        ASSERT_EQ(element(env.slices[0], i, bytes), want)
                            << mask_name << (optimize ? "" : ", not optimized") << ", " << 8 * bytes << "-bit lane "
                            << i << " of oprsz " << oprsz << " maxsz " << maxsz;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The emitted bytes, as the host's disassembler reads them.

std::string disassemble(const Compiled& block) {
    // mkstemp() replaces the X's with a name that is not in use and opens the file, so tests that
    // run at the same time do not share one. The array has to be writable for that.
    char path[] = "/tmp/zova-code-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // Writes the block's instructions as raw bytes, without any header. The file has no addresses
    // of its own either, so the listing counts from zero.
    EXPECT_EQ(write(fd, block.code, block.instruction_bytes), ssize_t(block.instruction_bytes));
    close(fd);
    // The format and the machine have to be given, as raw bytes do not tell them. The listing has
    // AT&T syntax, with a percent sign before registers and a dollar sign before immediates, and
    // the searches in the tests depend on it. An error message of the tool lands in the listing
    // too and so shows in the failing test.
    const std::string command = std::string("objdump -D -b binary -m i386:x86-64 ") + path + " 2>&1";
    const std::string listing = command_output(command);
    unlink(path);
    return listing;
}

TEST(CodeGenerator, AByteMaskedStoreWritesTheBytesOfItsMaskAndNoOther) {
    // To the CPU state (whose register holds its address with a bias) and through a pointer elsewhere, at
    // displacements that are and are not whole vectors; the mask's bits above the vector have no effect.
    code_generator_init();
    const FeatureScope restore;
    // Probed anew, in case the global has been changed before this test; the scope above puts back
    // what was there.
    host_features = host_features_probe();
    if (!host_features.avx512bw) {
        GTEST_SKIP() << "the host has no byte-masked stores";
    }
    // A target that is not in the Env, reached through a pointer in the second global. It is
    // static so that it lies apart from the Env on the stack, and it is filled again for each
    // block.
    alignas(32) static uint8_t outside[128];
    // The masks include the top bit of each vector size, one bit beyond the shorter one, runs, and
    // a pattern that differs in its two halves. A 16-byte vector looks at the low 16 bits and a
    // 32-byte one at the low 32.
    const u64 masks[] = {
        0, 1, ~u64{0}, 0x8000'0000, 0x8000, 0xffff, 0x1ffff, 0x5555'5555'aaaa'aaaa, (u64{1} << 31) - 1};
    for (const TCGType type : {TCG_TYPE_V128, TCG_TYPE_V256}) {
        const unsigned bytes = unsigned(tcg_type_size(type));
        // A test of its own precondition: with the feature there, the generator must offer the op
        // for both vector sizes.
        ASSERT_TRUE(tcg_can_emit_vecop_list({TCGOpcode::st_masked_vec}, type, MO_8));
        for (const u64 mask : masks) {
            // 0 and 32 are whole vectors for both sizes, 48 is so for 16 bytes alone, and 8 for
            // neither, which brings up both the short and the long displacement.
            for (const int offset : {0, 8, 32, 48}) {
                for (const bool to_state : {true, false}) {
                    Env env{};
                    for (unsigned i = 0; i < SLICE_BYTES; i++) {
                        // Byte i of the data is i + 1, so each stored byte tells which place of
                        // the vector it came from, and none within a vector is zero or the 0xee of
                        // the background.
                        env.slices[0][i] = uint8_t(i + 1);
                    }
                    std::memset(env.slices[1], 0xee, SLICE_BYTES);
                    std::memset(outside, 0xee, sizeof outside);
                    env.globals[0] = mask;
                    env.globals[1] = reinterpret_cast<uintptr_t>(outside);
                    run(compile(
                            [&] {
                                const TCGv_vec data = tcg_temp_new_vec(type);
                                tcg_gen_ld_vec(data, cpu_env, offsetof(Env, slices));
                                if (to_state) {
                                    tcg_gen_st_masked_vec(data, cpu_env, global_regs[0],
                                                          intptr_t(offsetof(Env, slices) + SLICE_BYTES + offset));
                                } else {
                                    tcg_gen_st_masked_vec(data, as_ptr(global_regs[1]), global_regs[0], offset);
                                }
                            },
                            true),
                        &env);
                    const uint8_t* written = to_state ? env.slices[1] : outside;
                    // As many bytes as `outside` has. The furthest store ends at 48 + 32 = 80, so
                    // there are untouched bytes to check behind it.
                    for (unsigned i = 0; i < 128; i++) {
                        // The place within the vector. For bytes before the offset the subtraction
                        // wraps to a large number, and the test of `i` in the next line keeps that
                        // from being used as a shift. With mask 0x8000 and offset 8, byte 23 alone
                        // is written, with 16.
                        const unsigned at = i - unsigned(offset);
                        const bool stored = i >= unsigned(offset) && at < bytes && (mask >> at & 1);
                        ASSERT_EQ(written[i], stored ? uint8_t(at + 1) : 0xee)
                            << bytes << " bytes, mask " << std::hex << mask << std::dec << ", offset " << offset
                            << (to_state ? ", to the state" : ", elsewhere") << ", byte " << i;
                    }
                }
            }
        }
    }
    // Without the feature the op must be refused, so that code which asks first goes another way.
    host_features.avx512bw = false;
    EXPECT_FALSE(tcg_can_emit_vecop_list({TCGOpcode::st_masked_vec}, TCG_TYPE_V256, MO_8));
}

TEST(CodeGenerator, AByteMaskedLoadReadsTheBytesOfItsMaskAndZerosTheOthersWithoutTouchingTheirMemory) {
    // From the CPU state (whose register holds its address with a bias) and through a pointer elsewhere, at
    // displacements that are and are not whole vectors; the mask's bits above the vector have no effect. Then a
    // vector that runs into a page that cannot be read, its mask clear there.
    code_generator_init();
    const FeatureScope restore;
    host_features = host_features_probe();
    if (!host_features.avx512bw) {
        GTEST_SKIP() << "the host has no byte-masked loads";
    }
    alignas(32) static uint8_t outside[SLICE_BYTES];
    const u64 masks[] = {
        0, 1, ~u64{0}, 0x8000'0000, 0x8000, 0xffff, 0x1ffff, 0x5555'5555'aaaa'aaaa, (u64{1} << 31) - 1};
    // Loads under the mask and stores the whole vector in the second slice, where the test can see
    // the zeros too. The base is `auto` because the state's pointer and a pointer in a global are
    // passed alike.
    const auto loaded = [](TCGType type, auto base, TCGv_i64 mask, intptr_t offset) {
        const TCGv_vec data = tcg_temp_new_vec(type);
        tcg_gen_ld_masked_vec(data, base, mask, offset);
        tcg_gen_st_vec(data, cpu_env, offsetof(Env, slices) + SLICE_BYTES);
    };
    for (const TCGType type : {TCG_TYPE_V128, TCG_TYPE_V256}) {
        const unsigned bytes = unsigned(tcg_type_size(type));
        ASSERT_TRUE(tcg_can_emit_vecop_list({TCGOpcode::ld_masked_vec}, type, MO_8));
        for (const u64 mask : masks) {
            for (const int offset : {0, 8, 32, 48}) {
                for (const bool from_state : {true, false}) {
                    Env env{};
                    for (unsigned i = 0; i < SLICE_BYTES; i++) {
                        // Both sources get the same numbers, so one expected value serves for
                        // either. The state's first slice is the source and the second takes the
                        // result.
                        env.slices[0][i] = uint8_t(i + 1);
                        outside[i] = uint8_t(i + 1);
                    }
                    std::memset(env.slices[1], 0xee, SLICE_BYTES);
                    env.globals[0] = mask;
                    env.globals[1] = reinterpret_cast<uintptr_t>(outside);
                    run(compile(
                            [&] {
                                if (from_state) {
                                    loaded(type, cpu_env, global_regs[0], intptr_t(offsetof(Env, slices) + offset));
                                } else {
                                    loaded(type, as_ptr(global_regs[1]), global_regs[0], offset);
                                }
                            },
                            true),
                        &env);
                    for (unsigned i = 0; i < SLICE_BYTES; i++) {
                        // Three ranges: past the vector the background stays, since the store
                        // writes the vector's size and no more; where the mask is set the byte
                        // comes from the source at the offset; elsewhere in the vector it is zero.
                        const uint8_t expected = i >= bytes ? 0xee : (mask >> i & 1) ? uint8_t(i + offset + 1) : 0;
                        ASSERT_EQ(env.slices[1][i], expected)
                            << bytes << " bytes, mask " << std::hex << mask << std::dec << ", offset " << offset
                            << (from_state ? ", from the state" : ", from elsewhere") << ", byte " << i;
                    }
                }
            }
        }
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        // Two pages together, of which the second is made unreadable below. The boundary between
        // them is where a load that touches too much would fault.
        void* const pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        uint8_t* const edge = static_cast<uint8_t*>(pages) + page;
        std::memset(edge - bytes, 0x5a, bytes);
        ASSERT_EQ(mprotect(edge, page, PROT_NONE), 0);
        Env env{};
        // The pointer is three bytes before the boundary and the mask has three bits, so the rest
        // of the vector lies in the closed page. The block has to return normally and give three
        // loaded bytes and zeros.
        env.globals[0] = (u64{1} << 3) - 1;
        env.globals[1] = reinterpret_cast<uintptr_t>(edge - 3);
        run(compile([&] { loaded(type, as_ptr(global_regs[1]), global_regs[0], 0); }, true), &env);
        EXPECT_EQ(std::count(env.slices[1], env.slices[1] + bytes, 0x5a), 3) << bytes << " bytes at a page's edge";
        EXPECT_EQ(std::count(env.slices[1], env.slices[1] + bytes, 0), std::ptrdiff_t(bytes - 3));
        munmap(pages, 2 * page);
    }
    host_features.avx512bw = false;
    EXPECT_FALSE(tcg_can_emit_vecop_list({TCGOpcode::ld_masked_vec}, TCG_TYPE_V256, MO_8));
}

TEST(CodeGenerator, DisassemblerReadsTheIntendedInstructions) {
    code_generator_init();
    const FeatureScope restore;
    // One op with the mnemonics expected with and without a feature, and a pointer to the member
    // of HostFeatures that decides it, so that a single loop can switch each case's own feature.
    struct Case {
        const char* name;
        std::function<void(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)> emit;
        const char* with_feature;  ///< The mnemonic when the host has the optional instruction...
        const char* without;       ///< ...and when it has been masked off.
        bool HostFeatures::*feature;
    };
    const Case cases[] = {
        {"ctpop", [](auto d, auto a, auto) { tcg_gen_ctpop_i64(d, a); }, "popcnt", "call", &HostFeatures::popcnt},
        {"clz", [](auto d, auto a, auto b) { tcg_gen_clz_i64(d, a, b); }, "lzcnt", "bsr", &HostFeatures::lzcnt},
        {"ctz", [](auto d, auto a, auto b) { tcg_gen_ctz_i64(d, a, b); }, "tzcnt", "bsf", &HostFeatures::bmi1},
        {"andc", [](auto d, auto a, auto b) { tcg_gen_andc_i64(d, a, b); }, "andn", "not", &HostFeatures::bmi1},
        {"shl", [](auto d, auto a, auto b) { tcg_gen_shl_i64(d, a, b); }, "shlx", "shl", &HostFeatures::bmi2},
    };
    const HostFeatures probed = host_features_probe();
    for (const Case& c : cases) {
        for (const bool with : {true, false}) {
            // Features that the host lacks are not switched on here. The form without the feature
            // is examined on every host.
            if (with && !(probed.*c.feature)) {
                continue;
            }
            // Starts from the probed set each time, so that a feature switched off for one case
            // does not stay off for the next.
            host_features = probed;
            host_features.*c.feature = with;
            const std::string listing =
                disassemble(compile([&] { c.emit(global_regs[0], global_regs[1], global_regs[2]); }, true));
            // This is how the disassembler marks bytes that are no instruction, such as a wrong
            // prefix or a length that is off by one.
            EXPECT_EQ(listing.find("(bad)"), std::string::npos) << c.name << ":\n" << listing;
            EXPECT_NE(listing.find(with ? c.with_feature : c.without), std::string::npos)
                << c.name << (with ? " with " : " without ") << "the feature:\n"
                << listing;
        }
    }

    // A long random program, of every scalar op, decodes throughout.
    host_features = probed;
    std::mt19937_64 rng(4);
    const Program program = random_program(rng, 200);
    // Reads all the code of one block, 200 steps long, so an instruction of the wrong length also
    // throws off the reading of those after it.
    const std::string listing = disassemble(compile([&] { emit_program(program); }, true));
    EXPECT_EQ(listing.find("(bad)"), std::string::npos) << listing;

    // Vector code for every optional feature, also those this host lacks: it is only disassembled, never run.
    host_features = {.bmi1 = true,
                     .bmi2 = true,
                     .popcnt = true,
                     .lzcnt = true,
                     .movbe = true,
                     .avx1 = true,
                     .avx2 = true,
                     .avx512vl = true,
                     .avx512bw = true,
                     .avx512dq = true,
                     .avx512vbmi2 = true};
    for (const VectorOp& op : VECTOR_OPS) {
        // All four element sizes, at 16 and 32 bytes, with the destination and the three sources
        // in four different slices.
        for (unsigned vece = 0; vece < 4; vece++) {
            for (const uint32_t size : {16u, 32u}) {
                const uint32_t first = offsetof(Env, slices);
                const std::string code = disassemble(compile(
                    [&] {
                        op.emit({vece, first, first + SLICE_BYTES, first + 2 * SLICE_BYTES, first + 3 * SLICE_BYTES,
                                 size, size, 0x1234567890abcdef});
                    },
                    true));
                // Every feature is set here, so this code must not go to run(): the host may lack
                // some of the instructions in it.
                EXPECT_EQ(code.find("(bad)"), std::string::npos) << op.name << "." << (8 << vece) << ":\n" << code;
                // Rotates by a vector of counts are one instruction only with AVX-512, in the EVEX encoding.
                if (std::string_view(op.name) == "rotlv" && vece >= MO_32) {
                    EXPECT_NE(code.find("vprolv"), std::string::npos) << code;
                }
            }
        }
    }
}

/// The moves from one host register to another in a listing.
unsigned register_moves(const std::string& listing) {
    // Looks for the plain mnemonic with a space after it, which passes over longer ones such as
    // those of extending moves.
    unsigned moves = 0;
    for (size_t at = listing.find("\tmov "); at != std::string::npos; at = listing.find("\tmov ", at + 1)) {
        const std::string line = listing.substr(at, listing.find('\n', at) - at);
        const size_t comma = line.find(',');
        // The first operand has to be a register whose name begins with r, and neither a memory
        // operand nor an immediate may occur in the line. So "mov %rbx,%rax" counts, while a load,
        // a store and a move from %eax do not.
        if (comma != std::string::npos && line.find("%r", 1) < comma && line.find('(') == std::string::npos &&
            line.find('$') == std::string::npos) {
            moves++;
        }
    }
    return moves;
}

// A commutative op whose first input is wanted again writes its result over the second where that one dies, so
// that nothing is copied first.
TEST(CodeGenerator, ACommutativeOpWritesOverTheInputThatDies) {
    code_generator_init();
    const TCGv_i64* g = global_regs;
    struct Case {
        const char* name;
        void (*emit)(TCGv_i64, TCGv_i64, TCGv_i64);
        u64 (*eval)(u64, u64);
    };
    const Case cases[] = {
        {"xor", tcg_gen_xor_i64, [](u64 a, u64 b) { return a ^ b; }},
        {"or", tcg_gen_or_i64, [](u64 a, u64 b) { return a | b; }},
        {"and", tcg_gen_and_i64, [](u64 a, u64 b) { return a & b; }},
        {"mul", tcg_gen_mul_i64, [](u64 a, u64 b) { return a * b; }},
    };
    for (const Case& c : cases) {
        const auto emit = [&] {
            // The sum is a temporary that the op reads last, while the op's first input is a
            // global that the addition after it reads again. Written over the first input, the
            // result would cost a copy; written over the sum, it costs none.
            const TCGv_i64 sum = tcg_temp_new_i64();
            tcg_gen_add_i64(sum, g[1], g[4]);
            c.emit(g[2], g[0], sum);
            tcg_gen_addi_i64(g[3], g[0], 5);
        };
        const std::string listing = disassemble(compile(emit, true));
        // The host's two-operand forms overwrite one of their inputs, so a single copy here means
        // that the wrong one was chosen.
        EXPECT_EQ(register_moves(listing), 0u) << c.name << ":\n" << listing;
        Env env{};
        env.globals[0] = 0xf0e1d2c3b4a59687, env.globals[1] = 0x0123456789abcdef, env.globals[4] = 0x1111;
        run(compile(emit, true), &env);
        // Subtraction is missing from the cases since its inputs cannot change places. For the
        // four ops here the result is the same whichever input is overwritten.
        EXPECT_EQ(env.globals[2], c.eval(0xf0e1d2c3b4a59687, 0x0123456789abcdef + 0x1111)) << c.name;
        // The first input has to be intact after the op: 0xf0e1d2c3b4a59687 + 5.
        EXPECT_EQ(env.globals[3], 0xf0e1d2c3b4a5968cu) << c.name;
    }
}

// A global moved from a value that lives on shares the value's register: a comparison's operand kept for a side exit
// and overwritten after it costs no copy. The copy is made where the source is written in place first, and the side
// exit and the end find each global as the code left it.
TEST(CodeGenerator, AMovedGlobalSharesItsSourcesRegisterUntilTheSourceChanges) {
    code_generator_init();
    const TCGv_i64* g = global_regs;
    struct Case {
        const char* name;
        bool source_written_in_place;
        unsigned moves;
    };
    for (const Case& c : {Case{"source kept", false, 0u}, Case{"source written in place", true, 1u}}) {
        const auto emit = [&] {
            TCGLabel* side_exit = gen_new_label();
            side_exit->leaves_block = true;
            const TCGv_i64 t = tcg_temp_new_i64();
            // The fifth global's word is read by a plain load, so the value starts in a temporary.
            // It is then moved to the first global and from there to the second, and all three
            // names can stand for one register.
            tcg_gen_ld_i64(t, cpu_env, offsetof(Env, globals) + 8 * 4);
            tcg_gen_mov_i64(g[0], t);
            tcg_gen_mov_i64(g[1], g[0]);
            tcg_gen_brcond_i64(TCG_COND_EQ, g[0], g[3], side_exit);
            if (c.source_written_in_place) {
                // The shift writes the first global in place, while the second must keep the old
                // value for the side exit. This is the point where the one expected copy is made:
                // 5 becomes 40 in one register and stays 5 in the other.
                tcg_gen_shli_i64(g[0], g[0], 3);
            }
            tcg_gen_brcond_i64(TCG_COND_EQ, g[0], g[2], side_exit);
            // Overwrites the second global on the main line after the last branch. Its earlier
            // value is therefore needed by the side exits alone.
            tcg_gen_mov_i64(g[1], g[2]);
            tcg_gen_exit_tb(nullptr, 0);
            gen_set_label(side_exit);
            tcg_gen_st_i64(tcg_constant_i64(1), cpu_env, offsetof(Env, left));
        };
        const Compiled block = compile(emit, true);
        // The number of copies is exact in both cases. None at all in the second one would mean
        // that the shift had changed both globals.
        EXPECT_EQ(register_moves(disassemble(block)), c.moves) << c.name << ":\n" << disassemble(block);
        // The three numbers choose the way out: 5 leaves at the first branch, 40 at the second,
        // and 7 goes through to the end.
        for (const u64 found : {u64{5}, u64{40}, u64{7}}) {
            Env env{};
            env.globals[4] = 5;
            env.globals[3] = found == 5 ? 5 : 6;
            // For the second branch to be taken this global has to equal the first one as it
            // stands there, which is 40 after the shift and 5 without it.
            env.globals[2] = found == 40 ? (c.source_written_in_place ? 40 : 5) : 9;
            run(block, &env);
            const bool first = found == 5, second = found == 40;
            // The first global is shifted on the ways that pass the shift, so by the first exit it
            // still has the 5.
            const u64 moved = c.source_written_in_place && !first ? 40 : 5;
            EXPECT_EQ(env.left, first || second) << c.name << " " << found;
            EXPECT_EQ(env.globals[0], moved) << c.name << " " << found;
            // By either exit the second global is the value moved at the start, 5, also where the
            // first has been shifted since. On the main line it has been replaced by the third.
            EXPECT_EQ(env.globals[1], first || second ? 5 : env.globals[2]) << c.name << " " << found;
        }
    }
}

}  // namespace
}  // namespace zova
