// The first cluster of a zcow2 image: the header, its extensions and the backing file name, the checks of
// their fields, and the LUKS header region that the crypto layer reaches through callbacks.

#include <cerrno>
#include <cstring>

#include "base/util/error_report.h"
#include "host/block/formats/zcow2/zcow2.h"
#include "host/crypto/block.h"

namespace zova {
namespace {

// Names for the feature bits, which zcow2_update_header writes into the image so that a program
// can name a bit it does not know, as zcow2_unknown_features_text does. Bit numbers count within
// their type, so bit 0 occurs three times. The rows go to disk as raw bytes, which makes the
// layout of Zcow2Feature part of the file format.
constexpr Zcow2Feature feature_table[] = {
    {ZCOW2_FEAT_TYPE_INCOMPATIBLE, 0, "dirty bit"},
    {ZCOW2_FEAT_TYPE_INCOMPATIBLE, 1, "corrupt bit"},
    {ZCOW2_FEAT_TYPE_INCOMPATIBLE, 2, "external data file"},
    {ZCOW2_FEAT_TYPE_INCOMPATIBLE, 3, "compression type"},
    {ZCOW2_FEAT_TYPE_INCOMPATIBLE, 4, "extended L2 entries"},
    {ZCOW2_FEAT_TYPE_COMPATIBLE, 0, "lazy refcounts"},
    {ZCOW2_FEAT_TYPE_AUTOCLEAR, 0, "bitmaps"},
    {ZCOW2_FEAT_TYPE_AUTOCLEAR, 1, "raw external data"},
};

}  // namespace

// Wraps the flat buffer in a vector for the block layer. The buffer must hold the full length, and
// a negative result is an error.
int zcow2_pread(BdrvChild* child, int64_t offset, int64_t bytes, void* buf) {
    ZovaIovec ziov(buf, size_t(bytes));
    return bdrv_co_preadv(child, offset, bytes, &ziov, 0);
}

int zcow2_pwrite(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf) {
    ZovaIovec ziov(buf, size_t(bytes));
    return bdrv_co_pwritev(child, offset, bytes, &ziov, 0);
}

// The flush runs after a successful write, and its failure is returned too, so a result that is
// not negative means that both steps went through.
int zcow2_pwrite_sync(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf) {
    const int ret = zcow2_pwrite(child, offset, bytes, buf);
    return ret < 0 ? ret : bdrv_co_flush(child->bs);
}

// Tables are big-endian on disk: the entry 0x10000 becomes the bytes 00 00 00 00 00 01 00 00.
std::vector<uint8_t> zcow2_table_to_disk(std::span<const uint64_t> table) {
    std::vector<uint8_t> raw(table.size() * 8);
    for (size_t i = 0; i < table.size(); i++) {
        store_be<uint64_t>(raw.data() + 8 * i, table[i]);
    }
    return raw;
}

void zcow2_table_from_disk(std::span<const uint8_t> raw, std::span<uint64_t> table) {
    assert(raw.size() >= table.size() * 8);
    for (size_t i = 0; i < table.size(); i++) {
        table[i] = load_be<uint64_t>(raw.data() + 8 * i);
    }
}

AlignedBuffer zcow2_blockalign(BlockNode* bs, size_t size) {
    // The buffer suits both the alignment that the file below prefers and the host page. A size of
    // 0 is raised to 1, so that a null result means out of memory and nothing else; callers must
    // test for it.
    const size_t align = std::max<size_t>(bs->file->bs->bl.opt_buffer_alignment, zova_real_host_page_size());
    return AlignedBuffer(static_cast<uint8_t*>(zova_try_memalign(align, std::max<size_t>(size, 1))));
}

const char* zcow2_node_name(BlockNode* bs) { return bs->node_name.c_str(); }

// zlib is the one type accepted, and the feature bit must then be clear. The type is checked
// first, so an unknown type gives -ENOTSUP whatever the bit says, and zlib with the bit set gives
// -EINVAL.
int validate_compression_type(uint64_t incompatible_features, uint32_t compression_type, Error** errp) {
    if (compression_type != uint32_t(ZCOW2_COMPRESSION_TYPE_ZLIB)) {
        error_set_msg(errp, "zcow2: unknown compression type: %u", compression_type);
        return -ENOTSUP;
    }
    if (incompatible_features & ZCOW2_INCOMPAT_COMPRESSION) {
        error_set_msg(errp, "zcow2: Compression type incompatible feature bit must not be set");
        return -EINVAL;
    }
    return 0;
}

bool validate_cluster_size(uint64_t cluster_size, bool extended_l2, Error** errp) {
    // Setting bit 31 keeps the argument nonzero, since __builtin_ctz is undefined for 0. Shifting
    // the count back then tests for a single set bit: 65536 gives 16 and passes, while 12288 gives
    // 12, and 4096 differs from it. A size of 1 << 32 is cast to 0, gives 31 and fails the same
    // comparison.
    const int cluster_bits = __builtin_ctz(static_cast<uint32_t>(cluster_size) | (uint32_t{1} << 31));
    if (cluster_size < 512 || (uint64_t{1} << cluster_bits) != cluster_size || cluster_bits > MAX_CLUSTER_BITS) {
        error_set_msg(errp, "Cluster size must be a power of two between %d and %dk", 1 << MIN_CLUSTER_BITS,
                      1 << (MAX_CLUSTER_BITS - 10));
        return false;
    }
    if (extended_l2 && cluster_size < 16384) {
        error_set_msg(errp, "Extended L2 entries are only supported with cluster sizes of at least %u bytes", 16384u);
        return false;
    }
    return true;
}

// Checks the size and place of a table before it is read. The entry count is bounded by a division
// first, so the product in the offset check stays within max_size_bytes and cannot overflow. With
// a maximum of 33554432 bytes and 8-byte entries, 4194304 entries pass and 4194305 give -EFBIG.
int zcow2_validate_table(BlockNode* bs, uint64_t offset, uint64_t entries, size_t entry_len, int64_t max_size_bytes,
                         const char* table_name, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    if (entries > uint64_t(max_size_bytes) / entry_len) {
        error_set_msg(errp, "%s too large", table_name);
        return -EFBIG;
    }
    // Tables past the largest file offset or unaligned cannot be real.
    if ((INT64_MAX - entries * entry_len < offset) || offset_into_cluster(s, int64_t(offset)) != 0) {
        error_set_msg(errp, "%s offset invalid", table_name);
        return -EINVAL;
    }
    return 0;
}

// Walks records made of a big-endian magic, a length and data padded to 8 bytes, until the end
// record or end_offset, and stores what it finds in the state. Failures come back as a negative
// errno or as the positive 1, 2 and 3, so a caller must take a nonzero result as failure. Values
// stored before a failure stay in the state.
int zcow2_read_extensions(BlockNode* bs, uint64_t start_offset, uint64_t end_offset,
                          std::vector<uint8_t>* p_feature_table, int flags, bool* need_update_header, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    if (need_update_header) {
        *need_update_header = false;
    }
    uint64_t offset = start_offset;
    while (offset < end_offset) {
        uint8_t raw[8];
        int ret = zcow2_pread(bs->file, int64_t(offset), 8, raw);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "zcow2_read_extension: ERROR: pread fail from offset %lu", offset);
            return 1;
        }
        const uint32_t magic = load_be<uint32_t>(raw);
        const uint32_t len = load_be<uint32_t>(raw + 4);
        offset += 8;
        // If fewer than 8 bytes were left, offset is now past end_offset. That is tested first,
        // because the unsigned subtraction would otherwise wrap and let a huge length through.
        if (offset > end_offset || len > end_offset - offset) {
            error_set_msg(errp, "Header extension too large");
            return -EINVAL;
        }
        switch (magic) {
        case ZCOW2_EXT_MAGIC_END: return 0;
        case ZCOW2_EXT_MAGIC_BACKING_FORMAT: {
            // At most 15 bytes fit beside the terminating zero. A name with a zero byte inside is
            // cut there.
            if (len >= 16) {
                error_set_msg(errp, "ERROR: ext_backing_format: len=%u too large (>=%zu)", len, size_t(16));
                return 2;
            }
            char name[16] = {};
            ret = zcow2_pread(bs->file, int64_t(offset), len, name);
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "ERROR: ext_backing_format: Could not read format name");
                return 3;
            }
            s->image_backing_format = std::string(name, strnlen(name, len));
            break;
        }
        case ZCOW2_EXT_MAGIC_FEATURE_TABLE:
            if (p_feature_table) {
                // Two all-zero entries behind the table end any walk over it.
                std::vector<uint8_t> table(static_cast<size_t>(len) + 2 * sizeof(Zcow2Feature), 0);
                ret = zcow2_pread(bs->file, int64_t(offset), len, table.data());
                if (ret < 0) {
                    error_set_errno_msg(errp, -ret, "ERROR: ext_feature_table: Could not read table");
                    return ret;
                }
                *p_feature_table = std::move(table);
            }
            break;
        case ZCOW2_EXT_MAGIC_CRYPTO_HEADER: {
            // The encryption method from the fixed header must already be in the state when the
            // extensions are read, as must the cluster size that the offset checks use.
            if (s->crypt_method_header != ZCOW_CRYPT_LUKS) {
                error_set_msg(errp, "CRYPTO header extension only expected with LUKS encryption method");
                return -EINVAL;
            }
            // The record is read straight into a struct, so another length would overrun it or
            // leave fields unset.
            if (len != sizeof(Zcow2CryptoHeaderExtension)) {
                error_set_msg(errp, "CRYPTO header extension size %u, but expected size %zu", len,
                              sizeof(Zcow2CryptoHeaderExtension));
                return -EINVAL;
            }
            Zcow2CryptoHeaderExtension ext;
            ret = zcow2_pread(bs->file, int64_t(offset), len, &ext);
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "Unable to read CRYPTO header extension");
                return ret;
            }
            s->crypto_header.offset = ext.offset;
            s->crypto_header.length = ext.length;
            if (offset_into_cluster(s, int64_t(s->crypto_header.offset)) != 0) {
                error_set_msg(errp, "Encryption header offset '%lu' is not a multiple of cluster size '%u'",
                              s->crypto_header.offset, unsigned(s->cluster_size));
                return -EINVAL;
            }
            // The region's offset and length are stored before the crypto layer is opened, because
            // the read callback takes both from the state.
            ret = zcow2_open_crypto_with_header(bs, flags, errp);
            if (ret < 0) {
                return -EINVAL;
            }
            break;
        }
        case ZCOW2_EXT_MAGIC_BITMAPS: {
            if (len != sizeof(Zcow2BitmapsExtension)) {
                error_set_msg(errp, "bitmaps_ext: Invalid extension length");
                return -EINVAL;
            }
            // With the autoclear bit clear, the bitmap directory may no longer match the data. The
            // record is skipped and reading goes on. As nb_bitmaps is not set from it, the header
            // rewrite that need_update_header asks for does not bring the record back.
            if (!(s->autoclear_features & ZCOW2_AUTOCLEAR_BITMAPS)) {
                if (s->zcow_version < 3) {
                    warn_report_msg("This zcow2 v2 image contains bitmaps, but they may have been modified by a "
                                    "program without persistent bitmap support; so now they must all be considered "
                                    "inconsistent");
                } else {
                    warn_report_msg("a program lacking bitmap support modified this file, so all bitmaps are now "
                                    "considered inconsistent");
                }
                fprintf(stderr, "Some clusters may be leaked, run 'zova-img check -r' on the image file to fix.\n");
                if (need_update_header) {
                    *need_update_header = true;
                }
                break;
            }
            Zcow2BitmapsExtension ext;
            ret = zcow2_pread(bs->file, int64_t(offset), len, &ext);
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "bitmaps_ext: Could not read ext header");
                return ret;
            }
            if (ext.reserved32 != 0) {
                error_set_msg(errp, "bitmaps_ext: Reserved field is not zero");
                return -EINVAL;
            }
            if (ext.nb_bitmaps > ZCOW2_MAX_BITMAPS) {
                error_set_msg(errp, "bitmaps_ext: Image has %u bitmaps, exceeding the ZOVA supported maximum of %d",
                              uint32_t(ext.nb_bitmaps), int(ZCOW2_MAX_BITMAPS));
                return -EINVAL;
            }
            if (ext.nb_bitmaps == 0) {
                error_set_msg(errp, "found bitmaps extension with zero bitmaps");
                return -EINVAL;
            }
            if (offset_into_cluster(s, int64_t(uint64_t(ext.bitmap_directory_offset)))) {
                error_set_msg(errp, "bitmaps_ext: invalid bitmap directory offset");
                return -EINVAL;
            }
            if (ext.bitmap_directory_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
                error_set_msg(errp, "bitmaps_ext: bitmap directory size (%lu) exceeds the maximum supported size (%d)",
                              uint64_t(ext.bitmap_directory_size), int(ZCOW2_MAX_BITMAP_DIRECTORY_SIZE));
                return -EINVAL;
            }
            // The values reach the state after the checks above have passed, so a rejected record
            // leaves the bitmap fields as they were.
            s->nb_bitmaps = ext.nb_bitmaps;
            s->bitmap_directory_offset = ext.bitmap_directory_offset;
            s->bitmap_directory_size = ext.bitmap_directory_size;
            break;
        }
        case ZCOW2_EXT_MAGIC_DATA_FILE: {
            std::string name(len, '\0');
            ret = zcow2_pread(bs->file, int64_t(offset), len, name.data());
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "ERROR: Could not read data file name");
                return ret;
            }
            name.resize(strnlen(name.c_str(), len));
            s->image_data_file = std::move(name);
            break;
        }
        default: {
            // Records of unknown type are kept with their magic and data, so that
            // zcow2_update_header can write them back instead of dropping them.
            Zcow2UnknownHeaderExtension ext{magic, std::vector<uint8_t>(len)};
            ret = zcow2_pread(bs->file, int64_t(offset), len, ext.data.data());
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "ERROR: unknown extension: Could not read data");
                return ret;
            }
            s->unknown_header_ext.push_back(std::move(ext));
            break;
        }
        }
        // The length field does not count the padding: a length of 5 moves on by 8 bytes, and so
        // does a length of 8. Rounding in 64 bits keeps a length near the 32-bit limit from
        // wrapping to 0.
        offset += align_up<uint64_t>(len, 8);
    }
    return 0;
}

// Writes one extension record and returns the bytes it takes, or -ENOSPC with nothing written. The
// stored length is the unpadded one, the result the padded one: 5 bytes of data store 5 and return
// 16. The padding itself is not written, so the buffer must be zeroed beforehand, as
// zcow2_update_header does.
int zcow2_header_ext_add(uint8_t* buf, uint32_t magic, const void* data, size_t len, size_t buflen) {
    const size_t ext_len = 8 + align_up<size_t>(len, 8);
    if (buflen < ext_len) {
        return -ENOSPC;
    }
    store_be<uint32_t>(buf, magic);
    store_be<uint32_t>(buf + 4, uint32_t(len));
    if (len) {
        memcpy(buf + 8, data, len);
    }
    return int(ext_len);
}

// Rebuilds the whole first cluster from the state: fixed header, unknown header fields,
// extensions, end record and backing file name. Whatever is missing from the state disappears from
// the image. If the parts do not fit into one cluster, the result is -ENOSPC and the disk is
// untouched. No flush follows the write here.
int zcow2_update_header(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    const size_t buflen = size_t(s->cluster_size);
    if (buflen < sizeof(Zcow2Header)) {
        return -ENOSPC;
    }
    int ret = validate_compression_type(s->incompatible_features, s->compression_type, nullptr);
    if (ret < 0) {
        return ret;
    }
    AlignedBuffer cluster = zcow2_blockalign(bs, buflen);
    if (!cluster) {
        return -ENOMEM;
    }
    memset(cluster.get(), 0, buflen);
    Zcow2Header header{};
    header.magic = ZCOW_MAGIC;
    header.version = uint32_t(s->zcow_version);
    header.cluster_bits = uint32_t(s->cluster_bits);
    header.size = uint64_t(bs->total_sectors) * BDRV_SECTOR_SIZE;
    header.crypt_method = uint32_t(s->crypt_method_header);
    header.l1_size = uint32_t(s->l1_size);
    header.l1_table_offset = s->l1_table_offset;
    header.refcount_table_offset = s->refcount_table_offset;
    // The table size counts 8-byte entries, and a cluster holds 1 << (cluster_bits - 3) of them.
    // With cluster_bits 16 that is 8192, so a table of 16384 entries gives 2 clusters.
    header.refcount_table_clusters = s->refcount_table_size >> (s->cluster_bits - 3);
    header.nb_snapshots = s->nb_snapshots;
    header.snapshots_offset = s->snapshots_offset;
    header.incompatible_features = s->incompatible_features;
    header.compatible_features = s->compatible_features;
    header.autoclear_features = s->autoclear_features;
    header.refcount_order = uint32_t(s->refcount_order);
    // Unknown fields follow the known ones directly, so they count towards the length that tells
    // where the extensions begin.
    header.header_length = uint32_t(sizeof(Zcow2Header) + s->unknown_header_fields.size());
    header.compression_type = uint8_t(s->compression_type);
    size_t header_length = 0;
    switch (s->zcow_version) {
    // A version 2 image gets the leading ZCOW2_V2_HEADER_SIZE bytes of the struct; fields behind
    // them are filled in above but not copied.
    case 2: header_length = ZCOW2_V2_HEADER_SIZE; break;
    case 3: header_length = sizeof(Zcow2Header); break;
    default: return -EINVAL;
    }
    memcpy(cluster.get(), &header, header_length);
    uint8_t* buf = cluster.get() + header_length;
    size_t left = buflen - header_length;

    // Moves on by the size just written, so that buf plus left stays the end of the cluster. A
    // negative size leaves both alone and becomes -ENOSPC at the call.
    auto append = [&](int used) {
        if (used < 0) {
            return false;
        }
        buf += used;
        left -= size_t(used);
        return true;
    };
    if (!s->unknown_header_fields.empty()) {
        if (left < s->unknown_header_fields.size()) {
            return -ENOSPC;
        }
        memcpy(buf, s->unknown_header_fields.data(), s->unknown_header_fields.size());
        append(int(s->unknown_header_fields.size()));
    }
    if (s->image_backing_format) {
        if (!append(zcow2_header_ext_add(buf, ZCOW2_EXT_MAGIC_BACKING_FORMAT, s->image_backing_format->data(),
                                         s->image_backing_format->size(), left))) {
            return -ENOSPC;
        }
    }
    if (has_data_file(bs) && s->image_data_file) {
        if (!append(zcow2_header_ext_add(buf, ZCOW2_EXT_MAGIC_DATA_FILE, s->image_data_file->data(),
                                         s->image_data_file->size(), left))) {
            return -ENOSPC;
        }
    }
    if (s->crypto_header.offset != 0) {
        Zcow2CryptoHeaderExtension ext;
        ext.offset = s->crypto_header.offset;
        ext.length = s->crypto_header.length;
        if (!append(zcow2_header_ext_add(buf, ZCOW2_EXT_MAGIC_CRYPTO_HEADER, &ext, sizeof ext, left))) {
            return -ENOSPC;
        }
    }
    // With clusters of 4096 bytes or less the feature names are left out, which leaves the room to
    // records that the image needs to be read.
    if (s->zcow_version >= 3 && s->cluster_size > 4096) {
        if (!append(
                zcow2_header_ext_add(buf, ZCOW2_EXT_MAGIC_FEATURE_TABLE, feature_table, sizeof feature_table, left))) {
            return -ENOSPC;
        }
    }
    if (s->nb_bitmaps > 0) {
        Zcow2BitmapsExtension ext{};
        ext.nb_bitmaps = s->nb_bitmaps;
        ext.reserved32 = 0;
        ext.bitmap_directory_size = s->bitmap_directory_size;
        ext.bitmap_directory_offset = s->bitmap_directory_offset;
        if (!append(zcow2_header_ext_add(buf, ZCOW2_EXT_MAGIC_BITMAPS, &ext, sizeof ext, left))) {
            return -ENOSPC;
        }
    }
    // The head of the list is the last one read, so each rewrite reverses their order.
    for (auto it = s->unknown_header_ext.rbegin(); it != s->unknown_header_ext.rend(); ++it) {
        if (!append(zcow2_header_ext_add(buf, it->magic, it->data.data(), it->data.size(), left))) {
            return -ENOSPC;
        }
    }
    if (!append(zcow2_header_ext_add(buf, ZCOW2_EXT_MAGIC_END, nullptr, 0, left))) {
        return -ENOSPC;
    }
    if (s->image_backing_file) {
        const size_t backing_file_len = s->image_backing_file->size();
        if (left < backing_file_len) {
            return -ENOSPC;
        }
        memcpy(buf, s->image_backing_file->data(), backing_file_len);
        // The place of the name is known after the extensions have been laid out, so it is patched
        // into the header copied earlier. The name has no terminating zero; its stored size ends
        // it. Without a backing file both fields stay 0.
        Zcow2Header* h = reinterpret_cast<Zcow2Header*>(cluster.get());
        h->backing_file_offset = uint64_t(buf - cluster.get());
        h->backing_file_size = uint32_t(backing_file_len);
    }
    ret = zcow2_pwrite(bs->file, 0, int64_t(buflen), cluster.get());
    return ret < 0 ? ret : 0;
}

// The LUKS header region.

void zcow2_crypto_hdr_init_func(ZCryptoBlock*, size_t headerlen, BlockNode* bs, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    // The zero fill covers whole clusters, while the state keeps the exact length: a header of
    // 100000 bytes with 65536-byte clusters zeroes 131072 bytes.
    const int64_t clusterlen = align_up(int64_t(headerlen), int64_t(s->cluster_size));
    const int64_t ret = zcow2_alloc_clusters(bs, uint64_t(headerlen));
    if (ret < 0) {
        error_set_errno_msg(errp, int(-ret), "Cannot allocate cluster for LUKS header size %zu", headerlen);
        return;
    }
    s->crypto_header.length = headerlen;
    s->crypto_header.offset = uint64_t(ret);
    // The region was just allocated, so nothing else lives there.
    assert(zcow2_pre_write_overlap_check(bs, 0, ret, clusterlen, false) == 0);
    const int r = bdrv_co_pwrite_zeroes(bs->file, ret, clusterlen, 0);
    if (r < 0) {
        error_set_errno_msg(errp, -r, "Could not zero fill encryption header");
    }
}

// Turns an offset within the LUKS region into a file offset. Failures return -1 with the reason in
// errp, not an errno.
int zcow2_crypto_hdr_read_func(ZCryptoBlock*, size_t offset, uint8_t* buf, size_t buflen, BlockNode* bs, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    // Comparing buflen first keeps the subtraction from wrapping, and no sum that could overflow
    // is formed. With a region of 4096 bytes and a request of 512, offset 3584 passes and 3585 is
    // refused.
    if (buflen > s->crypto_header.length || offset > s->crypto_header.length - buflen) {
        error_set_msg(errp, "Request for data outside of extension header");
        return -1;
    }
    const int ret = zcow2_pread(bs->file, int64_t(s->crypto_header.offset + offset), int64_t(buflen), buf);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read encryption header");
        return -1;
    }
    return 0;
}

int zcow2_crypto_hdr_write_func(ZCryptoBlock*, size_t offset, const uint8_t* buf, size_t buflen, BlockNode* bs,
                                Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    if (buflen > s->crypto_header.length || offset > s->crypto_header.length - buflen) {
        error_set_msg(errp, "Request for data outside of extension header");
        return -1;
    }
    // The region's place comes from the image, which may lay it over the image's own tables: such a write
    // is refused as every other write that would land on metadata.
    int ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(s->crypto_header.offset + offset), int64_t(buflen), false);
    if (ret == 0) {
        ret = zcow2_pwrite(bs->file, int64_t(s->crypto_header.offset + offset), int64_t(buflen), buf);
    }
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not write encryption header");
        return -1;
    }
    return 0;
}

/// The error text for unknown incompatible features, named from the image's own table where it can.
std::string zcow2_unknown_features_text(const std::vector<uint8_t>& table, uint64_t mask) {
    std::string features;
    // The division drops a partial entry at the end. The vector built by zcow2_read_extensions
    // carries two zero entries, so a table whose length is no multiple of the entry size still has
    // one full zero entry to stop at. An empty table leaves the naming to the hexadecimal text
    // below.
    const size_t entries = table.size() / sizeof(Zcow2Feature);
    for (size_t i = 0; i < entries; i++) {
        Zcow2Feature f;
        memcpy(&f, table.data() + i * sizeof f, sizeof f);
        if (f.name[0] == '\0') {
            break;
        }
        // The bit number comes from the image and is tested before the shift, since shifting a
        // 64-bit value by 64 or more is undefined.
        if (f.type == ZCOW2_FEAT_TYPE_INCOMPATIBLE && f.bit < 64 && (mask & (uint64_t{1} << f.bit))) {
            if (!features.empty()) {
                features += ", ";
            }
            features += std::string(f.name, strnlen(f.name, sizeof f.name));
            // Clearing the bit keeps a repeated row from naming it twice and leaves the nameless
            // bits in the mask. With mask 0x28 and a table that names bit 3 "compression type",
            // the text is "compression type, Unknown incompatible feature: 20".
            mask &= ~(uint64_t{1} << f.bit);
        }
    }
    if (mask) {
        if (!features.empty()) {
            features += ", ";
        }
        char text[64];
        snprintf(text, sizeof text, "Unknown incompatible feature: %lx", mask);
        features += text;
    }
    return features;
}

}  // namespace zova
