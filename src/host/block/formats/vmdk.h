// The VMDK driver's on-disk layout and what its files share: opening images in vmdk.cpp, the data path in
// vmdk_io.cpp, image creation in vmdk_create.cpp. Nothing outside the driver includes this.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/async/co_lock.h"
#include "base/util/byte_order.h"
#include "host/block/core/block.h"
#include "schema/block_create_fwd.h"

namespace zova {

struct BlockDriver;
struct BlockNode;
struct Error;
struct ZovaOpts;
struct ZovaOptsGroup;

inline constexpr uint32_t VMDK3_MAGIC = ('C' << 24) | ('O' << 16) | ('W' << 8) | 'D';
inline constexpr uint32_t VMDK4_MAGIC = ('K' << 24) | ('D' << 16) | ('M' << 8) | 'V';
inline constexpr uint32_t VMDK4_COMPRESSION_DEFLATE = 1;
inline constexpr uint32_t VMDK4_FLAG_NL_DETECT = 1 << 0;
inline constexpr uint32_t VMDK4_FLAG_RGD = 1 << 1;
inline constexpr uint32_t VMDK4_FLAG_ZERO_GRAIN = 1 << 2;
inline constexpr uint32_t VMDK4_FLAG_COMPRESS = 1 << 16;
inline constexpr uint32_t VMDK4_FLAG_MARKER = 1 << 17;
inline constexpr uint64_t VMDK4_GD_AT_END = 0xffffffffffffffffULL;

inline constexpr uint64_t SESPARSE_CONST_HEADER_MAGIC = 0x00000000cafebabeULL;
inline constexpr uint64_t SESPARSE_VOLATILE_HEADER_MAGIC = 0x00000000cafecafeULL;

inline constexpr int64_t VMDK_MAX_CLUSTER_SECTORS = 0x200000;
inline constexpr int64_t VMDK_MAX_L1_SIZE = 0x2000000;
inline constexpr uint32_t VMDK_MAX_L2_SIZE = 512;
inline constexpr int64_t VMDK_DESC_READ_MAX = 0xfffff;
inline constexpr int DESC_SIZE = 20 * 512;
inline constexpr int L2_CACHE_SIZE = 16;
inline constexpr uint32_t VMDK_GTE_ZEROED = 1;
inline constexpr int64_t VMDK_EXTENT_SPLIT_BYTES = 0x80000000LL;

inline constexpr uint32_t MARKER_END_OF_STREAM = 0;
inline constexpr uint32_t MARKER_FOOTER = 3;

/// The "KDMV" header as it follows the magic: 75 bytes, packed, little-endian.
struct Vmdk4Header {
    uint32_t version = 0;
    uint32_t flags = 0;
    uint64_t capacity = 0;
    uint64_t granularity = 0;
    uint64_t desc_offset = 0;
    uint64_t desc_size = 0;
    uint32_t num_gtes_per_gt = 0;
    uint64_t rgd_offset = 0;
    uint64_t gd_offset = 0;
    uint64_t grain_offset = 0;
    uint8_t filler = 0;
    uint8_t check_bytes[4] = {};
    uint16_t compress_algorithm = 0;
};
inline constexpr size_t VMDK4_HEADER_SIZE = 75;

inline Vmdk4Header vmdk4_header_load(const uint8_t* p) {
    Vmdk4Header h;
    h.version = load_le<uint32_t>(p + 0);
    h.flags = load_le<uint32_t>(p + 4);
    h.capacity = load_le<uint64_t>(p + 8);
    h.granularity = load_le<uint64_t>(p + 16);
    h.desc_offset = load_le<uint64_t>(p + 24);
    h.desc_size = load_le<uint64_t>(p + 32);
    h.num_gtes_per_gt = load_le<uint32_t>(p + 40);
    h.rgd_offset = load_le<uint64_t>(p + 44);
    h.gd_offset = load_le<uint64_t>(p + 52);
    h.grain_offset = load_le<uint64_t>(p + 60);
    h.filler = p[68];
    memcpy(h.check_bytes, p + 69, 4);
    h.compress_algorithm = load_le<uint16_t>(p + 73);
    return h;
}

inline void vmdk4_header_store(const Vmdk4Header& h, uint8_t* p) {
    store_le<uint32_t>(p + 0, h.version);
    store_le<uint32_t>(p + 4, h.flags);
    store_le<uint64_t>(p + 8, h.capacity);
    store_le<uint64_t>(p + 16, h.granularity);
    store_le<uint64_t>(p + 24, h.desc_offset);
    store_le<uint64_t>(p + 32, h.desc_size);
    store_le<uint32_t>(p + 40, h.num_gtes_per_gt);
    store_le<uint64_t>(p + 44, h.rgd_offset);
    store_le<uint64_t>(p + 52, h.gd_offset);
    store_le<uint64_t>(p + 60, h.grain_offset);
    p[68] = h.filler;
    memcpy(p + 69, h.check_bytes, 4);
    store_le<uint16_t>(p + 73, h.compress_algorithm);
}

/// A file of the image: a flat extent, which maps the guest's sectors one to one, or a sparse one with its grain
/// directory (the L1 table), its cache of grain tables and where its next grain goes.
struct VmdkExtent {
    BdrvChild* file = nullptr;
    bool flat = false;
    bool compressed = false;
    bool has_marker = false;
    bool has_zero_grain = false;
    bool sesparse = false;
    uint64_t sesparse_l2_tables_offset = 0;  ///< Sectors.
    uint64_t sesparse_clusters_offset = 0;   ///< Sectors.
    int entry_size = 4;
    int version = 0;
    int64_t sectors = 0;
    int64_t end_sector = 0;
    int64_t flat_start_offset = 0;
    int64_t l1_table_offset = 0;
    int64_t l1_backup_table_offset = 0;
    std::unique_ptr<uint8_t[]> l1_table;
    std::unique_ptr<uint8_t[]> l1_backup_table;
    uint32_t l1_size = 0;
    uint32_t l1_entry_sectors = 0;
    uint32_t l2_size = 0;
    std::unique_ptr<uint8_t[]> l2_cache;
    uint32_t l2_cache_offset[L2_CACHE_SIZE] = {};
    uint32_t l2_cache_counts[L2_CACHE_SIZE] = {};
    int64_t cluster_sectors = 0;
    int64_t next_cluster_sector = 0;
    std::string type;

    int64_t start_bytes() const { return (end_sector - sectors) * BDRV_SECTOR_SIZE; }
    int64_t cluster_bytes() const { return cluster_sectors * BDRV_SECTOR_SIZE; }
    uint64_t l1_entry(const uint8_t* table, uint32_t index) const {
        return entry_size == 8 ? load_le<uint64_t>(table + uint64_t(index) * 8)
                               : load_le<uint32_t>(table + uint64_t(index) * 4);
    }
};

/// The driver's state of an open image; `lock` serialises the data path.
struct VmdkState : DriverState {
    ZovaCoMutex lock;
    uint64_t desc_offset = 0;
    bool cid_updated = false;
    bool cid_checked = false;
    uint32_t cid = 0;
    uint32_t parent_cid = 0;
    std::vector<std::unique_ptr<VmdkExtent>> extents;
    Error* migration_blocker = nullptr;
    std::string create_type;
};

inline VmdkState* vmdk_state(BlockNode* bs) { return driver_state<VmdkState>(bs); }

/// Reads the CID, or with `parent` the parentCID, from the node's descriptor.
int vmdk_load_cid(BlockNode* bs, bool parent, uint32_t* out);
/// Writes a new CID into the descriptor.
int vmdk_write_cid(BlockNode* bs, uint32_t cid);
/// Whether the backing file is still the one the image was made over: a VMDK image whose CID is the parentCID
/// recorded here. Checked once.
bool vmdk_parent_cid_matches(BlockNode* bs);

// vmdk_io.cpp: the data path, for the driver table.
int vmdk_co_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int vmdk_co_pwritev(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int vmdk_co_pwritev_compressed(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov);
int vmdk_co_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int vmdk_co_block_status(BlockNode* bs, bool want_zero, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                         BlockNode** file);
int vmdk_co_check(BlockNode* bs, BdrvCheckResult* result, BdrvCheckMode fix);

int vmdk_co_create(const BlockdevCreateOptions& create_options, Error** errp);
int vmdk_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp);
extern ZovaOptsGroup vmdk_create_opts;

}  // namespace zova
