// The debug log.

#include "base/util/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/trace/control.h"
#include "base/util/error.h"
#include "base/util/never_destroyed.h"
#include "base/util/numbers.h"
#include "base/util/process.h"
#include "base/util/range.h"
#include "base/util/scope_guard.h"
#include "base/util/strings.h"

namespace zova {

// Keeps the process-wide debug log: which items are on, where the text goes and which guest
// addresses are of interest. Writers take a stream with `log_acquire_file` and give it back with
// `log_release_file`; for the shared stream this holds `log_mutex`, so no other thread can replace
// it in the meantime. In per-thread mode each thread lazily opens a file of its own and needs no
// lock. The log setters meet in `zova_set_log_internal`, which checks and opens everything that
// can fail before it changes the state.
constinit std::atomic<int> log_mask{LOGMASK_TRACE};

namespace {

// The order here is the order of the help text. The word "all" takes every bit in this table,
// including the one for 'tid'.
constexpr LogItemName log_items[] = {
    {"out_asm", LOGMASK_OUT_ASM, "show generated host assembly code for each compiled TB"},
    {"in_asm", LOGMASK_IN_ASM, "show target assembly code for each compiled TB"},
    {"op", LOGMASK_OP, "show micro ops for each compiled TB"},
    {"op_opt", LOGMASK_OP_OPT, "show micro ops after optimization"},
    {"op_ind", LOGMASK_OP_IND, "show micro ops before indirect lowering"},
    {"int", LOGMASK_INT, "show interrupts/exceptions in short format"},
    {"exec", LOGMASK_EXEC, "show trace before each executed TB (lots of logs)"},
    {"cpu", LOGMASK_CPU, "show CPU registers before entering a TB (lots of logs)"},
    {"fpu", LOGMASK_FPU, "include FPU registers in the 'cpu' logging"},
    {"mmu", LOGMASK_MMU, "log MMU-related activities"},
    {"pcall", LOGMASK_PCALL, "x86 only: show protected mode far calls/returns/exceptions"},
    {"cpu_reset", LOGMASK_CPU_RESET, "show CPU state before CPU resets"},
    {"unimp", LOGMASK_UNIMP, "log unimplemented functionality"},
    {"guest_errors", LOGMASK_GUEST_ERRORS,
     "log when the guest OS does something invalid (eg accessing a\nnon-existent register)"},
    {"page", LOGMASK_PAGE, "dump pages at beginning of user mode emulation"},
    {"nochain", LOGMASK_NOCHAIN, "do not chain compiled TBs so that \"exec\" and \"cpu\" show\ncomplete traces"},
    {"plugin", LOGMASK_PLUGIN, "output from TCG plugins\n"},
    {"strace", LOGMASK_STRACE, "log every user-mode syscall, its input, and its result"},
    {"tid", LOGMASK_PER_THREAD, "open a separate log file per thread; filename must contain '%d'"},
};

using FileName = std::optional<std::string>;

// `per_thread` and `stream` are atomic because they are also read without the mutex. `name` is
// read without it only in per-thread mode, when it no longer changes.
struct LogState {
    FileName name;  ///< In per-thread mode a template, which never changes again.
    std::atomic<bool> per_thread = false;
    // False until the first shared stream is set up, so the first file is truncated and files
    // opened later are appended to.
    bool append = false;
    std::atomic<FILE*> stream = nullptr;
    std::optional<std::vector<Range>> address_filter;
};

constinit NeverDestroyed<LogState> state;

/// Held to change the state and for as long as the shared stream is acquired. It is a bare host mutex
/// because the program's own mutexes fire trace events.
constinit pthread_mutex_t log_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Closes the thread's own log file when the thread ends.
struct ThreadStream {
    ~ThreadStream() {
        if (file) {
            fclose(std::exchange(file, nullptr));
        }
    }
    FILE* file = nullptr;
};

thread_local ThreadStream thread_stream;

// The template must contain "%d", because replacing at a position that was not found throws. It is
// taken by value, so the stored template survives: "log-%d.txt" with 42 gives "log-42.txt".
std::string with_id(std::string name_template, int id) {
    return name_template.replace(name_template.find("%d"), 2, std::to_string(id));
}

bool valid_filename_template(const FileName& name, bool per_thread, Error** errp) {
    const size_t percent = name ? name->find('%') : std::string::npos;
    // No percent sign, or no name at all, is fine for a shared log, but in per-thread mode all
    // threads would open the same file.
    if (percent == std::string::npos) {
        if (per_thread) {
            error_set_msg(errp, "Filename template with '%%d' required for 'tid'");
        }
        return !per_thread;
    }
    // Exactly one percent sign is allowed, followed by 'd'. For a sign at the very end the index
    // equals the length, where std::string yields a null character, so that is rejected as well.
    if ((*name)[percent + 1] != 'd' || name->rfind('%') != percent) {
        error_set_msg(errp, "Bad logfile template: %s", name->c_str());
        return false;
    }
    return true;
}

FILE* open_shared_stream(const FileName& name, Error** errp) {
    if (!name) {
        return stderr;
    }
    // What the old stream still buffers may belong in the same file.
    if (FILE* old = state->stream) {
        fflush(old);
    }
    // The "e" sets close-on-exec, so programs started later do not inherit the log.
    FILE* file = fopen(name->c_str(), state->append ? "ae" : "we");
    if (!file) {
        error_set_errno_msg(errp, errno, "Error opening logfile %s", name->c_str());
        return nullptr;
    }
    if (process_is_daemonized()) {
        // A daemon has no other place for its error messages.
        dup2(fileno(file), STDERR_FILENO);
        // Descriptor 2 now refers to the log file and keeps it open, so this handle is no longer
        // needed and stderr serves as the stream.
        fclose(file);
        return stderr;
    }
    return file;
}

// Call with `log_mutex` held. The new stream is published before the old one is closed, so
// unlocked readers of `stream` do not pick up a closed one afterwards. stderr is never closed.
void replace_shared_stream(FILE* fresh) {
    FILE* old = state->stream.exchange(fresh);
    if (old && old != stderr) {
        fclose(old);
    }
}

bool zova_set_log_internal(const char* new_name, bool name_changes, int mask, Error** errp) {
    pthread_mutex_lock(&log_mutex);
    ScopeGuard unlock([] { pthread_mutex_unlock(&log_mutex); });

    // The trace bit stays on whatever the caller asks for. The 'tid' bit is not stored, as
    // `per_thread` records that mode.
    const int stored_mask = (mask | LOGMASK_TRACE) & ~LOGMASK_PER_THREAD;
    // Per-thread mode is final: threads may already have files open and read the name without a
    // lock. Only the mask can still change.
    if (state->per_thread) {
        if (name_changes) {
            error_set_msg(errp, "Cannot change log filename after setting 'tid'");
            return false;
        }
        log_mask = stored_mask;
        return true;
    }

    // 'tid' counts only while no file name is stored; later it has no effect. Without a template
    // in the same call it then fails the check below.
    const bool per_thread = (mask & LOGMASK_PER_THREAD) && !state->name;
    FileName name = state->name;
    if (name_changes) {
        name = new_name ? FileName(new_name) : std::nullopt;
    }
    if ((name_changes || per_thread) && !valid_filename_template(name, per_thread, errp)) {
        return false;
    }
    // The process id is filled in once, and the stored name has no percent sign left, so later
    // calls see the same file name.
    if (name_changes && !per_thread && name && name->find('%') != std::string::npos) {
        name = with_id(*name, getpid());
    }

    // Neither case has a shared stream: per-thread files are opened on first use, and a daemon
    // without a file has no stderr worth writing to.
    if (per_thread || (process_is_daemonized() && !name)) {
        replace_shared_stream(nullptr);
    } else if (name_changes || !state->stream) {
        // Opened before the old stream is given up, so a failure leaves the log running as before.
        FILE* fresh = open_shared_stream(name, errp);
        if (!fresh) {
            return false;
        }
        replace_shared_stream(fresh);
        state->append = true;
    }
    state->name = std::move(name);
    // Set after the name, because `log_acquire_file` reads the name without the lock as soon as it
    // sees this flag.
    state->per_thread = per_thread;
    log_mask = stored_mask;
    return true;
}

/// "A+LENGTH", "A-LENGTH" or "A..B".
std::optional<Range> parse_filter_range(const std::string& text, Error** errp) {
    // Tried in this order, wherever they occur in the text, so a "-" anywhere wins over the other
    // two.
    static constexpr std::string_view separators[] = {"-", "+", ".."};
    const auto* found = std::ranges::find_if(separators, [&](auto sep) { return text.find(sep) != text.npos; });
    if (found == std::end(separators)) {
        error_set_msg(errp, "Bad range specifier");
        return std::nullopt;
    }
    const std::string_view separator = *found;
    const char* middle = text.c_str() + text.find(separator);

    uint64_t left, right;
    const char* end;
    // The left number must end exactly where the separator begins; "12x-4" is refused.
    if (zova_strtou64(text.c_str(), &end, 0, &left) < 0 || end != middle) {
        error_set_msg(errp, "Invalid number to the left of %s", separator.data());
        return std::nullopt;
    }
    if (zova_strtou64(middle + separator.size(), nullptr, 0, &right) < 0) {
        error_set_msg(errp, "Invalid number to the right of %s", separator.data());
        return std::nullopt;
    }

    Range range{left, right};
    // Both bounds are inclusive, hence the 1: "0x1000+0x100" gives 0x1000 to 0x10ff, and
    // "0x1000-0x100" gives 0xf01 to 0x1000.
    if (separator != "..") {
        range = right == 0         ? Range{}
                : separator == "+" ? Range{left, left + right - 1}
                                   : Range{left - (right - 1), left};
    }
    // Also catches wrapped sums and differences: "0-5" would start near the top of the address
    // space and end at 0.
    if (range.lob > range.upb) {
        error_set_msg(errp, "Invalid range");
        return std::nullopt;
    }
    return range;
}

/// 0 for an unknown word.
int mask_of_item(const std::string& word) {
    const char* pattern;
    // The pattern takes effect here, before the rest of the list is checked, and stays in effect
    // if a later word is unknown. A bare "trace:" falls through and matches no item.
    if (string_skip_prefix(word.c_str(), "trace:", &pattern) && *pattern) {
        trace_enable_by_pattern(pattern);
        return LOGMASK_TRACE;
    }
    int mask = 0;
    for (const LogItemName& item : log_items) {
        if (word == item.name || word == "all") {
            mask |= item.bit;
        }
    }
    return mask;
}

}  // namespace

FILE* log_acquire_file() {
    if (!state->per_thread) {
        // Locked before the stream is read, so it cannot be replaced between the two. The mutex
        // and the stream lock are both recursive, which lets calls nest within a thread.
        pthread_mutex_lock(&log_mutex);
        if (FILE* stream = state->stream) {
            flockfile(stream);
            return stream;
        }
        // A null result holds no lock, so there is nothing to release.
        pthread_mutex_unlock(&log_mutex);
        return nullptr;
    }
    if (!thread_stream.file) {
        // Runs on the thread's first message. If the open fails, the result is null and the next
        // call tries again.
        thread_stream.file = fopen(with_id(*state->name, zova_current_tid()).c_str(), "we");
    }
    return thread_stream.file;
}

void log_release_file(FILE* stream) {
    // Flushed while still locked, so a finished block leaves the stdio buffer before another
    // thread writes.
    fflush(stream);
    // In per-thread mode the shared stream is null, so a thread's own file never matches and no
    // lock is touched. Otherwise the same thread that acquired must release.
    if (stream == state->stream) {
        funlockfile(stream);
        pthread_mutex_unlock(&log_mutex);
    }
}

void log_release_file_if_any(FILE* stream) {
    if (stream) {
        log_release_file(stream);
    }
}

void log_vprint(const char* format, va_list args) {
    // The object lives until the end of the if statement, so the stream is released after the
    // print.
    if (LogFile log{}) {
        vfprintf(log.get(), format, args);
    }
}

void log_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vprint(format, args);
    va_end(args);
}

bool log_is_active() { return state->per_thread || state->stream; }

bool log_uses_separate_file() {
    // Read once, so the null test and the comparison see the same value even if another thread
    // replaces the stream.
    const FILE* stream = state->stream;
    return state->per_thread || (stream && stream != stderr);
}

int log_mask_from_text(const char* text) {
    int mask = 0;
    for (const std::string& word : string_split(text, ',')) {
        const int bits = mask_of_item(word);
        if (!bits) {
            // One unknown word voids the whole list. "cpu,exec" gives 0x100 | 0x20 = 0x120.
            return 0;
        }
        mask |= bits;
    }
    return mask;
}

std::span<const LogItemName> log_item_names() { return log_items; }

void log_items_help_print(FILE* stream) {
    fputs("Log items (comma separated):\n", stream);
    for (const LogItemName& item : log_items) {
        fprintf(stream, "%-15s %s\n", item.name, item.help);
    }
    fputs("trace:PATTERN   enable trace events\n", stream);
    fputs("\nUse \"-d trace:help\" to get a list of trace events.\n\n", stream);
}

// The null name is ignored here because `name_changes` is false; in the two setters below, null
// selects standard error.
bool log_set_mask(int mask, Error** errp) { return zova_set_log_internal(nullptr, false, mask, errp); }

// The current mask never carries the 'tid' bit, so a new name alone cannot start per-thread mode.
bool log_set_file_name(const char* name, Error** errp) { return zova_set_log_internal(name, true, log_mask, errp); }

bool log_set_file_and_mask(const char* name, int mask, Error** errp) {
    return zova_set_log_internal(name, true, mask, errp);
}

bool zova_set_dfilter_ranges(const char* ranges, Error** errp) {
    // Starts a new filter and discards an earlier one; ranges do not add up over several calls. No
    // lock is taken.
    std::vector<Range>& filter = state->address_filter.emplace();
    for (const std::string& piece : string_split(ranges, ',')) {
        const std::optional<Range> range = parse_filter_range(piece, errp);
        if (!range) {
            return false;
        }
        filter.push_back(*range);
    }
    return true;
}

bool log_addr_in_dfilter(uint64_t address) {
    const auto& filter = state->address_filter;
    // Without a filter every address passes, whereas a filter with no ranges passes none.
    return !filter || std::ranges::any_of(*filter, [=](Range range) { return range_contains(range, address); });
}

}  // namespace zova
