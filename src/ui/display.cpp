// The display back-end registry, the early and late display set-up, and the publishing of consoles.

#include "ui/display.h"

#include <fcntl.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/zapi/enum.h"
#include "base/zom/object.h"
#include "ui/console.h"
#include "ui/text_console.h"

namespace zova {
namespace {

// Keeps one back-end pointer per display type, filled by registration and read by both set-up
// phases and the type listing. Early set-up has to run before the main one: it exits when the
// chosen type has an empty slot, while the later phase merely asserts that the slot is filled.
// Console set-up separately completes the text consoles and hangs them under /backend.
ZovaDisplay* dpys[DISPLAY_TYPE__MAX];

// No display modules are built: loading one finds nothing, which is not an error.
int ui_module_load(const char*, Error**) { return 0; }

void spice_display_init_disabled() {
    error_report_msg("spice support is disabled");
    abort();
}

}  // namespace

// With no server behind them, init does nothing, display_init ends the process, and the remaining
// calls return -1.
const SpiceHooks spice_hooks{
    .init = [] {},
    .display_init = spice_display_init_disabled,
    .migrate_info = [](const char*, int, int, const char*) { return -1; },
    .set_passwd = [](const char*, bool, bool) { return -1; },
    .set_pw_expire = [](time_t) { return -1; },
    .display_add_client = [](int, int, int) { return -1; },
};

// The table stores the pointer itself, so ui must outlive later use. Registering the same type
// again replaces the earlier entry.
void zova_display_register(ZovaDisplay* ui) {
    assert(int(ui->type) < DISPLAY_TYPE__MAX);
    dpys[int(ui->type)] = ui;
}

bool zova_display_find_default(DisplayOptions*) { return false; }

void zova_display_early_init(DisplayOptions* opts) {
    assert(int(opts->type) < DISPLAY_TYPE__MAX);
    if (opts->type == DISPLAY_TYPE_NONE) {
        return;
    }
    const int type = int(opts->type);
    if (!dpys[type]) {
        LocalError err;
        const std::string name = string_printf("ui-%s", zapi_enum_name(opts->type));
        if (ui_module_load(name.c_str(), err.out()) < 0) {
            error_report_and_free(err.release());
        }
    }
    // The slot is read again because a load that reports success may still have registered
    // nothing.
    if (!dpys[type]) {
        error_report_msg("Display '%s' is not available.", zapi_enum_name(opts->type));
        exit(1);
    }
    if (dpys[type]->early_init) {
        dpys[type]->early_init(opts);
    }
}

void zova_display_init(DisplayState* ds, DisplayOptions* opts) {
    assert(int(opts->type) < DISPLAY_TYPE__MAX);
    if (opts->type == DISPLAY_TYPE_NONE) {
        return;
    }
    assert(dpys[int(opts->type)] != NULL);
    dpys[int(opts->type)]->init(ds, opts);
}

void zova_display_list_types() {
    printf("Available display backend types:\n");
    printf("none\n");
    for (int i = int(DISPLAY_TYPE_NONE); i < DISPLAY_TYPE__MAX; i++) {
        const char* name = zapi_enum_name(DisplayType(i));
        if (!dpys[i]) {
            const std::string module = string_printf("ui-%s", name);
            ui_module_load(module.c_str(), nullptr);
        }
        if (dpys[i]) {
            printf("%s\n", name);
        }
    }
}

// Text consoles are completed before publishing. The walk starts at index 0 and stops at the first
// gap, so indexes must be contiguous for every console to get its child, named console[0],
// console[1] and so on.
DisplayState* zova_console_early_setup() {
    DisplayState* ds = zova_display_state_get();
    text_consoles_setup_all();
    Object* backend = container_get(object_get_root(), "/backend");
    for (unsigned i = 0;; i++) {
        ZovaConsole* con = zova_console_lookup_by_index(i);
        if (!con) {
            break;
        }
        object_property_add_child(backend, string_printf("console[%d]", con->index), con);
    }
    return ds;
}

constinit bool display_opengl = false;

int udmabuf_open_once() {
    // -2 means not tried yet. A failed open stores -1, so later calls return that without another
    // attempt or warning.
    static int udmabuf = -2;
    if (udmabuf == -2) {
        udmabuf = open("/dev/udmabuf", O_RDWR | O_CLOEXEC);
        if (udmabuf < 0) {
            warn_report_msg("open /dev/udmabuf: %s", strerror(errno));
        }
    }
    return udmabuf;
}

}  // namespace zova
