// Noting the places of a block that plugins could instrument, and adding the ops that they ask for.

#include "jit/plugins/instrument.h"

#include "jit/exec/cpu_state.h"
#include "jit/exec/probe.h"
#include "jit/exec/translator.h"
#include "jit/plugins/plugin.h"
#include "jit/tcg/context.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/op.h"
#include "jit/tcg/runtime.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

static_assert(TCG_PLUGIN_MEM_READ == PLUGIN_ACCESS_READ << PLUGIN_ACCESS_SHIFT &&
              TCG_PLUGIN_MEM_WRITE == PLUGIN_ACCESS_WRITE << PLUGIN_ACCESS_SHIFT);

// Never called: they lend their names and flags to the calls of a plugin's own functions.
void helper_plugin_vcpu_udata_cb(uint32_t, void*) {}
void helper_plugin_vcpu_mem_cb(uint32_t, uint32_t, uint64_t, void*) {}

/// A translator may drop the ops that it has emitted last, so a place is an op of its own that does nothing.
OpPlace mark_place() {
    tcg_gen_discard_i32(tcg_temp_new_i32());
    return tcg_last_op();
}

/// Makes the emitters put their ops at `place`, unless that has been dropped from the block.
bool emit_at(OpPlace place) {
    if (place->link.linked()) {
        tcg_set_insert_point(place);
    }
    return place->link.linked();
}

TCGv_i32 gen_vcpu_index(const CPU* cpu) {
    const TCGv_i32 index = tcg_temp_new_i32();
    tcg_gen_ld_i32(index, cpu_env, env_offset_of(cpu, &cpu->cpu_index));
    return index;
}

void gen_inline_add(const PluginDynCb& request) {
    const TCGv_ptr counter = tcg_constant_ptr(request.pointer);
    const TCGv_i64 value = tcg_temp_new_i64();
    tcg_gen_ld_i64(value, counter, 0);
    tcg_gen_addi_i64(value, value, request.addend);
    tcg_gen_st_i64(value, counter, 0);
    tcg_temp_free(value);
}

void inject_exec_requests(const CPU* cpu, OpPlace place, const PluginRequests& requests) {
    if (requests.empty() || !emit_at(place)) {
        return;
    }
    for (const PluginDynCb& request : requests) {
        if (request.function) {
            const TCGv_i32 index = gen_vcpu_index(cpu);
            tcg_gen_call(request.function, tcg_helper_info<helper_plugin_vcpu_udata_cb, TCG_CALL_NO_READ_GLOBALS>, 0,
                         {index.index, tcg_constant_ptr(request.pointer).index});
            tcg_temp_free(index);
        } else {
            gen_inline_add(request);
        }
    }
}

void inject_mem_requests(const CPU* cpu, const PluginMemAccess& access, const PluginRequests& requests) {
    if (!emit_at(access.place)) {
        return;
    }
    for (const PluginDynCb& request : requests) {
        if (!(request.access & (access.info >> PLUGIN_ACCESS_SHIFT))) {
            continue;
        }
        if (request.function) {
            const TCGv_i32 index = gen_vcpu_index(cpu);
            tcg_gen_call(request.function, tcg_helper_info<helper_plugin_vcpu_mem_cb, TCG_CALL_NO_READ_GLOBALS>, 0,
                         {index.index, tcg_constant_i32(access.info).index, access.addr.index,
                          tcg_constant_ptr(request.pointer).index});
            tcg_temp_free(index);
        } else {
            gen_inline_add(request);
        }
    }
}

void inject_helper_requests(const CPU* cpu, OpPlace place, const PluginRequests* requests) {
    if (emit_at(place)) {
        tcg_gen_st_ptr(tcg_constant_ptr(requests), cpu_env, env_offset_of(cpu, &cpu->plugin_mem_cbs));
    }
}

void inject_insn(const CPU* cpu, const PluginInsn& insn) {
    inject_exec_requests(cpu, insn.start, insn.exec_requests);
    if (insn.mem_requests.empty()) {
        return;
    }
    for (const PluginMemAccess& access : insn.accesses) {
        inject_mem_requests(cpu, access, insn.mem_requests);
    }
    if (insn.calls_helpers) {
        // A helper's accesses are not among the ops, so it is handed the requests for as long as the instruction lasts.
        inject_helper_requests(cpu, insn.start, plugin_keep_requests(insn.mem_requests));
        for (OpPlace end : insn.ends) {
            inject_helper_requests(cpu, end, nullptr);
        }
    }
}

/// Puts in what the plugins asked for, where translation left room for it.
void plugin_gen_inject(const CPU* cpu, const PluginTB& tb) {
    inject_exec_requests(cpu, tb.start, tb.exec_requests);
    for (const auto& insn : tb.insns) {
        inject_insn(cpu, *insn);
    }
    tcg_set_insert_point(nullptr);
}

/// Notes the guest access just emitted, which the plugins may want to see.
void plugin_gen_empty_mem_callback(TCGv addr, uint32_t info) {
    tcg_ctx->plugin_insn->accesses.push_back({mark_place(), addr, info});
}

const void* host_address_of(CPU* cpu, const DisasContextBase* base, uint64_t pc) {
    if (!base->host_addr[0]) {
        return nullptr;
    }
    if (((pc ^ base->pc_first) & TARGET_PAGE_MASK) == 0) {
        return base->host_addr[0] + (pc - base->pc_first);
    }
    const void* host;
    get_page_addr_code_hostp(cpu->env_ptr, pc, &host);
    return host;
}

}  // namespace

void plugin_gen_fill_runtime(TCGRuntime* runtime) {
    runtime->plugin_gen_empty_mem_callback = plugin_gen_empty_mem_callback;
    runtime->plugin_helper_call = [](const TCGHelperInfo& info) {
        // The check before the stores of a pair only looks their pages up: it makes no access of its own.
        if (&info != tcg_runtime.store_pair_probe) {
            tcg_ctx->plugin_insn->calls_helpers = true;
        }
    };
    runtime->plugin_gen_clear_mem_callbacks = plugin_gen_insn_end;
}

bool plugin_gen_tb_start(CPU* cpu, const DisasContextBase* base, bool mem_only) {
    if (!(cpu->plugin_mask & (1 << PLUGIN_EV_VCPU_TB_TRANS))) [[likely]] {
        return false;
    }
    if (!tcg_ctx->plugin_tb) {
        tcg_ctx->plugin_tb = new PluginTB;
    }
    const OpPlace start = mark_place();
    *tcg_ctx->plugin_tb = {.vaddr = base->pc_first, .mem_only = mem_only, .start = start};
    return true;
}

void plugin_gen_insn_start(CPU* cpu, const DisasContextBase* base) {
    PluginTB* tb = tcg_ctx->plugin_tb;
    PluginInsn* insn = tb->insns.emplace_back(std::make_unique<PluginInsn>()).get();
    insn->vaddr = base->pc_next;
    insn->haddr = host_address_of(cpu, base, base->pc_next);
    insn->mem_only = tb->mem_only;
    insn->start = mark_place();
    tcg_ctx->plugin_insn = insn;
}

void plugin_insn_append(uint64_t pc, const void* bytes, size_t size) {
    PluginInsn* insn = tcg_ctx->plugin_insn;
    const uint64_t offset = pc - insn->vaddr;
    assert(offset <= insn->bytes.size());
    insn->bytes.resize(offset);
    insn->bytes.insert(insn->bytes.end(), static_cast<const uint8_t*>(bytes),
                       static_cast<const uint8_t*>(bytes) + size);
}

void plugin_gen_insn_end() { tcg_ctx->plugin_insn->ends.push_back(mark_place()); }

void plugin_gen_tb_end(CPU* cpu) {
    PluginTB* tb = tcg_ctx->plugin_tb;
    tcg_ctx->plugin_insn = nullptr;
    zova_plugin_tb_trans_cb(tb);
    plugin_gen_inject(cpu, *tb);
}

}  // namespace zova
