// A device's pins, in named lists. A device owns its input lines; an output is a pointer in its state that the
// board connects to some input. The empty name is the unnamed list, the only one that may hold both kinds.

#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/device/irq.h"

namespace zova {

struct Device;

struct NamedGPIOList {
    std::string name;
    std::vector<Ref<IRQ>> in;
    int num_out = 0;
};

/// Creates the list if the device has none of that name.
NamedGPIOList* zdev_get_named_gpio_list(Device* dev, std::string_view name);

// Declaring pins. Their numbers go on from those that the list already has.

using GPIOHandler = void (*)(Device* dev, int n, int level);

/// `zdev_init_gpio_in(s, hook<gpio_set_input>, 8)`.
void zdev_init_gpio_in(Device* dev, GPIOHandler handler, int count);
void zdev_init_gpio_in_named(Device* dev, GPIOHandler handler, std::string_view name, int count);
/// For a handler that works on something other than the device.
void zdev_init_gpio_in_named_with_opaque(Device* dev, IRQHandler handler, std::string_view name, int count);

/// `pins` must stay where it is for the life of the device.
void zdev_init_gpio_out(Device* dev, IRQ** pins, int count);
void zdev_init_gpio_out_named(Device* dev, IRQ** pins, std::string_view name, int count);

/// Makes one list of an inner device's pins the container's own.
void zdev_pass_gpios(Device* dev, Device* container, std::string_view name = {});

// Wiring. The pin must exist.

IRQ* zdev_get_gpio_in(Device* dev, int n);
IRQ* zdev_get_gpio_in_named(Device* dev, std::string_view name, int n);

/// A null `input` disconnects. The device that owns `input` must be in the composition tree already.
void zdev_connect_gpio_out(Device* dev, int n, IRQ* input);
void zdev_connect_gpio_out_named(Device* dev, std::string_view name, int n, IRQ* input);

/// What an output is connected to; null if it is unconnected or does not exist.
IRQ* zdev_get_gpio_out_connector(Device* dev, std::string_view name, int n);
/// Connects an output to `interceptor`, and returns what it was connected to.
IRQ* zdev_intercept_gpio_out(Device* dev, IRQ* interceptor, std::string_view name, int n);

// For the device core, which takes away again what a realize has declared.

/// How many pins a list has.
struct GPIOCount {
    std::string name;
    size_t in = 0;
    int out = 0;
};

/// An output that is taken away, and what it was connected to.
struct GPIOConnection {
    std::string name;
    int n = 0;
    Ref<IRQ> input;
};

/// Inputs that are taken away, from index `first` of their list on. Senders may still hold them and raise them.
struct GPIOInputs {
    std::string name;
    size_t first = 0;
    std::vector<Ref<IRQ>> lines;
};

std::vector<GPIOCount> zdev_gpio_counts(const Device* dev);
/// Takes the lists back to `counts`: the inputs declared since are disconnected from their handlers and added to
/// `inputs`, and what the outputs declared since were connected to is returned. Their properties stay, for the
/// caller to delete.
std::vector<GPIOConnection> zdev_gpio_take_back(Device* dev, std::span<const GPIOCount> counts,
                                                std::vector<GPIOInputs>* inputs);
/// The outputs that the device has again are connected as they were.
void zdev_gpio_reconnect(Device* dev, std::span<const GPIOConnection> connections);

}  // namespace zova
