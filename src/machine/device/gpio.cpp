// A device's named lists of pins, and the properties that show them in the composition tree.

#include "machine/device/gpio.h"

#include <algorithm>

#include "base/util/error.h"
#include "machine/device/device.h"
#include "machine/device/realize_record.h"

namespace zova {
namespace {

// Keeps a device's pins in two places that must agree: the lists in `gpios`, and properties named
// after list and index, such as "unnamed-gpio-in[2]". An input is held by its list and is also a
// child of the device; of an output the list has only a count, and its pointer is reached through
// a link property, so wiring goes by property name. Around a new realize, zdev_gpio_take_back
// removes the later pins and saves their lines and connections, declaring the inputs again picks
// the saved lines up, and zdev_gpio_reconnect restores the outputs.
std::string pin_name(std::string_view list_name, std::string_view unnamed, size_t n) {
    return std::string(list_name.empty() ? unnamed : list_name) + '[' + std::to_string(n) + ']';
}

std::string input_name(std::string_view list_name, size_t n) { return pin_name(list_name, "unnamed-gpio-in", n); }
std::string output_name(std::string_view list_name, size_t n) { return pin_name(list_name, "unnamed-gpio-out", n); }

// A std::list keeps its elements in place, so a list pointer handed out earlier stays valid when
// another list is added at the front.
std::list<NamedGPIOList>::iterator find_or_add_list(Device* dev, std::string_view name) {
    auto& lists = dev->gpios;
    const auto found = std::find_if(lists.begin(), lists.end(), [&](const auto& list) { return list.name == name; });
    return found != lists.end() ? found : lists.insert(lists.begin(), {.name = std::string(name)});
}

/// An input that the last unrealize took away, which the realize running now declares again: whoever was connected
/// to it reaches the device again through it.
Ref<IRQ> take_input_back(Device* dev, std::string_view name, size_t n) {
    RealizeRecord* record = dev->realize_record.get();
    if (!record || !record->recording) {
        return {};
    }
    for (GPIOInputs& inputs : record->inputs) {
        // With `first` 4 and two lines, this matches `n` 4 and 5. `n >= first` must be tested
        // before the subtraction, which would wrap around for a smaller `n`. The last test passes
        // over a slot whose line has already been moved out.
        if (inputs.name == name && n >= inputs.first && n - inputs.first < inputs.lines.size() &&
            inputs.lines[n - inputs.first]) {
            return std::move(inputs.lines[n - inputs.first]);
        }
    }
    return {};
}

}  // namespace

NamedGPIOList* zdev_get_named_gpio_list(Device* dev, std::string_view name) { return &*find_or_add_list(dev, name); }

void zdev_init_gpio_in_named_with_opaque(Device* dev, IRQHandler handler, std::string_view name, int count) {
    NamedGPIOList* list = zdev_get_named_gpio_list(dev, name);
    // Inputs and outputs of a named list would share property names: input 0 and output 0 of "x"
    // would both be "x[0]". The unnamed list may mix them because its two prefixes differ.
    assert(list->num_out == 0 || name.empty());
    for (int i = 0; i < count; i++) {
        // The list grows by one in each round, so numbering continues across calls: after 8
        // inputs, a call with `count` 2 makes 8 and 9.
        const size_t n = list->in.size();
        Ref<IRQ> line = take_input_back(dev, name, n);
        if (line) {
            // The same IRQ object is used again, so pointers that senders kept still lead here;
            // only the handler has to be set, since taking the line away cleared it.
            line->handler = handler;
        } else {
            line = Ref<IRQ>::adopt(zova_allocate_irq(handler, int(n)));
        }
        // Must come before the push_back, which moves the reference out of `line`.
        object_property_add_child(dev, input_name(name, n), line.get());
        list->in.push_back(std::move(line));
    }
}

void zdev_init_gpio_in_named(Device* dev, GPIOHandler handler, std::string_view name, int count) {
    zdev_init_gpio_in_named_with_opaque(dev, {handler, dev}, name, count);
}

void zdev_init_gpio_in(Device* dev, GPIOHandler handler, int count) {
    zdev_init_gpio_in_named(dev, handler, {}, count);
}

void zdev_init_gpio_out_named(Device* dev, IRQ** pins, std::string_view name, int count) {
    NamedGPIOList* list = zdev_get_named_gpio_list(dev, name);
    assert(list->in.empty() || name.empty());
    for (IRQ*& pin : std::span(pins, count)) {
        pin = nullptr;
        // The property works on the device's own pointer, so connecting the output is what fills
        // `pin`. Being strong, the link keeps a reference to the input.
        object_property_add_link(dev, output_name(name, list->num_out++), TYPE_IRQ, &pin,
                                 object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    }
}

void zdev_init_gpio_out(Device* dev, IRQ** pins, int count) { zdev_init_gpio_out_named(dev, pins, {}, count); }

void zdev_pass_gpios(Device* dev, Device* container, std::string_view name) {
    const auto list = find_or_add_list(dev, name);
    // The aliases are made while the list is still the inner device's. They refer to that device's
    // properties, which stay where they are.
    for (size_t i = 0; i < list->in.size(); i++) {
        object_property_add_alias(container, input_name(name, i), dev, input_name(name, i));
    }
    for (int i = 0; i < list->num_out; i++) {
        object_property_add_alias(container, output_name(name, i), dev, output_name(name, i));
    }
    // Moves the list itself, so its lines and count go along. From here on the inner device has no
    // list of this name, and looking one up there would create an empty one.
    container->gpios.splice(container->gpios.begin(), dev->gpios, list);
}

IRQ* zdev_get_gpio_in_named(Device* dev, std::string_view name, int n) {
    const NamedGPIOList* list = zdev_get_named_gpio_list(dev, name);
    // An unknown name ends here too: the lookup has just made an empty list, for which no `n` is
    // in range.
    assert(n >= 0 && n < std::ssize(list->in));
    return list->in[n].get();
}

IRQ* zdev_get_gpio_in(Device* dev, int n) { return zdev_get_gpio_in_named(dev, {}, n); }

void zdev_connect_gpio_out_named(Device* dev, std::string_view name, int n, IRQ* input) {
    // An input that a device declared has that device as its parent already; a free-standing line
    // is given a place in the tree before it is linked.
    if (input && !input->parent) {
        object_property_add_child(container_get(zdev_get_machine(), "/unattached"), "non-zdev-gpio[*]", input);
    }
    object_property_set_link(dev, output_name(name, n), input, &error_abort);
}

void zdev_connect_gpio_out(Device* dev, int n, IRQ* input) { zdev_connect_gpio_out_named(dev, {}, n, input); }

IRQ* zdev_get_gpio_out_connector(Device* dev, std::string_view name, int n) {
    return object_dynamic_cast<IRQ>(object_resolve_path_component(dev, output_name(name, n)), TYPE_IRQ);
}

IRQ* zdev_intercept_gpio_out(Device* dev, IRQ* interceptor, std::string_view name, int n) {
    // Read first, because connecting the interceptor overwrites the link.
    IRQ* previous = zdev_get_gpio_out_connector(dev, name, n);
    zdev_connect_gpio_out_named(dev, name, n, interceptor);
    return previous;
}

// Records names and numbers rather than pointers to the lists, so the result stays usable after
// lists are erased.
std::vector<GPIOCount> zdev_gpio_counts(const Device* dev) {
    std::vector<GPIOCount> counts;
    for (const NamedGPIOList& list : dev->gpios) {
        counts.push_back({list.name, list.in.size(), list.num_out});
    }
    return counts;
}

std::vector<GPIOConnection> zdev_gpio_take_back(Device* dev, std::span<const GPIOCount> counts,
                                                std::vector<GPIOInputs>* inputs) {
    std::vector<GPIOConnection> connections;
    for (auto list = dev->gpios.begin(); list != dev->gpios.end();) {
        const auto count = std::ranges::find(counts, list->name, &GPIOCount::name);
        // A list that `counts` does not know was created since, so it keeps zero pins and is
        // erased below.
        const GPIOCount kept = count != counts.end() ? *count : GPIOCount{};
        for (int n = kept.out; n < list->num_out; n++) {
            if (IRQ* input = zdev_get_gpio_out_connector(dev, list->name, n)) {
                // The reference keeps the input alive until the reconnect. The connection is read
                // through the output's property, so the caller may delete the properties only
                // afterwards.
                connections.push_back({list->name, n, Ref<IRQ>(input)});
            }
        }
        // A sender may still hold an input that goes.
        if (kept.in < list->in.size()) {
            // If 2 of 5 inputs are kept, `first` is 2 and `lines` receives inputs 2, 3 and 4, so a
            // line's old index is `first` plus its position.
            GPIOInputs& taken = inputs->emplace_back(GPIOInputs{list->name, kept.in, {}});
            for (size_t n = kept.in; n < list->in.size(); n++) {
                list->in[n]->handler = nullptr;
                taken.lines.push_back(std::move(list->in[n]));
            }
        }
        if (count == counts.end()) {
            list = dev->gpios.erase(list);
            continue;
        }
        // The minimum keeps a list that is now shorter than its count from being grown with null
        // lines.
        list->in.resize(std::min(list->in.size(), kept.in));
        list->num_out = std::min(list->num_out, kept.out);
        ++list;
    }
    return connections;
}

void zdev_gpio_reconnect(Device* dev, std::span<const GPIOConnection> connections) {
    for (const GPIOConnection& connection : connections) {
        // Searches without creating, so a list that the new realize did not declare is not added
        // as an empty one. An output that already has a connection keeps it, and an index past the
        // new count is dropped.
        const auto list = std::ranges::find(dev->gpios, connection.name, &NamedGPIOList::name);
        // An input whose device has gone stays unconnected.
        if (list != dev->gpios.end() && connection.n < list->num_out && connection.input->parent &&
            !zdev_get_gpio_out_connector(dev, connection.name, connection.n)) {
            zdev_connect_gpio_out_named(dev, connection.name, connection.n, connection.input.get());
        }
    }
}

}  // namespace zova
