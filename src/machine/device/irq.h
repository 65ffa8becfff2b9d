// Wires between devices: interrupt lines and other one-way signals. They are driven with the big lock held, and
// the receiver's handler runs at once in the sender's thread.

#pragma once

#include <span>
#include <vector>

#include "base/util/callback.h"
#include "base/zom/object.h"

namespace zova {

inline constexpr char TYPE_IRQ[] = "irq";

/// Made from a function and its first argument, `{gic_set_irq, s}`, or from a small lambda.
using IRQHandler = Callback<void(int n, int level)>;

/// The receiving end of a wire.
struct IRQ : Object {
    IRQHandler handler;
    int n = 0;
    IRQHandler intercepted;  ///< The handler that zova_irq_intercept_in displaced.
};

/// Calls the handler whether or not the level has changed. A null line is an unconnected one.
inline void zova_set_irq(IRQ* irq, int level) {
    if (irq && irq->handler) {
        irq->handler(irq->n, level);
    }
}

inline void zova_irq_raise(IRQ* irq) { zova_set_irq(irq, 1); }
inline void zova_irq_lower(IRQ* irq) { zova_set_irq(irq, 0); }

inline void zova_irq_pulse(IRQ* irq) {
    zova_irq_raise(irq);
    zova_irq_lower(irq);
}

// Lines that are no device's inputs. The caller holds one reference on each.

IRQ* zova_allocate_irq(IRQHandler handler, int n);
/// Each line's number is its index.
std::vector<IRQ*> zova_allocate_irqs(IRQHandler handler, int count);
void zova_extend_irqs(std::vector<IRQ*>* lines, IRQHandler handler, int count);
void zova_free_irq(IRQ* irq);
void zova_free_irqs(std::vector<IRQ*>* lines);

/// A new line that drives `irq` with the opposite level. It starts low, so `irq` is raised at once.
IRQ* zova_irq_invert(IRQ* irq);

/// For the test protocol: the lines call `interceptor` instead, which can pass a level on with zova_irq_forward.
void zova_irq_intercept_in(std::span<const Ref<IRQ>> lines, void (*interceptor)(IRQ* line, int level));
void zova_irq_forward(IRQ* line, int level);

}  // namespace zova
