// The -add-fd option.

#include "app/add_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/hmp/monitor_fds.h"
#include "base/options/command_line.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "schema/misc.h"

namespace zova {
namespace {

// Collects each -add-fd as an option set while the command line is read, then handles the sets in
// two passes. The first pass checks a set's descriptor and set ID and puts a close-on-exec
// duplicate into the fd set; the second closes the inherited originals. A failure in either check
// ends the program.
constexpr ZovaOptDesc add_fd_params[] = {
    {"fd", ZOVA_OPT_NUMBER, "file descriptor of which a duplicate is added to fd set"},
    {"set", ZOVA_OPT_NUMBER, "ID of the fd set to add fd to"},
    {"opaque", ZOVA_OPT_STR, "free-form string used to describe fd"},
};
constinit ZovaOptsGroup add_fd_opts{.name = "add-fd", .desc = add_fd_params};
const CommandLineOption add_fd_option{"add-fd", &add_fd_opts};

// -1 stands for a number that was not given, so one test for a negative value refuses both a
// missing and a negative one.
int64_t number(const ZovaOpts* opts, const char* name) { return zova_opt_number_value(opts, name, -1); }

void parse_add_fd(const ZovaOpts* opts) {
    const int64_t fd = number(opts, "fd");
    const int64_t set = number(opts, "set");
    if (fd < 0) {
        error_report_fatal("fd option is required and must be non-negative");
    }
    // Descriptors 0, 1 and 2 are refused; 3 is the lowest that passes.
    if (fd <= STDERR_FILENO) {
        error_report_fatal("fd cannot be a standard I/O stream");
    }
    // Only our own descriptors can be close-on-exec.
    if (const int flags = fd <= INT_MAX ? fcntl(fd, F_GETFD) : -1; flags < 0 || (flags & FD_CLOEXEC)) {
        error_report_fatal("fd is not valid or already in use");
    }
    if (set < 0) {
        error_report_fatal("set option is required and must be non-negative");
    }
    const int copy = zova_dup_cloexec(fd);
    if (copy < 0) {
        error_report_fatal("error duplicating fd: %s", strerror(errno));
    }
    // Only a missing opaque becomes nullopt; an empty string is still passed on as a description.
    const char* opaque = zova_opt_value(opts, "opaque");
    monitor_fdset_add_fd(copy, set, opaque ? std::optional<std::string>(opaque) : std::nullopt, &error_abort);
}

}  // namespace

void add_fd_options_apply() {
    for (const ZovaOpts* opts : add_fd_opts.sets) {
        LocScope location(opts->loc);
        parse_add_fd(opts);
    }
    // Only now, since one descriptor may go into several sets.
    for (const ZovaOpts* opts : add_fd_opts.sets) {
        close(number(opts, "fd"));
    }
}

}  // namespace zova
