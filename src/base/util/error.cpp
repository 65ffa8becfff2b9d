// Error objects.

#include "base/util/error.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util/error_report.h"
#include "base/util/format.h"

namespace zova {

// Creates, decorates, passes on and reports heap-allocated errors. The setters all end in
// error_setv, which builds the error and either stores it at the destination or, for the two
// special destinations, prints it and ends the program. Whoever holds the pointer owns it until it
// is forwarded, reported or destroyed.
Error* error_abort;
Error* error_fatal;

namespace {

// Captures errno when constructed and puts it back when the scope ends, so formatting and
// allocation in between cannot disturb it.
class SavedErrno {
public:
    ~SavedErrno() { errno = saved_; }

private:
    int saved_ = errno;
};

void print_hint(const Error* err) {
    if (!err->hint.empty()) {
        error_print_fmt("%s", err->hint.c_str());
    }
}

/// Does not return for the special destinations.
void error_handle_special(Error** errp, Error* err) {
    // The test is on the address of the destination, not on what it holds.
    if (errp == &error_abort) {
        fprintf(stderr, "Unexpected error in %s() at %s:%d:\n", err->function, err->file, err->line);
        error_report_and_free(err);
        abort();
    }
    if (errp == &error_fatal) {
        error_report_and_free(err);
        exit(EXIT_FAILURE);
    }
}

}  // namespace

const char* error_class_name(ErrorClass error_class) {
    // Indexed by the enum's value, so the order must match ErrorClass.
    static constexpr const char* names[] = {"GenericError", "CommandNotFound", "DeviceNotActive", "DeviceNotFound",
                                            "KVMMissingCap"};
    return names[static_cast<int>(error_class)];
}

void error_setv(ErrorSite site, ErrorClass error_class, const char* format, va_list args, const char* suffix) {
    Error** errp = site.errp;
    // Nobody wants the details, so nothing is formatted or allocated.
    if (!errp) {
        return;
    }
    // A second error would overwrite the first and leak it.
    assert(*errp == nullptr);

    SavedErrno saved;
    auto* err = new Error{string_vprintf(format, args), error_class, site.file, site.function, site.line, {}};
    if (suffix) {
        string_append_printf(err->message, ": %s", suffix);
    }
    // Runs before the store, which is why the special destinations stay empty.
    error_handle_special(errp, err);
    *errp = err;
}

void error_set_msg(ErrorSite site, const char* format, ...) {
    va_list args;
    va_start(args, format);
    error_setv(site, ErrorClass::GenericError, format, args);
    va_end(args);
}

void error_set_with_class(ErrorSite site, ErrorClass error_class, const char* format, ...) {
    va_list args;
    va_start(args, format);
    error_setv(site, error_class, format, args);
    va_end(args);
}

void error_set_errno_msg(ErrorSite site, int os_error, const char* format, ...) {
    // Needed besides the one in error_setv, because strerror runs before that call and may itself
    // change errno.
    SavedErrno saved;
    va_list args;
    va_start(args, format);
    error_setv(site, ErrorClass::GenericError, format, args, os_error ? strerror(os_error) : nullptr);
    va_end(args);
}

void error_set_file_open_failed(ErrorSite site, int os_error, const char* filename) {
    error_set_errno_msg(site, os_error, "Could not open '%s'", filename);
}

void error_prefix_v(Error* const* errp, const char* format, va_list args) {
    if (errp && *errp) {
        SavedErrno saved;
        (*errp)->message.insert(0, string_vprintf(format, args));
    }
}

void error_prefix(Error* const* errp, const char* format, ...) {
    va_list args;
    va_start(args, format);
    error_prefix_v(errp, format, args);
    va_end(args);
}

void error_append_hint(Error* const* errp, const char* format, ...) {
    if (!errp) {
        return;
    }
    // Unlike a prefix, a hint requires an error to be present.
    assert(*errp && errp != &error_abort && errp != &error_fatal);

    SavedErrno saved;
    va_list args;
    va_start(args, format);
    (*errp)->hint += string_vprintf(format, args);
    va_end(args);
}

// The strings are copied, while the file and function pointers are shared. The caller owns the
// result.
Error* error_duplicate(const Error* err) { return new Error(*err); }

void error_destroy(Error* err) { delete err; }

void error_free_or_abort(Error** errp) {
    assert(errp && *errp);
    error_destroy(std::exchange(*errp, nullptr));
}

void error_forward(Error** errp, Error* err) {
    if (!err) {
        return;
    }
    // An error forwarded to &error_abort is printed with the place that first raised it, not the
    // place that forwards it.
    error_handle_special(errp, err);
    if (errp && !*errp) {
        *errp = err;
    } else {
        error_destroy(err);
    }
}

void error_forward_prefixed(Error** errp, Error* err, const char* format, ...) {
    // The prefix is formatted only if the error will be kept or printed. The special destinations
    // pass this test because they are empty, so their report carries the prefix too. A null `err`
    // is left alone by error_prefix_v.
    if (errp && !*errp) {
        va_list args;
        va_start(args, format);
        error_prefix_v(&err, format, args);
        va_end(args);
    }
    error_forward(errp, err);
}

void error_report_and_free(Error* err) {
    // The message may contain percent signs, so it is passed as an argument and not as the format.
    error_report_msg("%s", err->message.c_str());
    print_hint(err);
    error_destroy(err);
}

void warn_report_and_free(Error* err) {
    warn_report_msg("%s", err->message.c_str());
    print_hint(err);
    error_destroy(err);
}

void error_report_prefixed(Error* err, const char* format, ...) {
    va_list args;
    va_start(args, format);
    error_prefix_v(&err, format, args);
    va_end(args);
    error_report_and_free(err);
}

void warn_report_prefixed(Error* err, const char* format, ...) {
    va_list args;
    va_start(args, format);
    error_prefix_v(&err, format, args);
    va_end(args);
    warn_report_and_free(err);
}

void LocalError::report() {
    if (err_) {
        // release() empties the holder first, so its destructor does not free the error again.
        error_report_and_free(release());
    }
}

void LocalError::warn() {
    if (err_) {
        warn_report_and_free(release());
    }
}

}  // namespace zova
