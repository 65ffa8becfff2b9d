// The options that help to see what the program does.

#include "app/diagnostics.h"

#include <cerrno>
#include <cstring>

#include "app/host_process.h"
#include "base/async/thread.h"
#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/trace/control.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/never_destroyed.h"
#include "base/util/random.h"
#include "base/util/zsp.h"
#include "machine/device/vmstate_dump.h"
#include "machine/runstate/settings.h"

namespace zova {
namespace {

// Handles the options for names, messages, log, tracing and the vmstate dump. Some take effect as
// soon as they are parsed, such as -msg, -seed and the pattern of -trace; others leave a text, a
// name or an open stream in the variables here. The functions at the end apply those stored values
// when startup calls them, and do without the ones that were never given.
constexpr ZovaOptDesc name_params[] = {
    {"guest", ZOVA_OPT_STR, "Sets the name of the guest"},
    {"process", ZOVA_OPT_STR, "Sets the name of the process, as shown by ps and top"},
    {"debug-threads", ZOVA_OPT_BOOL, "Gives each thread a name of its own, for debugging"},
};
// With the implied key, "-name vm1" means guest=vm1. Lists are merged, and configure_names() looks
// up the one set that has no ID.
constinit ZovaOptsGroup name_opts{
    .name = "name", .implied_opt_name = "guest", .merge_lists = true, .desc = name_params};

constexpr ZovaOptDesc msg_params[] = {
    {"timestamp", ZOVA_OPT_BOOL},
    {"guest-name", ZOVA_OPT_BOOL, "Puts the name given with -name before error messages"},
};
constinit ZovaOptsGroup msg_opts{.name = "msg", .desc = msg_params};

constexpr ZovaOptDesc trace_params[] = {{"enable"}, {"events"}, {"file"}};
constinit ZovaOptsGroup trace_opts{.name = "trace", .implied_opt_name = "enable", .desc = trace_params};

const OptsGroupRegistration name_group{&name_opts}, msg_group{&msg_opts}, trace_group{&trace_opts};

// Null until -d is given, which configure_log() must tell apart from a text that yields no mask.
const char* log_mask_text;
const char* log_file_name;
constinit NeverDestroyed<std::optional<std::string>> trace_file_name;
FILE* vmstate_dump_file;

void parse_name(const char* text) {
    // At once, so that errors in the options that follow carry it.
    error_guest_name = zova_opt_value(command_line_parse_opts(&name_opts, text), "guest");
}

void parse_msg(const char* text) {
    const ZovaOpts* opts = command_line_parse_opts(&msg_opts, text);
    // A key that is left out sets its flag to false; it does not keep the former value.
    message_with_timestamp = zova_opt_bool_value(opts, "timestamp", false);
    error_with_guestname = zova_opt_bool_value(opts, "guest-name", false);
}

void trace_option_apply(const char* text) {
    // The set is owned here and goes away on return, which is why the file name is copied into a
    // string of its own.
    const UniqueOpts opts(command_line_parse_opts(&trace_opts, text));
    if (const char* pattern = zova_opt_value(opts.get(), "enable")) {
        trace_enable_by_pattern(pattern);
    }
    trace_read_events_file(zova_opt_value(opts.get(), "events"));
    if (const char* file = zova_opt_value(opts.get(), "file")) {
        *trace_file_name = file;
    }
}

void open_vmstate_dump(const char* path) {
    // A second stream would overwrite the pointer to the first, so the option is refused when
    // repeated.
    if (vmstate_dump_file) {
        error_report_fatal("only one '-dump-vmstate' option may be given");
    }
    // Opened while options are parsed, so a bad path ends the program early. "w" empties an
    // existing file, and "e" makes the descriptor close-on-exec.
    vmstate_dump_file = fopen(path, "we");
    if (!vmstate_dump_file) {
        error_report_fatal("open %s: %s", path, strerror(errno));
    }
}

// An entry with a variable's address stores the argument for later; one with a function runs it.
const CommandLineOption options[] = {
    {"d", &log_mask_text},
    {"D", &log_file_name},
    {"dfilter", [](const char* ranges) { zova_set_dfilter_ranges(ranges, &error_fatal); }},
    {"dump-vmstate", open_vmstate_dump},
    {"enable-sync-profile", [](const char*) { zsp_enable(); }},
    {"msg", parse_msg},
    {"name", parse_name},
    {"seed", [](const char* seed) { zova_guest_random_seed_main(seed, &error_fatal); }},
    {"trace", trace_option_apply},
};

}  // namespace

void configure_names() {
    const ZovaOpts* opts = zova_opts_lookup_id(&name_opts, nullptr);
    zova_thread_enable_naming(zova_opt_bool_value(opts, "debug-threads", false));
    if (const char* guest = zova_opt_value(opts, "guest")) {
        system_settings().guest_name = guest;
        // parse_name() has set this from a single option; here it comes from the looked-up set,
        // together with the guest name in the settings.
        error_guest_name = guest;
    }
    if (const char* process = zova_opt_value(opts, "process")) {
        process_name_set(process);
    }
}

void configure_log() {
    const int mask = log_mask_text ? log_mask_from_text(log_mask_text) : 0;
    // A mask of 0 although -d was given means that its text named no log item: the list of items
    // is printed and the program fails. Without -d, 0 is a normal mask and -D still applies.
    if (log_mask_text && mask == 0) {
        log_items_help_print(stdout);
        exit(EXIT_FAILURE);
    }
    log_set_file_and_mask(log_file_name, mask, &error_fatal);
}

void trace_apply_log_file() {
    if (const std::optional<std::string>& name = *trace_file_name) {
        log_set_file_name(name->c_str(), &error_fatal);
    }
}

void dump_vmstate_if_requested() {
    if (vmstate_dump_file) {
        dump_vmstate_json_to_file(vmstate_dump_file);
        // Ends the program with success, so nothing after this call runs when a dump was asked
        // for; exit() also flushes what stdio still buffers.
        exit(EXIT_SUCCESS);
    }
}

}  // namespace zova
