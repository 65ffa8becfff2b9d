// How generated code is entered and left, and what it needs from the execution engine.

#pragma once

#include <cstdint>

#include "jit/tcg/helper.h"
#include "jit/tcg/op.h"
#include "machine/memory/memop.h"

namespace zova {

struct FloatStatus;

// The slow paths of guest accesses. `retaddr` points just after the access, within the block's code. A load
// returns its value zero-extended; the value to store is not narrowed. Neither may write a global and return.
using TCGLoadHelper = uint64_t(void* env, uint64_t addr, MemOpIdx oi, uintptr_t retaddr);
using TCGStoreHelper = void(void* env, uint64_t addr, uint64_t value, MemOpIdx oi, uintptr_t retaddr);

/// The soft TLB as the inline fast path reads it.
struct TCGTlbLayout {
    /// Each MMU index has {uint64_t mask; Entry* table[3];}, a table for each kind of access (loads, stores, fetches),
    /// where `mask` is a byte offset into any of them. Slot i of each holds the same page.
    static constexpr int PAIR_SIZE = 32, MASK = 0, TABLE_READ = 8, TABLE_WRITE = 16, TABLE_CODE = 24;
    /// An entry is {comparator of its kind, host addend}.
    static constexpr int ENTRY_BITS = 4, COMPARATOR = 0, ADDEND = 8;

    /// The victims of each MMU index: VICTIMS entries of VICTIM_SIZE bytes, each the comparators of loads, stores and
    /// fetches, then the host addend. The record of index i, at `descs_offset + i * desc_stride` from cpu_env, holds
    /// at `victims_pointer_offset` the address of its victims, which a change of address space changes. Only the
    /// vCPU's own thread changes them, besides the stores' comparators, to which any thread may add a flag.
    static constexpr int VICTIMS = 8, VICTIM_SIZE = 32, VICTIM_READ = 0, VICTIM_WRITE = 8, VICTIM_CODE = 16,
                         VICTIM_ADDEND = 24;

    /// Of the pair of index 0, from cpu_env. The pair of each index after it lies PAIR_SIZE bytes below the one before.
    int32_t pairs_offset = 0;
    unsigned page_bits = 0;  ///< May be set later than the rest, but before the first translation.
    int32_t descs_offset = 0;
    int32_t desc_stride = 0;
    int32_t victims_pointer_offset = 0;
    /// From an index's victims: the rest of what is known of each, FULL_SIZE bytes apart.
    static constexpr int FULL_SIZE = 40;
    int32_t victims_full_offset = 0;
    /// From an index's record: the pointer to what is known of each slot of the fast tables (FULL_SIZE bytes apart),
    /// and the count of slots in use, 64 bits.
    int32_t full_table_offset = 0;
    int32_t used_offset = 0;
    /// From an index's record: the count, 64 bits, of victims taken back from a page that some table of up to
    /// PARTED_LIMIT slots would have parted them from.
    int32_t evictions_offset = 0;
    /// From an index's record: a signed count, 64 bits, that such victims take one from; where it is not above zero,
    /// victims are for the C++ refill.
    int32_t to_check_offset = 0;
    static constexpr int32_t PARTED_LIMIT = 65536;
    /// Of the TLB's lock, a byte that is zero while nobody holds it, from cpu_env.
    int32_t lock_offset = 0;

    /// Of the pair of `mmu_idx`, from cpu_env.
    int32_t pair_offset(unsigned mmu_idx) const { return pairs_offset - int32_t(mmu_idx) * PAIR_SIZE; }
};

constexpr uint32_t TCG_PLUGIN_MEM_READ = 0x10000;
constexpr uint32_t TCG_PLUGIN_MEM_WRITE = 0x20000;

/// Filled in by the engine before tcg_prologue_init(), and constant afterwards.
struct TCGRuntime {
    TCGTlbLayout tlb;

    /// Indexed by [big-endian][size].
    TCGLoadHelper* load[2][4] = {};
    TCGStoreHelper* store[2][4] = {};
    /// Before the stores of a pair across two pages, with the address and MemOpIdx of its first unit and, for the
    /// value, the address of the last byte that its instruction stores: raises the fault that any of its units would,
    /// the first page's first, and stores nothing.
    TCGStoreHelper* store_pair_check = nullptr;
    /// The same as a helper that ops call, before the stores of a pair that are made one by one, which a plugin sees:
    /// (env, address of the first unit, address of the last byte, MemOpIdx of the first unit).
    const TCGHelperInfo* store_pair_probe = nullptr;

    /// The helper for the size and byte order in `memop`: &tcg_helper_info<F, TCG_CALL_NO_WRITE_GLOBALS>, where
    /// F is T (env, uint64_t addr, [T expected,] T value, MemOpIdx), and T has 64 bits for MO_64 and 32 otherwise.
    const TCGHelperInfo* (*atomic_helper)(TCGAtomicOp op, MemOp memop) = nullptr;

    /// The soft-float operations behind float_arith, by FloatArith: result (a, b, status) on doubles.
    uint64_t (*float_arith[unsigned(FloatArith::count)])(uint64_t a, uint64_t b, FloatStatus* status) = {};
    /// Where the first 32 bits of a status have this value under this mask, the host's result of a double-precision
    /// operation is also the soft-float one, with no flag to raise, whenever it is finite and normal and above the
    /// smallest binade. Until the engine sets them, no status has it.
    uint32_t float_host_mask = 0;
    uint32_t float_host_value = 1;
    /// The soft-float operations behind float_vec, by FloatVecArith and by precision (single, double): `count`
    /// elements of the addend, a and b at bytes 0, 16 and 32 of `operands`, whose results replace the addend.
    void (*float_vec[unsigned(FloatVecArith::count)][2])(uint8_t* operands, FloatStatus* status, uint32_t count) = {};

    /// Emits the ops that leave in `code` the host code of the block for the CPU's state, or tcg_code_gen_epilogue.
    void (*gen_lookup_tb_ptr)(TCGv_ptr code) = nullptr;

    /// What the shared code of returns calls (see tcg_gen_goto_return()). Each takes cpu_env first and returns the
    /// host code to go on with, or tcg_code_gen_epilogue.
    struct {
        /// (env, record): for a return that neither prediction serves, the lookup that learns.
        const void* lookup_learn = nullptr;
        /// (env, record, key, flags2): for a predicted return whose slot is not chained, the lookup that chains it.
        const void* lookup_chain = nullptr;
        /// For a predicted return whose page the fast table lost, the lookup that brings it back.
        const void* lookup_refill = nullptr;
        /// (env, record, pc): for a predicted return that has just found its page where its slot is chained, marks
        /// the prediction checked; returns nothing.
        const void* mark_checked = nullptr;
        /// (env): for a return whose landing did not take it (tcg_code_gen_landing_miss), the lookup that chains the
        /// call to the landing of the block found.
        const void* landing_chain = nullptr;
    } exits;

    // These three are called only while the context's `plugin_insn` is set.

    /// After each guest access. `info` is its MemOpIdx plus TCG_PLUGIN_MEM_READ or TCG_PLUGIN_MEM_WRITE.
    void (*plugin_gen_empty_mem_callback)(TCGv addr, uint32_t info) = nullptr;
    /// Before each call of a helper.
    void (*plugin_helper_call)(const TCGHelperInfo& info) = nullptr;
    /// Before each way out of the block.
    void (*plugin_gen_clear_mem_callbacks)() = nullptr;
};

extern constinit TCGRuntime tcg_runtime;

/// Where a field of the CPU record lies from cpu_env, for the shared code of returns: the trace state that is part of
/// each block's key. The same for every CPU, and set when the first is made, before anything is translated.
struct TCGCpuFields {
    int32_t trace_state = 0;
};

extern constinit TCGCpuFields tcg_cpu_fields;

/// Makes the globals through which guest accesses read the base of the fast table of their kind and MMU index, from
/// `tcg_runtime.tlb`, and emits the code through which every block is entered and left. Call it once, on the thread of
/// tcg_init().
void tcg_prologue_init();

/// The first half of tcg_prologue_init(), which the back end calls.
void tcg_tlb_tables_init();

/// Whether the temporary is the global of a fast table's base. Generated code never writes one, but any call may
/// replace the table that it points to (a flush may resize it, a change of address space swap it), and so may the slow
/// path of any guest access: the register allocator forgets such a global at each call, and the slow paths load into
/// its register again what their calls have left.
bool tcg_is_tlb_table(TCGTempIdx t);

/// Runs host code until a tcg_gen_exit_tb, and returns the executable view of that op's block plus its exit index.
extern uintptr_t (*tcg_tb_exec)(void* env, const void* host_code);

/// Code that returns 0 from tcg_tb_exec.
extern const void* tcg_code_gen_epilogue;

/// Where a return goes from a landing whose key is not the returning block's, from a ring entry that names no landing
/// and from a call that is not chained to a landing: code that every returning block shares, which calls
/// `exits.landing_chain` with the state that the return stored and goes on where it leads (see
/// tcg_gen_goto_landing()).
extern const void* tcg_code_gen_landing_miss;

/// Of a landing that a ring entry names: where it is the way of a call that is not chained yet, the call, as a record
/// with the index of the call in its low bits (see `TranslationBlock::landing_dest`); else 0. That way goes on as
/// tcg_code_gen_landing_miss does.
uintptr_t tcg_landing_caller(const void* landing);

}  // namespace zova
