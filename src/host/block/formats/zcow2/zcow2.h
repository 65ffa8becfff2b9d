// The zcow2 image format: its on-disk layout, the driver's per-node state, and the functions that the
// files of the driver share. Nothing outside the driver and its tests includes this.
//
// All metadata functions run in a coroutine of the node's context with `lock` held (or with the node
// drained). On-disk integers are big-endian; the in-memory L1 and refcount tables are in host order.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async/co_lock.h"
#include "base/async/timer.h"
#include "base/util/byte_order.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "host/block/core/block.h"
#include "schema/block_create_fwd.h"
#include "schema/block_info_fwd.h"

namespace zova {

struct ZCryptoBlock;
struct BlockdevCreateOptionsZcow2;
struct ZDict;
// Only declared here, while Zcow2State and Zcow2ReopenState each hold one in a unique_ptr, so code
// that destroys either struct needs the complete type in view.
struct ZCryptoBlockOpenOptions;

// Header.

inline constexpr uint32_t ZCOW_MAGIC = 0x5a4649fb;  // "ZFI" and 0xfb
inline constexpr int ZCOW_CRYPT_NONE = 0;
inline constexpr int ZCOW_CRYPT_AES = 1;
inline constexpr int ZCOW_CRYPT_LUKS = 2;

// 9 bits is a 512-byte cluster and 21 bits a 2 MiB one. The lower limit agrees with the entry
// masks below, which keep no offset bits under bit 9.
inline constexpr int MIN_CLUSTER_BITS = 9;
inline constexpr int MAX_CLUSTER_BITS = 21;

inline constexpr uint64_t ZCOW_MAX_REFTABLE_SIZE = 8 * MiB;
// In bytes. At L1E_SIZE bytes an entry this is 4,194,304 entries; when one entry maps 512 MiB,
// that reaches 2 PiB.
inline constexpr uint64_t ZCOW_MAX_L1_SIZE = 32 * MiB;
inline constexpr uint32_t ZCOW_MAX_SNAPSHOTS = 65536;
// The product is formed in 32 bits before it is widened: 1024 * 65536 = 67,108,864, exactly 64
// MiB. A count limit of 4,194,304 would already wrap to 0.
inline constexpr uint64_t ZCOW_MAX_SNAPSHOTS_SIZE = 1024 * ZCOW_MAX_SNAPSHOTS;  // not above 64 MiB
inline constexpr uint32_t ZCOW2_MAX_BITMAPS = 65535;
inline constexpr uint64_t ZCOW2_MAX_BITMAP_DIRECTORY_SIZE = 1024 * ZCOW2_MAX_BITMAPS;
inline constexpr int ZCOW2_MAX_WORKERS = 8;
inline constexpr int ZCOW2_MAX_THREADS = 4;
inline constexpr int ZCOW_MAX_CRYPT_CLUSTERS = 32;
/// The refcount table may hold this many entries at most (8 MiB), so that every image stays openable.
inline constexpr uint64_t ZCOW2_MAX_REFTABLE_ENTRIES = ZCOW_MAX_REFTABLE_SIZE / 8;

inline constexpr uint64_t ZCOW2_INCOMPAT_DIRTY = 1 << 0;
inline constexpr uint64_t ZCOW2_INCOMPAT_CORRUPT = 1 << 1;
inline constexpr uint64_t ZCOW2_INCOMPAT_DATA_FILE = 1 << 2;
inline constexpr uint64_t ZCOW2_INCOMPAT_COMPRESSION = 1 << 3;
inline constexpr uint64_t ZCOW2_INCOMPAT_EXTL2 = 1 << 4;
// The OR of the five bits above, 1 + 2 + 4 + 8 + 16 = 31. A new incompatible feature has to be
// added here too, or it counts as unknown.
inline constexpr uint64_t ZCOW2_INCOMPAT_MASK = 0x1f;
inline constexpr uint64_t ZCOW2_COMPAT_LAZY_REFCOUNTS = 1 << 0;
inline constexpr uint64_t ZCOW2_AUTOCLEAR_BITMAPS = 1 << 0;
inline constexpr uint64_t ZCOW2_AUTOCLEAR_DATA_FILE_RAW = 1 << 1;
// The OR of the two autoclear bits above, 1 + 2 = 3, and it has to grow with them.
inline constexpr uint64_t ZCOW2_AUTOCLEAR_MASK = 0x3;

// Being 0, it is also what a zero-filled extension head reads as, so zeroed space after the last
// extension ends the list.
inline constexpr uint32_t ZCOW2_EXT_MAGIC_END = 0;
inline constexpr uint32_t ZCOW2_EXT_MAGIC_BACKING_FORMAT = 0xe2792aca;
inline constexpr uint32_t ZCOW2_EXT_MAGIC_FEATURE_TABLE = 0x6803f857;
inline constexpr uint32_t ZCOW2_EXT_MAGIC_CRYPTO_HEADER = 0x0537be77;
inline constexpr uint32_t ZCOW2_EXT_MAGIC_BITMAPS = 0x23852875;
inline constexpr uint32_t ZCOW2_EXT_MAGIC_DATA_FILE = 0x44415441;

// These are the values of the on-disk byte Zcow2Feature::type, so the numbers are part of the
// format and cannot be reordered.
enum : uint8_t { ZCOW2_FEAT_TYPE_INCOMPATIBLE = 0, ZCOW2_FEAT_TYPE_COMPATIBLE = 1, ZCOW2_FEAT_TYPE_AUTOCLEAR = 2 };

// The structure is laid over the raw bytes, so field order and widths are the format. The fields
// up to snapshots_offset fill the 72 bytes of a version 2 header; the three feature words follow
// at 72, 80 and 88, and refcount_order and header_length at 96 and 100. The big-endian field types
// convert on access, so values must not be copied out as raw integers.
struct Zcow2Header {
    be32 magic;
    be32 version;
    be64 backing_file_offset;
    be32 backing_file_size;
    be32 cluster_bits;
    be64 size;
    be32 crypt_method;
    be32 l1_size;
    be64 l1_table_offset;
    be64 refcount_table_offset;
    be32 refcount_table_clusters;
    be32 nb_snapshots;
    be64 snapshots_offset;
    // Version 3.
    be64 incompatible_features;
    be64 compatible_features;
    be64 autoclear_features;
    be32 refcount_order;
    be32 header_length;
    // Lies at byte 104, just past ZCOW2_V3_MIN_HEADER, so a version 3 header of the minimum length
    // does not contain it.
    uint8_t compression_type;
    // Fills the header from 105 to 112 bytes, a multiple of 8.
    uint8_t padding[7];
};
static_assert(sizeof(Zcow2Header) == 112);
inline constexpr size_t ZCOW2_V2_HEADER_SIZE = 72;
inline constexpr size_t ZCOW2_V3_MIN_HEADER = 104;

struct Zcow2HeaderExtension {
    be32 magic;
    be32 len;
};
static_assert(sizeof(Zcow2HeaderExtension) == 8);

struct Zcow2Feature {
    uint8_t type;
    uint8_t bit;
    // A name may use all 46 bytes and then has no terminating null, so reads have to be bounded by
    // the array size.
    char name[46];
};
static_assert(sizeof(Zcow2Feature) == 48);

struct Zcow2CryptoHeaderExtension {
    be64 offset;
    be64 length;
};
static_assert(sizeof(Zcow2CryptoHeaderExtension) == 16);

// Count, reserved word, size and offset pack to 24 bytes without padding; the same three values
// are kept in host order in Zcow2State.
struct Zcow2BitmapsExtension {
    be32 nb_bitmaps;
    be32 reserved32;
    be64 bitmap_directory_size;
    be64 bitmap_directory_offset;
};
static_assert(sizeof(Zcow2BitmapsExtension) == 24);

// L1 and L2 entries.

inline constexpr uint64_t OFLAG_COPIED = uint64_t{1} << 63;
inline constexpr uint64_t OFLAG_COMPRESSED = uint64_t{1} << 62;
// Bit 0 lies below the offset bits, so an entry can carry this flag and a host offset together.
// That is what separates ZCOW2_CLUSTER_ZERO_ALLOC from ZCOW2_CLUSTER_ZERO_PLAIN.
inline constexpr uint64_t OFLAG_ZERO = 1;
// Keeps bits 9 to 55. For example 0x8000000000050000 gives the offset 0x50000, with OFLAG_COPIED
// dropped.
inline constexpr uint64_t L1E_OFFSET_MASK = 0x00fffffffffffe00;
inline constexpr uint64_t L2E_OFFSET_MASK = 0x00fffffffffffe00;
// Bits 0 to 8 and 56 to 62. Together with the offset mask and OFLAG_COPIED it covers all 64 bits
// exactly once, so a change to one of the three must be matched in the others.
inline constexpr uint64_t L1E_RESERVED_MASK = 0x7f000000000001ff;
// Bits 1 to 8 and 56 to 61. Bits 0, 62 and 63 are left out because L2 entries use them for
// OFLAG_ZERO, OFLAG_COMPRESSED and OFLAG_COPIED. It applies to standard entries only; a compressed
// entry packs its bits differently and goes through zcow2_parse_compressed_l2_entry.
inline constexpr uint64_t L2E_STD_RESERVED_MASK = 0x3f000000000001fe;
// Refcount table entries have no flags at the top, so the offset runs from bit 9 up to bit 63 and
// the reserved mask is its exact complement.
inline constexpr uint64_t REFT_OFFSET_MASK = 0xfffffffffffffe00;
inline constexpr uint64_t REFT_RESERVED_MASK = 0x1ff;
// The bitmap word of an extended L2 entry has two halves: 32 allocation bits at the bottom and 32
// zero bits at the top, which is why this value and the next do not overlap.
inline constexpr uint64_t L2_BITMAP_ALL_ALLOC = 0x00000000ffffffff;
inline constexpr uint64_t L2_BITMAP_ALL_ZEROES = 0xffffffff00000000;
// All bits set, so its low 9 bits are not zero and it can never equal a cluster-aligned offset.
// Zero would not do as a marker wherever offset 0 is a valid value.
inline constexpr uint64_t INV_OFFSET = ~uint64_t{0};
inline constexpr size_t REFTABLE_ENTRY_SIZE = 8;
inline constexpr size_t L1E_SIZE = 8;

enum Zcow2ClusterType {
    ZCOW2_CLUSTER_UNALLOCATED,
    ZCOW2_CLUSTER_ZERO_PLAIN,
    ZCOW2_CLUSTER_ZERO_ALLOC,
    ZCOW2_CLUSTER_NORMAL,
    ZCOW2_CLUSTER_COMPRESSED,
};

// Finer than Zcow2ClusterType because with extended L2 entries one cluster has a single host
// offset while its subclusters each have their own state. Hence "unallocated" is split by whether
// the cluster around it has a host offset, and a contradictory combination gets a value of its
// own.
enum Zcow2SubclusterType {
    ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN,
    ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC,
    ZCOW2_SUBCLUSTER_ZERO_PLAIN,
    ZCOW2_SUBCLUSTER_ZERO_ALLOC,
    ZCOW2_SUBCLUSTER_NORMAL,
    ZCOW2_SUBCLUSTER_COMPRESSED,
    ZCOW2_SUBCLUSTER_INVALID,
};

// Indexes Zcow2State::discard_passthrough. A new reason must go before ZCOW2_DISCARD_MAX, which is
// the number of reasons and the size of that array.
enum Zcow2DiscardType {
    ZCOW2_DISCARD_NEVER,
    ZCOW2_DISCARD_ALWAYS,
    ZCOW2_DISCARD_REQUEST,
    ZCOW2_DISCARD_SNAPSHOT,
    ZCOW2_DISCARD_OTHER,
    ZCOW2_DISCARD_MAX,
};

// Metadata overlap checks.
enum Zcow2MetadataOverlap : int {
    ZCOW2_OL_MAIN_HEADER = 1 << 0,
    ZCOW2_OL_ACTIVE_L1 = 1 << 1,
    ZCOW2_OL_ACTIVE_L2 = 1 << 2,
    ZCOW2_OL_REFCOUNT_TABLE = 1 << 3,
    ZCOW2_OL_REFCOUNT_BLOCK = 1 << 4,
    ZCOW2_OL_SNAPSHOT_TABLE = 1 << 5,
    ZCOW2_OL_INACTIVE_L1 = 1 << 6,
    ZCOW2_OL_INACTIVE_L2 = 1 << 7,
    ZCOW2_OL_BITMAP_DIRECTORY = 1 << 8,
};
// The number of bits in use, not the highest bit number, which is 8. A new overlap bit changes
// this and the combined masks below.
inline constexpr int ZCOW2_OL_MAX_BITNR = 9;
inline constexpr int ZCOW2_OL_NONE = 0;
// Bits 0, 1, 3, 5 and 8: the header, active L1, refcount table, snapshot table and bitmap
// directory.
inline constexpr int ZCOW2_OL_CONSTANT = 0x12b;
// ZCOW2_OL_CONSTANT plus active L2, refcount blocks and inactive L1. Of the nine bits only
// ZCOW2_OL_INACTIVE_L2 (0x80) is missing: 0x1ff - 0x80 = 0x17f.
inline constexpr int ZCOW2_OL_CACHED = 0x17f;
inline constexpr int ZCOW2_OL_ALL = 0x1ff;

// Metadata caches.

struct Zcow2CacheEntry {
    uint64_t offset = 0;
    uint64_t lru_stamp = 0;
    int ref = 0;
    bool dirty = false;
};

struct Zcow2Cache {
    std::vector<Zcow2CacheEntry> entries;
    // Points at another cache without owning it; the node's two caches are owned by Zcow2State, so
    // neither may be destroyed while the other still points to it.
    Zcow2Cache* dependency = nullptr;
    int size = 0;
    int table_size = 0;
    bool flush_file_first = false;
    AlignedBuffer tables;
    uint64_t lru_clock = 0;
    uint64_t clean_mark = 0;
};

// In-flight allocations.

struct Zcow2CowRegion {
    // Relative to Zcow2L2Meta::offset, not a guest or host offset by itself; l2meta_cow_start and
    // l2meta_cow_end add the base.
    uint32_t offset = 0;
    uint32_t nb_bytes = 0;
};

// One allocation whose L2 entries are not yet written. zcow2_alloc_host_offset hands the caller a
// chain of these, the caller writes its data, and zcow2_handle_l2meta then links or aborts each
// record. Until that happens the record also stands in Zcow2State::cluster_allocs, where
// zcow2_wait_for_allocations looks for overlaps.
struct Zcow2L2Meta {
    uint64_t offset = 0;
    uint64_t alloc_offset = 0;
    int nb_clusters = 0;
    bool keep_old = false;
    ZovaCoQueue waiters;
    Zcow2CowRegion cow_start;
    Zcow2CowRegion cow_end;
    bool skip_cow = false;
    bool prealloc = false;
    // Borrowed from the request, not owned, so it has to outlive the record's use of it; the data
    // starts data_iov_offset bytes into it.
    ZovaIovec* data_iov = nullptr;
    size_t data_iov_offset = 0;
    // Owns the rest of the chain, so destroying the head destroys every record behind it.
    std::unique_ptr<Zcow2L2Meta> next;
};

struct Zcow2DiscardRegion {
    uint64_t offset;
    uint64_t bytes;
};

struct Zcow2UnknownHeaderExtension {
    uint32_t magic;
    std::vector<uint8_t> data;
};

// Internal snapshots.

struct Zcow2SnapshotEntry {
    // Each snapshot has an L1 table of its own, with its own length, apart from the active table
    // in Zcow2State.
    uint64_t l1_table_offset = 0;
    uint32_t l1_size = 0;
    std::string id_str;
    std::string name;
    uint64_t disk_size = 0;
    uint64_t vm_state_size = 0;
    uint32_t date_sec = 0;
    uint32_t date_nsec = 0;
    uint64_t vm_clock_nsec = 0;
    uint64_t icount = 0;
    uint32_t extra_data_size = 0;
    std::vector<uint8_t> unknown_extra_data;
};

// Persistent bitmaps, as the directory holds them.

/// Where a stored bitmap's table lies in the image file, and how many entries it has.
struct Zcow2BitmapTable {
    uint64_t offset = 0;
    uint32_t size = 0;
};

struct Zcow2Bitmap {
    Zcow2BitmapTable table;
    uint32_t flags = 0;
    // The base-two logarithm of the granularity in bytes: 16 stands for 65,536. The functions that
    // take a `granularity` expect the byte count instead.
    uint8_t granularity_bits = 0;
    std::string name;
};

/// The bitmap directory, in the order of its entries.
using Zcow2BitmapList = std::vector<Zcow2Bitmap>;

using Zcow2GetRefcountFunc = uint64_t (*)(const void* refcount_array, uint64_t index);
using Zcow2SetRefcountFunc = void (*)(void* refcount_array, uint64_t index, uint64_t value);

/// The driver state of one zcow2 node, which the block core makes and destroys.
struct Zcow2State : DriverState {
    // The geometry helpers below use the `_bits` fields for shifts and the `_size` fields for
    // masks, so each pair must agree (16 with 65,536) and each size must be a power of two.
    // Changing one field of a pair alone would send lookups to the wrong entry.
    int cluster_bits = 0;
    int cluster_size = 0;
    // Entries in one cached piece of an L2 table. It must be a power of two, since
    // offset_to_l2_slice_index uses it as a mask, and it must fit the tables in l2_table_cache.
    int l2_slice_size = 0;
    int subcluster_bits = 0;
    int subcluster_size = 0;
    int subclusters_per_cluster = 0;
    int l2_bits = 0;
    int l2_size = 0;
    int l1_size = 0;
    // The first L1 index used for VM state rather than guest disk; zcow2_vm_state_offset turns it
    // into a byte offset.
    int l1_vm_state_index = 0;
    // The logarithm of the number of refcounts in one block, as opposed to its size in bytes. A 64
    // KiB block of 16-bit refcounts holds 32,768 of them (15 bits) and so covers 2 GiB of 64 KiB
    // clusters.
    int refcount_block_bits = 0;
    int refcount_block_size = 0;
    int csize_shift = 0;
    int csize_mask = 0;
    uint64_t cluster_offset_mask = 0;
    uint64_t l1_table_offset = 0;
    std::vector<uint64_t> l1_table;

    std::unique_ptr<Zcow2Cache> l2_table_cache;
    std::unique_ptr<Zcow2Cache> refcount_block_cache;
    Timer cache_clean_timer;
    bool cache_clean_timer_set = false;
    uint32_t cache_clean_interval = 0;

    // Borrowed pointers: the records are owned through unique_ptr chains, so a record must be
    // taken out of here before it is destroyed, as zcow2_handle_l2meta does.
    std::vector<Zcow2L2Meta*> cluster_allocs;  ///< Newest first.

    std::vector<uint64_t> refcount_table;
    uint64_t refcount_table_offset = 0;
    uint32_t refcount_table_size = 0;
    uint32_t max_refcount_table_index = 0;
    uint64_t free_cluster_index = 0;
    uint64_t free_byte_offset = 0;

    ZovaCoMutex lock;

    struct {
        uint64_t offset = 0;
        uint64_t length = 0;
    } crypto_header;
    std::unique_ptr<ZCryptoBlockOpenOptions> crypto_opts;
    // A plain pointer, unlike crypto_opts above, so destroying the state does not release the
    // crypto block; it has to be freed explicitly.
    ZCryptoBlock* crypto = nullptr;
    bool crypt_physical_offset = false;
    int crypt_method_header = 0;

    uint64_t snapshots_offset = 0;
    int snapshots_size = 0;
    uint32_t nb_snapshots = 0;
    std::vector<Zcow2SnapshotEntry> snapshots;

    uint32_t nb_bitmaps = 0;
    uint64_t bitmap_directory_size = 0;
    uint64_t bitmap_directory_offset = 0;

    // The driver's own copy of the open flags, read by zcow2_is_writable. node_is_writable reads
    // the node's open_flags instead, and the two can differ while flags are being changed.
    int flags = 0;
    int zcow_version = 0;
    bool use_lazy_refcounts = false;
    int refcount_order = 0;
    // The width of one refcount, two to the power of refcount_order: order 4 gives 16 bits and a
    // refcount_max of 65,535. These fields and the two accessors below belong together and are
    // changed through zcow2_set_refcount_order.
    int refcount_bits = 0;
    uint64_t refcount_max = 0;
    // Accessors for the current refcount width. They take an untyped array and an element index,
    // because the entry type depends on refcount_bits, and callers must not index a refcount block
    // directly.
    Zcow2GetRefcountFunc get_refcount = nullptr;
    Zcow2SetRefcountFunc set_refcount = nullptr;

    bool discard_passthrough[ZCOW2_DISCARD_MAX] = {};
    // A combination of Zcow2MetadataOverlap bits.
    int overlap_check = 0;
    bool signaled_corruption = false;

    uint64_t incompatible_features = 0;
    uint64_t compatible_features = 0;
    uint64_t autoclear_features = 0;

    std::vector<uint8_t> unknown_header_fields;
    std::vector<Zcow2UnknownHeaderExtension> unknown_header_ext;  ///< In the order read.
    std::vector<Zcow2DiscardRegion> discards;
    bool cache_discards = false;

    // An empty optional means the image names no such file, which is distinct from an empty
    // string.
    std::optional<std::string> image_backing_file;
    std::optional<std::string> image_backing_format;
    std::optional<std::string> image_data_file;

    ZovaCoQueue thread_task_queue;
    int nb_threads = 0;

    // Equals the node's `file` child when guest data lives in the image file itself; has_data_file
    // relies on that comparison, so it must be set in either case.
    BdrvChild* data_file = nullptr;
    // Until this is true, metadata_preallocation below holds only its default and says nothing
    // about the image.
    bool metadata_preallocation_checked = false;
    bool metadata_preallocation = false;
    uint32_t compression_type = 0;
};

inline Zcow2State* zcow2_state(BlockNode* bs) { return driver_state<Zcow2State>(bs); }

// Geometry helpers.

inline bool has_data_file(BlockNode* bs) { return zcow2_state(bs)->data_file != bs->file; }
inline bool data_file_is_raw(BlockNode* bs) {
    return zcow2_state(bs)->autoclear_features & ZCOW2_AUTOCLEAR_DATA_FILE_RAW;
}
inline bool has_subclusters(const Zcow2State* s) { return s->incompatible_features & ZCOW2_INCOMPAT_EXTL2; }
inline size_t l2_entry_size(const Zcow2State* s) { return has_subclusters(s) ? 16 : 8; }
// The slice is addressed in 8-byte words, so the index is scaled by the entry size. Entry 5 is
// word 5 with 8-byte entries and word 10 with 16-byte ones, where word 11 holds its bitmap.
inline uint64_t get_l2_entry(const Zcow2State* s, const uint64_t* l2_slice, int idx) {
    return load_be<uint64_t>(l2_slice + idx * (l2_entry_size(s) / 8));
}
// Gives 0 for images without subclusters, so callers can pass the result on to the subcluster
// functions without a case of their own.
inline uint64_t get_l2_bitmap(const Zcow2State* s, const uint64_t* l2_slice, int idx) {
    return has_subclusters(s) ? load_be<uint64_t>(l2_slice + idx * 2 + 1) : 0;
}
// Changes only the memory of the slice. The caller still has to mark the cached table dirty with
// zcow2_cache_entry_mark_dirty, or the change may never reach the image.
inline void set_l2_entry(const Zcow2State* s, uint64_t* l2_slice, int idx, uint64_t entry) {
    store_be<uint64_t>(l2_slice + idx * (l2_entry_size(s) / 8), entry);
}
inline void set_l2_bitmap(const Zcow2State* s, uint64_t* l2_slice, int idx, uint64_t bitmap) {
    // With 8-byte entries there is no bitmap word: writing for index 5 would hit word 11, which is
    // the entry of another cluster.
    assert(has_subclusters(s));
    store_be<uint64_t>(l2_slice + idx * 2 + 1, bitmap);
}
// Rounds down: with 64 KiB clusters 0x12345 becomes 0x10000, and offset_into_cluster gives the
// remaining 0x2345.
inline int64_t start_of_cluster(const Zcow2State* s, int64_t offset) {
    return offset & ~(int64_t(s->cluster_size) - 1);
}
inline int64_t offset_into_cluster(const Zcow2State* s, int64_t offset) { return offset & (s->cluster_size - 1); }
inline int64_t offset_into_subcluster(const Zcow2State* s, int64_t offset) { return offset & (s->subcluster_size - 1); }
// Rounds up: with 64 KiB clusters 0 gives 0, 65,536 gives 1 and 65,537 gives 2. The addition is
// unsigned, so a size less than cluster_size - 1 below 2^64 would wrap.
inline uint64_t size_to_clusters(const Zcow2State* s, uint64_t size) {
    return (size + (s->cluster_size - 1)) >> s->cluster_bits;
}
// The number of L1 entries needed for `size` bytes, rounded up. With cluster_bits 16 and l2_bits
// 13 an entry covers 2^29 bytes, so 1 GiB needs 2 and one byte more needs 3. The 64-bit 1 matters
// because the shift can pass 31, as with 2 MiB clusters.
inline int64_t size_to_l1(const Zcow2State* s, int64_t size) {
    const int shift = s->cluster_bits + s->l2_bits;
    return (size + (int64_t{1} << shift) - 1) >> shift;
}
// Rounds down, unlike size_to_l1, and does not compare with l1_size; callers must do so before
// indexing l1_table.
inline int offset_to_l1_index(const Zcow2State* s, uint64_t offset) {
    return static_cast<int>(offset >> (s->l2_bits + s->cluster_bits));
}
inline int offset_to_l2_index(const Zcow2State* s, int64_t offset) {
    return static_cast<int>((offset >> s->cluster_bits) & (s->l2_size - 1));
}
// The position within a slice, not within the whole table. With 512 entries to a slice, cluster
// 1000 has L2 index 1000 in a table of 8192 but slice index 488.
inline int offset_to_l2_slice_index(const Zcow2State* s, int64_t offset) {
    return static_cast<int>((offset >> s->cluster_bits) & (s->l2_slice_size - 1));
}
// With 2 KiB subclusters, 32 to a cluster, the cluster offset 6144 gives 3. With one subcluster to
// a cluster the mask is 0 and so is the result.
inline int offset_to_sc_index(const Zcow2State* s, int64_t offset) {
    return static_cast<int>((offset >> s->subcluster_bits) & (s->subclusters_per_cluster - 1));
}
inline int64_t zcow2_vm_state_offset(const Zcow2State* s) {
    // The index is widened before the shift, since index 4 with a shift of 29 is already 2 GiB and
    // does not fit an int.
    return int64_t(s->l1_vm_state_index) << (s->cluster_bits + s->l2_bits);
}
// While the dirty bit is set, the on-disk refcounts may be stale and are to be rebuilt, so their
// updates need not be written in strict order.
inline bool zcow2_need_accurate_refcounts(const Zcow2State* s) {
    return !(s->incompatible_features & ZCOW2_INCOMPAT_DIRTY);
}
inline uint64_t l2meta_cow_start(const Zcow2L2Meta* m) { return m->offset + m->cow_start.offset; }
// One past the last byte, so the range is half open. For a record at 65,536 with a cow_end of
// offset 12,288 and 53,248 bytes the result is 131,072.
inline uint64_t l2meta_cow_end(const Zcow2L2Meta* m) { return m->offset + m->cow_end.offset + m->cow_end.nb_bytes; }
// The distance between two unsigned refcounts. Plain r1 - r2 would wrap for 1 and 3; this gives 2,
// and the direction goes separately into the `decrease` argument of update_refcount.
inline uint64_t refcount_diff(uint64_t r1, uint64_t r2) { return r1 > r2 ? r1 - r2 : r2 - r1; }
inline bool zcow2_is_writable(const Zcow2State* s) { return (s->flags & BDRV_O_RDWR) && !(s->flags & BDRV_O_INACTIVE); }
// The same test as zcow2_is_writable, but on the node's current flags rather than the driver's
// copy: read-write and not inactive.
inline bool node_is_writable(const BlockNode* bs) {
    return (bs->open_flags & BDRV_O_RDWR) && !(bs->open_flags & BDRV_O_INACTIVE);
}
/// The image's cluster-aligned buffers: aligned for the image file's node.
AlignedBuffer zcow2_blockalign(BlockNode* bs, size_t size);
/// The node's device name if it has one, else its node name.
const char* zcow2_node_name(BlockNode* bs);

// Requests on a child from inside the driver.
int zcow2_pread(BdrvChild* child, int64_t offset, int64_t bytes, void* buf);
/// The tables of 64-bit entries (L1, refcount, bitmap) as the image holds them, big-endian, and back.
std::vector<uint8_t> zcow2_table_to_disk(std::span<const uint64_t> table);
// Fills `table` in place, so the caller sizes it first; `raw` must hold 8 bytes for each of its
// entries.
void zcow2_table_from_disk(std::span<const uint8_t> raw, std::span<uint64_t> table);
int zcow2_pwrite(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf);
/// Write, then flush the child's node.
int zcow2_pwrite_sync(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf);

// Cluster types.
Zcow2ClusterType zcow2_get_cluster_type(BlockNode* bs, uint64_t l2_entry);
Zcow2SubclusterType zcow2_get_subcluster_type(BlockNode* bs, uint64_t l2_entry, uint64_t l2_bitmap, unsigned sc_index);
int zcow2_get_subcluster_range_type(BlockNode* bs, uint64_t l2_entry, uint64_t l2_bitmap, unsigned sc_from,
                                    Zcow2SubclusterType* type);
// Tells whether the entry refers to space in the data file. A zero cluster counts only if it kept
// its host cluster, so ZCOW2_CLUSTER_ZERO_PLAIN is not allocated even though its guest contents
// are defined.
inline bool zcow2_cluster_is_allocated(Zcow2ClusterType type) {
    return type == ZCOW2_CLUSTER_COMPRESSED || type == ZCOW2_CLUSTER_NORMAL || type == ZCOW2_CLUSTER_ZERO_ALLOC;
}

// Header, flags and corruption.
int zcow2_read_extensions(BlockNode* bs, uint64_t start_offset, uint64_t end_offset,
                          std::vector<uint8_t>* p_feature_table, int flags, bool* need_update_header, Error** errp);
int zcow2_header_ext_add(uint8_t* buf, uint32_t magic, const void* data, size_t len, size_t buflen);
int validate_compression_type(uint64_t incompatible_features, uint32_t compression_type, Error** errp);
std::string zcow2_unknown_features_text(const std::vector<uint8_t>& table, uint64_t mask);
/// Opens the crypto block over the image's LUKS header region.
int zcow2_open_crypto_with_header(BlockNode* bs, int flags, Error** errp);
/// The crypto block's header callbacks, registered through `hook<f>` with the node.
void zcow2_crypto_hdr_init_func(ZCryptoBlock* block, size_t headerlen, BlockNode* bs, Error** errp);
int zcow2_crypto_hdr_read_func(ZCryptoBlock* block, size_t offset, uint8_t* buf, size_t buflen, BlockNode* bs,
                               Error** errp);
int zcow2_crypto_hdr_write_func(ZCryptoBlock* block, size_t offset, const uint8_t* buf, size_t buflen, BlockNode* bs,
                                Error** errp);
int zcow2_update_header(BlockNode* bs);
int zcow2_mark_dirty(BlockNode* bs);
/// Detaches the driver from the node after damage: every later request fails, nothing more is written.
void zcow2_detach_driver(BlockNode* bs);
int zcow2_mark_clean(BlockNode* bs);
int zcow2_mark_corrupt(BlockNode* bs);
int zcow2_mark_consistent(BlockNode* bs);
// The attribute counts parameters from 1: the format string is the fifth and its arguments start
// at the sixth. Inserting a parameter before them means changing both numbers.
[[gnu::format(printf, 5, 6)]] void zcow2_signal_corruption(BlockNode* bs, bool fatal, int64_t offset, int64_t size,
                                                           const char* message_format, ...);
int zcow2_validate_table(BlockNode* bs, uint64_t offset, uint64_t entries, size_t entry_len, int64_t max_size_bytes,
                         const char* table_name, Error** errp);
bool validate_cluster_size(uint64_t cluster_size, bool extended_l2, Error** errp);

// Runtime options.
/// Settings that a reopen prepares before they replace the node's.
struct Zcow2ReopenState {
    // The new caches are owned here until commit, so the node goes on using its old ones and an
    // abort has nothing in the node to undo.
    std::unique_ptr<Zcow2Cache> l2_table_cache;
    std::unique_ptr<Zcow2Cache> refcount_block_cache;
    // Has to reach the node together with the new l2_table_cache, because slice indexes computed
    // with the old size would not fit the new tables.
    int l2_slice_size = 0;
    bool use_lazy_refcounts = false;
    int overlap_check = 0;
    bool discard_passthrough[ZCOW2_DISCARD_MAX] = {};
    uint64_t cache_clean_interval = 0;
    std::unique_ptr<ZCryptoBlockOpenOptions> crypto_opts;
};
/// Reads the options into `r`, with new caches, for commit to apply to the node or abort to drop.
int zcow2_update_options_prepare(BlockNode* bs, Zcow2ReopenState* r, ZDict* options, int flags, Error** errp);
void zcow2_update_options_commit(BlockNode* bs, Zcow2ReopenState* r);
void zcow2_update_options_abort(Zcow2ReopenState* r);
/// Prepares and commits in one step, as an open does.
int zcow2_update_options(BlockNode* bs, ZDict* options, int flags, Error** errp);
/// The driver's join of a reopen's options with the old ones.
void zcow2_join_options(ZDict* options, ZDict* old_options);

// The cache-cleaning timer: armed while the interval is not zero.
void cache_clean_timer_init(BlockNode* bs, AioContext* ctx);
void cache_clean_timer_del(BlockNode* bs);

// Metadata caches.
std::unique_ptr<Zcow2Cache> zcow2_cache_create(BlockNode* bs, int num_tables, unsigned table_size);
void zcow2_cache_destroy(std::unique_ptr<Zcow2Cache>& c);
// A table obtained here stays held until zcow2_cache_put, so each successful get needs one put, on
// error paths as well.
int zcow2_cache_get(BlockNode* bs, Zcow2Cache* c, uint64_t offset, void** table);
int zcow2_cache_get_empty(BlockNode* bs, Zcow2Cache* c, uint64_t offset, void** table);
void zcow2_cache_put(Zcow2Cache* c, void** table);
// Takes the table pointer itself, from which the cache finds the entry, so it must be one this
// cache returned and that is still held.
void zcow2_cache_entry_mark_dirty(Zcow2Cache* c, void* table);
int zcow2_cache_set_dependency(BlockNode* bs, Zcow2Cache* c, Zcow2Cache* dependency);
void zcow2_cache_depends_on_flush(Zcow2Cache* c);
int zcow2_cache_write(BlockNode* bs, Zcow2Cache* c);
int zcow2_cache_flush(BlockNode* bs, Zcow2Cache* c);
int zcow2_cache_empty(BlockNode* bs, Zcow2Cache* c);
void* zcow2_cache_lookup(Zcow2Cache* c, uint64_t offset);
void zcow2_cache_discard(Zcow2Cache* c, void* table);
void zcow2_cache_clean_idle(Zcow2Cache* c);
/// Whether the table is held by anyone.
bool zcow2_cache_table_held(Zcow2Cache* c, void* table);

template <class T>
int zcow2_cache_get_as(BlockNode* bs, Zcow2Cache* c, uint64_t offset, T** table) {
    // A local void* is needed because a T** does not convert to void**. Starting it at null means
    // the caller's pointer becomes null if the get fails without setting it.
    void* p = nullptr;
    const int ret = zcow2_cache_get(bs, c, offset, &p);
    *table = static_cast<T*>(p);
    return ret;
}
template <class T>
int zcow2_cache_get_empty_as(BlockNode* bs, Zcow2Cache* c, uint64_t offset, T** table) {
    void* p = nullptr;
    const int ret = zcow2_cache_get_empty(bs, c, offset, &p);
    *table = static_cast<T*>(p);
    return ret;
}
template <class T>
void zcow2_cache_put_as(Zcow2Cache* c, T** table) {
    // Works on a copy of the pointer; the caller's own pointer is then cleared, so the table
    // cannot be used by accident after its release.
    void* p = *table;
    zcow2_cache_put(c, &p);
    *table = nullptr;
}

// Cluster mapping.
int zcow2_get_host_offset(BlockNode* bs, uint64_t offset, unsigned* bytes, uint64_t* host_offset,
                          Zcow2SubclusterType* subcluster_type);
int zcow2_grow_l1_table(BlockNode* bs, uint64_t min_size, bool exact_size);
int zcow2_shrink_l1_table(BlockNode* bs, uint64_t new_l1_size);
// Takes only the index: the value comes from the in-memory l1_table, which must be updated first.
int zcow2_write_l1_entry(BlockNode* bs, int l1_index);
/// 1 when an L2 table at `l2_offset` would start at or past the end of the image file (it was never written,
/// and updating it would grow the file up to it), 0 when it lies inside, or a negative errno.
int zcow2_l2_offset_past_end(BlockNode* bs, uint64_t l2_offset);
void zcow2_parse_compressed_l2_entry(BlockNode* bs, uint64_t l2_entry, uint64_t* coffset, int* csize);

// Allocation, copy-on-write, discard and zeroing.
int zcow2_alloc_host_offset(BlockNode* bs, uint64_t offset, unsigned* bytes, uint64_t* host_offset,
                            std::unique_ptr<Zcow2L2Meta>* m);
int zcow2_alloc_cluster_link_l2(BlockNode* bs, Zcow2L2Meta* m);
void zcow2_alloc_cluster_abort(BlockNode* bs, Zcow2L2Meta* m);
int zcow2_alloc_compressed_cluster_offset(BlockNode* bs, uint64_t offset, int compressed_size, uint64_t* host_offset);
int zcow2_cluster_discard(BlockNode* bs, uint64_t offset, uint64_t bytes, Zcow2DiscardType type, bool full_discard);
int zcow2_subcluster_zeroize(BlockNode* bs, uint64_t offset, uint64_t bytes, BdrvReqFlags flags);
int zcow2_expand_zero_clusters(BlockNode* bs);
/// Links or aborts every record of the chain, removing each from `cluster_allocs`.
int zcow2_handle_l2meta(BlockNode* bs, std::unique_ptr<Zcow2L2Meta>* l2meta, bool link);
/// Waits until no in-flight allocation overlaps the guest range.
void zcow2_wait_for_allocations(BlockNode* bs, uint64_t offset, uint64_t bytes);

// Refcounts.
int zcow2_refcount_init(BlockNode* bs);
void zcow2_refcount_close(BlockNode* bs);
void zcow2_set_refcount_order(Zcow2State* s, int order);
int zcow2_get_refcount(BlockNode* bs, int64_t cluster_index, uint64_t* refcount);
// The change is an unsigned amount plus a direction, because refcounts may be 64 bits wide and
// leave no room for a sign. Lowering a count from 3 to 1 is an addend of 2 with `decrease` true.
int zcow2_update_cluster_refcount(BlockNode* bs, int64_t cluster_index, uint64_t addend, bool decrease,
                                  Zcow2DiscardType type);
int update_refcount(BlockNode* bs, int64_t offset, int64_t length, uint64_t addend, bool decrease,
                    Zcow2DiscardType type);
// The signed result has to be checked for a negative errno before it is stored in one of the
// unsigned offset fields.
int64_t zcow2_alloc_clusters(BlockNode* bs, uint64_t size);
int64_t zcow2_alloc_clusters_at(BlockNode* bs, uint64_t offset, int64_t nb_clusters);
int64_t zcow2_alloc_bytes(BlockNode* bs, int size);
int64_t zcow2_refcount_area(BlockNode* bs, uint64_t offset, uint64_t additional_clusters, bool exact_size,
                            int new_refblock_index, uint64_t new_refblock_offset);
// Returns nothing, so the caller does not learn of a failure to lower the refcounts.
void zcow2_free_clusters(BlockNode* bs, int64_t offset, int64_t size, Zcow2DiscardType type);
void zcow2_free_any_cluster(BlockNode* bs, uint64_t l2_entry, Zcow2DiscardType type);
void zcow2_process_discards(BlockNode* bs, int ret);
int zcow2_write_caches(BlockNode* bs);
int zcow2_flush_caches(BlockNode* bs);
// Refcount blocks and the table occupy clusters that need refcounts themselves, so the size
// depends on its own result and is not a plain division.
int64_t zcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order, bool generous_increase,
                                     uint64_t* refblock_count);
// Here the addend is signed, unlike in update_refcount, so a drop is passed as a negative number.
int zcow2_update_snapshot_refcount(BlockNode* bs, int64_t l1_table_offset, int l1_size, int addend);
int zcow2_shrink_reftable(BlockNode* bs);
int64_t zcow2_get_last_cluster(BlockNode* bs, int64_t size);
int zcow2_detect_metadata_preallocation(BlockNode* bs);
int zcow2_change_refcount_order(BlockNode* bs, int refcount_order, Error** errp);

// Overlap checks.
int zcow2_check_metadata_overlap(BlockNode* bs, int ign, int64_t offset, int64_t size);
// `ign` names the ZCOW2_OL_ bits to leave out of the check. A write to a metadata structure in
// place has to pass that structure's own bit, or it would be found to overlap itself.
int zcow2_pre_write_overlap_check(BlockNode* bs, int ign, int64_t offset, int64_t size, bool data_file);

// Consistency check.
int zcow2_check_refcounts(BlockNode* bs, BdrvCheckResult* res, int fix);
// `refcount_table` is the check's own array of counted references, not Zcow2State::refcount_table.
// It is held as bytes because the entry width follows refcount_bits, and passed by pointer with
// its size because it may have to grow.
int zcow2_inc_computed_refcounts(BlockNode* bs, BdrvCheckResult* res, std::vector<uint8_t>* refcount_table,
                                 int64_t* refcount_table_size, int64_t offset, int64_t size);
int zcow2_co_check_locked(BlockNode* bs, BdrvCheckResult* result, int fix);
int zcow2_co_check(BlockNode* bs, BdrvCheckResult* result, int fix);

// Snapshots.
/// Reads the snapshot table; with `repair`, an overhanging table is cut short and extra data beyond its limit
/// dropped, each counted in the out-parameters (which may be null without `repair`).
int zcow2_do_read_snapshots(BlockNode* bs, bool repair, int* nb_clusters_reduced, int* extra_data_dropped,
                            Error** errp);
/// The strict read at open: a damaged table is an error.
int zcow2_load_snapshot_table(BlockNode* bs, Error** errp);
int zcow2_write_snapshots(BlockNode* bs);
int zcow2_snapshot_index(const Zcow2State* s, const char* id, const char* name);
int zcow2_snapshot_create(Zcow2State* s, SnapshotRecord* sn_info);
int zcow2_snapshot_goto(Zcow2State* s, const char* snapshot_id, Error** errp);
int zcow2_snapshot_delete(Zcow2State* s, const char* snapshot_id, const char* name, Error** errp);
int zcow2_snapshot_list(Zcow2State* s, std::vector<SnapshotRecord>* list);
int zcow2_snapshot_load_tmp(Zcow2State* s, const char* snapshot_id, const char* name, Error** errp);
int zcow2_check_read_snapshot_table(BlockNode* bs, BdrvCheckResult* result, int fix);
int zcow2_check_rewrite_snapshot_table(BlockNode* bs, BdrvCheckResult* result, int fix);

// Persistent bitmaps.
bool zcow2_supports_persistent_dirty_bitmap(Zcow2State* s);
bool zcow2_co_can_store_new_dirty_bitmap(Zcow2State* s, const char* name, uint32_t granularity, Error** errp);
int zcow2_co_remove_persistent_dirty_bitmap(Zcow2State* s, const char* name, Error** errp);
int check_constraints_on_bitmap(BlockNode* bs, const char* name, uint32_t granularity, Error** errp);
int bitmap_list_load(BlockNode* bs, Zcow2BitmapList* list, Error** errp);
bool zcow2_load_dirty_bitmaps(BlockNode* bs, bool* header_updated, Error** errp);
bool zcow2_store_persistent_dirty_bitmaps(BlockNode* bs, bool release, Error** errp);
int zcow2_reopen_bitmaps_ro(BlockNode* bs, Error** errp);
int zcow2_reopen_bitmaps_rw(BlockNode* bs, Error** errp);
int zcow2_truncate_bitmaps_check(BlockNode* bs, Error** errp);
bool zcow2_get_bitmap_info_list(BlockNode* bs, std::vector<Zcow2BitmapInfo>* out, Error** errp);
uint64_t zcow2_measure_bitmaps(BlockNode* bs, uint64_t cluster_size);
// Adds the bitmaps' clusters to the same computed array that zcow2_inc_computed_refcounts fills;
// without them, clusters in use by bitmaps would look leaked.
int zcow2_check_bitmaps_refcounts(BlockNode* bs, BdrvCheckResult* res, std::vector<uint8_t>* refcount_table,
                                  int64_t* refcount_table_size);

// Data path helpers.
int zcow2_co_preadv_part(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                         BdrvReqFlags flags);
// `ziov_offset` is where this request's data begins within `ziov`, so one vector can serve a split
// request: the second 64 KiB of a 128 KiB write passes the same vector with 65,536.
int zcow2_co_pwritev_part(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                          BdrvReqFlags flags);
int zcow2_co_pwritev_compressed_part(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset);
int zcow2_co_pwrite_zeroes(Zcow2State* s, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int zcow2_co_pdiscard(Zcow2State* s, int64_t offset, int64_t bytes);
/// Copy offload with the image as source or destination; neither side may be encrypted.
int zcow2_co_copy_range_from(Zcow2State* s, BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset,
                             int64_t bytes, BdrvReqFlags read_flags, BdrvReqFlags write_flags);
int zcow2_co_copy_range_to(Zcow2State* s, BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset,
                           int64_t bytes, BdrvReqFlags read_flags, BdrvReqFlags write_flags);
int zcow2_co_flush_to_os(Zcow2State* s);
int zcow2_inactivate(BlockNode* bs);
/// Applies the runtime options (none: the defaults) to the open image.
int zcow2_apply_runtime_options(BlockNode* bs, ZDict* options, int flags, Error** errp);
// Works in place, so a write has to pass a private copy of the guest's data rather than the
// guest's buffer. Both offsets are taken because crypt_physical_offset decides whether the host or
// the guest one feeds the cipher.
int zcow2_co_encrypt(BlockNode* bs, uint64_t host_offset, uint64_t guest_offset, void* buf, size_t len);
int zcow2_co_decrypt(BlockNode* bs, uint64_t host_offset, uint64_t guest_offset, void* buf, size_t len);
// The result is the compressed length or a negative value, hence the signed type; `dest_size`
// limits the output, and data that does not shrink enough cannot be stored this way.
ssize_t zcow2_co_compress(BlockNode* bs, void* dest, size_t dest_size, const void* src, size_t src_size);
int zcow2_co_decompress(BlockNode* bs, void* dest, size_t dest_size, const void* src, size_t src_size);

// Creation and resize.
int zcow2_co_create(const BlockdevCreateOptionsZcow2& options, Error** errp);
int zcow2_amend_options(Zcow2State* s, ZovaOpts* opts, BlockDriverAmendStatusCB status_cb, bool force, Error** errp);
int zcow2_co_amend_options(BlockNode* bs, ZovaOpts* opts, BlockDriverAmendStatusCB status_cb, bool force, Error** errp);
extern ZovaOptsGroup zcow2_amend_opts;
int zcow2_co_amend(Zcow2State* s, const BlockdevAmendOptions& opts, bool force, Error** errp);
int zcow2_co_create_opts(const BlockDriver* drv, const char* filename, ZovaOpts* opts, Error** errp);
/// The "encrypt." options of a creation, measurement or amendment set without their prefix, with "format" set
/// to the crypto layer's `format`: what the crypto layer's option parsers read.
Ref<ZDict> zcow2_extract_crypto_opts(const ZovaOpts* opts, const char* format);
std::unique_ptr<BlockMeasureInfo> zcow2_measure(ZovaOpts* opts, BlockNode* in_bs, Error** errp);
extern ZovaOptsGroup zcow2_create_opts;
// `offset` is the new guest size, not a position to cut at within a larger operation.
int zcow2_co_truncate(Zcow2State* s, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                      Error** errp);
int zcow2_make_empty(BlockNode* bs);
int zcow2_change_backing_file(Zcow2State* s, const char* backing_file, const char* backing_fmt);

}  // namespace zova
