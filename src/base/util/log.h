// The debug log (-d, -D, -dfilter). Any thread may write to it. Messages carry their own newline.

#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <span>
#include <type_traits>

namespace zova {

struct Error;

/// The bits of the log mask, named after their -d items.
enum LogItem : int {
    LOGMASK_OUT_ASM = 0x1,
    LOGMASK_IN_ASM = 0x2,
    LOGMASK_OP = 0x4,
    LOGMASK_OP_OPT = 0x8,
    LOGMASK_INT = 0x10,
    LOGMASK_EXEC = 0x20,
    LOGMASK_PCALL = 0x40,
    LOGMASK_CPU = 0x100,
    LOGMASK_CPU_RESET = 0x200,
    LOGMASK_UNIMP = 0x400,
    LOGMASK_GUEST_ERRORS = 0x800,
    LOGMASK_MMU = 0x1000,
    LOGMASK_NOCHAIN = 0x2000,
    LOGMASK_PAGE = 0x4000,
    LOGMASK_TRACE = 0x8000,
    LOGMASK_OP_IND = 0x10000,
    LOGMASK_FPU = 0x20000,
    LOGMASK_PLUGIN = 0x40000,
    LOGMASK_STRACE = 0x80000,
    LOGMASK_PER_THREAD = 0x100000,
};

extern std::atomic<int> log_mask;

/// Whether any of `items` is being logged.
inline bool log_enabled(int items) {
    return __builtin_expect((log_mask.load(std::memory_order_relaxed) & items) != 0, false);
}

/// These print whatever the mask says.
[[gnu::cold, gnu::format(printf, 1, 2)]] void log_print(const char* format, ...);
[[gnu::format(printf, 1, 0)]] void log_vprint(const char* format, va_list args);

// These three are macros so that an item that is off costs one test, and its arguments nothing.
// A guest error's or an unimplemented feature's format opens with the access it comes from, written out:
// "pl011_read: Bad offset 0x%x\n". Only a name known at run time, a device's path or a register block's prefix, is
// passed for a leading "%s: ".
#define log_if(items, ...) (::zova::log_enabled(items) ? ::zova::log_print(__VA_ARGS__) : void())
#define log_guest_error(format, ...)                                                 \
    (static_cast<void>(sizeof(::zova::log_detail::source_written_out(__VA_ARGS__))), \
     log_if(::zova::LOGMASK_GUEST_ERRORS, format __VA_OPT__(, ) __VA_ARGS__))
#define log_unimp(format, ...)                                                       \
    (static_cast<void>(sizeof(::zova::log_detail::source_written_out(__VA_ARGS__))), \
     log_if(::zova::LOGMASK_UNIMP, format __VA_OPT__(, ) __VA_ARGS__))

namespace log_detail {
/// A string literal or `__func__` as the first argument after the format names a source known when the code is
/// written, which belongs in the format: log_guest_error and log_unimp refuse it.
template <class T>
concept RunTimeName =
    !(std::is_array_v<std::remove_reference_t<T>> && std::is_const_v<std::remove_extent_t<std::remove_reference_t<T>>>);
template <class First, class... Rest>
requires RunTimeName<First>
bool source_written_out(First&&, Rest&&...);
bool source_written_out();
}  // namespace log_detail

/// The stream, locked so that several lines come out as one block, or null when nothing is logged.
/// Calls nest. Do not yield or raise a guest fault before releasing it.
[[nodiscard]] FILE* log_acquire_file();
void log_release_file(FILE* stream);
void log_release_file_if_any(FILE* stream);

/// `if (LogFile log{}) { fprintf(log.get(), ...); }`
class LogFile {
public:
    LogFile() : stream_(log_acquire_file()) {}
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { log_release_file_if_any(stream_); }

    explicit operator bool() const { return stream_ != nullptr; }
    FILE* get() const { return stream_; }

private:
    FILE* stream_;
};

bool log_is_active();
/// Whether the log goes somewhere other than standard error.
bool log_uses_separate_file();

/// The mask for a comma-separated list of items, or 0 if one is unknown. "trace:" items take effect at once.
int log_mask_from_text(const char* text);
void log_items_help_print(FILE* stream);

struct LogItemName {
    const char* name;
    int bit;
    const char* help;
};
/// The items that -d and the monitor's "log" take, in the order of their help.
std::span<const LogItemName> log_item_names();

// A null `name` is standard error; "%d" in it is the process id or, with LOGMASK_PER_THREAD, the thread id.
// On failure the log stays as it was.
bool log_set_mask(int mask, Error** errp);
bool log_set_file_name(const char* name, Error** errp);
bool log_set_file_and_mask(const char* name, int mask, Error** errp);

/// Limits what the translator logs to guest addresses in `ranges`. Call before the vCPUs run.
bool zova_set_dfilter_ranges(const char* ranges, Error** errp);
bool log_addr_in_dfilter(uint64_t address);

}  // namespace zova
