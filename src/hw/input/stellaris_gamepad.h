// The five-way navigation buttons of the Stellaris evaluation boards, each bound to one host key and driving
// one line while the key is held. Main thread only.

#pragma once

#include <span>

namespace zova {

struct IRQ;

/// Binds button i to `lines[i]` and the set-1 scancode `keycodes[i]` (0x80 added for keys that follow the 0xe0
/// prefix), makes the buttons the active keyboard and registers their saved state. They live for the rest of
/// the run.
void stellaris_gamepad_create(std::span<IRQ* const> lines, std::span<const int> keycodes);

}  // namespace zova
