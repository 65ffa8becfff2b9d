// The PL011: what the guest sends and receives, the FIFO and its flags, and the interrupt lines.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "base/util/error.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/char/pl011.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "schema/char.h"

namespace zova {
namespace {

// Drives an emulated PL011 from both of its sides: register accesses through its MMIO region stand
// for the guest, and a ring-buffer character device stands for the serial peer. Bytes written to
// DR are read back out of the ring, and bytes pushed in through the character device are read from
// DR. Level changes on the six interrupt outputs come back through a callback into an array that
// the tests compare. The fixture builds a new device for each of its tests, so they start from
// power-on state.
constexpr hwaddr DR = 0x00, RSR = 0x04, FR = 0x18, LCRH = 0x2c, IMSC = 0x38, RIS = 0x3c, MIS = 0x40, ICR = 0x44;
// Bits of FR. An idle device reads RXFE | TXFE, 0x90; a full receive side reads RXFF | TXFE, 0xc0.
constexpr uint32_t RXFE = 0x10, RXFF = 0x40, TXFE = 0x80;

// Keeps the last level reported for each output. The handler is static and takes the object as its
// first argument, so it can be registered together with a pointer to it.
struct Lines {
    std::array<int, 6> level = {};
    static void record(Lines* self, int n, int level) { self->level[n] = level; }
};

class PL011Test : public ::testing::Test {
protected:
    void SetUp() override {
        // Counts across tests, so each registers its character device under a name of its own.
        static int serial;
        id = "pl011-test" + std::to_string(serial++);
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, &error_abort);
        chr = zova_chr_find(id);
        ASSERT_NE(chr, nullptr);
        dev = sysbus_new(TYPE_PL011);
        zdev_prop_set_chr(dev, "chardev", chr);
        ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        // The handler's n is the index in this array, so connecting output n to irqs[n] makes
        // lines.level[n] that output's level.
        irqs = zova_allocate_irqs({Lines::record, &lines}, 6);
        for (int n = 0; n < 6; n++) {
            sysbus_connect_irq(dev, n, irqs[n]);
        }
        mr = sysbus_mmio_get_region(dev, 0);
    }
    void TearDown() override {
        // The device goes first, since its outputs still refer to the lines freed next.
        object_unparent(dev);
        zova_free_irqs(&irqs);
    }
    // Calls the region's handlers directly, so offsets count from its start. Reads can change
    // state: one of DR takes a byte out of the FIFO.
    uint32_t read(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(mr, offset, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        memory_region_io_write(mr, offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    void receive(uint8_t c) {
        // Asks for room first, as a backend must. A failed ASSERT here leaves only this helper,
        // and the test goes on.
        ASSERT_GT(zova_chr_be_can_write(chr), 0);
        zova_chr_be_write(chr, &c, 1);
    }

    std::string id;
    Chardev* chr = nullptr;
    SysBusDevice* dev = nullptr;
    MemoryRegion* mr = nullptr;
    Lines lines;
    std::vector<IRQ*> irqs;
};

TEST_F(PL011Test, TransmitRaisesTxUntilCleared) {
    EXPECT_EQ(read(FR), RXFE | TXFE);
    write(IMSC, 0x20);
    write(DR, 'h');
    // 0x169 & 0xff is 0x69, 'i'.
    write(DR, 0x169);  // Only the low 8 bits.
    EXPECT_EQ(zmp_ringbuf_read(id, 16, std::nullopt, &error_abort), "hi");
    EXPECT_EQ(read(RIS), 0x20u);
    // Output 0 is the combined line and output 2 the transmit one, so a single enabled source
    // raises both.
    EXPECT_EQ(lines.level, (std::array<int, 6>{1, 0, 1, 0, 0, 0}));
    write(ICR, 0x20);
    EXPECT_EQ(read(MIS), 0u);
    EXPECT_EQ(lines.level, (std::array<int, 6>{}));
}

// LCRH is left at its reset value, with the FIFO off, so the receive side holds one byte.
TEST_F(PL011Test, WithoutFifoOneByteFillsIt) {
    write(IMSC, 0x10);
    receive('a');
    EXPECT_EQ(read(FR), RXFF | TXFE);
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
    EXPECT_EQ(lines.level[1], 1);
    EXPECT_EQ(read(DR), uint32_t('a'));
    EXPECT_EQ(read(FR), RXFE | TXFE);
    // Taking the byte lowers the line with no write to ICR.
    EXPECT_EQ(lines.level[1], 0);
    // An empty FIFO returns the entry at its read position, never written here, and stays empty.
    EXPECT_EQ(read(DR), 0u);
    EXPECT_EQ(read(FR), RXFE | TXFE);
}

TEST_F(PL011Test, FifoHoldsSixteenAndTogglingFenEmptiesIt) {
    write(LCRH, 0x10);
    for (int i = 0; i < 16; i++) {
        // Checked before each byte: with 0 to 15 held, the FIFO must not yet report full.
        EXPECT_EQ(read(FR) & RXFF, 0u) << i;
        receive(uint8_t('A' + i));
    }
    EXPECT_EQ(read(FR), RXFF | TXFE);
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
    EXPECT_EQ(read(DR), uint32_t('A'));
    EXPECT_EQ(read(DR), uint32_t('B'));
    // Fourteen bytes are still held, so the receive interrupt stays raised.
    EXPECT_EQ(read(RIS) & 0x10, 0x10u);
    // Turning the FIFO off drops what it holds, and shows it so.
    write(LCRH, 0);
    EXPECT_EQ(read(FR), RXFE | TXFE);
    EXPECT_EQ(read(RIS) & 0x10, 0u);
    EXPECT_GT(zova_chr_be_can_write(chr), 0);
}

TEST_F(PL011Test, BreakArrivesAsAnEntry) {
    zova_chr_be_event(chr, CHAR_EVENT_BREAK);
    EXPECT_EQ(read(DR), 0x400u);
    // Reading DR copies the entry's error bits to RSR: 0x400 >> 8 is 0x4. A write to RSR clears
    // them.
    EXPECT_EQ(read(RSR), 0x4u);
    write(RSR, 0);
    EXPECT_EQ(read(RSR), 0u);
}

TEST_F(PL011Test, ResetEmptiesTheFifosAndLowersTheLines) {
    constexpr hwaddr IBRD = 0x24, FBRD = 0x28, CR = 0x30, IFLS = 0x34, DMACR = 0x48;
    // Includes the FIFO enable bit, 0x10, without which there would be no room for the second byte
    // below. The values written here differ from the power-on ones, so a register that reset
    // misses would show.
    write(LCRH, 0x70);
    write(IBRD, 26);
    write(FBRD, 3);
    write(CR, 0x301);
    write(IFLS, 0x24);
    write(DMACR, 3);
    write(IMSC, 0x30);
    receive('a');
    receive('b');
    write(DR, 'x');
    EXPECT_EQ(zmp_ringbuf_read(id, 16, std::nullopt, &error_abort), "x");
    ASSERT_EQ(lines.level, (std::array<int, 6>{1, 1, 1, 0, 0, 0}));

    device_cold_reset(dev);
    EXPECT_EQ(lines.level, (std::array<int, 6>{}));
    // DR is left out because reading it has side effects; it is checked after the loop.
    const std::pair<hwaddr, uint32_t> power_on[] = {{FR, RXFE | TXFE}, {RSR, 0},    {IBRD, 0},    {FBRD, 0},
                                                    {LCRH, 0},         {CR, 0x300}, {IFLS, 0x12}, {IMSC, 0},
                                                    {RIS, 0},          {MIS, 0},    {DMACR, 0}};
    for (const auto& [offset, value] : power_on) {
        EXPECT_EQ(read(offset), value) << "offset 0x" << std::hex << offset;
    }
    // An empty FIFO still returns a stored entry, so zero here checks the storage as well as the
    // count.
    EXPECT_EQ(read(DR), 0u) << "a received byte survived";
    // Receiving works again from an empty FIFO.
    receive('c');
    EXPECT_EQ(read(DR), uint32_t('c'));
}

TEST_F(PL011Test, IdentificationAndBadOffsets) {
    // One identification byte per 32-bit register, from 0xfe0 to 0xffc. This hides the fixture's
    // string of the same name.
    const std::array<uint32_t, 8> id = {0x11, 0x10, 0x14, 0x00, 0x0d, 0xf0, 0x05, 0xb1};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(read(0xfe0 + 4 * i), id[i]);
    }
    write(0xfe0, 0x55);
    write(RIS, 0xffff);
    write(FR, 0);
    EXPECT_EQ(read(0xfe0), 0x11u);
    EXPECT_EQ(read(RIS), 0u);
    EXPECT_EQ(read(FR), RXFE | TXFE);
    EXPECT_EQ(read(ICR), 0u);
    EXPECT_EQ(read(0x800), 0u);
}

// Needs no character device, so it skips the fixture and must unparent the device itself. Bytes 1
// to 3 are what differ from the plain PL011.
TEST(PL011LuminaryTest, HasItsOwnIdentification) {
    SysBusDevice* dev = sysbus_new(TYPE_PL011_LUMINARY);
    ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
    MemoryRegion* mr = sysbus_mmio_get_region(dev, 0);
    const std::array<uint64_t, 8> id = {0x11, 0x00, 0x18, 0x01, 0x0d, 0xf0, 0x05, 0xb1};
    for (int i = 0; i < 8; i++) {
        uint64_t value = 0;
        memory_region_io_read(mr, 0xfe0 + 4 * i, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
        EXPECT_EQ(value, id[i]);
    }
    object_unparent(dev);
}

}  // namespace
}  // namespace zova
