// The VMDK format: a text descriptor naming one or more extents, each a flat file or a sparse file with a
// grain directory and grain tables of 512-byte sector numbers. Sparse extents come as the old "COWD"
// layout, the "KDMV" layout (with optional compressed, stream-optimised grains) and the SE-sparse layout,
// which is read only. The descriptor lives in its own file, or in the first sparse extent at sector 1. This file
// probes and opens images; vmdk_io.cpp reads and writes them.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/util/format.h"
#include "base/util/units.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/formats/image_format.h"
#include "host/block/formats/vmdk.h"
#include "schema/block_create.h"
#include "schema/block_info.h"

namespace zova {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Probing and the descriptor text

int vmdk_probe(const uint8_t* buf, int buf_size, const char*) {
    // The score is 0 or 100, nothing between: 100 for a sparse magic or a known version line, 0
    // otherwise. Four bytes are the least that can hold the magic.
    if (buf_size < 4) {
        return 0;
    }
    const uint32_t magic = load_be<uint32_t>(buf);
    if (magic == VMDK3_MAGIC || magic == VMDK4_MAGIC) {
        return 100;
    }
    const char* p = reinterpret_cast<const char*>(buf);
    const char* end = p + buf_size;
    // A text descriptor is recognised by its first meaningful line. With "# Disk
    // DescriptorFile\nversion=1\n" the first pass skips the comment line and the second finds the
    // version line and returns 100. The first line that is neither a comment, blank padding nor a
    // version line ends the search with 0.
    while (p < end) {
        if (*p == '#') {
            while (p < end && *p != '\n') {
                p++;
            }
            // Steps over the newline. A comment that runs to the end of the buffer leaves p one
            // past the end, which the loop condition still catches.
            p++;
            continue;
        }
        // A line that starts with spaces must hold nothing else but its line ending, "\n" or
        // "\r\n". Spaces before text, or spaces cut off by the end of the buffer, make the probe
        // give up.
        if (*p == ' ') {
            while (p < end && *p == ' ') {
                p++;
            }
            if (p < end && *p == '\r') {
                p++;
            }
            if (p >= end || *p != '\n') {
                return 0;
            }
            p++;
            continue;
        }
        // The remaining length is checked before each comparison because the probe buffer carries
        // no terminator.
        if (end - p >= 10) {
            if (!strncmp("version=1\n", p, 10) || !strncmp("version=2\n", p, 10) || !strncmp("version=3\n", p, 10)) {
                return 100;
            }
        }
        if (end - p >= 11) {
            if (!strncmp("version=1\r\n", p, 11) || !strncmp("version=2\r\n", p, 11) ||
                !strncmp("version=3\r\n", p, 11)) {
                return 100;
            }
        }
        return 0;
    }
    return 0;
}

/// The text at `offset`, up to 1 MiB, terminated; empty with an error when it cannot be read.
std::unique_ptr<char[]> vmdk_read_desc(BdrvChild* file, uint64_t offset, Error** errp) {
    const int64_t size = bdrv_getlength(file->bs);
    if (size < 0) {
        error_set_errno_msg(errp, int(-size), "Could not access file");
        return nullptr;
    }
    // The minimum of four bytes is a promise to vmdk_do_open and vmdk_open_sparse, which load the
    // 32-bit magic from the returned buffer without looking at its length.
    if (size < 4) {
        error_set_msg(errp, "File is too small, not a valid image");
        return nullptr;
    }
    const int64_t len = std::min<int64_t>(size, VMDK_DESC_READ_MAX);
    // One byte more than is read leaves room for the terminator, so the strstr, strchr and strlen
    // calls made on this text stop inside the buffer even if the file holds no zero byte.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size_t(len) + 1]);
    if (!buf) {
        error_set_msg(errp, "Could not allocate memory for the descriptor");
        return nullptr;
    }
    memset(buf.get(), 0, size_t(len) + 1);
    const int ret = bdrv_pread(file, int64_t(offset), len, buf.get(), 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read from file");
        return nullptr;
    }
    buf[len] = '\0';
    return buf;
}

/// The 10240-byte descriptor area, terminated at its last byte.
int vmdk_read_desc_area(BlockNode* bs, std::unique_ptr<char[]>* out) {
    // desc_offset must be settled before this is called: 0 when the descriptor is a file of its
    // own, 0x200 when it is embedded in a sparse file. vmdk_do_open therefore calls it only after
    // the extents have been opened.
    VmdkState* s = vmdk_state(bs);
    std::unique_ptr<char[]> desc(new (std::nothrow) char[DESC_SIZE]);
    if (!desc) {
        return -ENOMEM;
    }
    memset(desc.get(), 0, DESC_SIZE);
    const int ret = bdrv_pread(bs->file, int64_t(s->desc_offset), DESC_SIZE, desc.get(), 0);
    if (ret < 0) {
        return ret;
    }
    desc[DESC_SIZE - 1] = '\0';
    *out = std::move(desc);
    return 0;
}

}  // namespace

// Finds the first occurrence of the key and parses the hexadecimal number behind it. With
// "CID=fffffffe\n" the pointer moves over "CID" and then "=", and the scan stops at the newline
// with 0xfffffffe. "CID" also matches inside "parentCID", so reading the image's own value relies
// on the CID line coming first. A missing key or a value without hex digits gives -EINVAL and
// leaves *out untouched.
int vmdk_load_cid(BlockNode* bs, bool parent, uint32_t* out) {
    std::unique_ptr<char[]> desc;
    const int ret = vmdk_read_desc_area(bs, &desc);
    if (ret < 0) {
        return ret;
    }
    const char* name = parent ? "parentCID" : "CID";
    const char* p = strstr(desc.get(), name);
    if (!p) {
        return -EINVAL;
    }
    // The value starts after the one character that follows the name, where the text goes on that far.
    p += strlen(name);
    if (*p) {
        p++;
    }
    uint32_t value;
    if (sscanf(p, "%" SCNx32, &value) != 1) {
        return -EINVAL;
    }
    *out = value;
    return 0;
}

namespace {

/// The CID update of a descriptor file, which may be longer than the area embedded in a sparse file: the
/// whole text is read, changed and written back, and the file set to its new length.
int vmdk_write_cid_desc_file(BlockNode* bs, uint32_t cid) {
    const int64_t length = bdrv_getlength(bs->file->bs);
    if (length < 0) {
        return int(length);
    }
    // The limit has to be checked against the file length here, since vmdk_read_desc cuts longer
    // text silently and the rewrite below would then lose the tail.
    if (length > VMDK_DESC_READ_MAX) {
        // More than an open reads: it cannot be rewritten whole.
        return -EFBIG;
    }
    std::unique_ptr<char[]> desc = vmdk_read_desc(bs->file, 0, nullptr);
    if (!desc) {
        return -EIO;
    }
    // The copy ends at the first zero byte, so zero padding behind the text is not carried over to
    // the new version.
    const std::string text(desc.get());
    const size_t parent = text.find("parentCID");
    const size_t at = text.find("CID");
    if (parent == std::string::npos || at == std::string::npos) {
        return -EINVAL;
    }
    // Keeps everything through "CID=", puts in the new value with a newline, and resumes at
    // "parentCID". "CID=123456ab\nparentCID=ffffffff\n" with a cid of 7 becomes
    // "CID=7\nparentCID=ffffffff\n", seven bytes shorter. Whatever stood between the old value and
    // "parentCID" is replaced along with it.
    const std::string updated = text.substr(0, at + 4) + string_printf("%" PRIx32 "\n", cid) + text.substr(parent);
    int ret = bdrv_pwrite_sync(bs->file, 0, int64_t(updated.size()), updated.data(), 0);
    if (ret < 0) {
        return ret;
    }
    // Shorter text would leave the end of the old descriptor behind it, so the file is cut. This
    // comes after the write has succeeded; if the cut fails, the new text is already in place and
    // the error is still returned.
    if (int64_t(updated.size()) < length) {
        ret = bdrv_truncate(bs->file, int64_t(updated.size()), true, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
    }
    return ret < 0 ? ret : 0;
}

}  // namespace

// A descriptor offset of zero means that the descriptor is a file of its own and may change
// length. Otherwise the area has a fixed size inside the sparse file and is edited in memory, then
// written back whole at the same place.
int vmdk_write_cid(BlockNode* bs, uint32_t cid) {
    VmdkState* s = vmdk_state(bs);
    if (s->desc_offset == 0) {
        return vmdk_write_cid_desc_file(bs, cid);
    }
    std::unique_ptr<char[]> desc;
    int ret = vmdk_read_desc_area(bs, &desc);
    if (ret < 0) {
        return ret;
    }
    const char* parent = strstr(desc.get(), "parentCID");
    if (!parent) {
        return -EINVAL;
    }
    // The tail is copied out first because the new value is printed into the same buffer. Going
    // from "7" to "ffffffff" would run over the start of the parentCID line, and even a shorter
    // value puts a terminator in front of it.
    const std::string kept(parent);
    char* p = strstr(desc.get(), "CID");
    if (!p) {
        return -EINVAL;
    }
    // Moves past "CID=", the three letters and the equals sign, so that just the value is
    // overwritten.
    p += 4;
    const size_t room = size_t(desc.get() + DESC_SIZE - p);
    snprintf(p, room, "%" PRIx32 "\n", cid);
    const size_t used = strlen(desc.get());
    // Appends the saved tail where the new value ended. The size given is what is left of the
    // area, so text that has grown too long is cut at the end of the buffer and does not overrun
    // it.
    snprintf(desc.get() + used, DESC_SIZE - used, "%s", kept.c_str());
    ret = bdrv_pwrite_sync(bs->file, int64_t(s->desc_offset), DESC_SIZE, desc.get(), 0);
    return ret < 0 ? ret : 0;
}

// Compares the parent CID noted when this image was opened with the CID now in the backing image's
// descriptor. Only a match is remembered in cid_checked; a mismatch or a failed read is tried
// again on the next call. A node without a backing image counts as matching.
bool vmdk_parent_cid_matches(BlockNode* bs) {
    VmdkState* s = vmdk_state(bs);
    if (!s->cid_checked && bs->backing) {
        BlockNode* p_bs = bs->backing->bs;
        // The format has to be checked first, because vmdk_load_cid treats the private state of
        // the node it is given as a VmdkState.
        if (!p_bs->drv || strcmp(p_bs->drv->format_name, "vmdk") != 0) {
            return false;
        }
        uint32_t cur_pcid;
        if (vmdk_load_cid(p_bs, false, &cur_pcid) != 0) {
            return false;
        }
        if (s->parent_cid != cur_pcid) {
            return false;
        }
    }
    s->cid_checked = true;
    return true;
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// The extent table

int vmdk_add_extent(BlockNode* bs, BdrvChild* file, bool flat, int64_t sectors, int64_t l1_offset,
                    int64_t l1_backup_offset, int64_t l1_size, uint32_t l2_size, uint64_t cluster_sectors,
                    VmdkExtent** out, Error** errp) {
    // Appends one extent behind those already present and makes the disk end where it ends. For a
    // flat extent l2_size and cluster_sectors may be zero, as it has no tables. Every failing
    // return comes before the extent is stored, so a caller has nothing to undo when this fails.
    VmdkState* s = vmdk_state(bs);
    // A sparse extent with empty grains or grain tables would divide by zero on every lookup.
    if (cluster_sectors > uint64_t(VMDK_MAX_CLUSTER_SECTORS) ||
        (!flat && (cluster_sectors == 0 || l2_size == 0 || uint64_t(l2_size) * cluster_sectors > UINT32_MAX))) {
        error_set_msg(errp, "Invalid granularity, image may be corrupt");
        return -EFBIG;
    }
    if (l1_size > VMDK_MAX_L1_SIZE) {
        error_set_msg(errp, "L1 size too big");
        return -EFBIG;
    }
    const int64_t length = bdrv_getlength(file->bs);
    if (length < 0) {
        return int(length);
    }
    const int64_t nb_sectors = length / BDRV_SECTOR_SIZE;

    auto extent = std::make_unique<VmdkExtent>();
    extent->file = file;
    extent->flat = flat;
    extent->sectors = sectors;
    extent->l1_table_offset = l1_offset;
    extent->l1_backup_table_offset = l1_backup_offset;
    extent->l1_size = uint32_t(l1_size);
    // The number of sectors one L1 entry covers. With 4096 entries per table and grains of 128
    // sectors that is 524288 sectors, or 256 MiB. The granularity check above keeps the product
    // within 32 bits.
    extent->l1_entry_sectors = uint32_t(uint64_t(l2_size) * cluster_sectors);
    extent->l2_size = l2_size;
    // A flat extent is treated as a single cluster as long as the extent itself.
    extent->cluster_sectors = flat ? sectors : int64_t(cluster_sectors);
    // The first cluster boundary at or behind the end of the file: a file of 1000 sectors with
    // clusters of 128 gives 1024. The zero case is kept apart because there is no boundary to
    // align to.
    extent->next_cluster_sector =
        extent->cluster_sectors ? align_up<int64_t>(nb_sectors, extent->cluster_sectors) : nb_sectors;
    // Four bytes is the default entry width. vmdk_open_se_sparse changes it to eight before it has
    // the tables loaded.
    extent->entry_size = 4;
    // Extents lie one after another on the virtual disk, so each start is the end of the one
    // before. Extents of 100 and 50 sectors get the end sectors 100 and 150. The limit below is
    // tested by subtraction so that adding a huge sector count cannot overflow first.
    const int64_t previous_end = s->extents.empty() ? 0 : s->extents.back()->end_sector;
    // Extents that end past the largest disk would wrap the end sectors that a lookup goes by.
    if (sectors > BDRV_MAX_LENGTH / BDRV_SECTOR_SIZE - previous_end) {
        error_set_msg(errp, "Extents of more than %" PRId64 " sectors in all are not supported",
                      BDRV_MAX_LENGTH / BDRV_SECTOR_SIZE);
        return -EFBIG;
    }
    extent->end_sector = previous_end + sectors;
    bs->total_sectors = extent->end_sector;
    // The vector owns the extent through a unique_ptr, so the pointer handed out stays valid when
    // later extents make the vector grow. It ends with vmdk_remove_last_extent or
    // vmdk_free_extents.
    s->extents.push_back(std::move(extent));
    if (out) {
        *out = s->extents.back().get();
    }
    return 0;
}

// Undoes the latest vmdk_add_extent, including the disk size, when the tables of that extent
// cannot be loaded. The list must not be empty. The child file is not released here; that stays
// with whoever opened it.
void vmdk_remove_last_extent(BlockNode* bs) {
    VmdkState* s = vmdk_state(bs);
    s->extents.pop_back();
    bs->total_sectors = s->extents.empty() ? 0 : s->extents.back()->end_sector;
}

// Loads the L1 table and its optional backup whole and allocates the L2 cache, into which nothing
// is read yet. Extent offsets, sizes and above all entry_size must be final before the call, since
// all byte counts derive from them. On failure the L1 buffers are dropped and the caller removes
// the extent.
int vmdk_init_tables(BlockNode* bs, VmdkExtent* extent, Error** errp) {
    (void)bs;
    assert((extent->entry_size == 4 || extent->entry_size == 8) && "extent->entry_size == sizeof(uint32_t)");
    // An extent with 1024 entries of four bytes needs 4096 bytes. Zero entries are allowed: range
    // checks and reads are then skipped and a one-byte buffer stands in for the table.
    const size_t l1_bytes = size_t(extent->l1_size) * size_t(extent->entry_size);
    // Tables that would end past the end of their file fail as their reads would, before up to 128 MiB of each is
    // allocated and read from a small file.
    int ret = l1_bytes ? image_format_check_table(extent->file, uint64_t(extent->l1_table_offset), l1_bytes) : 0;
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read l1 table from extent '%s'", extent->file->bs->filename.c_str());
        return ret;
    }
    ret = l1_bytes && extent->l1_backup_table_offset
              ? image_format_check_table(extent->file, uint64_t(extent->l1_backup_table_offset), l1_bytes)
              : 0;
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read l1 backup table from extent '%s'",
                            extent->file->bs->filename.c_str());
        return ret;
    }
    // The table is kept as the raw bytes of the file, with no change of byte order here, which
    // lets one buffer type serve both four-byte and eight-byte entries.
    extent->l1_table.reset(new (std::nothrow) uint8_t[l1_bytes ? l1_bytes : 1]);
    if (!extent->l1_table) {
        return -ENOMEM;
    }
    ret =
        l1_bytes ? bdrv_pread(extent->file, extent->l1_table_offset, int64_t(l1_bytes), extent->l1_table.get(), 0) : 0;
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read l1 table from extent '%s'", extent->file->bs->filename.c_str());
        extent->l1_table.reset();
        return ret;
    }
    // An offset of zero means that the extent has no backup table. The COWD and SE-sparse openers
    // pass zero, and the KDMV opener does so when the header flag is not set.
    if (extent->l1_backup_table_offset) {
        assert(!extent->sesparse && "!extent->sesparse");
        extent->l1_backup_table.reset(new (std::nothrow) uint8_t[l1_bytes ? l1_bytes : 1]);
        if (!extent->l1_backup_table) {
            extent->l1_table.reset();
            return -ENOMEM;
        }
        ret = l1_bytes ? bdrv_pread(extent->file, extent->l1_backup_table_offset, int64_t(l1_bytes),
                                    extent->l1_backup_table.get(), 0)
                       : 0;
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Could not read l1 backup table from extent '%s'",
                                extent->file->bs->filename.c_str());
            extent->l1_table.reset();
            extent->l1_backup_table.reset();
            return ret;
        }
    }
    // Room for L2_CACHE_SIZE whole grain tables side by side. A table of 512 four-byte entries
    // takes 2048 bytes of it.
    const size_t cache_bytes = size_t(L2_CACHE_SIZE) * extent->l2_size * size_t(extent->entry_size);
    extent->l2_cache.reset(new (std::nothrow) uint8_t[cache_bytes ? cache_bytes : 1]);
    if (!extent->l2_cache) {
        extent->l1_table.reset();
        extent->l1_backup_table.reset();
        return -ENOMEM;
    }
    return 0;
}

// Opens the COWD layout. The header is read from byte 4, behind the magic that vmdk_open_sparse
// has already checked, so header + 8 is byte 12 of the file.
int vmdk_open_vmfs_sparse(BlockNode* bs, BdrvChild* file, Error** errp) {
    uint8_t header[40];
    int ret = bdrv_pread(file, 4, sizeof(header), header, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read header from file '%s'", file->bs->filename.c_str());
        return ret;
    }
    const uint32_t disk_sectors = load_le<uint32_t>(header + 8);
    const uint32_t granularity = load_le<uint32_t>(header + 12);
    const uint32_t gd_offset = load_le<uint32_t>(header + 16);
    const uint32_t gd_size = load_le<uint32_t>(header + 20);
    VmdkExtent* extent;
    // A COWD grain table has a fixed 4096 entries, while the grain size comes from the header. The
    // directory offset is in sectors and is widened before the shift, as 32 bits would not hold
    // the byte offset of a directory beyond 4 GiB.
    ret = vmdk_add_extent(bs, file, false, disk_sectors, int64_t(gd_offset) << 9, 0, gd_size, 4096, granularity,
                          &extent, errp);
    if (ret < 0) {
        return ret;
    }
    ret = vmdk_init_tables(bs, extent, errp);
    if (ret < 0) {
        vmdk_remove_last_extent(bs);
    }
    return ret;
}

// Declared ahead because vmdk_open_vmdk4 hands a wrapped descriptor on to it, while it reaches
// vmdk_open_vmdk4 itself through vmdk_parse_extents and vmdk_open_sparse.
int vmdk_open_desc_file(BlockNode* bs, int flags, const char* buf, ZDict* options, Error** errp);

// Opens the KDMV layout, either as the image itself or as one extent of a descriptor. The order
// matters: a wrapped descriptor is handed on first, a footer then replaces the header, and only
// the header that is finally in force is checked and turned into an extent.
int vmdk_open_vmdk4(BlockNode* bs, BdrvChild* file, int flags, ZDict* options, Error** errp) {
    VmdkState* s = vmdk_state(bs);
    uint8_t raw[VMDK4_HEADER_SIZE];
    int ret = bdrv_pread(file, 4, sizeof(raw), raw, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read header from file '%s'", file->bs->filename.c_str());
        return -EINVAL;
    }
    Vmdk4Header header = vmdk4_header_load(raw);
    // Zero capacity together with a descriptor offset marks a file that merely carries a
    // descriptor. The extents then come from that text and nothing else in this header is used.
    if (header.capacity == 0) {
        if (header.desc_offset) {
            // Only the image itself may wrap its descriptor: an extent doing so could name itself again.
            if (file != bs->file) {
                error_set_msg(errp, "Image not in VMDK format");
                return -EINVAL;
            }
            auto desc = vmdk_read_desc(file, header.desc_offset << 9, errp);
            if (!desc) {
                return -EINVAL;
            }
            return vmdk_open_desc_file(bs, flags, desc.get(), options, errp);
        }
    }

    // An extent named by a descriptor keeps the type that vmdk_open_desc_file has set; the default
    // is for an image opened directly. A compressed extent still overrides either one further
    // down.
    if (s->create_type.empty()) {
        s->create_type = "monolithicSparse";
    }

    if (header.gd_offset == VMDK4_GD_AT_END) {
        // A stream-optimised image keeps its real header in a footer three sectors before the end.
        const int64_t length = bdrv_getlength(file->bs);
        if (length < 0) {
            error_set_errno_msg(errp, int(-length), "Failed to read footer");
            return int(length);
        }
        uint8_t footer[1536];
        // The last three sectors are a footer marker, a copy of the header with its magic, and an
        // end-of-stream marker. A file of 10240 bytes has 20 sectors, so the read starts at sector
        // 17, byte 8704. A file shorter than three sectors gives a negative offset, which is
        // turned into -EINVAL and not read.
        const int64_t footer_offset = (length / BDRV_SECTOR_SIZE - 3) * BDRV_SECTOR_SIZE;
        ret = footer_offset < 0 ? -EINVAL : bdrv_pread(file, footer_offset, sizeof(footer), footer, 0);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to read footer");
            return ret;
        }
        // Checks all three sectors: the marker at 0, the header magic at 512 and the closing
        // marker at 1024. Without this, a truncated stream would have arbitrary grain data taken
        // for its header.
        if (load_be<uint32_t>(footer + 512) != VMDK4_MAGIC || load_le<uint32_t>(footer + 8) != 0 ||
            load_le<uint32_t>(footer + 12) != MARKER_FOOTER || load_le<uint64_t>(footer + 1024) != 0 ||
            load_le<uint32_t>(footer + 1032) != 0 || load_le<uint32_t>(footer + 1036) != MARKER_END_OF_STREAM) {
            error_set_msg(errp, "Invalid footer");
            return -EINVAL;
        }
        // Skips the four magic bytes, as the first read did by starting at byte 4. From here on
        // the footer's values count, including the real grain directory offset.
        header = vmdk4_header_load(footer + 516);
    }

    if (header.version > 3) {
        error_set_msg(errp, "Unsupported VMDK version %" PRIu32, header.version);
        return -ENOTSUP;
    }
    // A version 3 image can be opened for writing only if its grains are deflate-compressed; with
    // any other algorithm it needs a read-only open.
    if (header.version == 3 && header.compress_algorithm != VMDK4_COMPRESSION_DEFLATE && (flags & BDRV_O_RDWR)) {
        error_set_msg(errp, "VMDK version 3 must be read only");
        return -EINVAL;
    }
    if (header.num_gtes_per_gt > VMDK_MAX_L2_SIZE) {
        error_set_msg(errp, "L2 table size too big");
        return -EINVAL;
    }
    // Zero here means that there are no table entries or no grain size, and would make the
    // division below fail. The result is cut to 32 bits, but vmdk_add_extent refuses a product
    // that does not fit, so an L1 size computed from a cut value never reaches an extent.
    const uint32_t l1_entry_sectors = uint32_t(uint64_t(header.num_gtes_per_gt) * header.granularity);
    if (l1_entry_sectors == 0) {
        error_set_msg(errp, "L1 entry size is invalid");
        return -EINVAL;
    }
    // Rounded up so that a partly used last entry is counted. With 512 entries of 128 sectors an
    // entry covers 65536 sectors, and a capacity of 1000000 sectors needs 16 entries.
    const uint64_t l1_size = div_round_up<uint64_t>(header.capacity, l1_entry_sectors);
    const int64_t l1_backup_offset = (header.flags & VMDK4_FLAG_RGD) ? int64_t(header.rgd_offset << 9) : 0;
    const int64_t file_length = bdrv_getlength(file->bs);
    if (file_length < 0) {
        return int(file_length);
    }
    // A file that ends before its first grain would be missing part of its metadata, so it is
    // refused as truncated.
    if (uint64_t(file_length / BDRV_SECTOR_SIZE) < header.grain_offset) {
        error_set_msg(errp, "File truncated, expecting at least %" PRId64 " bytes",
                      int64_t(header.grain_offset * BDRV_SECTOR_SIZE));
        return -EINVAL;
    }
    // Beyond these limits the capacity or the table offsets would turn negative or wrap once
    // expressed as signed byte counts.
    if (header.capacity > uint64_t(INT64_MAX / BDRV_SECTOR_SIZE) || header.gd_offset > uint64_t(INT64_MAX >> 9) ||
        header.rgd_offset > uint64_t(INT64_MAX >> 9)) {
        error_set_msg(errp, "Invalid header, image may be corrupt");
        return -EINVAL;
    }
    VmdkExtent* extent;
    // The L1 size is clamped before the conversion to a signed type. A huge value thus stays
    // positive and is caught by the limit in vmdk_add_extent.
    ret = vmdk_add_extent(bs, file, false, int64_t(header.capacity), int64_t(header.gd_offset << 9), l1_backup_offset,
                          int64_t(std::min<uint64_t>(l1_size, uint64_t(INT64_MAX))), header.num_gtes_per_gt,
                          header.granularity, &extent, errp);
    if (ret < 0) {
        return ret;
    }
    extent->compressed = header.compress_algorithm == VMDK4_COMPRESSION_DEFLATE;
    if (extent->compressed) {
        s->create_type = "streamOptimized";
    }
    extent->has_zero_grain = header.flags & VMDK4_FLAG_ZERO_GRAIN;
    extent->has_marker = header.flags & VMDK4_FLAG_MARKER;
    extent->version = int(header.version);
    ret = vmdk_init_tables(bs, extent, errp);
    if (ret < 0) {
        vmdk_remove_last_extent(bs);
    }
    return ret;
}

// Fields are 64-bit little-endian values, so field(i) lies at byte i * 8. The geometry is accepted
// in just one form: grains of 8 sectors (4 KiB) and grain tables of 64 sectors. Flags, reserved
// fields and padding must be zero, which turns away images that use features this reader does not
// know.
int check_se_sparse_const_header(const uint8_t* h, Error** errp) {
    auto field = [h](int i) { return load_le<uint64_t>(h + i * 8); };
    if (field(0) != SESPARSE_CONST_HEADER_MAGIC) {
        error_set_msg(errp, "Bad const header magic: 0x%016" PRIx64, field(0));
        return -EINVAL;
    }
    if (field(1) != 0x200000001ULL) {
        error_set_msg(errp, "Unsupported version: 0x%016" PRIx64, field(1));
        return -ENOTSUP;
    }
    if (field(3) != 8) {
        error_set_msg(errp, "Unsupported grain size: %" PRIu64, field(3));
        return -ENOTSUP;
    }
    if (field(4) != 64) {
        error_set_msg(errp, "Unsupported grain table size: %" PRIu64, field(4));
        return -ENOTSUP;
    }
    if (field(5) != 0) {
        error_set_msg(errp, "Unsupported flags: 0x%016" PRIx64, field(5));
        return -ENOTSUP;
    }
    if (field(6) || field(7) || field(8) || field(9)) {
        error_set_msg(errp,
                      "Unsupported reserved bits: 0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64,
                      field(6), field(7), field(8), field(9));
        return -ENOTSUP;
    }
    // Fields 0 to 25 end at byte 208; the rest of the sector is padding.
    for (int i = 26 * 8; i < 512; i++) {
        if (h[i]) {
            error_set_msg(errp, "Unsupported non-zero const header padding");
            return -ENOTSUP;
        }
    }
    return 0;
}

int check_se_sparse_volatile_header(const uint8_t* h, Error** errp) {
    if (load_le<uint64_t>(h) != SESPARSE_VOLATILE_HEADER_MAGIC) {
        error_set_msg(errp, "Bad volatile header magic: 0x%016" PRIx64, load_le<uint64_t>(h));
        return -EINVAL;
    }
    // A non-zero value here means that the journal still holds changes that were not applied. The
    // tables on disk could then be out of date, so the image is refused.
    if (load_le<uint64_t>(h + 24) != 0) {
        error_set_msg(errp, "Image is dirty, Replaying journal not supported");
        return -ENOTSUP;
    }
    for (int i = 32; i < 512; i++) {
        if (h[i]) {
            error_set_msg(errp, "Unsupported non-zero volatile header padding");
            return -ENOTSUP;
        }
    }
    return 0;
}

// Settles read-only access before anything is read, then checks the constant header, follows it to
// the volatile header, and adds the extent only when both are accepted.
int vmdk_open_se_sparse(BlockNode* bs, BdrvChild* file, Error** errp) {
    int ret = bdrv_apply_auto_read_only(bs, "No write support for seSparse images available", errp);
    if (ret < 0) {
        return ret;
    }
    uint8_t header[512];
    ret = bdrv_pread(file, 0, sizeof(header), header, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read const header from file '%s'", file->bs->filename.c_str());
        return ret;
    }
    ret = check_se_sparse_const_header(header, errp);
    if (ret < 0) {
        return ret;
    }
    auto field = [&header](int i) { return load_le<uint64_t>(header + i * 8); };
    const uint64_t capacity = field(2);
    const uint64_t grain_size = field(3);
    const uint64_t grain_table_size = field(4);
    const uint64_t volatile_offset = field(10);
    const uint64_t grain_dir_offset = field(16);
    const uint64_t grain_dir_size = field(17);
    const uint64_t grain_tables_offset = field(18);
    const uint64_t grains_offset = field(24);

    uint8_t vol[512];
    // The sector number is checked before the shift, so that a huge value fails here and does not
    // wrap to another place in the file.
    ret = volatile_offset > uint64_t(INT64_MAX >> 9) ? -EINVAL
                                                     : bdrv_pread(file, int64_t(volatile_offset << 9), 512, vol, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read volatile header from file '%s'", file->bs->filename.c_str());
        return ret;
    }
    ret = check_se_sparse_volatile_header(vol, errp);
    if (ret < 0) {
        return ret;
    }
    if (capacity > uint64_t(INT64_MAX / BDRV_SECTOR_SIZE) || grain_dir_offset > uint64_t(INT64_MAX >> 9) ||
        grain_dir_size > uint64_t(INT64_MAX / 64)) {
        error_set_msg(errp, "Invalid header, image may be corrupt");
        return -EINVAL;
    }
    VmdkExtent* extent;
    // Sizes are given in sectors, and a sector holds 64 entries of eight bytes. A directory of 2
    // sectors has 128 entries, and a grain table of 64 sectors has 4096, covering 4096 * 8 = 32768
    // sectors or 16 MiB. No backup directory is passed on.
    ret = vmdk_add_extent(bs, file, false, int64_t(capacity), int64_t(grain_dir_offset << 9), 0,
                          int64_t(grain_dir_size * 64), uint32_t(grain_table_size * 64), grain_size, &extent, errp);
    if (ret < 0) {
        return ret;
    }
    // These fields must be set before vmdk_init_tables. With the default entry size of four it
    // would load only half of the directory. The two offsets stay in sectors, unlike
    // l1_table_offset, which is in bytes.
    extent->sesparse = true;
    extent->sesparse_l2_tables_offset = grain_tables_offset;
    extent->sesparse_clusters_offset = grains_offset;
    extent->entry_size = 8;
    ret = vmdk_init_tables(bs, extent, errp);
    if (ret < 0) {
        vmdk_remove_last_extent(bs);
    }
    return ret;
}

// Picks the layout by the magic in the first four bytes of buf, which must hold at least that
// many; vmdk_read_desc ensures it. `file` is either the image's own file or that of an extent.
int vmdk_open_sparse(BlockNode* bs, BdrvChild* file, int flags, const char* buf, ZDict* options, Error** errp) {
    const uint32_t magic = load_be<uint32_t>(reinterpret_cast<const uint8_t*>(buf));
    if (magic == VMDK3_MAGIC) {
        return vmdk_open_vmfs_sparse(bs, file, errp);
    }
    if (magic == VMDK4_MAGIC) {
        return vmdk_open_vmdk4(bs, file, flags, options, errp);
    }
    error_set_msg(errp, "Image not in VMDK format");
    return -EINVAL;
}

// Goes through the whole descriptor line by line and adds an extent for each usable "RW" line, in
// the order of the text, which is also their order on the disk. On failure the extents added so
// far remain, and vmdk_open releases them.
int vmdk_parse_extents(const char* desc, BlockNode* bs, ZDict* options, Error** errp) {
    VmdkState* s = vmdk_state(bs);
    const char* p = desc;
    while (*p) {
        const char* eol = strchr(p, '\n');
        const size_t line_len = eol ? size_t(eol - p) : strlen(p);
        const std::string line(p, line_len);
        p = eol ? eol + 1 : p + line_len;

        // The buffers are one byte larger than the widths in the scan format: 10 and 511
        // characters plus the terminator.
        char access[11] = "";
        char type[11] = "";
        char fname[512] = "";
        int64_t sectors = 0;
        int64_t flat_offset = -1;
        // The line RW 4192256 SPARSE "disk-s001.vmdk" yields four matches, and a FLAT line with a
        // trailing offset yields five. The line was copied out on its own, so a scan cannot run on
        // into the next one.
        const int matches = sscanf(line.c_str(), "%10s %" SCNd64 " %10s \"%511[^\n\r\"]\" %" SCNd64, access, &sectors,
                                   type, fname, &flat_offset);
        // Ordinary descriptor lines such as "version=1" do not yield four fields and are passed
        // over here, so the caller can hand in the text unfiltered.
        if (matches < 4 || strcmp(access, "RW") != 0) {
            continue;
        }
        bool valid;
        // A FLAT line must state its offset, in sectors. The other types must not have one, and
        // VMFS starts at zero.
        if (!strcmp(type, "FLAT")) {
            // An offset whose bytes a 64-bit offset cannot hold would wrap to another place in the file.
            valid = matches == 5 && flat_offset >= 0 && flat_offset <= INT64_MAX / BDRV_SECTOR_SIZE;
        } else if (!strcmp(type, "VMFS")) {
            valid = matches == 4;
            flat_offset = 0;
        } else {
            valid = matches == 4;
        }
        if (!valid) {
            std::string shown = line;
            if (!shown.empty() && shown.back() == '\r') {
                shown.pop_back();
            }
            error_set_msg(errp, "Invalid extent line: %s", shown.c_str());
            return -EINVAL;
        }
        // Comes after the field count check, so a line of an unknown type with an extra number is
        // an error, while one with the right four fields is skipped.
        if (sectors <= 0 || (strcmp(type, "FLAT") && strcmp(type, "SPARSE") && strcmp(type, "VMFS") &&
                             strcmp(type, "VMFSSPARSE") && strcmp(type, "SESPARSE"))) {
            continue;
        }

        std::string extent_path;
        // Relative names are taken from the directory of the descriptor. If that directory cannot
        // be determined, the open fails, since the name would otherwise depend on the working
        // directory.
        if (path_is_absolute(fname)) {
            extent_path = fname;
        } else {
            LocalError err;
            const std::string dir = bdrv_dirname(bs, err.out());
            if (dir.empty()) {
                err.forward(errp);
                error_prefix(
                    errp, "Cannot use relative paths with VMDK descriptor file '%s': ", bs->file->bs->filename.c_str());
                return -EINVAL;
            }
            extent_path = dir + fname;
        }

        char key[32];
        // The option prefix counts extents already added, not lines read: the first usable line
        // gets "extents.0", and skipped lines use up no number.
        snprintf(key, sizeof(key), "extents.%d", int(s->extents.size()));
        // The file of a flat extent holds guest data alone. The other types keep their tables in
        // the same file and get the metadata role too.
        unsigned role = BDRV_CHILD_DATA;
        if (strcmp(type, "FLAT") && strcmp(type, "VMFS")) {
            role |= BDRV_CHILD_METADATA;
        }
        BdrvChild* extent_file =
            bdrv_open_child(extent_path.c_str(), options, key, bs, &child_of_node, role, false, errp);
        if (!extent_file) {
            return -EINVAL;
        }

        int ret;
        if (!strcmp(type, "FLAT") || !strcmp(type, "VMFS")) {
            VmdkExtent* extent;
            ret = vmdk_add_extent(bs, extent_file, true, sectors, 0, 0, 0, 0, 0, &extent, errp);
            if (ret == 0) {
                extent->flat_start_offset = flat_offset << 9;
            }
        } else if (!strcmp(type, "SPARSE") || !strcmp(type, "VMFSSPARSE")) {
            // The text is read for its magic, which tells the two sparse layouts apart. The type
            // word in the descriptor does not decide between them.
            auto buf = vmdk_read_desc(extent_file, 0, errp);
            ret = buf ? vmdk_open_sparse(bs, extent_file, bs->open_flags, buf.get(), options, errp) : -EINVAL;
        } else {
            ret = vmdk_open_se_sparse(bs, extent_file, errp);
        }
        // Releasing the child is enough here, because a failing opener has already taken its
        // extent off the list or never added one. No extent is left pointing at the released
        // child.
        if (ret < 0) {
            bdrv_unref_child(bs, extent_file);
            return ret;
        }
        // Each successful branch above has added exactly one extent, so the last one belongs to
        // this line. The type word is reported later by vmdk_get_specific_info.
        s->extents.back()->type = type;
    }
    return 0;
}

int vmdk_open_desc_file(BlockNode* bs, int, const char* buf, ZDict* options, Error** errp) {
    VmdkState* s = vmdk_state(bs);
    const char* name = strstr(buf, "createType");
    const char* end = buf + strlen(buf);
    // Skips the equals sign and the opening quote, so createType="vmfs" gives a value that starts
    // at the "v". The comparison with `end` covers a descriptor that stops right after the key,
    // where the skip would go past the terminator.
    const char* value = name ? name + strlen("createType") + 2 : nullptr;
    const char* quote = value && value < end ? strchr(value, '"') : nullptr;
    if (!quote || quote - value > 127) {
        error_set_msg(errp, "invalid VMDK image descriptor");
        return -EINVAL;
    }
    const std::string ct(value, size_t(quote - value));
    // "monolithicSparse" and "streamOptimized" are not in this list; vmdk_open_vmdk4 sets those
    // names itself for images with an embedded descriptor.
    if (ct != "monolithicFlat" && ct != "vmfs" && ct != "vmfsSparse" && ct != "seSparse" &&
        ct != "twoGbMaxExtentSparse" && ct != "twoGbMaxExtentFlat") {
        error_set_msg(errp, "Unsupported image type '%s'", ct.c_str());
        return -ENOTSUP;
    }
    s->create_type = ct;
    s->desc_offset = 0;
    return vmdk_parse_extents(buf, bs, options, errp);
}

// Each extent is dropped before its child is released, so no extent keeps a pointer to a released
// child. bs->file is left alone even if extents use it, as it belongs to the node.
void vmdk_free_extents(BlockNode* bs) {
    VmdkState* s = vmdk_state(bs);
    while (!s->extents.empty()) {
        BdrvChild* child = s->extents.back()->file;
        s->extents.pop_back();
        if (child && child != bs->file) {
            bdrv_unref_child(bs, child);
        }
    }
}

int vmdk_do_open(BlockNode* bs, ZDict* options, int flags, Error** errp) {
    VmdkState* s = vmdk_state(bs);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    auto buf = vmdk_read_desc(bs->file, 0, errp);
    if (!buf) {
        return -EINVAL;
    }
    // The first four bytes decide between a sparse image and a text descriptor. Anything without a
    // known magic is tried as text and fails there if it has no createType.
    const uint32_t magic = load_be<uint32_t>(reinterpret_cast<const uint8_t*>(buf.get()));
    if (magic == VMDK3_MAGIC || magic == VMDK4_MAGIC) {
        ret = vmdk_open_sparse(bs, bs->file, flags, buf.get(), options, errp);
        // Set after the extents are open, as a wrapped descriptor has gone through
        // vmdk_open_desc_file, which sets the offset to zero. Sector 1 is byte 512.
        s->desc_offset = 0x200;
    } else {
        // The descriptor itself holds no guest data.
        bs->file->role &= ~unsigned(BDRV_CHILD_DATA);
        // The changed role takes effect on the permissions held on the file only when they are
        // refreshed, and this is done before any extent is opened.
        ret = bdrv_refresh_perms(bs, errp);
        if (ret == 0) {
            ret = vmdk_open_desc_file(bs, flags, buf.get(), options, errp);
        }
    }
    if (ret < 0) {
        return ret;
    }

    // Read again from desc_offset because, for a sparse image, the text in `buf` starts at the
    // file header and not at the descriptor.
    std::unique_ptr<char[]> desc;
    ret = vmdk_read_desc_area(bs, &desc);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read from file");
        return ret;
    }
    if (const char* hint = strstr(desc.get(), "parentFileNameHint")) {
        // The name begins behind the equals sign and the opening quote, which a descriptor that ends with the
        // key lacks: its text is not read past its end.
        const char* after = hint + strlen("parentFileNameHint");
        const char* start = after + strnlen(after, 2);
        const char* close = start == after + 2 ? strchr(start, '"') : nullptr;
        if (!close || close - start >= 4096) {
            error_set_msg(errp, "Invalid parentFileNameHint in the descriptor");
            return -EINVAL;
        }
        // With parentFileNameHint="base.vmdk" the backing file becomes base.vmdk, opened as VMDK.
        // Without the key the backing fields are left as they were.
        bs->auto_backing_file.assign(start, size_t(close - start));
        bs->backing_file = bs->auto_backing_file;
        bs->backing_format = "vmdk";
    }

    // Both identifiers must be present, even in an image without a parent. parent_cid is what
    // vmdk_parent_cid_matches compares later.
    ret = vmdk_load_cid(bs, false, &s->cid);
    if (ret == 0) {
        ret = vmdk_load_cid(bs, true, &s->parent_cid);
    }
    if (ret < 0) {
        error_set_msg(errp, "Could not read the CID of the descriptor");
        return ret;
    }
    // The migration blocker is set up last, so none of the earlier failures has to remove it.
    return image_format_block_migration(bs, &s->migration_blocker, errp);
}

// Opening may fail after some extents were added, for example at the third line of a descriptor,
// so whatever is on the list is released here and vmdk_do_open can simply return.
int vmdk_open(VmdkState* s, ZDict* options, int flags, Error** errp) {
    BlockNode* bs = s->bs;
    const int ret = vmdk_do_open(bs, options, flags, errp);
    if (ret < 0) {
        vmdk_free_extents(bs);
    }
    return ret;
}

void vmdk_close(VmdkState* s) {
    BlockNode* bs = s->bs;
    vmdk_free_extents(bs);
    image_format_unblock_migration(&s->migration_blocker);
}

// Remembers, by extent index, which extents shared the image's own file when the reopen was
// prepared.
struct VmdkReopenState {
    std::vector<bool> extents_using_bs_file;
};

// A reopen may replace bs->file, after which a comparison with the new pointer could no longer
// tell which extents used the old one. The answer is therefore recorded beforehand.
int vmdk_reopen_prepare(BlockReopenState* state, BlockReopenQueue*, Error**) {
    assert(state != nullptr && "state != NULL");
    assert(state->bs != nullptr && "state->bs != NULL");
    assert(!state->opaque && "state->opaque == NULL");
    VmdkState* s = vmdk_state(state->bs);
    auto* rs = state->opaque.make<VmdkReopenState>();
    for (const auto& extent : s->extents) {
        rs->extents_using_bs_file.push_back(extent->file == state->bs->file);
    }
    return 0;
}

void vmdk_reopen_commit(BlockReopenState* state) {
    VmdkState* s = vmdk_state(state->bs);
    // Takes ownership of the record, so it is freed when this function ends and the reopen state
    // is left empty.
    std::unique_ptr<VmdkReopenState> rs = state->opaque.take<VmdkReopenState>();
    for (size_t i = 0; i < s->extents.size() && i < rs->extents_using_bs_file.size(); i++) {
        if (rs->extents_using_bs_file[i]) {
            s->extents[i]->file = state->bs->file;
        }
    }
}

void vmdk_reopen_abort(BlockReopenState* state) { state->opaque.reset(); }

// "backing" is written only if it was overridden. An override that removed the backing image is
// written as an explicit null, which differs from leaving the key out.
void vmdk_gather_child_options(VmdkState* s, ZDict* target, bool backing_overridden) {
    BlockNode* bs = s->bs;
    zdict_put_value(target, "file", bs->file->bs->full_open_options);
    if (backing_overridden) {
        if (bs->backing) {
            zdict_put_value(target, "backing", bs->backing->bs->full_open_options);
        } else {
            zdict_put_null(target, "backing");
        }
    }
}

// The alignment is the largest cluster among the sparse extents, in bytes: clusters of 128 and 16
// sectors give 65536. Flat extents are passed over, since their cluster is the whole extent.
void vmdk_refresh_limits(VmdkState* s, Error**) {
    BlockNode* bs = s->bs;
    for (const auto& extent : s->extents) {
        if (!extent->flat) {
            bs->bl.zeroes_alignment =
                std::max<uint32_t>(bs->bl.zeroes_alignment, uint32_t(extent->cluster_sectors << 9));
        }
    }
}

// Sparse extents never count against the answer; each flat extent depends on the file below it,
// and one that does not start out zeroed is enough for false.
bool vmdk_has_zero_init(VmdkState* s) {
    for (const auto& extent : s->extents) {
        if (extent->flat && !bdrv_has_zero_init(extent->file->bs)) {
            return false;
        }
    }
    return true;
}

// The image's own file is counted once at the start and skipped in the loop, as extents stored in
// it would add it again. Any file whose size cannot be determined makes the whole result that
// error.
int64_t vmdk_get_allocated_file_size(VmdkState* s) {
    BlockNode* bs = s->bs;
    int64_t total = bdrv_get_allocated_file_size(bs->file->bs);
    if (total < 0) {
        return total;
    }
    for (const auto& extent : s->extents) {
        if (extent->file == bs->file) {
            continue;
        }
        const int64_t r = bdrv_get_allocated_file_size(extent->file->bs);
        if (r < 0) {
            return r;
        }
        total += r;
    }
    return total;
}

// One answer has to describe the whole disk, so the extents must agree on being flat, on
// compression and, if sparse, on cluster size. A mix gives -ENOTSUP. With no extents, success is
// returned and bdi is left unchanged.
int vmdk_get_info(VmdkState* s, BlockDriverInfo* bdi) {
    if (s->extents.empty()) {
        return 0;
    }
    const VmdkExtent& first = *s->extents[0];
    for (const auto& extent : s->extents) {
        if (extent->flat != first.flat || extent->compressed != first.compressed ||
            (!first.flat && extent->cluster_sectors != first.cluster_sectors)) {
            return -ENOTSUP;
        }
    }
    bdi->needs_compressed_writes = first.compressed;
    if (!first.flat) {
        bdi->cluster_size = int32_t(first.cluster_bytes());
    }
    return 0;
}

std::unique_ptr<ImageInfoSpecific> vmdk_get_specific_info(VmdkState* s, Error**) {
    auto info = std::make_unique<ImageInfoSpecific>();
    info->type = ImageInfoSpecificKind::IMAGE_INFO_SPECIFIC_KIND_VMDK;
    ImageInfoSpecificVmdk vmdk;
    vmdk.create_type = s->create_type;
    vmdk.cid = s->cid;
    vmdk.parent_cid = s->parent_cid;
    for (const auto& extent : s->extents) {
        // The name is refreshed first so that the report does not show a stale one.
        bdrv_refresh_filename(extent->file->bs);
        ImageInfo ext;
        ext.filename = extent->file->bs->filename;
        ext.format = extent->type;
        ext.virtual_size = extent->sectors * BDRV_SECTOR_SIZE;
        if (!extent->flat) {
            ext.cluster_size = extent->cluster_bytes();
        }
        if (extent->compressed) {
            ext.compressed = true;
        }
        vmdk.extents.push_back(std::move(ext));
    }
    info->u = std::move(vmdk);
    return info;
}

}  // namespace

// A const object at namespace scope has internal linkage in C++. This declaration gives it
// external linkage, so other source files can refer to the driver.
extern const BlockDriver bdrv_vmdk;
// The functions wrapped in hook take the VmdkState, while the reopen functions and the probe are
// entered directly with the signatures they have.
const BlockDriver bdrv_vmdk{
    .format_name = "vmdk",
    .state_new = driver_state_new<VmdkState>,
    .state_delete = driver_state_delete<VmdkState>,
    .is_format = true,
    .supports_backing = true,
    .create_opts = &vmdk_create_opts,
    .bdrv_reopen_prepare = vmdk_reopen_prepare,
    .bdrv_reopen_commit = vmdk_reopen_commit,
    .bdrv_reopen_abort = vmdk_reopen_abort,
    .bdrv_open = hook<vmdk_open>,
    .bdrv_close = hook<vmdk_close>,
    .bdrv_co_create = vmdk_co_create,
    .bdrv_co_create_opts = vmdk_co_create_opts,
    .bdrv_gather_child_options = hook<vmdk_gather_child_options>,
    .bdrv_refresh_limits = hook<vmdk_refresh_limits>,
    .bdrv_has_zero_init = hook<vmdk_has_zero_init>,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = vmdk_probe,
    .bdrv_co_preadv = vmdk_co_preadv,
    .bdrv_co_pwritev = vmdk_co_pwritev,
    .bdrv_co_pwrite_zeroes = vmdk_co_pwrite_zeroes,
    .bdrv_co_block_status = vmdk_co_block_status,
    .bdrv_getlength = image_format_getlength,
    .bdrv_get_allocated_file_size = hook<vmdk_get_allocated_file_size>,
    .bdrv_co_pwritev_compressed = vmdk_co_pwritev_compressed,
    .bdrv_get_info = hook<vmdk_get_info>,
    .bdrv_get_specific_info = hook<vmdk_get_specific_info>,
    .bdrv_co_check = vmdk_co_check,
};

}  // namespace zova
