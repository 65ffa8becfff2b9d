// The loading half of the "ram" section's handlers, which the section's table registers with its saving half.

#pragma once

namespace zova {

struct ZOVAFile;

/// Starts a load: forgets the last block named and makes the received bitmaps and the decompression threads.
int ram_load_setup(void*, ZOVAFile* f);
int ram_load_cleanup(void*);
/// Loads one part of the section, in precopy or, once postcopy listens, through the postcopy path.
int ram_load(void*, ZOVAFile* f, int version_id);

}  // namespace zova
