// The expression evaluator of the human monitor, and its current CPU.

#include "control/monitor/hmp_expr.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/zom/object.h"
#include "control/monitor/hmp_monitor.h"
#include "control/monitor/monitor.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

/// Lines can be megabytes long, so parentheses and unary operators nest only this deep.
constexpr int MAX_NESTING = 256;

class Evaluator {
public:
    Evaluator(Monitor* mon, const char* position) : mon_(mon), pos_(position) {}

    /// False once an error has been printed.
    bool sum(int64_t* value);
    const char* position() const { return pos_; }

private:
    bool fail(const char* message) {
        monitor_print_fmt(mon_, "%s\n", message);
        return false;
    }
    void skip_blanks() {
        while (isspace(static_cast<unsigned char>(*pos_))) {
            ++pos_;
        }
    }
    bool unary(int64_t* value);
    bool product(int64_t* value);
    bool bitwise(int64_t* value);

    Monitor* mon_;
    const char* pos_;
    int depth_ = 0;
};

bool Evaluator::unary(int64_t* value) {
    if (++depth_ > MAX_NESTING) {
        return fail("expression too deeply nested");
    }
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{depth_};

    switch (*pos_) {
    case '+': ++pos_; return unary(value);
    case '-':
        ++pos_;
        if (!unary(value)) {
            return false;
        }
        *value = int64_t(0 - uint64_t(*value));
        return true;
    case '~':
        ++pos_;
        if (!unary(value)) {
            return false;
        }
        *value = ~*value;
        return true;
    case '(':
        ++pos_;
        if (!sum(value)) {
            return false;
        }
        if (*pos_ != ')') {
            return fail("')' expected");
        }
        ++pos_;
        break;
    case '\'':
        ++pos_;
        if (*pos_ == '\0') {
            return fail("character constant expected");
        }
        *value = int8_t(*pos_);
        ++pos_;
        if (*pos_ != '\'') {
            return fail("missing terminating ' character");
        }
        ++pos_;
        break;
    case '$': {
        ++pos_;
        std::string name;
        while (isalnum(static_cast<unsigned char>(*pos_)) || *pos_ == '_' || *pos_ == '.') {
            if (name.size() < 127) {
                name += *pos_;
            }
            ++pos_;
        }
        if (hmp_lookup_register(mon_, value, name.c_str()) < 0) {
            return fail("unknown register");
        }
        break;
    }
    case '\0': return fail("unexpected end of expression");
    default: {
        errno = 0;
        char* end = nullptr;
        const unsigned long long number = strtoull(pos_, &end, 0);
        if (errno == ERANGE) {
            return fail("number too large");
        }
        if (end == pos_) {
            monitor_print_fmt(mon_, "invalid char '%c' in expression\n", *pos_);
            return false;
        }
        // strtoull accepts a sign and leading blanks, which the grammar has already dealt with.
        if (*pos_ == '-' || *pos_ == '+' || isspace(static_cast<unsigned char>(*pos_))) {
            monitor_print_fmt(mon_, "invalid char '%c' in expression\n", *pos_);
            return false;
        }
        *value = int64_t(uint64_t(number));
        pos_ = end;
        break;
    }
    }
    skip_blanks();
    return true;
}

bool Evaluator::product(int64_t* value) {
    if (!unary(value)) {
        return false;
    }
    for (;;) {
        const char op = *pos_;
        if (op != '*' && op != '/' && op != '%') {
            return true;
        }
        ++pos_;
        skip_blanks();
        int64_t right = 0;
        if (!unary(&right)) {
            return false;
        }
        if (op == '*') {
            *value = int64_t(uint64_t(*value) * uint64_t(right));
        } else if (right == 0) {
            return fail("division by zero");
        } else if (right == -1) {
            // The most negative value divided by -1 wraps instead of trapping.
            *value = op == '/' ? int64_t(0 - uint64_t(*value)) : 0;
        } else {
            *value = op == '/' ? *value / right : *value % right;
        }
    }
}

bool Evaluator::bitwise(int64_t* value) {
    if (!product(value)) {
        return false;
    }
    for (;;) {
        const char op = *pos_;
        if (op != '&' && op != '|' && op != '^') {
            return true;
        }
        ++pos_;
        skip_blanks();
        int64_t right = 0;
        if (!product(&right)) {
            return false;
        }
        *value = op == '&' ? *value & right : op == '|' ? *value | right : *value ^ right;
    }
}

bool Evaluator::sum(int64_t* value) {
    if (!bitwise(value)) {
        return false;
    }
    for (;;) {
        const char op = *pos_;
        if (op != '+' && op != '-') {
            return true;
        }
        ++pos_;
        skip_blanks();
        int64_t right = 0;
        if (!bitwise(&right)) {
            return false;
        }
        *value = int64_t(op == '+' ? uint64_t(*value) + uint64_t(right) : uint64_t(*value) - uint64_t(right));
    }
}

}  // namespace

int hmp_eval_expression(Monitor* mon, int64_t* value, const char** position) {
    while (isspace(static_cast<unsigned char>(**position))) {
        ++*position;
    }
    Evaluator evaluator(mon, *position);
    const bool ok = evaluator.sum(value);
    *position = evaluator.position();
    return ok ? 0 : -1;
}

const MonitorRegDef* monitor_target_defs_stub() {
    // The ARM CPUs offer no register table to the monitor.
    return nullptr;
}

int monitor_target_def_lookup_stub(CPU*, const char*, uint64_t*) { return -1; }

int hmp_lookup_register(Monitor* mon, int64_t* value, const char* name) {
    const MonitorRegDef* defs = monitor_target_defs_stub();
    CPU* cpu = mon_get_cpu_sync(mon, true);
    if (!cpu || !defs) {
        return -1;
    }
    for (const MonitorRegDef* def = defs; def->reg_name; ++def) {
        if (!hmp_name_matches(name, def->reg_name)) {
            continue;
        }
        if (def->read_value) {
            *value = def->read_value(mon, def, def->state_offset);
            return 0;
        }
        const auto* state = reinterpret_cast<const uint8_t*>(mon_get_cpu_sync(mon, true)->env_ptr);
        if (def->width_kind == 0) {
            int64_t wide = 0;
            memcpy(&wide, state + def->state_offset, sizeof wide);
            *value = wide;
        } else if (def->width_kind == 1) {
            int32_t narrow = 0;
            memcpy(&narrow, state + def->state_offset, sizeof narrow);
            *value = narrow;
        } else {
            *value = 0;
        }
        return 0;
    }
    uint64_t found = 0;
    if (monitor_target_def_lookup_stub(cpu, name, &found) < 0) {
        return -1;
    }
    *value = int64_t(found);
    return 0;
}

int monitor_select_cpu(Monitor* mon, int cpu_index) {
    CPU* cpu = zova_get_cpu(cpu_index);
    if (!cpu) {
        return -1;
    }
    mon->cpu_path = object_get_canonical_path(cpu);
    return 0;
}

CPU* mon_get_cpu_sync(Monitor* mon, bool synchronize) {
    CPU* cpu = nullptr;
    if (!mon->cpu_path.empty()) {
        cpu = static_cast<CPU*>(object_resolve_path_type(mon->cpu_path, TYPE_CPU));
        if (!cpu) {
            mon->cpu_path.clear();
        }
    }
    if (!cpu) {
        cpu = first_cpu();
        if (!cpu) {
            return nullptr;
        }
        monitor_select_cpu(mon, cpu->cpu_index);
    }
    if (synchronize) {
        cpu_sync_state(cpu);
    }
    return cpu;
}

int monitor_cpu_index(Monitor* mon) {
    CPU* cpu = mon_get_cpu_sync(mon, false);
    return cpu ? cpu->cpu_index : -1;
}

CPU* monitor_current_cpu(Monitor* mon) { return mon_get_cpu_sync(mon, true); }

ARMCPUState* monitor_current_cpu_state(Monitor* mon) {
    CPU* cpu = monitor_current_cpu(mon);
    return cpu ? cpu->env_ptr : nullptr;
}

}  // namespace zova
