// "or-irq", which joins several lines into one, and "split-irq", which copies one line to several.

#include "machine/device/irq_gates.h"

#include <algorithm>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"

namespace zova {
namespace {

/// The levels that the main section holds; a larger gate sends all of them again in a subsection.
constexpr int OR_LINES_IN_MAIN_SECTION = 16;

// Stores the level of input n, then works out the whole OR again and drives the output even when
// the result is the same. With inputs 0 and 2 high, lowering 0 leaves 2 set, so the output stays
// high.
void or_irq_handler(OrIRQ* s, int n, int level) {
    s->levels[n] = level;
    zova_set_irq(s->out_irq,
                 std::any_of(s->levels.begin(), s->levels.begin() + s->num_lines, [](bool b) { return b; }));
}

// Forgets the stored levels without driving the output, which the next input call works out
// afresh.
void or_irq_reset(OrIRQ* s) { s->levels = {}; }

void or_irq_init(OrIRQ* s) { zdev_init_gpio_out(s, &s->out_irq, 1); }

// The inputs are made here and not in or_irq_init because their count is a property, which is set
// between the two. The bound matters because or_irq_handler indexes levels with the line number.
void or_irq_realize(OrIRQ* s, Error**) {
    assert(s->num_lines <= MAX_OR_LINES);
    zdev_init_gpio_in(s, hook<or_irq_handler>, s->num_lines);
}

bool or_irq_extras_needed(OrIRQ* s) { return s->num_lines >= OR_LINES_IN_MAIN_SECTION; }

constexpr VMStateField or_irq_extras_fields[] = {VMSTATE_VARRAY(OrIRQ, levels, num_lines)};
constexpr VMStateDescription or_irq_extras_vmstate{
    .name = "or-irq-extras",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<or_irq_extras_needed>,
    .fields = or_irq_extras_fields,
};

// This part has a fixed length whatever num_lines is; the array has MAX_OR_LINES entries, so the
// slice exists even for a small gate.
constexpr VMStateField or_irq_fields[] = {VMSTATE(OrIRQ, levels).slice(0, OR_LINES_IN_MAIN_SECTION)};
constexpr const VMStateDescription* or_irq_subsections[] = {&or_irq_extras_vmstate};
constexpr VMStateDescription or_irq_vmstate{
    .name = TYPE_OR_IRQ,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = or_irq_fields,
    .subsections = or_irq_subsections,
};

constexpr Property or_irq_properties[] = {PROPERTY(OrIRQ, num_lines, "num-lines", 1)};

void or_irq_class_init(DeviceClass* dc) {
    dc->reset = hook<or_irq_reset>;
    dc->realize = hook<or_irq_realize>;
    dc->vmsd = &or_irq_vmstate;
    dc->user_creatable = false;
    device_class_set_props(dc, or_irq_properties);
}

const TypeRegistration<OrIRQ> or_irq_type{{
    .name = TYPE_OR_IRQ,
    .parent = TYPE_DEVICE,
    .instance_init = hook<or_irq_init>,
    .class_init = hook<or_irq_class_init>,
}};

// Passes the level on unchanged, in index order. An output that is not connected is null, which
// zova_set_irq skips.
void split_irq_handler(SplitIRQ* s, int, int level) {
    for (IRQ* out : std::span(s->out_irq).first(s->num_lines)) {
        zova_set_irq(out, level);
    }
}

// The single input can be made at once, while the outputs wait for num_lines in split_irq_realize.
void split_irq_init(SplitIRQ* s) { zdev_init_gpio_in(s, hook<split_irq_handler>, 1); }

void split_irq_realize(SplitIRQ* s, Error** errp) {
    if (s->num_lines < 1 || s->num_lines >= MAX_SPLIT_LINES) {
        error_set_msg(errp, "IRQ splitter number of lines %d is not between 1 and %d", s->num_lines, MAX_SPLIT_LINES);
        return;
    }
    // Registers only the outputs in use; the rest of out_irq stays null.
    zdev_init_gpio_out(s, s->out_irq.data(), s->num_lines);
}

constexpr Property split_irq_properties[] = {PROPERTY(SplitIRQ, num_lines, "num-lines", 1)};

void split_irq_class_init(DeviceClass* dc) {
    dc->realize = hook<split_irq_realize>;
    dc->user_creatable = false;
    device_class_set_props(dc, split_irq_properties);
}

const TypeRegistration<SplitIRQ> split_irq_type{{
    .name = TYPE_SPLIT_IRQ,
    .parent = TYPE_DEVICE,
    .instance_init = hook<split_irq_init>,
    .class_init = hook<split_irq_class_init>,
}};

}  // namespace
}  // namespace zova
