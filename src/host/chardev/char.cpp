// The chardev base type: the registry of back ends, creation from options and from the legacy one-string
// syntax, the write path with its lock and log file, the input path, and the monitor's chardev commands.

#include "host/chardev/char.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/co_sleep.h"
#include "base/async/coroutine.h"
#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/strings.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_mux.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/runstate/runstate.h"

namespace zova {

// Creates character devices, moves bytes between each one and its front end, and answers the
// monitor's commands about them. A legacy string is turned into options, options into a
// ChardevBackend, and that into an object kept under /chardevs by its id. Output goes through
// zova_chr_write to the class's chr_write under a lock and then to the log file; input reaches the
// front end's callbacks through zova_chr_be_can_write and zova_chr_be_write. For devices marked
// for replay, both paths involve chardev_replay_hooks. chardev_new returns an owned reference,
// while zova_chardev_new returns a pointer whose reference the container holds.
ChardevMonitorHooks chardev_monitor_hooks;
// Called without a test for being set, unlike hmp_create, so the hooks must be filled in before
// replay_cpu_hooks.mode leaves REPLAY_MODE_NONE.
ChardevReplayHooks chardev_replay_hooks;

bool zova_chr_replay(const Chardev* chr) {
    return replay_cpu_hooks.mode != REPLAY_MODE_NONE && zova_chr_has_feature(chr, ZOVA_CHAR_FEATURE_REPLAY);
}

namespace {

// One table serves all back ends, so a name listed here need not mean anything to the chosen one.
// zova_chr_parse_compat sets options with error_abort, so the names it uses must stay listed.
constexpr ZovaOptDesc chardev_params[] = {
    {"backend"},
    {"path"},
    {"host"},
    {"port"},
    {"fd"},
    {"localaddr"},
    {"localport"},
    {"to", ZOVA_OPT_NUMBER},
    {"ipv4", ZOVA_OPT_BOOL},
    {"ipv6", ZOVA_OPT_BOOL},
    {"wait", ZOVA_OPT_BOOL},
    {"server", ZOVA_OPT_BOOL},
    {"delay", ZOVA_OPT_BOOL},
    {"nodelay", ZOVA_OPT_BOOL},
    {"reconnect", ZOVA_OPT_NUMBER},
    {"telnet", ZOVA_OPT_BOOL},
    {"tn3270", ZOVA_OPT_BOOL},
    {"tls-creds"},
    {"tls-authz"},
    {"websocket", ZOVA_OPT_BOOL},
    {"width", ZOVA_OPT_NUMBER},
    {"height", ZOVA_OPT_NUMBER},
    {"cols", ZOVA_OPT_NUMBER},
    {"rows", ZOVA_OPT_NUMBER},
    {"mux", ZOVA_OPT_BOOL},
    {"signal", ZOVA_OPT_BOOL},
    {"name"},
    {"debug", ZOVA_OPT_NUMBER},
    {"size", ZOVA_OPT_SIZE},
    {"chardev"},
    {"append", ZOVA_OPT_BOOL},
    {"logfile"},
    {"logappend", ZOVA_OPT_BOOL},
    {"mouse", ZOVA_OPT_BOOL},
    {"clipboard", ZOVA_OPT_BOOL},
    {"tight", ZOVA_OPT_BOOL, nullptr, "on"},
    {"abstract", ZOVA_OPT_BOOL},
};

struct ChardevAlias {
    const char* type;
    const char* alias;
    bool deprecation_warning_printed;
};

ChardevAlias chardev_alias_table[] = {
    {"parallel", "parport", false},
    {"serial", "tty", false},
};

Object* get_chardevs_root() { return container_get(object_get_root(), "/chardevs"); }

// Default for a class without its own chr_write. Claiming all the bytes ends the write loop, so
// output is dropped and not retried, though it still reaches the log file.
int null_chr_write(Chardev*, const uint8_t*, int len) { return len; }

void chardev_default_be_event(Chardev* chr, CharEvent event) {
    CharFrontEnd* fe = chr->fe;
    if (fe && fe->chr_event) {
        fe->chr_event(event);
    }
}

// A class that has chr_update_read_handler gets the context feature, which
// zova_chr_be_update_read_handlers demands for a non-null context. A logfd of -1 means that no log
// is open.
void char_init(Chardev* chr) {
    chr->handover_yank_instance = false;
    chr->logfd = -1;
    if (CHARDEV_GET_CLASS(chr)->chr_update_read_handler) {
        zova_chr_set_feature(chr, ZOVA_CHAR_FEATURE_GCONTEXT);
    }
}

// A front end may outlive its device, so its pointer is cleared lest it reach freed memory.
void char_finalize(Chardev* chr) {
    if (CharFrontEnd* fe = chr->fe) {
        fe->chr = nullptr;
    }
    if (chr->logfd != -1) {
        zova_close_fd(chr->logfd);
    }
}

void char_class_init(ChardevClass* klass) {
    klass->chr_write = null_chr_write;
    klass->chr_be_event = chardev_default_be_event;
}

const TypeRegistration<Chardev, ChardevClass> char_type{{
    .name = TYPE_CHARDEV,
    .parent = TYPE_OBJECT,
    .instance_init = hook<char_init>,
    .instance_finalize = hook<char_finalize>,
    .abstract = true,
    .class_init = hook<char_class_init>,
}};

const CommandLineOption chardev_option{"chardev", &zova_chardev_opts};

// Maps an old name to the current one and returns other names unchanged, null included. Each alias
// warns only once, although creation from options looks the name up twice.
const char* zova_chr_get_alias(const char* name) {
    if (!name) {
        return nullptr;
    }
    for (ChardevAlias& entry : chardev_alias_table) {
        if (strcmp(name, entry.alias) == 0) {
            if (!entry.deprecation_warning_printed) {
                warn_report_msg("The alias '%s' is deprecated, use '%s' instead", entry.alias, entry.type);
                entry.deprecation_warning_printed = true;
            }
            return entry.type;
        }
    }
    return name;
}

// Looks up the driver name with "chardev-" in front, so "null" finds "chardev-null". An internal
// class gets the same message as an unknown one, so that users cannot select it.
const ChardevClass* char_get_class(const char* driver, Error** errp) {
    ObjectClass* oc = object_class_by_name(string_printf("chardev-%s", driver).c_str());
    if (!object_class_dynamic_cast(oc, TYPE_CHARDEV)) {
        error_set_msg(errp, "'%s' is not a valid char driver name", driver);
        return nullptr;
    }
    if (object_class_is_abstract(oc)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "driver", "an abstract device type");
        return nullptr;
    }
    const auto* cc = CHARDEV_CLASS(oc);
    if (cc->internal) {
        error_set_msg(errp, "'%s' is not a valid char driver name", driver);
        return nullptr;
    }
    return cc;
}

/// The visible back-end types, each named without "chardev-".
std::vector<std::string> chardev_type_names() {
    std::vector<std::string> names;
    for (ObjectClass* oc : object_class_get_list(TYPE_CHARDEV, false)) {
        if (CHARDEV_CLASS(oc)->internal) {
            continue;
        }
        names.emplace_back(object_class_get_name(oc) + strlen("chardev-"));
    }
    return names;
}

// Gives the ChardevCommon part of whichever member the union holds, or null for an absent or empty
// backend. The pointer leads into backend, so it is valid only while backend keeps that member.
const ChardevCommon* backend_common(const ChardevBackend* backend) {
    if (!backend || backend->u.empty()) {
        return nullptr;
    }
    const ChardevCommon* common = nullptr;
    backend->u.visit([&](const auto& member) { common = &member; });
    return common;
}

bool chardev_open_log(Chardev* chr, const ChardevCommon* common, Error** errp) {
    if (!common || !common->logfile) {
        return true;
    }
    int flags = O_WRONLY;
    if (common->logappend.value_or(false)) {
        flags |= O_APPEND;
    } else {
        flags |= O_TRUNC;
    }
    chr->logfd = zova_create(common->logfile->c_str(), flags, 0666, errp);
    return chr->logfd >= 0;
}

// Builds a device without adding it to the container; the caller owns the returned reference.
// type_name is the full type name, and one without "chardev-" or a null id fails an assert.
Chardev* chardev_new(const char* id, const char* type_name, ChardevBackend* backend, GMainContext* gcontext,
                     bool handover_yank_instance, Error** errp) {
    assert(g_str_has_prefix(type_name, "chardev-"));
    assert(id);
    auto* chr = CHARDEV(object_new(type_name));
    chr->handover_yank_instance = handover_yank_instance;
    chr->label = id;
    chr->gcontext = gcontext;
    // Stays true unless the class's open method clears it. A back end that clears it gets no
    // opened event from here, and be_open stays unset until one is sent.
    bool be_opened = true;
    LocalError err;
    if (chardev_open_log(chr, backend_common(backend), err.out())) {
        if (const auto open = CHARDEV_GET_CLASS(chr)->open) {
            open(chr, backend, &be_opened, err.out());
        }
    }
    // Either the log or the open method has failed. Dropping the only reference runs
    // char_finalize, which closes a log that was already open.
    if (err) {
        err.forward(errp);
        object_unref(chr);
        return nullptr;
    }
    if (chr->filename.empty()) {
        chr->filename = type_name + strlen("chardev-");
    }
    if (be_opened) {
        zova_chr_be_event(chr, CHAR_EVENT_OPENED);
    }
    return chr;
}

// Writes all of buf if a log is open. While the file takes nothing it waits 100 microseconds and
// tries again, but it gives up on a termination request or another error. Nothing is returned, so
// a failing log does not fail the device's write.
void zova_chr_write_log(Chardev* chr, const uint8_t* buf, size_t len) {
    if (chr->logfd < 0) {
        return;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t ret;
        do {
            ret = write(chr->logfd, buf + done, len - done);
            if (ret < 0 && errno == EAGAIN) {
                if (zova_termination_requested()) {
                    return;
                }
                g_usleep(100);
            }
        } while (ret < 0 && (errno == EAGAIN || errno == EINTR));
        if (ret <= 0) {
            return;
        }
        done += size_t(ret);
    }
}

// Sets *offset to the number of bytes taken, while the return value is the result of the last
// chr_write call alone. With write_all, taking 4 and then 6 of 10 bytes gives an offset of 10 and
// a result of 6; without it the first call ends the loop, with 4 and 4.
int zova_chr_write_buffer(Chardev* chr, const uint8_t* buf, int len, int* offset, bool write_all) {
    ChardevClass* cc = CHARDEV_GET_CLASS(chr);
    int res = 0;
    *offset = 0;
    // Held across the writes and the log, so that output from two threads is neither interleaved
    // nor logged in a different order. It also stays held through the waits below.
    LockGuard guard(chr->chr_write_lock);
    while (*offset < len) {
        for (;;) {
            res = cc->chr_write(chr, buf + *offset, len - *offset);
            // A peer that does not read must not keep the process from ending: with a termination signal
            // pending, what is left goes unwritten.
            if (res < 0 && errno == EAGAIN && write_all && !zova_termination_requested()) {
                // A plain sleep would stall the whole thread, so a coroutine yields for the same
                // 100 microseconds instead.
                if (zova_in_coroutine()) {
                    zova_co_sleep_ns(ZovaClockType::Realtime, 100000);
                } else {
                    g_usleep(100);
                }
                continue;
            }
            break;
        }
        if (res <= 0) {
            break;
        }
        *offset += res;
        if (!write_all) {
            break;
        }
    }
    if (*offset > 0) {
        zova_chr_write_log(chr, buf, size_t(*offset));
    } else if (res < 0 && (errno != EAGAIN || write_all)) {
        // The caller will not try again after a hard error, nor after a full write given up at a termination
        // signal, so the data is logged now. A caller told to wait for room tries the same bytes again later, and
        // they are logged once they go.
        const int saved_errno = errno;
        zova_chr_write_log(chr, buf, size_t(len));
        // Writing the log can change errno, which the caller may need to tell EAGAIN from a hard
        // error.
        errno = saved_errno;
    }
    return res;
}

bool zova_chr_is_busy(Chardev* chr) {
    if (object_dynamic_cast(chr, TYPE_CHARDEV_MUX)) {
        // Its front-end count is never below zero: a multiplexer is always in use.
        return MUX_CHARDEV(chr)->mux_cnt >= 0;
    }
    return chr->fe != nullptr;
}

// Drops a four-character prefix: a file name of "pty:/dev/pts/3" gives "/dev/pts/3". The length
// test keeps substr from throwing on a shorter name.
std::optional<std::string> pty_path_of(Chardev* chr) {
    if (object_dynamic_cast(chr, TYPE_CHARDEV_PTY) && chr->filename.size() >= 4) {
        return chr->filename.substr(4);
    }
    return std::nullopt;
}

}  // namespace

ZovaOptsGroup zova_chardev_opts{
    .name = "chardev",
    .implied_opt_name = "backend",
    .desc = chardev_params,
};

// Returns options that the caller must free, or null after reporting the error itself. The forms
// that return early carry no option list, so they can skip the mux test at the end: in
// "file:a,mux=on" everything after the colon is the path.
ZovaOpts* zova_chr_parse_compat(const char* label, const char* text, bool permit_mux_mon) {
    LocalError err;
    UniqueOpts opts(zova_opts_create(&zova_chardev_opts, label, true, err.out()));
    if (!opts) {
        err.report();
        return nullptr;
    }
    const char* p = nullptr;
    auto set = [&](const char* name, std::string_view value) {
        zova_opt_set_text(opts.get(), name, value, &error_abort);
    };
    // What follows "mon:" is parsed as if it stood alone, with mux already on: "mon:stdio" gives
    // the backend stdio, mux on and signal off.
    if (string_skip_prefix(text, "mon:", &p)) {
        if (!permit_mux_mon) {
            error_report_msg("mon: isn't supported in this context");
            return nullptr;
        }
        text = p;
        zova_opt_set_bool(opts.get(), "mux", true, &error_abort);
        if (strcmp(text, "stdio") == 0) {
            zova_opt_set_bool(opts.get(), "signal", false, &error_abort);
        }
    }
    for (const char* plain : {"null", "pty", "msmouse", "wctablet", "braille", "testdev", "stdio"}) {
        if (strcmp(text, plain) == 0) {
            set("backend", text);
            return opts.release();
        }
    }
    if (string_skip_prefix(text, "vc", &p)) {
        set("backend", "vc");
        if (*p == ':') {
            // Seven digits and the terminator fill each buffer. "vc:800x600" matches the first
            // pattern and sets width and height; "vc:80Cx24C" stops there at the C with one item
            // read, then matches the second and sets cols and rows.
            char width[8];
            char height[8];
            if (sscanf(p + 1, "%7[0-9]x%7[0-9]", width, height) == 2) {
                set("width", width);
                set("height", height);
            } else if (sscanf(p + 1, "%7[0-9]Cx%7[0-9]C", width, height) == 2) {
                set("cols", width);
                set("rows", height);
            } else {
                error_report_msg("'%s' is not a valid char driver", text);
                return nullptr;
            }
        }
        return opts.release();
    }
    if (strcmp(text, "con:") == 0) {
        set("backend", "console");
        return opts.release();
    }
    if (string_skip_prefix(text, "COM")) {
        set("backend", "serial");
        set("path", text);
        return opts.release();
    }
    if (string_skip_prefix(text, "file:", &p)) {
        set("backend", "file");
        set("path", p);
        return opts.release();
    }
    if (string_skip_prefix(text, "pipe:", &p)) {
        set("backend", "pipe");
        set("path", p);
        return opts.release();
    }
    // Null means that the text is none of the four stream forms, the empty string means plain TCP,
    // and another value names the boolean option to turn on.
    const char* socket_kind = nullptr;
    if (string_skip_prefix(text, "tcp:", &p)) {
        socket_kind = "";
    } else if (string_skip_prefix(text, "telnet:", &p)) {
        socket_kind = "telnet";
    } else if (string_skip_prefix(text, "tn3270:", &p)) {
        socket_kind = "tn3270";
    } else if (string_skip_prefix(text, "websocket:", &p)) {
        socket_kind = "websocket";
    }
    if (socket_kind) {
        char host[65];
        char port[33];
        int pos = 0;
        // %[ needs at least one character, so ":4444" fails the first pattern and is read by the
        // second, with an empty host. %n is not counted in the result and leaves pos just after
        // the port: for "localhost:4444,server=on" it is 14, the index of the comma.
        if (sscanf(p, "%64[^:]:%32[^,]%n", host, port, &pos) < 2) {
            host[0] = '\0';
            if (sscanf(p, ":%32[^,]%n", port, &pos) < 1) {
                error_report_msg("'%s' is not a valid char driver", text);
                return nullptr;
            }
        }
        set("backend", "socket");
        set("host", host);
        set("port", port);
        if (p[pos] == ',') {
            if (!zova_opts_parse_into(opts.get(), p + pos + 1, nullptr, err.out())) {
                err.report();
                return nullptr;
            }
        }
        if (*socket_kind) {
            zova_opt_set_bool(opts.get(), socket_kind, true, &error_abort);
        }
    } else if (string_skip_prefix(text, "udp:", &p)) {
        char host[65];
        char port[33];
        int pos = 0;
        set("backend", "udp");
        // The port ends at '@' too, because a local address may follow: "udp:peer:5000@:6000"
        // gives host peer, port 5000, an empty localaddr and localport 6000.
        if (sscanf(p, "%64[^:]:%32[^@,]%n", host, port, &pos) < 2) {
            host[0] = '\0';
            if (sscanf(p, ":%32[^@,]%n", port, &pos) < 1) {
                error_report_msg("'%s' is not a valid char driver", text);
                return nullptr;
            }
        }
        set("host", host);
        set("port", port);
        if (p[pos] == '@') {
            p += pos + 1;
            pos = 0;
            if (sscanf(p, "%64[^:]:%32[^,]%n", host, port, &pos) < 2) {
                host[0] = '\0';
                if (sscanf(p, ":%32[^,]%n", port, &pos) < 1) {
                    error_report_msg("'%s' is not a valid char driver", text);
                    return nullptr;
                }
            }
            set("localaddr", host);
            set("localport", port);
        }
    } else if (string_skip_prefix(text, "unix:", &p)) {
        set("backend", "socket");
        // The first item needs no name: "unix:/tmp/s,server=on" is read as path=/tmp/s and
        // server=on.
        if (!zova_opts_parse_into(opts.get(), p, "path", err.out())) {
            err.report();
            return nullptr;
        }
    } else if (string_skip_prefix(text, "/dev/parport") || string_skip_prefix(text, "/dev/ppi")) {
        set("backend", "parallel");
        set("path", text);
    } else if (string_skip_prefix(text, "/dev/")) {
        set("backend", "serial");
        set("path", text);
    } else {
        error_report_msg("'%s' is not a valid char driver", text);
        return nullptr;
    }
    // Options after an address must not smuggle in a multiplexed monitor where none is permitted.
    if (!permit_mux_mon && zova_opt_find(opts.get(), "mux")) {
        error_report_msg("mux=on isn't supported in this context");
        return nullptr;
    }
    return opts.release();
}

void zova_chr_parse_common(ZovaOpts* opts, ChardevCommon* common) {
    if (const char* logfile = zova_opt_value(opts, "logfile")) {
        common->logfile = logfile;
    }
    common->logappend = zova_opt_bool_value(opts, "logappend", false);
}

// On false errp is set, and backend is either untouched or empty, never half filled.
bool zova_chr_parse_opts(ZovaOpts* opts, ChardevBackend* backend, Error** errp) {
    const char* name = zova_chr_get_alias(zova_opt_value(opts, "backend"));
    if (!name) {
        error_set_msg(errp, "chardev: \"%s\" missing backend", zova_opts_get_id(opts));
        return false;
    }
    const ChardevClass* cc = char_get_class(name, errp);
    if (!cc) {
        return false;
    }
    *backend = {};
    // A class can exist without a value in the enumeration. The type then keeps its default, and
    // zova_chr_new_from_opts still creates the right device, as it goes by the class name.
    const auto kind = zapi_enum_parse<ChardevBackendKind>(name, nullptr);
    if (kind) {
        backend->type = *kind;
    }
    if (cc->parse) {
        LocalError err;
        cc->parse(opts, backend, err.out());
        if (err) {
            *backend = {};
            err.forward(errp);
            return false;
        }
    } else {
        ChardevCommon common;
        zova_chr_parse_common(opts, &common);
        backend->u = std::move(common);
    }
    return true;
}

// Creates the device and, with mux on, a multiplexer over it. Null without an error means that the
// help list was printed, so callers must look at the error before reporting one.
Chardev* zova_chr_new_from_opts(ZovaOpts* opts, GMainContext* context, Error** errp) {
    const char* name = zova_chr_get_alias(zova_opt_value(opts, "backend"));
    if (name && is_help_option(name)) {
        std::string text;
        for (const std::string& type : chardev_type_names()) {
            text += "\n  " + type;
        }
        print_fmt("Available chardev backend types: %s\n", text.c_str());
        return nullptr;
    }
    const char* id = zova_opts_get_id(opts);
    if (!id) {
        error_set_msg(errp, "chardev: no id specified");
        return nullptr;
    }
    ChardevBackend backend;
    if (!zova_chr_parse_opts(opts, &backend, errp)) {
        return nullptr;
    }
    const ChardevClass* cc = char_get_class(name, errp);
    if (!cc) {
        return nullptr;
    }
    const char* type_name = object_class_get_name(const_cast<ChardevClass*>(cc));
    if (zova_opt_bool_value(opts, "mux", false)) {
        // The multiplexer takes the id itself and the real back end gets a derived one: "mon0"
        // makes "mon0-base" and "mon0". Whoever looks up the id thus finds the multiplexer.
        std::string base_id = string_printf("%s-base", id);
        Chardev* base = zova_chardev_new(base_id.c_str(), type_name, &backend, context, errp);
        if (!base) {
            return nullptr;
        }
        // The multiplexer is given its base by id, not by pointer, so the base must already be in
        // the container.
        ChardevBackend mux{.type = CHARDEV_BACKEND_KIND_MUX, .u = ChardevMux{{}, std::move(base_id)}};
        Chardev* chr = zova_chardev_new(id, TYPE_CHARDEV_MUX, &mux, context, errp);
        if (!chr) {
            object_unparent(base);
        }
        return chr;
    }
    return zova_chardev_new(id, type_name, &backend, context, errp);
}

// Reports errors itself. "chardev:x" returns the existing device x, or null if there is none, and
// creates nothing. The returned pointer is borrowed from the container.
Chardev* zova_chr_new_noreplay(const char* label, const char* text, bool permit_mux_mon, GMainContext* context) {
    const char* id = nullptr;
    if (string_skip_prefix(text, "chardev:", &id)) {
        return zova_chr_find(id);
    }
    UniqueOpts opts(zova_chr_parse_compat(label, text, permit_mux_mon));
    if (!opts) {
        return nullptr;
    }
    LocalError err;
    Chardev* chr = zova_chr_new_from_opts(opts.get(), context, err.out());
    if (!chr) {
        if (err) {
            err.report();
        }
        return nullptr;
    }
    // The assert holds because zova_chr_parse_compat refuses mux where it is not permitted. A
    // multiplexed device asked for in this syntax comes with a monitor, and is removed again if
    // that cannot be made.
    if (zova_opt_bool_value(opts.get(), "mux", false)) {
        assert(permit_mux_mon);
        bool created = false;
        if (chardev_monitor_hooks.hmp_create) {
            created = chardev_monitor_hooks.hmp_create(chr, true, err.out());
        } else {
            error_set_msg(err.out(), "monitors are not supported in this build");
        }
        if (!created) {
            err.report();
            object_unparent(chr);
            return nullptr;
        }
    }
    return chr;
}

// Marks the device only while recording or replaying is on, so the mode must be set before the
// devices are created.
static Chardev* zova_chr_new_permit_mux_mon(const char* label, const char* text, bool permit_mux_mon,
                                            GMainContext* context) {
    Chardev* chr = zova_chr_new_noreplay(label, text, permit_mux_mon, context);
    if (chr && replay_cpu_hooks.mode != REPLAY_MODE_NONE) {
        zova_chr_set_feature(chr, ZOVA_CHAR_FEATURE_REPLAY);
        // The front end refuses ioctls while recording or replaying: a host serial port loses its line settings.
        if (CHARDEV_GET_CLASS(chr)->chr_ioctl) {
            error_report_msg("Replay: ioctl is not supported for serial devices yet");
        }
        chardev_replay_hooks.driver_add(chr);
    }
    return chr;
}

Chardev* zova_chr_new(const char* label, const char* text, GMainContext* context) {
    return zova_chr_new_permit_mux_mon(label, text, false, context);
}

Chardev* zova_chr_new_mux_mon(const char* label, const char* text, GMainContext* context) {
    return zova_chr_new_permit_mux_mon(label, text, true, context);
}

// The container takes its own reference and the creating one is dropped, so the returned pointer
// is borrowed and lasts while the device stays in the container. A null id gets a generated one.
// If the id is taken, the new device is destroyed and null returned.
Chardev* zova_chardev_new(const char* id, const char* type_name, ChardevBackend* backend, GMainContext* context,
                          Error** errp) {
    std::string generated;
    if (!id) {
        generated = id_generate(IdSubsystem::Chr);
        id = generated.c_str();
    }
    Chardev* chr = chardev_new(id, type_name, backend, context, false, errp);
    if (!chr) {
        return nullptr;
    }
    if (!object_property_try_add_child(get_chardevs_root(), id, chr, errp)) {
        object_unref(chr);
        return nullptr;
    }
    object_unref(chr);
    return chr;
}

Chardev* zova_chr_find(std::string_view id) {
    Object* obj = object_resolve_path_component(get_chardevs_root(), id);
    return obj ? CHARDEV(obj) : nullptr;
}

bool zova_chr_has_feature(const Chardev* chr, ChardevFeature feature) {
    return chr->features & (uint64_t(1) << feature);
}

void zova_chr_set_feature(Chardev* chr, ChardevFeature feature) { chr->features |= uint64_t(1) << feature; }

void zova_chr_clear_feature(Chardev* chr, ChardevFeature feature) { chr->features &= ~(uint64_t(1) << feature); }

void zova_chr_cleanup() { object_unparent(get_chardevs_root()); }

// be_open is updated first, so that a handler which looks at it sees the new state.
void zova_chr_be_event(Chardev* chr, CharEvent event) {
    switch (event) {
    case CHAR_EVENT_OPENED: chr->be_open = 1; break;
    case CHAR_EVENT_CLOSED: chr->be_open = 0; break;
    default: break;
    }
    CHARDEV_GET_CLASS(chr)->chr_be_event(chr, event);
}

// Tells a back end how many bytes the front end can take now. 0 also stands for no front end or no
// callback, so input is held back until someone can read it.
int zova_chr_be_can_write(Chardev* chr) {
    CharFrontEnd* fe = chr->fe;
    if (!fe || !fe->chr_can_read) {
        return 0;
    }
    // The room that the front end reports is only known once the recorded input before has reached it.
    if (zova_chr_replay(chr) && replay_cpu_hooks.mode == REPLAY_MODE_RECORD &&
        chardev_replay_hooks.input_pending(chr)) {
        return 0;
    }
    return fe->chr_can_read();
}

void zova_chr_be_write_impl(Chardev* chr, const uint8_t* buf, int len) {
    CharFrontEnd* fe = chr->fe;
    if (fe && fe->chr_read) {
        fe->chr_read(buf, len);
    }
}

void zova_chr_be_write(Chardev* chr, const uint8_t* buf, int len) {
    if (zova_chr_replay(chr)) {
        // While replaying the log supplies the input; while recording it is delivered when the log has it.
        if (replay_cpu_hooks.mode == REPLAY_MODE_RECORD) {
            chardev_replay_hooks.input_record(chr, buf, len);
        }
        return;
    }
    zova_chr_be_write_impl(chr, buf, len);
}

// A null context stands for the default one. It is stored before the class's method runs, since
// that method is passed nothing but chr to find it by.
void zova_chr_be_update_read_handlers(Chardev* chr, GMainContext* context) {
    ChardevClass* cc = CHARDEV_GET_CLASS(chr);
    assert(!context || zova_chr_has_feature(chr, ZOVA_CHAR_FEATURE_GCONTEXT));
    chr->gcontext = context;
    if (cc->chr_update_read_handler) {
        cc->chr_update_read_handler(chr);
    }
}

// Returns the number of bytes taken, or a negative result even if some bytes went out before the
// failure.
int zova_chr_write(Chardev* chr, const uint8_t* buf, int len, bool write_all) {
    const bool replayed = zova_chr_replay(chr);
    if (replayed && replay_cpu_hooks.mode == REPLAY_MODE_PLAY) {
        // The guest sees what the recorded write did; the bytes still reach the host.
        int result = 0;
        int offset = 0;
        chardev_replay_hooks.write_event_load(&result, &offset);
        // The offset comes from the log, and the clamp keeps the write within buf: with a len of
        // 8, a logged 12 becomes 8.
        offset = std::clamp(offset, 0, len);
        int written = 0;
        // write_all is on whatever the caller asked for, because the recording already fixes how
        // many bytes were taken. What the host did with them is not reported, so the guest's run
        // does not depend on it.
        zova_chr_write_buffer(chr, buf, offset, &written, true);
        return result < 0 ? result : offset;
    }
    int offset = 0;
    const int res = zova_chr_write_buffer(chr, buf, len, &offset, write_all);
    if (replayed && replay_cpu_hooks.mode == REPLAY_MODE_RECORD) {
        // Both values are needed: a write can fail with -1 after 4 bytes have gone, and replay
        // then writes the 4 and returns the -1.
        chardev_replay_hooks.write_event_save(res, offset);
    }
    return res < 0 ? res : offset;
}

// A missing method is a failure here, as the back end takes no clients; in zova_chr_wait_connected
// it is a success, as there is nothing to wait for.
int zova_chr_add_client(Chardev* chr, int fd) {
    const auto add_client = CHARDEV_GET_CLASS(chr)->chr_add_client;
    return add_client ? add_client(chr, fd) : -1;
}

int zova_chr_wait_connected(Chardev* chr, Error** errp) {
    const auto wait_connected = CHARDEV_GET_CLASS(chr)->chr_wait_connected;
    return wait_connected ? wait_connected(chr, errp) : 0;
}

// The caller owns one reference to the source besides the context's own, and has to drop it. The
// source is attached to the device's present context and does not follow a later change of it.
GSource* zova_chr_timeout_add_ms(Chardev* chr, guint ms, GSourceFunc func, void* opaque) {
    assert(func);
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(source, func, opaque, nullptr);
    g_source_attach(source, chr->gcontext);
    return source;
}

// The monitor's commands.

std::vector<ChardevInfo> zmp_query_chardev(Error**) {
    std::vector<ChardevInfo> list;
    for (Object* obj : object_children(get_chardevs_root())) {
        Chardev* chr = CHARDEV(obj);
        // Inserting at the front lists the devices in the reverse of the container's order.
        list.insert(
            list.begin(),
            ChardevInfo{.label = chr->label, .filename = chr->filename, .frontend_open = chr->fe && chr->fe->fe_open});
    }
    return list;
}

std::vector<ChardevBackendInfo> zmp_query_chardev_backends(Error**) {
    std::vector<ChardevBackendInfo> list;
    for (const std::string& name : chardev_type_names()) {
        list.insert(list.begin(), ChardevBackendInfo{.name = name});
    }
    return list;
}

ChardevReturn zmp_chardev_add(const std::string& id, const ChardevBackend& backend, Error** errp) {
    if (zova_chr_find(id)) {
        error_set_msg(errp, "Chardev with id '%s' already exists", id.c_str());
        return {};
    }
    ErrorGuard guard(errp);
    ChardevBackend copy = backend;
    Chardev* chr = nullptr;
    if (const ChardevClass* cc = char_get_class(zapi_enum_name(backend.type), errp)) {
        chr =
            chardev_new(id.c_str(), object_class_get_name(const_cast<ChardevClass*>(cc)), &copy, nullptr, false, errp);
        if (chr && !object_property_try_add_child(get_chardevs_root(), id, chr, errp)) {
            object_unref(chr);
            chr = nullptr;
        }
    }
    if (!chr) {
        error_prefix(errp, "Failed to add chardev '%s': ", id.c_str());
        return {};
    }
    ChardevReturn ret{.pty = pty_path_of(chr)};
    object_unref(chr);
    return ret;
}

// Replaces the back end while keeping the id and the front end. The new device is built before the
// old one is touched and stays out of the container until the front end has accepted it, so a
// refusal can bring the old one back.
ChardevReturn zmp_chardev_change(const std::string& id, const ChardevBackend& backend, Error** errp) {
    Chardev* chr = zova_chr_find(id);
    if (!chr) {
        error_set_msg(errp, "Chardev '%s' does not exist", id.c_str());
        return {};
    }
    if (object_dynamic_cast(chr, TYPE_CHARDEV_MUX)) {
        error_set_msg(errp, "Mux device hotswap not supported yet");
        return {};
    }
    if (zova_chr_has_feature(chr, ZOVA_CHAR_FEATURE_REPLAY)) {
        error_set_msg(errp, "Chardev '%s' cannot be changed in record/replay mode", id.c_str());
        return {};
    }
    CharFrontEnd* fe = chr->fe;
    if (!fe) {
        // The old device goes first, because zmp_chardev_add refuses an id that is in use.
        object_unparent(chr);
        return zmp_chardev_add(id, backend, errp);
    }
    if (!fe->chr_be_change) {
        error_set_msg(errp, "Chardev user does not support chardev hotswap");
        return {};
    }
    const ChardevClass* cc = char_get_class(zapi_enum_name(backend.type), errp);
    if (!cc) {
        return {};
    }
    const bool handover = CHARDEV_GET_CLASS(chr)->supports_yank && cc->supports_yank;
    ChardevBackend copy = backend;
    Chardev* chr_new = chardev_new(id.c_str(), object_class_get_name(const_cast<ChardevClass*>(cc)), &copy,
                                   chr->gcontext, handover, errp);
    if (!chr_new) {
        return {};
    }
    bool closed_sent = false;
    // The closed event is sent only if the front end would pass from an open device to one that is
    // not open. It has to go out while the old device still has its front end, or nobody would
    // receive it.
    if (chr->be_open && !chr_new->be_open) {
        zova_chr_be_event(chr, CHAR_EVENT_CLOSED);
        closed_sent = true;
    }
    chr->fe = nullptr;
    fe->chr = nullptr;
    zova_chr_fe_init(fe, chr_new, &error_abort);
    if (fe->chr_be_change() < 0) {
        error_set_msg(errp, "Chardev '%s' change failed", chr_new->label.c_str());
        // The order matters: detach from the new device, attach to the old one, and only then send
        // the opened event, which needs chr->fe to arrive.
        chr_new->fe = nullptr;
        fe->chr = nullptr;
        zova_chr_fe_init(fe, chr, &error_abort);
        if (closed_sent) {
            zova_chr_be_event(chr, CHAR_EVENT_OPENED);
        }
        object_unref(chr_new);
        return {};
    }
    // The flag moves to the old device before that is destroyed, so that its clean-up can see that
    // the yank instance has passed to the new one.
    chr_new->handover_yank_instance = false;
    chr->handover_yank_instance = handover;
    // The old device must leave the container first, as both carry the same id.
    object_unparent(chr);
    object_property_add_child(get_chardevs_root(), chr_new->label, chr_new);
    object_unref(chr_new);
    return {.pty = pty_path_of(chr_new)};
}

void zmp_chardev_remove(const std::string& id, Error** errp) {
    Chardev* chr = zova_chr_find(id);
    if (!chr) {
        error_set_msg(errp, "Chardev '%s' not found", id.c_str());
        return;
    }
    if (zova_chr_is_busy(chr)) {
        error_set_msg(errp, "Chardev '%s' is busy", id.c_str());
        return;
    }
    if (zova_chr_has_feature(chr, ZOVA_CHAR_FEATURE_REPLAY)) {
        error_set_msg(errp, "Chardev '%s' cannot be unplugged in record/replay mode", id.c_str());
        return;
    }
    object_unparent(chr);
}

void zmp_chardev_send_break(const std::string& id, Error** errp) {
    Chardev* chr = zova_chr_find(id);
    if (!chr) {
        error_set_msg(errp, "Chardev '%s' not found", id.c_str());
        return;
    }
    // A break does not change be_open, so the class handler is called directly, as if the back end
    // had received the break itself.
    CHARDEV_GET_CLASS(chr)->chr_be_event(chr, CHAR_EVENT_BREAK);
}

}  // namespace zova
