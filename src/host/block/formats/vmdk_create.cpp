// Creating VMDK images: the descriptor and its extents, from a creation record or from an option set, with the
// extents named after the image's file.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "base/options/opts.h"
#include "base/util/error_report.h"
#include "base/util/random.h"
#include "base/util/units.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/formats/vmdk.h"
#include "schema/block_create.h"

namespace zova {
namespace {

using VmdkExtentFn = std::function<BlockBackend*(int64_t size, int idx, bool flat, bool split, bool compress,
                                                 bool zeroed_grain, Error** errp)>;

// Lays out one extent. A size of 0 with flat set simply empties the file, which is how
// vmdk_co_do_create gets a bare descriptor file. The sparse path writes the header and both grain
// directories, and leaves the descriptor text for vmdk_co_do_create to fill in afterwards.
int vmdk_init_extent(BlockBackend* blk, int64_t filesize, bool flat, bool compress, bool zeroed_grain, Error** errp) {
    if (flat) {
        return blk_co_truncate(blk, filesize, false, PreallocMode::PREALLOC_MODE_OFF, 0, errp);
    }
    Vmdk4Header header;
    // Compression takes precedence over zeroed grains in the version number, though the flags
    // below record both.
    header.version = compress ? 3 : zeroed_grain ? 2 : 1;
    header.flags = VMDK4_FLAG_RGD | VMDK4_FLAG_NL_DETECT | (compress ? VMDK4_FLAG_COMPRESS | VMDK4_FLAG_MARKER : 0) |
                   (zeroed_grain ? VMDK4_FLAG_ZERO_GRAIN : 0);
    header.compress_algorithm = compress ? VMDK4_COMPRESSION_DEFLATE : 0;
    header.capacity = uint64_t(filesize) / BDRV_SECTOR_SIZE;
    header.granularity = 128;
    header.num_gtes_per_gt = 512;
    // Everything from here to grain_offset is counted in 512-byte sectors. For a 1 GiB extent,
    // 2097152 sectors make 16384 grains of 128 sectors; a table of 512 four-byte entries fills 4
    // sectors, so 32 tables are needed, and their 32 directory entries fit in 1 sector.
    const uint64_t grains = div_round_up<uint64_t>(uint64_t(filesize) / BDRV_SECTOR_SIZE, header.granularity);
    const uint64_t gt_size = div_round_up<uint64_t>(uint64_t(header.num_gtes_per_gt) * 4, BDRV_SECTOR_SIZE);
    const uint64_t gt_count = div_round_up<uint64_t>(grains, header.num_gtes_per_gt);
    const uint64_t gd_sectors = div_round_up<uint64_t>(gt_count * 4, BDRV_SECTOR_SIZE);
    // Sector 0 holds the header and sectors 1 to 20 are kept for the embedded descriptor. The
    // write offset in vmdk_co_do_create relies on the descriptor starting at sector 1.
    header.desc_offset = 1;
    header.desc_size = 20;
    // The redundant directory and its tables come first, then the primary set with the same shape,
    // then the grains. In the 1 GiB example rgd_offset is 21, gd_offset is 21 + 1 + 4 * 32 = 150,
    // and the metadata ends at 279, which is rounded up to the grain boundary 384.
    header.rgd_offset = header.desc_offset + header.desc_size;
    header.gd_offset = header.rgd_offset + gd_sectors + gt_size * gt_count;
    header.grain_offset = align_up<uint64_t>(header.gd_offset + gd_sectors + gt_size * gt_count, header.granularity);
    // Line feed, space, carriage return, line feed: a transfer that converts line endings alters
    // these bytes, so a reader can detect the damage. They go with VMDK4_FLAG_NL_DETECT.
    header.check_bytes[0] = 0xa;
    header.check_bytes[1] = 0x20;
    header.check_bytes[2] = 0xd;
    header.check_bytes[3] = 0xa;

    uint8_t raw[4 + VMDK4_HEADER_SIZE];
    // The magic is stored big-endian so that the file begins with the letters KDMV, while the
    // fields after it are little-endian.
    store_be<uint32_t>(raw, VMDK4_MAGIC);
    vmdk4_header_store(header, raw + 4);
    int ret = blk_co_pwrite(blk, 0, sizeof(raw), raw, 0);
    if (ret < 0) {
        error_set_msg(errp, "An IO error has occurred");
        return ret;
    }
    // Sizing the file up to the first grain reserves room for the descriptor, directories and
    // tables. The loop below writes just the directories; the grain tables get their space from
    // this call and are not written here.
    ret = blk_co_truncate(blk, int64_t(header.grain_offset << 9), false, PreallocMode::PREALLOC_MODE_OFF, 0, errp);
    if (ret < 0) {
        return ret;
    }
    const size_t gd_bytes = size_t(gd_sectors) * BDRV_SECTOR_SIZE;
    // An extent of size 0 has no tables and so gd_bytes is 0. One byte is still allocated, and the
    // write below is skipped. The nothrow form turns a failed allocation into -ENOMEM instead of
    // an exception.
    std::unique_ptr<uint8_t[]> gd(new (std::nothrow) uint8_t[gd_bytes ? gd_bytes : 1]);
    if (!gd) {
        return -ENOMEM;
    }
    // Each directory points at its own set of tables, which starts right after it, so the two
    // copies share no table. In the 1 GiB example the redundant directory holds 22, 26, 30 and so
    // on, and the primary one 151, 155, 159.
    for (const uint64_t dir : {header.rgd_offset, header.gd_offset}) {
        memset(gd.get(), 0, gd_bytes);
        uint64_t table = dir + gd_sectors;
        for (uint64_t i = 0; i < gt_count; i++, table += gt_size) {
            store_le<uint32_t>(gd.get() + i * 4, uint32_t(table));
        }
        ret = gd_bytes ? blk_co_pwrite(blk, int64_t(dir << 9), int64_t(gd_bytes), gd.get(), 0) : 0;
        if (ret < 0) {
            error_set_msg(errp, "An IO error has occurred");
            return ret;
        }
    }
    return 0;
}

// Extent lines carry the bare file name, so the descriptor does not record the folder. A name
// without a slash is returned whole.
std::string vmdk_basename(BlockBackend* blk) {
    const std::string& name = blk_root_bs(blk)->filename;
    const size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Builds the image through extent_fn, which hides where the files come from. Index 0 is the file
// that holds the descriptor, extents count from 1, and a size of -1 asks whether an extent exists
// without initialising it. A backend it returns belongs to this function, which must release it on
// every path out. The descriptor is written last, once the extent lines and the parent's CID are
// known.
int vmdk_co_do_create(int64_t size, BlockdevVmdkSubformat subformat, BlockdevVmdkAdapterType adapter_type,
                      const char* backing_file, const char* hw_version, const char* toolsversion, bool compat6,
                      bool zeroed_grain, const VmdkExtentFn& extent_fn, Error** errp) {
    // compat6 is itself a choice of hardware version, 6, so it cannot be combined with an explicit
    // one.
    if (compat6 && hw_version) {
        error_set_msg(errp, "compat6 cannot be enabled with hwversion set");
        return -EINVAL;
    }
    if (compat6) {
        hw_version = "6";
    }
    if (!hw_version) {
        hw_version = "4";
    }
    if (!toolsversion) {
        toolsversion = "2147483647";
    }
    const uint32_t number_heads = adapter_type == BlockdevVmdkAdapterType::BLOCKDEV_VMDK_ADAPTER_TYPE_IDE ? 16 : 255;
    const bool split = subformat == BlockdevVmdkSubformat::BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTSPARSE ||
                       subformat == BlockdevVmdkSubformat::BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTFLAT;
    const bool flat = subformat == BlockdevVmdkSubformat::BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICFLAT ||
                      subformat == BlockdevVmdkSubformat::BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTFLAT;
    const bool compress = subformat == BlockdevVmdkSubformat::BLOCKDEV_VMDK_SUBFORMAT_STREAMOPTIMIZED;
    // A flat extent maps sectors one to one and has no grain tables, so nothing could mark a
    // sector as absent and to be read from a backing file, or a grain as zeroed. Both requests are
    // refused before a file is touched.
    if (flat && backing_file) {
        error_set_msg(errp, "Flat image can't have backing file");
        return -ENOTSUP;
    }
    if (flat && zeroed_grain) {
        error_set_msg(errp, "Flat image can't enable zeroed grain");
        return -ENOTSUP;
    }
    // A split image is cut into 2 GiB pieces, so 5 GiB becomes extents of 2, 2 and 1 GiB. An
    // unsplit flat image gets one extent of the full size.
    const int64_t extent_size = split ? VMDK_EXTENT_SPLIT_BYTES : size;
    std::string ext_desc_lines;
    // Both formats take the same arguments; the flat one adds a start offset of 0 within the file.
    // A 2 GiB sparse piece gives: RW 4194304 SPARSE "disk-s001.vmdk".
    auto add_line = [&](BlockBackend* blk, int64_t bytes) {
        char line[1024];
        snprintf(line, sizeof(line), flat ? "RW %" PRId64 " FLAT \"%s\" 0\n" : "RW %" PRId64 " SPARSE \"%s\"\n",
                 div_round_up<int64_t>(bytes, BDRV_SECTOR_SIZE), vmdk_basename(blk).c_str());
        ext_desc_lines += line;
    };

    // This covers streamOptimized as well as monolithicSparse: one sparse file carries both the
    // data and the descriptor.
    const bool monolithic = !split && !flat;
    int ret = 0;
    BlockBackend* blk = nullptr;
    if (monolithic) {
        blk = extent_fn(size, 0, flat, split, compress, zeroed_grain, errp);
        if (!blk) {
            return -EIO;
        }
        add_line(blk, size);
    } else {
        // The descriptor gets a file of its own. Passing flat as true with size 0, even when the
        // extents are sparse, keeps vmdk_init_extent from putting a binary header where the text
        // has to begin.
        blk = extent_fn(0, 0, true, split, compress, zeroed_grain, errp);
        if (!blk) {
            return -EIO;
        }
    }

    // This value stands for an image without a parent and is replaced below when there is a
    // backing file.
    uint32_t parent_cid = 0xffffffff;
    std::string parent_desc_line;
    if (backing_file) {
        LocalError err;
        // A relative backing name is resolved against the new image's own file name to open it,
        // but parentFileNameHint below keeps the name as the caller gave it.
        const std::string full =
            bdrv_get_full_backing_filename_from_filename(blk_root_bs(blk)->filename.c_str(), backing_file, err.out());
        if (full.empty()) {
            err.forward(errp);
            blk_unref(blk);
            return -ENOENT;
        }
        // Only the CID is read: the base may be open elsewhere, as it is when a snapshot is taken.
        Ref<ZDict> backing_options = zdict_create();
        zdict_put_bool(backing_options.get(), BDRV_OPT_FORCE_SHARE, true);
        BlockBackend* backing = blk_new_open(full.c_str(), nullptr, backing_options, BDRV_O_NO_BACKING, errp);
        if (!backing) {
            blk_unref(blk);
            return -EIO;
        }
        BlockNode* bbs = blk_root_bs(backing);
        // The parent link is a CID read from a VMDK descriptor, so a base in another format has
        // nothing to link to.
        if (strcmp(bbs->drv->format_name, "vmdk") != 0) {
            error_set_msg(errp, "Invalid backing file format: %s. Must be vmdk", bbs->drv->format_name);
            blk_unref(backing);
            blk_unref(blk);
            return -EINVAL;
        }
        ret = vmdk_load_cid(bbs, false, &parent_cid);
        // The base is released before the result is checked, so success and failure share this one
        // release.
        blk_unref(backing);
        if (ret < 0) {
            error_set_msg(errp, "Failed to read parent CID");
            blk_unref(blk);
            return ret;
        }
        parent_desc_line = std::string("parentFileNameHint=\"") + backing_file + "\"";
    }

    int idx = 1;
    // A monolithic image starts with created equal to size and skips the loop, leaving idx at 1.
    // Otherwise idx ends one past the last extent made: 4 for the 5 GiB split image.
    for (int64_t created = monolithic ? size : 0; created < size; idx++) {
        const int64_t cur = std::min(size - created, extent_size);
        BlockBackend* ext = extent_fn(cur, idx, flat, split, compress, zeroed_grain, errp);
        if (!ext) {
            blk_unref(blk);
            return -EINVAL;
        }
        add_line(ext, cur);
        blk_unref(ext);
        created += cur;
    }
    // Asks for one extent more than the image needs. Getting one means the caller listed too many,
    // and for a monolithic image that is any extent at all. A null result is the expected outcome,
    // hence no error pointer, which vmdk_co_create_opts_cb asserts.
    if (BlockBackend* extra = extent_fn(-1, idx, flat, split, compress, zeroed_grain, nullptr)) {
        blk_unref(extra);
        error_set_msg(errp, "List of extents contains unused extents");
        blk_unref(blk);
        return -EINVAL;
    }

    // A fresh random CID identifies this content. An image later made over this one records it as
    // its parentCID, and vmdk_parent_cid_matches compares the two.
    uint32_t cid;
    zova_guest_random_bytes_fatal(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&cid), sizeof(cid)));
    char head[256];
    snprintf(head, sizeof(head),
             "# Disk DescriptorFile\nversion=1\nCID=%" PRIx32 "\nparentCID=%" PRIx32 "\ncreateType=\"%s\"\n", cid,
             parent_cid, zapi_enum_name(subformat));
    // Cylinders are rounded down from 63 sectors per track and the adapter's head count. For 1 GiB
    // on IDE that is 1073741824 / (63 * 16 * 512) = 2080; an image smaller than one cylinder gets
    // 0.
    char tail[1024];
    snprintf(tail, sizeof(tail),
             "# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"%s\"\nddb.geometry.cylinders = \"%" PRId64
             "\"\nddb.geometry.heads = \"%" PRIu32 "\"\nddb.geometry.sectors = \"63\"\nddb.adapterType = \"%s\"\n"
             "ddb.toolsVersion = \"%s\"\n",
             hw_version, size / (int64_t(63) * number_heads * BDRV_SECTOR_SIZE), number_heads,
             zapi_enum_name(adapter_type), toolsversion);
    // The head already ends in a newline, so without a backing file the empty parent line just
    // leaves a blank line in the text.
    const std::string desc =
        std::string(head) + parent_desc_line + "\n# Extent description\n" + ext_desc_lines + "\n" + tail;

    // In a monolithic image the text goes to byte 512, the sector that desc_offset names in the
    // header, since sector 0 holds the header itself. A separate descriptor file starts with the
    // text.
    ret = blk_co_pwrite(blk, monolithic ? BDRV_SECTOR_SIZE : 0, int64_t(desc.size()), desc.data(), 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not write description");
        blk_unref(blk);
        return ret;
    }
    // A separate descriptor file is cut to the exact length of its text so that nothing follows
    // it. Doing this to a monolithic image would cut off its grain directories and tables.
    if (!monolithic) {
        ret = blk_co_truncate(blk, int64_t(desc.size()), false, PreallocMode::PREALLOC_MODE_OFF, 0, errp);
        if (ret < 0) {
            blk_unref(blk);
            return ret;
        }
    }
    blk_unref(blk);
    return 0;
}

// Serves extents from the nodes named in a creation record: index 0 is opts.file and index n is
// entry n - 1 of opts.extents.
BlockBackend* vmdk_co_create_cb(const BlockdevCreateOptionsVmdk& opts, int64_t size, int idx, bool compress,
                                bool zeroed_grain, bool flat, Error** errp) {
    BlockNode* bs;
    if (idx == 0) {
        bs = bdrv_open_blockdev_ref(opts.file, errp);
    } else {
        const size_t count = opts.extents ? opts.extents->size() : 0;
        // With two extents listed, index 3 fails and the message names Extent [2], counting from
        // zero like the list. For the -1 probe, running out of entries is the good case and sets
        // no error.
        if (size_t(idx) > count) {
            if (size != -1) {
                error_set_msg(errp, "Extent [%d] not specified", idx - 1);
            }
            return nullptr;
        }
        bs = bdrv_open_blockdev_ref((*opts.extents)[size_t(idx - 1)], errp);
    }
    if (!bs) {
        return nullptr;
    }
    BlockBackend* blk =
        blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    // The backend keeps the node in use from here on, so the reference gained by opening it is
    // dropped whether or not the backend could be made.
    bdrv_unref(bs);
    if (!blk) {
        return nullptr;
    }
    // The header and the descriptor are both written before the file has been grown to hold them,
    // so writes past the current end must be allowed.
    blk_set_allow_write_beyond_eof(blk, true);
    // A probe with -1 returns the opened extent untouched; its caller only needs to know that it
    // is there.
    if (size != -1 && vmdk_init_extent(blk, size, flat, compress, zeroed_grain, errp) < 0) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

// The names here have to match those that vmdk_co_create_opts takes. The hwversion default,
// undefined, is a placeholder which that function turns back into no value.
constexpr ZovaOptDesc vmdk_create_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {"adapter_type", ZOVA_OPT_STR,
     "Virtual adapter type, can be one of ide (default), lsilogic, buslogic or legacyESX"},
    {BLOCK_OPT_BACKING_FILE, ZOVA_OPT_STR, "File name of a base image"},
    {"backing_fmt", ZOVA_OPT_STR, "Must be 'vmdk' if present"},
    {"compat6", ZOVA_OPT_BOOL, "VMDK version 6 image", "off"},
    {"hwversion", ZOVA_OPT_STR, "VMDK hardware version", "undefined"},
    {"toolsversion", ZOVA_OPT_STR, "VMware guest tools version"},
    {"subformat", ZOVA_OPT_STR,
     "VMDK flat extent format, can be one of {monolithicSparse (default) | monolithicFlat | twoGbMaxExtentSparse | "
     "twoGbMaxExtentFlat | streamOptimized} "},
    {"zeroed_grain", ZOVA_OPT_BOOL, "Enable efficient zero writes using the zeroed-grain GTE feature"},
};

/// Splits a file name into folder (with its separator), name up to the last dot, and the rest.
int filename_decompose(const char* filename, std::string* path, std::string* prefix, std::string* postfix,
                       Error** errp) {
    // For /img/disk.vmdk the parts are /img/, disk and .vmdk. The outputs are set only on success.
    if (!filename || !*filename) {
        error_set_msg(errp, "No filename provided");
        return -EINVAL;
    }
    const std::string name(filename);
    // A backslash is tried only when there is no slash, and a colon only when there is neither, so
    // a name such as proto:disk.vmdk splits after the colon.
    size_t sep = name.find_last_of('/');
    if (sep == std::string::npos) {
        sep = name.find_last_of('\\');
    }
    if (sep == std::string::npos) {
        sep = name.find_last_of(':');
    }
    const std::string dir = sep == std::string::npos ? std::string() : name.substr(0, sep + 1);
    const std::string rest = sep == std::string::npos ? name : name.substr(sep + 1);
    if (dir.size() > 4095) {
        return -EINVAL;
    }
    // The dot is looked for after the folder has been removed, so /a.b/disk has an empty postfix
    // rather than being split inside the folder name.
    const size_t dot = rest.find_last_of('.');
    const std::string pre = dot == std::string::npos ? rest : rest.substr(0, dot);
    if (pre.size() > 4095) {
        return -EINVAL;
    }
    *path = dir;
    *prefix = pre;
    *postfix = dot == std::string::npos ? std::string() : rest.substr(dot);
    return 0;
}

/// Creates extent `idx` of an image created from an option set, named after the image's file name.
BlockBackend* vmdk_co_create_opts_cb(const std::string& path, const std::string& prefix, const std::string& postfix,
                                     ZovaOpts* opts, int64_t ext_size, int idx, bool flat, bool split, bool compress,
                                     bool zeroed, Error** e) {
    // Extents are made on demand here and not listed by the caller, so none can be left over and
    // the probe is answered with null.
    if (ext_size == -1) {
        assert(!e);
        return nullptr;
    }
    char name[8192];
    // For disk.vmdk the descriptor or monolithic file keeps that name, split pieces become
    // disk-s001.vmdk or, when flat, disk-f001.vmdk, and the single extent of monolithicFlat
    // becomes disk-flat.vmdk. The number has at least three digits.
    if (idx == 0) {
        snprintf(name, sizeof(name), "%s%s", prefix.c_str(), postfix.c_str());
    } else if (split) {
        snprintf(name, sizeof(name), "%s-%c%03d%s", prefix.c_str(), flat ? 'f' : 's', idx, postfix.c_str());
    } else {
        assert(idx == 1 && "idx == 1");
        snprintf(name, sizeof(name), "%s-flat%s", prefix.c_str(), postfix.c_str());
    }
    const std::string full = path + name;
    if (bdrv_create_file(full.c_str(), opts, e) < 0) {
        return nullptr;
    }
    // The new file has no VMDK header yet, so it is opened at the protocol level, as plain bytes,
    // with the right to resize it for vmdk_init_extent.
    BlockBackend* blk = blk_new_open(full.c_str(), nullptr, nullptr, BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, e);
    if (!blk) {
        return nullptr;
    }
    blk_set_allow_write_beyond_eof(blk, true);
    if (vmdk_init_extent(blk, ext_size, flat, compress, zeroed, e) < 0) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

}  // namespace

// Creates an image from a creation record, which must hold the VMDK alternative. Unset text fields
// are passed as null so that vmdk_co_do_create picks the defaults, and compat6 is fixed to false
// on this path.
int vmdk_co_create(const BlockdevCreateOptions& create_options, Error** errp) {
    const BlockdevCreateOptionsVmdk& opts = *create_options.u.get_if<BlockdevCreateOptionsVmdk>();
    // An unaligned size is refused here, whereas vmdk_co_create_opts rounds it up.
    if (opts.size % BDRV_SECTOR_SIZE) {
        error_set_msg(errp, "Image size must be a multiple of 512 bytes");
        return -EINVAL;
    }
    return vmdk_co_do_create(
        int64_t(opts.size), opts.subformat.value_or(BlockdevVmdkSubformat::BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICSPARSE),
        opts.adapter_type.value_or(BlockdevVmdkAdapterType::BLOCKDEV_VMDK_ADAPTER_TYPE_IDE),
        opts.backing_file ? opts.backing_file->c_str() : nullptr, opts.hwversion ? opts.hwversion->c_str() : nullptr,
        opts.toolsversion ? opts.toolsversion->c_str() : nullptr, false, opts.zeroed_grain.value_or(false),
        [&opts](int64_t size, int idx, bool flat, bool, bool compress, bool zeroed, Error** e) {
            // The split flag is dropped because it matters just for making up file names, and here
            // the record names the nodes.
            return vmdk_co_create_cb(opts, size, idx, compress, zeroed, flat, e);
        },
        errp);
}

int vmdk_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    // Rounds up to whole sectors, so a request for 1000 bytes gives 1024.
    const uint64_t size = align_up<uint64_t>(zova_opt_take_size(opts, BLOCK_OPT_SIZE, 0), BDRV_SECTOR_SIZE);
    const std::optional<std::string> adapter_text = zova_opt_take_value(opts, "adapter_type");
    const std::optional<std::string> backing_file = zova_opt_take_value(opts, BLOCK_OPT_BACKING_FILE);
    const std::optional<std::string> backing_fmt = zova_opt_take_value(opts, "backing_fmt");
    const bool compat6 = zova_opt_take_bool(opts, "compat6", false);
    std::optional<std::string> hw_version = zova_opt_take_value(opts, "hwversion");
    const std::optional<std::string> toolsversion = zova_opt_take_value(opts, "toolsversion");
    const std::optional<std::string> fmt_text = zova_opt_take_value(opts, "subformat");
    const bool zeroed_grain = zova_opt_take_bool(opts, "zeroed_grain", false);
    // Without this reset the placeholder would be written as the hardware version, and compat6
    // would be rejected as conflicting with it.
    if (hw_version && *hw_version == "undefined") {
        hw_version.reset();
    }
    // This checks just the stated format; vmdk_co_do_create checks the format the base is actually
    // opened with.
    if (backing_fmt && *backing_fmt != "vmdk") {
        error_set_msg(errp, "backing_file must be a vmdk image");
        return -EINVAL;
    }
    std::string path, prefix, postfix;
    int ret = filename_decompose(filename, &path, &prefix, &postfix, errp);
    if (ret < 0) {
        return ret;
    }
    auto adapter = BlockdevVmdkAdapterType::BLOCKDEV_VMDK_ADAPTER_TYPE_IDE;
    if (adapter_text) {
        auto parsed = zapi_enum_parse<BlockdevVmdkAdapterType>(adapter_text->c_str(), errp);
        if (!parsed) {
            return -EINVAL;
        }
        adapter = *parsed;
    }
    auto subformat = BlockdevVmdkSubformat::BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICSPARSE;
    if (fmt_text) {
        auto parsed = zapi_enum_parse<BlockdevVmdkSubformat>(fmt_text->c_str(), errp);
        if (!parsed) {
            return -EINVAL;
        }
        subformat = *parsed;
    }
    // Capturing by reference is sound because the callback is used only during the call below,
    // while these locals are alive.
    auto extent_cb = [&](int64_t ext_size, int idx, bool flat, bool split, bool compress, bool zeroed, Error** e) {
        return vmdk_co_create_opts_cb(path, prefix, postfix, opts, ext_size, idx, flat, split, compress, zeroed, e);
    };
    return vmdk_co_do_create(int64_t(size), subformat, adapter, backing_file ? backing_file->c_str() : nullptr,
                             hw_version ? hw_version->c_str() : nullptr, toolsversion ? toolsversion->c_str() : nullptr,
                             compat6, zeroed_grain, extent_cb, errp);
}

// constinit has the group set up at compile time, so code that runs during static initialisation
// can already use it.
constinit ZovaOptsGroup vmdk_create_opts{.name = "vmdk-create-opts", .desc = vmdk_create_opt_descs};

}  // namespace zova
