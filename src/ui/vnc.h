// The VNC server: each -vnc option makes a display that listens for RFB clients and shows them a console; their
// keys and pointer reach the input core. Main-loop thread, big lock.

#pragma once

#include <ctime>

#include "base/util/error.h"

namespace zova {

struct DisplayUpdateOptionsVNC;

/// Whether -vnc (or the start-up default) configured a display.
bool vnc_displays_requested();
/// Parses the text of a -vnc option into the "vnc" option group; exits on an error or a help request.
void vnc_option_parse(const char* text);
/// Creates and opens every configured display. Exits on failure.
void vnc_init_displays();
void vnc_display_create(const char* id, Error** errp);
bool vnc_display_open(const char* id, Error** errp);

// The monitor's entry points. A null id is the first display.
/// 0, or -EINVAL for an unknown display or one without password authentication.
int vnc_display_set_password(const char* id, const char* password);
/// `expires` is in seconds since the epoch; 0, or -EINVAL for an unknown display.
int vnc_display_expire_password(const char* id, time_t expires);
bool vnc_display_update(const DisplayUpdateOptionsVNC& arg, Error** errp);
bool vnc_display_reload_certs(const char* id, Error** errp);
/// Serves a client already connected on `fd`, which the display takes. An unknown display, or a descriptor that
/// is no socket, closes `fd` and gives false with an error.
bool vnc_display_accept_fd(const char* id, int fd, bool skipauth, Error** errp);

}  // namespace zova
