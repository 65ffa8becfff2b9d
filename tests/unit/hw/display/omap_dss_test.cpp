// The OMAP2420 display subsystem: the DSS status, the display controller's sizes and interrupt, and the remote
// framebuffer interface's commands, data words and block transfers to an attached chip.

#include <string>
#include <vector>

#include "hw/arm/omap.h"
#include "hw/display/omap_dss.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

// Drives the display blocks through a private address space and judges them by register reads, the
// interrupt level, the guest-error log and what a fake chip's callbacks store. Register accesses
// go through the fixture's own container, while pixels are fetched from RAM attached to the system
// memory root, so the two sides meet only in the device. A transfer needs a chip attached, the
// pixel count and frame address written, and the display controller's mode bit set before the
// start write. The sweep at the end folds the same observations into one digest per block and
// access width.
constexpr OmapL4Region regions[] = {
    {0x50000, 0x400, 32}, {0x50400, 0x400, 32}, {0x50800, 0x400, 32}, {0x50c00, 0x400, 32}, {0x51000, 0x1000, 32}};
// The leading 10 is the number the constructor passes to omap_l4ta_get. With the L4 base
// 0x48000000, region offset 0x50400 becomes DISC at 0x48050400.
constexpr OmapL4Agent agents[] = {{10, 0, 5, 4}};
constexpr hwaddr DISS = 0x48050000, DISC = 0x48050400, RFBI = 0x48050800;
constexpr uint32_t BASE = 0x80000000;

// What the callbacks saw. Each entry of words pairs the dc flag with its value: 0 for a command, 1
// for data.
struct Chip {
    std::vector<std::pair<int, uint16_t>> words;
    // Counted in bytes, two per pixel; this and the next two fields hold the latest block only,
    // while blocks counts them all.
    size_t block_len = 0;
    int block_pitch = 0;
    uint16_t first_pixel = 0;
    int blocks = 0;
};

class OmapDssTest : public SocDmaTest {
protected:
    OmapDssTest() {
        memory_region_init_container(&container, nullptr, "omap-dss-test", UINT64_MAX);
        memory_region_attach_subregion(get_system_memory_root(), BASE, &ram_region);  // where pixels come from
        l4 = omap_l4_create(&container, 0x48000000, 1);
        // The handler writes to this fixture's level, so the line must not be raised once the
        // fixture is gone.
        line = zova_allocate_irq([this](int, int l) { level = l; }, 0);
        dss = omap_dss_create(omap_l4ta_get(l4.get(), regions, agents, 10), &container, 0x68000800, line, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
        address_space_setup(&as, &container, "omap-dss-test");
        // The callbacks get only this pointer, so record must stay at one address; tests clear it
        // by assignment.
        chip.opaque = &record;
        chip.write = [](void* o, int dc, uint16_t v) { static_cast<Chip*>(o)->words.emplace_back(dc, v); };
        chip.block = [](void* o, int, const uint8_t* data, size_t len, int pitch) {
            auto* c = static_cast<Chip*>(o);
            c->block_len = len;
            c->block_pitch = pitch;
            c->first_pixel = uint16_t(data[0] | (data[1] << 8));
            c->blocks++;
        };
        // The two replies differ so that a test can tell a data read (0xabcd) from a command read
        // (0x1234).
        chip.read = [](void*, int dc) -> uint16_t { return dc ? 0xabcd : 0x1234; };
    }
    // The device goes first because it was built on everything released after it: the address
    // space's container, the interrupt line and the L4 agent.
    ~OmapDssTest() override {
        dss.reset();
        address_space_teardown(&as);
        memory_region_del_subregion(get_system_memory_root(), &ram_region);
        zova_free_irq(line);
        l4.reset();
        memory_region_release(&container);
    }
    uint32_t r(hwaddr addr) {
        uint32_t value = 0;
        address_space_read_bytes(&as, addr, MEMTXATTRS_UNSPECIFIED,
                                 std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), 4));
        return value;
    }
    // Sizes below 4 fill only the first bytes of value; the rest stay zero.
    uint32_t r(hwaddr addr, unsigned size) {
        uint32_t value = 0;
        address_space_read_bytes(&as, addr, MEMTXATTRS_UNSPECIFIED,
                                 std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
        return value;
    }
    void w(hwaddr addr, uint32_t value, unsigned size) {
        address_space_write(&as, addr, MEMTXATTRS_UNSPECIFIED,
                            std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
    }
    void w(hwaddr addr, uint32_t value) {
        address_space_write(&as, addr, MEMTXATTRS_UNSPECIFIED,
                            std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&value), 4));
    }
    MemoryRegion container;
    OmapL4Ptr l4;
    AddressSpace as;
    IRQ* line = nullptr;
    int level = 0;
    OmapDssPtr dss;
    OmapRfbiChip chip;
    Chip record;
};

TEST_F(OmapDssTest, ControllerAndRemoteFramebuffer) {
    EXPECT_EQ(r(DISS + 0x5c), 1u);
    w(DISS + 0x40, 1);
    EXPECT_EQ(r(DISS + 0x5c), 2u);
    // Sizes are stored less one, height in the upper half: 479 and 799 stand for 480 rows of 800
    // pixels.
    w(DISC + 0x7c, (479u << 16) | 799);
    EXPECT_EQ(r(DISC + 0x7c), (479u << 16) | 799u);
    EXPECT_EQ(r(DISC + 0x48), 0x161u);

    omap_rfbi_attach(dss.get(), 0, &chip);
    // Without RFBI mode in the display controller nothing moves.
    w(RFBI + 0x44, 800 * 480);
    w(RFBI + 0x40, 0x15);
    EXPECT_EQ(r(RFBI + 0x14), 1u);
    EXPECT_EQ(record.block_len, 0u);

    // Offset 0x100 in RAM is BASE + 0x100 on the bus, the frame address written next.
    poke32(0x100, 0xbeef);
    w(DISC + 0x80, BASE + 0x100);
    w(DISC + 0x8c, (479u << 16) | 799);
    // Lets status bit 0 reach the interrupt line; the pixel-count test moves blocks without this
    // write.
    w(DISC + 0x1c, 1);
    w(DISC + 0x40, 1 << 11);
    // The pixel count from the first attempt still stands: 800 * 480 pixels * 2 bytes = 768000.
    w(RFBI + 0x40, 0x15);
    EXPECT_EQ(record.block_len, 768000u);
    EXPECT_EQ(record.block_pitch, 800);
    EXPECT_EQ(record.first_pixel, 0xbeefu);
    EXPECT_EQ(r(DISC + 0x18) & 1, 1u);
    EXPECT_EQ(level, 1);
    // Writing a one clears the status bit, which drops the line.
    w(DISC + 0x18, 1);
    EXPECT_EQ(level, 0);

    w(RFBI + 0x4c, 0x2c);
    // One 32-bit write reaches the chip as two 16-bit data words, low half first.
    w(RFBI + 0x54, 0x12345678);
    ASSERT_EQ(record.words.size(), 3u);
    EXPECT_EQ(record.words[0], std::make_pair(0, uint16_t(0x2c)));
    EXPECT_EQ(record.words[1], std::make_pair(1, uint16_t(0x5678)));
    EXPECT_EQ(record.words[2], std::make_pair(1, uint16_t(0x1234)));
    // The write makes the chip supply a data word, and the read after it returns that word.
    w(RFBI + 0x58, 0);
    EXPECT_EQ(r(RFBI + 0x58), 0xabcdu);
    // The death test runs in a child process, so the device here is unaffected.
    EXPECT_DEATH(omap_rfbi_attach(dss.get(), 2, &chip), "omap_rfbi_attach: wrong CS 2");

    log.start(LOGMASK_GUEST_ERRORS);
    w(DISS + 0x00, 0);
    r(RFBI + 0x98);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_diss_write: Read-only register 00000000\n"), std::string::npos);
    EXPECT_NE(text.find("omap_rfbi_read: Bad register 0x000098\n"), std::string::npos);
}

// The pixel count is the guest's signed 32-bit value: no data moves for a count of 0 or less, and a count past
// the largest layer (2048 x 2048) is logged and refused, where it used to size a mapping or a buffer of gigabytes.
TEST_F(OmapDssTest, RemoteFramebufferPixelCountsOutOfRange) {
    omap_rfbi_attach(dss.get(), 0, &chip);
    w(DISC + 0x80, BASE + 0x100);
    w(DISC + 0x8c, (479u << 16) | 799);
    w(DISC + 0x40, 1 << 11);
    // As signed values, 0xffffffff is -1 and 0x80000000 is -2147483648: nothing moves and nothing
    // is logged. 2048 * 2048 + 1 is the first count to be refused with a message.
    const struct {
        uint32_t count;
        bool refused;
    } cases[] = {{0, false}, {0xffffffff, false}, {0x80000000, false}, {2048 * 2048 + 1, true}, {0x7fffffff, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // Cleared per case, so the final count of 1 can only come from the 16-pixel transfer,
        // whose 16 * 2 bytes give 32.
        record.blocks = 0;
        log.start(LOGMASK_GUEST_ERRORS);
        w(RFBI + 0x44, c.count);
        w(RFBI + 0x40, 0x15);
        EXPECT_EQ(record.blocks, 0);
        EXPECT_EQ(log.take().find("omap_rfbi_transfer_start: pixel count") != std::string::npos, c.refused);
        // Not left busy: a transfer of what there is goes on as before.
        w(RFBI + 0x44, 16);
        w(RFBI + 0x40, 0x15);
        EXPECT_EQ(record.blocks, 1);
        EXPECT_EQ(record.block_len, 32u);
    }
}

// Every word of the five blocks, and every half-word of the display controller, with a chip attached, and what
// reached the chip and the interrupt line; the digests were taken from the blocks before their registers became
// maps.
TEST_F(OmapDssTest, EveryRegister) {
    omap_rfbi_attach(dss.get(), 0, &chip);
    poke32(0x100, 0xbeef);
    struct Case {
        hwaddr base;
        hwaddr size;
        unsigned access;
        uint64_t expected;
    };
    for (const Case& c :
         {Case{DISS, 0x400, 4, 0x45760ce7864d229au}, Case{DISC, 0x400, 4, 0x67d2554dcc360c1au},
          Case{DISC, 0x400, 2, 0x75be5401f4f19abfu}, Case{RFBI, 0x400, 4, 0x83842bfd03c2e736u},
          Case{0x48050c00, 0x400, 4, 0x0ba4918d1fe95db9u}, Case{0x68000800, 0x1000, 4, 0xff0360f5feb7e2d5u}}) {
        // Assigned in place, since the chip's opaque pointer still refers to this object.
        record = Chip{};
        std::string text = register_sweep_transcript({
            .size = c.size,
            .step = c.access,
            .access = c.access,
            .read = [&](hwaddr offset, unsigned size) { return r(c.base + offset, size); },
            .write = [&](hwaddr offset, uint32_t value, unsigned size) { w(c.base + offset, value, size); },
            .reset = [this] { omap_dss_regs_reset(dss.get()); },
        });
        // Appending the chip's traffic makes the digest cover effects that register reads alone
        // would not show.
        for (const auto& [dc, value] : record.words) {
            text += std::to_string(dc) + ":" + std::to_string(value) + " ";
        }
        text += std::to_string(record.blocks) + " " + std::to_string(record.block_len) + " " + std::to_string(level);
        EXPECT_EQ(register_sweep_digest(text), c.expected) << std::hex << c.base << " " << c.access;
    }
}

}  // namespace
}  // namespace zova
