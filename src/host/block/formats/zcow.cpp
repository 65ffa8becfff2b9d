// Version 1 of the program's copy-on-write format: a two-level table maps the disk onto clusters of the file,
// which are absent (read from the backing file or as zeros), plain, or deflate-compressed; the whole image may
// be encrypted with the format's AES scheme.

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "base/async/lock_guard.h"
#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/formats/image_format.h"
#include "host/crypto/block.h"
#include "schema/block_create.h"
#include "schema/crypto.h"

namespace zova {
namespace {

// Turns guest offsets into places in the image file and moves data between the two. Reads, writes
// and status queries split a request at cluster borders and pass each piece to get_cluster_offset,
// which walks the L1 table and a cached L2 table and, for writes, grows the file. The lock in
// ZcowV1State covers the tables and the two scratch buffers; reads and plain writes drop it around
// their data I/O and take it again before the next lookup. Opening checks the header before
// anything is sized from it, and creation writes an image whose L1 table is all zeros.
constexpr uint32_t ZCOW_MAGIC = 'Z' << 24 | 'F' << 16 | 'I' << 8 | 0xfb;
constexpr uint32_t ZCOW_VERSION = 1;
constexpr uint32_t ZCOW_CRYPT_NONE = 0;
constexpr uint32_t ZCOW_CRYPT_AES = 1;
// Top bit of an L2 entry. When it is set, the bits below it hold both a byte length and a file
// offset, so the entry can't be used as an offset until it has been masked.
constexpr uint64_t ZCOW_OFLAG_COMPRESSED = uint64_t(1) << 63;
constexpr int L2_CACHE_SIZE = 16;
// Longest backing file name that opening accepts; it bounds the string allocated from a length
// found in the header.
constexpr size_t BACKING_FILE_MAX = 1023;

// On-disk header at offset 0, with integers in big-endian order. The fields fall on their natural
// alignment, so the struct is read and written as raw bytes; a changed field order or size would
// break existing images.
struct ZcowHeader {
    be32 magic;
    be32 version;
    be64 backing_file_offset;
    be32 backing_file_size;
    be32 mtime;
    be64 size;
    uint8_t cluster_bits;
    uint8_t l2_bits;
    be16 padding;
    be32 crypt_method;
    be64 l1_table_offset;
};
static_assert(sizeof(ZcowHeader) == 48);

// Per-image state, filled in by zcow_do_open and torn down by zcow_close. The sizes are derived
// once from the header bits; the tables, caches and scratch buffers change as requests run.
struct ZcowV1State : DriverState {
    int cluster_bits = 0;
    int cluster_size = 0;
    int l2_bits = 0;
    int l2_size = 0;
    unsigned l1_size = 0;
    // Low bits of a compressed L2 entry that hold the file offset. With cluster_bits 12 this is 51
    // bits; the 12 bits above them hold the compressed length and bit 63 the flag.
    uint64_t cluster_offset_mask = 0;
    uint64_t l1_table_offset = 0;
    std::unique_ptr<uint64_t[]> l1_table;  ///< Host order.
    be64* l2_cache = nullptr;              ///< 16 tables as on disk; freed with zova_vfree.
    // File offset of the table in each cache slot. Zero marks an empty slot, which works because
    // an L1 entry of zero means "no table" and is never looked up in the cache.
    uint64_t l2_cache_offsets[L2_CACHE_SIZE] = {};
    // Use count of each slot; the slot with the lowest count is replaced first.
    uint32_t l2_cache_counts[L2_CACHE_SIZE] = {};
    std::unique_ptr<uint8_t[]> cluster_cache;  ///< The decompressed cluster.
    std::unique_ptr<uint8_t[]> cluster_data;   ///< Compressed input, and zero sectors to encrypt.
    // File offset of the compressed cluster whose inflated bytes are in cluster_cache. UINT64_MAX
    // means none, as a masked offset can't reach that value.
    uint64_t cluster_cache_offset = UINT64_MAX;
    ZCryptoBlock* crypto = nullptr;
    uint32_t crypt_method_header = 0;
    // Held while tables, slots or scratch buffers are used, and while the file's length is turned
    // into a new allocation, so that two requests don't pick the same place.
    ZovaCoMutex lock;
    Error* migration_blocker = nullptr;
};

ZcowV1State* zcow_state(BlockNode* bs) { return driver_state<ZcowV1State>(bs); }

// Scores 100 only if both the magic at byte 0 and the version at byte 4 match, so images of
// another version with the same magic are left to other drivers.
int zcow_probe(const uint8_t* buf, int buf_size, const char*) {
    if (buf_size < int(sizeof(ZcowHeader))) {
        return 0;
    }
    return load_be<uint32_t>(buf) == ZCOW_MAGIC && load_be<uint32_t>(buf + 4) == ZCOW_VERSION ? 100 : 0;
}

// Releases what the state's smart pointers do not own. It runs both as the driver's close hook and
// after a failed open, so it must cope with a state that was only partly set up; the pointers are
// cleared so that none is left dangling.
void zcow_close(ZcowV1State* s) {
    zcrypto_block_free(s->crypto);
    s->crypto = nullptr;
    zova_vfree(s->l2_cache);
    s->l2_cache = nullptr;
    image_format_unblock_migration(&s->migration_blocker);
}

// Validates the header, then builds the state step by step. It returns at the first error without
// undoing anything, as zcow_open does the cleanup.
int zcow_do_open(BlockNode* bs, ZDict* options, int flags, Error** errp) {
    ZcowV1State* s = zcow_state(bs);
    // The "encrypt." options are split off and "format" is taken out of them, because the user's
    // "aes" is replaced below by the name the crypto layer's schema uses.
    Ref<ZDict> encryptopts = zdict_extract_prefixed(options, "encrypt.");
    const std::optional<std::string> encryptfmt = zdict_try_string(encryptopts.get(), "format");
    zdict_remove(encryptopts.get(), "format");

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    ZcowHeader header;
    ret = bdrv_pread(bs->file, 0, sizeof(header), &header, 0);
    if (ret < 0) {
        return ret;
    }
    if (header.magic != ZCOW_MAGIC) {
        error_set_msg(errp, "Image not in zcow format");
        return -EINVAL;
    }
    if (header.version != ZCOW_VERSION) {
        error_set_msg(errp, "zcow (v%d) does not support zcow version %u", ZCOW_VERSION, uint32_t(header.version));
        if (header.version == 2 || header.version == 3) {
            error_append_hint(errp, "Try the 'zcow2' driver instead.\n");
        }
        return -ENOTSUP;
    }
    if (header.size <= 1) {
        error_set_msg(errp, "Image size is too small (must be at least 2 bytes)");
        return -EINVAL;
    }
    // These bounds keep the later shifts valid: cluster_bits + l2_bits is at most 16 + 13 = 29.
    // They also ensure that a cluster holds at least one 512-byte sector, which the encryption
    // path needs.
    if (header.cluster_bits < 9 || header.cluster_bits > 16) {
        error_set_msg(errp, "Cluster size must be between 512 and 64k");
        return -EINVAL;
    }
    // The L2 table is at most one cluster of the largest size.
    if (header.l2_bits < 9 - 3 || header.l2_bits > 16 - 3) {
        error_set_msg(errp, "L2 table size must be between 512 and 64k");
        return -EINVAL;
    }

    s->crypt_method_header = header.crypt_method;
    if (s->crypt_method_header) {
        if (bdrv_uses_whitelist() && s->crypt_method_header == ZCOW_CRYPT_AES) {
            error_set_msg(errp, "Use of AES-CBC encrypted zcow images is no longer supported in system emulators");
            error_append_hint(errp, "You can use 'zova-img convert' to convert your image to an alternative supported "
                                    "format, such as unencrypted zcow, or raw with the LUKS format instead.\n");
            return -ENOSYS;
        }
        if (s->crypt_method_header != ZCOW_CRYPT_AES) {
            error_set_msg(errp, "invalid encryption method in zcow header");
            return -EINVAL;
        }
        if (encryptfmt && *encryptfmt != "aes") {
            error_set_msg(errp, "Header reported 'aes' encryption format but options specify '%s'",
                          encryptfmt->c_str());
            return -EINVAL;
        }
        // The schema picks the variant of the crypto options by "format", so it must be set before
        // the dictionary is parsed.
        zdict_put_string(encryptopts.get(), "format", "zcow");
        std::optional<ZCryptoBlockOpenOptions> crypto_opts =
            zapi_read<ZCryptoBlockOpenOptions>(zdict_stringify_scalars(encryptopts.get(), errp), errp);
        if (!crypto_opts) {
            return -EINVAL;
        }
        const unsigned cflags = (flags & BDRV_O_NO_IO) ? ZCRYPTO_BLOCK_OPEN_NO_IO : 0;
        s->crypto = zcrypto_block_open(*crypto_opts, "encrypt.", nullptr, nullptr, cflags, 1, errp);
        if (!s->crypto) {
            return -EINVAL;
        }
        bs->encrypted = true;
    } else if (encryptfmt) {
        // Asking for encryption on a plain image is an error rather than being ignored, so the
        // user isn't misled about how the data is stored.
        error_set_msg(errp, "No encryption in image header, but options specified format '%s'", encryptfmt->c_str());
        return -EINVAL;
    }

    s->cluster_bits = header.cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;
    s->l2_bits = header.l2_bits;
    s->l2_size = 1 << s->l2_bits;
    // Rounds down: a size of 1000 bytes gives one sector, and the last 488 bytes are not
    // reachable.
    bs->total_sectors = int64_t(header.size / 512);
    s->cluster_offset_mask = (uint64_t(1) << (63 - s->cluster_bits)) - 1;

    // One L1 entry covers 1 << shift bytes of the disk. With 4 KiB clusters and 512-entry tables,
    // shift is 12 + 9 = 21, or 2 MiB per entry.
    const int shift = s->cluster_bits + s->l2_bits;
    // Keeps the rounding sum below from wrapping, which would turn a huge disk into a tiny L1
    // table.
    if (header.size > UINT64_MAX - (uint64_t(1) << shift)) {
        error_set_msg(errp, "Image too large");
        return -EINVAL;
    }
    // Rounds up so that a partly covered last range has an entry too. With shift 21, a 1 GiB disk
    // needs 512 entries and a disk of 1 GiB plus 512 bytes needs 513.
    const uint64_t l1_size = (header.size + (uint64_t(1) << shift) - 1) >> shift;
    // Limits the table to what fits in an int when counted in bytes, so the later products of
    // l1_size and 8 can't overflow.
    if (l1_size > INT_MAX / sizeof(uint64_t)) {
        error_set_msg(errp, "Image too large");
        return -EINVAL;
    }
    s->l1_size = unsigned(l1_size);
    s->l1_table_offset = header.l1_table_offset;
    // An L1 table that ends past the end of the file fails as its read would, before up to 2 GiB is allocated and
    // read from a small file.
    const int64_t length = bdrv_getlength(bs->file->bs);
    if (length < 0) {
        return int(length);
    }
    // The offset is compared first, so the subtraction in the second test can't go below zero.
    if (s->l1_table_offset > uint64_t(length) || l1_size * 8 > uint64_t(length) - s->l1_table_offset) {
        return -EIO;
    }
    s->l1_table.reset(new (std::nothrow) uint64_t[s->l1_size]);
    if (!s->l1_table) {
        error_set_msg(errp, "Could not allocate memory for L1 table");
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, int64_t(s->l1_table_offset), int64_t(s->l1_size) * 8, s->l1_table.get(), 0);
    if (ret < 0) {
        return ret;
    }
    // The table was read as raw big-endian words; it is swapped in place so that lookups can use
    // the entries directly. Updates to the disk convert back one entry at a time.
    for (unsigned i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = to_order<std::endian::big>(s->l1_table[i]);
    }

    // One block holds all slots back to back, slot i starting at entry i * l2_size. With 512-entry
    // tables that is 512 * 16 * 8 bytes, or 64 KiB. Its contents needn't be cleared, because the
    // zero offsets already mark each slot as empty.
    s->l2_cache = static_cast<be64*>(zova_try_blockalign(bs->file->bs, size_t(s->l2_size) * L2_CACHE_SIZE * 8));
    if (!s->l2_cache) {
        error_set_msg(errp, "Could not allocate L2 table cache");
        return -ENOMEM;
    }
    // One cluster each is enough: the inflated data is exactly a cluster, and the length field of
    // a compressed entry can't express a full cluster.
    s->cluster_cache.reset(new (std::nothrow) uint8_t[s->cluster_size]);
    s->cluster_data.reset(new (std::nothrow) uint8_t[s->cluster_size]);
    if (!s->cluster_cache || !s->cluster_data) {
        return -ENOMEM;
    }
    s->cluster_cache_offset = UINT64_MAX;

    if (header.backing_file_offset != 0) {
        const uint32_t len = header.backing_file_size;
        if (len > BACKING_FILE_MAX) {
            error_set_msg(errp, "Backing file name too long");
            return -EINVAL;
        }
        std::string name(len, '\0');
        ret = bdrv_pread(bs->file, int64_t(header.backing_file_offset), len, name.data(), 0);
        if (ret < 0) {
            return ret;
        }
        // Assigning from c_str() ends the name at its first NUL, so padding bytes stored after the
        // name don't become part of it.
        bs->auto_backing_file = name.c_str();
        bs->backing_file = bs->auto_backing_file;
    }
    return image_format_block_migration(bs, &s->migration_blocker, errp);
}

// Wraps zcow_do_open so that all of its error returns share one cleanup.
int zcow_open(ZcowV1State* s, ZDict* options, int flags, Error** errp) {
    BlockNode* bs = s->bs;
    const int ret = zcow_do_open(bs, options, flags, errp);
    if (ret < 0) {
        zcow_close(s);
    }
    return ret;
}

bool zcow_has_zero_init(ZcowV1State*) { return true; }

int zcow_get_info(ZcowV1State* s, BlockDriverInfo* bdi) {
    bdi->cluster_size = s->cluster_size;
    return 0;
}

/// Inflates a raw deflate stream that must give exactly `out_size` bytes.
int decompress_buffer(uint8_t* out_buf, int out_size, const uint8_t* buf, int buf_size) {
    z_stream strm{};
    strm.next_in = const_cast<uint8_t*>(buf);
    strm.avail_in = uInt(buf_size);
    strm.next_out = out_buf;
    strm.avail_out = uInt(out_size);
    // Negative window bits select raw deflate without a zlib header or checksum; 12 is a 4 KiB
    // window. The compressing side uses the same value, and a stream made with a larger window
    // could fail to inflate here.
    if (inflateInit2(&strm, -12) != Z_OK) {
        return -1;
    }
    const int ret = inflate(&strm, Z_FINISH);
    const long out_len = long(strm.next_out - out_buf);
    inflateEnd(&strm);
    // Z_BUF_ERROR is let through because the stream may stop short of its end marker once the
    // output is full. The length test then decides: a short output is an error in either case.
    if ((ret != Z_STREAM_END && ret != Z_BUF_ERROR) || out_len != out_size) {
        return -1;
    }
    return 0;
}

// Leaves the inflated cluster of a compressed L2 entry in cluster_cache, or returns -1. Repeated
// reads of the same cluster cost one file read and one inflate. Callers must hold the lock, and
// must copy what they need before they drop it, since another request may refill the buffer.
int decompress_cluster(BlockNode* bs, uint64_t cluster_offset) {
    ZcowV1State* s = zcow_state(bs);
    const uint64_t coffset = cluster_offset & s->cluster_offset_mask;
    if (s->cluster_cache_offset == coffset) {
        return 0;
    }
    // The length sits just above the offset. With cluster_bits 12, an entry made of the flag, 1000
    // << 51 and offset 0x5000 is shifted right by 51, and the mask 0xfff removes the flag, leaving
    // 1000.
    const int csize = int((cluster_offset >> (63 - s->cluster_bits)) & uint64_t(s->cluster_size - 1));
    bdrv_debug_event(bs->file->bs, BlkdebugEvent::BLKDBG_READ_COMPRESSED);
    if (bdrv_pread(bs->file, int64_t(coffset), csize, s->cluster_data.get(), 0) < 0) {
        return -1;
    }
    if (decompress_buffer(s->cluster_cache.get(), s->cluster_size, s->cluster_data.get(), csize) < 0) {
        return -1;
    }
    s->cluster_cache_offset = coffset;
    return 0;
}

/// Finds, or with `allocate` 1 (a plain cluster for [n_start, n_end) of it) or 2 (a compressed one of
/// `compressed_size` bytes) makes, the cluster of `offset`: 1 with the entry in `*result`, 0 when there is
/// none and nothing was to be allocated, or a negative errno.
int get_cluster_offset(BlockNode* bs, uint64_t offset, int allocate, int compressed_size, int n_start, int n_end,
                       uint64_t* result) {
    ZcowV1State* s = zcow_state(bs);
    *result = 0;
    // With cluster_bits 12 and l2_bits 9, offset 0x612345 gives L1 index 3 (shift by 21), L2 index
    // 0x12 and byte 0x345 in the cluster. The caller must keep the offset within the disk, as the
    // index goes straight into l1_table.
    const uint64_t l1_index = offset >> (s->l2_bits + s->cluster_bits);
    uint64_t l2_offset = s->l1_table[l1_index];
    bool new_l2_table = false;
    int ret;
    if (!l2_offset) {
        if (!allocate) {
            return 0;
        }
        const int64_t length = bdrv_getlength(bs->file->bs);
        if (length < 0) {
            return int(length);
        }
        // The new table goes to the end of the file, rounded up to a cluster border. The file
        // already holds a header, so the result is never zero, the value that stands for "no
        // table".
        l2_offset = align_up<uint64_t>(uint64_t(length), uint64_t(s->cluster_size));
        s->l1_table[l1_index] = l2_offset;
        const be64 entry = l2_offset;
        bdrv_debug_event(bs->file->bs, BlkdebugEvent::BLKDBG_L1_UPDATE);
        ret = bdrv_pwrite_sync(bs->file, int64_t(s->l1_table_offset + l1_index * 8), 8, &entry, 0);
        if (ret < 0) {
            return ret;
        }
        new_l2_table = true;
    }
    be64* l2_table = nullptr;
    for (int i = 0; i < L2_CACHE_SIZE; i++) {
        if (s->l2_cache_offsets[i] == l2_offset) {
            // Before a count can wrap to zero, all counts are halved. This roughly keeps their
            // order and lets old use fade, so a once busy table can still be replaced.
            if (++s->l2_cache_counts[i] == 0xffffffff) {
                for (int j = 0; j < L2_CACHE_SIZE; j++) {
                    s->l2_cache_counts[j] >>= 1;
                }
            }
            l2_table = s->l2_cache + size_t(i) * s->l2_size;
            break;
        }
    }
    if (!l2_table) {
        // Picks the least used slot; empty slots have count 0 and so are taken first. Halving
        // keeps the counts below 0xffffffff, so a slot is always found. Nothing is written back,
        // because each change to a cached table is also sent to disk at once.
        int min_index = 0;
        uint32_t min_count = 0xffffffff;
        for (int i = 0; i < L2_CACHE_SIZE; i++) {
            if (s->l2_cache_counts[i] < min_count) {
                min_count = s->l2_cache_counts[i];
                min_index = i;
            }
        }
        l2_table = s->l2_cache + size_t(min_index) * s->l2_size;
        bdrv_debug_event(bs->file->bs, BlkdebugEvent::BLKDBG_L2_LOAD);
        const int64_t table_bytes = int64_t(s->l2_size) * 8;
        // A table just placed at the end of the file has nothing to read. Writing it out in full
        // also moves the end of the file past it, so the cluster allocated next lands behind the
        // table.
        if (new_l2_table) {
            memset(l2_table, 0, size_t(table_bytes));
            ret = bdrv_pwrite_sync(bs->file, int64_t(l2_offset), table_bytes, l2_table, 0);
        } else {
            ret = bdrv_pread(bs->file, int64_t(l2_offset), table_bytes, l2_table, 0);
        }
        if (ret < 0) {
            // The slot holds no table now.
            s->l2_cache_offsets[min_index] = 0;
            s->l2_cache_counts[min_index] = 0;
            return ret;
        }
        s->l2_cache_offsets[min_index] = l2_offset;
        s->l2_cache_counts[min_index] = 1;
    }
    const uint64_t l2_index = (offset >> s->cluster_bits) & uint64_t(s->l2_size - 1);
    uint64_t cluster_offset = l2_table[l2_index];
    // A compressed write always goes to a fresh place, so that it never overwrites a cluster in place.
    if (!cluster_offset || ((cluster_offset & ZCOW_OFLAG_COMPRESSED) && allocate == 1) || allocate == 2) {
        // Only an absent cluster gets here with allocate 0. A compressed entry skips this block on
        // a read and is returned with its flag and length, which the caller must decode.
        if (!allocate) {
            return 0;
        }
        bdrv_debug_event(bs->file->bs, BlkdebugEvent::BLKDBG_CLUSTER_ALLOC);
        // Or-ing the two bounds checks both at once: the sum of their low bits is zero only if
        // each is a multiple of 512. The sector loop below relies on it.
        assert((n_start | n_end) % 512 == 0);
        const int64_t length = bdrv_getlength(bs->file->bs);
        if (length < 0) {
            return int(length);
        }
        // A write that covers the whole cluster skips this case and takes the next one, since none
        // of the old contents survive.
        if (allocate == 1 && (cluster_offset & ZCOW_OFLAG_COMPRESSED) && n_end - n_start < s->cluster_size) {
            // What the write leaves of the cluster comes from its compressed form.
            if (decompress_cluster(bs, cluster_offset) < 0) {
                return -EIO;
            }
            cluster_offset = align_up<uint64_t>(uint64_t(length), uint64_t(s->cluster_size));
            // File offsets are passed on as signed 64-bit values, so the end of the cluster must
            // not pass INT64_MAX.
            if (cluster_offset + s->cluster_size > uint64_t(INT64_MAX)) {
                return -E2BIG;
            }
            bdrv_debug_event(bs->file->bs, BlkdebugEvent::BLKDBG_WRITE_AIO);
            ret = bdrv_pwrite(bs->file, int64_t(cluster_offset), s->cluster_size, s->cluster_cache.get(), 0);
            if (ret < 0) {
                return ret;
            }
        } else if (allocate == 1) {
            cluster_offset = align_up<uint64_t>(uint64_t(length), uint64_t(s->cluster_size));
            if (cluster_offset + s->cluster_size > uint64_t(INT64_MAX)) {
                return -E2BIG;
            }
            // Growing the file now reserves the cluster. The caller drops the lock before writing
            // its data, and another request that allocates meanwhile must see a length beyond this
            // cluster.
            ret = bdrv_truncate(bs->file, int64_t(cluster_offset + s->cluster_size), false,
                                PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
            if (ret < 0) {
                return ret;
            }
            // An encrypted cluster's other sectors must decrypt to zeros.
            if (s->crypto && n_end - n_start < s->cluster_size) {
                // Encryption is tied to the guest offset, not to the place in the file, so each
                // filler sector is encrypted for the guest position at which it will later be
                // read.
                const uint64_t start_offset = offset & ~uint64_t(s->cluster_size - 1);
                for (int i = 0; i < s->cluster_size; i += 512) {
                    if (i < n_start || i >= n_end) {
                        // The buffer is cleared for each sector because encryption works in place
                        // and leaves ciphertext in it.
                        memset(s->cluster_data.get(), 0, 512);
                        if (zcrypto_block_encrypt(s->crypto, start_offset + uint64_t(i), s->cluster_data.get(), 512,
                                                  nullptr) < 0) {
                            return -EIO;
                        }
                        bdrv_debug_event(bs->file->bs, BlkdebugEvent::BLKDBG_WRITE_AIO);
                        ret = bdrv_pwrite(bs->file, int64_t(cluster_offset) + i, 512, s->cluster_data.get(), 0);
                        if (ret < 0) {
                            return ret;
                        }
                    }
                }
            }
        } else {
            // Compressed data starts at the exact end of the file, without alignment, so such
            // clusters pack tightly. Nothing is reserved here: the file grows only when the caller
            // writes the data, so it must keep the lock until then.
            cluster_offset =
                uint64_t(length) | ZCOW_OFLAG_COMPRESSED | uint64_t(compressed_size) << (63 - s->cluster_bits);
        }
        // The same big-endian value goes into the cached table and to disk. Only these 8 bytes are
        // written, not the whole table.
        const be64 entry = cluster_offset;
        l2_table[l2_index] = entry;
        bdrv_debug_event(bs->file->bs,
                         allocate == 2 ? BlkdebugEvent::BLKDBG_L2_UPDATE_COMPRESSED : BlkdebugEvent::BLKDBG_L2_UPDATE);
        ret = bdrv_pwrite_sync(bs->file, int64_t(l2_offset + l2_index * 8), 8, &entry, 0);
        if (ret < 0) {
            return ret;
        }
    }
    *result = cluster_offset;
    return 1;
}

// Reports on at most the rest of one cluster; a longer range takes several calls. An absent
// cluster gives 0, which leaves the backing file or zeros to the block layer.
int zcow_co_block_status(ZcowV1State* s, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                         BlockNode** file) {
    BlockNode* bs = s->bs;
    LockGuard guard(s->lock);
    uint64_t cluster_offset = 0;
    const int ret = get_cluster_offset(bs, uint64_t(offset), 0, 0, 0, 0, &cluster_offset);
    if (ret < 0) {
        return ret;
    }
    const int64_t offset_in_cluster = offset & (s->cluster_size - 1);
    *pnum = std::min<int64_t>(s->cluster_size - offset_in_cluster, bytes);
    if (!cluster_offset) {
        return 0;
    }
    // The stored bytes differ from what the guest sees, so no file offset is given; a caller that
    // read the file directly would get compressed or encrypted data.
    if ((cluster_offset & ZCOW_OFLAG_COMPRESSED) || s->crypto) {
        return BDRV_BLOCK_DATA;
    }
    *map = int64_t(cluster_offset) + offset_in_cluster;
    *file = bs->file->bs;
    return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
}

// Serves a request cluster by cluster from the backing file, zeros, the inflated cache or the
// image file. Scattered requests are gathered in one bounce buffer, so that each step can work on
// plain contiguous memory.
int zcow_co_preadv(ZcowV1State* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    AlignedBuffer bounce;
    uint8_t* buf;
    if (ziov->niov > 1) {
        bounce.reset(static_cast<uint8_t*>(zova_try_blockalign(bs, ziov->size)));
        if (!bounce) {
            return -ENOMEM;
        }
        buf = bounce.get();
    } else {
        buf = static_cast<uint8_t*>(ziov->iov[0].iov_base);
    }
    uint8_t* const start = buf;
    int ret = 0;
    {
        // The inner scope ends the lock before the copy back to the caller's vector, which touches
        // only local data.
        LockGuard guard(s->lock);
        while (bytes > 0) {
            uint64_t cluster_offset = 0;
            ret = get_cluster_offset(bs, uint64_t(offset), 0, 0, 0, 0, &cluster_offset);
            if (ret < 0) {
                break;
            }
            const int64_t offset_in_cluster = offset & (s->cluster_size - 1);
            // The piece ends at the cluster border or at the end of the request. With 4 KiB
            // clusters, 2048 bytes at offset 3584 become pieces of 512 and 1536 bytes.
            const int64_t n = std::min<int64_t>(s->cluster_size - offset_in_cluster, bytes);
            if (!cluster_offset) {
                if (bs->backing) {
                    ZovaIovec piece(buf, size_t(n));
                    // Other requests may run during the read, so nothing from the tables is used
                    // after it; the next round looks its cluster up afresh.
                    zova_co_mutex_unlock(&s->lock);
                    bdrv_debug_event(bs->file->bs, BlkdebugEvent::BLKDBG_READ_BACKING_AIO);
                    ret = bdrv_co_preadv(bs->backing, offset, n, &piece, 0);
                    zova_co_mutex_lock(&s->lock);
                    if (ret < 0) {
                        break;
                    }
                } else {
                    memset(buf, 0, size_t(n));
                }
            } else if (cluster_offset & ZCOW_OFLAG_COMPRESSED) {
                if (decompress_cluster(bs, cluster_offset) < 0) {
                    ret = -EIO;
                    break;
                }
                memcpy(buf, s->cluster_cache.get() + offset_in_cluster, size_t(n));
            } else {
                // Plain clusters start on cluster borders, which are at least 512 bytes apart, so
                // any low bit set means a damaged entry.
                if (cluster_offset & 511) {
                    ret = -EIO;
                    break;
                }
                ZovaIovec piece(buf, size_t(n));
                zova_co_mutex_unlock(&s->lock);
                bdrv_debug_event(bs->file->bs, BlkdebugEvent::BLKDBG_READ_AIO);
                ret = bdrv_co_preadv(bs->file, int64_t(cluster_offset) + offset_in_cluster, n, &piece, 0);
                zova_co_mutex_lock(&s->lock);
                if (ret < 0) {
                    break;
                }
                if (s->crypto && zcrypto_block_decrypt(s->crypto, uint64_t(offset), buf, size_t(n), nullptr) < 0) {
                    ret = -EIO;
                    break;
                }
            }
            // The lookup returned 1 for a cluster that exists; without this reset a successful
            // read would return a positive value.
            ret = 0;
            bytes -= n;
            offset += n;
            buf += n;
        }
    }
    if (bounce) {
        zova_iovec_copy_from_buf(ziov, 0, start, ziov->size);
    }
    return ret;
}

int zcow_co_pwritev(ZcowV1State* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    s->cluster_cache_offset = UINT64_MAX;  // the cached cluster may be rewritten
    AlignedBuffer bounce;
    uint8_t* buf;
    // Encryption overwrites its input, so an encrypted image needs a private copy even for a
    // single segment; otherwise the caller's own data would turn into ciphertext.
    if (s->crypto || ziov->niov > 1) {
        bounce.reset(static_cast<uint8_t*>(zova_try_blockalign(bs, ziov->size)));
        if (!bounce) {
            return -ENOMEM;
        }
        zova_iovec_copy_to_buf(ziov, 0, bounce.get(), ziov->size);
        buf = bounce.get();
    } else {
        buf = static_cast<uint8_t*>(ziov->iov[0].iov_base);
    }
    LockGuard guard(s->lock);
    while (bytes > 0) {
        const int64_t offset_in_cluster = offset & (s->cluster_size - 1);
        const int64_t n = std::min<int64_t>(s->cluster_size - offset_in_cluster, bytes);
        uint64_t cluster_offset = 0;
        // Mode 1 returns a plain cluster, allocating it or replacing a compressed one if needed.
        // The range tells it which sectors this write will fill, so it prepares only the others.
        int ret = get_cluster_offset(bs, uint64_t(offset), 1, 0, int(offset_in_cluster), int(offset_in_cluster + n),
                                     &cluster_offset);
        if (ret < 0) {
            return ret;
        }
        if (!cluster_offset || (cluster_offset & 511)) {
            return -EIO;
        }
        if (s->crypto && zcrypto_block_encrypt(s->crypto, uint64_t(offset), buf, size_t(n), nullptr) < 0) {
            return -EIO;
        }
        // The L2 entry is already in place and the file already extended, so the data can be
        // written without the lock.
        ZovaIovec piece(buf, size_t(n));
        zova_co_mutex_unlock(&s->lock);
        bdrv_debug_event(bs->file->bs, BlkdebugEvent::BLKDBG_WRITE_AIO);
        ret = bdrv_co_pwritev(bs->file, int64_t(cluster_offset) + offset_in_cluster, n, &piece, 0);
        zova_co_mutex_lock(&s->lock);
        if (ret < 0) {
            return ret;
        }
        bytes -= n;
        offset += n;
        buf += n;
    }
    return 0;
}

// Stores one cluster in compressed form. A short last cluster is padded with zeros first, because
// decompress_buffer insists on a full cluster of output.
int zcow_co_pwritev_compressed(ZcowV1State* s, int64_t offset, int64_t bytes, ZovaIovec* ziov) {
    BlockNode* bs = s->bs;
    if (bytes != s->cluster_size) {
        // Only the last cluster of the disk may be written in part.
        if (bytes > s->cluster_size || offset + bytes != bs->total_sectors * BDRV_SECTOR_SIZE) {
            return -EINVAL;
        }
    }
    std::vector<uint8_t> buf(size_t(s->cluster_size), 0);
    zova_iovec_copy_to_buf(ziov, 0, buf.data(), size_t(bytes));
    std::vector<uint8_t> out_buf(size_t(s->cluster_size));
    z_stream strm{};
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return -EINVAL;
    }
    strm.avail_in = uInt(s->cluster_size);
    strm.next_in = buf.data();
    strm.avail_out = uInt(s->cluster_size);
    strm.next_out = out_buf.data();
    int ret = deflate(&strm, Z_FINISH);
    // Z_OK means that the output buffer filled up before the stream ended. That is no error but a
    // sign that the data doesn't shrink, and it is handled below.
    if (ret != Z_STREAM_END && ret != Z_OK) {
        deflateEnd(&strm);
        return -EINVAL;
    }
    const int64_t out_len = int64_t(strm.next_out - out_buf.data());
    deflateEnd(&strm);
    // The result must be strictly smaller than a cluster: the length field has cluster_bits bits,
    // so with 4 KiB clusters it holds at most 4095, and 4096 would spill into the flag bit.
    if (ret != Z_STREAM_END || out_len >= s->cluster_size) {
        // Incompressible: a normal write.
        ZovaIovec plain(buf.data(), size_t(bytes));
        // The plain write takes the lock itself, so this call has to come before the guard below.
        return zcow_co_pwritev(s, offset, bytes, &plain, 0);
    }
    // Held through both the allocation and the data write, because the write is what moves the end
    // of the file past the new cluster.
    LockGuard guard(s->lock);
    uint64_t cluster_offset = 0;
    ret = get_cluster_offset(bs, uint64_t(offset), 2, int(out_len), 0, 0, &cluster_offset);
    if (ret < 0) {
        return ret;
    }
    if (cluster_offset == 0) {
        return -EIO;
    }
    // Strips the flag and length, leaving the byte offset in the file.
    cluster_offset &= s->cluster_offset_mask;
    bdrv_debug_event(bs->file->bs, BlkdebugEvent::BLKDBG_WRITE_COMPRESSED);
    return bdrv_pwrite(bs->file, int64_t(cluster_offset), out_len, out_buf.data(), 0);
}

// Drops all guest data by clearing the L1 table and cutting the file right behind it. In the
// layout made by zcow_co_create the header and the backing file name come before the table, so
// they survive.
int zcow_make_empty(ZcowV1State* s) {
    BlockNode* bs = s->bs;
    const int64_t l1_length = int64_t(s->l1_size) * 8;
    std::vector<uint8_t> zeros(size_t(l1_length), 0);
    std::fill_n(s->l1_table.get(), s->l1_size, 0);
    if (bdrv_pwrite_sync(bs->file, int64_t(s->l1_table_offset), l1_length, zeros.data(), 0) < 0) {
        return -1;
    }
    const int ret = bdrv_truncate(bs->file, int64_t(s->l1_table_offset) + l1_length, false,
                                  PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
    if (ret < 0) {
        return ret;
    }
    // The cached tables must go as well: later allocations reuse the same file offsets, and a
    // stale slot would match a new table's offset.
    memset(s->l2_cache, 0, size_t(s->l2_size) * L2_CACHE_SIZE * 8);
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_counts, 0, sizeof(s->l2_cache_counts));
    return 0;
}

// Lays out header, optional backing file name and L1 table, in that order. No L2 table or cluster
// is written; they appear with the first writes.
int zcow_co_create(const BlockdevCreateOptions& opts, Error** errp) {
    assert(opts.driver == BlockdevDriver::BLOCKDEV_DRIVER_ZCOW);
    const BlockdevCreateOptionsZcow& zcow_opts = *opts.u.get_if<BlockdevCreateOptionsZcow>();
    if (zcow_opts.size == 0) {
        error_set_msg(errp, "Image size is too small, cannot be zero length");
        return -EINVAL;
    }
    if (zcow_opts.encrypt && zcow_opts.encrypt->format != ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_ZCOW) {
        error_set_msg(errp, "Unsupported encryption format");
        return -EINVAL;
    }
    BlockBackend* blk = nullptr;
    if (const int ret = image_format_create_open(zcow_opts.file, &blk, errp); ret < 0) {
        return ret;
    }

    ZcowHeader header{};
    header.magic = ZCOW_MAGIC;
    header.version = ZCOW_VERSION;
    header.size = zcow_opts.size;
    uint64_t header_size = sizeof(header);
    const std::string backing = zcow_opts.backing_file.value_or("");
    if (zcow_opts.backing_file) {
        // A virtual FAT backing file names no file: it is not recorded.
        if (backing != "fat:") {
            // The name follows the header directly, at byte 48. A 10-byte name ends at 58, and
            // rounding to 8 puts the L1 table at 64.
            header.backing_file_offset = header_size;
            header.backing_file_size = uint32_t(backing.size());
            header_size += backing.size();
        }
        header.cluster_bits = 9;  // 512-byte clusters: every aligned write covers whole clusters
        header.l2_bits = 12;      // 32 KiB L2 tables
    } else {
        header.cluster_bits = 12;  // 4 KiB clusters
        header.l2_bits = 9;        // 4 KiB L2 tables
    }
    header_size = align_up<uint64_t>(header_size, 8);
    // Both geometries give shift 21 (9 + 12 or 12 + 9), so an L1 entry covers 2 MiB either way.
    const int shift = header.cluster_bits + header.l2_bits;
    const uint64_t l1_size = (zcow_opts.size + (uint64_t(1) << shift) - 1) >> shift;
    header.l1_table_offset = header_size;

    if (zcow_opts.encrypt) {
        header.crypt_method = ZCOW_CRYPT_AES;
        // Made only to check the encryption options before anything is written, then freed at
        // once; the scheme adds no data of its own to the image here.
        ZCryptoBlock* crypto = zcrypto_block_create(*zcow_opts.encrypt, "encrypt.", nullptr, nullptr, nullptr, errp);
        if (!crypto) {
            blk_unref(blk);
            return -EINVAL;
        }
        zcrypto_block_free(crypto);
    } else {
        header.crypt_method = ZCOW_CRYPT_NONE;
    }

    int ret = blk_co_pwrite(blk, 0, sizeof(header), &header, 0);
    if (ret == 0 && header.backing_file_offset) {
        ret = blk_co_pwrite(blk, sizeof(header), int64_t(backing.size()), backing.data(), 0);
    }
    if (ret == 0) {
        std::vector<uint8_t> zeros(BDRV_SECTOR_SIZE, 0);
        const uint64_t l1_bytes = l1_size * 8;
        // Writes whole sectors, so the file may run past the table's end. A 1 MiB disk has one
        // 8-byte entry but gets a full sector: without a backing file that is bytes 48 to 559, and
        // the first L2 table then goes to 4096.
        for (uint64_t i = 0; i < div_round_up<uint64_t>(l1_bytes, BDRV_SECTOR_SIZE) && ret == 0; i++) {
            ret = blk_co_pwrite(blk, int64_t(header_size + BDRV_SECTOR_SIZE * i), BDRV_SECTOR_SIZE, zeros.data(), 0);
        }
    }
    blk_unref(blk);
    return ret < 0 ? ret : 0;
}

// Options accepted on the command line; the last three are turned into the nested encryption
// options of the creation schema.
constexpr ZovaOptDesc zcow_create_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {BLOCK_OPT_BACKING_FILE, ZOVA_OPT_STR, "File name of a base image"},
    {BLOCK_OPT_BACKING_FMT, ZOVA_OPT_STR, "Format of the backing image"},
    {"encryption", ZOVA_OPT_BOOL, "Encrypt the image with format 'aes'. (Deprecated in favor of encrypt.format=aes)"},
    {"encrypt.format", ZOVA_OPT_STR, "Encrypt the image, format choices: 'aes'"},
    {"encrypt.key-secret", ZOVA_OPT_STR, "ID of the secret that provides the AES encryption key"},
};
constinit ZovaOptsGroup zcow_create_opts{.name = "zcow-create-opts", .desc = zcow_create_opt_descs};

// Maps the older option names to those of the creation schema.
constexpr ZDictRename zcow_create_renames[] = {
    {BLOCK_OPT_BACKING_FILE, "backing-file"},
    {"encryption", "encrypt.format"},
};

// Translates flat text options into the typed creation options and hands them to zcow_co_create.
int zcow_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    // The format of the backing file is checked, but the header has no room for it.
    if (const std::optional<std::string> fmt = zova_opt_take_value(opts, BLOCK_OPT_BACKING_FMT)) {
        if (!bdrv_find_format(fmt->c_str())) {
            error_set_msg(errp, "unrecognized backing format '%s'", fmt->c_str());
            return -EINVAL;
        }
    }
    // The deprecated boolean and the old format name both mean the format's own AES scheme.
    if (zova_opt_value(opts, "encryption")) {
        const bool on = zova_opt_bool_value(opts, "encryption", false);
        zova_opt_drop_all(opts, "encryption");
        if (on) {
            zova_opt_set_text(opts, "encrypt.format", "zcow", &error_abort);
        }
    }
    // zcow_co_create accepts just the "zcow" format, so the documented "aes" has to be renamed
    // first.
    if (const char* format = zova_opt_value(opts, "encrypt.format"); format && !strcmp(format, "aes")) {
        zova_opt_set_text(opts, "encrypt.format", "zcow", &error_abort);
    }
    Ref<BlockNode> file;
    std::optional<BlockdevCreateOptions> create;
    const int created = image_format_create_options("zcow", filename, opts, &zcow_create_opts, zcow_create_renames,
                                                    nullptr, &create, &file, errp);
    if (created < 0) {
        return created;
    }
    auto& zcow = *create->u.get_if<BlockdevCreateOptionsZcow>();
    // Opening counts whole sectors and would lose a partial one, so 1000 bytes become 1024. Zero
    // stays zero and is rejected by zcow_co_create.
    zcow.size = align_up<uint64_t>(zcow.size, BDRV_SECTOR_SIZE);
    const int ret = zcow_co_create(*create, errp);
    return ret;
}

constexpr const char* zcow_strong_runtime_opts[] = {"encrypt.key-secret", nullptr};

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes the
// driver table visible to other translation units.
extern const BlockDriver bdrv_zcow;
const BlockDriver bdrv_zcow{
    .format_name = "zcow",
    .state_new = driver_state_new<ZcowV1State>,
    .state_delete = driver_state_delete<ZcowV1State>,
    .is_format = true,
    .supports_backing = true,
    .create_opts = &zcow_create_opts,
    .strong_runtime_opts = zcow_strong_runtime_opts,
    .bdrv_reopen_prepare = image_format_reopen_prepare,
    .bdrv_open = hook<zcow_open>,
    .bdrv_close = hook<zcow_close>,
    .bdrv_co_create = zcow_co_create,
    .bdrv_co_create_opts = zcow_co_create_opts,
    .bdrv_make_empty = hook<zcow_make_empty>,
    .bdrv_refresh_limits = bdrv_sector_limits,
    .bdrv_has_zero_init = hook<zcow_has_zero_init>,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = zcow_probe,
    .bdrv_co_preadv = hook<zcow_co_preadv>,
    .bdrv_co_pwritev = hook<zcow_co_pwritev>,
    .bdrv_co_block_status = hook<zcow_co_block_status>,
    .bdrv_getlength = image_format_getlength,
    .bdrv_co_pwritev_compressed = hook<zcow_co_pwritev_compressed>,
    .bdrv_get_info = hook<zcow_get_info>,
};

}  // namespace zova
