// TranslationBlock: one run of guest instructions compiled to host code, and the flags it was compiled with.

#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/async/spin_lock.h"

namespace zova {

// Compile flags. The same word is a vCPU's `base_cflags` and `cflags_next`.
inline constexpr uint32_t CF_COUNT_MASK = 0x000001ff;   ///< Most instructions in the block; 0 means TB_MAX_INSNS.
inline constexpr uint32_t CF_NO_GOTO_TB = 0x00000200;   ///< No direct chaining jumps.
inline constexpr uint32_t CF_NO_GOTO_PTR = 0x00000400;  ///< No indirect chaining.
inline constexpr uint32_t CF_SINGLE_STEP = 0x00000800;  ///< The debugger is single-stepping.
inline constexpr uint32_t CF_LAST_IO = 0x00008000;      ///< The last instruction may access I/O.
inline constexpr uint32_t CF_MEMI_ONLY = 0x00010000;    ///< Plugins instrument memory accesses only.
inline constexpr uint32_t CF_USE_ICOUNT = 0x00020000;   ///< The block counts its instructions.
inline constexpr uint32_t CF_INVALID = 0x00040000;      ///< Invalidated: matches no lookup and is never chained to.
inline constexpr uint32_t CF_PARALLEL = 0x00080000;     ///< Other vCPUs run at the same time.
inline constexpr uint32_t CF_NOIRQ = 0x00100000;        ///< Neither exit requests nor interrupts are tested for.
inline constexpr uint32_t CF_CLUSTER_MASK = 0xff000000;
inline constexpr int CF_CLUSTER_SHIFT = 24;

inline constexpr int TB_MAX_INSNS = 512;

/// What the target records at the start of each instruction, and gets back to restore its state.
inline constexpr int INSN_START_WORDS = 3;
using InsnStartWords = std::array<uint64_t, INSN_START_WORDS>;

// Generated code returns the executable address of the last block that ran (or null) with one of these in its low bits.
inline constexpr unsigned TB_EXIT_IDX0 = 0;        ///< Left through the first direct jump.
inline constexpr unsigned TB_EXIT_IDX1 = 1;        ///< Left through the second.
inline constexpr unsigned TB_EXIT_IDX2 = 2;        ///< Left through the third, the first side exit.
inline constexpr unsigned TB_EXIT_REQUESTED = 15;  ///< Not entered: the decrementer was negative.
inline constexpr unsigned TB_EXIT_MASK = 15;

/// Side exits that a block may have, each to its own address: see translator_side_exit().
inline constexpr unsigned TB_SIDE_EXITS = 6;
/// Direct jumps that a block may have: the two of its end, from TB_EXIT_IDX2 on one for each side exit of the
/// conditional branches that the block ran on through, and last TB_JMP_PREDICTED.
inline constexpr unsigned TB_JMP_SLOTS = TB_EXIT_IDX2 + TB_SIDE_EXITS + 1;
/// The slot of a jump to a computed address: chained to the block that the jump is predicted to lead to, under the
/// guard of that block's `host_pc` (see translator_lookup_and_goto()). The block never leaves through it.
inline constexpr unsigned TB_JMP_PREDICTED = TB_JMP_SLOTS - 1;
/// In a block that ran on into another page (`runs_on`), the slot whose guard and mark are that page's, in place of
/// the last side exit's: the block never leaves through it.
inline constexpr unsigned TB_RUN_ON_SLOT = TB_EXIT_IDX2 + TB_SIDE_EXITS - 1;
static_assert(TB_JMP_SLOTS <= TB_EXIT_REQUESTED, "every slot has an exit index of its own");
/// A set of a record's direct jumps, a bit for each slot.
using TbJumpBits = uint16_t;
static_assert(TB_JMP_SLOTS <= 8 * sizeof(TbJumpBits));

/// Calls of a block that can hand their returns a landing (`landing_dest`): the first two of a block that runs on
/// through calls on its page.
inline constexpr unsigned TB_RETURN_SLOTS = 2;

/// A block's landing, from its start to `host_code` (see `TranslationBlock::landing`): the comparison of the number
/// that the back end gives the word of its `flags` and `cflags` and its `flags2`, a 32-bit immediate TB_LANDING_KEY
/// bytes in, with the returning block's. The immediate is 4-byte aligned, so that invalidating the block patches it
/// with one store (of zero, which no key has) while other threads run the code.
inline constexpr unsigned TB_LANDING_SIZE = 14;
inline constexpr unsigned TB_LANDING_KEY = 2;
/// The main lines' alignment, and the room that a block with a landing takes before its host code.
inline constexpr unsigned TB_MAIN_LINE_ALIGN = 16;
inline constexpr unsigned TB_LANDING_ROOM = 16;
static_assert(TB_LANDING_ROOM >= TB_LANDING_SIZE && TB_LANDING_ROOM % TB_MAIN_LINE_ALIGN == 0 &&
              (TB_LANDING_ROOM - TB_LANDING_SIZE + TB_LANDING_KEY) % 4 == 0);

/// The aligned span of host code that each displacement which the engine patches while other threads run the code
/// lies within, so that one store, of the span where the displacement is not 4-byte aligned, replaces it whole.
inline constexpr unsigned TB_PATCH_SPAN = 8;

/// Most records that a region's predictions and direct jumps are kept in: its own, and as many parts (see `parts`).
inline constexpr unsigned TB_REGION_RECORDS = 32;
/// Direct jumps that a region may have, over all of its records. Jump `slot` of a region is jump
/// `slot % TB_JMP_SLOTS` of its record `slot / TB_JMP_SLOTS`; see tb_jump_record().
inline constexpr unsigned TB_REGION_JMP_SLOTS = TB_REGION_RECORDS * TB_JMP_SLOTS;

/// In `jmp_reset_offset`: the block has no such direct jump.
inline constexpr uint16_t TB_JMP_OFFSET_INVALID = 0xffff;

/// In `guarded`: the block's code does not depend on whether its pages are guarded for branch targets.
inline constexpr uint8_t TB_GUARDED_ANY = 0;
/// In `guarded`: it was translated for pages that are not guarded, or that are. Also bits of a set of them.
inline constexpr uint8_t TB_GUARDED_OFF = 1;
inline constexpr uint8_t TB_GUARDED_ON = 2;

/// In `jmp_guard`: the jump stays on the block's first page, or there is no such jump.
inline constexpr uintptr_t TB_GUARD_NONE = 0;
/// In `jmp_guard`: the jump leads to another page, and has not been chained yet.
inline constexpr uintptr_t TB_GUARD_UNSET = 1;
/// In `jmp_guard[TB_JMP_PREDICTED]`: the slot will not be chained again. No pc's host address is this, nor the unset.
inline constexpr uintptr_t TB_GUARD_CLOSED = 2;
/// In `jmp_mark`: no pc has been found mapped under the guard. A mark is an even pc whose two lowest bits the epoch's
/// word leaves clear, never odd.
inline constexpr uint64_t TB_MARK_NONE = 1;

/// See `indirect_changes`.
inline constexpr uint32_t TB_INDIRECT_CHANGES = 16;

/// How many vCPUs keep marks of their own in a block of CF_PARALLEL that a predicted jump has checked (see
/// `PredictionMarks`).
inline constexpr unsigned TB_MARKED_VCPUS = 4;

/// A vCPU's mark of a predicted jump's check in a block of CF_PARALLEL: its TLB mapped `pc` where the jump's chained
/// slot leads while its epoch was `generation` (`JumpCache::link_epoch`), or TB_MARK_NONE.
struct PredictionMark {
    uint64_t pc = 0;
    uint64_t generation = TB_MARK_NONE;
};
/// How often TB_JMP_PREDICTED of a block without CF_PARALLEL may come to be chained under another guard at the first
/// jump that its prediction holds there; see `chain_mask`.
inline constexpr uint32_t TB_CHAIN_MOVES = 16;
/// After TB_CHAIN_MOVES moves, how many jumps a prediction must hold on another block than the slot's before the slot
/// moves there; see `chain_holds`.
inline constexpr int32_t TB_CHAIN_HOLDS = 128;
/// A jump past TB_INDIRECT_CHANGES takes a new target one time in this many (a power of two); see
/// `JumpCache::relearn_countdown`.
inline constexpr uint32_t TB_INDIRECT_RELEARN = 32;
static_assert(TB_INDIRECT_RELEARN - 1 <= UINT16_MAX);

/// In `page_addr`: no such page in RAM.
inline constexpr uint64_t TB_NO_PAGE = ~uint64_t{0};

/// The guest state that selects a block, as the target reports it.
struct TbCpuState {
    uint64_t pc;
    uint64_t flags2;
    uint32_t flags;
};

/// The record lies in the code buffer just before its host code, and is recycled only by a flush of the whole cache.
/// A block does not know its guest pc: it may run at any virtual address that maps its page.
///
/// The lists below link tagged pointers: a block's address, with the low three bits naming which of that block's
/// slots (pages or direct jumps) continues the list.
struct TranslationBlock {
    // The key, together with `page_addr`. Generated code compares `flags` and `cflags` as one 64-bit word.
    uint64_t flags2 = 0;
    uint32_t flags = 0;
    std::atomic<uint32_t> cflags = 0;  ///< Fixed once published, but for CF_INVALID.
    uint32_t trace_state = 0;

    /// Guest bytes covered from the first instruction on. A block that ran on through branches (see
    /// translator_run_on()) covers every byte from `size_before` bytes below its first instruction to `size` bytes
    /// above, on its first page, whether it translated them or not.
    uint16_t size = 0;
    uint16_t size_before = 0;
    uint16_t icount = 0;  ///< Guest instructions.
    /// A region: code that ran often, translated again as one unit with the code that its conditional branches lead
    /// to on its page (see translator_region_continue()). Its own branches back to a start of its blocks stay
    /// within it. Set before the block is published.
    bool is_region = false;
    /// The block ran on into its second page through a direct branch (see translator_run_on()), where its code tests
    /// that the page maps as it did, by the guard and the mark of TB_RUN_ON_SLOT: it may be chained to and found by
    /// its first page as a block of one page is. Set before the block is published.
    bool runs_on = false;
    /// The block's test for exit requests counts the vCPU's entries down to its next sample of hotness instead of
    /// testing the request's half (see tb_counts_entries()). Set before the block is published.
    bool counts_entries = false;
    /// How the block's code takes the guarded bit (for branch targets) of the mappings of its pages: TB_GUARDED_ANY
    /// where it does not, else as the first page was mapped when it was translated, which a page that it runs on into
    /// shares. A lookup finds it only where the page is mapped so now, and a mapping of one of its pages the other way
    /// invalidates it (tb_page_mapped_guarded()). Set before the block is published.
    uint8_t guarded = TB_GUARDED_ANY;
    /// Which of the translations of the same code this is: zero for a first one; the target's own bits, each a guess
    /// of its first translation that this one does not make, where an earlier translation of the key found the guess
    /// to miss too often; and VARIANT_PROBE or VARIANT_SETTLED (see tb_variant.h). A region that takes the block's
    /// place keeps them. Set before the block is published.
    uint8_t variant = 0;
    /// Of a block that may become a region: how many more of the vCPUs' samples of their entries may fall on it before
    /// it becomes one (see tb_sample_entry()). Counted down without a lock; a count lost to a race only delays the
    /// region.
    uint32_t hot_countdown = 0;
    /// When that count started, by region_hot_clock(): see tb_sample_entry().
    int64_t hot_since = 0;
    /// Of a region: how many parts it has, records laid out in the code buffer one after another from `parts`. A part
    /// holds the predictions and direct jumps of some of the region's blocks (`indirect_block`, `landing_dest`,
    /// `jmp_dest` and the rest), as the blocks that the region replaced each had their own. A part has the region's
    /// key, pages and host code, so that its jumps are patched as the region's are, but it is never published, looked
    /// up or chained to: it is invalidated with the region, and lasts until the next flush of the whole cache. Set
    /// before the region is published.
    uint8_t part_count = 0;
    /// The misses of its guesses that the block's own code has counted (see translator_count_miss()). Counted without
    /// a lock, as `variant_left` is: a count lost to a race only delays a request, or hastens it.
    uint32_t variant_misses = 0;
    TranslationBlock* parts = nullptr;

    const uint8_t* host_code = nullptr;  ///< In the executable view.
    /// Where the guest code of the first instruction lies in the host's memory, when the mapping of that one page
    /// decides the block: null for a block used only once or one that reads from a second page. Generated code
    /// compares it with where the vCPU's TLB maps a pc now, which is all that a jump predicted to this block needs.
    const uint8_t* host_pc = nullptr;
    size_t host_size = 0;  ///< Of the main line, the code that runs where nothing takes a way off it.
    /// The rest of the block's host code, apart from the main lines in the cold part of the code buffer: the ways off
    /// the main line (slow paths, side exits' stores, misses), then the constants. The restore data follows.
    const uint8_t* cold_code = nullptr;
    uint32_t cold_size = 0;

    /// Links in the block lists of the two pages; guarded by each page's lock.
    uintptr_t page_next[2] = {};
    /// The RAM address of the first instruction (TB_NO_PAGE for a one-shot block), and that of the second page.
    uint64_t page_addr[2] = {TB_NO_PAGE, TB_NO_PAGE};
    /// How many stores into translated code each page had taken when the translator began to read it (see
    /// tb_page_stores()): a block is published only while they are unchanged.
    uint32_t page_stores[2] = {};

    /// Guards `jmp_list_head` and the setting of CF_INVALID.
    SpinLock jmp_lock;

    /// Where each direct jump goes while it is unchained, as an offset into the main line, or into the cold code for
    /// those in `cold_exits` (see tb_jump_reset_target()).
    std::array<uint16_t, TB_JMP_SLOTS> jmp_reset_offset = [] {
        std::array<uint16_t, TB_JMP_SLOTS> unset{};
        unset.fill(TB_JMP_OFFSET_INVALID);
        return unset;
    }();
    /// Where the code goes on after the test for exit requests, as an offset into the host code; zero when the block
    /// has no such test, or its test also pays for its instructions. Only a chained jump forward enters there (see
    /// tb_chained_entry()).
    uint16_t after_exit_test = 0;
    /// A bit for each direct jump that leads to a block starting above this one's first instruction. Where the second
    /// tier counts blocks' entries, such jumps alone skip the next block's test, which counts: they never form a loop
    /// among themselves, since the distance of a direct jump is the same wherever the block runs, so every loop of
    /// blocks still goes through the test, by a jump to a block that starts no higher or through a lookup.
    TbJumpBits forward_jumps = 0;
    /// A bit for each direct jump that goes round the block's loop: chained to the block itself, it enters at
    /// `loop_head`, with the loop's guest registers in host registers already.
    TbJumpBits loop_jumps = 0;
    /// Where the block's loop goes round to, as an offset into the host code, before its test for exit requests.
    uint16_t loop_head = 0;
    /// A bit for each direct jump that leaves the block through the cold code while it is unchained.
    TbJumpBits cold_exits = 0;
    /// Where each direct jump's 32-bit displacement lies, as an offset into the host code. It lies within one
    /// TB_PATCH_SPAN (see tb_patch_displacement()).
    uint32_t jmp_insn_offset[TB_JMP_SLOTS] = {};

    uintptr_t jmp_list_head = 0;  ///< The blocks that jump into this one.
    /// Links in the lists of this block's destinations, under their `jmp_lock`.
    uintptr_t jmp_list_next[TB_JMP_SLOTS] = {};
    /// Where each direct jump is chained to. The low bit forbids any further chaining of the slot.
    std::atomic<uintptr_t> jmp_dest[TB_JMP_SLOTS] = {};
    /// Where the address of the landing that each call of `landing_dest` hands on lies in the host code, as an
    /// offset: a 32-bit displacement relative to its end, within one TB_PATCH_SPAN, patched as a direct jump's is.
    uint32_t landing_insn_offset[TB_RETURN_SLOTS] = {};
    /// Where the landing that each such call hands on leads while the call is not chained, as an offset into the
    /// cold code: a way that names the call to the lookup behind it (tcg_landing_caller()).
    std::array<uint16_t, TB_RETURN_SLOTS> landing_reset_offset = {};
    // Before the line of `landing_dest`, where the line of the predicted jump's guard has no room left.
    /// How often TB_JMP_PREDICTED was chained to another block than its guard named, up to TB_CHAIN_MOVES.
    uint32_t chain_moves = 0;
    /// Of a block of VARIANT_PROBE: the guesses that its code is still to make before it weighs its misses against
    /// them (see translator_count_guess()).
    uint32_t variant_left = 0;
    /// In a block without CF_PARALLEL, for a jump to another page: a pc that a vCPU found its TLB to map under the
    /// jump's guard, with leave to fetch and no flag, XOR the word of the epoch that the vCPU's marks in that address
    /// space were in (`JumpCache::link_epoch`), or TB_MARK_NONE. The word lies in bits that no two pcs of the jump
    /// differ in, so a mark holds one pc and one epoch; the jump takes its chained jump on it while the vCPU's current
    /// epoch is that one (see tb_mark_guarded_jump()). Epochs are given once, whichever vCPU takes them, so a mark that
    /// one vCPU made holds for no other. Apart from the lines that meet the block's code, as the miss writes it.
    std::atomic<uint64_t> jmp_mark[TB_JMP_SLOTS] = {};
    /// For each of the first TB_RETURN_SLOTS calls of the block that predict their return (see
    /// translator_predict_return()): the block on this block's first page whose landing the call hands on to its
    /// return, as `jmp_dest` is for a direct jump, with the same low bit. Only chaining reads it: the call's code
    /// holds the landing's address itself. It starts a line of the host's cache, with the guards of the direct jumps
    /// after it, so that the guard of TB_JMP_PREDICTED falls on the next, with the prediction that a jump to a
    /// computed address reads.
    alignas(64) std::atomic<uintptr_t> landing_dest[TB_RETURN_SLOTS] = {};
    /// For a jump to another page: the host address of the page that it is chained into. The chained jump is taken
    /// only while the vCPU's TLB maps the destination's page to that one, whatever virtual address the block runs
    /// at. Set once, before the first chaining, and never changed after: whoever passed the test may still be on
    /// the way to the jump.
    ///
    /// For TB_JMP_PREDICTED: the `host_pc` of every block that the slot is chained to, TB_GUARD_UNSET, or
    /// TB_GUARD_CLOSED once the slot is closed while unchained. The jump is taken only while the vCPU's TLB maps the
    /// computed pc there. In a block of CF_PARALLEL it is set once, and may be closed after; in one without, only the
    /// one thread that runs guest code changes it, from outside that code.
    std::atomic<uintptr_t> jmp_guard[TB_JMP_SLOTS] = {};
    /// All ones while TB_JMP_PREDICTED may still be chained to another block than its guard names, when the jump's
    /// prediction hits there; zero in a block of CF_PARALLEL, and once `chain_moves` has reached TB_CHAIN_MOVES. A
    /// return's own prediction tests it; a jump to a computed address counts `chain_holds` instead.
    std::atomic<uint64_t> chain_mask = 0;
    /// In a block without CF_PARALLEL that ends in a jump to a computed address: how many more jumps its prediction
    /// must hold, on a block that TB_JMP_PREDICTED is not chained to, before the slot moves there. One until
    /// `chain_moves` reaches TB_CHAIN_MOVES, so that each such jump moves it; TB_CHAIN_HOLDS after each move and each
    /// change of the prediction after that, so that a prediction that lasts takes its chained jump again, while one
    /// that changes before it has held so long never moves the slot. The jump's own code counts it down; only the
    /// one thread that runs guest code touches it.
    int32_t chain_holds = 0;
    /// How often `indirect_block` was set, up to TB_INDIRECT_CHANGES. A jump that has gone to that many targets in
    /// turn is taken to have several, which a prediction of one would mostly miss: it then takes a new target only
    /// now and then, so that it still follows one that has settled.
    std::atomic<uint32_t> indirect_changes = 0;
    /// For a block that ends in a jump to a computed address: the block that the jump led to when the jump cache last
    /// found it, whatever its key, or a block that is forever invalid. Set before the block is published; see
    /// translator_lookup_and_goto().
    std::atomic<TranslationBlock*> indirect_block = nullptr;
    /// The pc that `indirect_block` was found at, written after it, so that a jump elsewhere passes it by at once. Only
    /// a hint: the two are not written together, and the block's own tests decide.
    alignas(16) std::atomic<uint64_t> indirect_pc = 0;
    /// In a block without CF_PARALLEL: the vCPU's epoch (`JumpCache::link_epoch`) when its TLB was last found to map
    /// `indirect_pc` to the host address that TB_JMP_PREDICTED is chained under, so that the chained jump is taken
    /// without the TLB's entry while that epoch lasts; TB_MARK_NONE when it is not known, which no epoch is, nor the
    /// 0 of none. Cleared so before `indirect_pc` or the slot's guard changes. Beside `indirect_pc`, in the same 16
    /// bytes, so that the two tests of a predicted jump wait for one line.
    std::atomic<uint64_t> indirect_checked = TB_MARK_NONE;
    /// In a block without CF_PARALLEL that ends in a jump to a computed address: the jump's second prediction, the
    /// one that `indirect_pc` last replaced, tested where the jump misses that one before the jump cache is probed
    /// (see translator_lookup_and_goto()). A jump that goes to two targets in turn, or comes back to the one it left,
    /// then jumps to `second_code` from this line of its own record, where the jump cache's entry is a line that the
    /// program's data may have pushed out. It holds while the vCPU's epoch (`JumpCache::link_epoch`) is
    /// `second_checked`, under which the TLB was found to map `second_pc` where the block was made from, with the
    /// pc's page among the marked ones, and its `JumpCache::generation` is `second_generation`, under which the
    /// block had the jump's key: a flush that reaches the page, a breakpoint or any invalidated block ends it, and in
    /// another address space it waits for its own to come back. Only the one thread that runs guest code touches them,
    /// from a helper (helper_learn_prediction()); zero where there is none, and `second_checked` TB_MARK_NONE.
    alignas(64) uint64_t second_pc = 0;
    const uint8_t* second_code = nullptr;
    uint64_t second_checked = TB_MARK_NONE;
    uint64_t second_generation = 0;
    // Read only where calls are chained and blocks invalidated, on the rest of the second prediction's line.
    /// Links in the lists of the landings that this block's calls hand on, under their blocks' `jmp_lock`.
    uintptr_t landing_list_next[TB_RETURN_SLOTS] = {};
    /// Of a block that calls may return to: where a return that its call chained here enters it, TB_LANDING_SIZE
    /// bytes before `host_code`, or null where it has none (see `TCGCPUOps::may_be_returned_to`). It compares the key
    /// that the returning block hands it with the block's own, as immediates, and goes on to `host_code` where they are
    /// equal; elsewhere to a lookup. Invalidating the block makes its key there one that no block has, and unchains the
    /// calls on `landing_list_head`. Set before the block is published.
    const uint8_t* landing = nullptr;
    uintptr_t landing_list_head = 0;  ///< The calls whose returns this block's landing takes.
};

/// What follows the record of a block of CF_PARALLEL, and each record of its region's parts, in a line of its own:
/// what `indirect_checked` is in a block without, for each of the first TB_MARKED_VCPUS vCPUs. Each is the pc that the
/// vCPU's TLB was last found to map to the host address that TB_JMP_PREDICTED is chained under, and the vCPU's
/// epoch of that time (`JumpCache::link_epoch`). Each vCPU writes only its own, from a helper, and reads it in its own
/// thread, so another vCPU's change of the prediction neither reaches it nor needs to: the mark is of the pc that was
/// checked, not of the prediction. The guard of such a block is set once. Other vCPUs test the TLB each time. Other
/// records have no marks, so that the many blocks of a guest with one vCPU thread take a line less of the code buffer.
struct alignas(64) PredictionMarks {
    PredictionMark vcpu[TB_MARKED_VCPUS];
};

/// Where a record's marks lie, from the record's start.
inline constexpr size_t TB_MARKS_OFFSET = sizeof(TranslationBlock);

/// The space that each record of a block with `cflags` takes in the code buffer, its marks included.
constexpr size_t tb_record_size(uint32_t cflags) {
    return sizeof(TranslationBlock) + (cflags & CF_PARALLEL ? sizeof(PredictionMarks) : 0);
}

/// The marks of a record of a block of CF_PARALLEL.
inline PredictionMarks* tb_prediction_marks(TranslationBlock* tb) {
    return reinterpret_cast<PredictionMarks*>(reinterpret_cast<uint8_t*>(tb) + TB_MARKS_OFFSET);
}

static_assert(offsetof(TranslationBlock, landing_list_head) / 64 == offsetof(TranslationBlock, second_pc) / 64,
              "a landing's links fill the second prediction's line");
static_assert(offsetof(TranslationBlock, jmp_guard) / 64 == offsetof(TranslationBlock, landing_dest) / 64 &&
                  (offsetof(TranslationBlock, jmp_guard) + TB_JMP_PREDICTED * sizeof(uintptr_t)) / 64 ==
                      offsetof(TranslationBlock, indirect_checked) / 64,
              "a predicted jump reads its guard and its prediction in one line");
static_assert(alignof(TranslationBlock) > TB_EXIT_MASK, "generated code returns a block's address with its exit");
static_assert(sizeof(TranslationBlock) % alignof(PredictionMarks) == 0 && sizeof(PredictionMarks) == 64,
              "a record's marks are a line of their own just after it");
static_assert(alignof(TranslationBlock) >= TB_RETURN_SLOTS && (TB_RETURN_SLOTS & (TB_RETURN_SLOTS - 1)) == 0,
              "a call's block is tagged with the index of its call");

inline uint32_t tb_cflags(const TranslationBlock* tb) { return tb->cflags.load(std::memory_order_relaxed); }

/// Part `i` of a region: its parts lie one after another, each taking a record's space.
inline TranslationBlock* tb_region_part(const TranslationBlock* tb, unsigned i) {
    return reinterpret_cast<TranslationBlock*>(reinterpret_cast<uint8_t*>(tb->parts) +
                                               i * tb_record_size(tb_cflags(tb)));
}

/// Record `record` of a region's predictions and direct jumps: 0 is the region's own, and those after it its parts.
inline TranslationBlock* tb_jump_record(TranslationBlock* tb, unsigned record) {
    return record == 0 ? tb : tb_region_part(tb, record - 1);
}

/// Where direct jump `n` of the record goes while it is unchained.
inline const uint8_t* tb_jump_reset_target(const TranslationBlock* tb, unsigned n) {
    return (tb->cold_exits >> n & 1 ? tb->cold_code : tb->host_code) + tb->jmp_reset_offset[n];
}

/// Where the block's code starts among the main lines: the room of its landing, or its host code.
inline const uint8_t* tb_code_start(const TranslationBlock* tb) {
    return tb->landing ? tb->host_code - TB_LANDING_ROOM : tb->host_code;
}

/// Whether what the block runs depends only on where its first page maps, or on a second page that the block tests
/// itself: it may then be chained to, and found through its first page's host address.
inline bool tb_entered_by_first_page(const TranslationBlock* tb) {
    return tb->page_addr[0] != TB_NO_PAGE && (tb->page_addr[1] == TB_NO_PAGE || tb->runs_on);
}

}  // namespace zova
