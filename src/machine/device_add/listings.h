// Lists of device types and of their properties, printed to the current monitor or to standard output.

#pragma once

namespace zova {

struct ZovaOpts;

/// Prints the types or the driver's properties if a set of the "device" group asks for help, and says whether it did.
bool zdev_print_help_if_requested(const ZovaOpts* opts);

void zdev_print_devinfos(bool show_no_user);

}  // namespace zova
