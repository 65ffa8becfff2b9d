// The table of contents of a CD image.

#include "hw/block/cdrom.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/util/byte_order.h"

namespace zova {
namespace {

/// The lead-out's address: the block count, or the last that 32 bits hold for a larger medium.
uint32_t cdrom_lead_out(uint64_t nb_sectors) {
    return uint32_t(std::min<uint64_t>(nb_sectors, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

uint32_t cdrom_last_block(uint64_t nb_sectors) {
    return uint32_t(std::min<uint64_t>(nb_sectors, uint64_t{1} << 32) - 1);
}

/// A simple table of contents: one data track.
int cdrom_read_toc(uint64_t nb_sectors, uint8_t* buf, bool msf, int start_track) {
    if (start_track > 1 && start_track != 0xaa) {
        return -1;
    }
    uint8_t* q = buf + 2;
    *q++ = 1;  // First session.
    *q++ = 1;  // Last session.
    auto put_lba = [&](uint32_t lba) {
        if (msf) {
            lba += 150;
            *q++ = 0;
            *q++ = uint8_t(lba / 75 / 60);
            *q++ = uint8_t((lba / 75) % 60);
            *q++ = uint8_t(lba % 75);
        } else {
            store_be<uint32_t>(q, uint32_t(lba));
            q += 4;
        }
    };
    if (start_track <= 1) {
        *q++ = 0;     // Reserved.
        *q++ = 0x14;  // ADR, control: data track.
        *q++ = 1;     // Track number.
        *q++ = 0;
        put_lba(0);
    }
    *q++ = 0;
    *q++ = 0x16;  // Lead-out.
    *q++ = 0xaa;
    *q++ = 0;
    put_lba(cdrom_lead_out(nb_sectors));
    const int len = int(q - buf);
    store_be<uint16_t>(buf, uint32_t(len - 2));
    return len;
}

int cdrom_read_toc_sessions(uint8_t* buf) {
    std::memset(buf, 0, 12);
    buf[1] = 0x0a;
    buf[2] = 0x01;  // First session.
    buf[3] = 0x01;  // Last session.
    return 12;
}

/// The full table: the first and last track, the lead-out, and the one data track, each an 11-byte descriptor.
int cdrom_read_toc_raw(uint64_t nb_sectors, uint8_t* buf, bool msf, int session) {
    if (session > 1) {
        return -1;
    }
    uint8_t* q = buf + 2;
    *q++ = 1;  // First session.
    *q++ = 1;  // Last session.
    auto put_address = [&](uint32_t lba) {
        if (msf) {
            lba += 150;
            *q++ = uint8_t(lba / 75 / 60);
            *q++ = uint8_t((lba / 75) % 60);
            *q++ = uint8_t(lba % 75);
        } else {
            *q++ = uint8_t(lba >> 16);
            *q++ = uint8_t(lba >> 8);
            *q++ = uint8_t(lba);
        }
    };
    auto put_point = [&](uint8_t point, uint8_t pmin, uint8_t psec, uint8_t pframe) {
        *q++ = 1;     // Session.
        *q++ = 0x14;  // Data track.
        *q++ = 0;     // Track number: the lead-in.
        *q++ = point;
        *q++ = 0;  // Minute, second and frame of the lead-in.
        *q++ = 0;
        *q++ = 0;
        *q++ = 0;
        *q++ = pmin;
        *q++ = psec;
        *q++ = pframe;
    };
    put_point(0xa0, 1, 0x00, 0);  // First track, disc type 0.
    put_point(0xa1, 1, 0, 0);     // Last track.
    put_point(0xa2, 0, 0, 0);     // The lead-out, addressed below.
    q -= 3;
    put_address(cdrom_lead_out(nb_sectors));
    put_point(1, 0, 0, 0);  // Track 1 from block 0.
    q -= 3;
    put_address(0);
    const int len = int(q - buf);
    store_be<uint16_t>(buf, uint16_t(len - 2));
    return len;
}

void cdrom_dvd_physical_format(uint64_t nb_sectors, uint8_t* buf) {
    buf[4] = 1;                                                  // DVD-ROM, part version 1.
    buf[5] = 0xf;                                                // 120 mm disc, the maximum rate not given.
    buf[6] = 1;                                                  // One layer, read-only.
    buf[7] = 0;                                                  // Default densities.
    store_be<uint32_t>(buf + 8, 0);                              // The first data sector.
    store_be<uint32_t>(buf + 12, cdrom_last_block(nb_sectors));  // The last, and the last of layer 0.
    store_be<uint32_t>(buf + 16, cdrom_last_block(nb_sectors));
}

}  // namespace zova
