// Ports and monitors on character devices.

#include "app/ports.h"

#include <string_view>

#include "base/util/error_report.h"

namespace zova {

// TODO(chardev): open the ports

void ports_add(PortKind, const char* text) {
    if (text != std::string_view("null")) {
        error_report_fatal("character devices are not supported in this build");
    }
}

void monitor_parse(const char*, const char*, bool) { error_report_fatal("monitors are not supported in this build"); }

void ports_open() {}

void ports_add_usb_devices() {}

}  // namespace zova
