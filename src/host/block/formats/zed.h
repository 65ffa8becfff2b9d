// The zed image layout and what the driver in zed.cpp and image creation in zed_create.cpp share. Nothing
// outside the driver includes this.

#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/util/byte_order.h"
#include "host/block/core/block_int.h"
#include "schema/block_create_fwd.h"

namespace zova {

// Converts the image header between its 64 bytes on disk and a ZedHeader in host byte order, and
// decides which geometries an image may have. The two conversion functions mirror each other field
// by field, so a change of layout has to touch both. Cluster size and table size are to be checked
// before the image size, because the image size limit is computed from them. The functions defined
// here keep no state.
struct BlockDriver;
struct Error;
struct ZovaOpts;
struct ZovaOptsGroup;

// Stored little-endian, this gives the bytes 'Z', 'E', 'D' and 0.
inline constexpr uint32_t ZED_MAGIC = 'Z' | ('E' << 8) | ('D' << 16);
inline constexpr uint64_t ZED_F_BACKING_FILE = 1;
inline constexpr uint64_t ZED_F_NEED_CHECK = 2;
inline constexpr uint64_t ZED_F_BACKING_FORMAT_NO_PROBE = 4;
// The union of the feature bits above; a new bit has to be added here as well.
inline constexpr uint64_t ZED_F_MASK = ZED_F_BACKING_FILE | ZED_F_NEED_CHECK | ZED_F_BACKING_FORMAT_NO_PROBE;
inline constexpr uint32_t ZED_MIN_CLUSTER_SIZE = 4096;
inline constexpr uint32_t ZED_MAX_CLUSTER_SIZE = 64 * 1024 * 1024;
inline constexpr uint32_t ZED_DEFAULT_CLUSTER_SIZE = 65536;
inline constexpr uint32_t ZED_MIN_TABLE_SIZE = 1;
inline constexpr uint32_t ZED_MAX_TABLE_SIZE = 16;
inline constexpr uint32_t ZED_DEFAULT_TABLE_SIZE = 4;
inline constexpr size_t ZED_MAX_BACKING_FILE_NAME = 4096;
inline constexpr size_t ZED_HEADER_SIZE = 64;

/// The header at the start of the image, `ZED_HEADER_SIZE` bytes, little-endian; the backing file name may follow.
struct ZedHeader {
    uint32_t magic = 0;
    uint32_t cluster_size = 0;
    // Counted in clusters, as is header_size; the offsets below are in bytes.
    uint32_t table_size = 0;
    uint32_t header_size = 0;
    uint64_t features = 0;
    uint64_t compat_features = 0;
    uint64_t autoclear_features = 0;
    uint64_t l1_table_offset = 0;
    uint64_t image_size = 0;
    // Both backing fields stay 0 when there is no backing file. The size is the exact length of
    // the name, with no terminating zero.
    uint32_t backing_filename_offset = 0;
    uint32_t backing_filename_size = 0;
};

inline void zed_header_le_to_cpu(const uint8_t* p, ZedHeader* h) {
    h->magic = load_le<uint32_t>(p + 0);
    h->cluster_size = load_le<uint32_t>(p + 4);
    h->table_size = load_le<uint32_t>(p + 8);
    h->header_size = load_le<uint32_t>(p + 12);
    h->features = load_le<uint64_t>(p + 16);
    h->compat_features = load_le<uint64_t>(p + 24);
    h->autoclear_features = load_le<uint64_t>(p + 32);
    h->l1_table_offset = load_le<uint64_t>(p + 40);
    h->image_size = load_le<uint64_t>(p + 48);
    h->backing_filename_offset = load_le<uint32_t>(p + 56);
    h->backing_filename_size = load_le<uint32_t>(p + 60);
}

inline void zed_header_cpu_to_le(const ZedHeader& h, uint8_t* p) {
    store_le<uint32_t>(p + 0, h.magic);
    store_le<uint32_t>(p + 4, h.cluster_size);
    store_le<uint32_t>(p + 8, h.table_size);
    store_le<uint32_t>(p + 12, h.header_size);
    store_le<uint64_t>(p + 16, h.features);
    store_le<uint64_t>(p + 24, h.compat_features);
    store_le<uint64_t>(p + 32, h.autoclear_features);
    store_le<uint64_t>(p + 40, h.l1_table_offset);
    store_le<uint64_t>(p + 48, h.image_size);
    store_le<uint32_t>(p + 56, h.backing_filename_offset);
    store_le<uint32_t>(p + 60, h.backing_filename_size);
}

// has_single_bit rejects 0 and anything that is not a power of two: 65536 passes, 65537 does not,
// and 2048 fails the lower bound.
inline bool zed_check_cluster_size(uint32_t cluster_size) {
    return std::has_single_bit(cluster_size) && cluster_size >= ZED_MIN_CLUSTER_SIZE &&
           cluster_size <= ZED_MAX_CLUSTER_SIZE;
}

inline bool zed_check_table_size(uint32_t table_size) {
    return std::has_single_bit(table_size) && table_size >= ZED_MIN_TABLE_SIZE && table_size <= ZED_MAX_TABLE_SIZE;
}

// One table holds cluster_size * table_size / 8 entries, and two levels of them address clusters.
// The defaults give 65536 * 4 / 8 = 32768 entries, so 32768 * 32768 * 65536 = 2^46 bytes. The
// largest geometry reaches 2^80, hence the 128-bit product and the cap at UINT64_MAX.
inline uint64_t zed_max_image_size(uint32_t cluster_size, uint32_t table_size) {
    const uint64_t entries = uint64_t(cluster_size) * table_size / 8;
    const unsigned __int128 max = (unsigned __int128)entries * entries * cluster_size;
    return max > UINT64_MAX ? UINT64_MAX : uint64_t(max);
}

// The size has to be aligned to sectors, not to clusters.
inline bool zed_check_image_size(uint64_t image_size, uint32_t cluster_size, uint32_t table_size) {
    return image_size % BDRV_SECTOR_SIZE == 0 && image_size <= zed_max_image_size(cluster_size, table_size);
}

int bdrv_zed_co_create(const BlockdevCreateOptions& create_options, Error** errp);
int bdrv_zed_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp);
extern ZovaOptsGroup zed_create_opts;

}  // namespace zova
