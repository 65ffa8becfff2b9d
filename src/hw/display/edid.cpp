// The EDID generator. The base block carries a detailed timing for the preferred mode when its 12- and
// 16-bit fields can hold it; a larger screen is described by a DisplayID type I timing instead.

#include "hw/display/edid.h"

#include <cassert>
#include <charconv>
#include <cstring>

#include "base/util/byte_order.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds an EDID blob from a monitor description and exposes it to a guest as a read-only region.
// The build fills in defaults, derives a timing from the preferred resolution, picks the extension
// blocks that the buffer has room for, then writes fixed fields, descriptors and mode lists. A
// cursor walks the descriptor slots of the base block and on into the CEA block, whose first slot
// moves as video codes are added. Block checksums come last because they cover everything before
// them. The buffer must start zeroed, since the code increments counts, ORs in bits and skips
// bytes.
struct EdidTiming {
    uint32_t xfront, xsync, xblank;
    uint32_t yfront, ysync, yblank;
    uint64_t clock;  // in units of 10 kHz
};

// Zero can mean none for both byte offsets because byte 0 belongs to the header of the block and
// to the fixed start of a descriptor. The vic is recorded independently of the other places.
struct EdidMode {
    uint32_t width, height;
    uint8_t est_byte, est_bit;    // established timing in the base block, byte 0 for none
    uint8_t xtra_byte, xtra_bit;  // bit in the extra standard timings descriptor, byte 0 for none
    uint8_t vic;                  // CEA-861 video identification code, 0 for none
};

// Order is priority: the eight standard timing slots go to the first modes that qualify. Without
// size limits, 2048x1152 takes the first and 1280x960 the last, and later modes use their extra or
// established bits.
constexpr EdidMode edid_modes[] = {
    {5120, 2160, 0, 0, 0, 0, 125},
    {4096, 2160, 0, 0, 0, 0, 101},
    {3840, 2160, 0, 0, 0, 0, 96},
    {2560, 1080, 0, 0, 0, 0, 89},
    {2048, 1152, 0, 0, 0, 0, 0},
    {1920, 1080, 0, 0, 0, 0, 31},
    // 60 Hz 3840x2160 after the most common modes, so that it cannot crowd them out.
    {3840, 2160, 0, 0, 0, 0, 97},
    {1920, 1200, 0, 0, 10, 0, 0},
    {1600, 1200, 0, 0, 9, 2, 0},
    {1680, 1050, 0, 0, 9, 5, 0},
    {1440, 900, 0, 0, 8, 5, 0},
    {1280, 1024, 0, 0, 7, 1, 0},
    {1280, 960, 0, 0, 7, 3, 0},
    {1280, 768, 0, 0, 7, 6, 0},
    {1920, 1440, 0, 0, 11, 5, 0},
    {1856, 1392, 0, 0, 10, 3, 0},
    {1792, 1344, 0, 0, 10, 5, 0},
    {1440, 1050, 0, 0, 8, 1, 0},
    {1360, 768, 0, 0, 8, 7, 0},
    {1024, 768, 36, 3, 0, 0, 0},
    {800, 600, 35, 0, 0, 0, 0},
    {640, 480, 35, 5, 0, 0, 0},
};

constexpr size_t EDID_BLOCK = 128;

// Sets the byte after `data` so that the range and it add up to a multiple of 256.
void edid_checksum(uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++) {
        sum += data[i];
    }
    sum &= 0xff;
    // A sum that is already 0 leaves data[len] unwritten, so that byte must be 0 beforehand. For a
    // sum of 0x3a0 the low byte is 0xa0 and 0x60 is stored.
    if (sum) {
        data[len] = uint8_t(0x100 - sum);
    }
}

// The descriptor slot after `desc`: the base block's four, then those of the CEA extension.
uint8_t* edid_desc_next(uint8_t* edid, uint8_t* dta, uint8_t* desc) {
    if (!desc) {
        return nullptr;
    }
    if (desc >= edid && desc < edid + EDID_BLOCK) {
        // The next slot covers desc + 18 to desc + 35 and must end before byte 126, the extension
        // count. The slots are thus 54, 72, 90 and 108; after 108 the walk moves to the CEA block,
        // or ends without one.
        if (desc + 36 < edid + 127) {
            return desc + 18;
        }
        return dta ? dta + dta[2] : nullptr;
    }
    if (dta && desc >= dta && desc + 36 < dta + 127) {
        return desc + 18;
    }
    return nullptr;
}

// Zeros where a timing has its pixel clock mark the slot as a tagged descriptor.
void edid_desc_type(uint8_t* desc, uint8_t type) {
    desc[0] = 0;
    desc[1] = 0;
    desc[2] = 0;
    desc[3] = type;
    desc[4] = 0;
}

void edid_desc_dummy(uint8_t* desc) { edid_desc_type(desc, 0x10); }

void edid_desc_ranges(uint8_t* desc) {
    edid_desc_type(desc, 0xfd);
    desc[5] = 50;  // vertical rate, Hz
    desc[6] = 125;
    desc[7] = 30;  // horizontal rate, kHz
    desc[8] = 160;
    desc[9] = 0xff;   // pixel clock up to 2550 MHz, in 10 MHz units
    desc[10] = 0x01;  // no extended timing information
    desc[11] = '\n';
    std::memset(desc + 12, ' ', 6);
}

void edid_desc_xtra_timings(uint8_t* desc) {
    edid_desc_type(desc, 0xf7);
    desc[5] = 10;
}

// Low bytes are stored apart from the high bits, which are packed together. For a width of 1280
// (0x500) and a blanking of 448 (0x1c0), desc[2] is 0x00, desc[3] is 0xc0 and desc[4] is 0x51. The
// caller has checked that the resolution fits 12 bits and the clock 16.
void edid_desc_timing(uint8_t* desc, const EdidTiming& t, uint32_t xres, uint32_t yres, uint32_t width_mm,
                      uint32_t height_mm) {
    desc[0] = uint8_t(t.clock & 0xff);
    desc[1] = uint8_t((t.clock >> 8) & 0xff);
    desc[2] = uint8_t(xres & 0xff);
    desc[3] = uint8_t(t.xblank & 0xff);
    desc[4] = uint8_t(((xres & 0xf00) >> 4) | ((t.xblank & 0xf00) >> 8));
    desc[5] = uint8_t(yres & 0xff);
    desc[6] = uint8_t(t.yblank & 0xff);
    desc[7] = uint8_t(((yres & 0xf00) >> 4) | ((t.yblank & 0xf00) >> 8));
    desc[8] = uint8_t(t.xfront & 0xff);
    desc[9] = uint8_t(t.xsync & 0xff);
    desc[10] = uint8_t(((t.yfront & 0x0f) << 4) | (t.ysync & 0x0f));
    desc[11] = uint8_t(((t.xfront & 0x300) >> 2) | ((t.xsync & 0x300) >> 4) | ((t.yfront & 0x30) >> 2) |
                       ((t.ysync & 0x30) >> 4));
    desc[12] = uint8_t(width_mm & 0xff);
    desc[13] = uint8_t(height_mm & 0xff);
    desc[14] = uint8_t(((width_mm & 0xf00) >> 4) | ((height_mm & 0xf00) >> 8));
    desc[17] = 0x18;
}

// Aspect codes of a standard timing; -1 when none fits.
int edid_std_aspect(uint32_t width, uint32_t height) {
    // 64-bit products keep the cross-multiplication from wrapping. The match is exact, so 1360x768
    // fits no code: 12240 against 12288 for 16:9.
    uint64_t w = width, h = height;
    if (w * 10 == h * 16) {
        return 0;
    }
    if (w * 3 == h * 4) {
        return 1;
    }
    if (w * 4 == h * 5) {
        return 2;
    }
    if (w * 9 == h * 16) {
        return 3;
    }
    return -1;
}

bool edid_fill_std(uint8_t* std, uint32_t width, uint32_t height) {
    int aspect = edid_std_aspect(width, height);
    // The width is stored as width / 8 - 31 in one byte: 1920 gives 209, while 2560 gives 289 and
    // is refused. Nothing is written on refusal, so the caller can offer the slot to the next
    // mode.
    if (aspect < 0 || width / 8 - 31 > 255 || width / 8 < 31) {
        return false;
    }
    std[0] = uint8_t(width / 8 - 31);
    std[1] = uint8_t(aspect << 6);  // 60 Hz
    return true;
}

void edid_fill_modes(uint8_t* edid, uint8_t* xtra, uint8_t* dta, uint32_t maxx, uint32_t maxy) {
    int stdcnt = 0;
    for (const EdidMode& mode : edid_modes) {
        if ((maxx && mode.width > maxx) || (maxy && mode.height > maxy)) {
            continue;
        }
        if (mode.est_byte) {
            edid[mode.est_byte] |= uint8_t(1u << mode.est_bit);
        } else if (stdcnt < 8) {
            if (edid_fill_std(edid + 38 + stdcnt * 2, mode.width, mode.height)) {
                stdcnt++;
            }
        } else if (mode.xtra_byte && xtra) {
            xtra[mode.xtra_byte] |= uint8_t(1u << mode.xtra_bit);
        }
        if (mode.vic && dta) {
            // dta[2] is the write position and, once the loop ends, the offset of the first
            // descriptor; the low bits of dta[4] count the codes. Three codes leave dta[2] at 8
            // and dta[4] at 0x43.
            dta[dta[2]] = mode.vic;
            dta[2]++;
            dta[4]++;
        }
    }
    for (; stdcnt < 8; stdcnt++) {
        edid[38 + stdcnt * 2] = 0x01;
        edid[38 + stdcnt * 2 + 1] = 0x01;
    }
}

void edid_colorspace(uint8_t* edid) {
    // sRGB primaries and D65 white as 10-bit fractions of 1024.
    constexpr double coords[8] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};
    uint32_t v[8];
    for (int i = 0; i < 8; i++) {
        // Adding 0.5 rounds to nearest: 0.64 gives 655 (0x28f), whose low two bits go into byte 25
        // and upper eight, 0xa3, into byte 27.
        v[i] = uint32_t(coords[i] * 1024 + 0.5);
    }
    uint32_t rx = v[0], ry = v[1], gx = v[2], gy = v[3], bx = v[4], by = v[5], wx = v[6], wy = v[7];
    edid[25] = uint8_t(((rx & 0x03) << 6) | ((ry & 0x03) << 4) | ((gx & 0x03) << 2) | (gy & 0x03));
    edid[26] = uint8_t(((bx & 0x03) << 6) | ((by & 0x03) << 4) | ((wx & 0x03) << 2) | (wy & 0x03));
    edid[27] = uint8_t(rx >> 2);
    edid[28] = uint8_t(ry >> 2);
    edid[29] = uint8_t(gx >> 2);
    edid[30] = uint8_t(gy >> 2);
    edid[31] = uint8_t(bx >> 2);
    edid[32] = uint8_t(by >> 2);
    edid[33] = uint8_t(wx >> 2);
    edid[34] = uint8_t(wy >> 2);
}

void edid_init_displayid(uint8_t* did) {
    did[0] = 0x70;  // DisplayID extension tag
    did[1] = 0x13;  // version 1.3
    did[2] = 4;     // bytes of payload
    did[3] = 0x03;  // primary use: monitor
    edid_checksum(did + 1, 8);
}

void edid_fill_displayid(uint8_t* did, const EdidTiming& t, uint32_t xres, uint32_t yres) {
    did[0] = 0x70;
    did[1] = 0x13;
    // The payload is the 3-byte block header at did[5] plus 20 bytes of timing. It ends at
    // did[27], so the section's own checksum lands in did[28].
    did[2] = 23;
    did[3] = 0x03;
    did[5] = 0x03;  // type I detailed timing block
    did[6] = 0x00;
    did[7] = 20;
    did[8] = uint8_t(t.clock & 0xff);
    did[9] = uint8_t((t.clock >> 8) & 0xff);
    did[10] = uint8_t((t.clock >> 16) & 0xff);
    did[11] = 0x88;  // preferred timing, 16:10 aspect
    store_le<uint16_t>(did + 12, xres - 1);
    store_le<uint16_t>(did + 14, t.xblank - 1);
    store_le<uint16_t>(did + 16, t.xfront - 1);
    store_le<uint16_t>(did + 18, t.xsync - 1);
    store_le<uint16_t>(did + 20, yres - 1);
    store_le<uint16_t>(did + 22, t.yblank - 1);
    store_le<uint16_t>(did + 24, t.yfront - 1);
    store_le<uint16_t>(did + 26, t.ysync - 1);
    edid_checksum(did + 1, 27);
}

uint32_t edid_serial_number(const std::optional<std::string>& serial) {
    if (!serial) {
        return 0;
    }
    uint32_t value = 0;
    const char* begin = serial->data();
    // The value stays 0 when the text does not start with a digit or the number overflows 32 bits;
    // "12ab" gives 12.
    std::from_chars(begin, begin + serial->size(), value);
    return value;
}

uint64_t edid_region_read(const uint8_t* blob, hwaddr offset, unsigned) { return blob[offset]; }

void edid_region_write(const uint8_t*, hwaddr, uint64_t, unsigned) {
    // The blob is read-only.
}

constexpr MemoryRegionOps edid_region_ops{
    .read = hook<edid_region_read>,
    .write = hook<edid_region_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

}  // namespace

void edid_descriptor_text(uint8_t* desc, uint8_t tag, std::string_view text) {
    edid_desc_type(desc, tag);
    std::memset(desc + 5, ' ', 13);
    // At most 12 characters leave room for the newline in byte 17, the last of the slot; "ZOVA
    // Monitor" uses exactly 12.
    size_t len = text.size() < 12 ? text.size() : 12;
    std::memcpy(desc + 5, text.data(), len);
    desc[5 + len] = '\n';
}

// Multiplying first keeps precision: 1920 pixels at 96 dpi give 487680, 48768, then 508 mm. The
// dpi must not be 0.
uint32_t edid_mm_from_dpi(uint32_t pixels, uint32_t dpi) { return pixels * 254 / 10 / dpi; }

void zova_edid_build(std::span<uint8_t> buffer, ZovaEdidInfo* info) {
    assert(buffer.size() >= EDID_BLOCK);
    uint8_t* edid = buffer.data();
    uint8_t* dta = nullptr;
    uint8_t* did = nullptr;

    if (!info->refresh_rate) {
        info->refresh_rate = 75000;
    }
    if (!info->vendor || info->vendor->size() != 3) {
        info->vendor = EDID_DEFAULT_VENDOR;
    }
    if (!info->name) {
        info->name = "ZOVA Monitor";
    }
    if (!info->pref_width) {
        info->pref_width = 1280;
    }
    if (!info->pref_height) {
        info->pref_height = 800;
    }

    uint32_t xres = info->pref_width;
    uint32_t yres = info->pref_height;
    EdidTiming t{};
    t.xfront = xres * 25 / 100;
    t.xsync = xres * 3 / 100;
    t.xblank = xres * 35 / 100;
    t.yfront = yres * 5 / 1000;
    t.ysync = yres * 5 / 1000;
    t.yblank = yres * 35 / 1000;
    // Millihertz times pixels per frame, divided by 10^7, gives units of 10 kHz. The defaults give
    // 75000 * 1728 * 828 / 10^7 = 10730, about 107.3 MHz; the product needs 64 bits.
    t.clock = uint64_t(info->refresh_rate) * (uint32_t(xres + t.xblank)) * (uint32_t(yres + t.yblank)) / 10000000;

    uint32_t width_mm, height_mm;
    if (info->width_mm && info->height_mm) {
        width_mm = info->width_mm;
        height_mm = info->height_mm;
    } else {
        width_mm = uint16_t(xres * 254 / 1000);
        height_mm = uint16_t(yres * 254 / 1000);
    }
    // The clock alone can decide this: 3840x2160 at 75 Hz fits 12 bits but needs a clock of 86896.
    bool large_screen = xres > 4095 || yres > 4095 || t.clock > 65535;

    if (buffer.size() >= 2 * EDID_BLOCK) {
        dta = edid + EDID_BLOCK;
        edid[126]++;
        dta[0] = 0x02;  // CEA-861 extension tag
        dta[1] = 0x03;  // revision
        dta[2] = 5;     // offset of the first descriptor
        dta[3] = 0x00;
        dta[4] = 0x40;  // video data block, no codes yet
    }
    if (buffer.size() >= 3 * EDID_BLOCK && large_screen) {
        did = edid + 2 * EDID_BLOCK;
        edid[126]++;
        edid_init_displayid(did);
    }

    // Header, vendor and product.
    static constexpr uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::memcpy(edid, header, sizeof(header));
    const std::string& vendor = *info->vendor;
    // Five bits per letter, stored high byte first: "ZVA" packs 26, 22 and 1 into 0x6ac1.
    uint16_t id = uint16_t(((vendor[0] & 0x1f) << 10) | ((vendor[1] & 0x1f) << 5) | (vendor[2] & 0x1f));
    edid[8] = uint8_t(id >> 8);
    edid[9] = uint8_t(id & 0xff);
    edid[10] = 0x34;  // product code 0x1234
    edid[11] = 0x12;
    uint32_t serial = edid_serial_number(info->serial);
    edid[12] = uint8_t(serial & 0xff);
    edid[13] = uint8_t((serial >> 8) & 0xff);
    edid[14] = uint8_t((serial >> 16) & 0xff);
    edid[15] = uint8_t((serial >> 24) & 0xff);
    edid[16] = 42;  // week of manufacture
    edid[17] = 2014 - 1990;
    edid[18] = 1;  // EDID 1.4
    edid[19] = 4;

    // Basic display parameters.
    edid[20] = 0xa5;  // digital, 8 bits per colour, DisplayPort
    edid[21] = uint8_t(width_mm / 10);
    edid[22] = uint8_t(height_mm / 10);
    edid[23] = 220 - 100;  // gamma 2.2
    edid[24] = 0x06;       // sRGB, preferred timing mode
    edid_colorspace(edid);

    // Descriptors.
    uint8_t* desc = edid + 54;
    if (!large_screen) {
        edid_desc_timing(desc, t, xres, yres, width_mm, height_mm);
        desc = edid_desc_next(edid, dta, desc);
    }
    uint8_t* xtra = desc;
    edid_desc_xtra_timings(xtra);
    desc = edid_desc_next(edid, dta, desc);
    // This must run before the walk reaches the CEA block, because each code added moves the first
    // descriptor there.
    edid_fill_modes(edid, xtra, dta, info->max_width, info->max_height);
    if (desc) {
        edid_desc_ranges(desc);
        desc = edid_desc_next(edid, dta, desc);
    }
    if (desc) {
        edid_descriptor_text(desc, 0xfc, *info->name);
        desc = edid_desc_next(edid, dta, desc);
    }
    if (desc && info->serial) {
        edid_descriptor_text(desc, 0xff, *info->serial);
        desc = edid_desc_next(edid, dta, desc);
    }
    while (desc) {
        edid_desc_dummy(desc);
        desc = edid_desc_next(edid, dta, desc);
    }

    if (did && large_screen) {
        edid_fill_displayid(did, t, xres, yres);
    }

    // The extension count in byte 126 is final by now and is part of this sum.
    edid_checksum(edid, 127);
    if (dta) {
        edid_checksum(dta, 127);
    }
    if (did) {
        edid_checksum(did, 127);
    }
}

size_t zova_edid_length(std::span<const uint8_t> edid) {
    if (edid.size() < EDID_BLOCK || edid[0] != 0x00 || edid[1] != 0xff) {
        return 0;
    }
    // Byte 126 counts the extensions, so a value of 2 gives 384.
    return EDID_BLOCK * (size_t(edid[126]) + 1);
}

// The const_cast only fits the blob to the opaque pointer: the read hook takes it as const and the
// write hook discards the value.
void zova_edid_region_init(MemoryRegion* region, Object* owner, const uint8_t* blob, uint64_t size) {
    memory_region_init_with_ops(region, owner, &edid_region_ops, const_cast<uint8_t*>(blob), "edid", size);
}

}  // namespace zova
