// Qids from host files, under the export's multidevs policy, and the conversions of attributes, modes and open
// flags between the host and both dialects. The qid paths are what the guest uses as inode numbers.

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

#include "base/util/error_report.h"
#include "hw/9pfs/9p.h"
#include "hw/9pfs/coth.h"

namespace zova {
namespace {

// Turns host stat data into protocol records and protocol flags into host ones. With remapping on,
// a qid path comes from a short suffix shared by many inodes of a device, or, once suffixes run
// out, from a table with one entry per file. Both ways keep their tables and counters in
// V9fsState, so a file seen again gets the path it had before, and a counter at zero means
// exhausted. The stat conversions for both dialects obtain their qid through qid_from_stat and
// pass on its error.
uint64_t mirror64bit(uint64_t value) {
    uint64_t result = 0;
    for (int i = 0; i < 64; i++) {
        result = (result << 1) | ((value >> i) & 1);
    }
    return result;
}

/// The fast path: the inode shifted left by a suffix that belongs to its (device, prefix) pair.
int qid_inode_prefix_hash_bits(V9fsPDU* pdu, dev_t dev) {
    V9fsState* s = pdu->s;
    auto found = s->qpd_table.find(dev);
    if (found == s->qpd_table.end()) {
        QidDeviceEntry entry;
        entry.dev = dev;
        entry.prefix_bits = s->qp_affix_next ? qid_suffix_for_index(s->qp_affix_next).bits : 0;
        found = s->qpd_table.emplace(dev, entry).first;
        s->qp_ndevices++;
    }
    return found->second.prefix_bits;
}

// Returns -ENFILE when no suffix can be had, which qid_from_stat takes as the signal to try the
// full map.
int qid_path_suffixmap(V9fsPDU* pdu, const struct stat* stbuf, uint64_t* path) {
    V9fsState* s = pdu->s;
    const int prefix_bits = qid_inode_prefix_hash_bits(pdu, stbuf->st_dev);
    if (prefix_bits == 0) {
        // The suffixes ran out before this device came: its files all take the full map.
        return -ENFILE;
    }
    const uint16_t prefix = uint16_t(uint64_t(stbuf->st_ino) >> (64 - prefix_bits));
    const auto key = std::make_pair(uint64_t(stbuf->st_dev), uint64_t(prefix));
    auto found = s->qpp_table.find(key);
    if (found == s->qpp_table.end()) {
        // Prefixes already in the table go on working after the suffixes run out; a new one is
        // turned away here.
        if (s->qp_affix_next == 0) {
            static bool printed;
            warn_report_once_cond(&printed, "9p: Potential degraded performance of inode remapping");
            return -ENFILE;
        }
        QidPrefixEntry val;
        val.qp_affix_index = s->qp_affix_next++;
        val.qp_affix = qid_suffix_for_index(val.qp_affix_index);
        found = s->qpp_table.emplace(key, val).first;
    }
    // The suffix fills the low bits that the shift frees. With index 2, which is 3 bits of value
    // 2, inode 5 becomes (5 << 3) | 2 = 42.
    const QidAffix& affix = found->second.qp_affix;
    *path = (uint64_t(stbuf->st_ino) << affix.bits) | affix.value;
    return 0;
}

// The slow path: it remembers every device and inode pair it is given, so its table grows with the
// number of files and not of prefixes.
int qid_path_fullmap(V9fsPDU* pdu, const struct stat* stbuf, uint64_t* path) {
    V9fsState* s = pdu->s;
    const auto key = std::make_pair(uint64_t(stbuf->st_dev), uint64_t(stbuf->st_ino));
    auto found = s->qpf_table.find(key);
    if (found == s->qpf_table.end()) {
        if (s->qp_fullpath_next == 0) {
            static bool printed;
            error_report_once_cond(&printed, "9p: No more prefixes available for remapping inodes from host to guest.");
            return -ENFILE;
        }
        // Index 65536 has its top bit at 16, so its suffix is 2 * 16 + 1 = 33 bits wide, leaving
        // 31 for the counter. The first counter value of 1 gives (1 << 33) | 65536.
        const QidAffix affix = qid_suffix_for_index(1 << 16);
        QidFullEntry entry;
        entry.dev = stbuf->st_dev;
        entry.ino = stbuf->st_ino;
        entry.path = (s->qp_fullpath_next++ << affix.bits) | affix.value;
        // Keeps the counter within those 31 bits. After the last value it wraps to 0, which the
        // test above reads as used up, so no path is handed out twice.
        s->qp_fullpath_next &= (1ull << 31) - 1;
        found = s->qpf_table.emplace(key, entry).first;
    }
    *path = found->second.path;
    return 0;
}

}  // namespace

// Gives suffixes of which none is the ending of another, so paths built with different ones cannot
// be equal whatever bits stand above them. Small indices get short suffixes: 1 gives 1, 2 gives
// 010, 3 gives 110 and 4 gives 00100.
QidAffix qid_suffix_for_index(uint64_t n) {
    // Zero has no highest bit, and __builtin_clzll is undefined for it. The callers here test
    // their counter for zero first.
    assert(n > 0);
    const int L = 63 - __builtin_clzll(n);
    QidAffix affix;
    affix.bits = 2 * L + 1;
    // For n = 5, L is 2 and the width is 5. Mirrored, binary 101 sits at the top of the 64 bits,
    // and the shift by 59 leaves 10100, which is 20.
    affix.value = mirror64bit(n) >> (64 - affix.bits);
    return affix;
}

int qid_from_stat(V9fsPDU* pdu, const struct stat* stbuf, V9fsQID* qidp) {
    V9fsState* s = pdu->s;
    if (s->ctx.export_flags & FS_MULTIDEVS_REMAP) {
        int err = qid_path_suffixmap(pdu, stbuf, &qidp->path);
        // Just this error leads to the full map; when that is exhausted too, its own -ENFILE goes
        // to the caller.
        if (err == -ENFILE) {
            err = qid_path_fullmap(pdu, stbuf, &qidp->path);
        }
        if (err) {
            return err;
        }
    } else {
        // Inode numbers are unique within one device. A file from another device is therefore
        // refused under the forbid policy, and otherwise let through with a single warning.
        if (s->dev_id != stbuf->st_dev) {
            if (s->ctx.export_flags & FS_MULTIDEVS_FORBID) {
                static bool printed;
                error_report_once_cond(&printed,
                                       "9p: Multiple devices detected in same ZediVO export. Access of guest to "
                                       "additional devices is (partly) denied due to zedivo option "
                                       "'multidevs=forbid' being effective.");
                return -ENODEV;
            }
            static bool printed;
            warn_report_once_cond(&printed,
                                  "9p: Multiple devices detected in same ZediVO export, which might lead to file "
                                  "ID collisions and severe misbehaviours on guest! You should either use a "
                                  "separate export for each device shared from host or use zedivo option "
                                  "'multidevs=remap'!");
        }
        qidp->path = stbuf->st_ino;
    }
    // Mixes time and size so that a change to either normally shows as a new version: time 1000
    // and size 2 give 1000 ^ 512 = 488. The upper bits are cut off at 32.
    qidp->version = uint32_t(stbuf->st_mtime ^ (stbuf->st_size << 8));
    qidp->type = 0;
    if (S_ISDIR(stbuf->st_mode)) {
        qidp->type |= P9_QTDIR;
    }
    if (S_ISLNK(stbuf->st_mode)) {
        qidp->type |= P9_QTSYMLINK;
    }
    return 0;
}

// A regular file gets no type bit. Block and character devices share one bit, and v9stat_from_stat
// puts the letter that tells them apart in the extension.
uint32_t v9mode_from_host(mode_t mode) {
    uint32_t ret = mode & 0777;
    if (S_ISDIR(mode)) {
        ret |= P9_STAT_MODE_DIR;
    }
    if (S_ISLNK(mode)) {
        ret |= P9_STAT_MODE_SYMLINK;
    }
    if (S_ISSOCK(mode)) {
        ret |= P9_STAT_MODE_SOCKET;
    }
    if (S_ISFIFO(mode)) {
        ret |= P9_STAT_MODE_NAMED_PIPE;
    }
    if (S_ISBLK(mode) || S_ISCHR(mode)) {
        ret |= P9_STAT_MODE_DEVICE;
    }
    if (mode & S_ISUID) {
        ret |= P9_STAT_MODE_SETUID;
    }
    if (mode & S_ISGID) {
        ret |= P9_STAT_MODE_SETGID;
    }
    if (mode & S_ISVTX) {
        ret |= P9_STAT_MODE_SETVTX;
    }
    return ret;
}

mode_t host_mode_from_v9mode(uint32_t mode, const V9fsString* extension) {
    mode_t ret = mode & 0777;
    if (mode & P9_STAT_MODE_DIR) {
        ret |= S_IFDIR;
    }
    if (mode & P9_STAT_MODE_SYMLINK) {
        ret |= S_IFLNK;
    }
    if (mode & P9_STAT_MODE_SOCKET) {
        ret |= S_IFSOCK;
    }
    if (mode & P9_STAT_MODE_NAMED_PIPE) {
        ret |= S_IFIFO;
    }
    if (mode & P9_STAT_MODE_DEVICE) {
        // The extension's first letter decides the kind of device; a null or empty extension, or
        // any other letter, makes a block device.
        if (extension && extension->size && extension->data[0] == 'c') {
            ret |= S_IFCHR;
        } else {
            ret |= S_IFBLK;
        }
    }
    // With no type named, the entry is a regular file, so 0644 becomes 0100644. This has to come
    // before the set-id and sticky bits, which also lie outside 0777 and would make the test fail.
    if (!(ret & ~0777)) {
        ret |= S_IFREG;
    }
    if (mode & P9_STAT_MODE_SETUID) {
        ret |= S_ISUID;
    }
    if (mode & P9_STAT_MODE_SETGID) {
        ret |= S_ISGID;
    }
    if (mode & P9_STAT_MODE_SETVTX) {
        ret |= S_ISVTX;
    }
    return ret;
}

void v9fs_stat_free(V9fsStat* stat) {
    v9fs_string_free(&stat->name);
    v9fs_string_free(&stat->uid);
    v9fs_string_free(&stat->gid);
    v9fs_string_free(&stat->muid);
    v9fs_string_free(&stat->extension);
}

// Fills the older dialect's record. The extension depends on the type: a link's target, a device's
// letter and numbers, or the link count of a file or directory. After success the strings belong
// to the caller, to be released with v9fs_stat_free.
int v9stat_from_stat(V9fsPDU* pdu, V9fsPath* path, const char* basename, const struct stat* stbuf, V9fsStat* v9stat) {
    *v9stat = V9fsStat{};
    int err = qid_from_stat(pdu, stbuf, &v9stat->qid);
    if (err < 0) {
        return err;
    }
    v9stat->mode = v9mode_from_host(stbuf->st_mode);
    v9stat->atime = uint32_t(stbuf->st_atime);
    v9stat->mtime = uint32_t(stbuf->st_mtime);
    v9stat->length = uint64_t(stbuf->st_size);
    v9fs_string_free(&v9stat->uid);
    v9fs_string_free(&v9stat->gid);
    v9fs_string_free(&v9stat->muid);
    v9stat->n_uid = stbuf->st_uid;
    v9stat->n_gid = stbuf->st_gid;
    v9stat->n_muid = 0;
    v9fs_string_free(&v9stat->extension);
    if (v9stat->mode & P9_STAT_MODE_SYMLINK) {
        err = v9fs_co_readlink(pdu, path, &v9stat->extension);
        if (err < 0) {
            return err;
        }
    } else if (v9stat->mode & P9_STAT_MODE_DEVICE) {
        v9fs_string_sprintf(&v9stat->extension, "%c %u %u", S_ISCHR(stbuf->st_mode) ? 'c' : 'b', major(stbuf->st_rdev),
                            minor(stbuf->st_rdev));
    } else if (S_ISDIR(stbuf->st_mode) || S_ISREG(stbuf->st_mode)) {
        v9fs_string_sprintf(&v9stat->extension, "%s %lu", "HARDLINKCOUNT", (unsigned long)stbuf->st_nlink);
    }
    v9fs_string_sprintf(&v9stat->name, "%s", basename);
    // The record counts its own length in 16 bits: a mapped link's target, which is a file's contents, can leave
    // no room for that.
    const size_t size = 61 + size_t(v9stat->name.size) + v9stat->uid.size + v9stat->gid.size + v9stat->muid.size +
                        v9stat->extension.size;
    // A file named file.txt with one link takes 61 + 8 + 15 = 84 bytes, the 15 being
    // "HARDLINKCOUNT 1". Past the limit the strings are freed here, and the cast below would have
    // cut the size.
    if (size > UINT16_MAX) {
        v9fs_stat_free(v9stat);
        return -ENAMETOOLONG;
    }
    v9stat->size = uint16_t(size);
    return 0;
}

// Finds the largest multiple of the block size that fits in a message beside the I/O header. With
// 8168 bytes of room, blocks of 512 give 7680.
int32_t iounit_from_blksize(V9fsPDU* pdu, int64_t blksize) {
    const int32_t msize = pdu->s->msize;
    int32_t iounit = 0;
    // Guards the division. A block size of zero, or one larger than the room, leaves iounit at 0,
    // and the whole room is used instead.
    if (blksize) {
        iounit = int32_t(blksize * ((msize - P9_IOHDRSZ) / blksize));
    }
    if (!iounit) {
        iounit = int32_t(msize - P9_IOHDRSZ);
    }
    return iounit;
}

int32_t iounit_for_path(V9fsPDU* pdu, V9fsPath* path) {
    struct statfs stbuf {};
    int64_t blksize = 0;
    // With no statistics the whole message is the unit.
    if (v9fs_co_statfs(pdu, path, &stbuf) >= 0) {
        blksize = stbuf.f_bsize;
    }
    return iounit_from_blksize(pdu, blksize);
}

int v9stat_l_from_stat(V9fsPDU* pdu, const struct stat* stbuf, V9fsStatL* v9lstat) {
    *v9lstat = V9fsStatL{};
    v9lstat->st_mode = stbuf->st_mode;
    v9lstat->st_nlink = stbuf->st_nlink;
    v9lstat->st_uid = stbuf->st_uid;
    v9lstat->st_gid = stbuf->st_gid;
    v9lstat->st_rdev = stbuf->st_rdev;
    v9lstat->st_size = uint64_t(stbuf->st_size);
    // The guest is told the I/O unit in place of the host's block size, so a transfer of that many
    // bytes fits in one message.
    v9lstat->st_blksize = uint64_t(iounit_from_blksize(pdu, stbuf->st_blksize));
    v9lstat->st_blocks = uint64_t(stbuf->st_blocks);
    v9lstat->st_atime_sec = uint64_t(stbuf->st_atim.tv_sec);
    v9lstat->st_atime_nsec = uint64_t(stbuf->st_atim.tv_nsec);
    v9lstat->st_mtime_sec = uint64_t(stbuf->st_mtim.tv_sec);
    v9lstat->st_mtime_nsec = uint64_t(stbuf->st_mtim.tv_nsec);
    v9lstat->st_ctime_sec = uint64_t(stbuf->st_ctim.tv_sec);
    v9lstat->st_ctime_nsec = uint64_t(stbuf->st_ctim.tv_nsec);
    // The basic fields.
    v9lstat->st_result_mask = 0x7ff;
    // This is the one step that can fail, and the other fields are already filled by then.
    return qid_from_stat(pdu, stbuf, &v9lstat->qid);
}

int host_flags_from_omode(int8_t mode) {
    int ret = 0;
    switch (mode & 3) {
    case 0:  // read
        ret = O_RDONLY;
        break;
    case 1:  // write
        ret = O_WRONLY;
        break;
    case 2:  // read and write
        ret = O_RDWR;
        break;
    case 3:  // execute
        ret = O_RDONLY;
        break;
    }
    // The remaining bits are added to the access mode: 0x11 is write plus truncate and gives
    // O_WRONLY | O_TRUNC.
    if (mode & 0x10) {
        ret |= O_TRUNC;
    }
    if (uint8_t(mode) & 0x80) {
        ret |= O_APPEND;
    }
    if (mode & 0x04) {
        ret |= O_EXCL;
    }
    return ret;
}

// The dialect's bits are fixed while the host's O_ values differ between architectures, so each is
// looked up: 0x241 gives O_WRONLY | O_CREAT | O_TRUNC. Bits with no row in the table are dropped.
int host_flags_from_dotl(int oflags) {
    struct DotlFlag {
        int dotl;
        int host;
    };
    static constexpr DotlFlag table[] = {
        {0x40, O_CREAT},       {0x80, O_EXCL},         {0x100, O_NOCTTY},     {0x200, O_TRUNC},     {0x400, O_APPEND},
        {0x800, O_NONBLOCK},   {0x1000, O_DSYNC},      {0x2000, FASYNC},      {0x40000, O_NOATIME}, {0x4000, O_DIRECT},
        {0x8000, O_LARGEFILE}, {0x10000, O_DIRECTORY}, {0x20000, O_NOFOLLOW}, {0x100000, O_SYNC},
    };
    int flags = oflags & O_ACCMODE;
    for (const DotlFlag& f : table) {
        if (oflags & f.dotl) {
            flags |= f.host;
        }
    }
    return flags;
}

// Translates first, because the masks below are written in host values. What they do not name,
// such as O_TRUNC and O_APPEND, still takes effect.
int host_flags_for_lopen(int flags) {
    flags = host_flags_from_dotl(flags);
    // Ignore the flags that make no sense for a file the server opens for a client.
    flags &= ~(O_NOCTTY | FASYNC | O_CREAT);
    // The guest's caches are not ours: direct I/O would only add alignment rules.
    flags &= ~O_DIRECT;
    return flags;
}

}  // namespace zova
