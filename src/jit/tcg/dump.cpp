// The text of the op dump.

#include "jit/tcg/dump.h"

#include <vector>

#include "base/util/format.h"
#include "jit/tcg/context.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/op.h"
#include "jit/tcg/x86_64/target.h"
#include "machine/memory/memop.h"

namespace zova {
namespace {

using enum TCGOpcode;

constexpr size_t LIVENESS_COLUMN = 40;
constexpr char NO_PROFILER[] = "[TCG profiler not compiled]\n";

std::string hex(uint64_t value) { return string_printf("$0x%lx", value); }

std::string tcg_get_arg_str(const TCGContext* s, TCGTempIdx index) {
    const TCGTemp& temp = s->temps[index];
    if (temp.kind == TEMP_NORMAL) {
        return string_printf("tmp%d", index - s->nb_globals);
    }
    if (temp.kind != TEMP_CONST) {
        return temp.name;
    }
    if (temp.type > TCG_TYPE_I64) {
        return string_printf("v%d$0x%lx", 8 * tcg_type_size(temp.type), temp.val);
    }
    return hex(temp.type == TCG_TYPE_I32 ? uint32_t(temp.val) : temp.val);
}

std::string cond_text(uint64_t cond) {
    constexpr const char* NAMES[] = {"never", "always", "lt", "ge", "ltu", "geu", "tsteq",
                                     "tstne", "eq",     "ne", "le", "gt",  "leu", "gtu"};
    return cond < std::size(NAMES) && NAMES[cond] ? NAMES[cond] : hex(cond);
}

std::string bswap_flags_text(uint64_t flags) {
    constexpr const char* NAMES[] = {"", "iz", "oz", "iz,oz", "os", "iz,os"};
    return flags < std::size(NAMES) ? NAMES[flags] : hex(flags);
}

std::string memop_idx_text(MemOpIdx oi) {
    constexpr const char* ALIGNMENTS[] = {"", "al2+", "al4+", "al8+", "al16+", "al32+", "al64+", "al+"};
    constexpr struct {
        MemOp memop;
        const char* name;
    } ACCESSES[] = {
        {MO_UB, "ub"},           {MO_SB, "sb"},     {MO_LEUW, "leuw"},       {MO_SW, "lesw"},
        {MO_LEUL, "leul"},       {MO_SL, "lesl"},   {MO_LEUQ, "leq"},        {MO_BEUW, "beuw"},
        {MO_BE | MO_SW, "besw"}, {MO_BEUL, "beul"}, {MO_BE | MO_SL, "besl"}, {MO_BEUQ, "beq"},
    };
    const MemOp memop = get_memop(oi);
    for (const auto& access : ACCESSES) {
        if (access.memop == (memop & ~MO_AMASK)) {
            return string_printf("%s%s,%u", ALIGNMENTS[memop >> MO_ASHIFT], access.name, get_mmuidx(oi));
        }
    }
    return string_printf("$0x%x,%u", memop, get_mmuidx(oi));
}

std::string constant_text(const TCGOp& op, unsigned i) {
    const uint64_t value = op.consts[i];
    // clang-format off
    switch (op.opc) {
    case brcond:
        if (i == 0) {
            return cond_text(value);
        }
        [[fallthrough]];
    case set_label: case br:                                   return string_printf("$L%d", op.label()->id);
    case float_flags_branch: case countdown_branch: case request_branch: case return_branch:     return i == 0 ? string_printf("$L%d", op.label()->id) : hex(value);
    case page_guard_branch: return i == 0 ? string_printf("$L%d", op.label()->id) : i == 1 ? (value & PAGE_GUARD_MARK ? string_printf("mark,%d", int32_t(uint32_t(value))) : string_printf("mmu%d,%d%s", int(value & 0xff), int((value & ~PAGE_GUARD_REMARK) >> 8) - 1, value & PAGE_GUARD_REMARK ? ",remark" : "")) : hex(value);
    case setcond: case negsetcond: case movcond: case cmp_vec: case cmpsel_vec: return cond_text(value);
    case bswap16: case bswap32: case bswap64:                  return bswap_flags_text(value);
    case zova_ld: case zova_st:
    case zova_ld_pair: case zova_st_pair:
    case zova_ld_kept: case zova_st_kept:
    case zova_ld_pair_kept: case zova_st_pair_kept:            return i == 0 ? memop_idx_text(value) : hex(value);
    case zova_page_addend: case zova_page_addend_after:
        if (i == 2) {
            const PageAddendSpan span = page_addend_span(value);
            return span.offset ? string_printf("$0x%x@%+d", span.bytes, span.offset) : hex(span.bytes);
        }
        return i == 0 ? memop_idx_text(value) : hex(value);
    default:                                                   return hex(value);
    }
    // clang-format on
}

bool is_host_access(const TCGOp& op) { return op.opc == ld || op.opc == st; }

std::string op_name(const TCGOp& op) {
    const TCGOpDef& def = tcg_op_def(op.opc);
    std::string name = def.name;
    if (const auto memop = MemOp(op.consts[1]); is_host_access(op) && memop_size(memop) < tcg_type_size(op.type)) {
        name += std::to_string(8 * memop_size(memop)) + (op.opc == st ? "" : memop & MO_SIGN ? "s" : "u");
    }
    if (def.flags & TCG_OPF_TYPED) {
        // A guest load into a vector register is of a vector type.
        name += op.type == TCG_TYPE_I32 ? "_i32" : op.type == TCG_TYPE_I64 ? "_i64" : "_vec";
    }
    return name;
}

std::string op_text(const TCGContext* s, const TCGOp& op) {
    if (op.opc == insn_start) {
        return string_printf("\n ---- %016lx %016lx %016lx", op.consts[0], op.consts[1], op.consts[2]);
    }

    const TCGOpDef& def = tcg_op_def(op.opc);
    std::vector<std::string> fields;
    if (op.opc == call) {
        const auto* func = reinterpret_cast<const void*>(op.consts[0]);
        fields.push_back(func == op.helper().func() ? std::string(tcg_helper_name(op.helper()))
                                                    : string_printf("plugin(%p)", func));
        fields.push_back(string_printf("$0x%x,$%d", op.helper().flags, op.nb_oargs));
    } else if (def.flags & TCG_OPF_VECTOR) {
        fields.push_back(string_printf("v%d,e%d", 8 * tcg_type_size(op.type), 8 << op.vece));
    }
    for (unsigned i = 0; i < op.nb_args(); i++) {
        fields.push_back(tcg_get_arg_str(s, op.args[i]));
    }
    // A call's constants and the size of a host access have been told already.
    for (unsigned i = 0; op.opc != call && i < def.nb_cargs - unsigned{is_host_access(op)}; i++) {
        fields.push_back(constant_text(op, i));
    }

    std::string text = " " + op_name(op) + " ";
    for (const std::string& field : fields) {
        text += (&field == fields.data() ? "" : ",") + field;
    }
    return text;
}

std::string argument_list(const char* title, unsigned args) {
    std::string text = args ? title : "";
    for (; args != 0; args &= args - 1) {
        text += string_printf(" %d", __builtin_ctz(args));
    }
    return text;
}

std::string liveness_text(const TCGOp& op, bool with_prefs) {
    std::string text = argument_list("  sync:", op.sync_args) + argument_list("  dead:", op.dead_args);
    for (unsigned i = 0; with_prefs && i < op.nb_oargs; i++) {
        const TCGRegSet pref = op.output_pref[i];
        text += i == 0 ? "  pref=" : ",";
        text += pref == 0 ? "none" : pref == tcg_target_available_regs(op.type) ? "all" : string_printf("0x%x", pref);
    }
    return text;
}

}  // namespace

std::string_view tcg_helper_name(const TCGHelperInfo& info) {
    // The compiler writes "... [with auto F = zova::helper_name<arguments>]".
    std::string_view name = info.signature();
    name.remove_prefix(name.find("= ") + 2);
    name.remove_suffix(1);
    if (const size_t scope = name.substr(0, name.find('<')).rfind("::"); scope != name.npos) {
        name.remove_prefix(scope + 2);
    }
    for (std::string_view prefix : {"&", "helper_"}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
        }
    }
    return name;
}

void tcg_dump_ops(const TCGContext* s, FILE* out, bool with_prefs) {
    for (const TCGOp* op : s->ops) {
        std::string line = op_text(s, *op);
        const std::string liveness = liveness_text(*op, with_prefs);
        if (!liveness.empty() && line.size() < LIVENESS_COLUMN) {
            line.resize(LIVENESS_COLUMN, ' ');
        }
        fprintf(out, "%s%s\n", line.c_str(), liveness.c_str());
    }
}

void tcg_dump_info(std::string& text) { text += NO_PROFILER; }

void tcg_dump_op_count(std::string& text) { text += NO_PROFILER; }

}  // namespace zova
