// The VNC server: each display listens for RFB clients and shows them the active console, and their keys
// and pointer reach the input core. Main-loop thread, big lock.

#pragma once

#include <cstdint>

#include "base/util/error.h"

namespace zova {

/// Whether -vnc asked for a display.
bool vnc_displays_requested();
/// Starts every display that -vnc gave. Exits on failure.
void vnc_init_displays();
/// Serves a client already connected on `fd` on the first display, which takes the descriptor on success.
bool vnc_display_add_client(int fd, Error** errp);
/// `expires` is in seconds since the epoch; a password is refused once that second has passed.
/// False when there is no display with `id` (null: the first).
bool vnc_display_expire_password(const char* id, int64_t expires);
/// The display with `id`, or the first one for null; false and an error when there is none.
bool vnc_display_password(const char* id, const char* password, Error** errp);

}  // namespace zova
