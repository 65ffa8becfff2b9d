// The display back ends chosen with -display and the glue between start-up and the console layer. The VNC
// server is not a display type: it has its own option group. No back end registers itself in this system, so
// only "none" is ever usable. Main-loop thread.

#pragma once

#include "base/util/error.h"
#include "schema/display.h"

namespace zova {

struct DisplayState;

struct ZovaDisplay {
    DisplayType type = DISPLAY_TYPE_DEFAULT;
    void (*early_init)(DisplayOptions* opts) = nullptr;
    void (*init)(DisplayState* ds, DisplayOptions* opts) = nullptr;
};

void zova_display_register(ZovaDisplay* ui);
/// Whether a default back end exists, which then becomes the options' type. There is none.
bool zova_display_find_default(DisplayOptions* opts);
/// Before the machine is made; exits when the type has no back end.
void zova_display_early_init(DisplayOptions* opts);
/// After the machine is made.
void zova_display_init(DisplayState* ds, DisplayOptions* opts);
/// -display help.
void zova_display_list_types();
/// Finishes the text consoles and publishes every console in the object tree; numbering is final after it.
DisplayState* zova_console_early_setup();
/// Set by a back end that renders with OpenGL, before devices are made; none does in this system.
extern bool display_opengl;
inline bool display_gl_enabled() { return display_opengl; }
/// The descriptor of /dev/udmabuf, opened on the first call only; negative when it could not be opened.
int udmabuf_open_once();

/// What start-up and the monitor ask of a SPICE server; this system has none.
struct SpiceHooks {
    void (*init)() = nullptr;
    void (*display_init)() = nullptr;
    int (*migrate_info)(const char* hostname, int port, int tls_port, const char* subject) = nullptr;
    int (*set_passwd)(const char* passwd, bool fail_if_connected, bool disconnect_if_connected) = nullptr;
    int (*set_pw_expire)(time_t expires) = nullptr;
    int (*display_add_client)(int csock, int skipauth, int tls) = nullptr;
};
extern const SpiceHooks spice_hooks;

}  // namespace zova
