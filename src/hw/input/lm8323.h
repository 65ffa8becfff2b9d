// The LM8323 I2C keypad scanner. The board feeds it key events. Big lock.

#pragma once

namespace zova {

struct I2CSlave;

inline constexpr char TYPE_LM8323[] = "lm8323";

/// A key event: `state` 1 for a press, 0 for a release.
void lm8323_queue_key(I2CSlave* dev, int key, int state);

}  // namespace zova
