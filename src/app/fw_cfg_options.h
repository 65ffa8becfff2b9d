// The -fw_cfg option: files that the user hands to the guest's firmware.

#pragma once

namespace zova {

/// Adds the files of every -fw_cfg option to the machine's firmware configuration device. A failure ends the
/// program.
void fw_cfg_options_apply();

}  // namespace zova
