// The Xilinx fuse store and its CRC, the ZynqMP eFUSE controller and the battery-backed key RAM: programming and
// its refusals, protected reads, the cache registers, the key CRC, and the backstores on a raw image.

#include <fstream>
#include <string>
#include <vector>

#include "base/util/byte_order.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
#include "hw/nvram/xlnx_efuse.h"
#include "machine/device/properties.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// The reflected CRC-32C, one bit at a time over each 37-bit item: an independent form of the fuse CRC.
uint32_t reference_crc(const std::vector<uint32_t>& words, unsigned zpads) {
    // The CRC starts at zero and gets no final inversion, so items of zero bits alone would leave
    // it at zero.
    uint32_t crc = 0;
    const auto feed = [&crc](uint64_t item) {
        // Bits go in lowest first: 32 bits of data, then the low five bits of the index held above
        // them.
        for (int b = 0; b < 37; b++) {
            const uint32_t in = (crc ^ uint32_t(item >> b)) & 1;
            crc = (crc >> 1) ^ (in ? 0x82f63b78 : 0);
        }
    };
    const unsigned n = unsigned(words.size());
    // Pads are zero words with the highest indexes and go in first. With 8 words and one pad, the
    // indexes run 9, then 8 down to 1, and the last item is words[0] under index 1.
    for (unsigned k = zpads; k >= 1; k--) {
        feed(uint64_t(n + k) << 32);
    }
    for (unsigned k = n; k >= 1; k--) {
        feed(uint64_t(k) << 32 | words[k - 1]);
    }
    return crc;
}

TEST(XlnxEfuseCrc, MatchesTheBitwiseForm) {
    const std::vector<uint32_t> zeros(8, 0),
        key = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0xdeadbeef, 0x0badf00d, 0x11111111, 0x80000001};
    for (unsigned zpads : {0u, 1u}) {
        EXPECT_EQ(xlnx_efuse_calc_crc(zeros.data(), 8, zpads), reference_crc(zeros, zpads));
        EXPECT_EQ(xlnx_efuse_calc_crc(key.data(), 8, zpads), reference_crc(key, zpads));
    }
    EXPECT_NE(xlnx_efuse_calc_crc(zeros.data(), 8, 0), 0u);  // the indexes take part
}

// Holds the fuse store apart from dev, the controller under test, because a controller only links
// to a store. A test calls make_store, alone or ahead of creating a controller; TearDown undoes
// this in reverse.
class XlnxEfuseTest : public SocTimerTest {
protected:
    XlnxEfuse* make_store(BlockBackend* blk = nullptr, std::vector<uint32_t> ro = {}, bool tbits = true,
                          uint32_t size = 2048) {
        Device* d = zdev_new(TYPE_XLNX_EFUSE);
        zdev_prop_set_uint32(d, "efuse-size", size);
        object_property_add_child(object_get_objects_root(), "efuse-test-store", d);
        // The parent took its own reference when the child was added, so dropping this one leaves
        // object_unparent to free the store.
        object_unref(d);
        if (blk) {
            zdev_prop_set_drive(d, "drive", blk);
        }
        zdev_prop_set_uint32(d, "len-read-only", uint32_t(ro.size()));
        for (size_t i = 0; i < ro.size(); i++) {
            zdev_prop_set_uint32(d, "read-only[" + std::to_string(i) + "]", ro[i]);
        }
        zdev_prop_set_bit(d, "init-factory-tbits", tbits);
        EXPECT_TRUE(zdev_realize(d, nullptr, &error_abort));
        store = XLNX_EFUSE(d);
        return store;
    }
    void make_controller() {
        make_store();
        create("xlnx,zynqmp-efuse", 1,
               [&](SysBusDevice* d) { object_property_set_link(d, "efuse", store, &error_abort); });
    }
    void TearDown() override {
        if (dev) {
            // The controller goes first, with its deferred callbacks run, while the store it links
            // to still exists.
            object_unparent(dev);
            dev = nullptr;
            rcu_drain_callbacks();
        }
        if (store) {
            object_unparent(store);
        }
    }
    XlnxEfuse* store = nullptr;
    // Three arrays of 2048 fuses each make 6144 bits, which is 768 bytes.
    TempImage image{768};  // outlives the devices that hold it open
};

TEST_F(XlnxEfuseTest, StoreBitsTbitsAndBackstore) {
    BlockBackend* blk = raw_drive(image.path());
    // Fuse 5 comes after 100 in the list and is still refused below, so the read-only list may be
    // unsorted.
    make_store(blk, {100, 5});
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_FALSE(xlnx_efuse_set_bit(store, 5));
    EXPECT_TRUE(xlnx_efuse_set_bit(store, 37));
    EXPECT_FALSE(xlnx_efuse_get_bit(store, 5));
    EXPECT_TRUE(xlnx_efuse_get_bit(store, 37));
    EXPECT_NE(log.take().find("WARN: Ignored setting of readonly efuse bit<0,5>!\n"), std::string::npos);
    EXPECT_EQ(xlnx_efuse_tbits_check(store), 0x7u);
    EXPECT_EQ(xlnx_efuse_get_row(store, 2048), 0xa0000000u);

    // The image holds the rows as little-endian words.
    std::ifstream in(image.path(), std::ios::binary);
    std::vector<uint8_t> bytes(768);
    in.read(reinterpret_cast<char*>(bytes.data()), 768);
    // Fuse 37 is row 1, bit 5 (37 = 32 + 5), so it lands in the word at byte 4. The store is still
    // open here, which shows that a blown fuse reaches the image at once.
    EXPECT_EQ(load_le<uint32_t>(&bytes[4]), 1u << 5);
    EXPECT_EQ(load_le<uint32_t>(&bytes[0]), 0xa0000000u);
    EXPECT_EQ(load_le<uint32_t>(&bytes[256]), 0xa0000000u);
}

// A read-only drive keeps the fuses that are blown in memory alone; a drive given to a realized array is read in
// place of the fuses it had, and takes the fuses blown after.
TEST_F(XlnxEfuseTest, ReadOnlyAndLateDrives) {
    {
        std::fstream out(image.path(), std::ios::binary | std::ios::in | std::ios::out);
        // Row 0 is 1 and row 1 is 4, so fuses 0 and 34 (32 + 2) start out blown.
        out.write("\x01\x00\x00\x00\x04\x00\x00\x00", 8);
    }
    auto first_row_bytes = [&] {
        std::ifstream in(image.path(), std::ios::binary);
        std::vector<char> bytes(8);
        in.read(bytes.data(), 8);
        return bytes;
    };
    // The factory pattern is left out, as it would add bits to row 0 and spoil the byte
    // comparison.
    make_store(raw_drive(image.path(), ",readonly=on"), {}, false);
    EXPECT_TRUE(xlnx_efuse_get_bit(store, 0));
    EXPECT_TRUE(xlnx_efuse_set_bit(store, 37));
    EXPECT_TRUE(xlnx_efuse_get_bit(store, 37));
    EXPECT_EQ(first_row_bytes(), std::vector<char>({1, 0, 0, 0, 4, 0, 0, 0}));
    object_unparent(store);

    make_store(nullptr, {}, false);
    EXPECT_TRUE(xlnx_efuse_set_bit(store, 40));
    zdev_prop_set_drive(store, "drive", raw_drive(image.path()));
    EXPECT_TRUE(xlnx_efuse_get_bit(store, 0));
    EXPECT_TRUE(xlnx_efuse_get_bit(store, 34));
    EXPECT_FALSE(xlnx_efuse_get_bit(store, 40));
    EXPECT_TRUE(xlnx_efuse_set_bit(store, 35));
    // Fuse 35 is row 1, bit 3: 0x04 | 0x08 = 0x0c.
    EXPECT_EQ(first_row_bytes(), std::vector<char>({1, 0, 0, 0, 0x0c, 0, 0, 0}));
}

TEST_F(XlnxEfuseTest, TbitsLeftAloneAndBadSize) {
    make_store(nullptr, {}, false);
    EXPECT_EQ(xlnx_efuse_tbits_check(store), 0u);
    Device* d = zdev_new(TYPE_XLNX_EFUSE);
    zdev_prop_set_uint32(d, "efuse-size", 100);
    LocalError err;
    EXPECT_FALSE(zdev_realize(d, nullptr, err.out()));
    EXPECT_NE(std::string(err.message()).find(".efuse-size: 100: property value not multiple of 32."),
              std::string::npos);
    // The device was never given a parent, so the test drops the reference that zdev_new returned.
    object_unref(d);
}

// A controller is refused without its fuse array.
TEST_F(XlnxEfuseTest, ControllersNeedTheirFuseArray) {
    for (const char* type : {"xlnx,zynqmp-efuse", "xlnx,versal-efuse"}) {
        Device* d = zdev_new(type);
        LocalError err;
        EXPECT_FALSE(zdev_realize(d, sysbus_get_default(), err.out())) << type;
        EXPECT_NE(std::string(err.message()).find(".efuse: link property not connected to XLNX-EFUSE"),
                  std::string::npos)
            << err.message();
        object_unref(d);
    }
}

constexpr hwaddr WR_LOCK = 0x0, CFG = 0x4, STATUS = 0x8, PGM_ADDR = 0xc, RD_ADDR = 0x10, RD_DATA = 0x14, ISR = 0x30,
                 IMR = 0x34, IER = 0x38, IDR = 0x3c, CACHE_LOAD = 0x40, AES_CRC = 0x48, SEC_CTRL = 0x1058,
                 DNA_0 = 0x100c, USER_0 = 0x1020;

TEST_F(XlnxEfuseTest, ControllerProgramsAndReads) {
    make_controller();
    EXPECT_EQ(read(WR_LOCK), 1u);
    EXPECT_EQ(read(STATUS) & 0x27, 0x27u);  // tbits of the three arrays, cache loaded
    EXPECT_EQ(read(STATUS) & 0xc0, 0u);     // reset ran no key check
    log.start(LOGMASK_GUEST_ERRORS);
    write(CFG, 2);  // refused while locked
    EXPECT_EQ(read(CFG), 0u);
    write(WR_LOCK, 0xdf0d);
    EXPECT_EQ(read(WR_LOCK), 0u);
    write(CFG, 2);
    write(ISR, 0xffffffff);

    // The array number sits above the 11 bits that pick a fuse within an array: 0x800 >> 11 = 1
    // and 0x1000 >> 11 = 2. Bit 0 of ISR reports the command done and bit 1 an error, so a refusal
    // reads 0x3.
    write(PGM_ADDR, 0x800);  // array 1 does not exist
    EXPECT_EQ(read(ISR), 0x3u);
    write(ISR, 0x3);
    write(PGM_ADDR, 0x1000);  // array 2 is the store's second array
    EXPECT_EQ(read(ISR), 0x1u);
    EXPECT_TRUE(xlnx_efuse_get_bit(store, 2048));
    write(PGM_ADDR, 3 * 32 + 4);  // a DNA fuse
    write(PGM_ADDR, 8 * 32 + 1);  // a user fuse
    write(CACHE_LOAD, 1);
    EXPECT_EQ(read(DNA_0), 1u << 4);
    EXPECT_EQ(read(USER_0), 1u << 1);

    write(RD_ADDR, 0);  // row 0: only the top nibble
    EXPECT_EQ(read(RD_DATA), 0xa0000000u & 0xf0000000u);
    EXPECT_EQ(read(ISR) & 0xc, 0x4u);
    write(RD_ADDR, 26 << 5);  // a key row: denied
    EXPECT_EQ(read(RD_DATA), 0u);
    // The test did not clear the read-done bit 0x4 of the earlier read, yet only 0x8 remains: a
    // denied read replaces done with error here, while the Versal controller reports both as 0xc.
    EXPECT_EQ(read(ISR) & 0xc, 0x8u);

    // The AES key write lock.
    write(PGM_ADDR, 22 * 32 + 1);
    write(CACHE_LOAD, 1);
    EXPECT_EQ(read(SEC_CTRL) & 2, 2u);
    write(PGM_ADDR, 800);
    EXPECT_FALSE(xlnx_efuse_get_bit(store, 800));
    const std::string text = log.take();
    EXPECT_NE(text.find("[reg_0x04]: Attempt to write locked register.\n"), std::string::npos);
    EXPECT_NE(text.find(" - eFuse write error: Invalid address; addr=0x800\n"), std::string::npos);
    EXPECT_NE(text.find(" - eFuse write error: AES key-store Write-locked; addr=0x320\n"), std::string::npos);
    EXPECT_NE(text.find(": Denied efuse read from array 0, row 26\n"), std::string::npos);
}

TEST_F(XlnxEfuseTest, ControllerInterruptAndKeyCrc) {
    make_controller();
    write(WR_LOCK, 0xdf0d);
    write(CFG, 2);
    write(ISR, 0xffffffff);
    EXPECT_EQ(levels[0], 0);
    write(IDR, 0x8000001e);  // only program-done stays enabled
    EXPECT_EQ(read(IMR), 0x1u);
    write(PGM_ADDR, 9 * 32);
    EXPECT_EQ(levels[0], 1);
    // Masking lowers the line but leaves the event pending in ISR, so enabling it again raises the
    // line with no new command.
    write(IDR, 1);
    EXPECT_EQ(levels[0], 0);
    write(IER, 1);
    EXPECT_EQ(levels[0], 1);

    // A key in rows 24-31 and its CRC.
    std::vector<uint32_t> key(8, 0);
    key[0] = 0x5;
    // The key word 0x5 needs bits 0 and 2 of row 24. The CRC check below passes without a cache
    // load, so it works on the fuses themselves.
    write(PGM_ADDR, 24 * 32 + 0);
    write(PGM_ADDR, 24 * 32 + 2);
    // One flipped bit gives a wrong CRC: 0x40 says that the check ran, and 0x80 joins it only when
    // the key matches.
    write(AES_CRC, reference_crc(key, 0) ^ 1);
    EXPECT_EQ(read(STATUS) & 0xc0, 0x40u);
    write(AES_CRC, reference_crc(key, 0));
    EXPECT_EQ(read(STATUS) & 0xc0, 0xc0u);
    EXPECT_EQ(read(AES_CRC), 0u);
    save_reset_load();
    EXPECT_EQ(read(STATUS) & 0xc0, 0xc0u);
}

TEST_F(XlnxEfuseTest, VersalControllerAndCache) {
    make_store(nullptr, {}, true, 8192);
    create("xlnx,versal-efuse", 1, [&](SysBusDevice* d) { object_property_set_link(d, "efuse", store, &error_abort); });
    EXPECT_EQ(read(STATUS) & 0xfc0, 0u);  // reset ran none of the three key checks
    log.start(LOGMASK_GUEST_ERRORS);
    write(CFG, 2);
    EXPECT_EQ(read(CFG), 0u);  // locked
    write(WR_LOCK, 0xdf0e);
    EXPECT_EQ(read(WR_LOCK), 1u);
    write(WR_LOCK, 0xdf0d);
    EXPECT_EQ(read(WR_LOCK), 0u);
    write(ISR, 0xffffffff);
    write(PGM_ADDR, 4000);  // program enable still clear
    EXPECT_EQ(read(ISR), 0x3u);
    EXPECT_EQ(read(PGM_ADDR), 0u);
    EXPECT_FALSE(xlnx_efuse_get_bit(store, 4000));
    write(CFG, 2);
    write(ISR, 0xffffffff);
    // 4000 = 125 * 32, so this is bit 0 of row 125, the fuse that the log names for the refused
    // attempt.
    write(PGM_ADDR, 4000);
    EXPECT_EQ(read(ISR), 0x1u);
    EXPECT_TRUE(xlnx_efuse_get_bit(store, 4000));
    write(PGM_ADDR, 11 * 32 + 3);  // row 11, unlocked until fuse 1403
    // The read address counts fuses and its low five bits are ignored: 384 = 12 * 32 selects row
    // 12, while 383 = 11 * 32 + 31 selects row 11.
    write(RD_ADDR, 384);
    EXPECT_EQ(read(RD_DATA), 0u);
    EXPECT_EQ(read(ISR) & 0xc, 0xcu);
    write(ISR, 0xffffffff);
    write(RD_ADDR, 383);
    EXPECT_EQ(read(RD_DATA), 1u << 3);
    EXPECT_EQ(read(ISR) & 0xc, 0x4u);
    write(0x44, 1);
    write(0x44, 0);
    EXPECT_EQ(read(0x44), 1u);  // sticky
    const std::string text = log.take();
    EXPECT_NE(text.find("[reg_0x04]: Attempt to write locked register.\n"), std::string::npos);
    EXPECT_NE(text.find(": Denied setting of efuse<0, 125, 0>\n"), std::string::npos);
    EXPECT_NE(text.find(": Denied reading of efuse<0, 12>\n"), std::string::npos);

    // The cache shows the rows, with the key rows hidden.
    SysBusDevice* cache = sysbus_new("xlnx,pmc-efuse-cache");
    object_property_set_link(cache, "efuse", store, &error_abort);
    ASSERT_TRUE(sysbus_realize_and_unref(cache, &error_abort));
    MemoryRegion* window = sysbus_mmio_get_region(cache, 0);
    // These fuses are set in the store directly, past the controller's checks. Row 12 really holds
    // a one, so the zero read from it comes from the hiding.
    ASSERT_TRUE(xlnx_efuse_set_bit(store, 12 * 32));
    ASSERT_TRUE(xlnx_efuse_set_bit(store, 36 * 32 + 9));
    uint64_t value = 0;
    // Each row takes four bytes: 0x2c is row 11, 0x30 is row 12, and 0x91 = 36 * 4 + 1 is the
    // second byte of row 36, where bit 9 shows as 0x2.
    memory_region_io_read(window, 0x2c, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(value, 1u << 3);
    memory_region_io_read(window, 0x30, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(value, 0u);
    memory_region_io_read(window, 0x91, &value, MO_8, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(value, 0x2u);
    object_unparent(cache);
}

// The key words lie four bytes apart, so word 3 is at 0x10 + 3 * 4 = 0x1c and word 8, the user
// word, at 0x30.
constexpr hwaddr B_STATUS = 0x00, B_CTRL = 0x04, B_PGM_MODE = 0x08, B_AES_CRC = 0x0c, B_KEY0 = 0x10, B_KEY3 = 0x1c,
                 B_KEY8 = 0x30, B_LOCK = 0x4c;

class XlnxBbramTest : public SocTimerTest {
protected:
    void make(uint32_t zpads, BlockBackend* blk = nullptr) {
        create("xlnx,bbram-ctrl", 1, [&](SysBusDevice* d) {
            zdev_prop_set_uint32(d, "crc-zpads", zpads);
            if (blk) {
                zdev_prop_set_drive(d, "drive", blk);
            }
        });
    }
    void TearDown() override {
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
    }
    TempImage image{36};  // outlives the device that holds it open
};

TEST_F(XlnxBbramTest, ProgrammingModeKeysAndBackstore) {
    {
        std::ofstream out(image.path(), std::ios::binary);
        for (int i = 0; i < 9; i++) {
            // Each word gets its own digit, from 0x11111111 to 0x99999999, so a zero read from
            // B_KEY3 cannot come from the image.
            const uint32_t word = 0x11111111u * uint32_t(i + 1);
            out.write(reinterpret_cast<const char*>(&word), 4);
        }
    }
    make(1, raw_drive(image.path()));
    EXPECT_EQ(read(B_KEY3), 0u);  // never readable
    log.start(LOGMASK_GUEST_ERRORS);
    write(B_KEY3, 0x1234);
    EXPECT_NE(log.take().find("Not in programming mode, dropping the write\n"), std::string::npos);

    // The code enters programming mode and wipes the old key in one step: 0x11 is bit 0 for the
    // mode and bit 4 for zeroised.
    write(B_PGM_MODE, 0x975abc2b);
    EXPECT_EQ(read(B_STATUS), 0x11u);
    std::vector<uint32_t> key(8, 0);
    for (unsigned i = 0; i < 8; i++) {
        key[i] = 0x100u + i;
        write(B_KEY0 + 4 * i, key[i]);
    }
    EXPECT_EQ(read(B_STATUS), 0x1u);  // no longer zeroised
    // The reference takes one pad, matching the crc-zpads of 1 given to make; 0x301 adds bits 8
    // and 9, for a check that ran and passed, to the mode bit.
    write(B_AES_CRC, reference_crc(key, 1));
    EXPECT_EQ(read(B_STATUS), 0x301u);
    EXPECT_EQ(read(B_AES_CRC), 0u);

    std::ifstream in(image.path(), std::ios::binary);
    uint8_t bytes[36];
    in.read(reinterpret_cast<char*>(bytes), 36);
    EXPECT_EQ(load_le<uint32_t>(bytes + 12), 0x103u);
    EXPECT_EQ(load_le<uint32_t>(bytes + 32), 0u);  // zeroised with the key: it is write-only

    // Reset leaves programming mode but keeps the key.
    device_cold_reset(dev);
    EXPECT_EQ(read(B_STATUS), 0u);
    // The CRC is right, yet outside programming mode the write starts no check.
    write(B_AES_CRC, reference_crc(key, 1));
    EXPECT_EQ(read(B_STATUS), 0u);
    write(B_CTRL, 1);
    // The zeroise bit reads back as zero, and it works without programming mode, so the status is
    // 0x10 and not 0x11.
    EXPECT_EQ(read(B_CTRL), 0u);
    EXPECT_EQ(read(B_STATUS), 0x10u);
}

TEST_F(XlnxBbramTest, UserWordWithoutPads) {
    make(0);
    write(B_PGM_MODE, 0x975abc2b);
    write(B_KEY8, 0xabcd);
    EXPECT_EQ(read(B_KEY8), 0xabcdu);
    // With no pad the user word is readable and outlives the wipe; with one pad, as in the test
    // before, it is wiped with the key.
    write(B_PGM_MODE, 0x975abc2b);  // the user word survives zeroisation
    EXPECT_EQ(read(B_KEY8), 0xabcdu);
    write(B_LOCK, 1);
    write(B_KEY8, 0x1);
    EXPECT_EQ(read(B_KEY8), 0xabcdu);
    write(B_LOCK, 0);
    EXPECT_EQ(read(B_LOCK), 1u);  // sticky
    save_reset_load();
    EXPECT_EQ(read(B_KEY8), 0xabcdu);
}

}  // namespace
}  // namespace zova
