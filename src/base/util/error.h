// Error objects. An operation that can fail takes `Error** errp` as its last argument and, where it
// can, also says so in its result. The caller passes one of:
//
//   nullptr        the details are not wanted
//   &error_abort   failure is a programming error
//   &error_fatal   failure is reported and the program exits with status 1
//   err.out()      a LocalError collects it
//   errp           its own caller's destination

#pragma once

#include <cstdarg>
#include <string>
#include <utility>

namespace zova {

/// What a machine monitor sends as an error's class. New errors are all generic.
enum class ErrorClass { GenericError, CommandNotFound, DeviceNotActive, DeviceNotFound, KVMMissingCap };

const char* error_class_name(ErrorClass error_class);

struct Error {
    std::string message;  ///< One phrase, with no newline or full stop at its end.
    ErrorClass error_class = ErrorClass::GenericError;
    const char* file = nullptr;
    const char* function = nullptr;
    int line = 0;
    std::string hint;  ///< Whole lines for a human reader.
};

/// The special destinations. Only their addresses matter; they always stay empty.
extern Error* error_abort;
extern Error* error_fatal;

/// A destination together with the place that raises an error into it. Callers just pass `errp`.
struct ErrorSite {
    ErrorSite(Error** errp, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
              const char* function = __builtin_FUNCTION())
        : errp(errp), file(file), function(function), line(line) {}

    Error** errp;
    const char* file;
    const char* function;
    int line;
};

// Setting an error. The destination must be empty. errno is left as it was.

[[gnu::cold, gnu::format(printf, 2, 3)]] void error_set_msg(ErrorSite site, const char* format, ...);
[[gnu::cold, gnu::format(printf, 3, 4)]] void error_set_with_class(ErrorSite site, ErrorClass error_class,
                                                                   const char* format, ...);
/// Appends ": " and the text for `os_error`, a positive errno value, unless that is 0.
[[gnu::cold, gnu::format(printf, 3, 4)]] void error_set_errno_msg(ErrorSite site, int os_error, const char* format,
                                                                  ...);
[[gnu::cold]] void error_set_file_open_failed(ErrorSite site, int os_error, const char* filename);
[[gnu::cold, gnu::format(printf, 3, 0)]] void error_setv(ErrorSite site, ErrorClass error_class, const char* format,
                                                         va_list args, const char* suffix = nullptr);

// Adding to the error that `errp` holds. With &error_fatal the program has ended before these run, so a
// function that uses them on its caller's destination begins with an ErrorGuard.

/// No separator is added: end the prefix with ": ".
[[gnu::format(printf, 2, 3)]] void error_prefix(Error* const* errp, const char* format, ...);
[[gnu::format(printf, 2, 0)]] void error_prefix_v(Error* const* errp, const char* format, va_list args);
[[gnu::format(printf, 2, 3)]] void error_append_hint(Error* const* errp, const char* format, ...);

inline ErrorClass error_class_of(const Error* err) { return err->error_class; }

inline const char* error_message_text(const Error* err) { return err->message.c_str(); }

[[nodiscard]] Error* error_duplicate(const Error* err);

// All of the following take over `err`.

void error_destroy(Error* err);
/// Frees the error that `errp` must hold, and empties it.
void error_free_or_abort(Error** errp);

/// Hands `err`, if there is one, to `errp`. An error that is already there wins.
void error_forward(Error** errp, Error* err);
[[gnu::format(printf, 3, 4)]] void error_forward_prefixed(Error** errp, Error* err, const char* format, ...);

/// These print the message as a report line, and then the hint.
void error_report_and_free(Error* err);
void warn_report_and_free(Error* err);
[[gnu::format(printf, 2, 3)]] void error_report_prefixed(Error* err, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void warn_report_prefixed(Error* err, const char* format, ...);

/// Owns at most one error:
///
///     LocalError err;
///     if (!frobnicate(thing, err.out())) {
///         err.report();  // or err.warn(), err.forward(errp), or nothing, to drop it
///     }
class LocalError {
public:
    constexpr LocalError() = default;
    explicit LocalError(Error* err) : err_(err) {}
    LocalError(LocalError&& other) noexcept : err_(other.release()) {}
    LocalError& operator=(LocalError&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~LocalError() { reset(); }

    /// The destination to pass to a callee.
    Error** out() { return &err_; }

    explicit operator bool() const { return err_ != nullptr; }
    Error* get() const { return err_; }
    Error* operator->() const { return err_; }
    /// Empty when there is no error.
    const char* message() const { return err_ ? err_->message.c_str() : ""; }

    [[nodiscard]] Error* release() { return std::exchange(err_, nullptr); }
    void reset(Error* err = nullptr) {
        if (Error* old = std::exchange(err_, err)) {
            error_destroy(old);
        }
    }

    // These three leave the holder empty, and do nothing when it is.
    void forward(Error** errp) { error_forward(errp, release()); }
    void report();
    void warn();

private:
    Error* err_ = nullptr;
};

/// `ErrorGuard guard(errp);` at the top of a function makes `*errp` safe to test, and lets prefixes and
/// hints reach a caller that passed &error_fatal: the error is held back until the function returns.
class ErrorGuard {
public:
    explicit ErrorGuard(Error**& errp) : destination_(errp) {
        if (!errp || errp == &error_fatal) {
            errp = held_.out();
        }
    }
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;
    ~ErrorGuard() { held_.forward(destination_); }

private:
    Error** destination_;
    LocalError held_;
};

}  // namespace zova
