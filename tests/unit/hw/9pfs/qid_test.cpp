// Qids under the multidevs policies, and the conversions of attributes, modes and open flags.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "hw/9pfs/9p.h"

namespace zova {
namespace {

// Checks how a host stat and host open flags turn into 9P values, by calling the conversion
// functions directly with no server or client. The fixture makes a state and a request that points
// at it, and builds stats by hand. Suffixes come first because the remapping test depends on them:
// a remapped path is the inode shifted left by a suffix's width, with the suffix in the low bits.
TEST(P9Qid, SuffixesForIndexes) {
    struct Case {
        uint64_t index;
        int bits;
        uint64_t value;
    };
    // The width is 2 * floor(log2(index)) + 1, and the value is the index's bits mirrored within
    // it: index 5 is 00101 in five bits, read backwards 10100, or 20. No suffix is the tail of
    // another, so paths with different suffixes cannot meet.
    for (const Case& c :
         {Case{1, 1, 1}, Case{2, 3, 2}, Case{3, 3, 6}, Case{4, 5, 4}, Case{5, 5, 20}, Case{65536, 33, 0x10000}}) {
        const QidAffix affix = qid_suffix_for_index(c.index);
        EXPECT_EQ(affix.bits, c.bits) << c.index;
        EXPECT_EQ(affix.value, c.value) << c.index;
    }
}

struct QidFixture : testing::Test {
    // The conversions reach the state through the request, so the two are tied together before any
    // test body runs.
    QidFixture() {
        pdu.s = &s;
        s.msize = 8192;
    }
    struct stat file(dev_t dev, ino_t ino) {
        struct stat st {};
        st.st_dev = dev;
        st.st_ino = ino;
        st.st_mode = S_IFREG | 0644;
        return st;
    }
    uint64_t path_of(dev_t dev, ino_t ino) {
        V9fsQID qid;
        const struct stat st = file(dev, ino);
        EXPECT_EQ(qid_from_stat(&pdu, &st, &qid), 0);
        return qid.path;
    }
    V9fsState s;
    V9fsPDU pdu;
};

TEST_F(QidFixture, WithoutRemappingThePathIsTheInode) {
    s.dev_id = 5;
    EXPECT_EQ(path_of(5, 1234), 1234u);
    // Another device: a warning, and the inode all the same.
    EXPECT_EQ(path_of(6, 1234), 1234u);
    s.ctx.export_flags = FS_MULTIDEVS_FORBID;
    V9fsQID qid;
    const struct stat other = file(6, 1);
    EXPECT_EQ(qid_from_stat(&pdu, &other, &qid), -ENODEV);
    struct stat dir = file(5, 9);
    dir.st_mode = S_IFDIR | 0755;
    dir.st_mtime = 0x100;
    dir.st_size = 0x2;
    ASSERT_EQ(qid_from_stat(&pdu, &dir, &qid), 0);
    EXPECT_EQ(qid.type, P9_QTDIR);
    // The version mixes the modification time with the size shifted left by 8: 0x100 ^ (0x2 << 8)
    // is 0x300.
    EXPECT_EQ(qid.version, 0x100u ^ 0x200u);
}

// The steps build on each other: suffixes are handed out in order of first use, so moving a call
// changes the paths expected after it.
TEST_F(QidFixture, RemappingGivesEachPrefixASuffix) {
    s.ctx.export_flags = FS_MULTIDEVS_REMAP;
    EXPECT_EQ(path_of(1, 0x10), (0x10u << 1) | 1);
    // The top bit is the first device's prefix: another prefix takes the next suffix.
    const uint64_t high = 1ull << 63 | 0x10;
    // The shift pushes the top bit out, leaving 0x82; only the suffix still tells this inode from
    // 0x10, whose path is 0x21.
    EXPECT_EQ(path_of(1, high), (high << 3) | 2);
    // A device first seen now has a prefix three bits wide, and takes index 3.
    EXPECT_EQ(path_of(2, 0x20), (0x20u << 3) | 6);
    EXPECT_EQ(s.qpd_table.at(2).prefix_bits, 3);
    // Once the suffixes run out, new pairs take the full map.
    s.qp_affix_next = 0;
    // The low 33 bits are the suffix of index 65536, and above them is a running count, not the
    // inode: 7 gets 1, 8 gets 2, and asking for 7 again finds its 1.
    EXPECT_EQ(path_of(3, 7), (1ull << 33) | 0x10000);
    EXPECT_EQ(path_of(3, 8), (2ull << 33) | 0x10000);
    EXPECT_EQ(path_of(3, 7), (1ull << 33) | 0x10000);
    // Pairs that already have their suffix keep it.
    EXPECT_EQ(path_of(1, 0x11), (0x11u << 1) | 1);
    // Zero marks this counter as used up too, so a pair not seen before has no path left to take.
    s.qp_fullpath_next = 0;
    V9fsQID qid;
    const struct stat st = file(3, 9);
    EXPECT_EQ(qid_from_stat(&pdu, &st, &qid), -ENFILE);
}

TEST_F(QidFixture, AttributesAndUnits) {
    struct stat st = file(1, 2);
    st.st_mode = S_IFCHR | 0600;
    st.st_rdev = makedev(4, 64);
    V9fsStat v9;
    ASSERT_EQ(v9stat_from_stat(&pdu, nullptr, "tty", &st, &v9), 0);
    EXPECT_STREQ(v9.extension.data, "c 4 64");
    EXPECT_EQ(v9.mode, P9_STAT_MODE_DEVICE | 0600);
    // The fixed part is 61 bytes, plus "tty" and "c 4 64" without terminators: 70.
    EXPECT_EQ(v9.size, 61 + 3 + 6);
    v9fs_stat_free(&v9);
    st.st_mode = S_IFDIR | 01755;
    st.st_nlink = 3;
    ASSERT_EQ(v9stat_from_stat(&pdu, nullptr, "d", &st, &v9), 0);
    EXPECT_STREQ(v9.extension.data, "HARDLINKCOUNT 3");
    EXPECT_EQ(v9.mode, P9_STAT_MODE_DIR | P9_STAT_MODE_SETVTX | 0755);
    EXPECT_EQ(host_mode_from_v9mode(v9.mode, nullptr), mode_t(S_IFDIR | 01755));
    v9fs_stat_free(&v9);
    V9fsString ext;
    v9fs_string_sprintf(&ext, "c 1 3");
    EXPECT_EQ(host_mode_from_v9mode(P9_STAT_MODE_DEVICE | 0600, &ext), mode_t(S_IFCHR | 0600));
    // With no extension to name the kind of device, a block device is assumed.
    EXPECT_EQ(host_mode_from_v9mode(P9_STAT_MODE_DEVICE | 0600, nullptr), mode_t(S_IFBLK | 0600));
    EXPECT_EQ(host_mode_from_v9mode(0644, nullptr), mode_t(S_IFREG | 0644));
    v9fs_string_free(&ext);

    st.st_blksize = 4096;
    V9fsStatL l;
    ASSERT_EQ(v9stat_l_from_stat(&pdu, &st, &l), 0);
    EXPECT_EQ(l.st_result_mask, 0x7ffu);
    EXPECT_EQ(l.st_blksize, 4096u);
    EXPECT_EQ(iounit_from_blksize(&pdu, 4096), 4096);
    s.msize = 4096;
    // Replies keep 24 bytes of msize for the header: 4096 - 24 = 4072. A block size of 0 falls
    // back to the same limit.
    EXPECT_EQ(iounit_from_blksize(&pdu, 4096), 4072);
    EXPECT_EQ(iounit_from_blksize(&pdu, 0), 4072);
}

TEST(P9Flags, OpenFlagsOfBothDialects) {
    EXPECT_EQ(host_flags_from_omode(0), O_RDONLY);
    EXPECT_EQ(host_flags_from_omode(3), O_RDONLY);
    EXPECT_EQ(host_flags_from_omode(0x12), O_RDWR | O_TRUNC);
    // As an int8_t this mode is negative, so it has to be tested bit by bit.
    EXPECT_EQ(host_flags_from_omode(int8_t(0x85)), O_WRONLY | O_APPEND | O_EXCL);
    EXPECT_EQ(host_flags_from_dotl(0x2 | 0x40 | 0x80 | 0x200 | 0x10000 | 0x80000),
              O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_DIRECTORY);
    // Only the access mode and append survive; the create bit, 0x40, is dropped here though the
    // call above keeps it.
    EXPECT_EQ(host_flags_for_lopen(0x1 | 0x40 | 0x100 | 0x2000 | 0x4000 | 0x400), O_WRONLY | O_APPEND);
}

}  // namespace
}  // namespace zova
