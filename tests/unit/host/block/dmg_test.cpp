// The DMG driver on images laid out here from the format's description: chunk tables in the resource fork
// and in the XML property list, raw, zero, zlib and bzip2 chunks, and damaged trailers and tables.

#include <bzlib.h>
#include <glib.h>
#include <zlib.h>

#include "base/util/units.h"
#include "tests/unit/host/block/image_format_fixture.h"

namespace zova {
namespace {

struct Chunk {
    uint32_t type;
    uint64_t sectors;
    std::vector<uint8_t> stored;  ///< What lies in the data fork.
};

void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) { store_be<uint32_t>(b.data() + at, v); }
void put_be64(std::vector<uint8_t>& b, size_t at, uint64_t v) { store_be<uint64_t>(b.data() + at, v); }

std::vector<uint8_t> zlib_of(const std::vector<uint8_t>& data) {
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress(out.data(), &size, data.data(), uLong(data.size())), Z_OK);
    out.resize(size);
    return out;
}

std::vector<uint8_t> bz2_of(const std::vector<uint8_t>& data) {
    unsigned size = unsigned(data.size() * 2 + 1000);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                       const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                       unsigned(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

/// A "mish" block for the chunks, whose data lie one after the other from the data fork's start.
std::vector<uint8_t> mish_of(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> m(204 + 40 * chunks.size(), 0);
    put_be32(m, 0, 0x6d697368);
    uint64_t sector = 0, offset = 0;
    for (size_t i = 0; i < chunks.size(); i++) {
        const size_t e = 204 + 40 * i;
        put_be32(m, e, chunks[i].type);
        put_be64(m, e + 8, sector);
        put_be64(m, e + 16, chunks[i].sectors);
        put_be64(m, e + 24, offset);
        put_be64(m, e + 32, chunks[i].stored.size());
        sector += chunks[i].sectors;
        offset += chunks[i].stored.size();
    }
    return m;
}

class DmgTest : public ImageFormatTest {
protected:
    std::string dmg = dir + "/disk.dmg";

    /// The data fork, the table (XML or resource fork) and the trailer.
    void make(const std::vector<Chunk>& chunks, bool xml, uint64_t sectors, std::vector<uint8_t> mish = {}) {
        std::vector<uint8_t> b;
        for (const Chunk& c : chunks) {
            b.insert(b.end(), c.stored.begin(), c.stored.end());
        }
        if (mish.empty()) {
            mish = mish_of(chunks);
        }
        const uint64_t table_offset = b.size();
        if (xml) {
            gchar* text = g_base64_encode(mish.data(), mish.size());
            const std::string plist = std::string("<plist><dict><key>blkx</key><array><dict><key>Data</key>\n") +
                                      "<data>\n\t\t" + text + "\n\t\t</data></dict></array></dict></plist>\n";
            g_free(text);
            b.insert(b.end(), plist.begin(), plist.end());
        } else {
            std::vector<uint8_t> fork(16 + 4 + mish.size(), 0);
            put_be32(fork, 0, 16);
            put_be32(fork, 8, uint32_t(4 + mish.size()));
            put_be32(fork, 16, uint32_t(mish.size()));
            std::copy(mish.begin(), mish.end(), fork.begin() + 20);
            b.insert(b.end(), fork.begin(), fork.end());
        }
        write_with_trailer(b, table_offset, xml, sectors);
    }

    /// The bytes `b`, whose table starts at `table_offset` and runs to their end, and a trailer after them.
    void write_with_trailer(std::vector<uint8_t> b, uint64_t table_offset, bool xml, uint64_t sectors) {
        const uint64_t table_length = b.size() - table_offset;
        std::vector<uint8_t> koly(512, 0);
        memcpy(koly.data(), "koly", 4);
        put_be64(koly, xml ? 216 : 40, table_offset);
        put_be64(koly, xml ? 224 : 48, table_length);
        put_be64(koly, 492, sectors);
        b.insert(b.end(), koly.begin(), koly.end());
        set_file_bytes(b, dmg);
    }

    BlockNode* open_dmg(Error** errp = &error_abort) {
        return open("dmg", BDRV_O_AUTO_RDONLY | BDRV_O_RDWR, errp, dmg);
    }
};

std::vector<uint8_t> sectors_of(size_t n, unsigned seed) {
    std::vector<uint8_t> d(n * 512);
    for (size_t i = 0; i < d.size(); i++) {
        d[i] = uint8_t(i / 512 * seed + i % 7);
    }
    return d;
}

TEST_F(DmgTest, ChunksOfEveryKindReadBackFromEitherTable) {
    const std::vector<uint8_t> raw = sectors_of(4, 3), zipped = sectors_of(16, 5), bzipped = sectors_of(8, 9);
    const std::vector<Chunk> chunks = {
        {1, 4, raw},
        {0, 200000, {}},  // a large zero chunk needs no buffer
        {0x80000005, 16, zlib_of(zipped)},
        {0x7ffffffe, 0, {}},  // a comment, dropped
        {0x80000006, 8, bz2_of(bzipped)},
        {2, 2, {}},
        {0xffffffff, 0, {}},  // the end marker, dropped
    };
    for (bool xml : {true, false}) {
        make(chunks, xml, 4 + 200000 + 16 + 8 + 2);
        BlockNode* bs = open_dmg();
        EXPECT_TRUE(bdrv_is_read_only(bs));
        EXPECT_EQ(bs->total_sectors, 200030);
        BlockBackend* blk = backend(bs);
        EXPECT_EQ(read(blk, 0, 4 * 512), raw);
        EXPECT_EQ(read(blk, 4 * 512, 512), std::vector<uint8_t>(512, 0));
        EXPECT_EQ(read(blk, 200003 * 512, 512), std::vector<uint8_t>(512, 0));
        EXPECT_EQ(read(blk, 200004 * 512, 16 * 512), zipped) << xml;
        EXPECT_EQ(read(blk, 200020 * 512, 8 * 512), bzipped) << xml;
        EXPECT_EQ(read(blk, 200028 * 512, 2 * 512), std::vector<uint8_t>(1024, 0));
        // Past every chunk.
        blk_unref(blk);
        bdrv_unref(bs);
    }
    const BlockDriver* drv = bdrv_find_format("dmg");
    for (const char* name : {"disk.dmg", "dmg", ".dmg", "disk.img"}) {
        EXPECT_EQ(drv->bdrv_probe(nullptr, 0, name), strcmp(name, "disk.dmg") ? 0 : 2) << name;
    }
}

TEST_F(DmgTest, BrokenChunksFailTheirReads) {
    std::vector<uint8_t> wrong = bz2_of(sectors_of(7, 1));  // one sector short
    const std::vector<Chunk> chunks = {
        {0x80000006, 8, wrong},
        {0x80000005, 8, std::vector<uint8_t>(100, 0x55)},  // not a zlib stream
        {1, 8, sectors_of(2, 4)},                          // stores fewer sectors than it covers
    };
    make(chunks, true, 30);
    BlockNode* bs = open_dmg();
    BlockBackend* blk = backend(bs);
    read(blk, 0, 512, -EIO);
    read(blk, 8 * 512, 512, -EIO);
    EXPECT_EQ(read(blk, 16 * 512, 2 * 512), sectors_of(2, 4));
    EXPECT_EQ(read(blk, 18 * 512, 6 * 512), std::vector<uint8_t>(6 * 512, 0));
    read(blk, 24 * 512, 512, -EIO);  // no chunk there
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(DmgTest, DamagedTrailersAndTablesAreRefused) {
    set_file_bytes({}, dmg);
    LocalError err;
    EXPECT_FALSE(open_dmg(err.out()));
    EXPECT_STREQ(err.message(), "dmg file must be at least 512 bytes long");
    set_file_bytes(std::vector<uint8_t>(4096, 0), dmg);
    err.reset();
    EXPECT_FALSE(open_dmg(err.out()));
    EXPECT_STREQ(err.message(), "Could not locate UDIF trailer in dmg file");

    // A block that is too short is skipped; the image then has no chunks, which opens.
    std::vector<uint8_t> shortmish = mish_of({{1, 1, sectors_of(1, 1)}});
    shortmish.resize(243);
    make({{1, 1, sectors_of(1, 1)}}, true, 1, shortmish);
    BlockNode* bs = open_dmg();
    BlockBackend* blk = backend(bs);
    read(blk, 0, 512, -EIO);
    blk_unref(blk);
    bdrv_unref(bs);

    const struct {
        Chunk chunk;
        const char* message;
    } cases[] = {
        {{0x80000005, 131073, {1, 2, 3}}, "sector count 131073 for chunk 0 is larger than max (131072)"},
    };
    for (const auto& c : cases) {
        make({c.chunk}, true, 131073);
        err.reset();
        EXPECT_FALSE(open_dmg(err.out()));
        EXPECT_STREQ(err.message(), c.message);
    }
    // Resource data that ends two bytes into a resource's size field: what the field reads as lies past the end.
    const std::vector<uint8_t> data = sectors_of(1, 1);
    const std::vector<uint8_t> mish = mish_of({{1, 1, data}});
    std::vector<uint8_t> fork(16 + 4 + mish.size() + 4 + 256, 0);
    put_be32(fork, 0, 16);
    put_be32(fork, 8, uint32_t(4 + mish.size() + 2));
    put_be32(fork, 16, uint32_t(mish.size()));
    std::copy(mish.begin(), mish.end(), fork.begin() + 20);
    put_be32(fork, 20 + mish.size(), 256);
    std::vector<uint8_t> image = data;
    image.insert(image.end(), fork.begin(), fork.end());
    write_with_trailer(image, data.size(), false, 1);
    err.reset();
    EXPECT_FALSE(open_dmg(err.out()));

    // A disk past the largest the block layer presents, also where its bytes a 64-bit count wraps to nothing.
    for (const uint64_t sectors : {uint64_t(BDRV_MAX_LENGTH / 512 + 1), uint64_t(1) << 55}) {
        make({{1, 1, sectors_of(1, 1)}}, true, sectors);
        err.reset();
        EXPECT_FALSE(open_dmg(err.out())) << sectors;
        EXPECT_STREQ(err.message(), "Could not refresh total sector count: File too large");
    }

    // A trailer whose table lies beyond it.
    make({{1, 1, sectors_of(1, 1)}}, true, 1);
    std::vector<uint8_t> b = file_bytes(dmg);
    put_be64(b, b.size() - 512 + 216, b.size());
    set_file_bytes(b, dmg);
    err.reset();
    EXPECT_FALSE(open_dmg(err.out()));
}

}  // namespace
}  // namespace zova
