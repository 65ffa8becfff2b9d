// CDAT tables: built from the owner's configuration or loaded from a file, and answered entry by entry through
// the CXL table-access protocol over data object exchange.

#include <cassert>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "hw/cxl/cxl_component.h"

namespace zova {
namespace {

// Keeps a CDAT table as a list of entries, with the table header as entry 0 and one entry for each
// structure after it, and hands out one entry for each request. The entries hold only pointers and
// lengths; the bytes belong to the same CDATObject, in buf for a loaded file or in built_header
// and built_buf for a built table. Those buffers therefore must not change while the entries still
// refer to them. A build that finds nothing to describe sets to_update, and the update call then
// tries again.
constexpr uint8_t CDAT_REVISION = 2;
constexpr uint32_t CDAT_STRUCT_HEADER_LENGTH = 4;
constexpr uint32_t CDAT_SSLBIS_HEADER_LENGTH = 16;
constexpr uint32_t CDAT_SSLBIS_ENTRY_LENGTH = 8;
constexpr uint16_t CDAT_LAST_ENTRY = 0xFFFF;
constexpr uint32_t CXL_DOE_REQUEST_DWORDS = 3;  // the object header and one dword of request

/// The length that a structure of each type has; SSLBIS is checked apart.
constexpr uint32_t cdat_fixed_length[] = {24, 24, 20, 8, 24};

// The sum modulo 256: 0xf0 + 0x20 = 0x110 gives 0x10. A table is consistent when its bytes add up
// to 0.
uint8_t byte_sum(std::span<const uint8_t> bytes) { return uint8_t(std::accumulate(bytes.begin(), bytes.end(), 0u)); }

// Needs at least four readable bytes at the given offset, which the caller's loop condition
// ensures. The length it returns is checked against the type but not against the end of the file.
bool cdat_check_structure(std::span<const uint8_t> file, size_t at, uint32_t* length, Error** errp) {
    const uint8_t type = file[at];
    *length = load_le<uint16_t>(&file[at + 2]);
    // A length of 0 would keep the caller's loop at the same offset for ever.
    if (*length == 0) {
        error_set_msg(errp, "CDAT: Structure at offset %zu has no length", at);
        return false;
    }
    if (file[at + 1] != 0) {
        error_set_msg(errp, "CDAT: Structure at offset %zu has a non-zero reserved byte", at);
        return false;
    }
    // Has to come before the length check, which uses the type as an index into cdat_fixed_length.
    if (type > CDAT_TYPE_SSLBIS) {
        error_set_msg(errp, "Type %d is reserved", type);
        return false;
    }
    // An SSLBIS structure is a 16-byte header with any number of 8-byte entries: 40 bytes is right
    // with three entries, 44 is refused.
    const bool fits = type == CDAT_TYPE_SSLBIS
                          ? *length >= CDAT_SSLBIS_HEADER_LENGTH &&
                                (*length - CDAT_SSLBIS_HEADER_LENGTH) % CDAT_SSLBIS_ENTRY_LENGTH == 0
                          : *length == cdat_fixed_length[type];
    if (!fits) {
        error_set_msg(errp, "CDAT: Structure of type %d has a length of %u", type, *length);
        return false;
    }
    return true;
}

// Works on local copies until all checks have passed, so a file that is refused leaves the
// object's table as it was.
bool cdat_file_load(CDATObject* cdat, Error** errp) {
    FILE* file = fopen(cdat->filename.c_str(), "rbe");
    if (!file) {
        error_set_msg(errp, "CDAT: Unable to open file");
        return false;
    }
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        buf.insert(buf.end(), chunk, chunk + got);
    }
    // Read before the stream is closed, since fread returns 0 both at the end of the file and on
    // an error.
    const bool failed = ferror(file);
    fclose(file);
    if (failed || buf.empty()) {
        error_set_msg(errp, "CDAT: File read failed");
        return false;
    }
    if (buf.size() < CDAT_TABLE_HEADER_LENGTH) {
        error_set_msg(errp, "CDAT: File too short");
        return false;
    }

    std::vector<CDATEntry> entries{{nullptr, CDAT_TABLE_HEADER_LENGTH}};
    // Offsets and not pointers, because buf may still move; the bases are filled in once the bytes
    // are in the object.
    std::vector<size_t> starts{0};
    size_t at = CDAT_TABLE_HEADER_LENGTH;
    while (at + CDAT_STRUCT_HEADER_LENGTH <= buf.size()) {
        uint32_t length = 0;
        if (!cdat_check_structure(buf, at, &length, errp)) {
            return false;
        }
        if (at + length > buf.size()) {
            break;
        }
        starts.push_back(at);
        entries.push_back({nullptr, length});
        at += length;
    }
    // Catches both a structure that runs past the end and a tail of one to three bytes, too short
    // for a structure header.
    if (at != buf.size()) {
        error_set_msg(errp, "CDAT: File length missmatch");
        return false;
    }
    // A wrong checksum is only reported; the table is still used.
    if (byte_sum(buf) != 0) {
        warn_report_msg("CDAT: Found checksum mismatch in %s", cdat->filename.c_str());
    }
    cdat->buf = std::move(buf);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].base = cdat->buf.data() + starts[i];
    }
    cdat->entry = std::move(entries);
    return true;
}

}  // namespace

// The length must be at least 4, as the type, a zero byte and the 16-bit length are written here.
// The remaining bytes start as 0, so fields that are not set read as 0.
CDATStructure::CDATStructure(uint8_t type, uint16_t length) : bytes(length, 0) {
    bytes[0] = type;
    store_le<uint16_t>(&bytes[2], length);
}

CDATStructure& CDATStructure::u8(size_t at, uint8_t value) {
    bytes.at(at) = value;
    return *this;
}

CDATStructure& CDATStructure::u16(size_t at, uint16_t value) {
    assert(at + sizeof value <= bytes.size());
    store_le<uint16_t>(&bytes[at], value);
    return *this;
}

CDATStructure& CDATStructure::u64(size_t at, uint64_t value) {
    assert(at + sizeof value <= bytes.size());
    store_le<uint64_t>(&bytes[at], value);
    return *this;
}

// Only the sign of the callback's count matters here; the entries follow from the structures it
// put in the table.
bool ct3_build_cdat(CDATObject* cdat, Error** errp) {
    assert(cdat->build_cdat_table);
    std::vector<std::vector<uint8_t>> table;
    const int count = cdat->build_cdat_table(&table);
    if (count < 0) {
        error_set_msg(errp, "CDAT: Unable to build the table");
        return false;
    }
    if (count == 0) {
        // Nothing to describe yet: try again when software asks.
        cdat->to_update = true;
        return true;
    }
    cdat->to_update = false;
    // The old entries may point into the buffer replaced here, so nothing may read them until the
    // list is rebuilt below.
    cdat->built_buf = std::move(table);

    uint32_t length = CDAT_TABLE_HEADER_LENGTH;
    uint8_t sum = 0;
    for (const std::vector<uint8_t>& structure : cdat->built_buf) {
        length += uint32_t(structure.size());
        sum = uint8_t(sum + byte_sum(structure));
    }
    std::array<uint8_t, CDAT_TABLE_HEADER_LENGTH>& header = cdat->built_header;
    header.fill(0);
    store_le<uint32_t>(&header[0], length);
    header[4] = CDAT_REVISION;
    // Sequence 0; the checksum makes header and structures add up to 0.
    header[5] = uint8_t(-(sum + byte_sum(header)));

    cdat->entry.clear();
    cdat->entry.push_back({header.data(), CDAT_TABLE_HEADER_LENGTH});
    for (const std::vector<uint8_t>& structure : cdat->built_buf) {
        cdat->entry.push_back({structure.data(), uint32_t(structure.size())});
    }
    return true;
}

// A file name takes precedence, and the build callback is then not needed.
bool ct3_load_cdat(CDATObject* cdat, Error** errp) {
    if (!cdat->filename.empty()) {
        return cdat_file_load(cdat, errp);
    }
    return ct3_build_cdat(cdat, errp);
}

bool cxl_doe_cdat_update(CDATObject* cdat, Error** errp) {
    if (cdat->to_update) {
        return ct3_build_cdat(cdat, errp);
    }
    return true;
}

// Swapping with empty vectors gives the memory back, which clear() need not do. The entries go
// together with the buffers they point into.
void cxl_doe_cdat_release(CDATObject* cdat) {
    std::vector<uint8_t>().swap(cdat->buf);
    std::vector<std::vector<uint8_t>>().swap(cdat->built_buf);
    std::vector<CDATEntry>().swap(cdat->entry);
}

bool cxl_doe_cdat_rsp(DOECap* doe, CDATObject* cdat) {
    std::span<const uint32_t> req = pcie_doe_get_write_mbox_ptr(doe);
    // The handle is in the third dword, so a shorter request must be refused before it is read.
    if (pcie_doe_get_obj_len(req) < CXL_DOE_REQUEST_DWORDS) {
        return false;
    }
    const uint16_t ent = uint16_t(req[2] >> 16);
    // A handle beyond the table, or a table with nothing in it yet, is answered like a malformed request.
    if (ent >= cdat->entry_len()) {
        return false;
    }
    const CDATEntry& entry = cdat->entry[ent];
    // Two dwords of object header and one of response make 12 bytes, and the 3 rounds up: an entry
    // of 24 bytes gives 39 / 4 = 9 dwords. Bytes that the entry does not fill stay 0.
    const uint32_t dwords = (12 + entry.length + 3) / 4;
    std::vector<uint32_t> rsp(dwords, 0);
    rsp[0] = PCI_VENDOR_ID_CXL | uint32_t(CXL_DOE_TABLE_ACCESS) << 16;
    rsp[1] = dwords;
    // Tells the requester which handle to ask for next. With three entries, handle 0 leads to 1, 1
    // to 2, and 2 to 0xFFFF, which ends the walk.
    const uint16_t next = ent + 1u >= cdat->entry_len() ? CDAT_LAST_ENTRY : uint16_t(ent + 1);
    rsp[2] = uint32_t(next) << 16;  // response code 0, table type 0 (CDAT)
    std::memcpy(&rsp[3], entry.base, entry.length);
    return pcie_doe_set_rsp(doe, rsp);
}

}  // namespace zova
