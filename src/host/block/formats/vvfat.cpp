// A host directory shown as a FAT12, FAT16 or FAT32 disk. The boot area, the FAT and every directory are
// built in memory when the node opens; file contents are read from the host files cluster by cluster.
// The tree is read once: later changes on the host are not seen. With "rw" the guest's writes go to a
// temporary write target and, whenever the guest's FAT and directories form a consistent file system again,
// are carried back into the host directory (vvfat_write.cpp).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/async/co_lock.h"
#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_int.h"
#include "host/block/formats/image_format.h"
#include "host/block/formats/vvfat.h"

namespace zova {
namespace vvfat {

// Stores one FAT entry little-endian; the caller passes a value that fits the type. In FAT12 two
// entries share three bytes: with value 0xabc, cluster 4 puts 0xbc in byte 6 and 0xa in the low
// half of byte 7, while cluster 5 puts 0xc in the high half of byte 7 and 0xab in byte 8.
void fat_set(VvfatState* s, unsigned cluster, uint32_t value) {
    if (s->fat_type == 32) {
        store_le<uint32_t>(s->fat.get(cluster), value);
    } else if (s->fat_type == 16) {
        store_le<uint16_t>(s->fat.get(cluster), uint16_t(value));
    } else {
        // The FAT12 array has an item size of one, so get() takes a byte offset here, not a
        // cluster number. The masks below keep the half byte that belongs to the neighbouring
        // entry.
        const unsigned offset = cluster * 3 / 2;
        uint8_t* p = s->fat.get(offset);
        uint8_t* q = s->fat.get(offset + 1);
        if (cluster & 1) {
            *p = uint8_t((*p & 0x0f) | ((value & 0x0f) << 4));
            *q = uint8_t((value >> 4) & 0xff);
        } else {
            *p = uint8_t(value & 0xff);
            *q = uint8_t((*q & 0xf0) | ((value >> 8) & 0x0f));
        }
    }
}

// Packs local time into the 16-bit FAT form, as a time or as a date. 13:45:30 gives 15 | 45 << 5 |
// 13 << 11 = 0x6daf, so odd seconds are lost. 5 March 2024 gives 5 | 3 << 5 | 44 << 9 = 0x5865, as
// FAT years count from 1980 and tm_year from 1900.
uint16_t fat_datetime(time_t time, bool return_time) {
    struct tm t;
    localtime_r(&time, &t);
    if (return_time) {
        return uint16_t((t.tm_sec / 2) | (t.tm_min << 5) | (t.tm_hour << 11));
    }
    return uint16_t(t.tm_mday | ((t.tm_mon + 1) << 5) | ((t.tm_year - 80) << 9));
}

// A directory entry keeps the start cluster in two separate halves. On FAT12 and FAT16 the high
// half is zero because cluster numbers there fit in 16 bits.
void set_begin_of_direntry(FatDirEntry* entry, uint32_t begin) {
    entry->begin = uint16_t(begin & 0xffff);
    entry->begin_hi = uint16_t((begin >> 16) & 0xffff);
}

// ---------------------------------------------------------------------------------------------------------
// Names

/// UTF-8 to UTF-16; false for text that is not UTF-8.
bool utf8_to_utf16(const std::string& in, std::vector<uint16_t>* out) {
    for (size_t i = 0; i < in.size();) {
        const uint8_t c = uint8_t(in[i]);
        uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xe0) == 0xc0) {
            cp = c & 0x1f;
            extra = 1;
        } else if ((c & 0xf0) == 0xe0) {
            cp = c & 0x0f;
            extra = 2;
        } else if ((c & 0xf8) == 0xf0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // The last continuation byte must still lie inside the string. For a single-byte character
        // the right side is one larger, so the test cannot fail there.
        if (i + size_t(extra) >= in.size() + (extra ? 0 : 1)) {
            return false;
        }
        for (int k = 1; k <= extra; k++) {
            const uint8_t cc = uint8_t(in[i + size_t(k)]);
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3f);
        }
        i += size_t(extra) + 1;
        // Characters above the 16-bit range become a surrogate pair: 0x1f600 leaves 0xf600 after
        // the subtraction and gives 0xd83d, 0xde00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(uint16_t(0xd800 | (cp >> 10)));
            out->push_back(uint16_t(0xdc00 | (cp & 0x3ff)));
        } else {
            out->push_back(uint16_t(cp));
        }
    }
    return true;
}

/// Appends the long-name entries of `filename`; returns the index of the first, or -1 for none.
void create_long_filename(VvfatState* s, const char* filename) {
    std::vector<uint16_t> name;
    // A name that cannot be converted gets no long-name entries, but the caller carries on and
    // still makes its short entry, so the file stays visible.
    if (!utf8_to_utf16(filename, &name)) {
        fprintf(stderr, "vvfat: invalid UTF-8 name: %s\n", filename);
        return;
    }
    const size_t length = name.size();
    // An entry holds 13 UTF-16 units, or 26 bytes, and the division rounds up: 13 units need (26 +
    // 25) / 26 = 1 entry, 14 units need 2.
    const unsigned number_of_entries = unsigned((length * 2 + 25) / 26);
    for (unsigned i = 0; i < number_of_entries; i++) {
        FatDirEntry* entry = reinterpret_cast<FatDirEntry*>(s->directory.get_next());
        entry->attributes = ATTR_LONG_NAME;
        entry->reserved[0] = 0;
        entry->begin = 0;
        // Long-name entries stand in reverse order before the short entry, and the first one
        // stored carries the highest number plus the 0x40 end mark. A name of 14 units gives 0x42,
        // then 0x01.
        entry->name[0] = uint8_t((number_of_entries - i) | (i == 0 ? 0x40 : 0));
    }
    for (size_t k = 0; k < size_t(number_of_entries) * 13; k++) {
        const size_t j = k % 13;
        // Units 0 to 12 go to the entry appended last, the next 13 to the one before it, and so on
        // backwards.
        auto* entry = reinterpret_cast<uint8_t*>(s->entry(s->directory.next - 1 - unsigned(k / 13)));
        // The 13 units are spread over three areas of the 32-byte entry, at bytes 1-10, 14-25 and
        // 28-31. The gaps hold the attributes, the checksum and the start cluster, which must not
        // be overwritten.
        const size_t pos = j < 5 ? 1 + 2 * j : j < 11 ? 14 + 2 * (j - 5) : 28 + 2 * (j - 11);
        // One zero unit ends the name and 0xffff fills what is left. A name that fills its last
        // entry exactly has neither.
        const uint16_t c = k < length ? name[k] : k == length ? 0 : 0xffff;
        entry[pos] = uint8_t(c & 0xff);
        entry[pos + 1] = uint8_t(c >> 8);
    }
}

// Rotates the sum right by one bit and adds the next name byte, modulo 256. The result ties
// long-name entries to their short entry, so it must be taken after the short name has its final
// form.
uint8_t fat_chksum(const FatDirEntry* entry) {
    uint8_t chksum = 0;
    for (uint8_t c : entry->name) {
        chksum = uint8_t((((chksum & 0xfe) >> 1) | ((chksum & 0x01) ? 0x80 : 0)) + c);
    }
    return chksum;
}

/// The byte a name character becomes in a short name, or 0 when it has no place there.
uint8_t to_valid_short_char(uint8_t c) {
    c = uint8_t(toupper(c));
    // Spaces, dots and bytes outside ASCII are not in the list and give 0, which makes the caller
    // drop them and treat the short name as lossy.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || strchr("$%'-_@~`!(){}^#&", c)) {
        return c;
    }
    return 0;
}

/// Appends the long-name entries and the short entry for `filename` in the directory that begins at
/// `directory_start`; returns the short entry.
FatDirEntry* create_short_and_long_name(VvfatState* s, unsigned directory_start, const char* filename, bool is_dot) {
    // "." and ".." are stored literally, without long-name entries or a search for clashes. The
    // caller places them before the other entries of the directory.
    if (is_dot) {
        FatDirEntry* entry = reinterpret_cast<FatDirEntry*>(s->directory.get_next());
        memset(entry->name, ' ', 11);
        memcpy(entry->name, filename, strlen(filename));
        return entry;
    }
    // The long-name entries must come directly before the short entry, so they are appended first.
    // Nothing is appended after the short entry, which keeps its pointer usable until the return.
    create_long_filename(s, filename);
    FatDirEntry* entry = reinterpret_cast<FatDirEntry*>(s->directory.get_next());
    memset(entry->name, ' ', 11);
    bool lossy = false;
    int copied = 0;
    const char* last_dot = nullptr;
    bool seen_char = false;
    // Finds the dot that separates the extension: the last one that follows some other character.
    // Leading dots never count, so ".bashrc" has no extension, is marked lossy and becomes
    // "BASHRC~1".
    for (const char* p = filename; *p; p++) {
        if (*p != '.') {
            seen_char = true;
        } else if (!seen_char) {
            lossy = true;
        } else {
            if (last_dot) {
                lossy = true;
            }
            last_dot = p;
        }
    }
    const char* base_end = last_dot ? last_dot : filename + strlen(filename);
    for (const char* p = filename; p < base_end; p++) {
        if (*p == '.' && copied == 0) {
            continue;
        }
        const uint8_t c = to_valid_short_char(uint8_t(*p));
        // Dropped or surplus characters only set the flag; the scan goes on with the rest.
        // "archive.tar.gz" first yields "ARCHIVET" with extension "GZ", and the numeric tail then
        // makes it "ARCHIV~1". Folding to upper case does not count as a loss.
        if (!c || copied >= 8) {
            lossy = true;
            continue;
        }
        entry->name[copied++] = c;
    }
    if (last_dot) {
        int ext = 0;
        for (const char* p = last_dot + 1; *p; p++) {
            const uint8_t c = to_valid_short_char(uint8_t(*p));
            if (!c || ext >= 3) {
                lossy = true;
                continue;
            }
            entry->name[8 + ext++] = c;
        }
    }
    // A first byte of 0xe5 marks a deleted entry in FAT, so 0x05 is stored in its place.
    if (entry->name[0] == 0xe5) {
        entry->name[0] = 0x05;
    }
    // j becomes the length of the base name without padding. It is 0 when no character could be
    // kept, and the short name is then just "~1".
    int j = 0;
    while (j < 8 && entry->name[j] != ' ') {
        j++;
    }
    const unsigned new_index = s->directory.next - 1;
    // Attempt 0 is the plain name and is skipped for a lossy one, which therefore always carries a
    // tail. The tail goes right after a short base or overwrites the end of a long one: "ARCHIV~9"
    // is followed by "ARCHI~10".
    for (int i = lossy ? 1 : 0; i < 999999; i++) {
        if (i > 0) {
            char tail[9];
            const int len = snprintf(tail, sizeof(tail), "~%d", i);
            memcpy(entry->name + std::min(j, 8 - len), tail, size_t(len));
        }
        bool clash = false;
        // Only entries of the same directory are compared, since short names need to be unique
        // only there. Long-name entries are passed over because their first 11 bytes hold pieces
        // of text, not a short name.
        for (unsigned k = directory_start; k < new_index; k++) {
            const FatDirEntry* other = s->entry(k);
            if (other->attributes != ATTR_LONG_NAME && !memcmp(other->name, entry->name, 11)) {
                clash = true;
                break;
            }
        }
        if (!clash) {
            break;
        }
    }
    // The long-name entries carry the checksum of the short name.
    const uint8_t chksum = fat_chksum(entry);
    // Walks back from the short entry and stops at the first entry that is not a long-name one.
    // That is where the previous file ends, so its entries keep their own checksum.
    for (unsigned k = new_index; k-- > directory_start;) {
        FatDirEntry* lfn = s->entry(k);
        if (lfn->attributes != ATTR_LONG_NAME) {
            break;
        }
        lfn->reserved[1] = chksum;
    }
    return entry;
}

// ---------------------------------------------------------------------------------------------------------
// Building the directories

int read_directory(VvfatState* s, int mapping_index) {
    VvfatMapping* mapping = &s->mapping[size_t(mapping_index)];
    // The path and numbers are copied out because push_back below can move the mapping vector,
    // which would leave the pointer and any reference into it dangling.
    const std::string dirname = mapping->path;
    const uint32_t first_cluster = mapping->begin;
    const int parent_index = mapping->info.parent_mapping_index;
    // A parent is processed before its children, so its begin is final by now. Children of the
    // root get 0 in "..", which is how FAT names the root directory.
    const uint32_t parent_begin = parent_index >= 0 ? s->mapping[size_t(parent_index)].begin : 0;
    DIR* dir = opendir(dirname.c_str());
    if (!dir) {
        mapping->end = mapping->begin;
        return -1;
    }
    // The root starts at index 0 because the volume label already occupies that entry. Other
    // directories start where the previous one ended, which padding has put on a cluster boundary.
    const unsigned first = mapping_index == 0 ? 0 : s->directory.next;
    s->mapping[size_t(mapping_index)].info.first_dir_index = first;
    unsigned dot_index = 0;
    // A first cluster of 0 stands for the root, which has no "." and ".." entries. Elsewhere the
    // two are reserved up front, since readdir may deliver them at any point; the loop then fills
    // them in through dot_index.
    if (first_cluster != 0) {
        dot_index = s->directory.next;
        create_short_and_long_name(s, first, ".", true);
        create_short_and_long_name(s, first, "..", true);
    }
    while (struct dirent* ent = readdir(dir)) {
        const bool is_dot = !strcmp(ent->d_name, ".");
        const bool is_dotdot = !strcmp(ent->d_name, "..");
        // The FAT12 and FAT16 root directory has a fixed size, and long-name entries count towards
        // it. Running out fails the whole open instead of hiding files.
        if (first_cluster == 0 && s->directory.next >= unsigned(s->root_entries) - 1) {
            fprintf(stderr, "Too many entries in root directory\n");
            closedir(dir);
            return -2;
        }
        if (first_cluster == 0 && (is_dot || is_dotdot)) {
            continue;
        }
        const std::string buffer = dirname + "/" + ent->d_name;
        struct stat st;
        // stat follows symbolic links, so a link appears as its target, and a dangling link is
        // left out.
        if (stat(buffer.c_str(), &st) < 0) {
            continue;
        }
        unsigned entry_index;
        if (is_dot || is_dotdot) {
            entry_index = dot_index + (is_dotdot ? 1 : 0);
        } else {
            create_short_and_long_name(s, first, ent->d_name, false);
            entry_index = s->directory.next - 1;
        }
        FatDirEntry* direntry = s->entry(entry_index);
        direntry->attributes = S_ISDIR(st.st_mode) ? ATTR_DIRECTORY : ATTR_ARCHIVE;
        direntry->reserved[0] = direntry->reserved[1] = 0;
        direntry->ctime = fat_datetime(st.st_ctime, true);
        direntry->cdate = fat_datetime(st.st_ctime, false);
        direntry->adate = fat_datetime(st.st_atime, false);
        direntry->begin_hi = 0;
        direntry->mtime = fat_datetime(st.st_mtime, true);
        direntry->mdate = fat_datetime(st.st_mtime, false);
        if (is_dotdot) {
            set_begin_of_direntry(direntry, parent_begin);
        } else if (is_dot) {
            set_begin_of_direntry(direntry, first_cluster);
        } else {
            // The start cluster is not known yet. init_directories sets it for non-empty files and
            // the end of this function for directories; an empty file keeps 0, meaning that it has
            // no clusters.
            direntry->begin = 0;
        }
        // One oversized file makes the open fail as a whole; the file is not skipped or cut short.
        if (st.st_size > 0x7fffffff) {
            fprintf(stderr, "File %s is larger than 2GB\n", buffer.c_str());
            closedir(dir);
            return -2;
        }
        direntry->size = S_ISDIR(st.st_mode) ? 0 : uint32_t(st.st_size);
        // Empty files get no mapping because they own no clusters, and "." and ".." get none
        // because the directories they name are mapped already.
        if (!is_dot && !is_dotdot && (S_ISDIR(st.st_mode) || st.st_size)) {
            VvfatMapping m;
            m.begin = 0;
            // For a file this is the size in bytes for now; init_directories turns it into a
            // cluster number. For a directory it is overwritten when the directory is read.
            m.end = uint32_t(st.st_size);
            m.dir_index = entry_index;
            m.first_mapping_index = -1;
            if (S_ISDIR(st.st_mode)) {
                m.mode = MODE_DIRECTORY;
                m.info.parent_mapping_index = mapping_index;
            } else {
                m.mode = MODE_UNDEFINED;
                m.info.file_offset = 0;
            }
            m.path = buffer;
            m.read_only = !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH));
            s->mapping.push_back(std::move(m));
        }
    }
    closedir(dir);

    // A sector holds 16 entries of 32 bytes, so 16 sectors per cluster give 256. Filling the last
    // cluster keeps the next directory aligned, which read_cluster asserts.
    const unsigned per_cluster = 0x10 * s->sectors_per_cluster;
    while (s->directory.next % per_cluster) {
        s->directory.get_next();
    }
    // The FAT12 and FAT16 root is padded to its full fixed size, 512 entries or two clusters of 8
    // KiB. It thus takes numbers 0 and 1, and the first file or subdirectory gets cluster 2, the
    // first data cluster in FAT numbering.
    if (mapping_index == 0 && s->fat_type != 32) {
        while (s->directory.next < s->root_entries) {
            s->directory.get_next();
        }
    }
    // The pointer is fetched again because the push_back calls above may have moved the vector.
    // The end is exclusive: 256 entries are 256 * 32 / 8192 = 1 cluster.
    mapping = &s->mapping[size_t(mapping_index)];
    mapping->end = mapping->begin + uint32_t(uint64_t(s->directory.next - first) * 32 / s->cluster_size);
    if (mapping_index != 0) {
        // The entry that names this directory lies in its parent's part of the array and was
        // written with a start of 0. The root has no such entry.
        set_begin_of_direntry(s->entry(mapping->dir_index), mapping->begin);
    }
    return 0;
}

// Numbers clusters from the start of the root directory, not from the data area behind it.
// vvfat_read divides the same way, so both agree with the cluster ranges in the mappings.
uint32_t sector2cluster(const VvfatState* s, uint64_t sector_num) {
    return uint32_t((sector_num - s->offset_to_root_dir) / s->sectors_per_cluster);
}

// Lays out the volume in memory: sizes first, then directories and cluster chains, then the boot
// sector that describes them. It needs fat_type, sectors_per_cluster, sector_count,
// offset_to_bootsector and the label to be set, and returns -1 with errp filled in on failure.
int init_directories(VvfatState* s, const char* dirname, int heads, int secs, Error** errp) {
    memset(s->first_sectors, 0, sizeof(s->first_sectors));
    s->cluster_size = s->sectors_per_cluster * SECTOR;
    s->cluster_buffer.assign(s->cluster_size, 0);

    // One FAT sector describes cluster_size * 8 / fat_type sectors, and the 1 adds that FAT sector
    // itself. For the default FAT16 disk that is 4097, so 1032129 sectors need (1032129 + 4097) /
    // 4097 = 252 sectors per FAT, and the root directory starts at 64 + 504 = 568.
    const uint32_t i = 1 + s->cluster_size * 8 / uint32_t(s->fat_type);
    s->sectors_per_fat = (s->sector_count + i) / i;
    s->offset_to_fat = s->offset_to_bootsector + 1;
    s->offset_to_root_dir = s->offset_to_fat + 2 * s->sectors_per_fat;

    s->directory.init(32);
    // The volume label takes entry 0 of the root directory. The 11 label bytes are padded with
    // spaces and have no terminating zero.
    FatDirEntry* label = reinterpret_cast<FatDirEntry*>(s->directory.get_next());
    label->attributes = ATTR_VOLUME;
    memcpy(label->name, s->volume_label, 11);

    if (s->fat_type == 12) {
        s->fat.init(1);
        s->fat.next = s->sectors_per_fat * SECTOR * 3 / 2;
        s->max_fat_value = 0xfff;
    } else {
        s->fat.init(unsigned(s->fat_type / 8));
        s->fat.next = s->sectors_per_fat * SECTOR / s->fat.item_size;
        s->max_fat_value = s->fat_type == 16 ? 0xffff : 0x0fffffff;
    }
    s->fat.ensure_allocated(s->fat.next - 1);
    // Zero marks a free cluster, so whatever no chain claims below is shown to the guest as free
    // space.
    memset(s->fat.pointer.data(), 0, s->fat.pointer.size());

    s->root_entries = uint16_t(0x02 * 0x10 * s->sectors_per_cluster);
    s->cluster_count = sector2cluster(s, s->sector_count);

    s->mapping.clear();
    VvfatMapping root;
    root.begin = 0;
    root.dir_index = 0;
    root.info.parent_mapping_index = -1;
    root.first_mapping_index = -1;
    root.path = dirname;
    // Trailing slashes are removed because read_directory joins names with its own "/". A lone "/"
    // is kept.
    while (root.path.size() > 1 && root.path.back() == '/') {
        root.path.pop_back();
    }
    root.mode = MODE_DIRECTORY;
    root.read_only = false;
    s->path = root.path;
    s->mapping.push_back(std::move(root));

    uint32_t cluster = 0;
    // The vector grows while this loop runs, so it is walked by index and its size is read again
    // each time. Clusters are handed out in vector order, which leaves the mappings sorted by
    // begin, as the binary search in find_mapping_for_cluster requires.
    for (size_t k = 0; k < s->mapping.size(); k++) {
        VvfatMapping* mapping = &s->mapping[k];
        if (mapping->mode & MODE_DIRECTORY) {
            mapping->begin = cluster;
            if (read_directory(s, int(k))) {
                error_set_msg(errp, "Could not read directory %s", s->mapping[k].path.c_str());
                return -1;
            }
            mapping = &s->mapping[k];
        } else {
            assert(mapping->mode == MODE_UNDEFINED);
            mapping->mode = MODE_NORMAL;
            mapping->begin = cluster;
            if (mapping->end > 0) {
                FatDirEntry* direntry = s->entry(mapping->dir_index);
                // Turns the byte size into an exclusive end, rounding up: 8193 bytes from cluster
                // 5 give 5 + 1 + 8192 / 8192 = 7, so the file owns clusters 5 and 6.
                mapping->end = cluster + 1 + (mapping->end - 1) / s->cluster_size;
                set_begin_of_direntry(direntry, mapping->begin);
            } else {
                mapping->end = cluster + 1;
            }
        }
        assert(mapping->begin < mapping->end || k == 0 || mapping->begin == mapping->end);
        cluster = mapping->end;
        if (cluster > s->cluster_count) {
            error_set_msg(errp, "Directory does not fit in FAT%d (capacity %.2f MB)", s->fat_type,
                          s->sector_count / 2000.0);
            return -1;
        }
        // Links the clusters of a mapping into a chain: for 5 and 6, entry 5 holds 6 and entry 6
        // holds the end mark. The root is left out, since entries 0 and 1 are reserved and set
        // below.
        if (k > 0 && mapping->end > mapping->begin) {
            for (uint32_t j = mapping->begin; j + 1 < mapping->end; j++) {
                fat_set(s, j, j + 1);
            }
            fat_set(s, mapping->end - 1, s->max_fat_value);
        }
    }
    s->last_cluster_of_root_directory = s->mapping[0].end;

    // The first two entries describe no cluster. The lowest byte of entry 0 repeats the media byte
    // that the boot sector has at offset 21, so the two values must change together.
    fat_set(s, 0, s->max_fat_value);
    fat_set(s, 1, s->max_fat_value);
    const bool floppy = s->offset_to_bootsector == 0;
    *s->fat.get(0) = floppy ? 0xf0 : 0xf8;

    uint8_t* bs = s->first_sectors + size_t(s->offset_to_bootsector) * SECTOR;
    bs[0] = 0xeb;
    bs[1] = 0x3e;
    bs[2] = 0x90;
    memcpy(bs + 3, "MSWIN4.1", 8);
    store_le<uint16_t>(bs + 11, SECTOR);
    bs[13] = uint8_t(s->sectors_per_cluster);
    // One reserved sector, the boot sector itself, and two FAT copies below. These must agree with
    // offset_to_fat and offset_to_root_dir, or the guest would look for the tables in the wrong
    // place.
    store_le<uint16_t>(bs + 14, 1);
    bs[16] = 2;
    store_le<uint16_t>(bs + 17, s->root_entries);
    // The 16-bit count is used when the size fits and is otherwise 0, which sends the guest to the
    // 32-bit field at offset 32. A floppy of 5760 sectors uses the first, the default hard disk
    // the second.
    store_le<uint16_t>(bs + 19, s->sector_count < 0x10000 ? uint16_t(s->sector_count) : 0);
    bs[21] = floppy ? 0xf0 : 0xf8;
    store_le<uint16_t>(bs + 22, uint16_t(s->sectors_per_fat));
    store_le<uint16_t>(bs + 24, uint16_t(secs));
    store_le<uint16_t>(bs + 26, uint16_t(heads));
    store_le<uint32_t>(bs + 28, s->offset_to_bootsector);
    store_le<uint32_t>(bs + 32, s->sector_count >= 0x10000 ? s->sector_count : 0);
    bs[36] = floppy ? 0 : 0x80;
    bs[37] = 0;
    // This mark tells the guest that a serial number, a label and a file system name follow.
    bs[38] = 0x29;
    store_le<uint32_t>(bs + 39, 0xfabe1afd);
    memcpy(bs + 43, s->volume_label, 11);
    memcpy(bs + 54, s->fat_type == 12 ? "FAT12   " : "FAT16   ", 8);
    bs[510] = 0x55;
    bs[511] = 0xaa;
    return 0;
}

/// One CHS triple of the partition table; true when the position lies beyond the geometry.
bool sector2chs(const VvfatState* s, uint8_t* chs, uint32_t spos) {
    // Sectors count from 1, and the top two bits of the 10-bit cylinder share the sector byte.
    // With 63 sectors and 16 heads, position 63 becomes head 1, sector 1, cylinder 0, and position
    // 1032191 becomes the bytes 0x0f, 0xff, 0xff.
    const uint32_t sector = spos % s->secs;
    const uint32_t head = (spos / s->secs) % s->heads;
    const uint32_t cylinder = spos / (s->secs * s->heads);
    if (cylinder >= s->cyls) {
        chs[0] = chs[1] = chs[2] = 0xff;
        return true;
    }
    chs[0] = uint8_t(head);
    chs[1] = uint8_t((sector + 1) | ((cylinder >> 8) << 6));
    chs[2] = uint8_t(cylinder & 0xff);
    return false;
}

// Writes a partition table with one active partition that runs from the boot sector to the end of
// the disk. It shares first_sectors with the boot sector, which init_directories clears first, so
// it has to run after that.
void init_mbr(VvfatState* s) {
    uint8_t* mbr = s->first_sectors;
    store_le<uint32_t>(mbr + 440, 0xbe1afdfa);
    uint8_t* partition = mbr + 446;
    partition[0] = 0x80;
    bool lba = sector2chs(s, partition + 1, s->offset_to_bootsector);
    lba |= sector2chs(s, partition + 5, uint32_t(s->bs->total_sectors - 1));
    store_le<uint32_t>(partition + 8, s->offset_to_bootsector);
    store_le<uint32_t>(partition + 12, uint32_t(s->bs->total_sectors - s->offset_to_bootsector));
    // The partition type follows the FAT type. The variants 0x0e and 0x0c tell the guest to use
    // the sector numbers at offsets 8 and 12, and are chosen when either end had no valid CHS
    // form.
    partition[4] = s->fat_type == 12 ? 0x01 : s->fat_type == 16 ? (lba ? 0x0e : 0x06) : (lba ? 0x0c : 0x0b);
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
}

// ---------------------------------------------------------------------------------------------------------
// Options and open

constexpr ZovaOptDesc vvfat_runtime_opt_descs[] = {
    {"dir", ZOVA_OPT_STR, "Host directory to map to the vvfat device"},
    {"fat-type", ZOVA_OPT_NUMBER, "FAT type (12, 16 or 32)"},
    {"floppy", ZOVA_OPT_BOOL, "Create a floppy rather than a hard disk image"},
    {"label", ZOVA_OPT_STR, "Use a volume label other than ZOVA VVFAT"},
    {"rw", ZOVA_OPT_BOOL, "Make the image writable"},
};
constinit ZovaOptsGroup vvfat_runtime_opts{.name = "vvfat", .desc = vvfat_runtime_opt_descs};

constexpr const char* vvfat_strong_runtime_opts[] = {"dir", "fat-type", "floppy", "label", "rw", nullptr};

// Splits "fat:[option:]...path" into options. An option counts only between two colons, and the
// path is what follows the last colon: "fat:floppy:12:/tmp/x" gives a FAT12 floppy of "/tmp/x". A
// fat-type of 0 leaves the choice to vvfat_open.
void vvfat_parse_filename(const char* filename, ZDict* options, Error** errp) {
    if (strncmp(filename, "fat:", 4) != 0) {
        error_set_msg(errp, "File name string must start with 'fat:'");
        return;
    }
    int fat_type = 0;
    if (strstr(filename, ":32:")) {
        fat_type = 32;
    } else if (strstr(filename, ":16:")) {
        fat_type = 16;
    } else if (strstr(filename, ":12:")) {
        fat_type = 12;
    }
    const bool floppy = strstr(filename, ":floppy:");
    const bool rw = strstr(filename, ":rw:");
    const char* colon = strrchr(filename, ':');
    size_t i = size_t(colon - filename);
    assert(i >= 3);
    // In "fat:c:\x" the last colon belongs to the drive letter, so the path starts one character
    // before it, at "c:\x".
    if (filename[i - 2] == ':' && isalpha(uint8_t(filename[i - 1]))) {
        // A drive letter such as "C:".
        i -= 1;
    } else {
        i += 1;
    }
    zdict_put_string(options, "dir", filename + i);
    zdict_put_integer(options, "fat-type", fat_type);
    zdict_put_bool(options, "floppy", floppy);
    zdict_put_bool(options, "rw", rw);
}

/// The write target's defaults: writable, and never flushed, since it is thrown away at close.
void vvfat_zcow_options(unsigned, bool, int* child_flags, ZDict* child_options, int, ZDict*) {
    zdict_put_string(child_options, BDRV_OPT_READ_ONLY, "off");
    zdict_put_string(child_options, BDRV_OPT_AUTO_READ_ONLY, "off");
    zdict_put_string(child_options, BDRV_OPT_CACHE_NO_FLUSH, "on");
    *child_flags |= BDRV_O_RDWR;
}

// A copy of the ordinary node child class in which only the option defaults are replaced.
const BdrvChildClass child_vvfat_zcow = [] {
    BdrvChildClass k = child_of_node;
    k.inherit_options = vvfat_zcow_options;
    return k;
}();

// Creates a temporary zcow image and attaches it as the child that receives guest writes. Once it
// is set, s->write_target also tells the read path and vvfat_open that the node is writable.
// Returns 0 or a negative errno value.
int enable_write_target(BlockNode* bs, Error** errp) {
    VvfatState* s = vvfat_state(bs);
    s->used_clusters.assign(size_t(s->sector_count / s->sectors_per_cluster) + 1, 0);
    s->commits.clear();
    s->write_target_filename = create_tmp_file(errp);
    if (s->write_target_filename.empty()) {
        return -ENOENT;
    }
    const BlockDriver* bdrv_zcow = bdrv_find_format("zcow");
    if (!bdrv_zcow) {
        error_set_msg(errp, "Failed to locate zcow driver");
        return -ENOENT;
    }
    {
        UniqueOpts opts(zova_opts_create(bdrv_zcow->create_opts, nullptr, false, &error_abort));
        zova_opt_set_number(opts.get(), BLOCK_OPT_SIZE, s->sector_count * uint64_t(SECTOR), &error_abort);
        zova_opt_set_text(opts.get(), BLOCK_OPT_BACKING_FILE, "fat:", &error_abort);
        const int ret = bdrv_create(bdrv_zcow, s->write_target_filename.c_str(), opts.get(), errp);
        if (ret < 0) {
            unlink(s->write_target_filename.c_str());
            return ret;
        }
    }
    Ref<ZDict> options = zdict_create();
    zdict_put_string(options.get(), "write-target.driver", "zcow");
    // Sectors the guest has not written are read from this node itself, never through the target's backing.
    zdict_put_null(options.get(), "write-target.backing");
    s->write_target = bdrv_open_child(s->write_target_filename.c_str(), options.get(), "write-target", bs,
                                      &child_vvfat_zcow, BDRV_CHILD_DATA | BDRV_CHILD_METADATA, false, errp);
    // The name is removed whether or not the open worked. An open file outlives its name, so the
    // image goes away by itself when its last descriptor is closed.
    unlink(s->write_target_filename.c_str());
    if (!s->write_target) {
        return -EINVAL;
    }
    return 0;
}

// Sets the geometry, optionally attaches the write target, then builds the volume and, for a hard
// disk, the partition table. The steps depend on each other's fields, so their order matters.
// Errors leave through fail(), which also lifts the migration block.
int vvfat_open(VvfatState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    auto fail = [&](int ret) {
        image_format_unblock_migration(&s->migration_blocker);
        return ret;
    };
    UniqueOpts opts(zova_opts_create(&vvfat_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return fail(-EINVAL);
    }
    const char* dirname = zova_opt_value(opts.get(), "dir");
    if (!dirname) {
        error_set_msg(errp, "vvfat block driver requires a 'dir' option");
        return fail(-EINVAL);
    }
    int fat_type = int(zova_opt_number_value(opts.get(), "fat-type", 0));
    const bool floppy = zova_opt_bool_value(opts.get(), "floppy", false);
    memset(s->volume_label, ' ', sizeof(s->volume_label));
    if (const char* label = zova_opt_value(opts.get(), "label")) {
        const size_t len = strlen(label);
        if (len > 11) {
            error_set_msg(errp, "vvfat label cannot be longer than 11 bytes");
            return fail(-EINVAL);
        }
        memcpy(s->volume_label, label, len);
    } else {
        memcpy(s->volume_label, "ZOVA VVFAT ", 11);
    }
    // The geometry fixes the capacity. A floppy has 80 * 2 * 36 = 5760 sectors (2.88 MB), or half
    // that when FAT12 is asked for by name. A hard disk has 1024 * 16 * 63 sectors, 504 MiB; FAT12
    // gets 64 cylinders, about 4032 clusters, which 12-bit entries can still number.
    if (floppy) {
        if (!fat_type) {
            s->fat_type = 12;
            s->secs = 36;
        } else {
            s->fat_type = fat_type;
            s->secs = fat_type == 12 ? 18 : 36;
        }
        s->offset_to_bootsector = 0;
        s->cyls = 80;
        s->heads = 2;
    } else {
        if (!fat_type) {
            s->fat_type = 16;
            s->cyls = 1024;
        } else {
            s->fat_type = fat_type;
            s->cyls = fat_type == 12 ? 64 : 1024;
        }
        // The partition starts at sector 63, the first sector of the second track, leaving sector
        // 0 for the partition table. A floppy has its boot sector at 0 and no table.
        s->offset_to_bootsector = 0x3f;
        s->heads = 16;
        s->secs = 63;
    }
    if (s->fat_type == 32) {
        warn_report_msg("FAT32 has not been tested. You are welcome to do so!");
    } else if (s->fat_type != 12 && s->fat_type != 16) {
        error_set_msg(errp, "Valid FAT types are only 12, 16 and 32");
        return fail(-EINVAL);
    }
    s->sectors_per_cluster = 0x10;
    // No cluster is cached yet; -1 can never equal a cluster number in read_cluster.
    s->current_cluster = -1;
    bs->total_sectors = int64_t(s->cyls) * s->heads * s->secs;
    // total_sectors covers the whole disk, while sector_count here leaves out what precedes the
    // boot sector. init_directories sizes the FAT from it.
    s->sector_count = uint32_t(bs->total_sectors) - s->offset_to_bootsector;

    if (zova_opt_bool_value(opts.get(), "rw", false)) {
        // A node opened read-only refuses "rw" with -EPERM. Without "rw" the node is instead
        // switched to read-only where that is allowed.
        if (!bdrv_is_read_only(bs)) {
            const int ret = enable_write_target(bs, errp);
            if (ret < 0) {
                return fail(ret);
            }
        } else {
            error_set_msg(errp, "Unable to set VVFAT to 'rw' when drive is read-only");
            return fail(-EPERM);
        }
    } else {
        const int ret = bdrv_apply_auto_read_only(bs, nullptr, errp);
        if (ret < 0) {
            return fail(ret);
        }
    }
    if (init_directories(s, dirname, int(s->heads), int(s->secs), errp)) {
        return fail(-EIO);
    }
    // From here on the count runs from the start of the disk to the end of the last whole cluster:
    // 568 + 16 * 64472 = 1032120 for the default disk.
    s->sector_count = s->offset_to_root_dir + s->sectors_per_cluster * s->cluster_count;
    if (s->write_target) {
        const int ret = image_format_block_migration(bs, &s->migration_blocker, errp, "vvfat (rw)");
        if (ret < 0) {
            return fail(ret);
        }
    }
    if (s->offset_to_bootsector > 0) {
        init_mbr(s);
    }
    return 0;
}

// Forgets the cached file and cluster. The descriptor is open only while current_mapping is set;
// for a directory it is -1. Resetting current_cluster forces the next read_cluster to load afresh.
void vvfat_close_current_file(VvfatState* s) {
    if (s->current_mapping) {
        s->current_mapping = nullptr;
        if (s->current_fd >= 0) {
            ::close(s->current_fd);
            s->current_fd = -1;
        }
    }
    s->current_cluster = -1;
}

void vvfat_close(VvfatState* s) {
    vvfat_close_current_file(s);
    image_format_unblock_migration(&s->migration_blocker);
}

// ---------------------------------------------------------------------------------------------------------
// Reading

VvfatMapping* find_mapping_for_cluster(VvfatState* s, uint32_t cluster) {
    // Finds the first mapping that begins after the cluster; the one before it is the only
    // candidate. With ranges [0,2), [2,3) and [3,6), cluster 4 ends with lo = 3 and yields the
    // third. The mappings must be sorted by begin.
    size_t lo = 0, hi = s->mapping.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (s->mapping[mid].begin <= cluster) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) {
        return nullptr;
    }
    VvfatMapping* m = &s->mapping[lo - 1];
    // The end is exclusive, so a cluster past the candidate's range belongs to no mapping and
    // gives null.
    return cluster >= m->begin && cluster < m->end ? m : nullptr;
}

int open_file(VvfatState* s, VvfatMapping* mapping) {
    // Mappings with the same path share one descriptor. The new file is opened before the old one
    // is closed, so a failed open leaves the cached state as it was.
    if (!s->current_mapping || s->current_mapping->path != mapping->path) {
        const int fd = ::open(mapping->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        vvfat_close_current_file(s);
        s->current_fd = fd;
    }
    s->current_mapping = mapping;
    return 0;
}

// Makes s->cluster point to the content of one cluster and remembers its number, so reading its 16
// sectors one after another loads it once. Returns 0, or a negative value if no mapping covers the
// cluster or the host file cannot be read.
int read_cluster(VvfatState* s, uint32_t cluster_num) {
    if (s->current_cluster == int64_t(cluster_num)) {
        return 0;
    }
    VvfatMapping* mapping = s->current_mapping;
    // Sequential reads mostly stay within the current mapping, which saves the search.
    if (!mapping || mapping->begin > cluster_num || mapping->end <= cluster_num) {
        mapping = find_mapping_for_cluster(s, cluster_num);
        if (!mapping) {
            return -1;
        }
    }
    if (mapping->mode & MODE_DIRECTORY) {
        vvfat_close_current_file(s);
        s->current_mapping = mapping;
        const size_t offset =
            size_t(mapping->info.first_dir_index) * 32 + size_t(s->cluster_size) * (cluster_num - mapping->begin);
        assert(offset % s->cluster_size == 0);
        assert(offset + s->cluster_size <= size_t(s->directory.next) * 32);
        // This points into the directory array itself, not to a copy, so it goes stale if the
        // array's storage moves.
        s->cluster = s->directory.pointer.data() + offset;
        s->current_cluster = cluster_num;
        return 0;
    }
    if (open_file(s, mapping)) {
        return -2;
    }
    // The position in the file follows from the distance to the mapping's start: cluster 7 of a
    // mapping that begins at 5 is read from byte 16384, plus the mapping's own offset.
    const off_t offset = off_t(s->cluster_size) * (cluster_num - mapping->begin) + off_t(mapping->info.file_offset);
    const ssize_t result = pread(s->current_fd, s->cluster_buffer.data(), s->cluster_size, offset);
    if (result < 0) {
        // The buffer may no longer hold the cluster it was loaded with, so the cache is marked
        // empty.
        s->current_cluster = -1;
        return -1;
    }
    // The last cluster of a file reads as zeros past its end.
    memset(s->cluster_buffer.data() + result, 0, s->cluster_size - size_t(result));
    s->cluster = s->cluster_buffer.data();
    s->current_cluster = cluster_num;
    return 0;
}

// Fills the buffer sector by sector. Sectors present in the write target win; the others come from
// the boot area, the FAT, or the directories and host files. The caller must hold s->lock. Returns
// 0 or a negative value.
int vvfat_read(BlockNode* bs, int64_t sector_num, uint8_t* buf, int nb_sectors) {
    VvfatState* s = vvfat_state(bs);
    for (int i = 0; i < nb_sectors; i++, sector_num++) {
        if (sector_num >= bs->total_sectors) {
            return -1;
        }
        uint8_t* out = buf + size_t(i) * SECTOR;
        if (s->write_target) {
            int64_t n = 0;
            const int ret =
                bdrv_is_allocated(s->write_target->bs, sector_num * SECTOR, int64_t(nb_sectors - i) * SECTOR, &n);
            if (ret < 0) {
                return ret;
            }
            if (ret) {
                // n is the length of the allocated run in bytes, and the run is copied in one go.
                // For 4096 bytes that is 8 sectors: the counters advance by 7 here and the loop
                // header adds the eighth.
                const int sectors = int(n / SECTOR);
                if (vvfat_target_pread(s, sector_num * SECTOR, int64_t(sectors) * SECTOR, out) < 0) {
                    return -1;
                }
                i += sectors - 1;
                sector_num += sectors - 1;
                continue;
            }
        }
        if (sector_num < s->offset_to_fat) {
            memcpy(out, s->first_sectors + size_t(sector_num) * SECTOR, SECTOR);
        } else if (sector_num < int64_t(s->offset_to_fat) + s->sectors_per_fat) {
            // Both FAT copies are served from the same array, so here they cannot differ.
            memcpy(out, s->fat.pointer.data() + size_t(sector_num - s->offset_to_fat) * SECTOR, SECTOR);
        } else if (sector_num < s->offset_to_root_dir) {
            memcpy(out, s->fat.pointer.data() + size_t(sector_num - s->offset_to_fat - s->sectors_per_fat) * SECTOR,
                   SECTOR);
        } else {
            const uint32_t sector = uint32_t(sector_num - s->offset_to_root_dir);
            const uint32_t sector_offset_in_cluster = sector % s->sectors_per_cluster;
            const uint32_t cluster_num = sector / s->sectors_per_cluster;
            // Free clusters have no mapping and read as zeros. A host file that cannot be opened
            // or read gives zeros as well, not an error to the guest.
            if (cluster_num > s->cluster_count || read_cluster(s, cluster_num) != 0) {
                memset(out, 0, SECTOR);
            } else {
                memcpy(out, s->cluster + size_t(sector_offset_in_cluster) * SECTOR, SECTOR);
            }
        }
    }
    return 0;
}

// Reads into a flat local buffer and then scatters it over the guest's vector. Offset and length
// are whole sectors because vvfat_refresh_limits sets that alignment.
int vvfat_co_preadv(VvfatState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    assert(offset % SECTOR == 0 && bytes % SECTOR == 0);
    std::vector<uint8_t> buf;
    if (!buf.max_size() || size_t(bytes) > buf.max_size()) {
        return -ENOMEM;
    }
    buf.resize(size_t(bytes));
    int ret;
    {
        // The lock covers the cached mapping, descriptor and cluster buffer, which one read would
        // otherwise change under another. The buffer is local, so copying it out needs no lock.
        LockGuard guard(s->lock);
        ret = vvfat_read(bs, offset / SECTOR, buf.data(), int(bytes / SECTOR));
    }
    zova_iovec_copy_from_buf(ziov, 0, buf.data(), size_t(bytes));
    return ret;
}

// Reports the whole range as data, without looking for holes, so callers read it through
// vvfat_co_preadv.
int vvfat_co_block_status(VvfatState*, bool, int64_t, int64_t bytes, int64_t* n, int64_t*, BlockNode**) {
    *n = bytes;
    return BDRV_BLOCK_DATA;
}

void vvfat_refresh_limits(VvfatState* s, Error**) {
    BlockNode* bs = s->bs;
    bs->bl.request_alignment = SECTOR;
}

void vvfat_child_perm(VvfatState*, BdrvChild*, unsigned role, BlockReopenQueue*, uint64_t, uint64_t shared,
                      uint64_t* nperm, uint64_t* nshared) {
    assert(role & BDRV_CHILD_DATA);
    // The write target is this node's private scratch space.
    *nperm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
    *nshared = shared;
}

// The length of the whole disk in bytes, including the sectors before the partition, which
// sector_count does not measure in the same way.
int64_t vvfat_getlength(VvfatState* s) {
    BlockNode* bs = s->bs;
    return bs->total_sectors * SECTOR;
}

}  // namespace vvfat

using namespace vvfat;

// A const object at namespace scope is local to its file by default; this declaration gives it
// external linkage.
extern const BlockDriver bdrv_vvfat;
// The protocol name "fat" goes with the "fat:" prefix that vvfat_parse_filename insists on, while
// "vvfat" is the name used to select the driver explicitly.
const BlockDriver bdrv_vvfat{
    .format_name = "vvfat",
    .state_new = driver_state_new<VvfatState>,
    .state_delete = driver_state_delete<VvfatState>,
    .protocol_name = "fat",
    .strong_runtime_opts = vvfat_strong_runtime_opts,
    .bdrv_parse_filename = vvfat_parse_filename,
    .bdrv_file_open = hook<vvfat_open>,
    .bdrv_close = hook<vvfat_close>,
    .bdrv_refresh_limits = hook<vvfat_refresh_limits>,
    .bdrv_child_perm = hook<vvfat_child_perm>,
    .bdrv_co_preadv = hook<vvfat_co_preadv>,
    .bdrv_co_pwritev = vvfat_co_pwritev,
    .bdrv_co_block_status = hook<vvfat_co_block_status>,
    .bdrv_getlength = hook<vvfat_getlength>,
};

}  // namespace zova
