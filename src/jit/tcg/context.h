// The code generator as the execution engine sees it: each thread's context, the ops in it, and their
// compilation to host code. Translators need only the emitters of op.h.
//
// At start-up: tcg_init(); fill in tcg_runtime; tcg_prologue_init(); the target makes its globals; then each
// vCPU thread calls tcg_register_thread(). For each block: tcg_tb_alloc(); sigsetjmp(jmp_trans);
// tcg_func_start(); the translator's emitters; tcg_gen_code(). A context belongs to its thread and takes no lock.

#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "base/util/fixed_vector.h"
#include "base/util/intrusive_list.h"
#include "jit/tcg/opcode.h"
#include "jit/tcg/pool.h"
#include "jit/tcg/temp_set.h"
#include "jit/tcg/value.h"

namespace zova {

struct CPU;
struct PluginInsn;
struct PluginTB;
struct TCGHelperInfo;
struct TCGRelocation;
struct TranslationBlock;

constexpr unsigned TCG_MAX_INSNS = 512;
constexpr unsigned TCG_INSN_START_WORDS = 3;

// Why code generation gave up: returned by tcg_gen_code(), or the value of a jump to `jmp_trans`.
constexpr int TCG_BUFFER_FULL = -1;
constexpr int TCG_BLOCK_TOO_LARGE = -2;
/// A branch to a label took a short jump that does not reach it: the block is to be generated again with long jumps
/// to that label (`TCGContext::far_labels`), or to every label (`TCGContext::near_jumps` off).
constexpr int TCG_NEAR_LABEL_FAR = -4;

/// Bit n stands for host register n.
using TCGRegSet = uint32_t;

/// A few of a block's labels, by their ids (TCGLabel::id), which are the same in each attempt at the block.
struct TCGLabelIds {
    FixedVector<uint32_t, 16> ids;
    bool left_out = false;  ///< A label was left out, for want of room.

    bool contains(unsigned id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
    void add(unsigned id) {
        if (contains(id)) {
            return;
        }
        if (ids.full()) {
            left_out = true;
            return;
        }
        ids.push_back(id);
    }
};

enum TCGTempKind : uint8_t {
    TEMP_NORMAL,  ///< Lives within one block, in a register or a slot of the stack frame.
    TEMP_GLOBAL,  ///< Mirrors memory that outlives the block.
    TEMP_FIXED,   ///< Read-only, and always in one host register.
    TEMP_CONST,
};

struct TCGTemp {
    TCGType type;
    TCGTempKind kind;
    TCGTempIdx mem_base;  ///< A global lives at this temporary's value plus `mem_offset`.
    int32_t mem_offset;
    int64_t val;       ///< Of a constant; sign-extended when it has 32 bits.
    const char* name;  ///< Of a global or fixed temporary.

    bool read_only() const { return kind >= TEMP_FIXED; }
};

struct TCGLabel {
    /// At a block's loop head, and at a label of a region (see TCGContext::region).
    static constexpr unsigned MAX_LOOP_GLOBALS = 8, MAX_HELD_GLOBALS = 10;

    unsigned id = 0;
    unsigned refs = 0;                   ///< How many branches name it.
    bool present = false;                ///< It has been placed among the ops.
    const TCGTempSet* needed = nullptr;  ///< Liveness: the values that the code after it needs in memory.
    uint8_t* value = nullptr;            ///< Its place in the code, once that is emitted.
    TCGRelocation* relocs = nullptr;     ///< Branches that were emitted before that.
    /// The code after it only leaves the block, and the main line never falls into it: a branch to it may keep guest
    /// registers newer than the register file in host registers, and store them on its own way there.
    bool leaves_block = false;
    /// The translator expects much code between the branches to it and its place: they take long jumps. Forward
    /// branches to other labels take short ones, and where one does not reach, the block is generated again with
    /// long ones to that label (TCG_NEAR_LABEL_FAR).
    bool far = false;
    /// Its way is seldom taken: the code from it up to the next label that is not cold goes in the block's cold code,
    /// off the main line, so that the main lines of the blocks that run together fill fewer of the host's lines. Only
    /// where the code before it does not fall into it; branches to it take long jumps. The way calls no helper that
    /// finds its guest instruction by the call's return address, which is found on the main line alone; the ops that
    /// need the main line (a guest access, an instruction's start, a chained jump) end the way there.
    bool cold = false;
    /// The globals that are in host registers wherever the code comes to the label: the i-th in `held_regs[i]`, which
    /// the register allocator chooses where the code first comes to it, in the order of the ops. Every way there puts
    /// them in those registers: the main line falling into the label and a br move them before, a branch on its own
    /// way, and a goto_tb that names the label as its loop before its jump, which is chained to the label. Those that
    /// are not in `needed` may be newer there than the register file. Other globals are in memory at the label.
    ///
    /// Where no later jump comes back to the label, a held global that is in memory where the code first comes to it
    /// stays there (`held_regs[i]` is HELD_IN_MEMORY, and every way there stores it if it is newer), so that code
    /// that runs once loads only what it uses. A label that a later jump comes back to, `held_loaded`, has them all
    /// in registers, loaded once before a loop.
    FixedVector<TCGTempIdx, MAX_HELD_GLOBALS> held_globals;
    std::array<uint8_t, MAX_HELD_GLOBALS> held_regs{};
    bool held_placed = false;
    bool held_loaded = true;
    static constexpr uint8_t HELD_IN_MEMORY = 0xff;
};

struct TCGOp {
    static constexpr unsigned MAX_TEMPS = 10;

    TCGOpcode opc;
    TCGType type;
    uint8_t vece;  ///< The element size of a vector op.
    uint8_t nb_oargs;
    uint8_t nb_iargs;
    uint8_t sync_args;           ///< Liveness: bit n is set when output n must be written to its memory.
    uint16_t dead_args;          ///< Liveness: bit n is set when args[n] is not read again.
    TCGTempIdx args[MAX_TEMPS];  ///< Outputs, then inputs.
    uint64_t consts[3];          ///< The constant operands; see TCGOpcode.
    TCGRegSet output_pref[2];    ///< Liveness: the registers that later ops would like the outputs in.
    ListLink link;

    unsigned nb_args() const { return nb_oargs + nb_iargs; }
    TCGTempIdx& input(unsigned n) { return args[nb_oargs + n]; }
    TCGTempIdx input(unsigned n) const { return args[nb_oargs + n]; }
    TCGLabel* label() const { return reinterpret_cast<TCGLabel*>(consts[opc == TCGOpcode::brcond]); }
    const TCGHelperInfo& helper() const { return *reinterpret_cast<const TCGHelperInfo*>(consts[1]); }
    /// Of a goto_tb: the head of the loop that it goes round, or null.
    TCGLabel* loop_head() const { return reinterpret_cast<TCGLabel*>(consts[1]); }
};

using TCGOpList = IntrusiveList<TCGOp, &TCGOp::link>;

struct TCGContext {
    // What the engine says of the block being translated.
    uint32_t tb_cflags = 0;
    CPU* cpu = nullptr;
    TCGLabel* exitreq_label = nullptr;
    TCGLabel* after_exit_test = nullptr;  ///< Where a chained jump forward enters the block, or null.
    TCGLabel* loop_head = nullptr;        ///< Where the block's loop goes round to, or null.
    /// The block is a region of several blocks: guest registers newer than the register file may stay in host
    /// registers across its labels and up to the ops that need the register file exact (an exit, a call that reads
    /// globals, a guest access whose slow path may fault), which store them first.
    bool region = false;
    /// Branches to labels not yet placed take short jumps, but those to far labels (TCGLabel::far) and to the labels
    /// of `far_labels`. Off after tcg_func_start(): a caller that generates the block again where tcg_gen_code()
    /// returns TCG_NEAR_LABEL_FAR sets it for each attempt.
    bool near_jumps = false;
    /// The labels that short jumps did not reach in the earlier attempts at the block, or null.
    const TCGLabelIds* far_labels = nullptr;
    /// A short jump did not reach its label: the code is not to be used.
    bool near_jump_missed = false;
    /// The labels that short jumps did not reach in this attempt.
    TCGLabelIds missed_labels;
    PluginTB* plugin_tb = nullptr;      ///< The plugin layer's own record; it makes one on first use.
    PluginInsn* plugin_insn = nullptr;  ///< Set while an instrumented instruction is translated.
    sigjmp_buf jmp_trans;               ///< Taken with TCG_BLOCK_TOO_LARGE when temporaries run out.

    // The region of the code buffer that this context fills, in the writable view. Its main lines of code fill it
    // from the start; everything else of its blocks (their records, the code off their main lines, their constants
    // and restore data) fills cold chunks taken from its end downwards, so that the code that runs is packed.
    uint8_t* code_gen_buffer = nullptr;
    size_t code_gen_buffer_size = 0;
    uint8_t* code_gen_highwater = nullptr;         ///< Of the main lines: below the lowest cold chunk.
    std::atomic<uint8_t*> code_gen_ptr = nullptr;  ///< The first free byte. The engine advances it past each block.
    /// The first free byte before the main line of the block being generated: from there up to the main line's
    /// boundary, nothing lies. Code that only that block's main line jumps to may go there.
    uint8_t* main_gap = nullptr;
    std::atomic<uint8_t*> cold_gen_ptr = nullptr;  ///< The first free byte of the cold chunk.
    // Changed under the lock of the buffer's regions.
    uint8_t* cold_gen_highwater = nullptr;
    uint8_t* cold_chunk = nullptr;  ///< The start of the cold chunk, the lowest of the region's.
    // Where the huge page beyond each writer is to be faulted in ahead of it: once the main lines reach the first,
    // and once a cold chunk starts below the second.
    uint8_t* prefault_main_at = nullptr;
    uint8_t* prefault_cold_at = nullptr;

    // What tcg_gen_code() leaves for the engine, besides the code.
    uint8_t* cold_code_ptr = nullptr;                             ///< Where the code off the main line starts.
    uint8_t* data_gen_ptr = nullptr;                              ///< The constants after it, or null.
    uint16_t gen_insn_end_off[TCG_MAX_INSNS];                     ///< Where each guest instruction's code ends.
    uint64_t gen_insn_data[TCG_MAX_INSNS][TCG_INSN_START_WORDS];  ///< The words of its insn_start op.

    TCGPool pool;
    TCGOpList ops;
    TCGOp* insert_point = nullptr;  ///< New ops go before this one, or at the end when it is null.
    unsigned nb_ops = 0;
    unsigned nb_labels = 0;

    unsigned nb_globals = 0;    ///< Globals come first in `temps`, whose entry 0 is unused.
    unsigned nb_indirects = 0;  ///< How many of them have another global as their base.
    /// The globals that mirror memory, and of those the 32-bit and 64-bit ones at their place in the CPU state, which a
    /// way off the main line can store: liveness starts every block from them.
    TCGTempSet memory_globals;
    TCGTempSet storable_globals;
    unsigned nb_temps = 0;
    TCGTemp temps[TCG_MAX_TEMPS];
    TCGTempSet free_temps[TCG_TYPE_COUNT];
    TCGTempSet insn_temps;  ///< Those that the present guest instruction has taken.
    bool in_insn = false;

    /// Open addressing over type and value.
    TCGTempIdx const_table[2 * TCG_MAX_TEMPS];
};

/// The calling thread's context. On the thread that called tcg_init() it is the initial one, which the others copy.
extern constinit thread_local TCGContext* tcg_ctx;

/// Probes the host and maps the code buffer: `buffer_size` bytes, or 0 for the default. `split_wx` asks for
/// separate writable and executable views: positive to insist, negative to try. `max_threads` is how many
/// threads will register: 1 when all vCPUs share one.
void tcg_init(size_t buffer_size, int split_wx, unsigned max_threads);

/// Gives the calling thread its own context and its first region.
void tcg_register_thread();

/// Forgets the previous translation.
void tcg_func_start(TCGContext* s);

/// Compiles the ops to tb->host_code and fills in the block's jump offsets. Returns the size of the code,
/// TCG_BUFFER_FULL, TCG_BLOCK_TOO_LARGE or TCG_NEAR_LABEL_FAR. `pc_start` is only for the log's address filter.
int tcg_gen_code(TCGContext* s, TranslationBlock* tb, uint64_t pc_start);

/// A new op with the operand counts of `opc`, whose operands the caller fills in.
TCGOp* tcg_emit_op(TCGOpcode opc, TCGType type = TCG_TYPE_I32);
TCGOp* tcg_op_insert_before(TCGContext* s, TCGOp* position, TCGOpcode opc, TCGType type);
void tcg_op_remove(TCGContext* s, TCGOp* op);

inline TCGOp* tcg_last_op() { return tcg_ctx->ops.back(); }
void tcg_remove_ops_after(TCGOp* op);

/// Whether the block has grown so long that it should end with this instruction.
inline bool tcg_op_buf_full() { return tcg_ctx->nb_ops >= 4000; }

/// Makes the emitters put their ops before `position` (null: at the end again), for adding to a block that is
/// already translated. Temporaries that are made from then on disturb no value that is live there.
void tcg_set_insert_point(TCGOp* position);

}  // namespace zova
