// The human monitor's interpreter: finding a command's row, parsing its arguments and running its handler.

#include "control/monitor/hmp_monitor.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/hmp/monitor_fds.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/numbers.h"
#include "base/util/scope_guard.h"
#include "base/util/wipe.h"
#include "base/zapi/redact.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zobject.h"
#include "control/monitor/hmp_expr.h"
#include "control/monitor/zmp.h"
#include "machine/device/phase.h"
#include "schema/common.h"
#include "schema/misc.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(handle_hmp_command, "mon %p cmdline: %s");

/// The format and unit size of memory dumps, which every explicit format changes for all monitors.
constinit char default_fmt_format = 'x';
constinit int default_fmt_size = 4;

// The cast matters because isspace takes an unsigned char value or EOF, and a byte above 127 in a
// signed char would be negative.
bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Stops at the terminating zero as well, since that is not a blank, so a caller can test the
// result for end of line.
const char* skip_blanks(const char* p) {
    while (is_blank(*p)) {
        ++p;
    }
    return p;
}

void hmp_readline_print(Monitor* s, std::string_view text) { monitor_write_text(s, text); }

void hmp_readline_flush(Monitor* s) { monitor_flush_out(s); }

// Runs one finished line from the line editor. The suspend and the resume bracket the handler and
// must stay paired, or the monitor's suspend count would drift.
void hmp_line_entered(MonitorHmp* mon, const char* line) {
    monitor_suspend(mon);
    handle_hmp_command(mon, line);
    monitor_resume(mon);
}

// Resolves one word against the table, then calls itself for the next word while the row has
// subcommands and text remains. On success *position is left at the first argument, past the
// blanks. Null means no row: an empty line gives it silently, the other cases after a message. A
// group row named alone, with nothing after it, is returned itself.
const HmpCommand* hmp_find_command(Monitor* mon, const char* line, const char** position, HmpCommand* table) {
    const char* p = skip_blanks(*position);
    if (*p == '\0') {
        return nullptr;
    }
    const char* start = p;
    // The slash ends a name too, so "x/4xw" looks up "x" and leaves "/4xw" for the format
    // argument.
    while (*p && *p != '/' && !is_blank(*p)) {
        ++p;
    }
    // The lookup uses at most 255 characters of the word; p has still moved past the whole word.
    const std::string_view word(start, std::min<size_t>(size_t(p - start), 255));
    const HmpCommand* row = table;
    while (row->name && !hmp_name_matches(word, row->name)) {
        ++row;
    }
    // Measured from the start of the line and not of this word, so a message about a subcommand
    // shows the words before it as well.
    const int span = int(p - line);
    if (!row->name) {
        monitor_print_fmt(mon, "unknown command: '%.*s'\n", span, line);
        return nullptr;
    }
    if (!hmp_command_available(row)) {
        monitor_print_fmt(mon, "Command '%.*s' not available until machine initialization has completed.\n", span,
                          line);
        return nullptr;
    }
    p = skip_blanks(p);
    *position = p;
    if (row->subcommands && *p != '\0') {
        return hmp_find_command(mon, line, position, row->subcommands);
    }
    return row;
}

/// One item of an argument-type string.
struct ArgItem {
    // The name under which the value is put in the dictionary. For an 'O' item it is also the name
    // of the option group to look up.
    std::string key;
    std::string type;  ///< The letter and what follows it.
};

// Cuts at commas, then each item at its first colon: "path:F,size:o?" gives {path, F} and {size,
// o?}. An item without a colon gets an empty type, which hmp_parse_args refuses as unknown. An
// empty string gives no items; the pointer itself must not be null.
std::vector<ArgItem> split_arg_types(const char* arg_types) {
    std::vector<ArgItem> items;
    for (std::string_view rest = arg_types; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const size_t colon = item.find(':');
        items.push_back({std::string(item.substr(0, colon)),
                         colon == std::string_view::npos ? std::string() : std::string(item.substr(colon + 1))});
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return items;
}

/// The "/" argument. False after printing a message.
bool parse_format(Monitor* mon, const char** position, ZDict* args) {
    const char* p = skip_blanks(*position);
    int64_t count = 1;
    char format = '\0';
    int size = -1;
    if (*p == '/') {
        ++p;
        if (isdigit(static_cast<unsigned char>(*p))) {
            // The count starts from zero only when a digit is present; without digits it stays 1.
            // The limit below lets 9223372036854775807 through and refuses 9223372036854775808
            // before the multiplication can overflow.
            count = 0;
            while (isdigit(static_cast<unsigned char>(*p))) {
                // A count that overflows would become a wrong length further on.
                if (count > (INT64_MAX - (*p - '0')) / 10) {
                    monitor_print_fmt(mon, "invalid count in format\n");
                    return false;
                }
                count = count * 10 + (*p - '0');
                ++p;
            }
        }
        // When letters of the same kind repeat, the last one wins: "/xd" selects 'd'.
        for (; *p && !is_blank(*p); ++p) {
            switch (*p) {
            case 'c':
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x': format = *p; break;
            case 'b': size = 1; break;
            case 'h': size = 2; break;
            case 'w': size = 4; break;
            case 'g':
            case 'L': size = 8; break;
            default: monitor_print_fmt(mon, "invalid char in format: '%c'\n", *p); return false;
            }
        }
        if (!format) {
            format = default_fmt_format;
        }
        // Format 'i' has no default size: it keeps -1 unless a size letter was given, and it
        // leaves the remembered size alone for the next format that needs one.
        if (format != 'i') {
            if (size < 0) {
                size = default_fmt_size;
            }
            default_fmt_size = size;
        }
        default_fmt_format = format;
    } else {
        format = default_fmt_format;
        // A remembered 'i' must yield -1 here too, just as an explicit "/i" does.
        size = format == 'i' ? -1 : default_fmt_size;
    }
    zdict_put_integer(args, "count", count);
    zdict_put_integer(args, "format", format);
    zdict_put_integer(args, "size", size);
    *position = p;
    return true;
}

// Walks the row's argument types from left to right, consuming the line as it goes. A null result
// means refusal; a command without arguments gets an empty dictionary, so callers must test for
// null and not for emptiness. Optional arguments that are absent have no key at all. *position
// advances only on success.
Ref<ZDict> hmp_parse_args(Monitor* mon, const char** position, const HmpCommand* row) {
    Ref<ZDict> args = zdict_create();
    // An argument may be a password or the data of a secret.
    const ScopeGuard wipe_when_refused([&] { zobject_wipe_strings_when_freed(args.get()); });
    const char* p = *position;
    const std::vector<ArgItem> items = split_arg_types(row->arg_types);
    for (size_t index = 0; index < items.size(); ++index) {
        const ArgItem& item = items[index];
        const char letter = item.type.empty() ? '\0' : item.type[0];
        const char modifier = item.type.size() > 1 ? item.type[1] : '\0';
        const bool optional = modifier == '?';
        // These two kinds skip blanks themselves; a flag must also be able to put the position
        // back where it was.
        if (letter != '-' && letter != '/') {
            p = skip_blanks(p);
        }
        // Reached when the row's type string itself can't be used, whatever the user typed.
        const auto bad_type = [&] {
            monitor_print_fmt(mon, "%s: unknown type '%c'\n", row->name, letter);
            return Ref<ZDict>();
        };
        switch (letter) {
        case 's':
        case 'B':
        case 'F': {
            // An optional argument counts as absent only at the end of the line. If text remains,
            // it is taken for this item, so optional items belong after the required ones.
            if (optional && *p == '\0') {
                break;
            }
            std::string token;
            if (!hmp_get_token(&p, &token, mon)) {
                if (letter == 's') {
                    monitor_print_fmt(mon, "%s: string expected\n", row->name);
                } else if (letter == 'B') {
                    monitor_print_fmt(mon, "%s: block device name expected\n", row->name);
                } else {
                    monitor_print_fmt(mon, "%s: filename expected\n", row->name);
                }
                return {};
            }
            zdict_put_string(args.get(), item.key, token);
            // The dictionary has been given the value, so the local copy is wiped before its
            // memory is released.
            wipe_secret(token);
            break;
        }
        case 'S':
            if (optional && *p == '\0') {
                break;
            }
            if (*p == '\0') {
                monitor_print_fmt(mon, "%s: string expected\n", row->name);
                return {};
            }
            // Takes the rest of the line as it stands, with quotes, backslashes and inner blanks
            // unprocessed. Nothing is left for later items, so this kind belongs at the end of a
            // type string.
            zdict_put_string(args.get(), item.key, p);
            p += strlen(p);
            break;
        case 'O': {
            ZovaOptsGroup* group = zova_opts_list_lookup(item.key);
            // Only a group that accepts any option name is usable here, since the parsed options
            // are poured into the argument dictionary.
            if (!group || !opts_accepts_any(group)) {
                return bad_type();
            }
            // Options may be left out without a '?' in the type; the dictionary then gains
            // nothing.
            if (*p == '\0') {
                break;
            }
            std::string token;
            if (!hmp_get_token(&p, &token, mon)) {
                return {};
            }
            ZovaOpts* opts = zova_opts_parse_noisily(group, token, true);
            wipe_secret(token);
            if (!opts) {
                return {};
            }
            const UniqueOpts owned(opts);
            // The options go straight into the command's own dictionary beside the other
            // arguments, not into a nested one under item.key.
            zova_opts_to_dict(opts, args.get());
            break;
        }
        case 'i':
        case 'l':
        case 'M': {
            if (optional && *p == '\0') {
                break;
            }
            // With this modifier the value is introduced by a dot: ". 5" stores 5, while a line
            // that goes on without a dot leaves the key out and the text for the next item.
            if (modifier == '.') {
                if (*p != '.') {
                    break;
                }
                p = skip_blanks(p + 1);
            }
            int64_t value = 0;
            if (hmp_eval_expression(mon, &value, &p) < 0) {
                return {};
            }
            // Looks at the upper 32 bits as unsigned: 4294967295 passes and 4294967296 is refused.
            // A negative result is refused as well, because its upper bits are set.
            if (letter == 'i' && (uint64_t(value) >> 32) != 0) {
                monitor_print_fmt(mon, "'%s' has failed: ", row->name);
                monitor_print_fmt(mon, "integer is for 32-bit values\n");
                return {};
            }
            if (letter == 'M') {
                if (value < 0) {
                    monitor_print_fmt(mon, "enter a positive value\n");
                    return {};
                }
                // The byte count must fit, or the command would act on a much smaller value.
                if (value > (INT64_MAX >> 20)) {
                    monitor_print_fmt(mon, "value too large\n");
                    return {};
                }
                // The value is entered in mebibytes and stored in bytes: 512 becomes 536870912.
                // The check above caps the input at 8796093022207, the largest value whose shifted
                // result still fits.
                value <<= 20;
            }
            zdict_put_integer(args.get(), item.key, value);
            break;
        }
        case 'o': {
            if (optional && *p == '\0') {
                break;
            }
            uint64_t size = 0;
            const char* end = nullptr;
            // The parser yields an unsigned size, but the dictionary holds signed integers, so
            // anything above INT64_MAX would turn negative in the cast below.
            if (zova_strtosize_mib(p, &end, &size) < 0 || size > uint64_t(INT64_MAX)) {
                monitor_print_fmt(mon, "invalid size\n");
                return {};
            }
            zdict_put_integer(args.get(), item.key, int64_t(size));
            p = end;
            break;
        }
        case 'T': {
            if (optional && *p == '\0') {
                break;
            }
            char* end = nullptr;
            double value = strtod(p, &end);
            // strtod leaves end at the start when it converts nothing, which tells a missing
            // number from a typed 0.
            if (end == p) {
                monitor_print_fmt(mon, "Number expected\n");
                return {};
            }
            // strtod also accepts "inf" and "nan" and returns infinity on overflow, so these are
            // turned away before the value is scaled.
            if (!std::isfinite(value)) {
                monitor_print_fmt(mon, "Bad number\n");
                return {};
            }
            p = end;
            // Only two-letter suffixes ending in 's' scale the number: "10ms" becomes 0.01. A bare
            // "5" stays 5, and "5s" falls through to the unknown suffix message below.
            if (p[0] && p[1] == 's') {
                switch (p[0]) {
                case 'm':
                    value /= 1e3;
                    p += 2;
                    break;
                case 'u':
                    value /= 1e6;
                    p += 2;
                    break;
                case 'n':
                    value /= 1e9;
                    p += 2;
                    break;
                default: break;
                }
            }
            if (*p && !is_blank(*p)) {
                monitor_print_fmt(mon, "Unknown unit suffix\n");
                return {};
            }
            zdict_put_value(args.get(), item.key, znum_new_double(value));
            break;
        }
        case 'b': {
            const char* start = p;
            // The word runs to the next blank or unprintable character and must match in full, so
            // "only" is refused and not read as "on".
            while (isgraph(static_cast<unsigned char>(*p))) {
                ++p;
            }
            const std::string_view word(start, size_t(p - start));
            if (word != "on" && word != "off") {
                monitor_print_fmt(mon, "Expected 'on' or 'off'\n");
                return {};
            }
            zdict_put_bool(args.get(), item.key, word == "on");
            break;
        }
        // A flag that isn't given leaves its key out; one that is given stores true, or a string
        // when the type has an 's' after the flag letter. With types "-f" and "-n", the line "-n"
        // passes over the first item and is taken by the second. Flags are therefore accepted only
        // in the order of the type string.
        case '-': {
            const char flag = modifier;
            if (!flag) {
                return bad_type();
            }
            const bool with_value = item.type.size() > 2 && item.type[2] == 's';
            const char* remembered = p;
            p = skip_blanks(p);
            if (*p != '-') {
                break;
            }
            const char given = p[1];
            if (given == flag) {
                p += 2;
                if (with_value) {
                    p = skip_blanks(p);
                    std::string token;
                    if (!hmp_get_token(&p, &token, mon)) {
                        monitor_print_fmt(mon, "%s: value expected for -%c\n", row->name, flag);
                        return {};
                    }
                    zdict_put_string(args.get(), item.key, token);
                    wipe_secret(token);
                } else {
                    zdict_put_bool(args.get(), item.key, true);
                }
                break;
            }
            // A later flag item may take this dash.
            bool later = false;
            for (size_t next = index + 1; next < items.size(); ++next) {
                const std::string& type = items[next].type;
                later |= type.size() > 1 && type[0] == '-' && type[1] == given;
            }
            // The dash is handed on with its blanks restored. Without a later item to claim it,
            // the option is unknown and the line is refused.
            if (given && later) {
                p = remembered;
                break;
            }
            monitor_print_fmt(mon, "%s: unsupported option -%c\n", row->name, given);
            return {};
        }
        case '/':
            if (!parse_format(mon, &p, args.get())) {
                return {};
            }
            break;
        default: return bad_type();
        }
    }
    p = skip_blanks(p);
    // Leftover text means that the line had more than the row describes; refusing it keeps a
    // mistyped command from running with part of its arguments.
    if (*p != '\0') {
        monitor_print_fmt(mon, "%s: extraneous characters at the end of line\n", row->name);
        return {};
    }
    *position = p;
    // Marked explicitly while args still holds the dictionary. The scope guard runs only after the
    // return value has been built, when args may already have been moved from.
    zobject_wipe_strings_when_freed(args.get());
    return args;
}

// Text-producing rows come first: if cmd_info_hrt is set, it is called without the arguments and
// cmd is ignored. Callers make sure that at least one of the two is set.
void run_row(Monitor* mon, const HmpCommand* row, const ZDict* args) {
    if (row->cmd_info_hrt) {
        LocalError err;
        const HumanReadableText text = row->cmd_info_hrt(err.out());
        if (err) {
            error_report_prefixed(err.release(), "Error: ");
            return;
        }
        monitor_write_text(mon, text.human_readable_text);
        return;
    }
    row->cmd(mon, args);
}

// Prints the words that led to the table, then the row. The row's name field is printed whole, so
// a command with aliases shows them all. Rows that can't be used yet are skipped silently.
void help_line(Monitor* mon, const std::vector<std::string>& prefix, size_t prefix_count, const HmpCommand* row) {
    if (!hmp_command_available(row)) {
        return;
    }
    for (size_t i = 0; i < prefix_count; ++i) {
        monitor_print_fmt(mon, "%s ", prefix[i].c_str());
    }
    monitor_print_fmt(mon, "%s %s -- %s\n", row->name, row->synopsis, row->help_text);
}

}  // namespace

MonitorHmp::~MonitorHmp() {
    // Before the line editor goes: a late completion may be printing here.
    monitor_anchor_detach(anchor.get());
}

// A monitor without line editing has no rs, and so no prompt to show again.
void MonitorHmp::input_resumed() {
    if (rs) {
        readline_state_show_prompt(rs.get());
    }
}

// Compares the word with each alternative between bars: "?" matches "help|?", while "hel" does
// not, since abbreviations aren't accepted.
bool hmp_name_matches(std::string_view word, const char* name_field) {
    for (std::string_view rest = name_field;;) {
        const size_t bar = rest.find('|');
        if (rest.substr(0, bar) == word) {
            return true;
        }
        if (bar == std::string_view::npos) {
            return false;
        }
        rest = rest.substr(bar + 1);
    }
}

// Before the machine is ready, only rows whose flags contain 'p' can run. flags may be null, which
// counts as no flags.
bool hmp_command_available(const HmpCommand* row) {
    return phase_check(PHASE_MACHINE_READY) || (row->flags && strchr(row->flags, 'p'));
}

// Reads one word, either bare or in double quotes with escapes. False without a message means that
// the line had ended; after a bad escape or a missing quote there is a message if mon is set.
// *position moves only on success. An empty pair of quotes is a valid, empty token.
bool hmp_get_token(const char** position, std::string* token, Monitor* mon) {
    const char* p = skip_blanks(*position);
    token->clear();
    if (*p == '\0') {
        return false;
    }
    // A token may be a password: no buffer that held part of it is given up as it grows.
    token->reserve(strlen(p));
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') {
            char c = *p++;
            if (c == '\\') {
                // A backslash as the last character reads the terminating zero here and lands in
                // the default case, so p never steps past the end of the line.
                c = *p;
                switch (c) {
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case '\\':
                case '\'':
                case '"': break;
                default:
                    if (mon) {
                        monitor_print_fmt(mon, "unsupported escape code: '\\%c'\n", c);
                    }
                    wipe_secret(*token);
                    return false;
                }
                ++p;
            }
            // The whole token is kept: a cut one would name another file or lose options.
            *token += c;
        }
        if (*p != '"') {
            if (mon) {
                monitor_print_fmt(mon, "unterminated string\n");
            }
            wipe_secret(*token);
            return false;
        }
        // Steps over the closing quote. The token ends there even without a blank, and any text
        // glued to it is left for the next item.
        ++p;
    } else {
        // Quotes and backslashes inside a bare word are ordinary characters: a\b stays three
        // characters long.
        while (*p != '\0' && !is_blank(*p)) {
            *token += *p++;
        }
    }
    *position = p;
    return true;
}

// Splits with the same quoting rules as command arguments. On failure the list is emptied, so no
// partial result is seen; exceeding HMP_MAX_ARGS fails without a message.
bool hmp_split_words(const char* line, std::vector<std::string>* words, Monitor* mon) {
    words->clear();
    for (const char* p = line;;) {
        p = skip_blanks(p);
        if (*p == '\0') {
            return true;
        }
        if (words->size() >= HMP_MAX_ARGS) {
            words->clear();
            return false;
        }
        std::string token;
        if (!hmp_get_token(&p, &token, mon)) {
            words->clear();
            return false;
        }
        words->push_back(std::move(token));
    }
}

// Finds the row, parses the arguments and runs the handler before returning, even when the handler
// runs in a coroutine. Both entry points rely on this: the line editor resumes the monitor
// afterwards, and zmp_human_monitor_command reads the output straight away.
void handle_hmp_command(MonitorHmp* mon, const char* cmdline) {
    // Passwords and the data of secrets stay out of the trace.
    trace_handle_hmp_command(static_cast<void*>(mon), std::string(hmp_redact_line(cmdline)));

    const char* position = cmdline;
    const HmpCommand* row = hmp_find_command(mon, cmdline, &position, hmp_main_table_start());
    if (!row) {
        return;
    }
    // This happens for a group such as one named without its subcommand when its row has no
    // handler of its own.
    if (!row->cmd && !row->cmd_info_hrt) {
        monitor_print_fmt(mon, "Command \"%.*s\" is not available.\n", int(position - cmdline), cmdline);
        return;
    }
    const char* words_end = position;
    const Ref<ZDict> args = hmp_parse_args(mon, &position, row);
    if (!args) {
        // hmp_find_command left the position after the blanks, so they are trimmed to keep the
        // quoted help command tidy.
        while (words_end > cmdline && is_blank(words_end[-1])) {
            --words_end;
        }
        monitor_print_fmt(mon, "Try \"help %.*s\" for more information\n", int(words_end - cmdline), cmdline);
        return;
    }

    if (!row->runs_in_coroutine) {
        const CurrentMonitorScope scope(mon);
        run_row(mon, row, args.get());
        return;
    }
    bool done = false;
    // The lambda refers to args and done in this stack frame, so the frame must outlive the
    // coroutine's use of them; the wait at the end ensures that. The monitor is unbound before
    // done is set, because the waiting side may return from then on.
    ZovaCoroutine* co = zova_coroutine_new([mon, row, &args, &done] {
        run_row(mon, row, args.get());
        monitor_bind_to_coroutine(zova_coroutine_self(), nullptr);
        done = true;
        aio_wait_wake_waiters();
    });
    // Bound before the coroutine is entered, so the handler finds its monitor from its first step.
    monitor_bind_to_coroutine(co, mon);
    zova_aio_coroutine_enter(zova_get_aio_context(), co);
    // The handler may yield before it finishes; this keeps the event loop turning until it sets
    // done.
    aio_wait_while(zova_get_aio_context(), [&done] { return !done; });
}

// Resolves and parses a line exactly as handle_hmp_command does, but runs nothing. Null covers an
// unknown command, a row without a handler and refused arguments alike.
Ref<ZDict> hmp_parse_command_line(Monitor* mon, const char* cmdline) {
    const char* position = cmdline;
    const HmpCommand* row = hmp_find_command(mon, cmdline, &position, hmp_main_table_start());
    if (!row || (!row->cmd && !row->cmd_info_hrt)) {
        return nullptr;
    }
    return hmp_parse_args(mon, &position, row);
}

// Gives the line editor the normal prompt and the handler for finished lines. It does nothing on a
// monitor without line editing.
void hmp_start_line(MonitorHmp* mon, bool show_prompt) {
    if (!mon->rs) {
        return;
    }
    readline_state_start(mon->rs.get(), "(zova) ", false, {hmp_line_entered, mon});
    if (show_prompt) {
        readline_state_show_prompt(mon->rs.get());
    }
}

namespace {

struct PasswordPrompt {
    MonitorHmp* mon;
    HmpPasswordFn callback;
};

// Takes ownership of the heap block made by hmp_prompt_password and frees it after the callback,
// so it may run only once for each prompt.
void password_entered(PasswordPrompt* entered, const char* line) {
    const std::unique_ptr<PasswordPrompt> prompt(entered);
    prompt->callback(prompt->mon, line);
}

}  // namespace

// Returns 0 as soon as the prompt is set up; the password arrives later, through the callback. The
// is_zmp test must come before the cast, which is valid only for a human monitor.
int hmp_prompt_password(Monitor* mon, HmpPasswordFn callback) {
    auto* hmp = mon && !mon->is_zmp ? static_cast<MonitorHmp*>(mon) : nullptr;
    if (!hmp || !hmp->rs) {
        monitor_print_fmt(mon, "terminal does not support password prompting\n");
        return -ENOTTY;
    }
    readline_state_start(hmp->rs.get(), "Password: ", true, {password_entered, new PasswordPrompt{hmp, callback}});
    return 0;
}

MonitorHmp* monitor_hmp_create_on(std::unique_ptr<MonitorIo> io, bool line_editing) {
    auto* mon = new MonitorHmp;
    mon->front_end = std::move(io);
    monitor_record_init(mon, false, false, false);
    mon->line_editing = line_editing;
    if (line_editing) {
        mon->rs = readline_state_new({hmp_readline_print, mon}, {hmp_readline_flush, mon}, {hmp_complete_line, mon});
        // The prompt isn't shown yet; the Opened event prints it after the banner.
        hmp_start_line(mon, false);
    }
    // Added last, when the front end and the line editor are in place, so nobody walking the list
    // meets a half-built monitor.
    monitor_list_add(mon);
    return mon;
}

void MonitorHmp::take_input(std::span<const uint8_t> bytes) { hmp_chardev_read(this, bytes); }

void MonitorHmp::connection_event(MonitorChrEvent event) { hmp_chardev_event(this, event); }

// With line editing, bytes are fed in one at a time and commands run from within the feed. Without
// it, one call must carry a whole command ending in a zero byte, which is what allows the buffer
// to be used as a C string.
void hmp_chardev_read(MonitorHmp* mon, std::span<const uint8_t> bytes) {
    if (mon->rs) {
        for (const uint8_t byte : bytes) {
            readline_state_feed(mon->rs.get(), byte);
        }
        return;
    }
    if (bytes.empty() || bytes.back() != 0) {
        monitor_print_fmt(mon, "corrupted command\n");
        return;
    }
    handle_hmp_command(mon, reinterpret_cast<const char*>(bytes.data()));
}

void hmp_chardev_event(MonitorHmp* mon, MonitorChrEvent event) {
    switch (event) {
    case MonitorChrEvent::Opened:
        monitor_print_fmt(mon, "ZOVA %s monitor - type 'help' for more information\n", "7.2.0");
        if (mon->rs && !mon->mux_away) {
            readline_state_reset(mon->rs.get());
            readline_state_show_prompt(mon->rs.get());
        }
        mon->opened_once = 1;
        monitor_connection_opened();
        break;
    case MonitorChrEvent::MuxIn: {
        LockGuard guard(mon->lock);
        mon->mux_away = 0;
    }
        // After a first open, coming back undoes the suspend made by MuxOut. Before it, MuxOut
        // only raised the counter, so the counter is simply cleared.
        if (mon->opened_once) {
            if (mon->rs) {
                readline_state_reset(mon->rs.get());
            }
            monitor_resume(mon);
            monitor_flush_out(mon);
        } else {
            mon->suspend_count.exchange(0);
        }
        break;
    case MonitorChrEvent::MuxOut:
        if (mon->opened_once) {
            // The newline ends the line with the prompt before another user of the terminal
            // writes; a suspended monitor isn't waiting at a prompt. It is flushed before the
            // monitor is suspended and marked as away.
            if (mon->suspend_count.load() == 0) {
                monitor_print_fmt(mon, "\n");
            }
            monitor_flush_out(mon);
            monitor_suspend(mon);
        } else {
            mon->suspend_count.fetch_add(1);
        }
        {
            LockGuard guard(mon->lock);
            mon->mux_away = 1;
        }
        break;
    case MonitorChrEvent::Closed:
        // What it had not taken yet was the client's that left.
        monitor_drop_held_input(mon);
        monitor_connection_closed();
        break;
    case MonitorChrEvent::Break: break;
    }
}

// Follows the words down through the tables. "help info" lists the rows of info's table, each
// prefixed with "info"; a word naming a row without subcommands prints that row and ignores
// further words.
void hmp_show_help(Monitor* mon, const char* words) {
    if (words && std::string_view(words) == "log") {
        hmp_print_log_help(mon);
        return;
    }
    std::vector<std::string> tokens;
    if (!hmp_split_words(words ? words : "", &tokens, mon)) {
        return;
    }
    const HmpCommand* table = hmp_main_table_start();
    for (size_t i = 0;; ++i) {
        if (i == tokens.size()) {
            for (const HmpCommand* row = table; row->name; ++row) {
                help_line(mon, tokens, i, row);
            }
            return;
        }
        const HmpCommand* row = table;
        // A row that isn't available yet is passed over and so reported as unknown, unlike in
        // hmp_find_command, which says that it must wait.
        while (row->name && !(hmp_name_matches(tokens[i], row->name) && hmp_command_available(row))) {
            ++row;
        }
        if (!row->name) {
            monitor_print_fmt(mon, "unknown command: '");
            for (size_t j = 0; j <= i; ++j) {
                monitor_print_fmt(mon, "%s%s", tokens[j].c_str(), j == i ? "'\n" : " ");
            }
            return;
        }
        if (!row->subcommands) {
            help_line(mon, tokens, i, row);
            return;
        }
        table = row->subcommands;
    }
}

// Runs one line on a temporary monitor that lives on this stack and returns what it printed. That
// monitor has no line editor, so a command that prompts for a password is refused.
std::string zmp_human_monitor_command(const std::string& command_line, std::optional<int64_t> cpu_index, Error** errp) {
    MonitorHmp hmp;
    monitor_record_init(&hmp, false, true, false);
    // The range is checked before the narrowing cast; otherwise 4294967296 could become CPU 0.
    if (cpu_index && (*cpu_index < 0 || *cpu_index > INT_MAX || monitor_select_cpu(&hmp, int(*cpu_index)) < 0)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
        return {};
    }
    handle_hmp_command(&hmp, command_line.c_str());
    // Declared after hmp, so the lock is released before the monitor that owns it is destroyed.
    // The returned string is copied while the lock is still held.
    LockGuard guard(hmp.lock);
    return hmp.out_buf;
}

}  // namespace zova
