// The code at the start of the buffer that all blocks share: the way in, the way out, and the calls of the soft
// TLB's slow paths.

#include <iterator>

#include "base/util/log.h"
#include "jit/exec/disas.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/emitter.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {

constinit SharedCode tcg_shared_code{};
constinit decltype(tcg_tb_exec) tcg_tb_exec = nullptr;
constinit const void* tcg_code_gen_epilogue = nullptr;

namespace {

constexpr int FRAME_BELOW_PUSHES = TCG_FRAME_SIZE - TCG_FRAME_PUSHED;

void emit_entry(X86Assembler& as) {
    for (HostReg reg : TCG_CALLEE_SAVED_REGS) {
        as.push(reg);
    }
    as.move(TCG_TYPE_PTR, TCG_ENV_REG, TCG_CALL_ARG_REGS[0]);
    as.arith_imm(ARITH_SUB, TCG_TYPE_PTR, RSP, FRAME_BELOW_PUSHES);
    as.jump_indirect(TCG_CALL_ARG_REGS[1]);
}

void emit_exit(X86Assembler& as) {
    tcg_shared_code.return_zero = as.position();
    as.move_imm(TCG_TYPE_PTR, RAX, 0);

    tcg_shared_code.return_rax = as.position();
    as.arith_imm(ARITH_ADD, TCG_TYPE_PTR, RSP, FRAME_BELOW_PUSHES);
    if (host_features.avx2) {
        constexpr uint8_t VZEROUPPER[] = {0xc5, 0xf8, 0x77};
        for (uint8_t byte : VZEROUPPER) {
            as.emit<uint8_t>(byte);
        }
    }
    for (auto reg = std::rbegin(TCG_CALLEE_SAVED_REGS); reg != std::rend(TCG_CALLEE_SAVED_REGS); ++reg) {
        as.pop(*reg);
    }
    as.ret();
}

/// Saving registers here, on a miss, lets blocks keep values in them across every guest access; with
/// `keeps_vectors`, the vector registers too, whole. The caller's data (SharedCode::slow_path) is read through the
/// return address, which is moved past it, or to the access's return point.
void emit_slow_path_call(X86Assembler& as, bool is_store, const void* helper, bool keeps_vectors) {
    static constexpr HostReg SAVED[] = {RAX, RCX, RDX, R8, R9, R10, R11};
    constexpr int PUSHED = 8 * (std::size(SAVED) + 1);
    const int vectors = keeps_vectors ? 16 * 32 : 0;
    static_assert(PUSHED % 16 == 0, "the stack stays aligned");
    static_assert(TLB_ADDR_REG == TCG_CALL_ARG_REGS[1], "the guest address is in place");
    static_assert(TLB_ENTRY_REG == TCG_CALL_ARG_REGS[0], "a store's value is where the CPU state goes");
    const Mem return_address{RSP, PUSHED - 8 + vectors};

    for (HostReg reg : SAVED) {
        as.push(reg);
    }
    if (keeps_vectors) {
        as.arith_imm(ARITH_SUB, TCG_TYPE_PTR, RSP, vectors);
        for (unsigned i = 0; i < 16; i++) {
            as.store(TCG_TYPE_V256, HostReg(XMM0 + i), Mem{RSP, int32_t(32 * i)});
        }
        // C code that uses the legacy forms would wait for the upper halves.
        as.emit<uint8_t>(0xc5);
        as.emit<uint8_t>(0xf8);
        as.emit<uint8_t>(0x77);
    }
    const HostReg* arg = &TCG_CALL_ARG_REGS[2];
    if (is_store) {
        as.move(TCG_TYPE_I64, *arg++, TLB_ENTRY_REG);
    }
    const HostReg oi = *arg++, return_point = *arg;
    as.load(TCG_TYPE_PTR, RAX, return_address);
    as.extend(TCG_TYPE_I32, MO_UW, oi, Mem{RAX, 0});
    as.extend(TCG_TYPE_I64, MO_SL, return_point, Mem{RAX, 2});
    as.lea(TCG_TYPE_PTR, return_point, Mem{RAX, SharedCode::SLOW_PATH_DATA, return_point});
    as.arith_imm(ARITH_ADD, TCG_TYPE_PTR, RAX, SharedCode::SLOW_PATH_DATA);
    if (is_store) {
        // BTR takes the flag out of the MemOpIdx into the carry.
        constexpr X86Opc BT_IMM = 0xba | P_0F, CMOV = 0x40 | P_0F | P_W;
        constexpr unsigned EXT_BTR = 6;
        static_assert(SharedCode::GOES_ON_AT_RETURN_POINT == 1 << 15);
        as.insn(BT_IMM, EXT_BTR, oi);
        as.emit<uint8_t>(15);
        as.insn(CMOV + CC_B, RAX, return_point);
    }
    as.store(TCG_TYPE_PTR, RAX, return_address);
    as.move(TCG_TYPE_PTR, TCG_CALL_ARG_REGS[0], TCG_ENV_REG);
    as.call(helper);
    as.move(TCG_TYPE_I64, TLB_ENTRY_REG, TCG_CALL_RESULT_REG);
    if (keeps_vectors) {
        for (unsigned i = 0; i < 16; i++) {
            as.load(TCG_TYPE_V256, HostReg(XMM0 + i), Mem{RSP, int32_t(32 * i)});
        }
        as.arith_imm(ARITH_ADD, TCG_TYPE_PTR, RSP, vectors);
    }
    for (auto reg = std::rbegin(SAVED); reg != std::rend(SAVED); ++reg) {
        as.pop(*reg);
    }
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
                emit_slow_path_call(as, false, reinterpret_cast<const void*>(tcg_runtime.load[big_endian][size]),
                                    keeps_vectors);
                calls[true][big_endian][size] = as.position();
                emit_slow_path_call(as, true, reinterpret_cast<const void*>(tcg_runtime.store[big_endian][size]),
                                    keeps_vectors);
            }
        }
    }
}

/// The soft-float operations behind inline float_arith ops, with the general registers preserved as above; behind
/// float_arith_vec, whose callers keep values in vector registers, every vector register is kept whole too.
void emit_float_arith_call(X86Assembler& as, const void* operation, bool keeps_vectors) {
    static constexpr HostReg SAVED[] = {RAX, RCX, RDX, R8, R9, R10, R11};
    constexpr int PUSHED = 8 * (std::size(SAVED) + 1);
    const int vectors = keeps_vectors ? 16 * 32 : 0;
    static_assert(PUSHED % 16 == 0, "the stack stays aligned");
    static_assert(TLB_ENTRY_REG == TCG_CALL_ARG_REGS[0] && TLB_ADDR_REG == TCG_CALL_ARG_REGS[1]);

    for (HostReg reg : SAVED) {
        as.push(reg);
    }
    if (keeps_vectors) {
        as.arith_imm(ARITH_SUB, TCG_TYPE_PTR, RSP, vectors);
        for (unsigned i = 0; i < 16; i++) {
            as.store(TCG_TYPE_V256, HostReg(XMM0 + i), Mem{RSP, int32_t(32 * i)});
        }
        // C code that uses the legacy forms would wait for the upper halves.
        as.emit<uint8_t>(0xc5);
        as.emit<uint8_t>(0xf8);
        as.emit<uint8_t>(0x77);
    }
    const Mem slot = SharedCode::FLOAT_STATUS_SLOT;
    as.load(TCG_TYPE_PTR, TCG_CALL_ARG_REGS[2], Mem{RSP, slot.displacement + PUSHED + vectors});
    as.call(operation);
    as.move(TCG_TYPE_I64, TLB_ENTRY_REG, TCG_CALL_RESULT_REG);
    if (keeps_vectors) {
        for (unsigned i = 0; i < 16; i++) {
            as.load(TCG_TYPE_V256, HostReg(XMM0 + i), Mem{RSP, int32_t(32 * i)});
        }
        as.arith_imm(ARITH_ADD, TCG_TYPE_PTR, RSP, vectors);
    }
    for (auto reg = std::rbegin(SAVED); reg != std::rend(SAVED); ++reg) {
        as.pop(*reg);
    }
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
    static constexpr HostReg SAVED[] = {RAX, RCX, RDX, R8, R9, R10, R11};
    constexpr int PUSHED = 8 * (std::size(SAVED) + 1);
    constexpr int VECTORS = 16 * 32;
    static_assert(PUSHED % 16 == 0, "the stack stays aligned");

    for (HostReg reg : SAVED) {
        as.push(reg);
    }
    as.arith_imm(ARITH_SUB, TCG_TYPE_PTR, RSP, VECTORS);
    for (unsigned i = 0; i < 16; i++) {
        as.store(TCG_TYPE_V256, HostReg(XMM0 + i), Mem{RSP, int32_t(32 * i)});
    }
    // C code that uses the legacy forms would wait for the upper halves.
    as.emit<uint8_t>(0xc5);
    as.emit<uint8_t>(0xf8);
    as.emit<uint8_t>(0x77);
    const Mem record{RSP, VECTORS + PUSHED};
    as.lea(TCG_TYPE_PTR, TCG_CALL_ARG_REGS[0], record);
    as.load(TCG_TYPE_PTR, TCG_CALL_ARG_REGS[1], Mem{RSP, record.displacement + SharedCode::FLOAT_VEC_STATUS});
    as.load(TCG_TYPE_I32, TCG_CALL_ARG_REGS[2], Mem{RSP, record.displacement + SharedCode::FLOAT_VEC_COUNT});
    as.call(operation);
    for (unsigned i = 0; i < 16; i++) {
        as.load(TCG_TYPE_V256, HostReg(XMM0 + i), Mem{RSP, int32_t(32 * i)});
    }
    as.arith_imm(ARITH_ADD, TCG_TYPE_PTR, RSP, VECTORS);
    for (auto reg = std::rbegin(SAVED); reg != std::rend(SAVED); ++reg) {
        as.pop(*reg);
    }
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

void log_prologue(const uint8_t* start, const uint8_t* data, const uint8_t* end) {
    LogFile log;
    if (!log) {
        return;
    }
    fprintf(log.get(), "PROLOGUE: [size=%zu]\n", size_t(end - start));
    disas(log.get(), tcg_splitwx_to_rx(start), data - start);
    for (; data < end; data += sizeof(uint64_t)) {
        fprintf(log.get(), "0x%08lx:  .quad  0x%016lx\n", uintptr_t(tcg_splitwx_to_rx(data)),
                *reinterpret_cast<const uint64_t*>(data));
    }
    fputc('\n', log.get());
}

}  // namespace

void tcg_prologue_init() {
    TCGContext* s = tcg_ctx;
    uint8_t* const start = s->code_gen_ptr;
    X86Assembler as(s, start);
    emit_entry(as);
    emit_exit(as);
    emit_slow_path_calls(as);
    emit_float_arith_calls(as);
    emit_float_vec_calls(as);
    const bool fits = as.finalize_pool();
    assert(fits);

    tcg_tb_exec = reinterpret_cast<decltype(tcg_tb_exec)>(const_cast<void*>(tcg_splitwx_to_rx(start)));
    tcg_code_gen_epilogue = tcg_splitwx_to_rx(tcg_shared_code.return_zero);
    if (log_enabled(LOG_OUT_ASM)) {
        log_prologue(start, s->data_gen_ptr ? s->data_gen_ptr : as.position(), as.position());
    }
    tcg_region_prologue_set(s, as.position());
}

}  // namespace zova
