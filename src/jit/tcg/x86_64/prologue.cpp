// The code at the start of the buffer that all blocks share: the way in, the way out, and the calls of the soft
// TLB's slow paths.

#include <cstddef>
#include <iterator>
#include <span>

#include "base/util/fixed_vector.h"
#include "base/util/log.h"
#include "jit/exec/cpu_state.h"
#include "jit/exec/disas.h"
#include "jit/exec/tlb_entry.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/emitter.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {

constinit SharedCode tcg_shared_code{};
constinit decltype(tcg_tb_exec) tcg_tb_exec = nullptr;
constinit const void* tcg_code_gen_epilogue = nullptr;
constinit const void* tcg_code_gen_landing_miss = nullptr;

namespace {

constexpr int FRAME_BELOW_PUSHES = TCG_FRAME_SIZE - TCG_FRAME_PUSHED;

/// Pushes `regs` in their order; pop_regs() takes them back in the reverse.
void push_regs(X86Assembler& as, std::span<const HostReg> regs) {
    for (HostReg reg : regs) {
        as.push(reg);
    }
}

void pop_regs(X86Assembler& as, std::span<const HostReg> regs) {
    // By reverse iterators: the fuzzing preset's compiler cannot take a reversed view of a span.
    for (auto reg = regs.rbegin(); reg != regs.rend(); ++reg) {
        as.pop(*reg);
    }
}

/// The registers that the shared code's calls of C functions keep, besides those that C keeps itself: blocks hold
/// values in them across the calls. With the return address, they keep the stack aligned.
constexpr HostReg CALL_KEPT_REGS[] = {RAX, RCX, RDX, R8, R9, R10, R11};
constexpr int CALL_KEPT_BYTES = 8 * (std::size(CALL_KEPT_REGS) + 1);
static_assert(CALL_KEPT_BYTES % 16 == 0, "the stack stays aligned");
/// Where the vector registers are kept too, whole, below the general ones.
constexpr int CALL_KEPT_VECTOR_BYTES = 16 * 32;

/// Leaves the upper halves of the vector registers clear, so that C code that uses the legacy forms does not wait
/// for them.
void emit_vzeroupper(X86Assembler& as) {
    constexpr uint8_t VZEROUPPER[] = {0xc5, 0xf8, 0x77};
    for (uint8_t byte : VZEROUPPER) {
        as.emit<uint8_t>(byte);
    }
}

/// Before a call of a C function: pushes CALL_KEPT_REGS and, with `keeps_vectors`, stores the vector registers below
/// them.
void emit_keep_for_call(X86Assembler& as, bool keeps_vectors) {
    push_regs(as, CALL_KEPT_REGS);
    if (keeps_vectors) {
        as.arith_imm(ARITH_SUB, TCG_TYPE_PTR, RSP, CALL_KEPT_VECTOR_BYTES);
        for (unsigned i = 0; i < 16; i++) {
            as.store(TCG_TYPE_V256, HostReg(XMM0 + i), Mem{RSP, int32_t(32 * i)});
        }
        emit_vzeroupper(as);
    }
}

/// After the call: takes back what emit_keep_for_call() kept.
void emit_restore_after_call(X86Assembler& as, bool keeps_vectors) {
    if (keeps_vectors) {
        for (unsigned i = 0; i < 16; i++) {
            as.load(TCG_TYPE_V256, HostReg(XMM0 + i), Mem{RSP, int32_t(32 * i)});
        }
        as.arith_imm(ARITH_ADD, TCG_TYPE_PTR, RSP, CALL_KEPT_VECTOR_BYTES);
    }
    pop_regs(as, CALL_KEPT_REGS);
}

void emit_entry(X86Assembler& as) {
    push_regs(as, TCG_CALLEE_SAVED_REGS);
    as.set_env_register(TCG_CALL_ARG_REGS[0]);
    as.move_imm(TCG_TYPE_I64, TCG_PAGE_MASK_REG, -(int64_t{1} << tcg_runtime.tlb.page_bits));
    as.arith_imm(ARITH_SUB, TCG_TYPE_PTR, RSP, FRAME_BELOW_PUSHES);
    as.jump_indirect(TCG_CALL_ARG_REGS[1]);
}

void emit_exit(X86Assembler& as) {
    tcg_shared_code.return_zero = as.position();
    as.move_imm(TCG_TYPE_PTR, RAX, 0);

    tcg_shared_code.return_rax = as.position();
    as.arith_imm(ARITH_ADD, TCG_TYPE_PTR, RSP, FRAME_BELOW_PUSHES);
    if (host_features.avx2) {
        emit_vzeroupper(as);
    }
    pop_regs(as, TCG_CALLEE_SAVED_REGS);
    as.ret();
}

/// Brings a victim back into the fast tables' slot of its page, and puts the slot's page among the victims in its
/// place, as the C++ refill does, under the TLB's lock; if another thread holds the lock, it leaves both where they
/// are. A page that a larger table would part from the slot's counts towards the table's growth, as a fill that takes
/// the slot would (see tlb_pages_part()). Takes the guest address in TLB_ADDR_REG, the MMU index in RDX, the address
/// of the index's record in RCX, and that of the victim in RAX. Preserves every other register.
void emit_victim_swap(X86Assembler& as) {
    using Tlb = TCGTlbLayout;
    const Tlb& tlb = tcg_runtime.tlb;
    static constexpr HostReg SAVED[] = {TLB_ADDR_REG, RBX, R8, R9, R10, R11};
    const Mem address{RSP, 8 * (int32_t(std::size(SAVED)) - 1)};
    constexpr HostReg SLOT = R8, PAIR = R9, VICTIM = R10, DESC = R11, EMPTY = RBX, TABLE = RDX, OLD = RCX,
                      MOVED = TLB_ADDR_REG;
    constexpr X86Opc XCHG_BYTE = 0x86 | P_BYTE_REG;

    tcg_shared_code.victim_swap = as.position();
    push_regs(as, SAVED);
    as.move_imm(TCG_TYPE_I32, RBX, 1);
    as.insn(XCHG_BYTE, RBX, Mem{TCG_ENV_REG, tlb.lock_offset});
    as.arith(ARITH_AND, TCG_TYPE_I32, RBX, RBX);
    uint8_t* busy = as.jump_forward(CC_NE);

    // The slot's offset in each kind's table, as the inline probe finds it. The pairs lie from index 0 downwards.
    as.move(TCG_TYPE_I32, PAIR, RDX);
    as.shift_imm(SHIFT_SHL, TCG_TYPE_I64, PAIR, 5);
    constexpr X86Opc NEG = 0xf7 | P_W;
    as.insn(NEG, 3, PAIR);
    static_assert(Tlb::PAIR_SIZE == 1 << 5);
    as.move(TCG_TYPE_I64, SLOT, TLB_ADDR_REG);
    as.shift_imm(SHIFT_SHR, TCG_TYPE_I64, SLOT, tlb.page_bits - Tlb::ENTRY_BITS);
    as.arith(ARITH_AND, TCG_TYPE_PTR, SLOT, Mem{TCG_ENV_REG, tlb.pairs_offset + Tlb::MASK, PAIR});
    as.move(TCG_TYPE_PTR, DESC, RCX);
    as.move(TCG_TYPE_PTR, VICTIM, RAX);
    const auto table = [&](int kind) {
        as.load(TCG_TYPE_PTR, TABLE, Mem{TCG_ENV_REG, tlb.pairs_offset + Tlb::TABLE_READ + 8 * kind, PAIR});
    };

    // Each kind's table keeps its own copy of the addend.
    table(0);
    as.load(TCG_TYPE_PTR, OLD, Mem{TABLE, Tlb::ADDEND, SLOT});
    as.load(TCG_TYPE_PTR, MOVED, Mem{VICTIM, Tlb::VICTIM_ADDEND});
    as.store(TCG_TYPE_PTR, OLD, Mem{VICTIM, Tlb::VICTIM_ADDEND});
    for (int kind = 0; kind < 3; kind++) {
        if (kind) {
            table(kind);
        }
        as.store(TCG_TYPE_PTR, MOVED, Mem{TABLE, Tlb::ADDEND, SLOT});
    }
    // Then the comparators, noting whether the slot held no page.
    as.move_imm(TCG_TYPE_I64, EMPTY, -1);
    for (int kind = 0; kind < 3; kind++) {
        table(kind);
        as.load(TCG_TYPE_I64, OLD, Mem{TABLE, Tlb::COMPARATOR, SLOT});
        as.load(TCG_TYPE_I64, MOVED, Mem{VICTIM, Tlb::VICTIM_READ + 8 * kind});
        as.store(TCG_TYPE_I64, MOVED, Mem{TABLE, Tlb::COMPARATOR, SLOT});
        as.store(TCG_TYPE_I64, OLD, Mem{VICTIM, Tlb::VICTIM_READ + 8 * kind});
        as.arith(ARITH_AND, TCG_TYPE_I64, EMPTY, OLD);
    }
    as.arith_imm(ARITH_CMP, TCG_TYPE_I64, EMPTY, -1);
    uint8_t* used = as.jump_forward(CC_NE);
    as.arith_imm(ARITH_ADD, TCG_TYPE_I64, Mem{DESC, tlb.used_offset}, 1);
    uint8_t* counted = as.jump_forward(CC_ALWAYS);
    as.patch_to_here(used);
    // The comparators that the slot held, together, give its page. The two pages share their bits of the index: a
    // table of PARTED_LIMIT slots or fewer parts them where they differ in a bit of the page number above those and
    // below log2(PARTED_LIMIT), which leaves that part of their difference at least the table's size.
    as.load(TCG_TYPE_I64, OLD, address);
    as.arith(ARITH_XOR, TCG_TYPE_I64, OLD, EMPTY);
    as.shift_imm(SHIFT_SHR, TCG_TYPE_I64, OLD, tlb.page_bits);
    as.arith_imm(ARITH_AND, TCG_TYPE_I32, OLD, Tlb::PARTED_LIMIT - 1);
    as.load(TCG_TYPE_PTR, TABLE, Mem{TCG_ENV_REG, tlb.pairs_offset + Tlb::MASK, PAIR});
    as.shift_imm(SHIFT_SHR, TCG_TYPE_PTR, TABLE, Tlb::ENTRY_BITS);
    as.arith(ARITH_CMP, TCG_TYPE_I64, OLD, TABLE);
    uint8_t* shared = as.jump_forward(CC_BE);
    // And only in a table not yet full enough to grow by its use: ten times the slots in use below
    // TLB_PARTED_USE_TENTHS times the size, which is one more than what TABLE holds.
    as.load(TCG_TYPE_I64, OLD, Mem{DESC, tlb.used_offset});
    as.lea(TCG_TYPE_I64, OLD, Mem{OLD, 0, OLD, 2});
    as.arith(ARITH_ADD, TCG_TYPE_I64, OLD, OLD);
    as.insn(OPC_IMUL_IMM8 | P_W, TABLE, TABLE);
    as.emit<int8_t>(int8_t{TLB_PARTED_USE_TENTHS});
    as.arith_imm(ARITH_ADD, TCG_TYPE_I64, TABLE, int32_t{TLB_PARTED_USE_TENTHS});
    as.arith(ARITH_CMP, TCG_TYPE_I64, OLD, TABLE);
    uint8_t* full = as.jump_forward(CC_AE);
    as.arith_imm(ARITH_ADD, TCG_TYPE_I64, Mem{DESC, tlb.evictions_offset}, 1);
    as.arith_imm(ARITH_SUB, TCG_TYPE_I64, Mem{DESC, tlb.to_check_offset}, 1);
    as.patch_to_here(shared);
    as.patch_to_here(full);
    as.patch_to_here(counted);

    // The rest of what is known of the two pages: slot i's at FULL_SIZE * i, which is 5 / 2 of the slot's offset.
    static_assert(Tlb::FULL_SIZE * 2 == 5 << Tlb::ENTRY_BITS && Tlb::FULL_SIZE % 8 == 0);
    as.lea(TCG_TYPE_PTR, TABLE, Mem{SLOT, 0, SLOT, 2});
    as.shift_imm(SHIFT_SHR, TCG_TYPE_PTR, TABLE, 1);
    as.arith(ARITH_ADD, TCG_TYPE_PTR, TABLE, Mem{DESC, tlb.full_table_offset});
    // The victim's is at FULL_SIZE for every VICTIM_SIZE of its offset among the victims.
    static_assert(Tlb::FULL_SIZE * 4 == Tlb::VICTIM_SIZE * 5);
    as.load(TCG_TYPE_PTR, VICTIM, Mem{DESC, tlb.victims_pointer_offset});
    as.move(TCG_TYPE_I64, OLD, RAX);
    as.arith(ARITH_SUB, TCG_TYPE_I64, OLD, VICTIM);
    as.move(TCG_TYPE_I64, EMPTY, OLD);
    as.shift_imm(SHIFT_SHR, TCG_TYPE_I64, EMPTY, 2);
    as.arith(ARITH_ADD, TCG_TYPE_I64, OLD, EMPTY);
    as.lea(TCG_TYPE_PTR, VICTIM, Mem{VICTIM, tlb.victims_full_offset, OLD});
    for (int32_t offset = 0; offset < Tlb::FULL_SIZE; offset += 8) {
        as.load(TCG_TYPE_I64, OLD, Mem{TABLE, offset});
        as.load(TCG_TYPE_I64, MOVED, Mem{VICTIM, offset});
        as.store(TCG_TYPE_I64, MOVED, Mem{TABLE, offset});
        as.store(TCG_TYPE_I64, OLD, Mem{VICTIM, offset});
    }
    as.store_sized_imm(MO_8, 0, Mem{TCG_ENV_REG, tlb.lock_offset});

    as.patch_to_here(busy);
    pop_regs(as, SAVED);
    as.ret();
}

/// Makes the access through a victim of its MMU index that holds its page for its kind with no flag, brings that victim
/// back into the fast tables (emit_victim_swap()), and returns as the slow path would; goes on to the code after it
/// otherwise. Two pages that take turns in one slot then cost each other this, not a call of the C++
/// refill. Only an access that meets the alignment it demands and stays within its page is made here; the rest, the
/// flagged pages and the misses take the call. Another thread may add TLB_NOTDIRTY to a store's comparator at any time,
/// which a store that compared it just before misses as the inline probe would.
void emit_victim_access(X86Assembler& as, bool is_store, bool big_endian, unsigned size) {
    using Tlb = TCGTlbLayout;
    const Tlb& tlb = tcg_runtime.tlb;
    const int32_t page_size = int32_t(1) << tlb.page_bits;
    const int32_t bytes = int32_t(1) << size;
    const int32_t kind = is_store ? Tlb::VICTIM_WRITE : Tlb::VICTIM_READ;
    static constexpr HostReg SAVED[] = {RAX, RCX, RDX, R8};
    constexpr HostReg VICTIMS = R8;
    const Mem return_address{RSP, 8 * int32_t(std::size(SAVED))};

    push_regs(as, SAVED);
    FixedVector<uint8_t*, 3> misses;
    if (bytes > 1) {
        as.move(TCG_TYPE_I32, RAX, TLB_ADDR_REG);
        as.arith_imm(ARITH_AND, TCG_TYPE_I32, RAX, page_size - 1);
        as.arith_imm(ARITH_CMP, TCG_TYPE_I32, RAX, page_size - bytes);
        misses.push_back(as.jump_forward(CC_A));
    }
    as.load(TCG_TYPE_PTR, RCX, return_address);
    as.extend(TCG_TYPE_I32, MO_UW, RDX, Mem{RCX, SharedCode::SLOW_PATH_OI});
    // An alignment that the access demands and meets is served here too (acquires and releases, and byte accesses,
    // which always meet theirs): the mask of the address's bits that must be clear is byte `field` of the constant,
    // by the MemOp's alignment field.
    constexpr unsigned FIELDS = unsigned{MO_AMASK} >> MO_ASHIFT;
    static_assert(FIELDS == 7 && make_memop_idx(MO_AMASK, 0) == unsigned{MO_AMASK} << 4, "a field of three bits");
    uint64_t alignment_masks = 0;
    for (unsigned field = 0; field <= FIELDS; field++) {
        const uint64_t mask = (uint64_t{1} << memop_alignment_bits(MemOp(size | field << MO_ASHIFT))) - 1;
        alignment_masks |= mask << (8 * field);
    }
    as.move(TCG_TYPE_I32, RCX, RDX);
    as.shift_imm(SHIFT_SHR, TCG_TYPE_I32, RCX, MO_ASHIFT + 4 - 3);
    as.arith_imm(ARITH_AND, TCG_TYPE_I32, RCX, FIELDS << 3);
    as.move_imm(TCG_TYPE_I64, RAX, int64_t(alignment_masks));
    as.insn(OPC_SHIFT_CL | P_W, SHIFT_SHR, RAX);
    as.arith_imm(ARITH_AND, TCG_TYPE_I32, RAX, 0xff);
    as.insn(OPC_TEST, RAX, TLB_ADDR_REG);
    misses.push_back(as.jump_forward(CC_NE));
    as.arith_imm(ARITH_AND, TCG_TYPE_I32, RDX, 15);
    as.insn(OPC_IMUL_IMM32, RCX, RDX);
    as.emit<int32_t>(tlb.desc_stride);
    // Once enough victims have come back from pages that a larger table would part, the C++ refill takes the next and
    // works out the table's size again.
    as.arith_imm(ARITH_CMP, TCG_TYPE_I64, Mem{TCG_ENV_REG, tlb.descs_offset + tlb.to_check_offset, RCX}, 0);
    misses.push_back(as.jump_forward(CC_LE));
    as.load(TCG_TYPE_PTR, VICTIMS, Mem{TCG_ENV_REG, tlb.descs_offset + tlb.victims_pointer_offset, RCX});
    as.move(TCG_TYPE_I64, RAX, TLB_ADDR_REG);
    as.arith_imm(ARITH_AND, TCG_TYPE_I64, RAX, -page_size);

    uint8_t* hits[Tlb::VICTIMS];
    for (int i = 0; i < Tlb::VICTIMS; i++) {
        as.arith(ARITH_CMP, TCG_TYPE_I64, RAX, Mem{VICTIMS, i * Tlb::VICTIM_SIZE + kind});
        hits[i] = as.jump_forward(CC_E);
    }
    uint8_t* miss = as.jump_forward(CC_ALWAYS);
    uint8_t* found[Tlb::VICTIMS];
    for (int i = 0; i < Tlb::VICTIMS; i++) {
        as.patch_to_here(hits[i]);
        as.move_imm(TCG_TYPE_I32, RAX, i * Tlb::VICTIM_SIZE);
        found[i] = i + 1 < Tlb::VICTIMS ? as.jump_forward(CC_ALWAYS) : nullptr;
    }
    for (int i = 0; i + 1 < Tlb::VICTIMS; i++) {
        as.patch_to_here(found[i]);
    }

    // The victim's address is in RAX, and its index's record's in RCX, for the swap after. The guest address becomes
    // the host's for the access, and again the guest's.
    as.arith(ARITH_ADD, TCG_TYPE_I64, RAX, VICTIMS);
    as.lea(TCG_TYPE_PTR, RCX, Mem{TCG_ENV_REG, tlb.descs_offset, RCX});
    const Mem addend{RAX, Tlb::VICTIM_ADDEND};
    as.arith(ARITH_ADD, TCG_TYPE_PTR, TLB_ADDR_REG, addend);
    const Mem host{TLB_ADDR_REG, 0};
    const MemOp memop = MemOp(size);
    const TCGType type = size == MO_64 ? TCG_TYPE_I64 : TCG_TYPE_I32;
    const auto swap_bytes = [&] {
        if (big_endian && size == MO_16) {
            as.bswap(TCG_TYPE_I32, TLB_ENTRY_REG);
            as.shift_imm(SHIFT_SHR, TCG_TYPE_I32, TLB_ENTRY_REG, 16);
        } else if (big_endian && size > MO_8) {
            as.bswap(type, TLB_ENTRY_REG);
        }
    };
    if (is_store) {
        swap_bytes();
        as.store_sized(memop, TLB_ENTRY_REG, host);
    } else {
        as.extend(type, memop, TLB_ENTRY_REG, host);
        swap_bytes();
    }
    as.arith(ARITH_SUB, TCG_TYPE_PTR, TLB_ADDR_REG, addend);
    as.call(CodeAddress{tcg_shared_code.victim_swap});

    // Back to the call's next byte by a return, which the host predicts.
    pop_regs(as, SAVED);
    as.ret();

    as.patch_to_here(miss);
    for (uint8_t* jump : misses) {
        as.patch_to_here(jump);
    }
    pop_regs(as, SAVED);
}

/// Saving registers here, on a miss, lets blocks keep values in them across every guest access; with
/// `keeps_vectors`, the vector registers too, whole. The caller's data (SharedCode::slow_path) is read through the
/// return address, which stays as it is.
void emit_slow_path_call(X86Assembler& as, bool is_store, bool big_endian, unsigned size, const void* helper,
                         bool keeps_vectors, bool victims = true) {
    if (victims) {
        emit_victim_access(as, is_store, big_endian, size);
    }
    const int vectors = keeps_vectors ? CALL_KEPT_VECTOR_BYTES : 0;
    static_assert(TLB_ADDR_REG == TCG_CALL_ARG_REGS[1], "the guest address is in place");
    static_assert(TLB_ENTRY_REG == TCG_CALL_ARG_REGS[0], "a store's value is where the CPU state goes");
    const Mem return_address{RSP, CALL_KEPT_BYTES - 8 + vectors};

    emit_keep_for_call(as, keeps_vectors);
    const HostReg* arg = &TCG_CALL_ARG_REGS[2];
    if (is_store) {
        as.move(TCG_TYPE_I64, *arg++, TLB_ENTRY_REG);
    }
    const HostReg oi = *arg++, return_point = *arg;
    as.load(TCG_TYPE_PTR, RAX, return_address);
    as.extend(TCG_TYPE_I32, MO_UW, oi, Mem{RAX, SharedCode::SLOW_PATH_OI});
    as.extend(TCG_TYPE_I64, MO_SL, return_point, Mem{RAX, SharedCode::SLOW_PATH_RETURN_POINT});
    as.lea(TCG_TYPE_PTR, return_point, Mem{RAX, 0, return_point});
    as.load_env_address(TCG_CALL_ARG_REGS[0]);
    as.call(helper);
    as.move(TCG_TYPE_I64, TLB_ENTRY_REG, TCG_CALL_RESULT_REG);
    emit_restore_after_call(as, keeps_vectors);
    as.ret();
}

void emit_slow_path_calls(X86Assembler& as) {
    for (bool keeps_vectors : {false, true}) {
        if (keeps_vectors && !host_features.avx1) {
            break;
        }
        auto& calls = keeps_vectors ? tcg_shared_code.slow_path_keeping_vectors : tcg_shared_code.slow_path;
        for (bool big_endian : {false, true}) {
            for (unsigned size = MO_8; size <= MO_64; size++) {
                calls[false][big_endian][size] = as.position();
                emit_slow_path_call(as, false, big_endian, size,
                                    reinterpret_cast<const void*>(tcg_runtime.load[big_endian][size]), keeps_vectors);
                calls[true][big_endian][size] = as.position();
                emit_slow_path_call(as, true, big_endian, size,
                                    reinterpret_cast<const void*>(tcg_runtime.store[big_endian][size]), keeps_vectors);
            }
        }
        tcg_shared_code.store_pair_check[keeps_vectors] = as.position();
        emit_slow_path_call(as, true, false, MO_64, reinterpret_cast<const void*>(tcg_runtime.store_pair_check),
                            keeps_vectors, false);
    }
}

/// The soft-float operations behind inline float_arith ops, with the general registers preserved as above; behind
/// float_arith_vec, whose callers keep values in vector registers, every vector register is kept whole too.
void emit_float_arith_call(X86Assembler& as, const void* operation, bool keeps_vectors) {
    const int vectors = keeps_vectors ? CALL_KEPT_VECTOR_BYTES : 0;
    static_assert(TLB_ENTRY_REG == TCG_CALL_ARG_REGS[0] && TLB_ADDR_REG == TCG_CALL_ARG_REGS[1]);

    emit_keep_for_call(as, keeps_vectors);
    const Mem slot = SharedCode::FLOAT_STATUS_SLOT;
    as.load(TCG_TYPE_PTR, TCG_CALL_ARG_REGS[2], Mem{RSP, slot.displacement + CALL_KEPT_BYTES + vectors});
    as.call(operation);
    as.move(TCG_TYPE_I64, TLB_ENTRY_REG, TCG_CALL_RESULT_REG);
    emit_restore_after_call(as, keeps_vectors);
    as.ret();
}

void emit_float_arith_calls(X86Assembler& as) {
    for (unsigned kind = 0; kind < unsigned(FloatArith::count); kind++) {
        const void* operation = reinterpret_cast<const void*>(tcg_runtime.float_arith[kind]);
        tcg_shared_code.float_arith[kind] = as.position();
        emit_float_arith_call(as, operation, false);
        if (host_features.avx1) {
            tcg_shared_code.float_arith_vec[kind] = as.position();
            emit_float_arith_call(as, operation, true);
        }
    }
}

/// The soft-float operations behind inline float_vec ops. The callers' vector registers may hold 256-bit values, so
/// all of them are kept whole, with the general registers as above.
void emit_float_vec_call(X86Assembler& as, const void* operation) {
    emit_keep_for_call(as, true);
    const Mem record{RSP, CALL_KEPT_VECTOR_BYTES + CALL_KEPT_BYTES};
    as.lea(TCG_TYPE_PTR, TCG_CALL_ARG_REGS[0], record);
    as.load(TCG_TYPE_PTR, TCG_CALL_ARG_REGS[1], Mem{RSP, record.displacement + SharedCode::FLOAT_VEC_STATUS});
    as.load(TCG_TYPE_I32, TCG_CALL_ARG_REGS[2], Mem{RSP, record.displacement + SharedCode::FLOAT_VEC_COUNT});
    as.call(operation);
    emit_restore_after_call(as, true);
    as.ret();
}

void emit_float_vec_calls(X86Assembler& as) {
    if (!host_features.fma) {
        return;
    }
    for (unsigned kind = 0; kind < unsigned(FloatVecArith::count); kind++) {
        for (unsigned precision = 0; precision < 2; precision++) {
            tcg_shared_code.float_vec[kind][precision] = as.position();
            emit_float_vec_call(as, reinterpret_cast<const void*>(tcg_runtime.float_vec[kind][precision]));
        }
    }
}

constexpr int32_t LINK_EPOCH = int32_t(ENV_JUMP_CACHE_OFFSET + ptrdiff_t(offsetof(JumpCache, link_epoch)));
constexpr int32_t MARK_OFFSET = int32_t(ENV_JUMP_CACHE_OFFSET + ptrdiff_t(offsetof(JumpCache, mark_offset)));
constexpr int32_t PREDICTED_GUARD = offsetof(TranslationBlock, jmp_guard) + TB_JMP_PREDICTED * sizeof(uintptr_t);
constexpr int32_t PREDICTED_DEST = offsetof(TranslationBlock, jmp_dest) + TB_JMP_PREDICTED * sizeof(uintptr_t);
static_assert(offsetof(TranslationBlock, cflags) == offsetof(TranslationBlock, flags) + sizeof(uint32_t),
              "a block's key is one word");

/// Calls `lookup` with cpu_env and the registers that it takes after it, and returns the host code that it returns
/// to the caller, whose return address stays below the call's.
void emit_lookup_and_return(X86Assembler& as, const void* lookup) {
    as.arith_imm(ARITH_SUB, TCG_TYPE_PTR, RSP, 8);
    as.load_env_address(TCG_CALL_ARG_REGS[0]);
    as.call(lookup);
    as.arith_imm(ARITH_ADD, TCG_TYPE_PTR, RSP, 8);
    as.ret();
}

/// The way of a return out of its block that the ring of calls did not serve (see SharedCode::return_exit): the
/// return's own prediction, and the lookups where it does not hold. Each way returns to the block with the host code
/// to go on with, so that the host predicts each return's jump on its own. Everything but cpu_env and the stack pointer
/// is free here: the block has stored what the register file must hold. RAX holds the pc, R11 the return address, RDI
/// the record.
void emit_return_exit(X86Assembler& as, bool checks_each_time) {
    constexpr HostReg PC = RAX, BACK = R11, RECORD = RDI;
    constexpr int32_t DATA = SharedCode::RETURN_DATA;
    const Mem key{BACK, DATA + SharedCode::RETURN_KEY};
    const Mem flags2{BACK, DATA + SharedCode::RETURN_FLAGS2};
    static_assert(TCG_CALL_ARG_REGS[0] == RECORD && TCG_CALL_RESULT_REG == PC);
    uint8_t* relearn[2];
    uint8_t* learn[2];
    uint8_t* chained = nullptr;
    uint8_t* checked;
    uint8_t* lost;

    // The return's own prediction, as a jump to a computed address has it (see gen_predicted_jump()).
    as.load(TCG_TYPE_PTR, BACK, Mem{RSP, 0});
    as.load(TCG_TYPE_PTR, RECORD, Mem{BACK, DATA + SharedCode::RETURN_RECORD});
    as.arith(ARITH_CMP, TCG_TYPE_I64, PC, Mem{RECORD, offsetof(TranslationBlock, indirect_pc)});
    relearn[0] = as.jump_forward(CC_NE);
    if (!checks_each_time) {
        as.load(TCG_TYPE_I64, RSI, Mem{RECORD, offsetof(TranslationBlock, indirect_checked)});
        as.arith(ARITH_CMP, TCG_TYPE_I64, RSI, Mem{TCG_ENV_REG, LINK_EPOCH});
        chained = as.jump_forward(CC_E);
    } else {
        // The vCPU's own mark, of the pc that it checked (see `PredictionMarks`).
        as.load(TCG_TYPE_I64, RSI, Mem{TCG_ENV_REG, MARK_OFFSET});
        as.arith(ARITH_CMP, TCG_TYPE_I64, PC, Mem{RECORD, offsetof(PredictionMark, pc), RSI});
        uint8_t* unmarked = as.jump_forward(CC_NE);
        as.load(TCG_TYPE_I64, RSI, Mem{RECORD, offsetof(PredictionMark, generation), RSI});
        as.arith(ARITH_CMP, TCG_TYPE_I64, RSI, Mem{TCG_ENV_REG, LINK_EPOCH});
        chained = as.jump_forward(CC_E);
        as.patch_to_here(unmarked);
    }
    // Where the vCPU's TLB maps the pc for fetches, from an entry of no flags for the whole page. The page size
    // comes with the data, since the code here is made before it is known.
    constexpr X86Opc SHIFT_BY_CL = 0xd3 | P_W;
    as.extend(TCG_TYPE_I64, MO_SL, RDX, Mem{BACK, DATA + SharedCode::RETURN_TLB});
    as.extend(TCG_TYPE_I32, MO_UB, RCX, Mem{BACK, DATA + SharedCode::RETURN_PAGE_BITS});
    as.move(TCG_TYPE_I64, R8, PC);
    as.insn(SHIFT_BY_CL, SHIFT_SHR, R8);
    as.insn(SHIFT_BY_CL, SHIFT_SHL, R8);
    as.arith_imm(ARITH_SUB, TCG_TYPE_I32, RCX, TCGTlbLayout::ENTRY_BITS);
    as.move(TCG_TYPE_I64, RSI, PC);
    as.insn(SHIFT_BY_CL, SHIFT_SHR, RSI);
    as.arith(ARITH_AND, TCG_TYPE_I64, RSI, Mem{TCG_ENV_REG, TCGTlbLayout::MASK, RDX});
    as.arith(ARITH_ADD, TCG_TYPE_I64, RSI, Mem{TCG_ENV_REG, TCGTlbLayout::TABLE_CODE, RDX});
    as.arith(ARITH_CMP, TCG_TYPE_I64, R8, Mem{RSI, TCGTlbLayout::COMPARATOR});
    lost = as.jump_forward(CC_NE);
    as.load(TCG_TYPE_I64, RCX, Mem{RSI, TCGTlbLayout::ADDEND});
    as.arith(ARITH_ADD, TCG_TYPE_I64, RCX, PC);
    as.arith(ARITH_CMP, TCG_TYPE_I64, RCX, Mem{RECORD, PREDICTED_GUARD});
    checked = as.jump_forward(CC_E);

    // The block that the return led to last, where it has the key, the vCPU's trace state and the host page.
    as.load(TCG_TYPE_PTR, RDX, Mem{RECORD, offsetof(TranslationBlock, indirect_block)});
    as.load(TCG_TYPE_I64, RSI, Mem{RDX, offsetof(TranslationBlock, flags2)});
    as.arith(ARITH_XOR, TCG_TYPE_I64, RSI, flags2);
    as.load(TCG_TYPE_I64, R8, Mem{RDX, offsetof(TranslationBlock, flags)});
    as.arith(ARITH_XOR, TCG_TYPE_I64, R8, key);
    as.arith(ARITH_OR, TCG_TYPE_I64, RSI, R8);
    as.move_imm(TCG_TYPE_PTR, R9, reinterpret_cast<uintptr_t>(&tcg_cpu_fields));
    as.extend(TCG_TYPE_I64, MO_SL, R9, Mem{R9, int32_t(offsetof(TCGCpuFields, trace_state))});
    as.load(TCG_TYPE_I32, R8, Mem{RDX, offsetof(TranslationBlock, trace_state)});
    as.arith(ARITH_XOR, TCG_TYPE_I32, R8, Mem{TCG_ENV_REG, 0, R9});
    as.arith(ARITH_OR, TCG_TYPE_I64, RSI, R8);
    as.load(TCG_TYPE_I64, R8, Mem{RDX, offsetof(TranslationBlock, host_pc)});
    as.arith(ARITH_XOR, TCG_TYPE_I64, R8, RCX);
    as.arith(ARITH_OR, TCG_TYPE_I64, RSI, R8);
    relearn[1] = as.jump_forward(CC_NE);
    // Its guard is another block's: the slot is free, or may move.
    as.arith_imm(ARITH_CMP, TCG_TYPE_I64, Mem{RECORD, offsetof(TranslationBlock, chain_mask)}, 0);
    learn[0] = as.jump_forward(CC_NE);
    as.arith_imm(ARITH_CMP, TCG_TYPE_I64, Mem{RECORD, PREDICTED_DEST}, 0);
    learn[1] = as.jump_forward(CC_E);
    as.load(TCG_TYPE_PTR, RAX, Mem{RDX, offsetof(TranslationBlock, host_code)});
    as.ret();

    // The chained jump of the slot, in the block.
    as.patch_to_here(checked);
    // Without CF_PARALLEL only this vCPU's thread runs the block, and it changes the prediction and the guard only in
    // helpers, which clear the mark first; with it, the guard never changes but to be closed, and the mark is of the
    // pc. A vCPU without marks of its own there goes on at once.
    uint8_t* unkept = nullptr;
    if (checks_each_time) {
        as.arith_imm(ARITH_CMP, TCG_TYPE_I64, Mem{TCG_ENV_REG, MARK_OFFSET}, offsetof(TranslationBlock, indirect_pc));
        unkept = as.jump_forward(CC_E);
    }
    static_assert(TCG_CALL_ARG_REGS[1] == RSI && TCG_CALL_ARG_REGS[2] == RDX);
    as.move(TCG_TYPE_PTR, RSI, RECORD);
    as.move(TCG_TYPE_I64, RDX, PC);
    as.load_env_address(TCG_CALL_ARG_REGS[0]);
    as.arith_imm(ARITH_SUB, TCG_TYPE_PTR, RSP, 8);
    as.call(tcg_runtime.exits.mark_checked);
    as.arith_imm(ARITH_ADD, TCG_TYPE_PTR, RSP, 8);
    as.load(TCG_TYPE_PTR, BACK, Mem{RSP, 0});
    if (unkept) {
        as.patch_to_here(unkept);
    }
    as.patch_to_here(chained);
    as.lea(TCG_TYPE_PTR, RAX, Mem{BACK, SharedCode::RETURN_JUMP});
    as.ret();

    // Unchained under the guard of the pc's host address: its block was invalidated, and a new one is chained.
    for (uint8_t* field : learn) {
        as.patch_to_here(field);
    }
    static_assert(TCG_CALL_ARG_REGS[1] == RSI && TCG_CALL_ARG_REGS[2] == RDX && TCG_CALL_ARG_REGS[3] == RCX);
    as.move(TCG_TYPE_PTR, RSI, RECORD);
    as.load(TCG_TYPE_I64, RDX, key);
    as.load(TCG_TYPE_I64, RCX, flags2);
    emit_lookup_and_return(as, tcg_runtime.exits.lookup_chain);

    // The lookup brings the entry back first, so that the next return passes; the block it finds is the
    // prediction's whenever the page still maps where it did.
    as.patch_to_here(lost);
    emit_lookup_and_return(as, tcg_runtime.exits.lookup_refill);

    // Neither prediction was for this pc, or the return's own block is gone, has another key or was made from another
    // page.
    for (uint8_t* field : relearn) {
        as.patch_to_here(field);
    }
    as.move(TCG_TYPE_PTR, RSI, RECORD);
    emit_lookup_and_return(as, tcg_runtime.exits.lookup_learn);
}

/// Reached through the unchained jump of a return's predicted slot, with the return's data at the return address.
void emit_return_chain(X86Assembler& as) {
    constexpr HostReg DATA = R11;
    as.pop(DATA);
    as.load(TCG_TYPE_PTR, TCG_CALL_ARG_REGS[1], Mem{DATA, SharedCode::RETURN_RECORD});
    as.load(TCG_TYPE_I64, TCG_CALL_ARG_REGS[2], Mem{DATA, SharedCode::RETURN_KEY});
    as.load(TCG_TYPE_I64, TCG_CALL_ARG_REGS[3], Mem{DATA, SharedCode::RETURN_FLAGS2});
    as.load_env_address(TCG_CALL_ARG_REGS[0]);
    as.call(tcg_runtime.exits.lookup_chain);
    as.jump_indirect(TCG_CALL_RESULT_REG);
}

/// The way on from a landing that does not take the return, for every returning block: the return has stored the
/// state, and the lookup reads all it needs there and in the ring's entry that the return took off. Entered by a jump
/// from a block's code, with the stack as a block has it.
void emit_landing_miss(X86Assembler& as) {
    tcg_code_gen_landing_miss = tcg_splitwx_to_rx(as.position());
    as.load_env_address(TCG_CALL_ARG_REGS[0]);
    as.call(tcg_runtime.exits.landing_chain);
    as.jump_indirect(TCG_CALL_RESULT_REG);
}

void emit_return_exits(X86Assembler& as) {
    for (bool checks_each_time : {false, true}) {
        tcg_shared_code.return_exit[checks_each_time] = as.position();
        emit_return_exit(as, checks_each_time);
    }
    tcg_shared_code.return_chain = as.position();
    emit_return_chain(as);
}

/// A named part of the shared code, from `start` to the next one's start, as the log gives it.
struct SharedPart {
    const uint8_t* start;
    const char* name;
};

/// Logs the shared code part by part, so that what reads the log can tell which part the host runs.
void log_prologue(std::span<const SharedPart> parts, const uint8_t* data, const uint8_t* end) {
    LogFile log;
    if (!log) {
        return;
    }
    fprintf(log.get(), "PROLOGUE: [size=%zu]\n", size_t(end - parts.front().start));
    for (size_t i = 0; i < parts.size(); i++) {
        const uint8_t* part_end = i + 1 < parts.size() ? parts[i + 1].start : data;
        fprintf(log.get(), "  -- %s\n", parts[i].name);
        disas(log.get(), tcg_splitwx_to_rx(parts[i].start), part_end - parts[i].start);
    }
    for (; data < end; data += sizeof(uint64_t)) {
        fprintf(log.get(), "0x%08lx:  .quad  0x%016lx\n", uintptr_t(tcg_splitwx_to_rx(data)),
                *reinterpret_cast<const uint64_t*>(data));
    }
    fputc('\n', log.get());
}

}  // namespace

void tcg_prologue_init() {
    tcg_tlb_tables_init();
    TCGContext* s = tcg_ctx;
    uint8_t* const start = s->code_gen_ptr;
    X86Assembler as(s, start);
    FixedVector<SharedPart, 8> parts;
    const auto part = [&](const char* name) { parts.push_back({as.position(), name}); };
    part("way in");
    emit_entry(as);
    part("way out");
    emit_exit(as);
    part("victim swap");
    emit_victim_swap(as);
    part("access slow paths");
    emit_slow_path_calls(as);
    part("float operations");
    emit_float_arith_calls(as);
    emit_float_vec_calls(as);
    part("return exits");
    emit_return_exits(as);
    part("landing miss");
    emit_landing_miss(as);
    const bool fits = as.finalize_pool();
    assert(fits);

    tcg_tb_exec = reinterpret_cast<decltype(tcg_tb_exec)>(const_cast<void*>(tcg_splitwx_to_rx(start)));
    tcg_code_gen_epilogue = tcg_splitwx_to_rx(tcg_shared_code.return_zero);
    if (log_enabled(LOGMASK_OUT_ASM)) {
        log_prologue(parts, s->data_gen_ptr ? s->data_gen_ptr : as.position(), as.position());
    }
    tcg_region_prologue_set(s, as.position());
}

}  // namespace zova
