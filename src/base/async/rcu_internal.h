// What the big lock tells the grace periods. Only for this folder.

#pragma once

namespace zova {

/// Marks the calling thread, while it waits for the big lock inside a read section, as a reader that only the
/// lock's holder can let go: a holder that waits for a grace period would wait for ever.
void rcu_awaiting_big_lock(bool awaiting);

}  // namespace zova
