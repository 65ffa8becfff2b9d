// 9P fields over scatter-gather vectors, the counted strings, and the driver's paths.

#include "host/fsdev/v9fs_marshal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/fsdev/file_ops.h"

namespace zova {
namespace {

/// A vector over `bytes`, cut into elements at the given lengths.
struct Pieces {
    Pieces(std::vector<uint8_t> data, std::vector<size_t> cuts) : bytes(std::move(data)) {
        size_t at = 0;
        for (size_t len : cuts) {
            iov.push_back({bytes.data() + at, len});
            at += len;
        }
    }
    std::vector<uint8_t> bytes;
    std::vector<iovec> iov;
};

TEST(V9fsMarshal, FieldsCrossElementsByteExactly) {
    // A 4-byte field over elements of 1, 2 and 3 bytes, at offsets that end exactly at an element's end.
    Pieces p(std::vector<uint8_t>(6), {1, 2, 3});
    EXPECT_EQ(v9fs_iov_marshal(p.iov.data(), 3, 1, true, "d", 0x44332211u), 4);
    EXPECT_EQ(p.bytes, (std::vector<uint8_t>{0, 0x11, 0x22, 0x33, 0x44, 0}));
    uint16_t w = 0;
    EXPECT_EQ(v9fs_iov_unmarshal(p.iov.data(), 3, 3, true, "w", &w), 2);
    EXPECT_EQ(w, 0x4433);
    uint64_t q = 0;
    EXPECT_EQ(v9fs_iov_unmarshal(p.iov.data(), 3, 0, true, "q", &q), -ENOBUFS);
}

TEST(V9fsMarshal, ShortVectorStoresNothing) {
    Pieces p({1, 2, 3, 4, 5}, {5});
    uint32_t d = 0xdeadbeef;
    EXPECT_EQ(v9fs_iov_unmarshal(p.iov.data(), 1, 2, true, "d", &d), -ENOBUFS);
    EXPECT_EQ(d, 0xdeadbeefu);
    EXPECT_EQ(v9fs_iov_transfer(&d, nullptr, 0, 0, 4, false), -ENOBUFS);
    EXPECT_EQ(v9fs_iov_transfer(&d, p.iov.data(), 1, 0, 0, false), 0);
}

TEST(V9fsMarshal, StringsAreCountedAndTerminated) {
    struct Case {
        std::vector<uint8_t> wire;
        const char* text;
        ssize_t consumed;
    };
    for (const Case& c : {Case{{3, 0, 'a', 'b', 'c'}, "abc", 5}, Case{{0, 0}, "", 2}}) {
        Pieces p(c.wire, {c.wire.size()});
        V9fsString s;
        EXPECT_EQ(v9fs_iov_unmarshal(p.iov.data(), 1, 0, true, "s", &s), c.consumed);
        ASSERT_NE(s.data, nullptr);
        EXPECT_STREQ(s.data, c.text);
        EXPECT_EQ(s.size, strlen(c.text));
        v9fs_string_free(&s);
    }
    // The text is cut short: the record is left empty.
    Pieces p({5, 0, 'a', 'b'}, {4});
    V9fsString s;
    EXPECT_EQ(v9fs_iov_unmarshal(p.iov.data(), 1, 0, true, "s", &s), -ENOBUFS);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.size, 0);
}

TEST(V9fsMarshal, QidAndStatLayouts) {
    Pieces p(std::vector<uint8_t>(13), {13});
    const V9fsQID qid{0x80, 1, 2};
    EXPECT_EQ(v9fs_iov_marshal(p.iov.data(), 1, 0, true, "Q", &qid), 13);
    EXPECT_EQ(p.bytes, (std::vector<uint8_t>{0x80, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));

    Pieces big(std::vector<uint8_t>(200), {100, 100});
    V9fsStat st;
    EXPECT_EQ(v9fs_iov_marshal(big.iov.data(), 2, 0, true, "S", &st), 63);
    V9fsStatL attrs;
    EXPECT_EQ(v9fs_iov_marshal(big.iov.data(), 2, 0, true, "A", &attrs), 153);

    // Set-attributes are read field by field: valid, mode, uid, gid, then five 64-bit values.
    std::vector<uint8_t> wire(56);
    for (size_t i = 0; i < wire.size(); i++) {
        wire[i] = uint8_t(i);
    }
    Pieces in(wire, {56});
    V9fsIattr ia;
    EXPECT_EQ(v9fs_iov_unmarshal(in.iov.data(), 1, 0, true, "I", &ia), 56);
    EXPECT_EQ(ia.valid, 0x03020100u);
    EXPECT_EQ(ia.mtime_nsec, 0x3736353433323130u);
}

TEST(V9fsMarshal, StringArraysFreeTheirElements) {
    V9fsString* names = nullptr;
    v9fs_string_array_new(&names, 3);
    v9fs_string_sprintf(&names[1], "%s-%d", "x", 7);
    EXPECT_STREQ(names[1].data, "x-7");
    EXPECT_EQ(names[1].size, 3);
    V9fsString copy;
    v9fs_string_copy(&copy, &names[1]);
    EXPECT_STREQ(copy.data, "x-7");
    v9fs_string_free(&copy);
    v9fs_string_array_free(&names);
    EXPECT_EQ(names, nullptr);
}

V9fsPath path_of(const char* text) {
    V9fsPath p;
    v9fs_path_sprintf(&p, "%s", text);
    return p;
}

TEST(V9fsPath, AncestorsAndPrefixReplacement) {
    V9fsPath ab = path_of("a/b"), abc = path_of("a/b/c"), abcd = path_of("a/bc/d");
    EXPECT_EQ(ab.size, 4);
    EXPECT_TRUE(v9fs_path_is_ancestor(&ab, &abc));
    EXPECT_TRUE(v9fs_path_is_ancestor(&ab, &ab));
    EXPECT_FALSE(v9fs_path_is_ancestor(&ab, &abcd));
    V9fsPath e = path_of("e");
    v9fs_path_replace_prefix(&abc, &e, strlen(ab.data));
    EXPECT_STREQ(abc.data, "e/c");
    EXPECT_EQ(abc.size, 4);
    for (V9fsPath* p : {&ab, &abc, &abcd, &e}) {
        v9fs_path_free(p);
    }
}

}  // namespace
}  // namespace zova
