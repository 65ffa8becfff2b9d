// Turns ops whose operands have their registers into x86-64 code.

#pragma once

#include "jit/tcg/x86_64/assembler.h"

namespace zova {

struct HostOperand {
    bool is_const;  ///< Only where the op's constraints allow it.
    HostReg reg;
    int64_t value;
};

/// A guest register that the main line holds newer than the register file, in a host register or as a constant: code
/// that leaves the main line where the register file must be exact stores it first.
struct PendingStore {
    TCGType type;
    int32_t offset;  ///< Its place in the CPU state.
    HostOperand value;
    const PendingStore* next;  ///< Those in host registers come before the constants.
};

/// A register that holds the base of a fast table after a guest access, which the access's slow path loads again:
/// its call may have replaced the table.
struct TableReload {
    HostReg reg;
    int32_t offset;  ///< The base's place in the CPU state.
    const TableReload* next;
};

/// Puts a global that a label holds in its register there (see TCGLabel::held_globals): from another register, a
/// constant or its place in the CPU state.
struct HeldMove {
    TCGType type;
    HostReg to;
    HostOperand from;
    bool from_memory;
    int32_t offset;  ///< The global's place in the CPU state.
};

/// The moves on one way to a label, in any order: they are made as one, so that none overwrites another's source.
/// `scratch` is neither a source nor a destination, or NO_REG where every register is one; the stores before the
/// moves of a branch's way may overwrite it.
struct HeldMoves {
    const PendingStore* stores = nullptr;  ///< Of those that the label has in memory, before the moves.
    HostReg scratch = NO_REG;
    FixedVector<HeldMove, TCGLabel::MAX_HELD_GLOBALS> moves;
};

/// Code that all blocks share, in the writable view.
struct SharedCode {
    const uint8_t* return_zero;
    const uint8_t* return_rax;

    /// Calls the slow path of a guest access, by [is store][big-endian][size]. It takes the guest address in
    /// TLB_ADDR_REG and a store's value in TLB_ENTRY_REG. What differs between accesses comes in the immediates of
    /// two TESTs right before the call (emit_slow_path_data()), which change nothing but the flags: the MemOpIdx as 16
    /// bits, and the access's return point (the address after the access in the block's main line, from which a fault
    /// finds its guest instruction) as 32 bits relative to the call's return address. It returns to the call's next
    /// byte, where the host's prediction of returns expects it. A load's value comes back in TLB_ENTRY_REG. The other
    /// general registers are preserved.
    const uint8_t* slow_path[2][2][4];
    /// The same, preserving every vector register too, whole: for an access across which vector registers hold
    /// values. Null without AVX.
    const uint8_t* slow_path_keeping_vectors[2][2][4];
    /// Calls TCGRuntime::store_pair_check as slow_path calls a store's helper, by whether it keeps the vector
    /// registers too; it looks at no victim. Null without AVX where it would keep them.
    const uint8_t* store_pair_check[2];
    /// Brings a victim of the soft TLB back into the fast tables, for the slow paths above.
    const uint8_t* victim_swap;
    /// Where the MemOpIdx and the return point lie, from the call's return address: TEST AX, imm16 (4 bytes) and
    /// TEST EAX, imm32 (5 bytes) before the call's 5 bytes.
    static constexpr int SLOW_PATH_OI = -12, SLOW_PATH_RETURN_POINT = -9;

    /// Calls the soft-float operation of an inline float_arith, by FloatArith. It takes the operands in the first two
    /// argument registers and the status in the slot below, and returns the result in TLB_ENTRY_REG. The other general
    /// registers are preserved.
    const uint8_t* float_arith[unsigned(FloatArith::count)];
    /// The same for float_arith_vec, which also preserves every vector register, whole.
    const uint8_t* float_arith_vec[unsigned(FloatArith::count)];
    static constexpr Mem FLOAT_STATUS_SLOT{RSP, 0};

    /// Calls the soft-float operation of an inline float_vec, by FloatVecArith and by precision (single, double).
    /// Its caller passes the operands on the stack, in a record of FLOAT_VEC_RECORD bytes: the addend, a and b at
    /// FLOAT_VEC_ADDEND, FLOAT_VEC_A and FLOAT_VEC_B, the status and the number of elements at FLOAT_VEC_STATUS and
    /// FLOAT_VEC_COUNT. The results replace the addend. Every other register is preserved.
    const uint8_t* float_vec[unsigned(FloatVecArith::count)][2];
    static constexpr int32_t FLOAT_VEC_ADDEND = 0, FLOAT_VEC_A = 16, FLOAT_VEC_B = 32, FLOAT_VEC_STATUS = 48,
                             FLOAT_VEC_COUNT = 56, FLOAT_VEC_RECORD = 64;

    /// The way a goto_return leaves its block, by whether it tests the target's page at each jump: it takes the pc in
    /// RAX, is called from the block, and returns in RAX the host code that the block jumps to, at its return
    /// address. RETURN_JUMP bytes after that lies the chained jump of the record's TB_JMP_PREDICTED, where the
    /// shared code sends the block when the prediction holds there, unchained to the call of `return_chain` that
    /// follows it (RETURN_CHAIN bytes after the return address), which is followed by the return's data: the record,
    /// the key and flags2 of the block that it must find, the offset from cpu_env of the fast table of the MMU index
    /// that it tests the page in, and the page size's bits.
    const uint8_t* return_exit[2];
    /// Called from an unchained jump of a goto_return, with the return's data at its return address: the lookup that
    /// chains the jump.
    const uint8_t* return_chain;
    static constexpr int RETURN_JUMP = 2, RETURN_CHAIN = 7, RETURN_DATA = 12;
    static constexpr int RETURN_RECORD = 0, RETURN_KEY = 8, RETURN_FLAGS2 = 16, RETURN_TLB = 24, RETURN_PAGE_BITS = 28;
};

extern constinit SharedCode tcg_shared_code;

/// The call of a slow path of SharedCode::slow_path, with its MemOpIdx and return point in the TESTs before it.
void emit_slow_path_call_site(X86Assembler& as, const uint8_t* slow_path, MemOpIdx oi, const uint8_t* return_point);

constexpr Mem tcg_target_stack_arg(unsigned index) { return {RSP, int32_t(8 * (index - TCG_CALL_ARG_REG_COUNT))}; }

class HostEmitter : public X86Assembler {
public:
    HostEmitter(TCGContext* s, uint8_t* code, TranslationBlock* tb) : X86Assembler(s, code), code_(code), tb_(tb) {}

    /// `args` are the outputs, then the inputs.
    void emit_op(const TCGOp& op, const HostOperand* args);

    /// Emits what follows the last op: the side exits' stubs at the end of the main line, and apart from it, in the
    /// cold chunk, the slow paths, the unchained exits and the constants. False when they overflow their part.
    bool finish_block();

    /// Where the code before `label` never falls into it: the stores of one branch's way there, which then fall
    /// into the label's code where finish_block() would place them apart, with a jump back.
    void place_exit_stub(const TCGLabel* label);

    /// For the next op, a guest access or a branch to a label that leaves the block: what its way off the main line
    /// stores, or null.
    void set_exit_stores(const PendingStore* stores) { exit_stores_ = stores; }

    /// For the next op, a guest access: the tables' bases that its slow path loads again after its call, or null.
    void set_table_reloads(const TableReload* reloads) { table_reloads_ = reloads; }

    /// For the next op, a branch to a label: the moves that its way there makes after the stores, or null.
    void set_exit_moves(const HeldMoves* moves) { exit_moves_ = moves; }

    /// Makes the moves, in an order that reads each source before it is overwritten.
    void emit_held_moves(const HeldMoves& moves);

    /// Where the main line ends, once finish_block() has gone on to the cold code, or where it goes on after a cold
    /// way.
    uint8_t* main_line_position() const {
        return main_line_end_ ? main_line_end_ : main_resume_ ? main_resume_ : position();
    }
    bool in_cold_code() const { return main_line_end_ != nullptr || main_resume_ != nullptr; }

    /// Goes on in the block's cold code, after the cold ways before, for the way of a cold label (TCGLabel::cold).
    void enter_cold_way();
    /// Goes on where the main line was left; with `falls_through`, the cold way jumps there first.
    void leave_cold_way(bool falls_through);
    bool in_cold_way() const { return main_resume_ != nullptr; }

    void bind_label(TCGLabel* label) {
        after_goto_tb_ = nullptr;
        X86Assembler::bind_label(label);
    }

    /// For the next op, a guest access: whether its slow path must preserve the vector registers, which hold values
    /// across it.
    void set_access_keeps_vectors(bool keeps) { access_keeps_vectors_ = keeps; }
    /// For the next op: the register of an input that the op just before, an ld, loaded, and that is read nowhere
    /// after the op. Where nothing has been emitted since the load, the op may read that input where the load did
    /// and leave the load out.
    void set_foldable_load(HostReg reg) { foldable_load_ = reg; }

private:
    /// A guest access whose TLB lookup may miss.
    struct AddendMissLabel;
    struct TCGLdstLabel {
        bool is_store;
        TCGType type;
        MemOpIdx oi;
        HostReg addr;
        HostOperand data;
        bool pair;  ///< Of two units: the second is at the next address, with `data2`.
        HostOperand data2;
        /// The jump is that of a zero addend, or of a lookup of the base's page: the way off the main line looks the
        /// TLB up at the access's own address first, as an ordinary access would.
        bool kept;
        uint8_t* branch;             ///< The displacement of the jump that a miss takes.
        const uint8_t* resume;       ///< The code after the access.
        const PendingStore* stores;  ///< What a miss stores before its call.
        TCGLdstLabel* next;
        bool keeps_vectors = false;            ///< Its call preserves the vector registers.
        int32_t offset = 0;                    ///< Of the access from the address in `addr`.
        const TableReload* reloads = nullptr;  ///< What its slow path loads again after its call.
        /// What its lookup covers: the access's own bytes, or a pair's, or all that its instruction stores from it on.
        int32_t bytes = 0;
        /// Of a kept access: the next access of its window, which takes its addend untested, and where that one's
        /// host code starts. Off the main line, this access goes on to that one's way off it, through a copy of the
        /// code between the two. Or null.
        TCGLdstLabel* then = nullptr;
        const uint8_t* then_at = nullptr;
        /// Or the next lookup of its window, which takes the addends' zero without testing it: off the main line,
        /// this access goes on through a copy of the code between to that lookup's miss (AddendMissLabel::zeroing).
        const AddendMissLabel* then_lookup = nullptr;
        HostReg addend = NO_REG;  ///< Of a kept access.
        unsigned placed = 0;      ///< placed() at `resume`, of a kept access.
        /// Where the slow path goes on, where that is not `resume`, which stays the return point that a fault finds
        /// its instruction by. Or null.
        const uint8_t* goes_on_at = nullptr;
    };

    /// A branch to a label that leaves the block, by way of the stores that the main line has left.
    struct ExitStub {
        uint8_t* branch;
        const PendingStore* stores;
        const HeldMoves* moves;
        const TCGLabel* label;
        ExitStub* next;
    };

    /// The exit of a direct jump while it is unchained, which only the jump leads to.
    struct UnchainedExit {
        TranslationBlock* record;
        unsigned n;
        uintptr_t value;             ///< What the exit returns.
        const PendingStore* stores;  ///< Of the globals that a block's loop head holds, for the jump round it.
        UnchainedExit* next;
    };

    /// The way of a call's return while the call is not chained to a landing, which only its LEA leads to.
    struct UnchainedLanding {
        TranslationBlock* record;
        unsigned n;
        UnchainedLanding* next;
    };

    /// A zova_page_addend whose lookup missed: the addend is zero, and so is the other page's of a
    /// zova_page_addend_after.
    struct AddendMissLabel {
        uint8_t* branch;
        uint8_t* other_branch;  ///< Taken where the other page's addend is zero; or null.
        HostReg addend;
        HostReg other;
        const uint8_t* resume;
        unsigned placed;  ///< placed() at `resume`.
        /// Where the miss's way makes the addends zero, once it is generated: a kept access before the lookup that
        /// took the window's zero to this lookup untested goes on there (TCGLdstLabel::then_lookup).
        const uint8_t* zeroing;
        /// The access after the lookup that takes the addend untested: the miss goes on to its way off the main line,
        /// through a copy of the code from `resume` to `first_at`. Or null.
        TCGLdstLabel* first;
        const uint8_t* first_at;
        AddendMissLabel* next;
        /// Of a lookup indexed by the base's page, which misses where the accesses lie in another: the miss looks
        /// their page up again at their own address before it gives up. Otherwise `addr` is NO_REG.
        HostReg addr, table;
        MemOpIdx oi;
        PageAccesses kinds;
        PageAddendSpan span;
    };

    /// An inline float operation that may have to call its soft-float operation.
    struct FloatArithLabel {
        FloatArith kind;
        bool vector;           ///< Of float_arith_vec: d is a vector register.
        HostReg a_vec, b_vec;  ///< The operands' vector registers, one and the same for a square.
        HostReg result_vec;    ///< The host's result.
        HostReg status, d;
        uint8_t* closer;       ///< The jump to the test of the result's exactness, or null.
        uint8_t* branches[2];  ///< The displacements of the jumps that refuse the host's result, or null.
        /// Where the host's result is taken: from result_vec with `vector`, else in d or TLB_ENTRY_REG.
        const uint8_t* taken;
        const uint8_t* end;  ///< Where d holds the result.
        FloatArithLabel* next;
    };

    /// An inline float_vec whose elements may need the closer test of exactness, or their soft-float operation.
    struct FloatVecLabel {
        FloatVecArith kind;
        unsigned vece;
        unsigned lanes;
        HostReg a, b, addend, status;
        uint8_t* closer[2];     ///< The jumps to the closer test, or null.
        uint8_t* refused;       ///< The jump that refuses the host's unit before it computes.
        const uint8_t* resume;  ///< Where the result is taken from the first scratch register.
        FloatVecLabel* next;
    };

    // scalar_ops.cpp
    void arith_operand(X86Arith op, TCGType type, HostReg to, const HostOperand& from);
    /// An AND with a constant, from TCG_PAGE_MASK_REG where that holds it at the op's width.
    void and_imm(TCGType type, HostReg to, int64_t value);
    void compare(TCGType type, HostReg a, const HostOperand& b);
    /// Whether `reg` is the op's foldable load (set_foldable_load()) and the last code emitted is that load, whole and
    /// at `type`'s width, from a fixed address relative to the code where `from_code`, else from memory.
    bool load_takeable(TCGType type, HostReg reg, bool from_code) const;
    /// Where load_takeable() holds for a load from memory: takes the load back and gives its memory operand.
    bool take_load(TCGType type, HostReg reg, Mem* from);
    /// The same for a load from a fixed address that the code reaches relative to itself.
    bool take_load(TCGType type, HostReg reg, CodeAddress* from);
    void arith_loaded(X86Arith op, TCGType type, HostReg to, const HostOperand& from);
    /// Sets the zero flag where `a` and `b` have no bit in common.
    void test_bits(TCGType type, HostReg a, const HostOperand& b);
    /// After an instruction that sets the zero flag by the value that it leaves in `reg`, at its width.
    void note_zero_flag(HostReg reg, TCGType width);
    /// Whether the zero flag already says what a comparison of `a` with `b` would for `cond`, so that a branch
    /// needs no comparison of its own.
    bool zero_flag_tells(TCGType type, HostReg a, const HostOperand& b, TCGCond cond) const;
    void store_operand(MemOp memop, const HostOperand& value, const Mem& to);
    void emit_add(TCGType type, HostReg d, HostReg a, const HostOperand& b);
    void emit_and(TCGType type, HostReg d, const HostOperand& b);
    void emit_andc(TCGType type, HostReg d, HostReg a, const HostOperand& b);
    void emit_mul(TCGType type, HostReg d, const HostOperand& b);
    void emit_shift(X86Shift shift, TCGType type, HostReg d, HostReg a, const HostOperand& count);
    void emit_clz(TCGType type, HostReg d, HostReg a, const HostOperand& if_zero);
    void emit_ctz(TCGType type, HostReg d, HostReg a, const HostOperand& if_zero);
    void emit_setcond(TCGCond cond, TCGType type, HostReg d, HostReg a, const HostOperand& b);
    void emit_negsetcond(TCGCond cond, TCGType type, HostReg d, HostReg a, const HostOperand& b);
    void emit_extract(TCGType type, HostReg d, HostReg a, unsigned ofs, unsigned len);
    void emit_sextract(TCGType type, HostReg d, HostReg a, unsigned ofs, unsigned len);
    void emit_bswap(TCGType type, HostReg reg, MemOp memop);
    void emit_exit_tb(uintptr_t value);
    void emit_branch_to_exit(X86Cond cond, const TCGLabel* label);
    /// `scratch` may be overwritten once the registers are stored; with NO_REG, none is.
    void emit_pending_stores(const PendingStore* stores, HostReg scratch);
    void emit_goto_tb(unsigned slot);
    void emit_goto_return(const uint64_t* consts);
    void emit_goto_landing(const Mem& landing, uint64_t key, uint64_t flags2);
    void emit_landing_address(HostReg to, unsigned slot);
    void emit_unchained_landing(const UnchainedLanding& unchained);
    /// Places the displacement of a chained jump that follows a call of shared code and `between` bytes.
    void align_jump_after_call(int between);
    /// Overrides before the instruction whose patched displacement would otherwise lie at `displacement`, where that
    /// would cross a TB_PATCH_SPAN.
    void pad_for_patching(const uint8_t* displacement);
    void emit_barrier(unsigned orderings);

    // vector_ops.cpp
    void emit_vector_op(const TCGOp& op, const HostOperand* args);
    void emit_broadcast(TCGType type, unsigned vece, HostReg d);
    void emit_broadcast_load(TCGType type, unsigned vece, HostReg d, const Mem& from);
    void emit_vector_shift_imm(const TCGOp& op, HostReg d, HostReg a);
    void emit_ternary_logic(TCGType type, uint8_t table, HostReg a, HostReg b, HostReg c);
    void emit_bitsel(TCGType type, HostReg d, HostReg selector, HostReg if_set, HostReg if_clear);
    void emit_sha256_rounds(bool first_half, HostReg d, HostReg abcd, HostReg efgh, HostReg words);
    void emit_sha256_schedule(const TCGOp& op, HostReg d, HostReg first, HostReg second, HostReg third);

    // guest_access.cpp
    void emit_guest_access(const TCGOp& op, const HostOperand& data, HostReg addr, HostReg table);
    void emit_guest_pair(const TCGOp& op, const HostOperand& data, const HostOperand& data2, HostReg addr,
                         HostReg table);
    void emit_slow_access(const TCGLdstLabel& access, int32_t offset, MemOp memop, const HostOperand& data);
    /// Leaves in TLB_ENTRY_REG the offset of `from`'s slot in the fast tables of the MMU index's `pair`, as every
    /// lookup finds it: a rotation (or shift) by the page bits, and the table's mask, which also removes the bits
    /// that the rotation brings round to the top.
    void emit_tlb_slot_offset(HostReg from, int32_t pair);
    uint8_t* emit_tlb_lookup(HostReg addr, MemOpIdx oi, int table_offset, unsigned bytes,
                             HostReg addend = TLB_ENTRY_REG, HostReg table = NO_REG, int32_t displacement = 0,
                             bool from_base = false);
    void emit_guest_load(TCGType type, MemOp memop, HostReg data, const Mem& host);
    void emit_guest_store(MemOp memop, const HostOperand& data, const Mem& host);
    void emit_slow_path(const TCGLdstLabel& access);
    void emit_pair_units(const TCGLdstLabel& access);
    void emit_store_pair_check(const TCGLdstLabel& access, bool keeps_vectors);
    TCGLdstLabel* kept_before() const;
    /// placed(), less what the branches to labels that leave the block have placed: the code emitted while it stays
    /// the same runs as well elsewhere once emit_copy_aimed() copies it.
    unsigned copy_placed() const { return placed() - leaving_placed_; }
    /// After a conditional branch from `at` to a label that leaves the block, which placed `placed`.
    void note_leaving_branch(const uint8_t* at, X86Cond cond, unsigned placed);
    /// A copy of main-line code, whose branches to labels that leave the block jump where the main line's do.
    void emit_copy_aimed(const uint8_t* from, const uint8_t* to);
    void emit_page_addend(const TCGOp& op, HostReg d, HostReg addr, HostReg table, HostReg other = NO_REG);
    void emit_guest_kept(const TCGOp& op, const HostOperand& data, const HostOperand* data2, HostReg addr,
                         HostReg addend);
    void emit_kept_lookup(const TCGLdstLabel& access);

    // float_ops.cpp
    /// Sets ZF where the first 32 bits of the status at `offset` from `status` have `value` under `mask`. May use
    /// TLB_ADDR_REG.
    void emit_float_status_test(HostReg status, uint32_t mask, uint32_t value, int32_t offset = 0);
    void emit_float_arith(FloatArith kind, HostReg d, HostReg a, HostReg b, HostReg status);
    void emit_float_arith_vec(FloatArith kind, HostReg d, HostReg a, HostReg b, HostReg status);
    void emit_float_host_vec(FloatArith kind, HostReg d, HostReg a, HostReg b);
    void emit_float_flags_branch(HostReg base, int32_t offset, TCGLabel* label);
    void emit_countdown_branch(HostReg base, int32_t count_offset, TCGLabel* label);
    void emit_add_byte(HostReg base, int32_t offset, uint8_t value);
    void emit_request_branch(HostReg base, int32_t offset, TCGLabel* label);
    void emit_return_branch(HostReg pc, const Mem& entry, TCGLabel* label);
    void emit_page_guard_branch(HostReg pc, unsigned mmu_idx, uintptr_t guard, int64_t page_offset, TCGLabel* label,
                                bool remark);
    void emit_link_mark(HostReg pc, uintptr_t guard, TCGLabel* label);
    void emit_page_mark_branch(HostReg pc, int32_t epoch_offset, uintptr_t mark, TCGLabel* label);
    /// `form`: 1 where the range starts, 2 where nothing is subtracted, 4 where the sign stays.
    void emit_float_run_range(HostReg d, HostReg range, HostReg a, HostReg b, HostReg lowest, unsigned form);
    void emit_float_run_test(HostReg d, HostReg range, HostReg limit, HostReg range2, HostReg limit2, bool both);
    /// Tests whether the status has raised the flags that a result taken without its exactness test needs, and
    /// returns the jump taken where it has not. May use TLB_ADDR_REG.
    uint8_t* emit_float_flags_test(HostReg status);
    /// Tests the biased exponent of the result in `bits`, which it overwrites, and returns the jump taken when the
    /// result is tiny, infinite or not a number.
    uint8_t* emit_float_exponent_test(HostReg bits, HostReg from);

    /// Queues the soft-float way of an operation whose host result is taken from here on, for after the block. Where
    /// the host can tell the result exact, `exactness`, first emits the test of the flags that leads to that test
    /// there. The caller sets the label's `end` once d holds the result.
    FloatArithLabel* queue_float_arith(FloatArithLabel label, bool exactness);
    void emit_float_slow_path(const FloatArithLabel& label);
    void emit_float_exactness_test(const FloatArithLabel& label);
    void emit_float_vec(const TCGOp& op, const HostOperand* args);
    void emit_float_vec_slow_path(const FloatVecLabel& label);

    uint8_t* const code_;
    TranslationBlock* const tb_;
    uint8_t* main_line_end_ = nullptr;
    uint8_t* main_resume_ = nullptr;  ///< Where the main line goes on, while a cold way is emitted.
    uint8_t* cold_resume_ = nullptr;  ///< Where the next cold way goes, once one has started the cold code.
    /// A goto_return of a cold way lies further into the cold code than its record's offsets reach.
    bool cold_offset_missed_ = false;
    TCGLdstLabel* slow_paths_ = nullptr;
    TCGLdstLabel** slow_paths_end_ = &slow_paths_;
    AddendMissLabel* addend_misses_ = nullptr;
    TCGLdstLabel* last_kept_ = nullptr;  ///< The last kept access, for the next one through its addend.
    const PendingStore* exit_stores_ = nullptr;
    const HeldMoves* exit_moves_ = nullptr;
    const TableReload* table_reloads_ = nullptr;
    bool access_keeps_vectors_ = false;
    ExitStub* exit_stubs_ = nullptr;
    /// A conditional branch of the main line to a label that leaves the block, in the order of the code. Taken, it
    /// leaves whatever the addends are; not taken, nothing has run: a window's accesses go on across it.
    struct LeavingBranch {
        const uint8_t* at;  ///< Where the instruction starts.
        X86Cond cond;
        LeavingBranch* next;
    };
    LeavingBranch* leaving_branches_ = nullptr;
    LeavingBranch** leaving_branches_end_ = &leaving_branches_;
    unsigned leaving_placed_ = 0;
    UnchainedExit* unchained_exits_ = nullptr;
    UnchainedLanding* unchained_landings_ = nullptr;
    /// Just after the last goto_tb, while nothing has been emitted or bound there since; else null.
    const uint8_t* after_goto_tb_ = nullptr;
    TranslationBlock* goto_tb_record_ = nullptr;
    unsigned goto_tb_n_ = 0;
    const PendingStore* goto_tb_stores_ = nullptr;
    FloatArithLabel* float_slow_paths_ = nullptr;
    FloatArithLabel** float_slow_paths_end_ = &float_slow_paths_;
    FloatVecLabel* float_vec_paths_ = nullptr;
    FloatVecLabel** float_vec_paths_end_ = &float_vec_paths_;
    /// The last instruction that set the zero flag by the value in a register: where it ends, and placed() there.
    struct ZeroFlag {
        const uint8_t* end = nullptr;
        unsigned placed = 0;
        HostReg reg = NO_REG;
        TCGType width = TCG_TYPE_I64;
    } zero_flag_;
    /// The last plain load of a register that an ld op made: where it starts and ends, and placed() there.
    struct LastLoad {
        uint8_t* start = nullptr;
        const uint8_t* end = nullptr;
        unsigned placed = 0;
        HostReg reg = NO_REG;
        TCGType type = TCG_TYPE_I64;
        Mem from{NO_REG};
        /// Where the load read a fixed address relative to the instruction, that address, and `from` is unused.
        const uint8_t* code = nullptr;
    } last_load_;
    HostReg foldable_load_ = NO_REG;
};

}  // namespace zova
