// The table of contents of a CD image: one data track from block 0 and the lead-out after the last block, as
// the CD-ROM devices of every bus report it.

#pragma once

#include <cstdint>

namespace zova {

/// The 512-byte sectors of the longest CD, 80 minutes of 75 blocks a second: a larger medium is a DVD.
inline constexpr uint64_t CDROM_MAX_SECTORS = 80ull * 60 * 75 * 4;

/// The address of the last of `nb_sectors` 2048-byte blocks as the 32-bit fields that report it hold it: all ones
/// for a medium of more blocks than they can address. `nb_sectors` is not 0.
uint32_t cdrom_last_block(uint64_t nb_sectors);

/// The tables take the medium's whole count of 2048-byte blocks, `nb_sectors`; a lead-out past what their 32-bit
/// addresses hold is given as the last address they can name.

/// Format 0 of READ TOC from `start_track` (1, or 0xaa for the lead-out alone), in `buf` of at least 20 bytes,
/// with addresses as LBA or as minute, second and frame. Its length, or -1 for a track that the disc lacks.
int cdrom_read_toc(uint64_t nb_sectors, uint8_t* buf, bool msf, int start_track);
/// Format 1, the first session only, in `buf` of at least 12 bytes. Its length.
int cdrom_read_toc_sessions(uint8_t* buf);
/// Format 2, the full table of session 1 (`session` 0 or 1), in `buf` of at least 48 bytes. Its length, or -1.
int cdrom_read_toc_raw(uint64_t nb_sectors, uint8_t* buf, bool msf, int session);

/// The physical format information of a one-layer DVD-ROM of `nb_sectors` 2048-byte blocks (READ DVD STRUCTURE
/// format 0), in bytes 4 to 19 of `buf`, whose 2048 bytes after the header the caller has zeroed.
void cdrom_dvd_physical_format(uint64_t nb_sectors, uint8_t* buf);

}  // namespace zova
