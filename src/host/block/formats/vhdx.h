// The VHDX format (version 1): its on-disk structures, the driver state, and the metadata log through which
// every update of the block allocation table is journalled. All integers on disk are little-endian; the
// records here hold them in host order between an import and an export.

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/async/co_lock.h"
#include "host/block/core/block_int.h"

namespace zova {

constexpr uint64_t VHDX_KiB = 1024;
constexpr uint64_t VHDX_MiB = 1024 * 1024;

constexpr uint64_t VHDX_FILE_ID_OFFSET = 0;
constexpr uint64_t VHDX_HEADER1_OFFSET = 64 * VHDX_KiB;
constexpr uint64_t VHDX_HEADER2_OFFSET = 128 * VHDX_KiB;
constexpr uint64_t VHDX_REGION_TABLE_OFFSET = 192 * VHDX_KiB;
constexpr uint64_t VHDX_REGION_TABLE2_OFFSET = 256 * VHDX_KiB;
constexpr uint64_t VHDX_HEADER_BLOCK_SIZE = 64 * VHDX_KiB;
constexpr uint32_t VHDX_HEADER_SIZE = 4096;
constexpr uint32_t VHDX_REGION_TABLE_SIZE = 64 * 1024;
constexpr uint32_t VHDX_METADATA_TABLE_MAX_SIZE = 64 * 1024;
constexpr uint32_t VHDX_MAX_REGION_ENTRIES = 2047;
constexpr uint32_t VHDX_METADATA_MAX_ENTRIES = 2047;
constexpr uint32_t VHDX_LOG_SECTOR_SIZE = 4096;
constexpr uint32_t VHDX_LOG_HDR_SIZE = 64;
constexpr uint32_t VHDX_LOG_DESC_SIZE = 32;
constexpr uint32_t VHDX_LOG_MIN_SIZE = 1024 * 1024;
constexpr uint64_t VHDX_BLOCK_SIZE_MIN = 1 * VHDX_MiB;
constexpr uint64_t VHDX_BLOCK_SIZE_MAX = 256 * VHDX_MiB;

// Signatures, as the little-endian number of their four or eight letters.
constexpr uint64_t VHDX_FILE_SIGNATURE = 0x656c696678646876;      // "vhdxfile"
constexpr uint32_t VHDX_HEADER_SIGNATURE = 0x64616568;            // "head"
constexpr uint32_t VHDX_REGION_SIGNATURE = 0x69676572;            // "regi"
constexpr uint64_t VHDX_METADATA_SIGNATURE = 0x617461646174656d;  // "metadata"
constexpr uint32_t VHDX_LOG_SIGNATURE = 0x65676f6c;               // "loge"
constexpr uint32_t VHDX_LOG_DESC_SIGNATURE = 0x63736564;          // "desc"
constexpr uint32_t VHDX_LOG_ZERO_SIGNATURE = 0x6f72657a;          // "zero"
constexpr uint32_t VHDX_LOG_DATA_SIGNATURE = 0x61746164;          // "data"

/// A GUID as its 16 bytes on disk.
struct MSGUID {
    uint8_t bytes[16];
    bool operator==(const MSGUID&) const = default;
};
static_assert(sizeof(MSGUID) == 16);

inline bool vhdx_guid_is_zero(const MSGUID& g) { return g == MSGUID{}; }

struct VhdxHeader {
    uint32_t signature;
    uint32_t checksum;
    uint64_t sequence_number;
    MSGUID file_write_guid;
    MSGUID data_write_guid;
    MSGUID log_guid;
    uint16_t log_version;
    uint16_t version;
    uint32_t log_length;
    uint64_t log_offset;
};
static_assert(sizeof(VhdxHeader) == 80);

struct VhdxRegionHeader {
    uint32_t signature;
    uint32_t checksum;
    uint32_t entry_count;
    uint32_t reserved;
};
static_assert(sizeof(VhdxRegionHeader) == 16);

constexpr uint32_t VHDX_REGION_ENTRY_REQUIRED = 0x01;

struct VhdxRegionEntry {
    MSGUID guid;
    uint64_t file_offset;
    uint32_t length;
    uint32_t data_bits;
};
static_assert(sizeof(VhdxRegionEntry) == 32);

struct VhdxMetadataHeader {
    uint64_t signature;
    uint16_t reserved;
    uint16_t entry_count;
    uint32_t reserved2[5];
};
static_assert(sizeof(VhdxMetadataHeader) == 32);

constexpr uint32_t VHDX_META_FLAGS_IS_USER = 0x01;
constexpr uint32_t VHDX_META_FLAGS_IS_VIRTUAL_DISK = 0x02;
constexpr uint32_t VHDX_META_FLAGS_IS_REQUIRED = 0x04;

struct VhdxMetadataEntry {
    MSGUID item_id;
    uint32_t offset;
    uint32_t length;
    uint32_t data_bits;
    uint32_t reserved2;
};
static_assert(sizeof(VhdxMetadataEntry) == 32);

constexpr uint32_t VHDX_PARAMS_LEAVE_BLOCKS_ALLOCED = 0x01;
constexpr uint32_t VHDX_PARAMS_HAS_PARENT = 0x02;

struct VhdxFileParameters {
    uint32_t block_size;
    uint32_t data_bits;
};

// The states of a block allocation table entry.
constexpr uint64_t PAYLOAD_BLOCK_NOT_PRESENT = 0;
constexpr uint64_t PAYLOAD_BLOCK_UNDEFINED = 1;
constexpr uint64_t PAYLOAD_BLOCK_ZERO = 2;
constexpr uint64_t PAYLOAD_BLOCK_UNMAPPED = 3;
constexpr uint64_t PAYLOAD_BLOCK_UNMAPPED_v095 = 5;
constexpr uint64_t PAYLOAD_BLOCK_FULLY_PRESENT = 6;
constexpr uint64_t PAYLOAD_BLOCK_PARTIALLY_PRESENT = 7;
constexpr uint64_t SB_BLOCK_NOT_PRESENT = 0;
constexpr uint64_t SB_BLOCK_PRESENT = 6;
constexpr uint64_t VHDX_BAT_STATE_BIT_MASK = 0x07;
constexpr uint64_t VHDX_BAT_FILE_OFF_MASK = 0xFFFFFFFFFFF00000ULL;

struct VhdxLogEntryHdr {
    uint32_t signature;
    uint32_t checksum;
    uint32_t entry_length;
    uint32_t tail;
    uint64_t sequence_number;
    uint32_t descriptor_count;
    uint32_t reserved;
    MSGUID log_guid;
    uint64_t flushed_file_offset;
    uint64_t last_file_offset;
};
static_assert(sizeof(VhdxLogEntryHdr) == 64);

struct VhdxLogDesc {
    uint32_t signature;
    union {
        uint32_t reserved;
        uint32_t trailing_bytes;
    };
    union {
        uint64_t zero_length;
        uint64_t leading_bytes;
    };
    uint64_t file_offset;
    uint64_t sequence_number;
};
static_assert(sizeof(VhdxLogDesc) == 32);

struct VhdxLogData {
    uint32_t data_signature;
    uint32_t sequence_high;
    uint8_t data[4084];
    uint32_t sequence_low;
};
static_assert(sizeof(VhdxLogData) == 4096);

/// Where the log lies and how far it has been read and written.
struct VhdxLogCursor {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t write = 0;
    uint32_t read = 0;
    VhdxLogEntryHdr* hdr = nullptr;  ///< Scratch for one entry header, owned.
    uint64_t sequence = 0;
    uint32_t tail = 0;
};

struct VhdxLogRun {
    bool valid = false;
    uint32_t count = 0;
    VhdxLogCursor log;
    VhdxLogEntryHdr hdr{};
};

struct VhdxRegionRange {
    uint64_t start;
    uint64_t end;
};

/// The remembered table entries of the metadata items the driver knows.
struct VhdxMetadataEntries {
    VhdxMetadataEntry file_parameters_entry;
    VhdxMetadataEntry virtual_disk_size_entry;
    VhdxMetadataEntry page83_data_entry;
    VhdxMetadataEntry logical_sector_size_entry;
    VhdxMetadataEntry phys_sector_size_entry;
    VhdxMetadataEntry parent_locator_entry;
    uint16_t present;
};

struct VhdxSectorMap {
    uint32_t bat_idx;
    uint32_t sectors_avail;
    uint32_t bytes_left;
    uint32_t bytes_avail;
    uint64_t file_offset;
    uint64_t block_offset;
};

struct VhdxState : DriverState {
    ZovaCoMutex lock;
    int curr_header = 0;
    std::unique_ptr<VhdxHeader> headers[2];
    VhdxRegionHeader rt{};
    VhdxRegionEntry bat_rt{};
    VhdxRegionEntry metadata_rt{};
    VhdxMetadataHeader metadata_hdr{};
    VhdxMetadataEntries metadata_entries{};
    VhdxFileParameters params{};
    uint32_t block_size = 0;
    uint32_t block_size_bits = 0;
    uint32_t sectors_per_block = 0;
    uint32_t sectors_per_block_bits = 0;
    uint64_t virtual_disk_size = 0;
    uint32_t logical_sector_size = 0;
    uint32_t physical_sector_size = 0;
    uint64_t chunk_ratio = 0;
    uint32_t chunk_ratio_bits = 0;
    uint32_t logical_sector_size_bits = 0;
    uint32_t bat_entries = 0;
    uint64_t* bat = nullptr;  ///< The whole BAT region, host order; freed with zova_vfree.
    uint64_t bat_offset = 0;
    bool first_visible_write = false;
    MSGUID session_guid{};
    VhdxLogCursor log;
    bool log_replayed_on_open = false;
    std::vector<VhdxRegionRange> regions;
    Error* migration_blocker = nullptr;
};

inline VhdxState* vhdx_state(BlockNode* bs) { return driver_state<VhdxState>(bs); }

// Conversions between disk and host order.
void vhdx_header_le_import(VhdxHeader* h);
void vhdx_header_le_export(const VhdxHeader* orig_h, VhdxHeader* new_h);
void vhdx_log_desc_le_import(VhdxLogDesc* d);
void vhdx_log_desc_le_export(VhdxLogDesc* d);
void vhdx_log_data_le_import(VhdxLogData* d);
void vhdx_log_data_le_export(VhdxLogData* d);
void vhdx_log_entry_hdr_le_import(VhdxLogEntryHdr* hdr);
void vhdx_log_entry_hdr_le_export(VhdxLogEntryHdr* hdr);
void vhdx_region_header_le_import(VhdxRegionHeader* hdr);
void vhdx_region_header_le_export(VhdxRegionHeader* hdr);
void vhdx_region_entry_le_import(VhdxRegionEntry* e);
void vhdx_region_entry_le_export(VhdxRegionEntry* e);
void vhdx_metadata_header_le_import(VhdxMetadataHeader* hdr);
void vhdx_metadata_header_le_export(VhdxMetadataHeader* hdr);
void vhdx_metadata_entry_le_import(VhdxMetadataEntry* e);
void vhdx_metadata_entry_le_export(VhdxMetadataEntry* e);

/// CRC-32C of `buf` continuing from `crc` (not inverted); with `crc_offset` >= 1 the four bytes there count as
/// zero. Callers pass -1 when there is no checksum field.
uint32_t vhdx_checksum_calc(uint32_t crc, uint8_t* buf, size_t size, int crc_offset);
/// Stores the checksum of `buf`, computed with its field zero, in that field.
uint32_t vhdx_update_checksum(uint8_t* buf, size_t size, int crc_offset);
bool vhdx_checksum_is_valid(uint8_t* buf, size_t size, int crc_offset);

void vhdx_guid_generate(MSGUID* guid);

/// Writes `hdr` into the 4 KiB header area at `offset`, keeping the area's other bytes when `read` is set.
int vhdx_write_header(BdrvChild* file, VhdxHeader* hdr, uint64_t offset, bool read);
int vhdx_rotate_header(BlockNode* bs, VhdxState* s, bool generate_data_write_guid, MSGUID* log_guid);
int vhdx_rotate_headers(BlockNode* bs, VhdxState* s, bool generate_data_write_guid, MSGUID* log_guid);
int vhdx_first_write_mark(BlockNode* bs, VhdxState* s);

/// Finds and, on a writable node, replays a pending log; `*flushed` tells whether it did.
int vhdx_parse_log(BlockNode* bs, VhdxState* s, bool* flushed, Error** errp);
/// Journals `length` bytes of metadata for `offset` in the file and applies them.
int vhdx_log_commit(BlockNode* bs, VhdxState* s, void* data, uint32_t length, uint64_t offset);

/// Registers [start, start + length) of the file, and tells whether a range overlaps a registered one.
void vhdx_region_register(VhdxState* s, uint64_t start, uint64_t length);
int vhdx_region_overlaps(VhdxState* s, uint64_t start, uint64_t length);

}  // namespace zova
