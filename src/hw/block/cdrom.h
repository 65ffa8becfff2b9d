// The table of contents of a CD image: one data track from block 0 and the lead-out after the last block, as
// the CD-ROM devices of every bus report it.

#pragma once

#include <cstdint>

namespace zova {

/// The tables take the medium's whole count of 2048-byte blocks, `nb_sectors`; a lead-out past what their 32-bit
/// addresses hold is given as the last address they can name.

/// Format 0 of READ TOC from `start_track` (1, or 0xaa for the lead-out alone), in `buf` of at least 20 bytes,
/// with addresses as LBA or as minute, second and frame. Its length, or -1 for a track that the disc lacks.
int cdrom_read_toc(uint64_t nb_sectors, uint8_t* buf, bool msf, int start_track);
/// Format 1, the first session only, in `buf` of at least 12 bytes. Its length.
int cdrom_read_toc_sessions(uint8_t* buf);
/// Format 2, the full table of session 1 (`session` 0 or 1), in `buf` of at least 48 bytes. Its length, or -1.
int cdrom_read_toc_raw(uint64_t nb_sectors, uint8_t* buf, bool msf, int session);

}  // namespace zova
