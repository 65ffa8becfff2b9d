// Choices from the command line that boards, devices and back ends consult. Only start-up writes them.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/util/uuid.h"

namespace zova {

enum class VgaType { None, Std, Cirrus, Vmware, Xenfb, Qxl, Tcx, Cg3, Device, Virtio };
enum class VgaRetraceMethod { Dumb, Precise };

struct OptionRom {
    std::string name;
    int32_t bootindex = -1;
};

struct SystemSettings {
    std::optional<std::string> guest_name;
    std::optional<ZovaUUID> uuid;

    bool defaults_on = true;
    /// Cleared by -S. Also says whether to run once an incoming migration is complete.
    bool start_at_launch = true;
    bool singlestep = false;
    bool only_migratable = false;
    bool mem_lock = false;
    bool cpu_pm = false;
    /// Passes an ARM kernel its parameters in the oldest format.
    bool old_param = false;
    std::vector<OptionRom> option_roms;

    const char* keyboard_layout = nullptr;
    int graphic_rotation = 0;  ///< In degrees.
    VgaType vga_type = VgaType::None;
    VgaRetraceMethod vga_retrace_method = VgaRetraceMethod::Dumb;
    /// Set by the board that acts on `vga_type`.
    bool vga_type_created = false;
};

SystemSettings& system_settings();

/// Whether a board should add its default devices.
inline bool defaults_are_on() { return system_settings().defaults_on; }
/// Null without -name.
const char* guest_name_get();

}  // namespace zova
