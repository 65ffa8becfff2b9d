// The options that connect a port or a monitor to a character device given in the short syntax: -serial,
// -parallel, -debugcon, -monitor and -zmp. Also -usbdevice.

#pragma once

#include "host/chardev/serial_ports.h"

namespace zova {

struct Chardev;

enum class PortKind { Usb, Serial, Parallel, DebugConsole };

/// Queues a port. `text` lives for ever.
void ports_add(PortKind kind, const char* text);

/// Adds a set to the "mon" group, and one to "chardev" unless `text` is "chardev:ID".
void monitor_parse(const char* text, const char* mode, bool pretty);

// Start-up steps. A failure ends the program.
void ports_open();
void ports_add_usb_devices();

}  // namespace zova
