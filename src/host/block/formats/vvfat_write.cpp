// The virtual FAT driver's writes. The guest's sectors are stored in the write target; after every write the
// guest's FAT and directories are read back and checked, and when they form a consistent file system the
// differences become host operations: renames, new directories, rewritten or new files and deletions. The
// write target is then emptied, so that the in-memory image and the host directory again describe the disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "host/block/core/block.h"
#include "host/block/core/block_int.h"
#include "host/block/formats/vvfat.h"

namespace zova {
namespace vvfat {

// The flat buffer is wrapped in a single-element vector for the block layer. Offset and length are
// in bytes here, while vvfat_read counts sectors, so callers multiply by SECTOR. The pointer to
// the write target is used unchecked, so one must exist.
int vvfat_target_pread(VvfatState* s, int64_t offset, int64_t bytes, void* buf) {
    ZovaIovec ziov(buf, size_t(bytes));
    return bdrv_co_preadv(s->write_target, offset, bytes, &ziov, BdrvReqFlags(0));
}

int vvfat_target_pwrite(VvfatState* s, int64_t offset, int64_t bytes, const void* buf) {
    ZovaIovec ziov(buf, size_t(bytes));
    return bdrv_co_pwritev(s->write_target, offset, bytes, &ziov, BdrvReqFlags(0));
}

namespace {

constexpr unsigned ENTRIES_PER_SECTOR = SECTOR / 32;
constexpr size_t PATH_MAX_LEN = 4096;

// The whole attribute byte is compared, because 0x0f also contains the read-only bit: a mask test
// would mistake long-name pieces for read-only files.
bool is_long_name(const FatDirEntry* e) { return e->attributes == ATTR_LONG_NAME; }
bool is_volume_label(const FatDirEntry* e) { return e->attributes == ATTR_VOLUME; }
// 0xe5 marks a deleted entry and 0 one that was not used. Zero-filled slots, such as those
// shift_directory opens, therefore count as free.
bool is_free(const FatDirEntry* e) { return e->name[0] == 0xe5 || e->name[0] == 0; }
bool is_short_name(const FatDirEntry* e) { return !is_volume_label(e) && !is_long_name(e) && !is_free(e); }
bool is_directory(const FatDirEntry* e) { return is_short_name(e) && (e->attributes & ATTR_DIRECTORY); }
bool is_dot(const FatDirEntry* e) { return is_short_name(e) && e->name[0] == '.'; }
bool is_file(const FatDirEntry* e) { return is_short_name(e) && !(e->attributes & ATTR_DIRECTORY); }

// The start cluster is split over two 16-bit fields. With begin_hi 1 and begin 2 the result is
// 0x10002. A result of 0 means that no cluster is assigned.
uint32_t begin_of_direntry(const FatDirEntry* e) { return uint32_t(e->begin) | uint32_t(e->begin_hi) << 16; }

// Cluster 0 starts at the root directory, so no bias of two is subtracted. With 16 sectors per
// cluster, cluster 3 starts 48 sectors after offset_to_root_dir.
int64_t cluster2sector(const VvfatState* s, int64_t cluster) {
    return int64_t(s->offset_to_root_dir) + int64_t(s->sectors_per_cluster) * cluster;
}

/// The cluster of a sector; negative for the sectors before the first cluster.
int64_t sector2cluster_signed(const VvfatState* s, int64_t sector) {
    const int64_t rel = sector - int64_t(s->offset_to_root_dir);
    const int64_t per = s->sectors_per_cluster;
    // Division in C++ truncates toward zero, which would put the sectors just before the root
    // directory into cluster 0. Rounding down avoids that: with 16 sectors per cluster, rel -1 and
    // -16 both give -1, and -17 gives -2.
    return rel >= 0 ? rel / per : -((-rel + per - 1) / per);
}

std::string get_basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// There is no bounds check here; modified_fat_get makes one before it calls.
uint32_t fat_entry(const VvfatState* s, const uint8_t* fat, uint32_t cluster) {
    if (s->fat_type == 32) {
        // The top four bits of a FAT32 entry are reserved and are not part of the cluster number.
        return load_le<uint32_t>(fat + size_t(cluster) * 4) & 0x0fffffff;
    }
    if (s->fat_type == 16) {
        return load_le<uint16_t>(fat + size_t(cluster) * 2);
    }
    // Two 12-bit entries share three bytes. Cluster 4 starts at byte 6 and takes the low 12 bits
    // of the 16-bit load; cluster 5 starts at byte 7 and takes the high 12 bits.
    const uint16_t x = load_le<uint16_t>(fat + size_t(cluster) * 3 / 2);
    return (cluster & 1) ? x >> 4 : x & 0x0fff;
}

/// The guest's FAT value of a cluster.
uint32_t modified_fat_get(const VvfatState* s, uint32_t cluster) {
    // The root directory's clusters form an implied consecutive chain that is not looked up in the
    // guest's FAT. If last_cluster_of_root_directory is 2, cluster 0 leads to 1 and cluster 1 ends
    // the chain.
    if (cluster < s->last_cluster_of_root_directory) {
        return cluster + 1 == s->last_cluster_of_root_directory ? s->max_fat_value : cluster + 1;
    }
    // The factor is twice the entry size in bytes: 3 for FAT12, 4 for FAT16 and 8 for FAT32. The
    // extra 4 bytes cover the widest load, and a cluster too close to or past the end of the table
    // reads as the end of a chain.
    if (size_t(cluster) * (s->fat_type == 12 ? 3 : s->fat_type / 4) / 2 + 4 > s->fat2.size()) {
        return s->max_fat_value;
    }
    return fat_entry(s, s->fat2.data(), cluster);
}

// The eight highest values end a chain. With a max_fat_value of 0xffff these are 0xfff8 to 0xffff.
bool fat_eof(const VvfatState* s, uint32_t value) { return value > s->max_fat_value - 8; }

// ---- Mappings ----

int mapping_index(const VvfatState* s, const VvfatMapping* m) { return int(m - s->mapping.data()); }

// Mappings refer to one another by position in the vector, so an insertion or removal must
// renumber those references. The value -1, for "none", stays as it is because callers pass a
// `from` of at least 0. The parent index is touched only for directories.
void shift_mapping_indices(VvfatState* s, int from, int adjust) {
    for (VvfatMapping& m : s->mapping) {
        if (m.first_mapping_index >= from) {
            m.first_mapping_index += adjust;
        }
        if ((m.mode & MODE_DIRECTORY) && m.info.parent_mapping_index >= from) {
            m.info.parent_mapping_index += adjust;
        }
    }
}

/// A mapping for [begin, end), kept in order; one that holds `begin` is cut there.
VvfatMapping* insert_mapping(VvfatState* s, uint32_t begin, uint32_t end) {
    // The current mapping is remembered as an index because inserting into the vector can move its
    // elements. For the same reason, pointers that a caller obtained earlier must be looked up
    // again after this call.
    const int current = s->current_mapping ? mapping_index(s, s->current_mapping) : -1;
    size_t pos = 0;
    while (pos < s->mapping.size() && s->mapping[pos].begin < begin) {
        pos++;
    }
    // Only the front part of a cut mapping survives. Inserting [7, 8) into [5, 10) leaves [5, 7)
    // and [7, 8); clusters 8 and 9 then belong to no mapping until a caller extends one.
    if (pos > 0 && s->mapping[pos - 1].end > begin) {
        s->mapping[pos - 1].end = begin;
    }
    // A mapping that already starts here is reused and keeps its path, mode and indices; nothing
    // moves, so no renumbering is needed.
    if (pos < s->mapping.size() && s->mapping[pos].begin == begin) {
        VvfatMapping* m = &s->mapping[pos];
        m->end = end;
        return m;
    }
    shift_mapping_indices(s, int(pos), 1);
    VvfatMapping m;
    m.begin = begin;
    m.end = end;
    s->mapping.insert(s->mapping.begin() + ptrdiff_t(pos), std::move(m));
    if (current >= 0) {
        s->current_mapping = &s->mapping[size_t(current >= int(pos) ? current + 1 : current)];
    }
    return &s->mapping[pos];
}

// Closing the current file first matters when its own mapping goes away, since current_mapping
// would otherwise point at an erased element. For any other current mapping the pointer is rebuilt
// from its index after the erase.
void remove_mapping(VvfatState* s, int index) {
    int current = s->current_mapping ? mapping_index(s, s->current_mapping) : -1;
    if (current == index) {
        vvfat_close_current_file(s);
        current = -1;
    }
    s->mapping.erase(s->mapping.begin() + index);
    shift_mapping_indices(s, index + 1, -1);
    if (current >= 0) {
        s->current_mapping = &s->mapping[size_t(current > index ? current - 1 : current)];
    }
}

/// Directory entries [index, index + count) are inserted (count > 0) or removed (count < 0).
void shift_directory(VvfatState* s, unsigned index, int count) {
    VvfatArray& d = s->directory;
    if (count > 0) {
        // ensure_allocated takes the index of the last entry needed and may reallocate, so the
        // base pointer is fetched after it.
        d.ensure_allocated(d.next + unsigned(count) - 1);
        uint8_t* base = d.pointer.data();
        memmove(base + size_t(index + unsigned(count)) * 32, base + size_t(index) * 32, size_t(d.next - index) * 32);
        // The opened gap is zeroed because memmove leaves old entries in it; zeroed slots count as
        // free.
        memset(base + size_t(index) * 32, 0, size_t(count) * 32);
        d.next += unsigned(count);
    } else if (count < 0) {
        const unsigned n = unsigned(-count);
        assert(index + n <= d.next);
        uint8_t* base = d.pointer.data();
        memmove(base + size_t(index) * 32, base + size_t(index + n) * 32, size_t(d.next - index - n) * 32);
        d.next -= n;
    }
    // Mappings point into the array in two ways: dir_index is the entry that names them,
    // first_dir_index the start of a directory's own entries. If a directory at 512 grows from 256
    // to 512 entries, the call is (768, 256), and what started at 768 now starts at 1024.
    for (VvfatMapping& m : s->mapping) {
        if (m.dir_index >= index) {
            m.dir_index = unsigned(int(m.dir_index) + count);
        }
        // mapping[0] is the root directory, whose entries stay at the start of the array.
        if ((m.mode & MODE_DIRECTORY) && m.info.first_dir_index >= index && &m != &s->mapping[0]) {
            m.info.first_dir_index = unsigned(int(m.info.first_dir_index) + count);
        }
    }
    // The current cluster may have pointed into the moved entries.
    s->current_cluster = -1;
}

// ---- Checking the guest's view ----

struct LongFileName {
    // UTF-16 units, 13 per directory entry. The pieces arrive last part first, so the buffer is
    // sized by the first piece seen and filled from the back.
    std::vector<uint16_t> name16;
    std::string name;  ///< UTF-8 once complete.
    // 0x100 does not fit in the on-disk checksum byte, so it serves as "no long name pending".
    int checksum = 0x100;
    // Counted in UTF-16 units for a long name, but in bytes after parse_short_name has filled in
    // the name.
    int len = 0;
    // Counts down with each piece; 1 means that the name is complete.
    int sequence_number = 0;
};

// Unpaired surrogates make the conversion fail rather than being replaced, so such a name makes
// the directory check fail too.
bool utf16_to_utf8(const uint16_t* in, size_t n, std::string* out) {
    out->clear();
    for (size_t i = 0; i < n; i++) {
        uint32_t cp = in[i];
        if (cp >= 0xd800 && cp < 0xdc00) {
            if (i + 1 >= n || in[i + 1] < 0xdc00 || in[i + 1] >= 0xe000) {
                return false;
            }
            // A surrogate pair becomes one code point: d83d de00 gives 0x10000 + 0xf400 + 0x200 =
            // 0x1f600, written as the four bytes f0 9f 98 80. The extra i++ skips the second half.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (in[i + 1] - 0xdc00);
            i++;
        } else if (cp >= 0xdc00 && cp < 0xe000) {
            return false;
        }
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xc0 | (cp >> 6)));
            out->push_back(char(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xe0 | (cp >> 12)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out->push_back(char(0x80 | (cp & 0x3f)));
        } else {
            out->push_back(char(0xf0 | (cp >> 18)));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3f)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out->push_back(char(0x80 | (cp & 0x3f)));
        }
    }
    return true;
}

/// 0, or negative for an entry that does not continue the pending name.
int parse_long_name(LongFileName* lfn, const FatDirEntry* entry) {
    const auto* p = reinterpret_cast<const uint8_t*>(entry);
    // Bit 0x40 marks the first piece stored, which holds the end of the name; the low six bits
    // give the number of pieces. A first byte of 0x43 announces three pieces, reserves 39 units,
    // and must be followed by 2 and then 1. A pending name is discarded here.
    if (p[0] & 0x40) {
        lfn->sequence_number = p[0] & 0x3f;
        if (lfn->sequence_number == 0) {
            return -1;
        }
        lfn->checksum = p[13];
        lfn->name16.assign(size_t(lfn->sequence_number) * 13, 0);
        lfn->len = 0;
    } else if (lfn->checksum == 0x100 || (p[0] & 0x3f) != --lfn->sequence_number || lfn->sequence_number <= 0) {
        // A piece without a start, or one out of sequence. The counter has already been
        // decremented by the test, so the pending name cannot be resumed after this; the caller
        // gives up on the whole check.
        return -1;
    } else if (p[13] != lfn->checksum) {
        // Each piece of a name repeats the checksum of the short entry it belongs to.
        return -2;
    }
    // The type byte and the two bytes of the cluster field are zero in a long-name entry.
    if (p[12] || p[26] || p[27]) {
        return -3;
    }
    // Piece 3 fills units 26 to 38 and piece 1 fills units 0 to 12.
    const size_t offset = 13 * size_t(lfn->sequence_number - 1);
    int i = 0;
    for (; i < 13; i++) {
        // The 13 characters lie in three groups: five from byte 1, six from byte 14 and two from
        // byte 28. The bytes between them hold the attributes, type, checksum and cluster fields.
        const int pos = i < 5 ? 1 + 2 * i : i < 11 ? 14 + 2 * (i - 5) : 28 + 2 * (i - 11);
        const uint16_t c = uint16_t(p[pos] | p[pos + 1] << 8);
        if (!c) {
            break;
        }
        lfn->name16[offset + size_t(i)] = c;
    }
    // Only the piece with the end of the name can be partly filled, so the length is settled
    // there. A first byte of 0x42 with four characters gives 13 + 4 = 17.
    if (p[0] & 0x40) {
        lfn->len = int(offset) + i;
    }
    // Piece 1 is stored last, so all units are present and surrogate pairs that straddle two
    // pieces can be joined.
    if (lfn->sequence_number == 1) {
        if (!utf16_to_utf8(lfn->name16.data(), size_t(lfn->len), &lfn->name)) {
            return -4;
        }
    }
    return 0;
}

/// The 8.3 name of a short entry: 0, -1 for a bad base name, -2 for a bad extension.
int parse_short_name(const VvfatState* s, LongFileName* lfn, const FatDirEntry* entry) {
    std::string name;
    int len = 8;
    // Base name and extension are padded with spaces at the end; spaces inside them are kept for
    // the character check.
    while (len > 0 && entry->name[len - 1] == ' ') {
        len--;
    }
    for (int j = 0; j < len; j++) {
        uint8_t c = entry->name[j];
        // A name that really starts with 0xe5 is stored with 0x05, because 0xe5 in that position
        // marks a deleted entry.
        if (j == 0 && c == 0x05) {
            name.push_back(char(0xe5));
            continue;
        }
        // A byte that to_valid_short_char would change is not legal in a short name.
        if (c != to_valid_short_char(c)) {
            return -1;
        }
        name.push_back(char(s->downcase_short_names ? tolower(c) : c));
    }
    int ext = 3;
    while (ext > 0 && entry->name[8 + ext - 1] == ' ') {
        ext--;
    }
    // The dot is not stored on disk and is added only when there is an extension: "MAKEFILE" stays
    // without one, while "HELLO" with "C" becomes "hello.c" if downcase_short_names is set.
    if (ext > 0) {
        name.push_back('.');
        for (int j = 0; j < ext; j++) {
            const uint8_t c = entry->name[8 + j];
            if (c != to_valid_short_char(c)) {
                return -2;
            }
            name.push_back(char(s->downcase_short_names ? tolower(c) : c));
        }
    }
    lfn->name = name;
    lfn->len = int(name.size());
    lfn->checksum = 0x100;
    return 0;
}

// The name becomes one component of a host path. "/" is absent from the permitted characters and
// "." and ".." are refused, so it cannot name another directory. Bytes above 127 pass, because
// long names arrive here as UTF-8.
bool valid_filename(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (unsigned char c : name) {
        if (!isalnum(c) && c <= 127 && !strchr(" $%'-_@~`!(){}^#&.+,;=[]", c)) {
            return false;
        }
    }
    return true;
}

// The meaning of `a` depends on the action: the directory entry's index for a write-out, the first
// cluster otherwise. `b` is the byte offset at which a write-out starts. The list keeps the order
// of discovery, with a directory ahead of its contents, and handle_renames_and_mkdirs relies on
// that.
void schedule(VvfatState* s, VvfatAction action, const std::string& path, uint32_t a, uint32_t b = 0) {
    VvfatCommit c;
    c.action = action;
    c.path = path;
    switch (action) {
    case ACTION_RENAME: c.param.rename.cluster = a; break;
    case ACTION_WRITEOUT:
        c.param.writeout.dir_index = int(a);
        c.param.writeout.modified_offset = b;
        break;
    case ACTION_NEW_FILE: c.param.new_file.first_cluster = a; break;
    case ACTION_MKDIR: c.param.mkdir.cluster = a; break;
    }
    s->commits.push_back(std::move(c));
}

/// Whether any sector of the cluster is in the write target; an error counts as written.
bool cluster_was_modified(VvfatState* s, uint32_t cluster) {
    const int64_t first = cluster2sector(s, cluster);
    // Sectors are asked about singly, because the guest may have written just part of a cluster.
    for (uint32_t i = 0; i < s->sectors_per_cluster; i++) {
        int64_t n = 0;
        if (bdrv_is_allocated(s->write_target->bs, (first + i) * SECTOR, SECTOR, &n) != 0) {
            return true;
        }
    }
    return false;
}

/// The clusters of a file's chain; 0 when one is used twice, -1 for a broken chain, -2 for a failed copy.
int get_cluster_count_for_direntry(VvfatState* s, const FatDirEntry* entry, const std::string& path) {
    // Besides counting, the walk marks the chain's clusters in used_clusters and schedules the
    // rename, write-out or new file that the entry calls for.
    vvfat_close_current_file(s);
    uint32_t cluster = begin_of_direntry(entry);
    // An empty file has no chain. The count of 0 matches a size of 0 in the caller's comparison.
    if (cluster == 0) {
        return 0;
    }
    const std::string basename = get_basename(path);
    if (s->write_target) {
        VvfatMapping* m = find_mapping_for_cluster(s, cluster);
        if (m) {
            if (!(m->mode & MODE_NORMAL) || m->begin != cluster) {
                // A file entry pointing into a directory or into the middle of another file.
                return -1;
            }
            // is_consistent has marked the first run of each mapping as deleted; reaching the file
            // through an entry takes that mark away. What keeps it is removed by handle_deletes.
            m->mode &= ~MODE_DELETED;
            if (get_basename(m->path) != basename) {
                schedule(s, ACTION_RENAME, path, cluster);
            }
        } else {
            // No host file covers the first cluster, so the file is new to the host.
            schedule(s, ACTION_NEW_FILE, path, cluster);
        }
    }
    bool copy_it = false;
    bool was_modified = false;
    uint32_t offset = 0;
    int count = 0;
    std::vector<uint8_t> sector(SECTOR);
    for (;;) {
        if (s->write_target) {
            if (!copy_it && cluster_was_modified(s, cluster)) {
                VvfatMapping* m = find_mapping_for_cluster(s, cluster);
                if (m && !(m->mode & MODE_DIRECTORY)) {
                    if (offset == 0 && get_basename(m->path) != basename) {
                        copy_it = true;
                    }
                    // One write-out per file is enough, since commit_one_file rewrites from the
                    // given offset to the end. With clusters of 8192 bytes and the first change in
                    // the third cluster, the offset is 16384.
                    if (!was_modified && is_file(entry)) {
                        was_modified = true;
                        schedule(s, ACTION_WRITEOUT, std::string(), m->dir_index, offset);
                    }
                }
            }
            if (copy_it) {
                // The data must survive the host file's rename: keep every sector in the write target.
                const int64_t first = cluster2sector(s, cluster);
                vvfat_close_current_file(s);
                for (uint32_t i = 0; i < s->sectors_per_cluster; i++) {
                    int64_t n = 0;
                    // The answer has three cases: negative for an error, 0 for a sector that must
                    // be copied, positive for one already in the write target, which must not be
                    // overwritten.
                    const int allocated = bdrv_is_allocated(s->write_target->bs, (first + i) * SECTOR, SECTOR, &n);
                    if (allocated < 0) {
                        return -1;
                    }
                    if (!allocated) {
                        if (vvfat_read(s->bs, first + i, sector.data(), 1)) {
                            return -1;
                        }
                        if (vvfat_target_pwrite(s, (first + i) * SECTOR, SECTOR, sector.data()) < 0) {
                            return -2;
                        }
                    }
                }
            }
        }
        count++;
        // Both a chain that loops and a cluster claimed by two entries end here. As each pass
        // marks a new cluster, the walk is bounded by the size of used_clusters.
        if (cluster >= s->used_clusters.size() || (s->used_clusters[cluster] & USED_ANY)) {
            return 0;
        }
        s->used_clusters[cluster] |= USED_FILE;
        const uint32_t next = modified_fat_get(s, cluster);
        if (fat_eof(s, next)) {
            return count;
        }
        // 0 is a free cluster and 1 is reserved, so neither can continue a chain. The upper bound
        // rejects the reserved values below the end marks: with a max_fat_value of 0xffff these
        // are 0xfff0 to 0xfff7.
        if (next < 2 || next > s->max_fat_value - 16) {
            return -1;
        }
        offset += s->cluster_size;
        cluster = next;
    }
}

/// The clusters of a directory and everything below it; 0 on failure.
int check_directory_consistency(VvfatState* s, uint32_t cluster_num, const std::string& path) {
    // The recursive call is made only after the child's length has been checked below, which keeps
    // this assertion true for subdirectories.
    assert(path.size() < PATH_MAX_LEN);
    const std::string path2 = path + "/";
    LongFileName lfn;
    VvfatMapping* m = find_mapping_for_cluster(s, cluster_num);
    if (m) {
        if (!(m->mode & MODE_DIRECTORY) || m->begin != cluster_num) {
            // A directory entry pointing into a file or into the middle of a directory.
            return 0;
        }
        // The directory was reached, so it is not one the guest deleted.
        m->mode &= ~MODE_DELETED;
        if (get_basename(m->path) != get_basename(path)) {
            schedule(s, ACTION_RENAME, path, cluster_num);
        }
    } else {
        // Scheduled before the entries are read, so that the directory exists on the host before
        // anything inside it is created.
        schedule(s, ACTION_MKDIR, path, cluster_num);
    }
    // Each level of the recursion has its own buffer and pending name, because the loop goes on
    // reading entries after a subdirectory has been checked. The pending name lives outside the
    // cluster loop, so a long name may continue in the directory's next cluster.
    std::vector<uint8_t> cluster(s->cluster_size);
    int ret = 0;
    do {
        ret++;
        // A subdirectory entry that points back to an ancestor is caught here, since the
        // ancestor's clusters are marked before its entries are visited. That ends the recursion.
        if (cluster_num >= s->used_clusters.size() || (s->used_clusters[cluster_num] & USED_ANY)) {
            fprintf(stderr, "cluster %d used more than once\n", int(cluster_num));
            return 0;
        }
        s->used_clusters[cluster_num] |= USED_DIRECTORY;
        if (vvfat_read(s->bs, cluster2sector(s, cluster_num), cluster.data(), int(s->sectors_per_cluster))) {
            fprintf(stderr, "Error fetching direntries\n");
            return 0;
        }
        const auto* entries = reinterpret_cast<const FatDirEntry*>(cluster.data());
        for (unsigned i = 0; i < ENTRIES_PER_SECTOR * s->sectors_per_cluster; i++) {
            const FatDirEntry* entry = &entries[i];
            if (is_volume_label(entry) || is_dot(entry) || is_free(entry)) {
                continue;
            }
            if (is_long_name(entry)) {
                if (parse_long_name(&lfn, entry) < 0) {
                    fprintf(stderr, "Error in long name\n");
                    return 0;
                }
                continue;
            }
            // The long name counts only if one is pending, its checksum matches this short entry,
            // and its last piece was seen. Otherwise it is a leftover, and the 8.3 name is used.
            if (lfn.checksum == 0x100 || fat_chksum(entry) != lfn.checksum || lfn.sequence_number != 1) {
                const int r = parse_short_name(s, &lfn, entry);
                if (r < 0) {
                    fprintf(stderr, "Error in short name (%d)\n", r);
                    return 0;
                }
                if (lfn.name == "." || lfn.name == "..") {
                    continue;
                }
            }
            // The pending name is used up; without the reset it could be offered to the next short
            // entry.
            lfn.checksum = 0x100;
            lfn.sequence_number = 0;
            const std::string name = lfn.name;
            if (!valid_filename(name)) {
                fprintf(stderr, "Invalid file name\n");
                return 0;
            }
            if (path.size() + 1 + name.size() >= PATH_MAX_LEN) {
                fprintf(stderr, "Name too long: %s/%s\n", path.c_str(), name.c_str());
                return 0;
            }
            const std::string child = path2 + name;
            if (is_directory(entry)) {
                // Cluster 0 is the root directory and cannot be a subdirectory's start.
                if (begin_of_direntry(entry) == 0) {
                    return 0;
                }
                const int r = check_directory_consistency(s, begin_of_direntry(entry), child);
                if (r == 0) {
                    return 0;
                }
                ret += r;
            }
            if (is_file(entry)) {
                const int r = get_cluster_count_for_direntry(s, entry, child);
                // The chain must be exactly as long as the size requires. With 8192-byte clusters
                // a size of 10000 needs 2 and a size of 0 needs none. The sum is 64-bit because a
                // size near 4 GiB would overflow 32 bits when rounded up.
                if (r < 0 || uint64_t(r) != (uint64_t(entry->size) + s->cluster_size - 1) / s->cluster_size) {
                    return 0;
                }
                ret += r;
            }
        }
        // The next number needs no range check here, as the top of the loop makes one. A free
        // entry yields 0, which the root directory has already marked as used, so a broken chain
        // fails there.
        cluster_num = modified_fat_get(s, cluster_num);
    } while (!fat_eof(s, cluster_num));
    return ret;
}

/// The number of clusters in use when the guest's view is a consistent file system, else 0.
int is_consistent(VvfatState* s) {
    // The guest writes FAT, directories and data in separate requests, so most intermediate states
    // fail this check. It rebuilds the plan in `commits` and the deletion marks from scratch, and
    // changes nothing on the host.
    vvfat_close_current_file(s);
    s->fat2.assign(size_t(s->sectors_per_fat) * SECTOR, 0);
    for (uint32_t i = 0; i < s->sectors_per_fat; i++) {
        if (vvfat_read(s->bs, int64_t(s->offset_to_fat) + i, s->fat2.data() + size_t(i) * SECTOR, 1)) {
            fprintf(stderr, "Could not copy fat\n");
            return 0;
        }
    }
    for (uint8_t& used : s->used_clusters) {
        // USED_ALLOCATED stays set, because it records writes since the last commit and not the
        // result of a check.
        used &= uint8_t(~USED_ANY);
    }
    s->commits.clear();
    if (s->write_target) {
        for (VvfatMapping& m : s->mapping) {
            // Only first runs carry the deletion mark; the continuation runs of a file or
            // directory are removed together with its first run.
            if (m.first_mapping_index < 0) {
                m.mode |= MODE_DELETED;
            }
        }
    }
    // Cluster 0 is the root directory, and s->path is the host directory that stands for it.
    const int used = check_directory_consistency(s, 0, s->path);
    if (used <= 0) {
        return 0;
    }
    // The count starts with the root directory's clusters, which the walk has counted but the loop
    // below skips.
    int check = int(s->last_cluster_of_root_directory);
    for (uint32_t i = s->last_cluster_of_root_directory; i < s->cluster_count && i < s->used_clusters.size(); i++) {
        if (modified_fat_get(s, i)) {
            // Allocated in the FAT, but reachable from no entry (perhaps only written so far).
            if (!s->used_clusters[i] || s->used_clusters[i] == USED_ALLOCATED) {
                return 0;
            }
            check++;
        }
    }
    // Both counts must agree: the clusters reached through entries and those allocated in the FAT.
    // A root directory of 2 clusters and one file of 3 give 5 on each side.
    return check == used ? used : 0;
}

// ---- Committing ----

/// Makes the chain from `first_cluster` the runs of the file or directory named by `dir_index`.
int commit_mappings(VvfatState* s, uint32_t first_cluster, unsigned dir_index) {
    // A mapping must already begin at the chain's first cluster; handle_renames_and_mkdirs and
    // handle_commits insert one for new directories and files.
    VvfatMapping* m = find_mapping_for_cluster(s, first_cluster);
    if (!m || m->begin != first_cluster) {
        return -1;
    }
    m->first_mapping_index = -1;
    m->dir_index = dir_index;
    // Index 0 stands for the root directory, which has no entry of its own.
    m->mode = (dir_index == 0 || is_directory(s->entry(dir_index))) ? MODE_DIRECTORY : MODE_NORMAL;
    int index = mapping_index(s, m);
    const int first_index = index;
    uint32_t cluster = first_cluster;
    for (;;) {
        uint32_t c = cluster;
        uint32_t c1 = modified_fat_get(s, c);
        // Collects the longest consecutive run. For the chain 5, 6, 7, 12 it stops with c at 7 and
        // c1 at 12; after the increment the mapping becomes [5, 8), and 12 starts the next one.
        while (c1 == c + 1) {
            c = c1;
            c1 = modified_fat_get(s, c);
        }
        c++;
        m = &s->mapping[size_t(index)];
        if (c > m->end) {
            // A run that grew may cover clusters of later mappings. These are removed to keep the
            // mappings sorted and free of overlap, and the pointer is fetched again because the
            // erase moves elements.
            while (size_t(index + 1) < s->mapping.size() && s->mapping[size_t(index + 1)].begin < c) {
                remove_mapping(s, index + 1);
            }
            m = &s->mapping[size_t(index)];
        }
        m->end = c;
        if (fat_eof(s, c1)) {
            break;
        }
        if (c1 >= s->cluster_count) {
            return -1;
        }
        VvfatMapping* next = find_mapping_for_cluster(s, c1);
        if (!next || next->begin != c1) {
            // The end is provisional: the next pass of the loop finds the run's true length and
            // sets it.
            next = insert_mapping(s, c1, c1 + 1);
        }
        const int next_index = mapping_index(s, next);
        m = &s->mapping[size_t(index >= next_index ? index + 1 : index)];
        if (index >= next_index) {
            index++;
        }
        const int run_first = first_index >= next_index ? first_index + 1 : first_index;
        next->dir_index = m->dir_index;
        next->path = m->path;
        next->mode = m->mode & ~MODE_DELETED;
        next->read_only = m->read_only;
        next->first_mapping_index = run_first;
        if (m->mode & MODE_DIRECTORY) {
            next->info.parent_mapping_index = m->info.parent_mapping_index;
            // A continuation run starts where the previous one stops in the directory array. With
            // 16 sectors per cluster each cluster holds 256 entries, so after a run of two
            // clusters it starts 512 entries further on.
            next->info.first_dir_index =
                m->info.first_dir_index + ENTRIES_PER_SECTOR * s->sectors_per_cluster * (m->end - m->begin);
        } else {
            // After a run of 3 clusters of 8192 bytes, the next run starts 24576 bytes further
            // into the host file.
            next->info.file_offset = m->info.file_offset + uint64_t(m->end - m->begin) * s->cluster_size;
        }
        index = next_index;
        cluster = c1;
    }
    return 0;
}

/// The number of directory-array clusters the directory held before this commit.
unsigned old_directory_clusters(VvfatState* s, const VvfatMapping* dir) {
    // A directory's entries are contiguous in the array and reach up to the next directory's first
    // entry, or to the end of the array. With 256 entries per cluster, a directory at 256 followed
    // by one at 768 held 2 clusters.
    unsigned end = s->directory.next;
    for (const VvfatMapping& m : s->mapping) {
        if ((m.mode & MODE_DIRECTORY) && &m != dir && m.first_mapping_index < 0 &&
            m.info.first_dir_index > dir->info.first_dir_index && m.info.first_dir_index < end) {
            end = m.info.first_dir_index;
        }
    }
    const unsigned per = ENTRIES_PER_SECTOR * s->sectors_per_cluster;
    return (end - dir->info.first_dir_index) / per;
}

/// Reads the guest's entries of a directory into the directory array and recurses into its subdirectories.
int commit_direntries(VvfatState* s, unsigned dir_index, int parent_mapping_index) {
    const uint32_t first_cluster = dir_index == 0 ? 0 : begin_of_direntry(s->entry(dir_index));
    VvfatMapping* m = find_mapping_for_cluster(s, first_cluster);
    // New directories have their mapping by now, because handle_renames_and_mkdirs runs before
    // this.
    if (!m || m->begin != first_cluster || !(m->mode & MODE_DIRECTORY)) {
        return -1;
    }
    m->info.parent_mapping_index = parent_mapping_index;
    const unsigned per = ENTRIES_PER_SECTOR * s->sectors_per_cluster;
    const unsigned old_count = old_directory_clusters(s, m);
    std::vector<uint32_t> chain;
    for (uint32_t c = first_cluster; !fat_eof(s, c); c = modified_fat_get(s, c)) {
        // A chain longer than the number of clusters must contain a loop, so the collection ends.
        if (c >= s->cluster_count || chain.size() > s->cluster_count) {
            return -2;
        }
        chain.push_back(c);
    }
    const unsigned new_count = unsigned(chain.size());
    const unsigned first_dir_index = m->info.first_dir_index;
    if (new_count > old_count) {
        // The space is added or removed at the end of the directory's old range, so its own first
        // entry stays in place and only what lies behind it moves.
        shift_directory(s, first_dir_index + old_count * per, int((new_count - old_count) * per));
    } else if (new_count < old_count) {
        shift_directory(s, first_dir_index + new_count * per, -int((old_count - new_count) * per));
    }
    std::vector<uint8_t> buffer(s->cluster_size);
    for (unsigned k = 0; k < new_count; k++) {
        if (vvfat_read(s->bs, cluster2sector(s, chain[k]), buffer.data(), int(s->sectors_per_cluster))) {
            return -3;
        }
        memcpy(s->directory.get(first_dir_index + k * per), buffer.data(), s->cluster_size);
    }
    int ret = commit_mappings(s, first_cluster, dir_index);
    if (ret) {
        return ret;
    }
    // commit_mappings may have inserted or removed mappings, so the earlier pointer can no longer
    // be used.
    m = find_mapping_for_cluster(s, first_cluster);
    const int this_index = mapping_index(s, m);
    for (unsigned i = 0; i < new_count * per; i++) {
        // The entry is looked up again on each pass, because a recursive call may resize the
        // directory array and move it.
        const FatDirEntry* entry = s->entry(first_dir_index + i);
        // Following "." would lead back into this same directory without end.
        if (is_directory(entry) && !is_dot(entry)) {
            ret = commit_direntries(s, first_dir_index + i, this_index);
            if (ret) {
                return ret;
            }
        }
    }
    return 0;
}

/// Writes a file's data from `offset` to its end into the host file and updates its mappings.
int commit_one_file(VvfatState* s, unsigned dir_index, uint32_t offset) {
    const FatDirEntry* entry = s->entry(dir_index);
    const uint32_t first = begin_of_direntry(entry);
    const uint32_t size = entry->size;
    // Offsets come from get_cluster_count_for_direntry, which advances by whole clusters, or are 0
    // for a new file.
    assert(offset % s->cluster_size == 0);
    VvfatMapping* m = find_mapping_for_cluster(s, first);
    if (!m) {
        return -1;
    }
    const std::string path = m->path;
    uint32_t cluster = first;
    // The chain is followed to the cluster that holds `offset`; with 8192-byte clusters an offset
    // of 16384 takes two steps.
    for (uint32_t i = 0; i < offset; i += s->cluster_size) {
        cluster = modified_fat_get(s, cluster);
    }
    // The file is created if needed but not truncated on opening, because the bytes before
    // `offset` are not written again.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        fprintf(stderr, "Could not open %s... (%s, %d)\n", path.c_str(), strerror(errno), errno);
        return fd;
    }
    if (lseek(fd, off_t(offset), SEEK_SET) != off_t(offset)) {
        ::close(fd);
        return -3;
    }
    std::vector<uint8_t> buffer(s->cluster_size);
    while (offset < size) {
        // The last piece may be partial. For a size of 10000 and an offset of 8192, rest is 1808,
        // so 4 sectors are read and 1808 bytes written.
        const uint32_t rest = std::min(s->cluster_size, size - offset);
        const int ret = vvfat_read(s->bs, cluster2sector(s, cluster), buffer.data(), int((rest + SECTOR - 1) / SECTOR));
        if (ret < 0) {
            ::close(fd);
            return ret;
        }
        // A short write counts as a failure too.
        if (write(fd, buffer.data(), rest) != ssize_t(rest)) {
            ::close(fd);
            return -2;
        }
        offset += rest;
        cluster = modified_fat_get(s, cluster);
    }
    // The loop only writes up to the size, so a file that became shorter still has its old tail
    // until it is cut here.
    if (ftruncate(fd, off_t(size))) {
        fprintf(stderr, "ftruncate(): %s\n", strerror(errno));
        ::close(fd);
        return -4;
    }
    ::close(fd);
    return first ? commit_mappings(s, first, dir_index) : 0;
}

// Finished renames and mkdirs are erased from the list, which leaves write-outs and new files for
// handle_commits. The index advances only past entries that stay.
int handle_renames_and_mkdirs(VvfatState* s) {
    for (size_t i = 0; i < s->commits.size();) {
        // This is a copy, since the element is erased further down while its fields are still in
        // use.
        const VvfatCommit commit = s->commits[i];
        if (commit.action == ACTION_RENAME) {
            VvfatMapping* m = find_mapping_for_cluster(s, commit.param.rename.cluster);
            if (!m) {
                return -1;
            }
            // The path is taken from the mapping at this moment. If a parent directory was renamed
            // earlier in the list, the mapping already has the new prefix, and the rename starts
            // from where the file now is.
            const std::string old_path = m->path;
            if (rename(old_path.c_str(), commit.path.c_str())) {
                return -2;
            }
            // Everything below a renamed directory moved with it: its recorded paths follow.
            const std::string prefix = old_path + "/";
            // The slash in the prefix keeps siblings apart: renaming "/d/a" to "/d/b" changes
            // "/d/a/x" to "/d/b/x" but leaves "/d/ab" alone. Continuation runs hold the same path
            // as the first run and match the equality test.
            for (VvfatMapping& other : s->mapping) {
                if (other.path == old_path) {
                    other.path = commit.path;
                } else if (other.path.compare(0, prefix.size(), prefix) == 0) {
                    other.path = commit.path + other.path.substr(old_path.size());
                }
            }
            s->commits.erase(s->commits.begin() + ptrdiff_t(i));
        } else if (commit.action == ACTION_MKDIR) {
            if (mkdir(commit.path.c_str(), 0755)) {
                return -5;
            }
            const uint32_t cluster = commit.param.mkdir.cluster;
            if (cluster >= s->cluster_count) {
                return -6;
            }
            // One cluster is enough for now; commit_direntries later follows the whole chain and
            // sets the runs.
            VvfatMapping* m = insert_mapping(s, cluster, cluster + 1);
            m->mode = MODE_DIRECTORY;
            m->read_only = false;
            m->path = commit.path;
            m->first_mapping_index = -1;
            const unsigned per = ENTRIES_PER_SECTOR * s->sectors_per_cluster;
            const unsigned first_dir_index = s->directory.next;
            s->directory.ensure_allocated(first_dir_index + per - 1);
            // Space past `next` is not necessarily zero, because shift_directory lowers `next`
            // without clearing what was there.
            memset(s->directory.pointer.data() + size_t(first_dir_index) * 32, 0, size_t(per) * 32);
            s->directory.next += per;
            m->info.first_dir_index = first_dir_index;
            const std::string parent = commit.path.substr(0, commit.path.rfind('/'));
            const int self = mapping_index(s, m);
            m->info.parent_mapping_index = -1;
            // The parent is found by path among first runs. It is there already if it is new as
            // well, because parents come first in the list.
            for (size_t j = 0; j < s->mapping.size(); j++) {
                if (int(j) != self && s->mapping[j].first_mapping_index < 0 && s->mapping[j].path == parent) {
                    s->mapping[size_t(self)].info.parent_mapping_index = int(j);
                    break;
                }
            }
            s->commits.erase(s->commits.begin() + ptrdiff_t(i));
        } else {
            i++;
        }
    }
    return 0;
}

// Runs after commit_direntries, so the entries looked up here are the guest's current ones. The
// first failure stops the loop and leaves the list uncleared.
int handle_commits(VvfatState* s) {
    int fail = 0;
    for (const VvfatCommit& commit : s->commits) {
        if (commit.action == ACTION_WRITEOUT) {
            const unsigned dir_index = unsigned(commit.param.writeout.dir_index);
            if (dir_index >= s->directory.next) {
                fail = -3;
                break;
            }
            const uint32_t begin = begin_of_direntry(s->entry(dir_index));
            VvfatMapping* m = find_mapping_for_cluster(s, begin);
            if (!m || m->begin != begin || commit_one_file(s, dir_index, commit.param.writeout.modified_offset)) {
                fail = -3;
                break;
            }
        } else if (commit.action == ACTION_NEW_FILE) {
            const uint32_t begin = commit.param.new_file.first_cluster;
            unsigned i = 0;
            // A new file's commit knows just its first cluster, so the entry that names it is
            // found by searching the directory array.
            for (; i < s->directory.next; i++) {
                const FatDirEntry* entry = s->entry(i);
                if (is_file(entry) && begin_of_direntry(entry) == begin) {
                    break;
                }
            }
            if (i >= s->directory.next || begin >= s->cluster_count) {
                fail = -6;
                break;
            }
            VvfatMapping* m = find_mapping_for_cluster(s, begin);
            if (!m || m->begin != begin) {
                m = insert_mapping(s, begin, begin + 1);
            }
            m->path = commit.path;
            m->read_only = false;
            m->mode = MODE_NORMAL;
            m->info.file_offset = 0;
            m->first_mapping_index = -1;
            m->dir_index = i;
            // Nothing of a new file is on the host yet, so it is written from the start.
            if (commit_one_file(s, i, 0)) {
                fail = -7;
                break;
            }
        }
    }
    if (!fail) {
        s->commits.clear();
    }
    return fail;
}

/// Whether a mapping other than `index` that is still in use names the same host path.
bool path_still_used(const VvfatState* s, size_t index) {
    // When the guest replaces a file by a new one of the same name on other clusters, the old
    // mapping is marked deleted but the host path now holds the new data. Unlinking it would
    // destroy what handle_commits has just written.
    for (size_t j = 0; j < s->mapping.size(); j++) {
        if (j != index && !(s->mapping[j].mode & MODE_DELETED) && s->mapping[j].first_mapping_index < 0 &&
            s->mapping[j].path == s->mapping[index].path) {
            return true;
        }
    }
    return false;
}

void remove_runs(VvfatState* s, int index) {
    // Counting down means that a removal does not shift the positions still to be visited. The
    // first run goes last, because its index is what identifies the others.
    for (int j = int(s->mapping.size()) - 1; j > index; j--) {
        if (s->mapping[size_t(j)].first_mapping_index == index) {
            remove_mapping(s, j);
        }
    }
    remove_mapping(s, index);
}

/// Removes from the host what the guest deleted; 0, or -1 when something could not be removed.
int handle_deletes(VvfatState* s) {
    bool deferred = true;
    bool deleted = true;
    int ret = 0;
    // A directory can be removed only once its contents are gone, so one that is not empty is put
    // off to another pass. The loop ends when nothing was put off or when a pass deleted nothing.
    while (deferred && deleted) {
        deferred = deleted = false;
        // Mapping 0, the root directory, is never a candidate.
        for (size_t i = 1; i < s->mapping.size(); i++) {
            VvfatMapping* m = &s->mapping[i];
            if (!(m->mode & MODE_DELETED) || m->first_mapping_index >= 0) {
                continue;
            }
            if (m->mode & MODE_DIRECTORY) {
                if (rmdir(m->path.c_str())) {
                    if (errno == ENOTEMPTY) {
                        deferred = true;
                        continue;
                    }
                    // A directory that no longer exists on the host counts as deleted, and its
                    // mapping still has to go.
                    if (errno != ENOENT) {
                        fprintf(stderr, "Error deleting\n");
                        ret = -1;
                        continue;
                    }
                }
                // Its entries go from the array, up to the next directory's first entry.
                const unsigned first = m->info.first_dir_index;
                // The end of the range is worked out before remove_runs, which erases the mapping
                // and makes `m` unusable.
                unsigned next_dir = s->directory.next;
                for (const VvfatMapping& other : s->mapping) {
                    if ((other.mode & MODE_DIRECTORY) && other.info.first_dir_index > first &&
                        other.info.first_dir_index < next_dir && &other != &s->mapping[0]) {
                        next_dir = other.info.first_dir_index;
                    }
                }
                remove_runs(s, int(i));
                if (next_dir > first) {
                    shift_directory(s, first, -int(next_dir - first));
                }
            } else {
                if (!path_still_used(s, i) && unlink(m->path.c_str()) && errno != ENOENT) {
                    fprintf(stderr, "Error deleting\n");
                    ret = -1;
                    continue;
                }
                remove_runs(s, int(i));
            }
            deleted = true;
            // The next mapping has moved into this position, so the index steps back to visit it.
            // It cannot wrap, as the loop starts at 1.
            i--;
        }
    }
    return ret;
}

// The order of the steps matters: renames and mkdirs provide the paths and mappings that
// commit_direntries looks up, commit_direntries loads the entries that handle_commits searches,
// and deletions come last so that path_still_used sees the new files.
int do_commit(VvfatState* s) {
    vvfat_close_current_file(s);
    if (s->commits.empty()) {
        return 0;
    }
    int ret = handle_renames_and_mkdirs(s);
    if (ret) {
        fprintf(stderr, "Error handling renames (%d)\n", ret);
        return ret;
    }
    // The in-memory FAT takes over the guest's values, because the guest's own FAT sectors are
    // dropped when the write target is emptied. The shorter length bounds the copy.
    memcpy(s->fat.pointer.data(), s->fat2.data(), std::min(s->fat.pointer.size(), s->fat2.size()));
    ret = commit_direntries(s, 0, -1);
    if (ret) {
        fprintf(stderr, "Fatal: error while committing (%d)\n", ret);
        return ret;
    }
    ret = handle_commits(s);
    if (ret) {
        fprintf(stderr, "Error handling commits (%d)\n", ret);
        return ret;
    }
    ret = handle_deletes(s);
    if (ret) {
        return ret;
    }
    vvfat_close_current_file(s);
    // Emptying comes after the host files are written, since their data was read from the guest's
    // view of the disk. A failure in an earlier step returns before this point and leaves the
    // guest's sectors in place.
    ret = bdrv_make_empty(s->write_target, nullptr);
    std::fill(s->used_clusters.begin(), s->used_clusters.end(), 0);
    return ret;
}

int try_commit(VvfatState* s) {
    vvfat_close_current_file(s);
    if (!is_consistent(s)) {
        return -1;
    }
    return do_commit(s);
}

int vvfat_write(VvfatState* s, int64_t sector_num, const uint8_t* buf, int nb_sectors) {
    if (!s->write_target) {
        return -EACCES;
    }
    vvfat_close_current_file(s);
    uint8_t* boot = s->first_sectors + size_t(s->offset_to_bootsector) * SECTOR;
    // This write changes the in-memory boot sector directly and does not go to the write target.
    if (sector_num == s->offset_to_bootsector && nb_sectors == 1) {
        // Only the "dirty" byte of the boot sector may change.
        for (int i = 0; i < SECTOR; i++) {
            if (i != 37 && buf[i] != boot[i]) {
                fprintf(stderr, "Tried to write to protected bootsector\n");
                return -1;
            }
        }
        boot[37] = buf[37];
        return 0;
    }
    if (sector_num < s->offset_to_fat) {
        return -1;
    }
    // Sectors of the FAT lie before the first cluster and give negative numbers, which the loop
    // skips. With 16 sectors per cluster, 10 sectors written from the tenth sector after the root
    // directory's start touch clusters 0 and 1.
    const int64_t first = sector2cluster_signed(s, sector_num);
    const int64_t last = sector2cluster_signed(s, sector_num + nb_sectors - 1);
    for (int64_t i = first; i <= last;) {
        if (i < 0) {
            i++;
            continue;
        }
        VvfatMapping* m = find_mapping_for_cluster(s, uint32_t(i));
        if (!m) {
            i++;
            continue;
        }
        // The checks cover the whole range before anything is stored, so a refused write leaves
        // the write target unchanged.
        if (m->read_only) {
            fprintf(stderr, "Tried to write to write-protected file %s\n", m->path.c_str());
            return -1;
        }
        if (m->mode & MODE_DIRECTORY) {
            const int64_t map_first = cluster2sector(s, m->begin);
            const int64_t map_end = cluster2sector(s, m->end);
            // The request may begin before this directory's run or end after it; only the overlap
            // is read as directory entries.
            const int64_t begin = std::max(sector_num, map_first);
            const int64_t end = std::min(sector_num + nb_sectors, map_end);
            for (int64_t sec = begin; sec < end; sec++) {
                const auto* written = reinterpret_cast<const FatDirEntry*>(buf + (sec - sector_num) * SECTOR);
                for (unsigned j = 0; j < ENTRIES_PER_SECTOR; j++) {
                    const FatDirEntry* entry = &written[j];
                    if (!is_short_name(entry) || !(entry->attributes & ATTR_READ_ONLY)) {
                        continue;
                    }
                    // For a run whose entries start at 256, slot 5 of the run's fourth sector is
                    // 256 + 16 * 3 + 5 = 309.
                    const unsigned index = m->info.first_dir_index + ENTRIES_PER_SECTOR * unsigned(sec - map_first) + j;
                    // An entry with the read-only attribute may be written back unchanged, as
                    // happens when a neighbour in the same sector changes. A new or altered one is
                    // refused.
                    if (index >= s->directory.next || memcmp(entry, s->entry(index), sizeof(FatDirEntry))) {
                        warn_report_msg("tried to write to write-protected file");
                        return -1;
                    }
                }
            }
        }
        // Jumps past the whole mapping, so each one is examined once however many of its clusters
        // the write covers.
        i = m->end;
    }
    const int ret = vvfat_target_pwrite(s, sector_num * SECTOR, int64_t(nb_sectors) * SECTOR, buf);
    if (ret < 0) {
        fprintf(stderr, "Error writing to zcow backend\n");
        return ret;
    }
    // The clamp to 0 leaves out FAT sectors, which have no byte in used_clusters.
    for (int64_t i = std::max<int64_t>(first, 0); i <= last && size_t(i) < s->used_clusters.size(); i++) {
        s->used_clusters[size_t(i)] |= USED_ALLOCATED;
    }
    // The outcome does not change the write's: an inconsistent state waits for later writes.
    try_commit(s);
    return 0;
}

}  // namespace

int vvfat_co_pwritev(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    VvfatState* s = vvfat_state(bs);
    // The division into sectors below would silently drop a remainder, so the request must be
    // aligned to whole sectors.
    assert(offset % SECTOR == 0 && bytes % SECTOR == 0);
    std::vector<uint8_t> buf;
    if (size_t(bytes) > buf.max_size()) {
        return -ENOMEM;
    }
    buf.resize(size_t(bytes));
    zova_iovec_copy_to_buf(ziov, 0, buf.data(), size_t(bytes));
    // The lock is held for the store, the check and any commit that follows, so no other holder
    // sees mappings and arrays half updated. The guest's data is gathered into one buffer
    // beforehand.
    LockGuard guard(s->lock);
    return vvfat_write(s, offset / SECTOR, buf.data(), int(bytes / SECTOR));
}

}  // namespace vvfat
}  // namespace zova
