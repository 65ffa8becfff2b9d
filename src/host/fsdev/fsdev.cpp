// The -fsdev and -zedivo options, the list of exports and the throttle of their reads and writes.

#include "host/fsdev/fsdev.h"

#include <cstring>
#include <memory>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/main_loop.h"
#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/options/throttle_opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/iovec.h"
#include "base/util/never_destroyed.h"

namespace zova {
namespace {

// Turns option groups into a list of file-system exports and paces the reads and writes of
// throttled ones. fsdev_create_command_line_exports first rewrites each -zedivo group as an fsdev
// group plus a device, then passes every fsdev group to zova_fsdev_add, which checks it against
// the driver table and lets the driver parse the rest. Finished entries go into one shared vector
// that zova_fsdev_find searches by id. Throttling runs in the order parse, init, requests,
// cleanup, with one queue of waiting coroutines per direction.
constexpr ZovaOptDesc fsdev_own_params[] = {
    {"fsdriver", ZOVA_OPT_STR}, {"path", ZOVA_OPT_STR},       {"security_model", ZOVA_OPT_STR},
    {"writeout", ZOVA_OPT_STR}, {"readonly", ZOVA_OPT_BOOL},  {"multidevs", ZOVA_OPT_STR},
    {"socket", ZOVA_OPT_STR},   {"sock_fd", ZOVA_OPT_NUMBER}, {"fmode", ZOVA_OPT_NUMBER},
    {"dmode", ZOVA_OPT_NUMBER},
};
constexpr auto fsdev_params = opt_descs_join(fsdev_own_params, throttle_opt_descs);

// The mount tag takes the place of an id here. The throttling options of -fsdev are not in this
// list, so an export that needs limits has to be given with -fsdev.
constexpr ZovaOptDesc zedivo_params[] = {
    {"fsdriver", ZOVA_OPT_STR},       {"path", ZOVA_OPT_STR},     {"mount_tag", ZOVA_OPT_STR},
    {"security_model", ZOVA_OPT_STR}, {"writeout", ZOVA_OPT_STR}, {"readonly", ZOVA_OPT_BOOL},
    {"multidevs", ZOVA_OPT_STR},      {"socket", ZOVA_OPT_STR},   {"sock_fd", ZOVA_OPT_NUMBER},
    {"fmode", ZOVA_OPT_NUMBER},       {"dmode", ZOVA_OPT_NUMBER},
};

// The implied name lets the first value stand without a key: in "local,path=/srv" the word local
// is taken as fsdriver.
constinit ZovaOptsGroup fsdev_opts{.name = "fsdev", .implied_opt_name = "fsdriver", .desc = fsdev_params};
constinit ZovaOptsGroup zedivo_opts{.name = "zedivo", .implied_opt_name = "fsdriver", .desc = zedivo_params};

const CommandLineOption fsdev_option{"fsdev", &fsdev_opts};
const CommandLineOption zedivo_option{"zedivo", &zedivo_opts};

struct FsDriverKind {
    const char* name;
    const FileOperations* ops;
    std::initializer_list<const char*> opts;
    bool throttled = false;  ///< Takes the throttling options too.
};

// A name outside a driver's list is refused before that driver parses anything: "path" given to
// synth fails with "'path' is invalid for fsdriver 'synth'".
const FsDriverKind fsdriver_table[] = {
    {"local",
     &local_ops,
     {"id", "fsdriver", "readonly", "security_model", "path", "writeout", "fmode", "dmode", "multidevs"},
     true},
    {"synth", &synth_ops, {"id", "fsdriver", "readonly"}},
    {"proxy", &proxy_ops, {"id", "fsdriver", "readonly", "socket", "sock_fd", "writeout"}},
};

/// Entries never move: servers keep pointers to them.
constinit NeverDestroyed<std::vector<std::unique_ptr<FsDriverEntry>>> fsdriver_entries;

const FsDriverKind* fsdriver_find(const char* name) {
    for (const FsDriverKind& kind : fsdriver_table) {
        if (!strcmp(kind.name, name)) {
            return &kind;
        }
    }
    return nullptr;
}

bool fsdriver_accepts(const FsDriverKind* kind, const std::string& name) {
    if (kind->throttled && opt_desc_lookup(throttle_opt_descs, name)) {
        return true;
    }
    for (const char* accepted : kind->opts) {
        if (name == accepted) {
            return true;
        }
    }
    return false;
}

// Wakes a single waiter. Once charged, that request decides in fsdev_co_throttle_request whether
// the next may follow, so the queue drains at the configured rate and not in one burst.
void fsdev_throttle_timer_cb(FsThrottle* fst, bool is_write) {
    zova_co_queue_wake_next(&fst->throttled_reqs[is_write], nullptr);
}

}  // namespace

int zova_fsdev_add(ZovaOpts* opts, Error** errp) {
    const char* fsdev_id = zova_opts_get_id(opts);
    const char* fsdriver = zova_opt_value(opts, "fsdriver");
    const char* writeout = zova_opt_value(opts, "writeout");
    const bool ro = zova_opt_bool_value(opts, "readonly", false);

    if (!fsdev_id) {
        error_set_msg(errp, "fsdev: No id specified");
        return -1;
    }
    if (!fsdriver) {
        error_set_msg(errp, "fsdev: No fsdriver specified");
        return -1;
    }
    const FsDriverKind* kind = fsdriver_find(fsdriver);
    if (!kind) {
        error_set_msg(errp, "fsdev: fsdriver %s not found", fsdriver);
        return -1;
    }
    // The option group accepts the union of what the drivers take, so the check against the chosen
    // driver has to be made here.
    for (const ZovaOpt& opt : opts->options) {
        if (!fsdriver_accepts(kind, opt.name)) {
            error_set_msg(errp, "'%s' is invalid for fsdriver '%s'", opt.name.c_str(), fsdriver);
            return -1;
        }
    }

    auto entry = std::make_unique<FsDriverEntry>();
    FsDriverEntry& fsle = *entry;
    fsle.fsdev_id = fsdev_id;
    fsle.ops = kind->ops;
    if (writeout && !strcmp(writeout, "immediate")) {
        fsle.export_flags |= FS_EXPORT_WRITEOUT;
    }
    if (ro) {
        fsle.export_flags |= FS_EXPORT_RDONLY;
    } else {
        fsle.export_flags &= ~FS_EXPORT_RDONLY;
    }
    // A non-zero result drops the half-filled entry with its unique_ptr; only entries that parsed
    // completely reach the list.
    if (fsle.ops->parse_opts && fsle.ops->parse_opts(opts, &fsle, errp)) {
        return -1;
    }
    fsdriver_entries->push_back(std::move(entry));
    return 0;
}

FsDriverEntry* zova_fsdev_find(const char* id) {
    if (!id) {
        return nullptr;
    }
    for (const auto& fsle : *fsdriver_entries) {
        if (fsle->fsdev_id == id) {
            return fsle.get();
        }
    }
    return nullptr;
}

int fsdev_throttle_parse_opts(ZovaOpts* opts, FsThrottle* fst, Error** errp) {
    throttle_config_from_opts(opts, &fst->cfg);
    return throttle_is_valid(&fst->cfg, errp) ? 0 : -1;
}

// Without limits nothing is set up, and fsdev_throttle_cleanup tests the same condition before it
// destroys the timers. The configuration must therefore not switch between enabled and disabled in
// between. The timer callbacks keep the raw pointer, so the object must also stay where it is
// until cleanup.
void fsdev_throttle_init(FsThrottle* fst) {
    if (!throttle_enabled_check(&fst->cfg)) {
        return;
    }
    throttle_state_reset(&fst->ts);
    throttle_timers_setup(
        &fst->tt, zova_get_aio_context(), ZovaClockType::Realtime, [fst] { fsdev_throttle_timer_cb(fst, false); },
        [fst] { fsdev_throttle_timer_cb(fst, true); });
    throttle_setup_timers(&fst->ts, ZovaClockType::Realtime, &fst->cfg);
}

void fsdev_co_throttle_request(FsThrottle* fst, bool is_write, const iovec* iov, int iovcnt) {
    if (!throttle_enabled_check(&fst->cfg)) {
        return;
    }
    // A request also waits when others of its direction are already queued, even if the limits
    // would let it pass; otherwise a late small request could overtake the earlier ones.
    if (throttle_schedule_wait(&fst->ts, &fst->tt, is_write) ||
        !zova_co_queue_is_empty(&fst->throttled_reqs[is_write])) {
        zova_co_queue_wait(&fst->throttled_reqs[is_write]);
    }
    // The charge comes after the wait and before the next waiter is considered, so that the next
    // decision already counts these bytes. Two buffers of 4096 and 512 bytes are charged as 4608.
    throttle_account_request(&fst->ts, is_write, iov_total_length(std::span(iov, size_t(iovcnt))));
    // If the next waiter may go at once, it is woken from here; if it must still wait, the timer
    // callback is what wakes it later.
    if (!zova_co_queue_is_empty(&fst->throttled_reqs[is_write]) &&
        !throttle_schedule_wait(&fst->ts, &fst->tt, is_write)) {
        zova_co_queue_wake_next(&fst->throttled_reqs[is_write], nullptr);
    }
}

void fsdev_throttle_cleanup(FsThrottle* fst) {
    if (throttle_enabled_check(&fst->cfg)) {
        throttle_timer_destroy(&fst->tt);
    }
}

// The -zedivo pass must come first: it only adds groups to fsdev_opts, and the second pass makes
// the actual entries for those and for the -fsdev ones alike.
void fsdev_create_command_line_exports() {
    zova_opts_foreach(
        &zedivo_opts,
        [](ZovaOpts* opts, Error** errp) {
            const char* fsdriver = zova_opt_value(opts, "fsdriver");
            const char* mount_tag = zova_opt_value(opts, "mount_tag");
            if (!fsdriver || !mount_tag) {
                error_set_msg(errp, "Usage: -zedivo fsdriver,mount_tag=tag");
                return -1;
            }
            // The mount tag becomes the id of the new export, so it has to be unique among the
            // -fsdev ids too.
            ZovaOpts* fsdev = zova_opts_create(&fsdev_opts, mount_tag, true, nullptr);
            if (!fsdev) {
                error_set_msg(errp, "duplicate or invalid fsdev id: %s", mount_tag);
                return -1;
            }
            fsdev->loc = opts->loc;
            // fmode and dmode too: without them a mapped export made here could not choose its modes.
            for (const char* name : {"fsdriver", "path", "writeout", "readonly", "security_model", "socket", "sock_fd",
                                     "multidevs", "fmode", "dmode"}) {
                // Only options that were given are copied, since zova_fsdev_add refuses even one
                // unsuitable name. For the same reason mount_tag is not copied: no driver lists
                // it.
                if (const ZovaOpt* opt = zova_opt_find(opts, name)) {
                    if (!zova_opt_set_text(fsdev, name, opt->text, errp)) {
                        return -1;
                    }
                }
            }
            ZovaOptsGroup* devices = zova_find_opts_group("device", &error_abort);
            ZovaOpts* device = zova_opts_create(devices, nullptr, false, &error_abort);
            device->loc = opts->loc;
            // The device finds its export through the fsdev property, which holds the same mount
            // tag that was used as the id above.
            zova_opt_set_text(device, "driver", "virtio-9p-pci", &error_abort);
            zova_opt_set_text(device, "fsdev", mount_tag, &error_abort);
            zova_opt_set_text(device, "mount_tag", mount_tag, &error_abort);
            return 0;
        },
        &error_fatal);
    zova_opts_foreach(
        &fsdev_opts, [](ZovaOpts* opts, Error** errp) { return zova_fsdev_add(opts, errp); }, &error_fatal);
}

}  // namespace zova
