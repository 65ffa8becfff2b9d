// The EDID generator: turns a description of a virtual monitor into the EDID 1.4 block, with its
// CEA-861 and DisplayID extensions, that display devices show their guest.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/zom/object.h"

namespace zova {

struct MemoryRegion;

/// The monitor a display device describes. It is owned by the device; `zova_edid_build` writes the
/// defaults it used back into it.
struct ZovaEdidInfo {
    std::optional<std::string> vendor;  ///< Three-letter manufacturer id; anything else gets the built-in one.
    std::optional<std::string> name;    ///< Absent: "ZOVA Monitor".
    std::optional<std::string> serial;  ///< Absent: no serial descriptor, serial number 0.
    uint16_t width_mm = 0;              ///< Used only when both sizes are set.
    uint16_t height_mm = 0;
    uint32_t pref_width = 0;    ///< "xres"; 0 means 1280.
    uint32_t pref_height = 0;   ///< "yres"; 0 means 800.
    uint32_t max_width = 0;     ///< "xmax"; 0 means no limit.
    uint32_t max_height = 0;    ///< "ymax"; 0 means no limit.
    uint32_t refresh_rate = 0;  ///< "refresh_rate" in mHz; 0 means 75000.
};

/// The manufacturer id used when the description has none of three characters.
inline constexpr char EDID_DEFAULT_VENDOR[] = "ZVA";

/// Fills `edid`, which the caller has zeroed: 128 bytes give the base block, 256 or more add the CEA
/// extension, 384 or more the DisplayID extension when the screen is too large for the base block.
void zova_edid_build(std::span<uint8_t> edid, ZovaEdidInfo* info);

/// The length of the block and its extensions, 0 when it has no EDID header.
size_t zova_edid_length(std::span<const uint8_t> edid);

/// An 18-byte text descriptor with `tag`, holding up to 12 characters of `text`.
void edid_descriptor_text(uint8_t* desc, uint8_t tag, std::string_view text);

/// Millimetres covered by `pixels` at `dpi` dots per inch.
uint32_t edid_mm_from_dpi(uint32_t pixels, uint32_t dpi);

/// A read-only region named "edid" of `size` bytes that reads back `blob`, which must outlive it.
void zova_edid_region_init(MemoryRegion* region, Object* owner, const uint8_t* blob, uint64_t size);

}  // namespace zova
