// The configurations of the device target: a machine and the devices of it that the inputs reach. Adding a
// device to the fuzzing is adding its line to the table in device_configs.cpp.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zova::fuzz {

struct DeviceConfig {
    const char* name;
    /// The machine and what it is given, after the options that every configuration has: the test accelerator,
    /// no default devices, and a serial port on the character device "fuzz-chr". "@dir@" stands for an empty
    /// folder that the target makes.
    const char* args;
    /// The types whose registers, configuration space and input lines the inputs reach, separated by blanks: a
    /// device of the type and everything inside it. A word may also name a memory region, for the older devices
    /// that own none of theirs. None: every register of the board, but no lines.
    const char* fuzzed;
    /// Where the BARs of PCI devices are placed on the bus, from the bottom of the board's window.
    uint64_t pci_memory = 0x10000000;
    /// The addresses that the inputs write into registers and descriptors may also lie in the fuzzed devices'
    /// own register windows, so that their DMA, completions and bounce buffers land there.
    bool dma_into_registers = false;
    /// Register reads and writes carry the attributes that bits 6 and 7 of their operation byte give, secure and
    /// unprivileged, as a CPU's do, so that a device's secure state and its checks of privilege are reached. Without
    /// it they carry none, which a device takes as a non-secure, privileged access.
    bool bus_attributes = false;
};

std::span<const DeviceConfig> device_configs();
const DeviceConfig* find_device_config(std::string_view name);

}  // namespace zova::fuzz
