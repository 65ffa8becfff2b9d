// The choice of the display and of the video card.

#pragma once

namespace zova {

/// Whether -nographic was given, so that the consoles belong on the terminal.
bool display_is_terminal();

/// Settles both choices, once the default devices are known.
void choose_display();

/// Once the machine exists: publishes the consoles and starts the display back end and the VNC servers.
void start_displays();
/// For when the board is complete.
void warn_if_vga_unused();

}  // namespace zova
