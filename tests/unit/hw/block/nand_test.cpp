// Raw NAND flash through its pins and I/O port: status and identification, small and large pages in memory, in
// an interleaved image and in an image of main areas only, programs that AND, block erases, the spare area,
// random reads of large pages, saved state, and the ECC accumulator.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
#include "hw/block/ecc.h"
#include "hw/block/nand.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

constexpr uint8_t MANF = 0xec;

class NandTest : public MainLoopTest {
protected:
    ~NandTest() override {
        if (dev) {
            object_unparent(dev);
        }
        rcu_drain_callbacks();  // the chip lets go of its drive before the image goes
    }

    /// A chip, in memory, or on an image of `image_size` bytes of 0xff.
    void create(int chip, size_t image_size = 0, const char* extra = "") {
        BlockBackend* blk = nullptr;
        if (image_size) {
            image_ = std::make_unique<TempImage>(image_size);
            {
                std::ofstream file(image_->path(), std::ios::binary);
                const std::vector<char> ones(65536, char(0xff));
                for (size_t done = 0; done < image_size; done += ones.size()) {
                    file.write(ones.data(), std::streamsize(std::min(ones.size(), image_size - done)));
                }
            }
            blk = raw_drive(image_->path(), extra);
        }
        dev = nand_init(blk, MANF, chip);
        device_cold_reset(dev);
        pins(0, 0, 1);
    }

    void pins(uint8_t cle, uint8_t ale, uint8_t wp, uint8_t gnd = 0) { nand_setpins(dev, cle, ale, 0, wp, gnd); }
    void command(uint32_t value) {
        pins(1, 0, wp_);
        nand_setio(dev, value);
        pins(0, 0, wp_, gnd_);
    }
    void address(std::initializer_list<uint32_t> cycles) {
        pins(0, 1, wp_);
        for (uint32_t c : cycles) {
            nand_setio(dev, c);
        }
        pins(0, 0, wp_, gnd_);
    }
    void data(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) {
            nand_setio(dev, b);
        }
    }
    std::vector<uint32_t> read(size_t n) {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < n; i++) {
            out.push_back(nand_getio(dev));
        }
        return out;
    }
    std::vector<uint8_t> read_bytes(size_t n) {
        std::vector<uint8_t> out;
        for (uint32_t v : read(n)) {
            out.push_back(uint8_t(v));
        }
        return out;
    }
    /// Small page: column, then the page number in two cycles.
    void small_address(uint32_t page, uint32_t column = 0) { address({column, page & 0xff, page >> 8}); }
    void program_small(uint32_t page, const std::vector<uint8_t>& bytes, uint32_t column = 0) {
        command(0x80);
        small_address(page, column);
        data(bytes);
        command(0x10);
    }

    Device* dev = nullptr;
    uint8_t wp_ = 1;
    uint8_t gnd_ = 0;
    std::unique_ptr<TempImage> image_;
};

TEST_F(NandTest, StatusAndIdentification) {
    create(0x75);
    EXPECT_EQ(nand_getbuswidth(dev), 8);
    nand_setpins(dev, 0, 0, 0, 0, 0);
    wp_ = 0;
    command(0x70);
    EXPECT_EQ(read(3), (std::vector<uint32_t>{0x40, 0x40, 0x40}));
    wp_ = 1;
    command(0x70);
    EXPECT_EQ(read(2), (std::vector<uint32_t>{0xc0, 0xc0}));
    command(0x90);
    address({0});
    EXPECT_EQ(read(4), (std::vector<uint32_t>{MANF, 0x75, 0x51, 0xc0}));
    int ready = 0;
    nand_getpins(dev, &ready);
    EXPECT_EQ(ready, 1);
    object_unparent(dev);

    create(0xb1);  // 16-bit large page
    EXPECT_EQ(nand_getbuswidth(dev), 16);
    command(0x90);
    address({0});
    EXPECT_EQ(read(4), (std::vector<uint32_t>{MANF, 0xb1, 0x51, 0x55}));
}

TEST_F(NandTest, SmallPagesInMemory) {
    create(0x75);  // 32 MiB, 16 KiB blocks
    std::vector<uint8_t> bytes(528, 0xf0);
    bytes[0] = 0x12;
    bytes[527] = 0x34;
    program_small(33, bytes);
    program_small(33, {0x0f}, 1);  // AND: 0xf0 & 0x0f
    command(0x00);
    small_address(33);
    std::vector<uint8_t> back = read_bytes(528);
    EXPECT_EQ(back[0], 0x12u);
    EXPECT_EQ(back[1], 0x00u);
    EXPECT_EQ(back[2], 0xf0u);
    EXPECT_EQ(back[527], 0x34u);
    EXPECT_EQ(read(1)[0], 0xffu);  // the next load starts where the reads left the address
    // The second half, and the spare area alone.
    command(0x01);
    small_address(33, 0x10);
    EXPECT_EQ(read(1)[0], 0xf0u);
    command(0x50);
    small_address(33);
    EXPECT_EQ(read_bytes(16).back(), 0x34u);
    // With gnd the read stops at the end of the main area.
    gnd_ = 1;
    command(0x00);
    small_address(33, 0x00);
    EXPECT_EQ(read_bytes(512).back(), 0xf0u);
    EXPECT_EQ(read(1)[0], 0xffu);  // the next read loads again, from page 35 where the reads left the address
    gnd_ = 0;
    // An erase without write enable does nothing; with it the whole block goes.
    wp_ = 0;
    command(0x60);
    address({33 & 0xff, 0});
    command(0xd0);
    wp_ = 1;
    command(0x00);
    small_address(33);
    EXPECT_EQ(read(1)[0], 0x12u);
    command(0x60);
    address({40, 0});  // anywhere in the block of pages 32..63
    command(0xd0);
    command(0x00);
    small_address(33);
    EXPECT_EQ(read_bytes(528), std::vector<uint8_t>(528, 0xff));
    // A fourth cycle carries the page past the chip: the program goes nowhere.
    command(0x80);
    address({0, 0, 0, 1});
    data({0x00, 0x00});
    command(0x10);
    command(0x00);
    address({0, 0, 0, 0});  // the address bytes that are not written keep their values
    EXPECT_EQ(read_bytes(2), std::vector<uint8_t>(2, 0xff));
}

TEST_F(NandTest, LargePagesInAnInterleavedImage) {
    create(0xa2, 32768 * 2112);  // 64 MiB, 2048 + 64 per page
    std::vector<uint8_t> bytes(2112);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = uint8_t(i * 3);
    }
    command(0x80);
    address({0, 0, 5, 0});  // page 5, column 0
    data(bytes);
    command(0x10);
    EXPECT_EQ(image_->bytes(5 * 2112, 2112), bytes);
    // Read: 0x30 is accepted, the load happens on the first data read.
    command(0x00);
    address({0x10, 0x00, 5, 0});
    command(0x30);
    EXPECT_EQ(read(2), (std::vector<uint32_t>{uint8_t(0x10 * 3), uint8_t(0x11 * 3)}));
    // A random read moves to another column of the same page.
    command(0x05);
    address({0x10, 0x08});  // column 0x810: the spare area
    command(0xe0);
    EXPECT_EQ(read(1)[0], uint8_t(0x810 * 3));
    // Erasing the block clears page and spare in the image.
    command(0x60);
    address({5, 0});
    command(0xd0);
    EXPECT_EQ(image_->bytes(5 * 2112, 2112), std::vector<uint8_t>(2112, 0xff));
    EXPECT_EQ(image_->bytes(64 * 2112, 4), std::vector<uint8_t>(4, 0xff));
}

TEST_F(NandTest, SixteenBitLargePagesCountTheirColumnInWords) {
    create(0xb2, 32768 * 2112);  // 64 MiB, 16-bit
    command(0x80);
    address({2, 0, 3, 0});  // word column 2: byte 4 of page 3
    nand_setio(dev, 0x1234);
    nand_setio(dev, 0x5678);
    command(0x10);
    EXPECT_EQ(image_->bytes(3 * 2112 + 4, 4), (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}));
    command(0x00);
    address({1, 0, 3, 0});
    command(0x30);
    EXPECT_EQ(read(3), (std::vector<uint32_t>{0xffff, 0x1234, 0x5678}));
}

TEST_F(NandTest, ImageOfMainAreasWithSpareInMemory) {
    create(0x75, 32 << 20);  // too short for the spare areas
    std::vector<uint8_t> bytes(528, 0x5a);
    program_small(7, bytes);
    EXPECT_EQ(image_->bytes(7 * 512, 512), std::vector<uint8_t>(512, 0x5a));
    EXPECT_EQ(image_->bytes(8 * 512, 1)[0], 0xffu);
    command(0x50);
    small_address(7);
    EXPECT_EQ(read_bytes(16), std::vector<uint8_t>(16, 0x5a));
    command(0x60);
    address({7, 0});
    command(0xd0);
    EXPECT_EQ(image_->bytes(7 * 512, 512), std::vector<uint8_t>(512, 0xff));
    command(0x50);
    small_address(7);
    EXPECT_EQ(read_bytes(16), std::vector<uint8_t>(16, 0xff));
}

TEST_F(NandTest, SavedStateKeepsTheCursor) {
    create(0x75);
    program_small(2, std::vector<uint8_t>(528, 0x77));
    program_small(2, {0x01, 0x02, 0x03}, 10);
    command(0x00);
    small_address(2, 10);
    EXPECT_EQ(read(1)[0], 0x01u);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    device_cold_reset(dev);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
    EXPECT_EQ(read(2), (std::vector<uint32_t>{0x02, 0x03}));
    // A cursor past the buffer is refused: it follows the five pins and the 3136-byte buffer.
    bytes[5 + 3136] = 0x7f;
    EXPECT_LT(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
}

TEST_F(NandTest, HostileCyclesStayInsideThePage) {
    // Random pins, commands, address and data cycles and reads, on small and large, 8- and 16-bit parts.
    std::mt19937 random(0x9a9d);
    for (int chip : {0x75, 0x45, 0xa2, 0xb1}) {
        SCOPED_TRACE(chip);
        create(chip);
        for (int i = 0; i < 20000; i++) {
            const unsigned roll = random() % 8;
            nand_setpins(dev, roll == 0, roll == 1, uint8_t(random() % 16 == 0), 1, uint8_t(random() % 2));
            if (roll < 5) {
                nand_setio(dev, uint32_t(random()));
            } else {
                nand_getio(dev);
            }
        }
        object_unparent(dev);
        dev = nullptr;
    }
}

TEST_F(NandTest, RealizeRefusesAReadOnlyDrive) {
    TempImage image(1 << 20);
    BlockBackend* blk = raw_drive(image.path(), ",readonly=on");
    Device* d = zdev_new(TYPE_NAND);
    zdev_prop_set_uint8(d, "chip_id", 0x75);
    zdev_prop_set_drive(d, "drive", blk);
    LocalError err;
    EXPECT_FALSE(zdev_realize_and_unref(d, nullptr, err.out()));
    EXPECT_STREQ(err.message(), "Can't use a read-only drive");
    Device* bad = zdev_new(TYPE_NAND);
    zdev_prop_set_uint8(bad, "chip_id", 0x00);
    EXPECT_FALSE(zdev_realize_and_unref(bad, nullptr, err.out()));
}

TEST_F(NandTest, SixteenBitSmallPagesDoubleOnlyTheColumn) {
    create(0x45, 65536 * 528);  // 32 MiB, 16-bit small pages, interleaved image
    // Word column 0x90 of page 3 is byte 0x120 of that page, past the first half.
    command(0x80);
    address({0x90, 3, 0});
    nand_setio(dev, 0x1234);
    command(0x10);
    EXPECT_EQ(image_->bytes(3 * 528 + 0x120, 2), (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(image_->bytes(7 * 528 + 0x20, 2), (std::vector<uint8_t>{0xff, 0xff}));
    command(0x00);
    address({0x90, 3, 0});
    EXPECT_EQ(read(2), (std::vector<uint32_t>{0x1234, 0xffff}));
    // An erase names rows: block 1 (pages 32-63) is erased, not block 2.
    command(0x80);
    address({0, 32, 0});
    nand_setio(dev, 0);
    command(0x10);
    command(0x80);
    address({0, 64, 0});
    nand_setio(dev, 0);
    command(0x10);
    command(0x60);
    address({32, 0});
    command(0xd0);
    EXPECT_EQ(image_->bytes(32 * 528, 2), (std::vector<uint8_t>{0xff, 0xff}));
    EXPECT_EQ(image_->bytes(64 * 528, 2), (std::vector<uint8_t>{0x00, 0x00}));
}

TEST_F(NandTest, AColumnPastTheReadLeavesNothingToRead) {
    for (const uint8_t gnd : {0, 1}) {
        SCOPED_TRACE(int(gnd));
        create(0x75);
        gnd_ = gnd;
        // The spare area at column 0xff, past page and spare; then data cycles without address cycles.
        command(0x50);
        small_address(0, 0xff);
        EXPECT_EQ(read(1)[0], 0u);
        command(0x80);
        data(std::vector<uint8_t>(600, 0x41));
        command(0x90);
        address({0});
        EXPECT_EQ(read(2), (std::vector<uint32_t>{MANF, 0x75}));
        gnd_ = 0;
        object_unparent(dev);
        dev = nullptr;
    }
}

TEST_F(NandTest, SavedCursorAndLengthStayInTheBuffer) {
    create(0x75);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    // The five pins, the 3136-byte buffer, then the cursor and the bytes left at it.
    constexpr size_t ioaddr_at = 5 + 3136, iolen_at = ioaddr_at + 4;
    struct Case {
        uint32_t ioaddr;
        int32_t iolen;
        bool accepted;
    };
    const Case cases[] = {{0, 0, true},      {0, 528, true},     {3136, 0, true},  {100, 3036, true}, {0, -1, false},
                          {0, -3136, false}, {3000, 200, false}, {0, 3137, false}, {3137, 0, false}};
    for (const Case& c : cases) {
        std::vector<uint8_t> broken = bytes;
        for (int i = 0; i < 4; i++) {
            broken[ioaddr_at + i] = uint8_t(c.ioaddr >> (24 - 8 * i));
            broken[iolen_at + i] = uint8_t(uint32_t(c.iolen) >> (24 - 8 * i));
        }
        const int ret = load_bytes(broken, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); });
        EXPECT_EQ(ret == 0, c.accepted) << "ioaddr " << c.ioaddr << " iolen " << c.iolen;
    }
}

TEST_F(NandTest, BackendErrorsSetTheFailBit) {
    // Interleaved image and an image of main areas only.
    for (const size_t disk_size : {size_t{65536} * 528, size_t{32} << 20}) {
        SCOPED_TRACE(disk_size);
        MemDisk disk;
        disk.data.assign(disk_size, 0xff);
        mem_disk_current = &disk;
        BlockNode* node = bdrv_new_open_driver(&mem_disk_driver, "nand-disk", BDRV_O_RDWR, &error_abort);
        dev = zdev_new(TYPE_NAND);
        zdev_prop_set_uint8(dev, "manufacturer_id", MANF);
        zdev_prop_set_uint8(dev, "chip_id", 0x75);
        object_property_parse(dev, "drive", "nand-disk", &error_abort);
        ASSERT_TRUE(zdev_realize_and_unref(dev, nullptr, &error_abort));
        device_cold_reset(dev);
        pins(0, 0, 1);
        const auto status = [&] {
            command(0x70);
            return read(1)[0];
        };
        struct Step {
            const char* what;
            bool fail_reads, fail_writes;
            uint32_t status;
        };
        const Step steps[] = {
            {"program", false, false, 0xc0}, {"program", false, true, 0xc1},  {"reset", false, false, 0xc0},
            {"erase", false, true, 0xc1},    {"program", false, false, 0xc0}, {"program", true, false, 0xc1},
            {"erase", false, false, 0xc0},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            disk.fail_reads = step.fail_reads;
            disk.fail_writes = step.fail_writes;
            testing::internal::CaptureStderr();
            if (std::string(step.what) == "program") {
                program_small(9, std::vector<uint8_t>(16, 0x5a));
            } else if (std::string(step.what) == "erase") {
                command(0x60);
                address({9, 0});
                command(0xd0);
            } else {
                command(0xff);
            }
            const std::string err = testing::internal::GetCapturedStderr();
            disk.fail_reads = disk.fail_writes = false;
            EXPECT_EQ(status(), step.status);
            EXPECT_EQ(err.find(" error in sector ") != std::string::npos, (step.status & 1) != 0) << err;
        }
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
        bdrv_unref(node);
    }
}

TEST_F(NandTest, PagesAtTheEndOfAnExactImage) {
    for (const int chip : {0x75, 0xa2}) {
        SCOPED_TRACE(chip);
        const bool large = chip == 0xa2;
        const uint32_t pages = large ? 32768 : 65536, span = large ? 2112 : 528;
        create(chip, size_t(pages) * span);
        const uint32_t last = pages - 1;
        std::vector<uint8_t> bytes(span);
        for (size_t i = 0; i < bytes.size(); i++) {
            bytes[i] = uint8_t(i * 7 + 1);
        }
        command(0x80);
        if (large) {
            address({0, 0, last & 0xff, last >> 8});
        } else {
            small_address(last);
        }
        data(bytes);
        command(0x10);
        EXPECT_EQ(image_->bytes(size_t(last) * span, span), bytes);
        command(0x00);
        if (large) {
            address({0, 0, last & 0xff, last >> 8});
            command(0x30);
        } else {
            small_address(last);
        }
        EXPECT_EQ(read_bytes(span), bytes);
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
    }
}

TEST_F(NandTest, AProgramEndsWithTheSpareArea) {
    // Interleaved image: 528 bytes at column 200 reach only the end of page 4's spare.
    create(0x75, 65536 * 528);
    program_small(4, std::vector<uint8_t>(528, 0), 200);
    EXPECT_EQ(image_->bytes(4 * 528 + 199, 2), (std::vector<uint8_t>{0xff, 0x00}));
    EXPECT_EQ(image_->bytes(4 * 528 + 527, 1), std::vector<uint8_t>{0});
    EXPECT_EQ(image_->bytes(5 * 528, 200), std::vector<uint8_t>(200, 0xff));
    // Image of main areas only: a program into the spare area lands at its own bytes.
    object_unparent(dev);
    dev = nullptr;
    rcu_drain_callbacks();
    create(0x75, 32 << 20);
    command(0x50);
    command(0x80);
    small_address(7, 4);
    data({0x00, 0x11, 0x22, 0x33});
    command(0x10);
    command(0x50);
    small_address(7);
    EXPECT_EQ(read_bytes(9), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0x00, 0x11, 0x22, 0x33, 0xff}));
    EXPECT_EQ(image_->bytes(7 * 512, 512), std::vector<uint8_t>(512, 0xff));
    EXPECT_EQ(image_->bytes(8 * 512, 8), std::vector<uint8_t>(8, 0xff));
}

TEST(Ecc, DigestAndReset) {
    EccState ecc;
    ecc_reset(&ecc);
    EXPECT_EQ(ecc_digest(&ecc, 0x01), 0x01u);
    ecc_digest(&ecc, 0x02);
    EXPECT_EQ(ecc.cp, 0x03u);
    EXPECT_EQ(ecc.lp[0], 0x0001u);
    EXPECT_EQ(ecc.lp[1], 0x0001u);
    EXPECT_EQ(ecc.count, 2u);
    // A byte of even parity changes only the column parity.
    ecc_digest(&ecc, 0x03);
    EXPECT_EQ(ecc.lp[0], 0x0001u);
    EXPECT_EQ(ecc.count, 3u);
    ecc_reset(&ecc);
    EXPECT_EQ(ecc.cp | ecc.lp[0] | ecc.lp[1] | ecc.count, 0u);
}

}  // namespace
}  // namespace zova
