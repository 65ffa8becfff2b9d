// The Cirrus card's legacy window, which a board maps at 0xa0000 of the PCI memory space: standard VGA decode,
// the two banks with their offsets, limits and granularity, and the blitter registers at 0xb8000.

#include <gtest/gtest.h>

#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/display/vga_port_sweep.h"
#include "tests/unit/machine/device/register_sweep.h"

#include "base/util/error.h"
#include "base/vmstate/description.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "ui/console.h"

namespace zova {
namespace {

class CirrusWindowTest : public MainLoopTest {
protected:
    CirrusWindowTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        dev = pci_new(PCI_DEVFN(1, 0), "cirrus-vga");
        pci_realize_and_unref(dev, host->bus, &error_abort);
        address_space_setup(&mem, pci_address_space(dev), "cirrus test memory");
        address_space_setup(&io, pci_address_space_io(dev), "cirrus test io");
        pci_default_write_config(dev, 0x10, uint32_t(LFB), 4);
        pci_default_write_config(dev, 0x04, 0x3, 2);
        outb(0x3c2, 0x01);
        sr(0x07, 0x01);  // Cirrus decode of the window
    }
    ~CirrusWindowTest() override {
        address_space_teardown(&mem);
        address_space_teardown(&io);
        object_unparent(host);
    }

    void outb(uint32_t port, uint8_t v) { address_space_write(&io, port, MEMTXATTRS_UNSPECIFIED, std::span(&v, 1)); }
    uint8_t inb(uint32_t port) {
        uint8_t v;
        address_space_read_bytes(&io, port, MEMTXATTRS_UNSPECIFIED, std::span(&v, 1));
        return v;
    }
    void sr(uint8_t i, uint8_t v) {
        outb(0x3c4, i);
        outb(0x3c5, v);
    }
    void gr(uint8_t i, uint8_t v) {
        outb(0x3ce, i);
        outb(0x3cf, v);
    }
    uint8_t gr(uint8_t i) {
        outb(0x3ce, i);
        return inb(0x3cf);
    }
    void writeb(hwaddr a, uint8_t v) { address_space_write(&mem, a, MEMTXATTRS_UNSPECIFIED, std::span(&v, 1)); }
    uint8_t readb(hwaddr a) {
        uint8_t v;
        address_space_read_bytes(&mem, a, MEMTXATTRS_UNSPECIFIED, std::span(&v, 1));
        return v;
    }

    GPEXHost* host = nullptr;
    PCIDevice* dev = nullptr;
    static constexpr hwaddr LFB = 0x10000000;
    AddressSpace mem;
    AddressSpace io;
};

TEST_F(CirrusWindowTest, Banks) {
    // One bank of 4 KiB granularity at 0x10000: the second half of the window continues it.
    gr(0x0b, 0x00);
    gr(0x09, 0x10);
    writeb(0xa0000, 0x11);
    writeb(0xa8000, 0x22);
    EXPECT_EQ(readb(LFB + 0x10000), 0x11);
    EXPECT_EQ(readb(LFB + 0x18000), 0x22);
    EXPECT_EQ(readb(0xa0000), 0x11);

    // Two banks of 16 KiB granularity; bank 1 at the last 16 KiB of the chip's 4 MiB reads 0xff past its limit.
    gr(0x0b, 0x21);
    gr(0x09, 0x00);
    gr(0x0a, 0xff);
    writeb(LFB + 0x3fc000, 0x33);
    EXPECT_EQ(readb(0xa8000), 0x33);
    EXPECT_EQ(readb(0xac000), 0xff);
    writeb(0xac000, 0x44);  // dropped
    EXPECT_EQ(readb(LFB), 0);

    // Single bank at the top: bank 1 has nothing left, so its base is 0. The direct mapping shows video memory
    // from there; the limit only applies to the handlers.
    gr(0x0b, 0x20);
    gr(0x09, 0xff);
    EXPECT_EQ(readb(0xa0000), 0x33);
    writeb(LFB, 0x55);
    EXPECT_EQ(readb(0xa8000), 0x55);

    // Outside the banks and the register block.
    EXPECT_EQ(readb(0xb0000), 0xff);
}

TEST_F(CirrusWindowTest, StandardDecodeAndBlitterRegisters) {
    // With the extensions off the VGA core decodes the window: chain-4 at 0xa0000.
    sr(0x07, 0x00);
    sr(0x02, 0x0f);
    sr(0x04, 0x0e);
    gr(0x06, 0x04);
    writeb(0xa0005, 0x66);
    EXPECT_EQ(readb(LFB + 5), 0x66);

    // The blitter registers at 0xb8000 only while SR17 says so.
    sr(0x07, 0x01);
    writeb(0xb8008, 0x12);
    EXPECT_EQ(gr(0x20), 0);
    sr(0x17, 0x04);
    writeb(0xb8008, 0x12);
    EXPECT_EQ(gr(0x20), 0x12);
    EXPECT_EQ(readb(0xb8008), 0x12);
    // A solid fill started through the status register of the block.
    for (auto [offset, value] : std::initializer_list<std::pair<hwaddr, uint8_t>>{{0x04, 0x5a},
                                                                                  {0x08, 3},
                                                                                  {0x09, 0},
                                                                                  {0x0a, 0},
                                                                                  {0x0b, 0},
                                                                                  {0x0c, 16},
                                                                                  {0x0d, 0},
                                                                                  {0x10, 0x00},
                                                                                  {0x11, 0x01},
                                                                                  {0x12, 0x00},
                                                                                  {0x18, 0xc0},
                                                                                  {0x1a, 0x0d},
                                                                                  {0x1b, 0x04}}) {
        writeb(0xb8000 + offset, value);
    }
    writeb(0xb8040, 0x02);
    EXPECT_EQ(readb(0xb8040) & 0x13, 0);
    EXPECT_EQ(readb(LFB + 0x100), 0x5a);
    EXPECT_EQ(readb(LFB + 0x103), 0x5a);
    EXPECT_EQ(readb(LFB + 0x104), 0);
}

TEST_F(CirrusWindowTest, CursorPositionFromAStreamStaysOnTheLine) {
    // A 64 x 8 mode at 32 bits a pixel with the cursor shown, so the card draws into a surface of its own.
    sr(0x07, 0x09);
    for (auto [index, value] : std::initializer_list<std::pair<uint8_t, uint8_t>>{
             {0x01, 7}, {0x07, 0x10}, {0x09, 0x40}, {0x12, 7}, {0x13, 32}, {0x17, 0xc3}, {0x18, 0xff}}) {
        outb(0x3d4, index);
        outb(0x3d5, value);
    }
    gr(0x05, 0x40);
    gr(0x06, 0x01);
    inb(0x3da);
    outb(0x3c0, 0x20);
    const hwaddr pattern = LFB + (4 << 20) - 16 * 1024;
    for (int i = 0; i < 4; i++) {
        writeb(pattern + i, 0xff);
    }
    sr(0x12, 0x01);

    // Saved with the cursor at 0, 0, loaded with its x just below 2^32.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    ASSERT_GE(bytes.size(), 8u);
    const size_t x_at = bytes.size() - 8;
    ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + long(x_at), bytes.end()), std::vector<uint8_t>(8, 0));
    bytes[x_at] = bytes[x_at + 1] = bytes[x_at + 2] = 0xff;
    bytes[x_at + 3] = 0xf0;
    bytes.push_back(0);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 2); }), 0);

    // The refresh draws the frame and leaves the cursor out, touching nothing before the line.
    ZovaConsole* con = zova_console_lookup_by_device(dev, 0);
    ASSERT_NE(con, nullptr);
    con->hw_ops->gfx_update(con->hw);
    DisplaySurface* surface = zova_console_current_surface(con);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface_width(surface), 64);
    EXPECT_TRUE(surface->flags & ZOVA_ALLOCATED_FLAG);
}

// The DAC sub-index and the core's bank come from the stream: one indexes a three-byte cache and the palettes, the
// other places a window into VRAM.
TEST_F(CirrusWindowTest, LoadRefusesADacSubIndexOrBankOutsideTheirRanges) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    const std::vector<uint8_t> saved =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    // From the end: the cursor position (8 bytes), the hidden DAC fields (2), the bank (4), the palette (768), the
    // DAC cache (3) and the write and read indexes (2), before which lies the sub-index.
    const size_t bank_at = saved.size() - 14;
    const size_t sub_at = bank_at - 768 - 3 - 2 - 1;
    const struct {
        const char* what;
        size_t at;
        std::vector<uint8_t> value;
        int result;
    } cases[] = {
        {"sub-index 3", sub_at, {3}, -EINVAL},
        {"sub-index 2", sub_at, {2}, 0},
        {"bank past VRAM", bank_at, {0x00, 0x40, 0x00, 0x00}, -EINVAL},
        {"negative bank", bank_at, {0xff, 0xff, 0x00, 0x00}, -EINVAL},
        {"last bank", bank_at, {0x00, 0x3f, 0x00, 0x00}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = saved;
        std::copy(c.value.begin(), c.value.end(), bytes.begin() + long(c.at));
        bytes.push_back(0);
        EXPECT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 2); }), c.result);
    }
}

// Every port, and every index of the sequencer, graphics controller, CRTC (also with registers 0-7 protected) and
// attribute controller, written with zeros and ones and read again once the card is back as it began, with the
// trace events and messages; then the hidden DAC register and the hidden palette. Each transcript takes in the
// saved state before the reset and at the end, which holds what no port reads back (the cursor position, the shadowed
// graphics registers).
TEST_F(CirrusWindowTest, EveryRegister) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    const auto save = [&] {
        return saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    };
    const std::vector<uint8_t> start = save();
    const auto restart = [&] {
        std::vector<uint8_t> bytes = start;
        bytes.push_back(0);
        ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 2); }), 0);
    };
    const VgaPortSweep ports{
        .in = [&](uint32_t port) { return inb(port); },
        .out = [&](uint32_t port, uint8_t value) { outb(port, value); },
        .save = save,
        .traces = "vga_cirrus_*",
    };
    std::vector<uint64_t> digests;
    digests.push_back(ports.sweep(
        0x30, [&](hwaddr offset) { return inb(uint32_t(0x3b0 + offset)); },
        [&](hwaddr offset, uint8_t value) { outb(uint32_t(0x3b0 + offset), value); }, restart));
    restart();
    digests.push_back(ports.indexed(0x3c4, 0x100, restart));
    digests.push_back(ports.indexed(0x3ce, 0x100, restart));
    digests.push_back(ports.indexed(0x3d4, 0x100, restart));
    restart();
    outb(0x3d4, 0x11);
    outb(0x3d5, 0x80);
    digests.push_back(ports.indexed(0x3d4, 0x11, [] {}));
    restart();
    digests.push_back(ports.sweep(
        0x40,
        [&](hwaddr index) {
            inb(0x3da);
            outb(0x3c0, uint8_t(index));
            return inb(0x3c1);
        },
        [&](hwaddr index, uint8_t value) {
            inb(0x3da);
            outb(0x3c0, uint8_t(index));
            outb(0x3c0, value);
        },
        restart));

    // The hidden DAC register takes a write after four reads of its port, and the fifth read shows it; with the
    // hidden palette selected the colour ports reach its 16 entries.
    restart();
    std::string text;
    for (uint8_t value : {0x0fu, 0xe1u, 0x00u}) {
        for (int reads = 0; reads < 6; reads++) {
            text += std::to_string(inb(0x3c6)) + " ";
        }
        for (int reads = 0; reads < 4; reads++) {
            inb(0x3c6);
        }
        outb(0x3c6, value);
        outb(0x3c8, 0);
        for (int reads = 0; reads < 5; reads++) {
            text += std::to_string(inb(0x3c6)) + " ";
        }
    }
    sr(0x12, 0x02);
    outb(0x3c8, 0x1e);
    for (int i = 0; i < 9; i++) {
        outb(0x3c9, uint8_t(0x10 + i));
    }
    outb(0x3c7, 0x0e);
    for (int i = 0; i < 9; i++) {
        text += std::to_string(inb(0x3c9)) + " ";
    }
    sr(0x12, 0x00);
    outb(0x3c7, 0x1e);
    for (int i = 0; i < 3; i++) {
        text += std::to_string(inb(0x3c9)) + " ";
    }
    digests.push_back(register_sweep_digest(text + ports.state()));

    const std::vector<uint64_t> expected = {0x892e4ba35e1c8033ull, 0xbbf6f4ab00a0a27eull, 0x183bd8acc820d383ull,
                                            0x83ccd0578ca17627ull, 0xcd00f3743f601232ull, 0x21e03eebaf56990dull,
                                            0xa5f5476177d43fa9ull};
    EXPECT_EQ(digests, expected);
}

}  // namespace
}  // namespace zova
