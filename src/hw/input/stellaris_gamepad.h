// The five-way navigation buttons of the Stellaris evaluation boards, each bound to one host key and driving
// one line while the key is held. Main thread only.

#pragma once

#include <memory>
#include <span>

namespace zova {

struct IRQ;
struct StellarisGamepad;

/// Takes the buttons off the keyboard and the saved state, and frees them.
struct StellarisGamepadDeleter {
    void operator()(StellarisGamepad* s) const;
};
using StellarisGamepadPtr = std::unique_ptr<StellarisGamepad, StellarisGamepadDeleter>;

/// Binds button i to `lines[i]`, which stay the caller's, and the set-1 scancode `keycodes[i]` (0x80 added for keys
/// that follow the 0xe0 prefix), makes the buttons the active keyboard and registers their saved state.
StellarisGamepadPtr stellaris_gamepad_create(std::span<IRQ* const> lines, std::span<const int> keycodes);

}  // namespace zova
