// Human-monitor commands that add, change and remove back ends at run time: user-creatable objects, character
// devices and named descriptors.

#include <cstring>

#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/zobject/zdict.h"
#include "base/zom/object.h"
#include "base/zom/type.h"
#include "base/zom/user_creatable.h"
#include "control/monitor/hmp_monitor.h"
#include "host/chardev/char.h"
#include "schema/char.h"
#include "schema/misc.h"
#include "schema/zom.h"

namespace zova {
namespace {

// Gives the human monitor its commands for back ends, mostly as thin wrappers. A handler takes its
// text arguments from the dictionary, calls the function that does the work with a local error,
// and passes that error to hmp_report_error at the end, whether or not one was set. The completers
// run separately while a command is being typed, and offer names obtained from live queries. The
// table near the end ties handlers and completers to the command names.
void hmp_object_add(Monitor* mon, const ZDict* args) {
    LocalError err;
    user_creatable_add_from_text(zdict_get_string(args, "object"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_object_del(Monitor* mon, const ZDict* args) {
    LocalError err;
    user_creatable_del(zdict_get_string(args, "id"), err.out());
    hmp_report_error(mon, err.release());
}

/// The "chardev" options of `text`, whose leading item without "=" is the back end. Null after a message.
UniqueOpts parse_chardev_args(const char* text) {
    return UniqueOpts(zova_opts_parse_noisily(&zova_chardev_opts, text, true));
}

void hmp_chardev_add(Monitor* mon, const ZDict* args) {
    LocalError err;
    const UniqueOpts opts = parse_chardev_args(zdict_get_string(args, "args"));
    if (!opts) {
        // The parser has already given its own message, so this one only says which step failed.
        error_set_msg(err.out(), "Parsing chardev args failed");
    } else {
        zova_chr_new_from_opts(opts.get(), nullptr, err.out());
    }
    hmp_report_error(mon, err.release());
}

void hmp_chardev_change(Monitor* mon, const ZDict* args) {
    LocalError err;
    const UniqueOpts opts = parse_chardev_args(zdict_get_string(args, "args"));
    if (!opts) {
        error_set_msg(err.out(), "Parsing chardev args failed");
    } else if (zova_opts_get_id(opts.get())) {
        // The device to change is named by the command's own "id" argument, so an id among the
        // options would be a second name for it.
        error_set_msg(err.out(), "Unexpected 'id' parameter");
    } else {
        ChardevBackend backend;
        // The options become a back-end description first. If that fails, the device is not
        // touched and `err` holds the parser's error.
        if (zova_chr_parse_opts(opts.get(), &backend, err.out())) {
            zmp_chardev_change(zdict_get_string(args, "id"), backend, err.out());
        }
    }
    hmp_report_error(mon, err.release());
}

void hmp_chardev_remove(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_chardev_remove(zdict_get_string(args, "id"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_chardev_send_break(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_chardev_send_break(zdict_get_string(args, "id"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_getfd(Monitor* mon, const ZDict* args) {
    LocalError err;
    // zmp_getfd finds the current monitor by itself; `mon` serves only to report the error.
    zmp_getfd(zdict_get_string(args, "fdname"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_closefd(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_closefd(zdict_get_string(args, "fdname"), err.out());
    hmp_report_error(mon, err.release());
}

// Completion of their arguments.

void complete_object_add(HmpCompletion* completion) {
    // The command and the word being typed make two, so only the first argument is completed.
    if (completion->word_count != 2) {
        return;
    }
    for (ObjectClass* klass : object_class_get_list(TYPE_USER_CREATABLE, false)) {
        const char* name = object_class_get_name(klass);
        // The interface's own name is left out, because it is not a type that a user can create.
        if (strcmp(name, TYPE_USER_CREATABLE) != 0) {
            completion->offer(name);
        }
    }
}

void complete_object_del(HmpCompletion* completion) {
    if (completion->word_count != 2) {
        return;
    }
    for (const ObjectPropertyInfo& info : zmp_zom_list("/objects", nullptr)) {
        // Only child properties stand for objects. The container's other properties are not
        // something that object_del could remove.
        if (info.type.starts_with("child")) {
            completion->offer(info.name);
        }
    }
}

void complete_chardev_add(HmpCompletion* completion) {
    if (completion->word_count != 2) {
        return;
    }
    for (const ChardevBackendInfo& info : zmp_query_chardev_backends(nullptr)) {
        completion->offer(info.name);
    }
}

void complete_chardev_label(HmpCompletion* completion) {
    if (completion->word_count != 2) {
        return;
    }
    for (const ChardevInfo& info : zmp_query_chardev(nullptr)) {
        completion->offer(info.label);
    }
}

// Entries with two members have no completer: nothing is offered for the arguments of
// chardev-change, getfd and closefd.
const HmpRegistration backend_commands{
    {"object_add", hmp_object_add, complete_object_add},
    {"object_del", hmp_object_del, complete_object_del},
    {"chardev-add", hmp_chardev_add, complete_chardev_add},
    {"chardev-change", hmp_chardev_change},
    {"chardev-remove", hmp_chardev_remove, complete_chardev_label},
    {"chardev-send-break", hmp_chardev_send_break, complete_chardev_label},
    {"getfd", hmp_getfd},
    {"closefd", hmp_closefd},
};

}  // namespace

void hmp_complete_ringbuf_device(HmpCompletion* completion) {
    if (completion->word_count != 2) {
        return;
    }
    for (const ChardevInfo& info : zmp_query_chardev(nullptr)) {
        Chardev* chr = zova_chr_find(info.label);
        // The query returns labels only, so each device is looked up again to test its type, and
        // one that cannot be found is passed over.
        if (chr && object_dynamic_cast(chr, "chardev-ringbuf")) {
            completion->offer(info.label);
        }
    }
}

}  // namespace zova
