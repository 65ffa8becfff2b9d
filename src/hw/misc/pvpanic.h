// The paravirtual panic notifier: a one-byte register that a guest writes when it panics or has loaded a crash
// kernel, and that reads back the events the device supports.

#pragma once

#include <cstdint>

#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_PVPANIC_PCI_DEVICE[] = "pvpanic-pci";

inline constexpr uint8_t PVPANIC_PANICKED = 1 << 0;
inline constexpr uint8_t PVPANIC_CRASH_LOADED = 1 << 1;
inline constexpr uint8_t PVPANIC_EVENTS = PVPANIC_PANICKED | PVPANIC_CRASH_LOADED;

struct PVPanicState {
    MemoryRegion mr;
    uint8_t events = PVPANIC_EVENTS;
};

/// Creates the "pvpanic" region of `size` bytes, owned by `owner`.
void pvpanic_setup_io(PVPanicState* s, Object* owner, unsigned size);

}  // namespace zova
