// The passes from a translator's ops to host code, and the log's view between them.

#include "base/util/log.h"
#include "jit/tcg/context.h"
#include "jit/tcg/dump.h"
#include "jit/tcg/internal.h"

namespace zova {
namespace {

void log_ops(const TCGContext* s, LogItem item, uint64_t pc, const char* title) {
    if (!log_enabled(item) || !log_addr_in_dfilter(pc)) {
        return;
    }
    if (LogFile log{}) {
        fputs(title, log.get());
        tcg_dump_ops(s, log.get(), item == LOGMASK_OP_OPT);
        fputc('\n', log.get());
    }
}

}  // namespace

int tcg_gen_code(TCGContext* s, TranslationBlock* tb, uint64_t pc_start) {
    log_ops(s, LOGMASK_OP, pc_start, "OP:\n");
    tcg_optimize(s);
    tcg_remove_unreachable(s);
    tcg_analyze_liveness(s);
    if (s->nb_indirects > 0) {
        log_ops(s, LOGMASK_OP_IND, pc_start, "OP before indirect lowering:\n");
        if (tcg_lower_indirect_globals(s)) {
            tcg_analyze_liveness(s);
        }
    }
    log_ops(s, LOGMASK_OP_OPT, pc_start, "OP after optimization and liveness analysis:\n");
    return tcg_emit_code(s, tb);
}

}  // namespace zova
