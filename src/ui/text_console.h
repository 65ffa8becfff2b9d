// Text consoles: terminals drawn into console surfaces, the back ends of "vc" character devices, and the console
// keysyms by which display front ends type into them. Main-loop thread, big lock.

#pragma once

#include <string>

#include "schema/input.h"

namespace zova {

struct ZovaConsole;

inline constexpr char TYPE_CHARDEV_VC[] = "chardev-vc";

/// Console keysyms: character codes below 0x100, and these.
inline constexpr int ZOVA_KEY_HOME = 0xe101;
inline constexpr int ZOVA_KEY_DELETE = 0xe103;
inline constexpr int ZOVA_KEY_END = 0xe104;
inline constexpr int ZOVA_KEY_PAGEUP = 0xe105;
inline constexpr int ZOVA_KEY_PAGEDOWN = 0xe106;
inline constexpr int ZOVA_KEY_UP = 0xe141;
inline constexpr int ZOVA_KEY_DOWN = 0xe142;
inline constexpr int ZOVA_KEY_RIGHT = 0xe143;
inline constexpr int ZOVA_KEY_LEFT = 0xe144;
inline constexpr int ZOVA_KEY_CTRL_UP = 0xe400;
inline constexpr int ZOVA_KEY_CTRL_DOWN = 0xe401;
inline constexpr int ZOVA_KEY_CTRL_LEFT = 0xe402;
inline constexpr int ZOVA_KEY_CTRL_RIGHT = 0xe403;
inline constexpr int ZOVA_KEY_CTRL_HOME = 0xe404;
inline constexpr int ZOVA_KEY_CTRL_END = 0xe405;
inline constexpr int ZOVA_KEY_CTRL_PAGEUP = 0xe406;
inline constexpr int ZOVA_KEY_CTRL_PAGEDOWN = 0xe407;

/// Completes a text console once the display state exists; other consoles are left alone.
void text_console_setup(ZovaConsole* con);
/// Completes every text console made so far; consoles made later are completed at once.
void text_consoles_setup_all();
/// Whether text_consoles_setup_all() has run.
bool text_console_setup_pending_ready();

/// One step of the cursor blink: the phase flips and every visible text console is repainted; repeats every
/// 250 ms while text consoles exist.
void text_console_cursor_blink();

/// The label of a text console's character device; empty for other consoles.
std::string text_console_chardev_label(ZovaConsole* con);

/// Nothing for a graphic console or none.
void kbd_console_put_keysym(ZovaConsole* con, int keysym);
/// False when the key has no console keysym.
bool kbd_console_put_zcode(ZovaConsole* con, ZKeyCode zcode, bool ctrl);
/// Each byte up to the first NUL.
void kbd_console_put_string(ZovaConsole* con, const char* str, int len);
/// To the active console, when it is a text console.
void kbd_active_put_keysym(int keysym);

}  // namespace zova
