// The RAM framebuffer: the guest describes a framebuffer in its own RAM through the firmware
// configuration file "etc/ramfb", and its owner shows it on a console. The state belongs to the caller of
// ramfb_setup(); everything runs in the main-loop thread under the big lock.

#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/util/error.h"

namespace zova {

struct DisplaySurface;
struct ZovaConsole;

/// The guest's record, all fields big-endian.
struct RAMFBCfg {
    uint8_t addr[8];
    uint8_t fourcc[4];
    uint8_t flags[4];
    uint8_t width[4];
    uint8_t height[4];
    uint8_t stride[4];
};
static_assert(sizeof(RAMFBCfg) == 28);

struct RamfbState {
    DisplaySurface* pending = nullptr;  ///< Made from the last valid record, not yet shown.
    uint32_t width = 0;                 ///< Of the last accepted mode; 0 until one is.
    uint32_t height = 0;
    RAMFBCfg cfg{};          ///< Backs "etc/ramfb".
    bool published = false;  ///< "etc/ramfb" is on the firmware configuration device, until the state goes.

    RamfbState() = default;
    RamfbState(const RamfbState&) = delete;
    RamfbState& operator=(const RamfbState&) = delete;
    ~RamfbState();
};

/// Publishes "etc/ramfb" on the machine's firmware configuration device, which must have DMA. The file goes
/// with the state.
std::unique_ptr<RamfbState> ramfb_setup(Error** errp);

/// From the owner's display refresh: shows a newly described framebuffer, then redraws the whole frame.
void ramfb_show(ZovaConsole* con, RamfbState* s);

}  // namespace zova
