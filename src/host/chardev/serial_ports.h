// The character devices that the command line gives to the serial and parallel ports, for boards to wire up.

#pragma once

namespace zova {

struct Chardev;

/// In the order of the command line; null past the last.
Chardev* serial_hd(int i);
int serial_max_hds();
Chardev* parallel_hd(int i);

}  // namespace zova
