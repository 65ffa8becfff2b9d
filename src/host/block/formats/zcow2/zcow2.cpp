// The zcow2 image driver: opening and closing, the cache-cleaning timer, image flags and the corruption signal,
// reopen, and the table of the driver's operations. Its runtime options are read in zcow2_options.cpp.

#include "host/block/formats/zcow2/zcow2.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/zdict.h"
#include "host/block/formats/luks.h"
#include "host/crypto/block.h"
#include "schema/block_core.h"
#include "schema/block_create.h"
#include "schema/block_info.h"

namespace zova {

// The cache-cleaning timer.

namespace {

// Runs once per interval and arms itself again, since a timer fires only once. It uses both caches
// without a null test, so they must exist whenever the timer can fire. That is why every path that
// tears the caches down deletes the timer first.
void cache_clean_timer_cb(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    zcow2_cache_clean_idle(s->l2_table_cache.get());
    zcow2_cache_clean_idle(s->refcount_block_cache.get());
    timer_arm(&s->cache_clean_timer,
              zova_clock_now_ms(ZovaClockType::Virtual) + int64_t(s->cache_clean_interval) * 1000);
}

}  // namespace

// Starts the timer on the timer list of the given context, so it has to be set up anew when the
// node moves to another one. An interval of zero leaves cache_clean_timer_set false, and the
// matching delete then does nothing.
void cache_clean_timer_init(BlockNode* bs, AioContext* ctx) {
    Zcow2State* s = zcow2_state(bs);
    if (s->cache_clean_interval > 0) {
        timer_setup(&s->cache_clean_timer, aio_context_timers(ctx), ZovaClockType::Virtual, SCALE_MS,
                    TIMER_ATTR_EXTERNAL, {cache_clean_timer_cb, bs});
        s->cache_clean_timer_set = true;
        // The clock counts milliseconds and the interval seconds: 600 becomes 600000. The cast
        // comes before the multiplication so that the product is 64 bits wide; 3000000 seconds
        // give 3000000000 ms, which a signed 32-bit int cannot hold.
        timer_arm(&s->cache_clean_timer,
                  zova_clock_now_ms(ZovaClockType::Virtual) + int64_t(s->cache_clean_interval) * 1000);
    }
}

// May be called any number of times, and also when no timer was ever set up, because the flag
// guards both calls and is cleared at the end. Close, failed open, context detach and driver
// detach all rely on that.
void cache_clean_timer_del(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    if (s->cache_clean_timer_set) {
        timer_cancel(&s->cache_clean_timer);
        timer_deinit(&s->cache_clean_timer);
        s->cache_clean_timer_set = false;
    }
}

namespace {

void zcow2_detach_aio_context(Zcow2State* s) {
    BlockNode* bs = s->bs;
    cache_clean_timer_del(bs);
}

// Must follow a detach from the old context: the setup does not look at cache_clean_timer_set, so
// a timer that is still set would be initialised a second time.
void zcow2_attach_aio_context(Zcow2State* s, AioContext* ctx) {
    BlockNode* bs = s->bs;
    cache_clean_timer_init(bs, ctx);
}

}  // namespace

// Flags of the image.

int zcow2_mark_dirty(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    // A version 2 header has no feature fields; open sets them to zero in memory. Writing the bit
    // at this offset makes sense only for version 3.
    assert(s->zcow_version >= 3);
    if (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY) {
        return 0;
    }
    uint8_t val[8];
    store_be<uint64_t>(val, s->incompatible_features | ZCOW2_INCOMPAT_DIRTY);
    // Writes just the eight bytes of the field, big-endian, and syncs them. The bit is set in
    // memory only after this succeeds, so an early return of 0 above means that the disk already
    // carries the flag. Otherwise refcount updates could be put off on an image that still looks
    // clean after a crash.
    const int ret = zcow2_pwrite_sync(bs->file, offsetof(Zcow2Header, incompatible_features), 8, val);
    if (ret < 0) {
        return ret;
    }
    s->incompatible_features |= ZCOW2_INCOMPAT_DIRTY;
    return 0;
}

int zcow2_mark_clean(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    if (!(s->incompatible_features & ZCOW2_INCOMPAT_DIRTY)) {
        return 0;
    }
    // The header is rewritten from the fields in the state, so the bit has to go from memory
    // before the update. The caches are flushed in between: once the header on disk says clean,
    // the refcounts there must already be current.
    s->incompatible_features &= ~ZCOW2_INCOMPAT_DIRTY;
    int ret = zcow2_flush_caches(bs);
    if (ret >= 0) {
        ret = zcow2_update_header(bs);
    }
    if (ret < 0) {
        // The refcounts on disk are still stale: no later header rewrite may call the image clean.
        s->incompatible_features |= ZCOW2_INCOMPAT_DIRTY;
    }
    return ret;
}

int zcow2_mark_corrupt(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    // Unlike the clean and consistent cases, nothing is flushed first, because cached metadata of
    // a damaged image must not be pushed out here. The bit stays set in memory even if the header
    // write fails.
    s->incompatible_features |= ZCOW2_INCOMPAT_CORRUPT;
    return zcow2_update_header(bs);
}

int zcow2_mark_consistent(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    if (s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT) {
        // Flushing comes before the bit is cleared. If it fails, both memory and disk still call
        // the image corrupt, and a later call can try again. An image without the bit returns 0
        // and writes nothing.
        const int ret = zcow2_flush_caches(bs);
        if (ret < 0) {
            return ret;
        }
        s->incompatible_features &= ~ZCOW2_INCOMPAT_CORRUPT;
        return zcow2_update_header(bs);
    }
    return 0;
}

namespace {

/// Frees what a detached driver still holds, without writing anything.
void zcow2_release_detached(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    cache_clean_timer_del(bs);
    for (std::unique_ptr<Zcow2Cache>* c : {&s->l2_table_cache, &s->refcount_block_cache}) {
        if (*c) {
            // Requests that were cut off may have left entries counted as in use. The counts are
            // dropped to zero directly, since no request will hand its reference back through the
            // driver any more.
            for (Zcow2CacheEntry& e : (*c)->entries) {
                e.ref = 0;
            }
        }
    }
    if (s->crypto) {
        zcrypto_block_free(s->crypto);
    }
}

}  // namespace

void zcow2_detach_driver(BlockNode* bs) {
    // Requests fail from now on. The state stays until the node closes: coroutines may still use it.
    bs->drv = nullptr;
    cache_clean_timer_del(bs);
    // With drv null the driver's own close can no longer be reached through the node, so the node
    // is given this function to call for the remaining clean-up. The timer is stopped at once, as
    // its callback would go on touching the caches of an image that is out of use.
    bs->release_detached = zcow2_release_detached;
}

// Reports damage on stderr and as a monitor event. A fatal report also marks the image corrupt and
// detaches the driver, so a caller must expect bs->drv to be null afterwards and should give up
// its request. The format and its arguments follow printf rules.
void zcow2_signal_corruption(BlockNode* bs, bool fatal, int64_t offset, int64_t size, const char* message_format, ...) {
    Zcow2State* s = zcow2_state(bs);
    // A node that cannot be written cannot have its header marked, so there a fatal report is
    // treated as a non-fatal one, and the driver stays attached.
    fatal = fatal && node_is_writable(bs);
    // After the first report further non-fatal ones are dropped. A fatal one still gets through
    // after a non-fatal one, because the image has yet to be marked; once the corrupt bit is set
    // it is dropped as well.
    if (s->signaled_corruption && (!fatal || (s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT))) {
        return;
    }
    va_list ap;
    va_start(ap, message_format);
    const std::string message = string_vprintf(message_format, ap);
    va_end(ap);
    if (fatal) {
        fprintf(stderr, "zcow2: Marking image as corrupt: %s; further corruption events will be suppressed\n",
                message.c_str());
    } else {
        fprintf(stderr, "zcow2: Image is corrupt: %s; further non-fatal corruption events will be suppressed\n",
                message.c_str());
    }
    // A negative offset or size means that the caller has none to give, and the event then leaves
    // the field out. Zero is a real value and is reported.
    zapi_event_emit_block_image_corrupted(
        bs->node_name, bs->node_name.empty() ? std::nullopt : std::optional<std::string>(bs->node_name), message,
        offset >= 0 ? std::optional<int64_t>(offset) : std::nullopt,
        size >= 0 ? std::optional<int64_t>(size) : std::nullopt, fatal);
    if (fatal) {
        // Marking comes before detaching, while the driver is still in place for the header write.
        // Its result is not looked at: the driver is detached whether or not the mark reached the
        // disk.
        zcow2_mark_corrupt(bs);
        zcow2_detach_driver(bs);
    }
    s->signaled_corruption = true;
}

// Crypto block at open.

int zcow2_open_crypto_with_header(BlockNode* bs, int flags, Error** errp) {
    // Opens the crypto block whose header lies in the image, reading it through the callback with
    // bs as its argument. The option prefix "encrypt." must match the one used for the AES case in
    // the open code. On success s->crypto owns the block until close frees it.
    Zcow2State* s = zcow2_state(bs);
    unsigned cflags = 0;
    if (flags & BDRV_O_NO_IO) {
        cflags |= ZCRYPTO_BLOCK_OPEN_NO_IO;
    }
    if (!s->crypto_opts) {
        error_set_msg(errp, "Missing encryption options");
        return -EINVAL;
    }
    s->crypto = zcrypto_block_open(*s->crypto_opts, "encrypt.", hook<zcow2_crypto_hdr_read_func>, bs, cflags,
                                   ZCOW2_MAX_THREADS, errp);
    return s->crypto ? 0 : -EINVAL;
}

// Opening and closing.

namespace {

/// Reads and checks the header and the tables that it names. Whatever it sets up is left for the caller to
/// release when it fails.
int zcow2_open_image(BlockNode* bs, ZDict* options, int flags, bool open_data_file, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    Zcow2Header header;
    uint64_t ext_end = 0;
    bool update_header = false;
    // The whole structure is read whatever the version, before anything in it is known to be
    // valid. Fields beyond what the version or header_length covers hold other bytes of the file,
    // so they are overwritten or ignored further down.
    int ret = zcow2_pread(bs->file, 0, sizeof header, &header);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read zcow2 header");
        return ret;
    }
    if (header.magic != ZCOW_MAGIC) {
        error_set_msg(errp, "Image is not in zcow2 format");
        ret = -EINVAL;
        return ret;
    }
    if (header.version < 2 || header.version > 3) {
        error_set_msg(errp, "Unsupported zcow2 version %u", uint32_t(header.version));
        ret = -ENOTSUP;
        return ret;
    }
    s->zcow_version = int(header.version);
    // This check has to precede the shifts below: cluster_size, the table sizes and the masks all
    // come from cluster_bits, and an unchecked value could shift past the width of an int.
    if (header.cluster_bits < MIN_CLUSTER_BITS || header.cluster_bits > MAX_CLUSTER_BITS) {
        error_set_msg(errp, "Unsupported cluster size: 2^%u", uint32_t(header.cluster_bits));
        ret = -EINVAL;
        return ret;
    }
    s->cluster_bits = int(header.cluster_bits);
    s->cluster_size = 1 << s->cluster_bits;

    // Version 2 ends before these fields, so they get fixed values. A refcount_order of 4 means 1
    // << 4 = 16 bits per refcount. From here on the code can use the fields without asking for the
    // version.
    if (header.version == 2) {
        header.incompatible_features = 0;
        header.compatible_features = 0;
        header.autoclear_features = 0;
        header.refcount_order = 4;
        header.header_length = uint32_t(ZCOW2_V2_HEADER_SIZE);
    } else {
        if (header.header_length < ZCOW2_V3_MIN_HEADER) {
            error_set_msg(errp, "zcow2 header too short");
            ret = -EINVAL;
            return ret;
        }
        if (header.header_length > uint32_t(s->cluster_size)) {
            error_set_msg(errp, "zcow2 header exceeds cluster size");
            ret = -EINVAL;
            return ret;
        }
    }
    // A longer header comes from a format with fields this code does not know. The extra bytes are
    // kept in the state rather than dropped. Their number is bounded by the cluster size, which
    // was checked above.
    if (header.header_length > sizeof header) {
        s->unknown_header_fields.resize(header.header_length - sizeof header);
        ret = zcow2_pread(bs->file, sizeof header, int64_t(s->unknown_header_fields.size()),
                          s->unknown_header_fields.data());
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Could not read unknown zcow2 header fields");
            return ret;
        }
    }
    if (header.backing_file_offset > uint64_t(s->cluster_size)) {
        error_set_msg(errp, "Invalid backing file offset");
        ret = -EINVAL;
        return ret;
    }
    // Header extensions lie between the end of the header and this limit. With a backing file its
    // name ends the area; without one the area runs to the end of the first cluster. The check
    // above keeps either limit inside that cluster.
    ext_end = header.backing_file_offset ? uint64_t(header.backing_file_offset) : uint64_t(s->cluster_size);

    s->incompatible_features = header.incompatible_features;
    s->compatible_features = header.compatible_features;
    s->autoclear_features = header.autoclear_features;
    // The compression field exists only when the header is longer than the minimum of version 3.
    // For shorter headers the bytes read there belong to something else, and zlib is assumed.
    s->compression_type = header.header_length > ZCOW2_V3_MIN_HEADER ? uint32_t(header.compression_type)
                                                                     : uint32_t(ZCOW2_COMPRESSION_TYPE_ZLIB);
    ret = validate_compression_type(s->incompatible_features, s->compression_type, errp);
    if (ret < 0) {
        return ret;
    }
    // An unknown incompatible bit means that the image cannot be interpreted, so open refuses it
    // even for reading. The extensions are read just for the table of feature names that makes the
    // message readable; a failure there is ignored, as the open fails anyway.
    if (s->incompatible_features & ~ZCOW2_INCOMPAT_MASK) {
        std::vector<uint8_t> feature_table;
        zcow2_read_extensions(bs, header.header_length, ext_end, &feature_table, flags, nullptr, nullptr);
        error_set_msg(
            errp, "Unsupported zcow2 feature(s): %s",
            zcow2_unknown_features_text(feature_table, s->incompatible_features & ~ZCOW2_INCOMPAT_MASK).c_str());
        ret = -ENOTSUP;
        return ret;
    }
    // A corrupt image can still be opened read-only, to rescue data, or with the check flag, to be
    // repaired. Only plain read/write use is refused.
    if ((s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT) && (flags & BDRV_O_RDWR) && !(flags & BDRV_O_CHECK)) {
        error_set_msg(errp, "zcow2: Image is corrupt; cannot be opened read/write");
        ret = -EACCES;
        return ret;
    }
    // With extended L2 entries a cluster splits into 32 parts: clusters of 65536 bytes give
    // subclusters of 2048 bytes and subcluster_bits 11. Without them the subcluster is the cluster
    // itself, so other code can use the subcluster fields in both cases. The test below therefore
    // demands larger clusters of images with subclusters.
    s->subclusters_per_cluster = has_subclusters(s) ? 32 : 1;
    s->subcluster_size = s->cluster_size / s->subclusters_per_cluster;
    s->subcluster_bits = __builtin_ctz(unsigned(s->subcluster_size));
    if (s->subcluster_size < (1 << MIN_CLUSTER_BITS)) {
        error_set_msg(errp, "Unsupported subcluster size: %d", s->subcluster_size);
        ret = -EINVAL;
        return ret;
    }
    // The order is the logarithm of the width, so 6 stands for 64 bits. The limit also keeps the
    // shifts below within 64 bits.
    if (header.refcount_order > 6) {
        error_set_msg(errp, "Reference count entry width too large; may not exceed 64 bits");
        ret = -EINVAL;
        return ret;
    }
    s->refcount_order = int(header.refcount_order);
    s->refcount_bits = 1 << s->refcount_order;
    // The largest value of refcount_bits bits, built from two halves because shifting a 64-bit one
    // by 64 is undefined. For 16 bits it is 32767 + 32768 = 65535, and for 1 bit it is 0 + 1 = 1.
    s->refcount_max = (uint64_t{1} << (s->refcount_bits - 1)) - 1 + (uint64_t{1} << (s->refcount_bits - 1));

    s->crypt_method_header = int(header.crypt_method);
    if (s->crypt_method_header) {
        if (s->crypt_method_header == ZCOW_CRYPT_AES && bdrv_uses_whitelist()) {
            error_set_msg(errp, "Use of AES-CBC encrypted zcow2 images is no longer supported in system emulators");
            error_append_hint(errp, "You can use 'zova-img convert' to convert your image to an alternative supported "
                                    "format, such as unencrypted zcow2, or raw with the LUKS format instead.\n");
            ret = -ENOSYS;
            return ret;
        }
        // With AES the encryption is tied to guest offsets, with any other method to the offset in
        // the host file. The flag must match how the data was written, or it decrypts to garbage.
        s->crypt_physical_offset = s->crypt_method_header != ZCOW_CRYPT_AES;
        bs->encrypted = true;
    }
    // Table sizes are kept as logarithms. An L2 entry takes 8 bytes, or 16 with subclusters, so a
    // 64 KiB cluster holds 8192 or 4096 entries. A refcount block with 16-bit entries gets 16 - (4
    // - 3) = 15 bits, or 32768 entries; with 1-bit entries the same formula gives 19 bits.
    s->l2_bits = s->cluster_bits - (has_subclusters(s) ? 4 : 3);
    s->l2_size = 1 << s->l2_bits;
    s->refcount_block_bits = s->cluster_bits - (s->refcount_order - 3);
    s->refcount_block_size = 1 << s->refcount_block_bits;
    bs->total_sectors = int64_t(header.size / BDRV_SECTOR_SIZE);
    // A compressed entry packs a host offset and a size, and larger clusters need more bits for
    // the size. With cluster_bits 16 the shift is 54, the size mask 255, and the low 54 bits are
    // the offset.
    s->csize_shift = 62 - (s->cluster_bits - 8);
    s->csize_mask = (1 << (s->cluster_bits - 8)) - 1;
    s->cluster_offset_mask = (uint64_t{1} << s->csize_shift) - 1;
    s->refcount_table_offset = header.refcount_table_offset;
    s->refcount_table_size = header.refcount_table_clusters << (s->cluster_bits - 3);

    // A check may go on without a refcount table, since a repair can build it anew. For any other
    // open every allocation depends on it.
    if (header.refcount_table_clusters == 0 && !(flags & BDRV_O_CHECK)) {
        error_set_msg(errp, "Image does not contain a reference count table");
        ret = -EINVAL;
        return ret;
    }
    ret = zcow2_validate_table(bs, s->refcount_table_offset, header.refcount_table_clusters, s->cluster_size,
                               int64_t(ZCOW_MAX_REFTABLE_SIZE), "Reference count table", errp);
    if (ret < 0) {
        return ret;
    }
    // The check flag skips the snapshot table both here and where it would be loaded, so that a
    // broken one does not stop the check from opening the image.
    if (!(flags & BDRV_O_CHECK)) {
        ret = zcow2_validate_table(bs, header.snapshots_offset, header.nb_snapshots, 40,
                                   int64_t(ZCOW_MAX_SNAPSHOTS) * 40, "Snapshot table", errp);
        if (ret < 0) {
            return ret;
        }
    }
    ret = zcow2_validate_table(bs, header.l1_table_offset, header.l1_size, L1E_SIZE, int64_t(ZCOW_MAX_L1_SIZE),
                               "Active L1 table", errp);
    if (ret < 0) {
        return ret;
    }
    s->l1_size = int(header.l1_size);
    s->l1_table_offset = header.l1_table_offset;
    {
        // The L1 index just past the guest disk is where the VM state starts. It is compared as a
        // 64-bit number first, because a huge size in the header would otherwise be cut off when
        // stored in an int.
        const uint64_t l1_vm_state_index = uint64_t(size_to_l1(s, int64_t(header.size)));
        if (l1_vm_state_index > INT_MAX) {
            error_set_msg(errp, "Image is too big");
            ret = -EFBIG;
            return ret;
        }
        s->l1_vm_state_index = int(l1_vm_state_index);
    }
    // Each guest offset must have an L1 entry, so that lookups within the disk never index past
    // the table. Entries beyond this point serve the VM state.
    if (uint64_t(s->l1_size) < uint64_t(s->l1_vm_state_index)) {
        error_set_msg(errp, "L1 table is too small");
        ret = -EINVAL;
        return ret;
    }
    if (s->l1_size > 0) {
        const size_t l1_bytes = static_cast<size_t>(s->l1_size) * L1E_SIZE;
        AlignedBuffer raw = zcow2_blockalign(bs, l1_bytes);
        if (!raw) {
            error_set_msg(errp, "Could not allocate L1 table");
            return -ENOMEM;
        }
        // The table is read in one go into a buffer aligned for the node and then converted from
        // its form on disk into l1_table. Later code uses the converted copy.
        ret = zcow2_pread(bs->file, int64_t(s->l1_table_offset), int64_t(l1_bytes), raw.get());
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Could not read L1 table");
            return ret;
        }
        s->l1_table.resize(size_t(s->l1_size));
        zcow2_table_from_disk({raw.get(), l1_bytes}, {s->l1_table.data(), size_t(s->l1_size)});
    }
    ret = zcow2_update_options(bs, options, flags, errp);
    if (ret < 0) {
        return ret;
    }
    s->flags = flags;
    ret = zcow2_refcount_init(bs);
    if (ret != 0) {
        error_set_errno_msg(errp, -ret, "Could not initialize refcount handling");
        return ret;
    }
    s->cluster_allocs.clear();
    s->discards.clear();

    // This second way of reading the extensions counts: errors fail the open, and update_header
    // may be set when the header needs rewriting. It runs after the options are applied, because
    // opening a crypto block from its header needs s->crypto_opts.
    if (zcow2_read_extensions(bs, header.header_length, ext_end, nullptr, flags, &update_header, errp)) {
        ret = -EINVAL;
        return ret;
    }
    if (s->image_backing_format) {
        bs->backing_format = *s->image_backing_format;
    }

    // False when the image is read again after migration; the data file child then stays open and
    // the caller has already put it back into the state.
    if (open_data_file) {
        LocalError data_err;
        // The child is optional in this call, so a null result with no error just means that the
        // user named no data file. Only data_err tells that apart from a failure.
        s->data_file =
            bdrv_open_child(nullptr, options, "data-file", bs, &child_of_node, BDRV_CHILD_DATA, true, data_err.out());
        if (data_err) {
            data_err.forward(errp);
            ret = -EINVAL;
            return ret;
        }
        if (s->incompatible_features & ZCOW2_INCOMPAT_DATA_FILE) {
            if (!s->data_file && s->image_data_file) {
                // The name comes from the image, which someone else may have made: it names a file, and is
                // never read for options or a protocol that would open something else.
                zdict_put_string(options, "data-file.filename", s->image_data_file->c_str());
                s->data_file =
                    bdrv_open_child(nullptr, options, "data-file", bs, &child_of_node, BDRV_CHILD_DATA, false, errp);
                if (!s->data_file) {
                    ret = -EINVAL;
                    return ret;
                }
            }
            if (!s->data_file) {
                error_set_msg(errp, "'data-file' is required for this image");
                ret = -EINVAL;
                return ret;
            }
            // The image file holds only metadata now.
            bs->file->role &= ~BDRV_CHILD_DATA;
            // The permissions taken on the image file depend on its role, so they are computed
            // again after the data role is removed.
            ret = bdrv_refresh_perms(bs, nullptr);
            assert(ret == 0);
        } else {
            if (s->data_file) {
                error_set_msg(errp, "'data-file' can only be set for images with an external data file");
                ret = -EINVAL;
                return ret;
            }
            // Without an external file data_file is a second pointer to the image file's child,
            // not a child of its own. Data paths can then use s->data_file in either case, but
            // reopen has to reset it when bs->file may change.
            s->data_file = bs->file;
            if (data_file_is_raw(bs)) {
                error_set_msg(errp, "data-file-raw requires a data file");
                ret = -EINVAL;
                return ret;
            }
        }
    }

    // AES keeps no crypto header in the image, so its block is opened here, with no read callback.
    // For any other method the block should exist by now, from the extensions; its absence is
    // accepted only when no I/O will be done.
    if (s->crypt_method_header && !s->crypto) {
        if (s->crypt_method_header == ZCOW_CRYPT_AES) {
            unsigned cflags = (flags & BDRV_O_NO_IO) ? ZCRYPTO_BLOCK_OPEN_NO_IO : 0;
            s->crypto =
                zcrypto_block_open(*s->crypto_opts, "encrypt.", nullptr, nullptr, cflags, ZCOW2_MAX_THREADS, errp);
            if (!s->crypto) {
                ret = -EINVAL;
                return ret;
            }
        } else if (!(flags & BDRV_O_NO_IO)) {
            error_set_msg(errp, "Missing CRYPTO header for crypt method %d", s->crypt_method_header);
            ret = -EINVAL;
            return ret;
        }
    }

    if (header.backing_file_offset != 0) {
        const uint32_t len = header.backing_file_size;
        // The name has to end within the first cluster. With 65536-byte clusters and an offset of
        // 65000 there is room for 536 bytes. The subtraction cannot wrap, as the offset was
        // checked against the cluster size above.
        if (len > std::min<uint64_t>(1023, uint64_t(s->cluster_size) - header.backing_file_offset) || len >= 4096) {
            error_set_msg(errp, "Backing file name too long");
            ret = -EINVAL;
            return ret;
        }
        std::string name(len, '\0');
        ret = zcow2_pread(bs->file, int64_t(header.backing_file_offset), len, name.data());
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Could not read backing file name");
            return ret;
        }
        // The stored length may include padding; the name is cut at its first NUL so that
        // comparing it with the node's name works.
        name.resize(strnlen(name.c_str(), len));
        // Only a changed name replaces the node's, so re-reading after migration keeps what the user set.
        if (name != bs->backing_file) {
            bs->backing_file = name.substr(0, 4095);
            bs->auto_backing_file = bs->backing_file;
        }
        s->image_backing_file = std::move(name);
    }

    if (!(flags & BDRV_O_CHECK)) {
        s->snapshots_offset = header.snapshots_offset;
        s->nb_snapshots = header.nb_snapshots;
        ret = zcow2_load_snapshot_table(bs, errp);
        if (ret < 0) {
            return ret;
        }
    }

    // Unknown autoclear bits promise something that a writer unaware of them would break, so they
    // must be cleared before writing. A node that is read-only or inactive must not touch the
    // image, and then the bits stay as they are, in memory too.
    update_header = update_header || (s->autoclear_features & ~ZCOW2_AUTOCLEAR_MASK);
    update_header = update_header && (flags & BDRV_O_RDWR) && !(flags & BDRV_O_INACTIVE);
    if (update_header) {
        s->autoclear_features &= ZCOW2_AUTOCLEAR_MASK;
    }
    if (!(bs->open_flags & BDRV_O_INACTIVE)) {
        bool header_updated = false;
        if (!zcow2_load_dirty_bitmaps(bs, &header_updated, errp)) {
            ret = -EINVAL;
            return ret;
        }
        // Loading the bitmaps may already have rewritten the header, and with it the cleared bits,
        // so a second write is needed only if it did not.
        update_header = update_header && !header_updated;
    }
    if (update_header) {
        ret = zcow2_update_header(bs);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Could not update zcow2 header");
            return ret;
        }
    }
    bs->supported_zero_flags = header.version >= 3 ? BDRV_REQ_UNMAP_OK | BDRV_REQ_NO_FALLBACK : 0;
    bs->supported_write_flags |= BDRV_REQ_COMPRESSED;

    if (!(flags & BDRV_O_CHECK) && (flags & BDRV_O_RDWR) && !(flags & BDRV_O_INACTIVE) &&
        (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY)) {
        BdrvCheckResult result;
        // The dirty bit says that refcounts were not written back before the image was last
        // closed, so they are rebuilt before any new allocation trusts them. The locked form is
        // used because the callers of open hold s->lock. Errors that the check itself met count as
        // failure even when it returns success.
        ret = zcow2_co_check_locked(bs, &result, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
        if (ret >= 0 && result.check_errors) {
            ret = -EIO;
        }
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Could not repair dirty image");
            return ret;
        }
    }
    return 0;
}

int zcow2_do_open(BlockNode* bs, ZDict* options, int flags, bool open_data_file, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    LocalError local_err;
    // Failures can leave the state half built. The error is collected locally and everything set
    // up so far is released here, in one place, which is why the steps inside can simply return.
    const int ret = zcow2_open_image(bs, options, flags, open_data_file, local_err.out());
    if (ret == 0) {
        return 0;
    }
    local_err.forward(errp);
    // A data file child that was opened goes with the node's other children: dropping an edge drains,
    // which a coroutine of this node must not wait for.
    s->data_file = nullptr;
    s->l1_table.clear();
    cache_clean_timer_del(bs);
    // The open may have failed before the caches were created, hence the tests; a normal close can
    // do without them. The timer is gone by then, so its callback cannot meet a destroyed cache.
    if (s->l2_table_cache) {
        zcow2_cache_destroy(s->l2_table_cache);
    }
    if (s->refcount_block_cache) {
        zcow2_cache_destroy(s->refcount_block_cache);
    }
    if (s->crypto) {
        zcrypto_block_free(s->crypto);
        s->crypto = nullptr;
    }
    return ret;
}

int zcow2_open(Zcow2State* s, ZDict* options, int flags, Error** errp) {
    BlockNode* bs = s->bs;
    if (bdrv_open_file_child(nullptr, options, "file", bs, errp) < 0) {
        return -EINVAL;
    }
    int ret = 0;
    // The open runs as a coroutine that this call polls until it ends, because the lock and the
    // reads may have to wait. The file child is opened before that, outside the coroutine.
    bdrv_poll_co(bs, [&] {
        LockGuard guard(s->lock);
        ret = zcow2_do_open(bs, options, flags, true, errp);
    });
    if (ret < 0) {
        return ret;
    }
    return 0;
}

}  // namespace

// Gives code outside this file a way to apply options to an image that is already open, through
// the same function that open uses.
int zcow2_apply_runtime_options(BlockNode* bs, ZDict* options, int flags, Error** errp) {
    return zcow2_update_options(bs, options, flags, errp);
}

// Writes out all that is still in memory, so that another process may take the image over. A
// failed step does not stop the later ones, to save as much as possible; the last error is
// returned. The caller must hold s->lock.
int zcow2_inactivate(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    int result = 0;
    LocalError err;
    bool stored = true;
    bdrv_poll_co(bs, [&] { stored = zcow2_store_persistent_dirty_bitmaps(bs, true, err.out()); });
    if (!stored) {
        result = -EINVAL;
        error_report_prefixed(err.release(), "Lost persistent bitmaps during inactivation of node '%s': ",
                              bdrv_get_device_or_node_name(bs));
    }
    int ret = zcow2_cache_flush(bs, s->l2_table_cache.get());
    if (ret) {
        result = ret;
        error_report_msg("Failed to flush the L2 table cache: %s", strerror(-ret));
    }
    ret = zcow2_cache_flush(bs, s->refcount_block_cache.get());
    if (ret) {
        result = ret;
        error_report_msg("Failed to flush the refcount block cache: %s", strerror(-ret));
    }
    // The dirty bit may be cleared only when everything reached the disk. After any failure it
    // stays, and the next writable open repairs the refcounts.
    if (result == 0) {
        zcow2_mark_clean(bs);
    }
    return result;
}

namespace {

// An inactive node has already written its state and may no longer own the image, so it skips the
// write-back. With close_data_file false the child pointer survives for the caller to reuse. The
// caller must hold s->lock.
void zcow2_do_close(BlockNode* bs, bool close_data_file) {
    Zcow2State* s = zcow2_state(bs);
    // The overlap checks of the last writes walk the L1 table, so it goes only afterwards.
    if (!(bs->open_flags & BDRV_O_INACTIVE)) {
        zcow2_inactivate(bs);
    }
    s->l1_table.clear();
    cache_clean_timer_del(bs);
    zcow2_cache_destroy(s->l2_table_cache);
    zcow2_cache_destroy(s->refcount_block_cache);
    if (s->crypto) {
        zcrypto_block_free(s->crypto);
        s->crypto = nullptr;
    }
    // The node drops the data file child with its other children after this close.
    if (close_data_file) {
        s->data_file = nullptr;
    }
    zcow2_refcount_close(bs);
}

void zcow2_close(Zcow2State* s) {
    BlockNode* bs = s->bs;
    bdrv_poll_co(bs, [s, bs] {
        LockGuard guard(s->lock);
        zcow2_do_close(bs, true);
    });
}

void zcow2_refresh_limits(Zcow2State* s, Error**) {
    BlockNode* bs = s->bs;
    if (s->crypto) {
        // Sector-aligned requests only; an image that has no crypto block keeps the default.
        bs->bl.request_alignment = uint32_t(zcrypto_block_get_sector_size(s->crypto));
    }
    bs->bl.zeroes_alignment = uint32_t(s->subcluster_size);
    bs->bl.discard_alignment = uint32_t(s->cluster_size);
}

// Tells whether a newly created image reads as zeros. A first L1 entry that is set is taken as a
// sign of preallocation, and then the answer depends on the data file. Encrypted preallocated
// clusters never qualify, since zeros on disk decrypt to something else.
bool zcow2_has_zero_init(Zcow2State* s) {
    BlockNode* bs = s->bs;
    bool preallocated = false;
    bdrv_poll_co(bs, [&] {
        LockGuard guard(s->lock);
        preallocated = s->l1_size > 0 && s->l1_table[0] != 0;
    });
    if (!preallocated) {
        return true;
    }
    if (bs->encrypted) {
        return false;
    }
    BlockNode* data = s->data_file->bs;
    return data->drv && data->drv->bdrv_has_zero_init && data->drv->bdrv_has_zero_init(data);
}

// total_sectors was rounded down from the size in the header, so a size that is no multiple of a
// sector loses its tail here.
int64_t zcow2_getlength(Zcow2State* s) {
    BlockNode* bs = s->bs;
    return bs->total_sectors * BDRV_SECTOR_SIZE;
}

// The buffer must hold a complete header, so a short file scores 0. Versions above 3 are claimed
// as well; open then refuses them with a clear message, instead of the image being taken for raw
// data.
int zcow2_probe(const uint8_t* buf, int buf_size, const char*) {
    if (buf_size >= int(sizeof(Zcow2Header)) && load_be<uint32_t>(buf) == ZCOW_MAGIC &&
        load_be<uint32_t>(buf + 4) >= 2) {
        return 100;
    }
    return 0;
}

int zcow2_get_info(Zcow2State* s, BlockDriverInfo* bdi) {
    bdi->cluster_size = s->cluster_size;
    bdi->subcluster_size = s->subcluster_size;
    bdi->vm_state_offset = zcow2_vm_state_offset(s);
    bdi->is_dirty = s->incompatible_features & ZCOW2_INCOMPAT_DIRTY;
    return 0;
}

int zcow2_co_block_status(Zcow2State* s, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                          BlockNode** file) {
    BlockNode* bs = s->bs;
    // The lookup takes an unsigned count, so larger requests are clamped. It may shorten the count
    // further, to the run that shares one type, and the caller asks again from the end of *pnum.
    unsigned cur_bytes = unsigned(std::min<int64_t>(bytes, INT_MAX));
    uint64_t host_offset = 0;
    Zcow2SubclusterType type;
    int ret = 0;
    {
        LockGuard guard(s->lock);
        // The detection is done once and remembered, as it has to inspect metadata. It runs under
        // the lock, like the lookup.
        if (!s->metadata_preallocation_checked) {
            s->metadata_preallocation = zcow2_detect_metadata_preallocation(bs) == 1;
            s->metadata_preallocation_checked = true;
        }
        ret = zcow2_get_host_offset(bs, uint64_t(offset), &cur_bytes, &host_offset, &type);
    }
    if (ret < 0) {
        return ret;
    }
    *pnum = cur_bytes;
    int status = 0;
    // The host offset is given out only if reading the file there yields the guest's bytes. With
    // encryption it would yield ciphertext, so the offset is withheld.
    if ((type == ZCOW2_SUBCLUSTER_NORMAL || type == ZCOW2_SUBCLUSTER_ZERO_ALLOC ||
         type == ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC) &&
        !s->crypto) {
        *map = int64_t(host_offset);
        *file = s->data_file->bs;
        status |= BDRV_BLOCK_OFFSET_VALID;
    }
    // An unallocated subcluster gets neither flag, which tells the caller to look at the backing
    // file. Compressed data counts as data but has no offset, since its bytes in the file are not
    // the guest's.
    if (type == ZCOW2_SUBCLUSTER_ZERO_PLAIN || type == ZCOW2_SUBCLUSTER_ZERO_ALLOC) {
        status |= BDRV_BLOCK_ZERO;
    } else if (type != ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN && type != ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC) {
        status |= BDRV_BLOCK_DATA;
    }
    if (s->metadata_preallocation && (status & BDRV_BLOCK_DATA) && (status & BDRV_BLOCK_OFFSET_VALID)) {
        // Preallocated clusters may still read as zeros: the data file knows.
        status |= BDRV_BLOCK_DESCEND;
    }
    return status;
}

/// VM state lies behind the disk. With encryption it goes in whole crypto sectors, read-modify-write.
int zcow2_vmstate_access(BlockNode* bs, ZovaIovec* ziov, int64_t pos, bool write) {
    Zcow2State* s = zcow2_state(bs);
    const int64_t vm_state = zcow2_vm_state_offset(s);
    // The test is turned around because pos + vm_state could overflow before it could be compared.
    if (INT64_MAX - pos < vm_state) {
        return -EIO;
    }
    const int64_t offset = pos + vm_state;
    int ret = bdrv_check_request(offset, int64_t(ziov->size), nullptr);
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, write ? BLKDBG_VMSTATE_SAVE : BLKDBG_VMSTATE_LOAD);
    const int64_t align = s->crypto ? int64_t(zcrypto_block_get_sector_size(s->crypto)) : 1;
    const int64_t start = align_down(offset, align);
    const int64_t end = align_up(offset + int64_t(ziov->size), align);
    // Without encryption align is 1 and every request passes straight through. With 512-byte
    // sectors, offset 1000 and size 100 give start 512 and end 1536, so a buffer of 1024 bytes is
    // needed and the caller's data begins 488 bytes into it.
    if (start == offset && end == offset + int64_t(ziov->size)) {
        return write ? zcow2_co_pwritev_part(bs, offset, end - start, ziov, 0, 0)
                     : zcow2_co_preadv_part(bs, offset, end - start, ziov, 0, 0);
    }
    std::vector<uint8_t> buf(static_cast<size_t>(end - start));
    ZovaIovec whole(buf.data(), buf.size());
    // Also done for writes: the bytes around the request share its sectors, and encrypting the
    // sectors anew without them would destroy what was there.
    ret = zcow2_co_preadv_part(bs, start, end - start, &whole, 0, 0);
    if (ret < 0) {
        return ret;
    }
    if (!write) {
        zova_iovec_copy_from_buf(ziov, 0, buf.data() + (offset - start), ziov->size);
        return 0;
    }
    zova_iovec_copy_to_buf(ziov, 0, buf.data() + (offset - start), ziov->size);
    return zcow2_co_pwritev_part(bs, start, end - start, &whole, 0, 0);
}

int zcow2_save_vmstate(Zcow2State* s, ZovaIovec* ziov, int64_t pos) {
    BlockNode* bs = s->bs;
    return zcow2_vmstate_access(bs, ziov, pos, true);
}

int zcow2_load_vmstate(Zcow2State* s, ZovaIovec* ziov, int64_t pos) {
    BlockNode* bs = s->bs;
    return zcow2_vmstate_access(bs, ziov, pos, false);
}

std::unique_ptr<ImageInfoSpecific> zcow2_get_specific_info(Zcow2State* s, Error** errp) {
    BlockNode* bs = s->bs;
    std::optional<ZCryptoBlockInfo> crypto_info;
    // Fetched before the result is built, so that an error returns null with nothing half filled.
    // The info is moved into the result further down.
    if (s->crypto) {
        crypto_info = zcrypto_block_get_info(s->crypto, errp);
        if (!crypto_info) {
            return nullptr;
        }
    }
    auto spec = std::make_unique<ImageInfoSpecific>();
    spec->type = ImageInfoSpecificKind::IMAGE_INFO_SPECIFIC_KIND_ZCOW2;
    ImageInfoSpecificZCow2& info = spec->u.emplace<ImageInfoSpecificZCow2>();
    info.refcount_bits = s->refcount_bits;
    if (s->zcow_version == 2) {
        info.compat = "0.10";
    } else {
        assert(s->zcow_version == 3);
        std::vector<Zcow2BitmapInfo> bitmaps;
        if (!zcow2_get_bitmap_info_list(bs, &bitmaps, errp)) {
            return nullptr;
        }
        info.compat = "1.1";
        if (!bitmaps.empty()) {
            info.bitmaps = std::move(bitmaps);
        }
        info.lazy_refcounts = (s->compatible_features & ZCOW2_COMPAT_LAZY_REFCOUNTS) != 0;
        info.corrupt = (s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT) != 0;
        info.extended_l2 = (s->incompatible_features & ZCOW2_INCOMPAT_EXTL2) != 0;
        if (s->image_data_file) {
            info.data_file = *s->image_data_file;
        }
        if (has_data_file(bs)) {
            info.data_file_raw = data_file_is_raw(bs);
        }
        info.compression_type = static_cast<Zcow2CompressionType>(s->compression_type);
    }
    if (crypto_info) {
        ImageInfoSpecificZCow2Encryption& encrypt = info.encrypt.emplace();
        if (crypto_info->format == ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_ZCOW) {
            encrypt.format = BlockdevZcow2EncryptionFormat::BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_AES;
        } else {
            assert(crypto_info->format == ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_LUKS);
            encrypt.format = BlockdevZcow2EncryptionFormat::BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_LUKS;
            encrypt.u.emplace<ZCryptoBlockInfoLUKS>() = std::move(*crypto_info->u.get_if<ZCryptoBlockInfoLUKS>());
        }
    }
    return spec;
}

// Reopen. The node is drained throughout.

constexpr const char* zcow2_mutable_opts[] = {
    "lazy-refcounts",
    "pass-discard-request",
    "pass-discard-snapshot",
    "pass-discard-other",
    "overlap-check",
    "overlap-check.template",
    "overlap-check.main-header",
    "overlap-check.active-l1",
    "overlap-check.active-l2",
    "overlap-check.refcount-table",
    "overlap-check.refcount-block",
    "overlap-check.snapshot-table",
    "overlap-check.inactive-l1",
    "overlap-check.inactive-l2",
    "overlap-check.bitmap-directory",
    "cache-size",
    "l2-cache-size",
    "l2-cache-entry-size",
    "refcount-cache-size",
    "cache-clean-interval",
    nullptr,
};

// Like the list above it ends with nullptr, because the driver table stores only the pointer and
// not a length.
constexpr const char* zcow2_strong_runtime_opts[] = {"encrypt.key-secret", nullptr};

/// Makes the bitmaps that a refused read-only reopen made read-only writable and in use again.
void zcow2_restore_bitmaps_rw(BlockNode* bs) {
    LocalError err;
    if (zcow2_reopen_bitmaps_rw(bs, err.out()) < 0) {
        error_report_prefixed(err.release(), "%s: Failed to make dirty bitmaps writable: ", bdrv_get_node_name(bs));
    }
}

// First stage of a reopen: everything that can fail happens here, and commit only switches over.
// The new options are built in r next to the ones in use, so a refused reopen leaves the old ones
// working.
int zcow2_reopen_prepare(BlockReopenState* state, BlockReopenQueue*, Error** errp) {
    BlockNode* bs = state->bs;
    Zcow2State* s = zcow2_state(bs);
    auto r = std::make_unique<Zcow2ReopenState>();
    int ret = 0;
    bdrv_poll_co(bs, [&] {
        {
            LockGuard guard(s->lock);
            ret = zcow2_update_options_prepare(bs, r.get(), state->options.get(), state->flags, errp);
        }
        // Going read-only is the last chance to write. The bitmaps are stored, then the data is
        // flushed, and only then is the image marked clean, as that bit vouches for the earlier
        // steps.
        if (ret >= 0 && !(state->flags & BDRV_O_RDWR)) {
            ret = zcow2_reopen_bitmaps_ro(bs, errp);
            if (ret >= 0) {
                ret = bdrv_co_flush(bs);
                if (ret >= 0) {
                    LockGuard guard(s->lock);
                    ret = zcow2_mark_clean(bs);
                }
                if (ret < 0) {
                    // The node stays writable: its bitmaps must record writes and be in use again.
                    zcow2_restore_bitmaps_rw(bs);
                }
            }
        }
    });
    if (ret < 0) {
        zcow2_update_options_abort(r.get());
        return ret;
    }
    // The file child may change with the reopen; the data file follows it at commit.
    if (!has_data_file(bs)) {
        // The pointer is cleared so that nothing uses a child that the reopen may replace. Commit
        // and abort both set it again when they find it null, which for an external data file
        // never happens.
        assert(s->data_file == bs->file);
        s->data_file = nullptr;
    }
    // From here on the reopen state owns the prepared options, until commit or abort takes them
    // out.
    state->opaque.put(std::move(r));
    return 0;
}

void zcow2_reopen_commit(BlockReopenState* state) {
    BlockNode* bs = state->bs;
    Zcow2State* s = zcow2_state(bs);
    std::unique_ptr<Zcow2ReopenState> r = state->opaque.take<Zcow2ReopenState>();
    zcow2_update_options_commit(bs, r.get());
    if (!s->data_file) {
        s->data_file = bs->file;
    }
    s->flags = state->flags;
}

// Runs after commit, when the node can be written again; making the bitmaps writable means writing
// to the image. It is too late to refuse the reopen, so an error is only reported.
void zcow2_reopen_commit_post(BlockReopenState* state) {
    BlockNode* bs = state->bs;
    if (state->flags & BDRV_O_RDWR) {
        LocalError err;
        int ret = 0;
        bdrv_poll_co(bs, [&] { ret = zcow2_reopen_bitmaps_rw(bs, err.out()); });
        if (ret < 0) {
            error_report_prefixed(err.release(), "%s: Failed to make dirty bitmaps writable: ", bdrv_get_node_name(bs));
        }
    }
}

void zcow2_reopen_abort(BlockReopenState* state) {
    BlockNode* bs = state->bs;
    Zcow2State* s = zcow2_state(bs);
    std::unique_ptr<Zcow2ReopenState> r = state->opaque.take<Zcow2ReopenState>();
    if (!s->data_file) {
        s->data_file = bs->file;
    }
    // Prepare stores its options only when it succeeds. If it failed, it has already dropped them
    // and restored the bitmaps itself, so there is nothing to undo here but the data file pointer.
    if (r) {
        zcow2_update_options_abort(r.get());
        if (!(state->flags & BDRV_O_RDWR) && (bs->open_flags & BDRV_O_RDWR)) {
            // Prepare made the bitmaps read-only for a reopen that does not happen.
            bdrv_poll_co(bs, [&] { zcow2_restore_bitmaps_rw(bs); });
        }
    }
}

// Takes the lock that zcow2_inactivate expects to be held. Close calls that function directly,
// since it holds the lock already and would otherwise wait for itself.
int zcow2_inactivate_slot(Zcow2State* s) {
    BlockNode* bs = s->bs;
    int ret = 0;
    bdrv_poll_co(bs, [&] {
        LockGuard guard(s->lock);
        ret = zcow2_inactivate(bs);
    });
    return ret;
}

/// Reads everything again after another process may have changed the image, as after migration.
void zcow2_co_invalidate_cache(Zcow2State* s, Error** errp) {
    BlockNode* bs = s->bs;
    // The crypto block is taken out of the state so that the close below does not free it; it goes
    // back in once the image is open again.
    ZCryptoBlock* crypto = std::exchange(s->crypto, nullptr);
    const int flags = bs->open_flags;
    {
        LockGuard guard(s->lock);
        // The guard's scope ends before the state is renewed, because the lock is part of that
        // state. The second guard locks the new one.
        zcow2_do_close(bs, false);
    }
    BdrvChild* data_file = s->data_file;
    // The old state is gone after this, so s must be the new pointer, and whatever should outlive
    // the change has to be carried over by hand. Here that is the data file child, saved one line
    // earlier.
    s = driver_state_renew<Zcow2State>(bs);
    s->data_file = data_file;
    Ref<ZDict> options = bs->options ? zdict_copy_shallow(bs->options.get()) : zdict_create();
    LocalError local_err;
    int ret = 0;
    {
        LockGuard guard(s->lock);
        ret = zcow2_do_open(bs, options.get(), flags & ~BDRV_O_INACTIVE, false, local_err.out());
    }
    if (ret < 0) {
        error_forward_prefixed(errp, local_err.release(), "Could not reopen zcow2 layer: ");
        if (crypto) {
            zcrypto_block_free(crypto);
        }
        // The old state is closed and the new one could not be opened, so the node has nothing to
        // work with. Detaching makes further requests fail.
        zcow2_detach_driver(bs);
        return;
    }
    if (s->crypto) {
        // Opening again created a crypto block of its own. It is freed in favour of the saved one,
        // so exactly one block remains.
        zcrypto_block_free(s->crypto);
    }
    s->crypto = crypto;
}

int zcow2_co_check_slot(Zcow2State* s, BdrvCheckResult* result, BdrvCheckMode fix) {
    BlockNode* bs = s->bs;
    return zcow2_co_check(bs, result, int(fix));
}

int zcow2_make_empty_slot(Zcow2State* s) {
    BlockNode* bs = s->bs;
    int ret = 0;
    bdrv_poll_co(bs, [&] {
        LockGuard guard(s->lock);
        ret = zcow2_make_empty(bs);
    });
    return ret;
}

int zcow2_co_create_slot(const BlockdevCreateOptions& opts, Error** errp) {
    return zcow2_co_create(*opts.u.get_if<BlockdevCreateOptionsZcow2>(), errp);
}

}  // namespace

// For callers that do not hold the lock. The repair during open uses the locked form, as the lock
// is already taken there.
int zcow2_co_check(BlockNode* bs, BdrvCheckResult* result, int fix) {
    Zcow2State* s = zcow2_state(bs);
    LockGuard guard(s->lock);
    return zcow2_co_check_locked(bs, result, fix);
}

// A const object at namespace scope is private to its source file by default; this declaration
// gives it external linkage, so that other files can refer to the driver.
extern const BlockDriver bdrv_zcow2;

// Functions of this file that take the Zcow2State first are entered through hook, which adapts
// them to the slot; those that take a node, a reopen state or plain arguments are stored directly.
// A new entry has to follow the same split.
const BlockDriver bdrv_zcow2{
    .format_name = "zcow2",
    .state_new = driver_state_new<Zcow2State>,
    .state_delete = driver_state_delete<Zcow2State>,
    .is_format = true,
    .supports_backing = true,
    .create_opts = &zcow2_create_opts,
    .amend_opts = &zcow2_amend_opts,
    .mutable_opts = zcow2_mutable_opts,
    .strong_runtime_opts = zcow2_strong_runtime_opts,
    .bdrv_reopen_prepare = zcow2_reopen_prepare,
    .bdrv_reopen_commit = zcow2_reopen_commit,
    .bdrv_reopen_commit_post = zcow2_reopen_commit_post,
    .bdrv_reopen_abort = zcow2_reopen_abort,
    .bdrv_join_options = zcow2_join_options,
    .bdrv_open = hook<zcow2_open>,
    .bdrv_close = hook<zcow2_close>,
    .bdrv_co_create = zcow2_co_create_slot,
    .bdrv_co_create_opts = zcow2_co_create_opts,
    .bdrv_amend_options = hook<zcow2_amend_options>,
    .bdrv_make_empty = hook<zcow2_make_empty_slot>,
    .bdrv_inactivate = hook<zcow2_inactivate_slot>,
    .bdrv_snapshot_create = hook<zcow2_snapshot_create>,
    .bdrv_snapshot_goto = hook<zcow2_snapshot_goto>,
    .bdrv_snapshot_delete = hook<zcow2_snapshot_delete>,
    .bdrv_snapshot_list = hook<zcow2_snapshot_list>,
    .bdrv_snapshot_load_tmp = hook<zcow2_snapshot_load_tmp>,
    .bdrv_change_backing_file = hook<zcow2_change_backing_file>,
    .bdrv_refresh_limits = hook<zcow2_refresh_limits>,
    .bdrv_has_zero_init = hook<zcow2_has_zero_init>,
    .bdrv_detach_aio_context = hook<zcow2_detach_aio_context>,
    .bdrv_attach_aio_context = hook<zcow2_attach_aio_context>,
    .bdrv_probe = zcow2_probe,
    .bdrv_co_amend = hook<zcow2_co_amend>,
    .bdrv_co_preadv_part = zcow2_co_preadv_part,
    .bdrv_co_pwritev_part = zcow2_co_pwritev_part,
    .bdrv_co_pwrite_zeroes = hook<zcow2_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<zcow2_co_pdiscard>,
    .bdrv_co_copy_range_from = hook<zcow2_co_copy_range_from>,
    .bdrv_co_copy_range_to = hook<zcow2_co_copy_range_to>,
    .bdrv_co_block_status = hook<zcow2_co_block_status>,
    .bdrv_co_invalidate_cache = hook<zcow2_co_invalidate_cache>,
    .bdrv_co_flush_to_os = hook<zcow2_co_flush_to_os>,
    .bdrv_co_truncate = hook<zcow2_co_truncate>,
    .bdrv_getlength = hook<zcow2_getlength>,
    .bdrv_measure = zcow2_measure,
    .bdrv_co_pwritev_compressed_part = zcow2_co_pwritev_compressed_part,
    .bdrv_get_info = hook<zcow2_get_info>,
    .bdrv_get_specific_info = hook<zcow2_get_specific_info>,
    .bdrv_save_vmstate = hook<zcow2_save_vmstate>,
    .bdrv_load_vmstate = hook<zcow2_load_vmstate>,
    .bdrv_co_check = hook<zcow2_co_check_slot>,
    .bdrv_supports_persistent_dirty_bitmap = hook<zcow2_supports_persistent_dirty_bitmap>,
    .bdrv_co_can_store_new_dirty_bitmap = hook<zcow2_co_can_store_new_dirty_bitmap>,
    .bdrv_co_remove_persistent_dirty_bitmap = hook<zcow2_co_remove_persistent_dirty_bitmap>,
};

}  // namespace zova
