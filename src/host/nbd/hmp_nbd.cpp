// The human monitor's commands for the built-in NBD server.

#include "base/async/sockets.h"
#include "base/hmp/hmp.h"
#include "base/util/error.h"
#include "base/zobject/zdict.h"
#include "host/nbd/server.h"
#include "schema/block_core.h"
#include "schema/block_export.h"
#include "schema/block_info.h"

namespace zova {
namespace {

// All failures collect in one LocalError and are reported once at the end; only the flag check
// returns early, before the address is parsed or a server started.
void hmp_nbd_server_start(Monitor* mon, const ZDict* args) {
    const bool all = zdict_get_bool_or(args, "all", false);
    const bool writable = zdict_get_bool_or(args, "writable", false);
    LocalError err;
    if (writable && !all) {
        error_set_msg(err.out(), "-w only valid together with -a");
        hmp_report_error(mon, err.release());
        return;
    }
    std::optional<SocketAddress> addr = socket_parse(zdict_get_string(args, "uri"), err.out());
    if (addr) {
        nbd_server_start(*addr, nullptr, nullptr, 0, err.out());
    }
    // An error here comes from parsing the address or from starting the server; either way no
    // export is attempted.
    if (!err && all) {
        // Every backend with a medium, under its device name.
        for (const BlockInfo& info : zmp_query_block(nullptr)) {
            if (!info.inserted) {
                continue;
            }
            NbdServerAddOptions export_opts;
            export_opts.device = info.device;
            export_opts.writable = writable;
            zmp_nbd_server_add(export_opts, err.out());
            if (err) {
                // One failed export undoes the whole start: with three media and a failure on the
                // second, the third is never tried and the server is stopped. Null is passed for
                // the stop's own error, so that `err` still holds the export's failure for the
                // report below.
                zmp_nbd_server_stop(nullptr);
                break;
            }
        }
    }
    // Reached on success too, when `err` holds nothing.
    hmp_report_error(mon, err.release());
}

void hmp_nbd_server_add(Monitor* mon, const ZDict* args) {
    NbdServerAddOptions export_opts;
    export_opts.device = zdict_get_string(args, "device");
    export_opts.name = zdict_try_string(args, "name");
    // Without the flag the export is requested read-only.
    export_opts.writable = zdict_get_bool_or(args, "writable", false);
    LocalError err;
    zmp_nbd_server_add(export_opts, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_nbd_server_remove(Monitor* mon, const ZDict* args) {
    LocalError err;
    // Without -f the mode is left out, which is "safe".
    const std::optional<BlockExportRemoveMode> mode =
        zdict_get_bool_or(args, "force", false) ? std::optional(BLOCK_EXPORT_REMOVE_MODE_HARD) : std::nullopt;
    zmp_nbd_server_remove(zdict_get_string(args, "name"), mode, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_nbd_server_stop(Monitor* mon, const ZDict*) {
    LocalError err;
    // Unlike the rollback in hmp_nbd_server_start(), a failure to stop is shown to the user here.
    zmp_nbd_server_stop(err.out());
    hmp_report_error(mon, err.release());
}

// Constructed during static initialization, which ties each command name to its handler without a
// call from this code.
const HmpRegistration nbd_handlers{
    {"nbd_server_start", hmp_nbd_server_start},
    {"nbd_server_add", hmp_nbd_server_add},
    {"nbd_server_remove", hmp_nbd_server_remove},
    {"nbd_server_stop", hmp_nbd_server_stop},
};

}  // namespace
}  // namespace zova
