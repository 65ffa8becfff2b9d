// A device's saved state as text, for a register sweep's transcript: what no register reads back shows there.

#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/vmstate/vmstate.h"
#include "machine/device/device.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {

inline std::string device_state_text(Device* dev) {
    std::string text = "state";
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    if (!vmsd) {
        return text + " none\n";
    }
    const std::vector<uint8_t> bytes =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    char hex[4];
    for (uint8_t b : bytes) {
        snprintf(hex, sizeof(hex), " %02x", b);
        text += hex;
    }
    return text + "\n";
}

}  // namespace zova
