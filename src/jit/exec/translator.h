// The loop that translates one block for any instruction set, and the loads by which translators read guest code.
//
// A fetch can fault, and leaves by long jump: a translator's state must be trivially destructible.

#pragma once

#include <cstdint>
#include <cstdio>

#include "base/util/fixed_vector.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/value.h"

namespace zova {

struct ARMCPUState;
struct CPU;
struct TCGLabel;

/// How the block ends so far. A target numbers its own ways from DISAS_TARGET_0.
enum DisasJumpType : int {
    DISAS_NEXT = 0,      ///< Go on to the next instruction.
    DISAS_TOO_MANY = 1,  ///< A limit was reached.
    DISAS_NORETURN = 2,  ///< The code emitted so far has already left the block.
    DISAS_TARGET_0 = 3,
};

/// Guest instructions translated one after another, up to a branch that the block ran on through.
struct TranslatedRun {
    uint64_t start;
    uint64_t end;
};

/// Most runs in one block.
inline constexpr int TRANSLATOR_MAX_RUNS = 8;
/// Most runs in one region; see translator_region_continue().
inline constexpr int REGION_MAX_RUNS = 32;
/// Most branches to code not translated yet that a region keeps at once, and most starts of its blocks.
inline constexpr unsigned REGION_MAX_PENDING = 16;
inline constexpr unsigned REGION_MAX_HEADS = 32;

/// Where a conditional branch that the block ran on through leaves it when taken: see translator_side_exit().
struct SideExit {
    TCGLabel* label;  ///< Null while the block has none.
    uint64_t dest;    ///< The branch's target.
    uint64_t from;    ///< The address of the first branch that leads there.
    uint64_t state;   ///< What the target needs to emit the exit, as it was at every such branch.
};

/// A place in a region where one of its blocks starts, which its branches to `pc` go to.
struct RegionHead {
    uint64_t pc;
    TCGLabel* label;
    uint64_t state;  ///< The target's state where the label is, as for a side exit.
    bool tested;     ///< The label comes before the region's test for exit requests.
};

/// A conditional branch of a region to one of its heads, by way of code after the region's end, so that the main line
/// keeps its values in host registers: see translator_region_branch().
struct RegionBranch {
    TCGLabel* label;
    uint64_t from;   ///< The address of the branch.
    uint64_t state;  ///< The target's state at the branch.
    unsigned head;   ///< Its index in `heads`.
};

/// Most such branches in one region.
inline constexpr unsigned REGION_MAX_BRANCHES = 16;

/// The base of each translator's per-block state.
struct DisasContextBase {
    TranslationBlock* tb;
    uint64_t pc_first;
    uint64_t pc_next;  ///< The translator advances this.
    DisasJumpType jump_type;
    int num_insns;  ///< Counts the one being translated.
    int max_insns;  ///< `init_disas_context` may lower this.
    bool singlestep;
    const uint8_t* host_addr[2];  ///< Of `pc_first`, and of the following page once that is needed.
    /// The other page that the block ran on into through a direct branch (translator_run_on()), whose code is at
    /// `host_addr[1]` then; or zero.
    uint64_t run_page = 0;
    TCGLabel* run_on_miss = nullptr;  ///< Where the block leaves when that page's test fails, after its end.
    int run_on_mmu_idx = 0;           ///< The MMU index of that test.
    bool instrumented;                ///< A plugin sees each instruction.
    int insn_budget;                  ///< The most instructions that the block may have, wherever they lie.
    /// Those before the current run, which starts at `run_start`; see translator_run_on().
    FixedVector<TranslatedRun, REGION_MAX_RUNS - 1> runs;
    int max_runs;  ///< TRANSLATOR_MAX_RUNS, or REGION_MAX_RUNS in a region.
    uint64_t run_start;
    // For each record of the block's predictions and direct jumps (see tb_jump_record()): the block's own, and in a
    // region those of its parts, which it adds where its own has no room left.
    uint8_t kept_returns[TB_REGION_RECORDS];   ///< How many of the record's `landing_dest` the calls use.
    bool keeps_indirect[TB_REGION_RECORDS];    ///< A jump to a computed address uses the record's `indirect_block`.
    TbJumpBits used_slots[TB_REGION_RECORDS];  ///< The record's direct jumps that are taken, by bit.
    /// The block's first ones are in the order of their first branches; side exit i leaves by
    /// direct jump TB_EXIT_IDX2 + i, where i is below TB_SIDE_EXITS. A region has more, whose code it may translate
    /// after all (see translator_region_continue()); those left beyond TB_SIDE_EXITS leave by a lookup.
    FixedVector<SideExit, REGION_MAX_PENDING> side_exits;
    /// The block is a region (see TranslationBlock::is_region), and these are the starts of its blocks so far.
    bool region;
    FixedVector<RegionHead, REGION_MAX_HEADS> heads;
    FixedVector<RegionBranch, REGION_MAX_BRANCHES> branches;
    bool path_fresh;  ///< Nothing has been translated yet of the region's block that is being translated.
    /// In a region whose block being translated is the code of a branch backwards, from translator_region_next(): the
    /// address of that branch, and of its target, the block's start; else zero. See translator_region_rotate().
    uint64_t rotate_branch;
    uint64_t rotate_top;
};

struct TranslatorOps {
    void (*init_disas_context)(DisasContextBase* base, CPU* cpu);
    /// Emits what precedes the first instruction.
    void (*tb_start)(DisasContextBase* base, CPU* cpu);
    /// Emits the insn_start op.
    void (*insn_start)(DisasContextBase* base, CPU* cpu);
    /// Emits one instruction and advances `pc_next`; sets `jump_type` if the block must end after it.
    void (*translate_insn)(DisasContextBase* base, CPU* cpu);
    /// Emits the block's exit according to `jump_type`.
    void (*tb_stop)(DisasContextBase* base, CPU* cpu);
    /// Prints the guest code for the "in_asm" log; see disas.h.
    void (*disas_log)(const DisasContextBase* base, CPU* cpu, FILE* log);
    /// In a region, before an instruction: where the instruction starts a block of the region already, emits the
    /// jump there, ends the block being translated and returns true; where branches translated earlier lead to it,
    /// places their label before it. Null for a target whose blocks never become regions.
    bool (*region_arrive)(DisasContextBase* base, CPU* cpu);
    /// In a region, once the block being translated has ended: starts translating the next, from one of the branches
    /// to code not translated yet (translator_region_next()), and returns true; or returns false where there is none,
    /// and the region ends as a block does.
    bool (*region_continue)(DisasContextBase* base, CPU* cpu);
};

/// Emits the ops of one block and sets its `size` and `icount`.
void translator_loop(CPU* cpu, TranslationBlock* tb, int max_insns, uint64_t pc, const void* host_pc,
                     const TranslatorOps* ops, DisasContextBase* base);

/// For a direct branch to `dest` that the current instruction always takes: whether the block may go on with the
/// instruction at `dest`, as if it followed. Then the translator goes on there (`pc_next` is `dest`) and the block
/// covers every run of instructions it translated. Only in a block in RAM, to an address that the block has not
/// translated yet, with room for another instruction, and never where a debugger or a plugin must see each block or
/// instruction; within the first page, or once into another page whose code comes to a jump to a register, where
/// the translator must then call translator_run_on_test(). The translator must then bound `max_insns` to the page
/// anew.
bool translator_run_on(DisasContextBase* base, uint64_t dest);
/// After translator_run_on() ran on into another page, at its target: leaves the block there, with the pc that `pc`
/// holds, where that page no longer maps for fetches at `mmu_idx` where it did.
void translator_run_on_test(DisasContextBase* base, TCGv_i64 pc, int mmu_idx);

/// For a conditional branch at `pc` to `dest`: whether the block may leave through a side exit where the branch is
/// taken, and go on with the next instruction where it is not. Returns the side exit's label, to branch to, or null
/// when the block must end with the branch. A block has up to TB_SIDE_EXITS side exits, each a direct jump of its
/// own, and every branch of the block to the same `dest` with the same target `state` shares one; the target emits
/// them after the block's end, from `side_exits`. Only for a branch forwards, within the first page of a block in RAM,
/// with room for another instruction, and never where instructions are counted or a debugger or a plugin must see each
/// block or instruction: a block pays for all of its instructions on entry, and one that leaves by the side has run
/// only some.
TCGLabel* translator_side_exit(DisasContextBase* base, uint64_t pc, uint64_t dest, uint64_t state);

/// For a conditional branch at the block's end back to `dest`: when that is the block's first instruction and the
/// block may go round it as a loop, returns the loop's head, a label placed before the test for exit requests, and
/// translator_loop_jump() must then end the way round. Otherwise null. Under the same conditions as
/// translator_side_exit(), and only for a block that tests for exit requests.
TCGLabel* translator_loop_head(DisasContextBase* base, uint64_t dest);

/// Emits the way round the loop of `head` as direct jump `slot`, which the engine chains to the head once the block
/// has left through it. The guest registers that the loop reads before it writes them, up to
/// TCGLabel::MAX_LOOP_GLOBALS of them, stay in host registers on the way round, and are stored only where the code
/// leaves the loop: at its exits, on the slow paths of its accesses and on the jump's own way out while it is not
/// chained. `not_taken` is the label of the way on where the loop ends, to which only a branch just before comes.
/// The pc must be the block's first instruction's already.
void translator_loop_jump(DisasContextBase* base, unsigned slot, TCGLabel* head, TCGLabel* not_taken);

/// In a region, from the target's `tb_start`: makes the region's first instruction a start of its blocks, which
/// branches back there may jump to, with the target's `state` there. The label comes before the test for exit
/// requests. A target that does not call it has no loops within its regions but through other starts. Every start's
/// label holds the region's values in host registers: see TCGLabel::held_globals.
void translator_region_entry(DisasContextBase* base, uint64_t state);

/// In a region: the start of one of its blocks at `pc`, which a branch there may jump to, or null. A jump to it that
/// is not `tested` must first make translator_region_exit_test().
const RegionHead* translator_region_head(const DisasContextBase* base, uint64_t pc);

/// In a region, before the instruction at `pc`, which the translation has come to from the one before it or through a
/// direct branch that it ran on through, and which is no start of its blocks yet: makes it one, so that branches
/// translated later jump to it within the region rather than leave, and places its label, with the target's `state`
/// there. The target then forgets what it knew of the code before, as at any start. Returns false where the region
/// has no room for another start.
bool translator_region_place_head(DisasContextBase* base, uint64_t pc, uint64_t state);

/// In a region, for a branch to a start of its blocks that is not `tested`: branches where an exit is requested to
/// the label that it returns, which the target places after its jump to the start, off the main line. There it sets
/// the pc to the branch's target and calls translator_region_exit(), which leaves the region with the register file
/// up to date. Every way round a loop within the region passes such a test, or the one at the region's start, so that
/// interrupts and invalidation (which asks every vCPU to leave) stop it; the way round itself sets only the pc that
/// the start has.
TCGLabel* translator_region_exit_test(DisasContextBase* base);

/// In a region, after the label of translator_region_exit_test() and the pc's update there: leaves the region.
void translator_region_exit(DisasContextBase* base);

/// In a region, for a conditional branch at `from` to `head`, with the target's `state` there: the label to branch
/// to where the branch is taken, or null where the region has no room for another, and the branch must go there
/// on the main line. The code there, which the target emits after the region's end from `branches`, jumps to the
/// head as translator_region_exit_test() says; the way there moves the values that the head holds into its registers
/// (see TCGLabel::held_globals).
TCGLabel* translator_region_branch(DisasContextBase* base, uint64_t from, uint64_t state, const RegionHead* head);

/// In a region, at the start of the instruction at `pc`: takes the side exit whose branches lead there, if any, to be
/// placed before it as a start of a block of the region; its branches no longer leave the region. Records the start
/// with `state`, the target's state at the label, which must be the exit's.
bool translator_region_join(DisasContextBase* base, uint64_t pc, SideExit* taken);

/// In a region whose block being translated has ended: takes the next side exit whose code may be translated as a
/// block of the region, that is code on its first page not translated yet, with room for another instruction, and
/// goes on there as translator_run_on() does. The target then places the exit's label, with the state that its
/// branches had, and translates on. Returns false where there is none.
bool translator_region_next(DisasContextBase* base, SideExit* taken);

/// In a region, at the start of the instruction at `pc`, which the main line comes to from the instruction before it
/// and which is a start of its blocks translated earlier: whether the translation goes on through a copy of the code
/// there rather than jump to it. So it does where the block being translated is the code of a branch backwards that a
/// loop's test makes, which the region came to first, and `pc` lies in that test, after the block's start and up to
/// the branch, in a run of code translated without a break: the loop then goes round from the block's start through
/// the copy, whose branch back is its only label a round, and leaves at the start after the branch (see
/// translator_region_after_back_branch()). Only for a test of REGION_ROTATE_BYTES at most before its branch, while
/// the region has room for the copy.
bool translator_region_rotate(const DisasContextBase* base, uint64_t pc);

/// The most bytes of a loop's test, before its branch back, that translator_region_rotate() copies.
inline constexpr uint64_t REGION_ROTATE_BYTES = 64;

/// In a region, after the instruction at `from`, which the main line has just translated and goes on from: whether
/// that is a conditional branch backwards whose code the region may translate later as a block of its own (code on
/// its first page not translated yet), at the end of a test that translator_region_rotate() may copy after that
/// block: one that starts at a start of the region's blocks in the run being translated. The copy leaves the loop to
/// the instruction after the branch, where the target then places a start of the region's blocks.
bool translator_region_after_back_branch(const DisasContextBase* base, uint64_t from);

/// In a region whose block being translated has ended: goes on at `dest`, on its first page, as a block of the region
/// of its own that starts a copy of code that the region may have translated already, and returns the label of its
/// start, with the target's `state` there, which the target places before it translates on (after code that jumps
/// there, if it likes). The target chooses where such a copy ends. Returns null where the region has no room for
/// another block or start.
TCGLabel* translator_region_copy(DisasContextBase* base, uint64_t dest, uint64_t state);

/// In a region, whose blocks each end as a block does: the direct jump to use where a block would use `wanted`. That
/// is one of the region's TB_REGION_JMP_SLOTS (see tb_jump_record()) that it has not used: `wanted` of the first of
/// its records that has room, or another of that record, in a new part where none has; or -1 where there is no room
/// for a part, and the jump must go through a lookup. TB_JMP_PREDICTED is left to translator_lookup_and_goto().
/// Outside a region, `wanted`.
int translator_jump_slot(DisasContextBase* base, unsigned wanted);

/// Ends the block with direct jump `slot`, as translator_jump_slot() gave it, to a pc on the block's first page (see
/// translator_can_chain_to()), which must be in the CPU state already.
void translator_goto_tb(DisasContextBase* base, unsigned slot);

/// Whether a direct chaining jump may lead to `dest`.
bool translator_can_chain_to(const DisasContextBase* base, uint64_t dest);

/// Records where direct jump `slot` leads, before it is emitted: a chained jump to a block above the first
/// instruction skips that block's test for exit requests. A jump not recorded always makes the test.
void translator_note_jump(DisasContextBase* base, unsigned slot, uint64_t dest);

/// Whether a direct jump to another page than `pc_first`'s may be chained, behind the test of
/// translator_guarded_goto_tb().
bool translator_can_chain_guarded(const DisasContextBase* base);

/// Ends the block with direct jump `slot` to the new pc, held in `pc` and in the CPU state already, on another page
/// than the block's first. The jump is chained only while the vCPU's TLB maps pc's page, for fetches at `mmu_idx`,
/// to the page that the chained block lies in; otherwise the block is looked up, and the TLB's entry refilled. `dest`
/// is the new pc where the block is translated: its offset in its page is pc's wherever the block runs.
void translator_guarded_goto_tb(DisasContextBase* base, unsigned slot, TCGv_i64 pc, int mmu_idx, uint64_t dest);

// Variants of a block (see tb_variant.h). `variant` names the target's bits of the translation that does not make the
// guess in question.

/// Whether the block may come to be translated again as the variant that adds the bits of `variant` to its own (see
/// TranslationBlock::variant): it lies in RAM, has not got them already and is not settled, and its compile flags do
/// not ask that each block or instruction be seen (instruction counting, record and replay, stepping, plugins),
/// which is never translated again for speed.
bool translator_may_vary(const DisasContextBase* base, uint8_t variant);

/// Where such a guess has just been found to miss: counts the miss in the block's record, and where that makes
/// VARIANT_MISSES in a block that is no probe, calls the helper that asks for its probe. Emits nothing where
/// translator_may_vary() says no.
void translator_count_miss(DisasContextBase* base, uint8_t variant);

/// In a probe, where the code comes to such a guess: counts it, and goes to `counted` where that was the last that the
/// probe counts, which must then call translator_end_probe() before it goes on. Emits nothing elsewhere, and says
/// whether it emitted the count. `counted` is best a way off the main line.
bool translator_count_guess(DisasContextBase* base, uint8_t variant, TCGLabel* counted);

/// The call at the end of a probe: asks for the variant that adds `variant` to the probe's, or for the settled one.
void translator_end_probe(DisasContextBase* base, uint8_t variant);

/// Under instruction counting, lets the current instruction access I/O and returns true: the caller must then end the
/// block after it. Otherwise does nothing.
bool translator_io_start(DisasContextBase* base);

/// The address of the jump cache's entry for `pc`, less ENV_JUMP_CACHE_OFFSET; see JumpCache::index(). Worked out in
/// 64 bits, so that the index needs no widening before it is added to the CPU state's address, and as the entry's
/// byte offset from three shifts of pc, so that a jump whose target is known only now waits for four steps between
/// the pc and the entry's address, not seven. `pc` may still have its tag, which lies above every bit read here.
TCGv_ptr gen_jump_cache_entry(TCGv_i64 pc);

/// Compares the jump cache's entry at `entry` (from gen_jump_cache_entry()) with what a jump to `pc` wants, a block of
/// the key `key` (`cflags`, then `flags`) and `flags2` in the current address space and generation, and goes to `miss`
/// where it differs in any part; returns the entry's host code, loaded before the comparison. Everything comes from
/// the entry, one cache line, and the cache's own words. An entry of an earlier generation may name a block
/// invalidated since, and goes through the lookup, which checks the block. Frees `entry`.
TCGv_ptr gen_jump_cache_hit(TCGv_ptr entry, TCGv_i64 pc, uint64_t key, uint64_t flags2, TCGLabel* miss);

/// Makes the pc in `pc`, a jump's target as the guest computed it, the address that the target runs at: takes its
/// tag off, where the target's addresses have one. Every pc that a jump's prediction holds is one that it leaves as
/// it is, so a jump compares the value before, and calls this only on the ways where it is not the prediction's. The
/// tag lies above every bit that the jump cache's index reads.
using TranslatorUntag = void (*)(DisasContextBase* base, TCGv_i64 pc);

/// Ends the block with a jump to whichever block the CPU state selects. This is the fast form for when the translator
/// knows the flags that the next block will have: the jump goes first to the block that it led to last, if that is
/// still the one there for the vCPU's TLB at `mmu_idx`, the MMU index of fetches; then the jump cache is probed
/// inline. `pc` holds the new pc, which must also be in the CPU state already; with `untag`, still to be untagged.
void translator_lookup_and_goto(DisasContextBase* base, TCGv_i64 pc, uint32_t flags, uint64_t flags2, int mmu_idx,
                                TranslatorUntag untag = nullptr);

/// For a call that leaves its return address in `return_pc`: makes it the vCPU's prediction of the next return, with
/// the block there as this block keeps it. With `return_on_page`, the return address lies on the block's first page;
/// only then can the block keep the block there, which is the same for every virtual address of the page.
void translator_predict_return(DisasContextBase* base, TCGv_i64 return_pc, bool return_on_page);

/// Ends the block with a return to the address in `pc` (in the CPU state already), going straight to the block that
/// the last call predicted when the address is its return address and the block's key is `flags` and `flags2` with
/// this block's compile flags; otherwise as translator_lookup_and_goto() does, but with no inline probe of the jump
/// cache: a return that misses both predictions goes to a lookup that every such return shares, and learns there.
/// With `untag`, `pc` is still to be untagged, as for translator_lookup_and_goto().
void translator_return_and_goto(DisasContextBase* base, TCGv_i64 pc, uint32_t flags, uint64_t flags2, int mmu_idx,
                                TranslatorUntag untag = nullptr);

// Instruction bytes, little-endian.
uint8_t translator_ldub(ARMCPUState* env, DisasContextBase* base, uint64_t pc);
uint16_t translator_lduw(ARMCPUState* env, DisasContextBase* base, uint64_t pc);
uint32_t translator_ldl(ARMCPUState* env, DisasContextBase* base, uint64_t pc);
uint64_t translator_ldq(ARMCPUState* env, DisasContextBase* base, uint64_t pc);

}  // namespace zova
