// The drive options of the command line: -drive, the short forms (-hda, -cdrom, -sd ...), -snapshot, and the
// drives a machine gets by default.

#pragma once

namespace zova {

/// Passes the board's units per bus to the block layer, makes every -drive and then the default drives.
void drive_options_create_drives();

}  // namespace zova
