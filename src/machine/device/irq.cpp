// Lines that stand on their own, and the interception of lines for tests.

#include "machine/device/irq.h"

namespace zova {
namespace {

// Implements interrupt lines as small objects that carry a handler and a number: some are
// allocated for a caller, one kind drives another line with the level inverted, and any line can
// have its handler swapped for a test's interceptor.
const TypeRegistration<IRQ> irq_type{{.name = TYPE_IRQ, .parent = TYPE_OBJECT}};

void zova_notirq(IRQ* target, int, int level) { zova_set_irq(target, !level); }

}  // namespace

IRQ* zova_allocate_irq(IRQHandler handler, int n) {
    IRQ* irq = object_new<IRQ>(TYPE_IRQ);
    irq->handler = handler;
    irq->n = n;
    return irq;
}

void zova_extend_irqs(std::vector<IRQ*>* lines, IRQHandler handler, int count) {
    for (int i = 0; i < count; i++) {
        // The number is the vector's size before the push, so three lines extended by two get
        // numbers 3 and 4.
        lines->push_back(zova_allocate_irq(handler, lines->size()));
    }
}

std::vector<IRQ*> zova_allocate_irqs(IRQHandler handler, int count) {
    std::vector<IRQ*> lines;
    zova_extend_irqs(&lines, handler, count);
    return lines;
}

void zova_free_irq(IRQ* irq) { object_unref(irq); }

void zova_free_irqs(std::vector<IRQ*>* lines) {
    // The caller's vector is emptied before the first line goes, so it never holds a freed
    // pointer.
    for (IRQ* irq : std::exchange(*lines, {})) {
        zova_free_irq(irq);
    }
}

IRQ* zova_irq_invert(IRQ* irq) {
    zova_irq_raise(irq);
    return zova_allocate_irq({zova_notirq, irq}, 0);
}

void zova_irq_intercept_in(std::span<const Ref<IRQ>> lines, void (*interceptor)(IRQ* line, int level)) {
    for (const Ref<IRQ>& line : lines) {
        line->intercepted = line->handler;
        line->handler = [irq = line.get(), interceptor](int, int level) { interceptor(irq, level); };
    }
}

void zova_irq_forward(IRQ* line, int level) {
    // Without an earlier interception there is nothing to pass on.
    if (line->intercepted) {
        line->intercepted(line->n, level);
    }
}

}  // namespace zova
