// Generating a block: translation, compilation, restore data and publication.

#include "jit/exec/tb_gen.h"

#include <csetjmp>
#include <new>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/cpu_ops.h"
#include "jit/exec/disas.h"
#include "jit/exec/probe.h"
#include "jit/exec/region_former.h"
#include "jit/exec/restore_data.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/exec/tb_table.h"
#include "jit/tcg/context.h"
#include "jit/tcg/region.h"
#include "machine/cpu/cpu.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(translate_block, "tb:%p, pc:0x%lx, tb_code:%p");

constexpr uintptr_t CODE_ALIGN = 16;
/// Attempts at a block that give long jumps to the labels that short ones missed, before all take long ones.
constexpr unsigned MAX_FAR_ATTEMPTS = 3;

static_assert(TCG_MAX_INSNS == TB_MAX_INSNS && TCG_INSN_START_WORDS == INSN_START_WORDS);

struct BlockRequest {
    TbCpuState state;
    uint32_t cflags;
    uint64_t ram_addr;
    const void* host_pc;
    int max_insns;
    bool region;
    uint8_t variant;                ///< TranslationBlock::variant.
    bool near_jumps = true;         ///< Branches to labels take short jumps (TCGContext::near_jumps).
    TCGLabelIds far_labels;         ///< Labels that short jumps did not reach (TCGContext::far_labels).
    unsigned far_attempts = 0;      ///< Attempts that gave labels long jumps, with near_jumps still on.
    bool landing = false;           ///< The block gets a landing (TranslationBlock::landing).
    uint8_t* code_start = nullptr;  ///< Where the block's main line starts.
    uint8_t* cold_start = nullptr;  ///< Just after the block's record, where a region's parts go.
};

TranslationBlock* allocate_block(CPU* cpu, const BlockRequest& request) {
    void* space = tcg_tb_alloc(tcg_ctx, tb_record_size(request.cflags));
    if (!space) {
        tb_flush(cpu);
        cpu->exception_index = EXCP_INTERRUPT;
        cpu_loop_exit(cpu);
    }
    // The landing lies in the room before the main line, which stays on its boundary.
    const uint8_t* start = static_cast<const uint8_t*>(tcg_splitwx_to_rx(tcg_ctx->code_gen_ptr));
    const uint8_t* host_code = request.landing ? start + TB_LANDING_ROOM : start;
    auto* tb = new (space) TranslationBlock{
        .flags2 = request.state.flags2,
        .flags = request.state.flags,
        .cflags = request.cflags,
        .trace_state = cpu->trace_state.current.load(std::memory_order_relaxed),
        .is_region = request.region,
        .variant = request.variant,
        .hot_countdown = tb_region_samples(),
        .hot_since = region_hot_clock(),
        .host_code = host_code,
    };
    tb->landing = request.landing ? host_code - TB_LANDING_SIZE : nullptr;
    if (request.cflags & CF_PARALLEL) {
        new (tb_prediction_marks(tb)) PredictionMarks{};
    }
    return tb;
}

/// One attempt. Returns the size of the code, TCG_BUFFER_FULL, TCG_BLOCK_TOO_LARGE or TCG_NEAR_LABEL_FAR.
[[gnu::noinline]] int setjmp_gen_code(CPU* cpu, TranslationBlock* tb, BlockRequest* request) {
    switch (sigsetjmp(tcg_ctx->jmp_trans, 0)) {
    case 0: break;
    case TCG_BUFFER_FULL: return TCG_BUFFER_FULL;
    default: return TCG_BLOCK_TOO_LARGE;
    }
    tb->page_addr[0] = request->ram_addr;
    tb->page_addr[1] = TB_NO_PAGE;
    tb->runs_on = false;
    tb->guarded = TB_GUARDED_ANY;
    tb->page_stores[0] = request->ram_addr == TB_NO_PAGE ? 0 : tb_page_stores(request->ram_addr);
    tb->forward_jumps = 0;
    tb->loop_jumps = 0;
    std::fill(std::begin(tb->landing_insn_offset), std::end(tb->landing_insn_offset), 0);
    // A region's parts come before its code, and another attempt makes them again.
    tb->part_count = 0;
    tb->parts = nullptr;
    tcg_ctx->code_gen_ptr.store(request->code_start, std::memory_order_relaxed);
    tcg_ctx->cold_gen_ptr.store(request->cold_start, std::memory_order_relaxed);
    tcg_ctx->tb_cflags = request->cflags;
    tcg_func_start(tcg_ctx);
    tcg_ctx->near_jumps = request->near_jumps;
    tcg_ctx->far_labels = &request->far_labels;

    tcg_ctx->cpu = cpu;
    cpu->cc->tcg_ops->translate_block(cpu, tb, request->max_insns, request->state.pc, request->host_pc);
    assert(tb->size != 0);
    tcg_ctx->cpu = nullptr;
    request->max_insns = tb->icount;
    for (unsigned i = 0; i < tb->part_count; i++) {
        TranslationBlock* part = tb_region_part(tb, i);
        part->page_addr[0] = tb->page_addr[0];
        part->page_addr[1] = tb->page_addr[1];
    }
    return tcg_gen_code(tcg_ctx, tb, request->state.pc);
}

/// Fails when the buffer is full.
bool compile_block(CPU* cpu, TranslationBlock* tb, BlockRequest* request) {
    for (;;) {
        trace_translate_block(tb, request->state.pc, tb->host_code);
        const int size = setjmp_gen_code(cpu, tb, request);
        if (size >= 0) {
            tb->host_size = size;
            const auto offset = [tb](const TCGLabel* label) {
                return label && label->value
                           ? uint16_t(label->value - static_cast<const uint8_t*>(tcg_splitwx_to_rw(tb->host_code)))
                           : uint16_t{0};
            };
            tb->after_exit_test = offset(tcg_ctx->after_exit_test);
            tb->loop_head = offset(tcg_ctx->loop_head);
            return true;
        }
        if (size == TCG_BUFFER_FULL) {
            log_if(LOGMASK_OP | LOGMASK_OP_OPT, "Restarting code generation for code_gen_buffer overflow\n");
            return false;
        }
        if (size == TCG_NEAR_LABEL_FAR) {
            assert(request->near_jumps);
            // Long jumps to the labels that the short ones missed move the code after them, which may take other
            // labels out of their short jumps' reach: after a few such attempts, every jump to a label is long.
            const TCGLabelIds& missed = tcg_ctx->missed_labels;
            for (const uint32_t id : missed.ids) {
                request->far_labels.add(id);
            }
            if (missed.left_out || request->far_labels.left_out || ++request->far_attempts == MAX_FAR_ATTEMPTS) {
                request->near_jumps = false;
                log_if(LOGMASK_OP | LOGMASK_OP_OPT, "Restarting code generation with long jumps to labels\n");
            } else {
                log_if(LOGMASK_OP | LOGMASK_OP_OPT, "Restarting code generation with long jumps to %u labels\n",
                       unsigned(request->far_labels.ids.size()));
            }
            continue;
        }
        assert(request->max_insns > 1);
        request->max_insns /= 2;
        log_if(LOGMASK_OP | LOGMASK_OP_OPT,
               "Restarting code generation with smaller translation block (max %d insns)\n", request->max_insns);
    }
}

/// Returns the end of the data, or null when the cold chunk is full. A row always fits above the high-water mark.
uint8_t* append_restore_data(const TranslationBlock* tb) {
    RestoreWriter writer(static_cast<uint8_t*>(tcg_splitwx_to_rw(tb->cold_code + tb->cold_size)));
    for (unsigned i = 0; i < tb->icount; i++) {
        writer.append({std::to_array(tcg_ctx->gen_insn_data[i]), tcg_ctx->gen_insn_end_off[i]});
        if (writer.end() > tcg_ctx->cold_gen_highwater) {
            return nullptr;
        }
    }
    return writer.end();
}

void log_host_code(FILE* out, const TranslationBlock* tb) {
    const uint8_t* cold_end = tb->cold_code + tb->cold_size;
    const auto* data =
        tcg_ctx->data_gen_ptr ? static_cast<const uint8_t*>(tcg_splitwx_to_rx(tcg_ctx->data_gen_ptr)) : cold_end;

    fprintf(out, "OUT: [size=%d]\n", int(tb->host_size + tb->cold_size));
    if (tb->landing) {
        fprintf(out, "  -- landing\n");
        disas(out, tb->landing, TB_LANDING_SIZE);
    }
    const uint8_t* done = tb->host_code;
    for (unsigned i = 0; i < tb->icount; i++) {
        const uint8_t* insn_end = tb->host_code + tcg_ctx->gen_insn_end_off[i];
        if (i == 0) {
            fprintf(out, "  -- guest addr 0x%016lx + tb prologue\n", tcg_ctx->gen_insn_data[i][0]);
        } else if (insn_end > done) {
            fprintf(out, "  -- guest addr 0x%016lx\n", tcg_ctx->gen_insn_data[i][0]);
        }
        disas(out, done, insn_end - done);
        done = insn_end;
    }
    // What follows the last instruction's code on the main line, then the cold code, apart from it.
    const uint8_t* main_end = tb->host_code + tb->host_size;
    if (done < main_end || tb->cold_code < data) {
        fprintf(out, "  -- tb slow paths + alignment\n");
        if (done < main_end) {
            disas(out, done, main_end - done);
        }
        if (tb->cold_code < data) {
            disas(out, tb->cold_code, data - tb->cold_code);
        }
    }
    if (data < cold_end) {
        fprintf(out, "  data: [size=%d]\n", int(cold_end - data));
        for (; data + sizeof(uint64_t) <= cold_end; data += sizeof(uint64_t)) {
            fprintf(out, "0x%08lx:  .quad  0x%016lx\n", reinterpret_cast<uintptr_t>(data), load_le<uint64_t>(data));
        }
    }
    fprintf(out, "\n");
}

TranslationBlock* generate_block(CPU* cpu, BlockRequest request) {
    for (;;) {
        TranslationBlock* tb = allocate_block(cpu, request);
        request.code_start = static_cast<uint8_t*>(tcg_splitwx_to_rw(tb->host_code));
        request.cold_start = reinterpret_cast<uint8_t*>(tb) + tb_record_size(request.cflags);
        if (!compile_block(cpu, tb, &request)) {
            continue;
        }
        if (uint8_t* end = append_restore_data(tb)) {
            uint8_t* main_end = static_cast<uint8_t*>(tcg_splitwx_to_rw(tb->host_code + tb->host_size));
            tcg_ctx->code_gen_ptr.store(main_end, std::memory_order_relaxed);
            tcg_ctx->cold_gen_ptr.store(end + -reinterpret_cast<uintptr_t>(end) % CODE_ALIGN,
                                        std::memory_order_relaxed);
            return tb;
        }
        // A block whose record starts the cold chunk cannot have it any emptier: it must be smaller.
        if (reinterpret_cast<uint8_t*>(tb) == tcg_ctx->cold_chunk) {
            assert(request.max_insns > 1);
            request.max_insns /= 2;
        }
        tcg_ctx->cold_gen_ptr.store(tcg_ctx->cold_gen_highwater, std::memory_order_relaxed);
    }
}

TranslationBlock* publish_block(TranslationBlock* tb) {
    for (unsigned record = 0; record <= tb->part_count; record++) {
        TranslationBlock* jumps = tb_jump_record(tb, record);
        for (unsigned n = 0; n < TB_JMP_SLOTS; n++) {
            if (jumps->jmp_reset_offset[n] != TB_JMP_OFFSET_INVALID) {
                tb_reset_jump({jumps, n});
            }
        }
        for (unsigned n = 0; n < TB_RETURN_SLOTS; n++) {
            if (jumps->landing_insn_offset[n] != 0) {
                tb_reset_landing({jumps, n});
            }
        }
    }

    // First of all, so that a fault finds the block as soon as anyone can run it.
    tcg_tb_insert(tb);
    if (tb->page_addr[0] == TB_NO_PAGE) {
        return tb;
    }
    TranslationBlock* published = tb_link_page(tb);
    if (published != tb) {
        tcg_tb_remove(tb);
        tcg_ctx->code_gen_ptr.store(static_cast<uint8_t*>(tcg_splitwx_to_rw(tb_code_start(tb))),
                                    std::memory_order_relaxed);
        tcg_ctx->cold_gen_ptr.store(reinterpret_cast<uint8_t*>(tb), std::memory_order_relaxed);
    }
    return published;
}

/// Translates the block or region for `state`, as `variant` of it, and leaves it unpublished.
TranslationBlock* translate_block(CPU* cpu, const TbCpuState& state, uint32_t cflags, bool region, uint8_t variant) {
    const void* host_pc;
    const uint64_t ram_addr = get_page_addr_code_hostp(cpu->env_ptr, state.pc, &host_pc);
    if (ram_addr == TB_NO_PAGE) {
        // Nothing would tell us when this code changes, so it is good for one instruction, once.
        cflags = (cflags & ~CF_COUNT_MASK) | CF_LAST_IO | 1;
    }
    const int count = cflags & CF_COUNT_MASK;
    // Returns take their landing where the calls' predictions hold, in blocks that lookups find.
    constexpr uint32_t UNPREDICTED =
        CF_COUNT_MASK | CF_NO_GOTO_TB | CF_NO_GOTO_PTR | CF_SINGLE_STEP | CF_LAST_IO | CF_MEMI_ONLY | CF_NOIRQ;
    const auto may_be_returned_to = cpu->cc->tcg_ops->may_be_returned_to;
    const bool landing = ram_addr != TB_NO_PAGE && !(cflags & UNPREDICTED) && may_be_returned_to &&
                         may_be_returned_to(state.flags, state.pc, host_pc);
    TranslationBlock* tb = generate_block(
        cpu, {state, cflags, ram_addr, host_pc, count ? count : TB_MAX_INSNS, region, variant, true, {}, 0, landing});
    if (tb_entered_by_first_page(tb)) {
        tb->host_pc = static_cast<const uint8_t*>(host_pc);
    }

    if (log_enabled(LOGMASK_OUT_ASM) && log_addr_in_dfilter(state.pc)) {
        if (LogFile log{}) {
            log_host_code(log.get(), tb);
        }
    }
    return tb;
}

/// Translates and publishes until the code stays as it was read.
TranslationBlock* generate_and_publish(CPU* cpu, const TbCpuState& state, uint32_t cflags, bool region,
                                       uint8_t variant) {
    for (;;) {
        if (TranslationBlock* tb = publish_block(translate_block(cpu, state, cflags, region, variant))) {
            return tb;
        }
    }
}

/// Translates the code of `replaced` again, in its place.
TranslationBlock* generate_in_place(CPU* cpu, const TbCpuState& state, uint32_t cflags, TranslationBlock* replaced,
                                    bool region, uint8_t variant) {
    TranslationBlock* tb = translate_block(cpu, state, cflags, region, variant);
    // Out of the table first, so that the new block takes its place rather than finding it there.
    tb_phys_invalidate(replaced);
    if (TranslationBlock* published = publish_block(tb)) {
        return published;
    }
    return generate_and_publish(cpu, state, cflags, region, variant);
}

}  // namespace

TranslationBlock* tb_add_region_part(TranslationBlock* region) {
    assert(region->is_region);
    if (region->part_count + 1u >= TB_REGION_RECORDS) {
        return nullptr;
    }
    // One after another from the first, which lies just after the region's record, each with the record's marks.
    uint8_t* const space = tcg_ctx->cold_gen_ptr.load(std::memory_order_relaxed);
    const size_t size = tb_record_size(tb_cflags(region));
    static_assert(sizeof(TranslationBlock) % alignof(TranslationBlock) == 0);
    if (space + size > tcg_ctx->cold_gen_highwater) {
        return nullptr;
    }
    assert(!region->parts || space == reinterpret_cast<uint8_t*>(tb_region_part(region, region->part_count)));
    tcg_ctx->cold_gen_ptr.store(space + size, std::memory_order_relaxed);
    TranslationBlock* part = new (space) TranslationBlock{
        .flags2 = region->flags2,
        .flags = region->flags,
        .cflags = tb_cflags(region),
        .trace_state = region->trace_state,
        .host_code = region->host_code,
    };
    part->page_addr[0] = region->page_addr[0];
    part->page_addr[1] = region->page_addr[1];
    if (tb_cflags(region) & CF_PARALLEL) {
        new (tb_prediction_marks(part)) PredictionMarks{};
    }
    if (!region->parts) {
        region->parts = part;
    }
    region->part_count++;
    return part;
}

TranslationBlock* tb_gen_code(CPU* cpu, const TbCpuState& state, uint32_t cflags) {
    return generate_and_publish(cpu, state, cflags, false, 0);
}

TranslationBlock* tb_gen_region(CPU* cpu, const TbCpuState& state, uint32_t cflags, TranslationBlock* replaced) {
    return generate_in_place(cpu, state, cflags, replaced, true, replaced->variant);
}

TranslationBlock* tb_gen_variant(CPU* cpu, const TbCpuState& state, uint32_t cflags, TranslationBlock* replaced,
                                 uint8_t variant) {
    return generate_in_place(cpu, state, cflags, replaced, replaced->is_region, variant);
}

}  // namespace zova
