// Contexts, and the temporaries, labels and ops that one holds during a translation.

#include "jit/tcg/context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/util/assertions.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {

constinit thread_local TCGContext* tcg_ctx = nullptr;
constinit TCGRuntime tcg_runtime;
constinit TCGCpuFields tcg_cpu_fields;

namespace {

constinit TCGContext* tcg_init_ctx = nullptr;
// Records join before main() runs, one at a time, and the list is read-only afterwards.
constinit const TCGHelperRegistration* helper_registry = nullptr;
constinit std::atomic<bool> init_ctx_copied = false;

TCGTempIdx global_alloc(TCGContext* s, TCGType type, TCGTempKind kind, const char* name) {
    assert(s == tcg_init_ctx && !init_ctx_copied && s->nb_temps == s->nb_globals);
    const TCGTempIdx index = tcg_temp_alloc(s, type, kind);
    s->temps[index].name = name;
    s->nb_globals++;
    return index;
}

}  // namespace

TCGHelperRegistration::TCGHelperRegistration(const TCGHelperInfo& info) : info(info), next(helper_registry) {
    helper_registry = this;
}

const TCGHelperRegistration* tcg_helper_registry() { return helper_registry; }

void tcg_abort(const char* file, int line) {
    fprintf(stderr, "%s:%d: tcg fatal error\n", file, line);
    abort();
}

void tcg_raise_block_too_large(TCGContext* s) { siglongjmp(s->jmp_trans, TCG_BLOCK_TOO_LARGE); }

void tcg_init(size_t buffer_size, int split_wx, unsigned max_threads) {
    host_features = host_features_probe();

    TCGContext* s = tcg_ctx = tcg_init_ctx = new TCGContext();
    s->nb_globals = s->nb_temps = 1;
    const TCGTempIdx env = global_alloc(s, TCG_TYPE_PTR, TEMP_FIXED, "env");
    assert(env == cpu_env.index);

    tcg_region_init(buffer_size, split_wx, max_threads);
}

void tcg_register_thread() {
    init_ctx_copied = true;
    auto* s = new TCGContext();
    s->nb_globals = s->nb_temps = tcg_init_ctx->nb_globals;
    s->nb_indirects = tcg_init_ctx->nb_indirects;
    s->memory_globals = tcg_init_ctx->memory_globals;
    s->storable_globals = tcg_init_ctx->storable_globals;
    std::copy_n(tcg_init_ctx->temps, s->nb_globals, s->temps);
    tcg_region_register(s);
    tcg_ctx = s;
}

void tcg_func_start(TCGContext* s) {
    s->pool.reset();
    new (&s->ops) TCGOpList;  // The old ops have gone with the pool.
    s->insert_point = nullptr;
    s->nb_ops = 0;
    s->nb_labels = 0;
    s->exitreq_label = s->after_exit_test = s->loop_head = nullptr;
    s->region = false;
    s->near_jumps = false;
    s->far_labels = nullptr;
    s->near_jump_missed = false;
    s->missed_labels = {};

    s->nb_temps = s->nb_globals;
    std::fill_n(s->free_temps, TCG_TYPE_COUNT, TCGTempSet{});
    s->insn_temps = {};
    s->in_insn = false;
    std::fill(std::begin(s->const_table), std::end(s->const_table), 0);
}

TCGTempIdx tcg_temp_alloc(TCGContext* s, TCGType type, TCGTempKind kind) {
    if (s->nb_temps == TCG_MAX_TEMPS) {
        tcg_raise_block_too_large(s);
    }
    s->temps[s->nb_temps] = {.type = type, .kind = kind};
    return s->nb_temps++;
}

TCGTempIdx tcg_global_mem_new_internal(TCGType type, TCGv_ptr base, intptr_t offset, const char* name) {
    TCGContext* s = tcg_ctx;
    if (base != cpu_env) {
        assert(s->temps[base.index].kind == TEMP_GLOBAL && s->temps[base.index].mem_base == cpu_env.index);
        s->nb_indirects++;
    }
    const TCGTempIdx index = global_alloc(s, type, TEMP_GLOBAL, name);
    s->temps[index].mem_base = base.index;
    s->temps[index].mem_offset = offset;
    s->memory_globals.set(index);
    if (base == cpu_env && (type == TCG_TYPE_I32 || type == TCG_TYPE_I64)) {
        s->storable_globals.set(index);
    }
    return index;
}

TCGTempIdx tcg_temp_new_internal(TCGType type) {
    TCGContext* s = tcg_ctx;
    TCGTempIdx index = s->free_temps[type].take_first();
    if (index == 0) {
        index = tcg_temp_alloc(s, type, TEMP_NORMAL);
    }
    if (s->in_insn) {
        s->insn_temps.set(index);
    }
    return index;
}

TCGv_i64 tcg_temp_new_lasting_i64() {
    const TCGTempIdx index = tcg_temp_new_internal(TCG_TYPE_I64);
    tcg_ctx->insn_temps.reset(index);
    return {index};
}

TCGv_vec tcg_temp_new_lasting_vec(TCGType type) {
    const TCGTempIdx index = tcg_temp_new_internal(type);
    tcg_ctx->insn_temps.reset(index);
    return {index};
}

void tcg_temp_free_internal(TCGTempIdx index) {
    TCGContext* s = tcg_ctx;
    const TCGTemp& temp = s->temps[index];
    if (temp.kind != TEMP_CONST) {
        assert(index != 0 && temp.kind == TEMP_NORMAL);
        s->insn_temps.reset(index);
        s->free_temps[temp.type].set(index);
    }
}

void tcg_temps_begin_insn(TCGContext* s) {
    s->insn_temps.for_each([s](TCGTempIdx index) { s->free_temps[s->temps[index].type].set(index); });
    s->insn_temps = {};
    s->in_insn = true;
}

TCGType tcg_vec_type(TCGv_vec value) { return tcg_ctx->temps[value.index].type; }

TCGTempIdx tcg_constant_internal(TCGType type, int64_t value) {
    constexpr uint64_t GOLDEN_RATIO = 0x9e3779b97f4a7c15;
    constexpr unsigned SLOTS = std::extent_v<decltype(TCGContext::const_table)>;
    TCGContext* s = tcg_ctx;

    // The table has more slots than there can be temporaries, so the search ends.
    for (unsigned slot = (value * GOLDEN_RATIO >> 48) + type;; slot++) {
        TCGTempIdx& index = s->const_table[slot % SLOTS];
        if (index == 0) {
            index = tcg_temp_alloc(s, type, TEMP_CONST);
            s->temps[index].val = value;
            return index;
        }
        if (s->temps[index].val == value && s->temps[index].type == type) {
            return index;
        }
    }
}

TCGLabel* gen_new_label() {
    TCGContext* s = tcg_ctx;
    auto* label = s->pool.make<TCGLabel>();
    label->id = s->nb_labels++;
    return label;
}

TCGOp* tcg_op_insert_before(TCGContext* s, TCGOp* position, TCGOpcode opc, TCGType type) {
    auto* op = s->pool.make<TCGOp>();
    tcg_op_change(op, opc);
    op->type = type;
    op->vece = 0;
    op->sync_args = 0;
    op->dead_args = 0;
    s->ops.insert_before(position, op);
    s->nb_ops++;
    return op;
}

TCGOp* tcg_emit_op(TCGOpcode opc, TCGType type) {
    TCGContext* s = tcg_ctx;
    return tcg_op_insert_before(s, s->insert_point, opc, type);
}

void tcg_op_remove(TCGContext* s, TCGOp* op) {
    if (op->opc == TCGOpcode::br || op->opc == TCGOpcode::brcond || op->opc == TCGOpcode::float_flags_branch ||
        op->opc == TCGOpcode::countdown_branch || op->opc == TCGOpcode::request_branch ||
        op->opc == TCGOpcode::return_branch || op->opc == TCGOpcode::page_guard_branch) {
        op->label()->refs--;
    }
    s->ops.remove(op);
    s->nb_ops--;
}

void tcg_remove_ops_after(TCGOp* op) {
    TCGContext* s = tcg_ctx;
    while (s->ops.back() != op) {
        tcg_op_remove(s, s->ops.back());
    }
}

void tcg_set_insert_point(TCGOp* position) {
    TCGContext* s = tcg_ctx;
    if (s->in_insn) {
        // Whatever the translator used may be live anywhere. What insertions themselves free can be used again.
        std::fill_n(s->free_temps, TCG_TYPE_COUNT, TCGTempSet{});
        s->insn_temps = {};
        s->in_insn = false;
    }
    s->insert_point = position;
}

void tcg_gen_call(const void* func, const TCGHelperInfo& info, TCGTempIdx result,
                  std::initializer_list<TCGTempIdx> args) {
    static_assert(TCG_MAX_CALL_ARGS < TCGOp::MAX_TEMPS);
    assert(args.size() <= TCG_MAX_CALL_ARGS);
    if (tcg_ctx->plugin_insn) {
        tcg_runtime.plugin_helper_call(info);
    }

    TCGOp* op = tcg_gen_op(TCGOpcode::call, TCG_TYPE_I32, {result}, {uintptr_t(func), uintptr_t(&info)});
    op->nb_oargs = result != 0;
    op->nb_iargs = args.size();
    std::copy(args.begin(), args.end(), &op->input(0));
}

}  // namespace zova
