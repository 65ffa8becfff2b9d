// The Aspeed hash engine against digests that the host computed: direct and scatter-gather SHA-256, the status
// bit and interrupt, the accumulative mode over two commands, the AST2400's masks and an invalid algorithm.

#include <cstring>

#include "base/zom/property.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr STATUS = 0x1c, SRC = 0x20, DEST = 0x24, SRC_LEN = 0x2c, CMD = 0x30;
constexpr uint32_t SHA256 = 0x50, MD5 = 0x0, IRQ_EN = 1u << 9, SG = 1u << 18, ACCUM = 0x100;

class AspeedHaceTest : public SocTimerTest {
protected:
    // The DMA target goes once the engine that links to it has.
    ~AspeedHaceTest() override {
        drop_device();
        memory_region_release(&ram);
    }
    void make(const char* type) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        ASSERT_TRUE(memory_region_init_ram_nomigrate(&ram, nullptr, "aspeed-hace-test-dram", 0x10000, &error_abort));
        mem = memory_region_get_ram_ptr(&ram);
        memset(mem, 0, 0x10000);
        create(type, 1, [&](SysBusDevice* d) { object_property_set_link(d, "dram", &ram, &error_abort); });
    }
    void put(hwaddr addr, const void* data, size_t len) { memcpy(mem + addr, data, len); }
    void put_le32(hwaddr addr, uint32_t value) {
        for (int i = 0; i < 4; i++) {
            mem[addr + hwaddr(i)] = uint8_t(value >> (8 * i));
        }
    }
    std::string digest(hwaddr addr, size_t len) {
        std::string hex;
        for (size_t i = 0; i < len; i++) {
            char byte[3];
            snprintf(byte, sizeof byte, "%02x", mem[addr + i]);
            hex += byte;
        }
        return hex;
    }
    MemoryRegion ram;
    uint8_t* mem = nullptr;
};

TEST_F(AspeedHaceTest, DirectAndScatterGather) {
    make("aspeed.hace-ast2600");
    put(0x1000, "abc", 3);
    write(SRC, 0x1000);
    write(DEST, 0x2000);
    write(SRC_LEN, 3);
    write(CMD, SHA256 | IRQ_EN);
    EXPECT_EQ(digest(0x2000, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(read(STATUS), 1u << 9);
    EXPECT_EQ(levels[0], 1);
    write(STATUS, 0);  // a 0 leaves the interrupt bit, and the line, as they are
    EXPECT_EQ(read(STATUS), 1u << 9);
    EXPECT_EQ(levels[0], 1);
    write(STATUS, 1u << 9);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(STATUS), 0u);

    // Two entries, the second marked last: "hello " and "world".
    put(0x3000, "hello ", 6);
    put(0x3100, "world", 5);
    put_le32(0x4000, 6);
    put_le32(0x4004, 0x3000 | 0x80000000u);  // bit 31 of the address is ignored
    put_le32(0x4008, 5 | 0x80000000u);
    put_le32(0x400c, 0x3100);
    put_le32(0x4010, 100);  // never read
    write(SRC, 0x4000);
    write(CMD, SHA256 | SG);
    EXPECT_EQ(digest(0x2000, 32), "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
    EXPECT_EQ(levels[0], 0);

    log.start(LOGMASK_GUEST_ERRORS);
    write(CMD, 0x1000);
    EXPECT_EQ(read(CMD), 0x1000u);
    // SHA-512/256 is not computed: no other digest is written in its place.
    memset(mem + 0x2000, 0, 64);
    write(SRC, 0x1000);
    write(CMD, 0x860 | IRQ_EN);
    EXPECT_EQ(digest(0x2000, 32), std::string(64, '0'));
    EXPECT_EQ(levels[0], 0);
    write(0x64, 1);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_hace_write: Invalid hash algorithm selection 0x1000\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_hace_write: Invalid hash algorithm selection 0x860\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_hace_write: Out-of-bounds write at offset 0x64\n"), std::string::npos);
}

TEST_F(AspeedHaceTest, AccumulativeMessage) {
    make("aspeed.hace-ast2600");
    // The message: 64 bytes 0 to 63, then "xyz", sent as its first block and then its padded last block.
    uint8_t first[64];
    for (int i = 0; i < 64; i++) {
        first[i] = uint8_t(i);
    }
    uint8_t last[64] = {'x', 'y', 'z', 0x80};
    last[62] = (67 * 8) >> 8;
    last[63] = uint8_t(67 * 8);
    put(0x1000, first, 64);
    put(0x1100, last, 64);
    put_le32(0x4000, 64 | 0x80000000u);
    put_le32(0x4004, 0x1000);
    put_le32(0x4100, 64 | 0x80000000u);
    put_le32(0x4104, 0x1100);
    write(DEST, 0x2000);
    write(SRC, 0x4000);
    write(CMD, SHA256 | SG | ACCUM);
    write(SRC, 0x4100);
    write(CMD, SHA256 | SG | ACCUM);
    EXPECT_EQ(digest(0x2000, 32), "f26c1339ea78c5c26ff2a541a16a8de9b39b743db983c4ae36a4aa6a5a5545a8");
}

// The parts accumulated before a save are not in the stream: after a load the engine holds none, whatever count the
// stream gives, and a direct command hashes its buffer as a fresh engine does.
TEST_F(AspeedHaceTest, ALoadDropsTheAccumulatedParts) {
    make("aspeed.hace-ast2600");
    uint8_t first[64] = {};
    uint8_t last[64] = {'x', 'y', 'z', 0x80};  // looks like the padded end of a 67-byte message
    last[62] = (67 * 8) >> 8;
    last[63] = uint8_t(67 * 8);
    put(0x1000, first, 64);
    put(0x1100, last, 64);
    put_le32(0x4000, 64 | 0x80000000u);
    put_le32(0x4004, 0x1000);
    write(DEST, 0x2000);
    write(SRC, 0x4000);
    write(CMD, SHA256 | SG | ACCUM);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    const std::vector<uint8_t> stream =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    constexpr size_t IOV_COUNT = 25 * 4 + 4;  // after the registers and total_req_len
    for (const uint8_t count : {uint8_t(1), uint8_t(0xff)}) {
        std::vector<uint8_t> damaged = stream;
        damaged[IOV_COUNT] = count;
        damaged.push_back(0);  // no subsection follows
        device_cold_reset(dev);
        ASSERT_EQ(load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }),
                  0);
        write(SRC, 0x1100);
        write(SRC_LEN, 64);
        write(CMD, SHA256);
        EXPECT_EQ(digest(0x2000, 32), "2dfdc60542acca870d14ffcac435118a5a29714987ad84e8f421e39b190ab262") << int(count);
    }
}

TEST_F(AspeedHaceTest, ListsLongerThanTheDramAreRefused) {
    make("aspeed.hace-ast2600");
    // 256 entries of 256 MiB each, all over the same 64 KiB of DRAM: nothing is hashed and nothing allocated.
    for (int i = 0; i < 256; i++) {
        put_le32(0x4000 + 8 * hwaddr(i), 0x0ffffff0 | (i == 255 ? 0x80000000u : 0));
        put_le32(0x4004 + 8 * hwaddr(i), 0);
    }
    log.start(LOGMASK_GUEST_ERRORS);
    write(SRC, 0x4000);
    write(DEST, 0x2000);
    write(CMD, SHA256 | SG);
    EXPECT_EQ(read(STATUS), 0u);
    EXPECT_NE(log.take().find("do_hash_operation: message larger than the DRAM\n"), std::string::npos);
}

TEST_F(AspeedHaceTest, Ast2400MasksAwayScatterGather) {
    make("aspeed.hace-ast2400");
    put(0x1000, "abc", 3);
    write(SRC, 0xf0001000);
    EXPECT_EQ(read(SRC), 0x00001000u);
    write(DEST, 0x2004);
    EXPECT_EQ(read(DEST), 0x2000u);
    write(SRC_LEN, 3);
    write(CMD, MD5 | SG);  // the scatter-gather bit is not there: a direct hash
    EXPECT_EQ(read(CMD), 0u);
    EXPECT_EQ(digest(0x2000, 16), "900150983cd24fb0d6963f7d28e17f72");
    save_reset_load();
    EXPECT_EQ(read(SRC), 0x1000u);
}

}  // namespace
}  // namespace zova
