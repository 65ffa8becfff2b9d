// The table of contents of a CD image: one data track from block 0 and the lead-out after the last block, as
// the CD-ROM devices of every bus report it.

#pragma once

#include <cstdint>

namespace zova {

/// Format 0 of READ TOC from `start_track` (1, or 0xaa for the lead-out alone), in `buf` of at least 20 bytes,
/// with addresses as LBA or as minute, second and frame. Its length, or -1 for a track that the disc lacks.
int cdrom_read_toc(uint32_t nb_sectors, uint8_t* buf, bool msf, int start_track);
/// Format 2, the full table of session 1 (`session` 0 or 1), in `buf` of at least 48 bytes. Its length, or -1.
int cdrom_read_toc_raw(uint32_t nb_sectors, uint8_t* buf, bool msf, int session);

}  // namespace zova
