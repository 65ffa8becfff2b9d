// The small panel controllers and the HDMI transmitter of SoC boards: their command streams, the pictures they draw
// into their consoles in each surface depth, and their saved state.

#include <gtest/gtest.h>

#include "tests/unit/base/vmstate/memory_channel.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"
#include "ui/console.h"

namespace zova {
namespace {

// A surface in a chosen format over a buffer the test owns, so that every byte drawn can be read back.
struct TestSurface {
    int width;
    int height;
    int bytes;
    std::vector<uint8_t> data;

    TestSurface(ZovaConsole* con, int w, int h, pixman_format_code_t format)
        : width(w), height(h), bytes(PIXMAN_FORMAT_BPP(format) / 8), data(size_t(w) * h * bytes + 64, 0x5a) {
        dpy_gfx_replace_surface(con, zova_create_displaysurface_from(w, h, format, w * bytes, data.data()));
    }
    uint32_t pixel(int x, int y) const {
        uint32_t v = 0;
        std::memcpy(&v, &data[(size_t(y) * width + x) * bytes], bytes);
        return v;
    }
};

const VMStateDescription* device_vmsd(Device* dev) { return DEVICE_GET_CLASS(dev)->vmsd; }

std::vector<uint8_t> save_device(Device* dev) {
    return saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, device_vmsd(dev), dev, nullptr); });
}

int load_device(Device* dev, std::vector<uint8_t> bytes) {
    const int version = device_vmsd(dev)->version_id;
    bytes.push_back(0);  // no subsection follows
    return load_bytes(std::move(bytes),
                      [&](ZOVAFile* f) { return vmstate_load_state(f, device_vmsd(dev), dev, version); });
}

class I2cPanelTest : public I2cBusTest {
protected:
    void write(uint8_t address, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(i2c_start_send(bus, address), 0);
        for (uint8_t byte : bytes) {
            EXPECT_EQ(i2c_send(bus, byte), 0);
        }
        i2c_end_transfer(bus);
    }
    std::vector<uint8_t> read(uint8_t address, size_t count) {
        EXPECT_EQ(i2c_start_recv(bus, address), 0);
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < count; i++) {
            bytes.push_back(i2c_recv(bus));
        }
        i2c_end_transfer(bus);
        return bytes;
    }
};

// ---- SiI9022 ----

constexpr uint8_t SII = 0x39;

TEST_F(I2cPanelTest, Sii9022RegistersAndDdcRequest) {
    I2CSlave* sii = i2c_slave_create_simple(bus, "sii9022", SII);
    write(SII, {0x1b});
    EXPECT_EQ(read(SII, 2), (std::vector<uint8_t>{0xb0, 0x00}));
    write(SII, {0x3d});
    EXPECT_EQ(read(SII, 1), std::vector<uint8_t>{0x04});

    // The bus request reads back as requested and granted until it is withdrawn.
    write(SII, {0x1a, 0x04});
    write(SII, {0x1a});
    EXPECT_EQ(read(SII, 1), std::vector<uint8_t>{0x06});
    write(SII, {0x1a, 0x00});
    write(SII, {0x1a});
    EXPECT_EQ(read(SII, 1), std::vector<uint8_t>{0x00});

    // The pointer wraps from 0xff, and a read without an address write goes on from there.
    write(SII, {0xff});
    EXPECT_EQ(read(SII, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(read(SII, 1), std::vector<uint8_t>{0x00});
    write(SII, {0x1a, 0x06});
    write(SII, {0x1a});
    const std::vector<uint8_t> state = save_device(sii);
    device_cold_reset(sii);
    write(SII, {0x1a});
    EXPECT_EQ(read(SII, 1), std::vector<uint8_t>{0x00});
    ASSERT_EQ(load_device(sii, state), 0);
    EXPECT_EQ(read(SII, 1), std::vector<uint8_t>{0x06}) << "pointer restored to 0x1a";
    EXPECT_EQ(state.size(), 1u + 5u);
}

TEST_F(I2cPanelTest, Sii9022ServesEdidAtDdcAddress) {
    i2c_slave_create_simple(bus, "sii9022", SII);
    // Without a DDC request first, and with one.
    write(0x50, {0x00});
    const std::vector<uint8_t> header{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_EQ(read(0x50, 8), header);
    write(SII, {0x1a, 0x06});
    write(0x50, {0x00});
    EXPECT_EQ(read(0x50, 8), header);
}

// ---- SSD0303 ----

constexpr uint8_t OLED = 0x3d;

class Ssd0303Test : public I2cPanelTest {
protected:
    I2CSlave* dev = i2c_slave_create_simple(bus, "ssd0303", OLED);
    ZovaConsole* con = zova_console_lookup_by_device(dev, 0);

    void command(std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> stream;
        for (uint8_t b : bytes) {
            stream.push_back(0x80);
            stream.push_back(b);
        }
        write(OLED, stream);
    }
    void data(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> stream{0x40};
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        write(OLED, stream);
    }
    // Selects page and column, each on its own.
    void place(int page, int col) { command({uint8_t(0xb0 | page), uint8_t(0x10 | (col >> 4)), uint8_t(col & 15)}); }
    void refresh() {
        graphic_hw_invalidate_device(con);
        graphic_hw_request_update(con);
    }
};

TEST_F(Ssd0303Test, DrawsPanelWindowMagnifiedInEachDepth) {
    ASSERT_EQ(surface_width(zova_console_current_surface(con)), 384);
    ASSERT_EQ(surface_height(zova_console_current_surface(con)), 64);
    // Column 36 is the panel's first; light lines 0 and 9 there, and line 15 at panel column 95.
    place(0, 36);
    data({0x01});
    place(1, 36);
    data({0x02});
    place(1, 36 + 95);
    data({0x80});
    struct Case {
        pixman_format_code_t format;
        uint32_t white;
    } cases[] = {
        {PIXMAN_x1r5g5b5, 0xffff}, {PIXMAN_r5g6b5, 0xffff}, {PIXMAN_r8g8b8, 0xffffff}, {PIXMAN_x8r8g8b8, 0xffffffff}};
    for (const Case& c : cases) {
        TestSurface sf(con, 384, 64, c.format);
        refresh();
        for (int y = 0; y < 64; y++) {
            for (int x = 0; x < 384; x++) {
                const int px = x / 4;
                const int line = y / 4;
                const bool lit = (px == 0 && (line == 0 || line == 9)) || (px == 95 && line == 15);
                ASSERT_EQ(sf.pixel(x, y), lit ? c.white : 0u) << x << "," << y << " format " << c.format;
            }
        }
        EXPECT_EQ(sf.data.back(), 0x5a) << "nothing past the surface";
        dpy_gfx_replace_surface(con, nullptr);
    }
}

TEST_F(Ssd0303Test, CommandStreamEdgeCases) {
    TestSurface sf(con, 384, 64, PIXMAN_x8r8g8b8);
    constexpr uint32_t WHITE = 0xffffffff;
    // Page 3, column 0x24 in separate control bytes; start line 24 brings page 3 to the top of the panel.
    place(3, 0x24);
    data({0xff});
    EXPECT_EQ(save_device(dev)[40 + 3 * 132 + 36], 0xff);
    command({0x58});
    refresh();
    EXPECT_EQ(sf.pixel(0, 0), WHITE);
    EXPECT_EQ(sf.pixel(4, 0), 0u);

    // The contrast command takes 0xff as its parameter and stays in command mode: 0xa7 then inverts.
    write(OLED, {0x80, 0x81, 0x80, 0xff, 0xa7});
    refresh();
    EXPECT_EQ(sf.pixel(0, 0), 0u);
    EXPECT_EQ(sf.pixel(4, 0), WHITE);
    command({0xa5});  // entire display on wins over inverse and memory
    refresh();
    EXPECT_EQ(sf.pixel(0, 0), WHITE);
    EXPECT_EQ(sf.pixel(4, 0), WHITE);
    command({0xa4});  // and clearing it shows the memory still inverted
    refresh();
    EXPECT_EQ(sf.pixel(0, 0), 0u);
    EXPECT_EQ(sf.pixel(4, 0), WHITE);
    command({0xa6});

    // Start line 8 shows display line 8 at the top.
    place(1, 36);
    data({0x01});
    command({0x48});
    refresh();
    EXPECT_EQ(sf.pixel(0, 0), WHITE);
    EXPECT_EQ(sf.pixel(0, 4), 0u);

    // A data stream stops at column 131 and does not wrap into the next page.
    place(0, 130);
    data({0xff, 0xff, 0xff, 0xff});
    const std::vector<uint8_t> state = save_device(dev);
    ASSERT_EQ(state.size(), 10 * 4 + 1056 + 1u);
    EXPECT_EQ(state[40 + 130], 0xff);
    EXPECT_EQ(state[40 + 131], 0xff);
    EXPECT_EQ(state[40 + 132], 0x00);
    EXPECT_EQ(state[40 + 133], 0x00);

    testing::internal::CaptureStderr();
    write(OLED, {0x12});
    command({0xfe});
    EXPECT_EQ(read(OLED, 1), std::vector<uint8_t>{0xff});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ssd0303: error: Unexpected byte 0x12\nssd0303: error: Unknown command: 0xfe\n"
              "ssd0303: error: Reads not implemented\n");
}

TEST_F(Ssd0303Test, SavedStateRoundTripAndHostileRow) {
    place(2, 40);
    data({0x81});
    std::vector<uint8_t> state = save_device(dev);
    place(0, 0);
    data({0x00, 0x00});
    ASSERT_EQ(load_device(dev, state), 0);
    EXPECT_EQ(save_device(dev), state);
    // A page beyond the display memory would make the next data byte land outside it.
    state[3] = 200;
    EXPECT_EQ(load_device(dev, state), -22);
}

// ---- SSD0323 ----

class Ssd0323Test : public ::testing::Test {
protected:
    SysBusDevice* controller = sysbus_new("pl022");
    SSIBus* bus = nullptr;
    Device* dev = nullptr;
    ZovaConsole* con = nullptr;

    Ssd0323Test() {
        sysbus_realize_and_unref(controller, &error_abort);
        bus = SSI_BUS(zdev_get_child_bus(controller, "ssi"));
        dev = ssi_create_peripheral(bus, "ssd0323");
        con = zova_console_lookup_by_device(dev, 0);
        select(true);
    }
    ~Ssd0323Test() override { object_unparent(controller); }

    void select(bool on) { zova_set_irq(zdev_get_gpio_in_named(dev, SSI_GPIO_CS, 0), on); }
    void command(std::initializer_list<uint32_t> words) {
        zova_set_irq(zdev_get_gpio_in(dev, 0), 0);
        for (uint32_t w : words) {
            EXPECT_EQ(ssi_transfer(bus, w), 0u);
        }
    }
    void data(const std::vector<uint8_t>& bytes) {
        zova_set_irq(zdev_get_gpio_in(dev, 0), 1);
        for (uint8_t b : bytes) {
            ssi_transfer(bus, b);
        }
    }
    // Offsets in the saved state.
    static constexpr size_t ROW = 4 + 4 + 32;
    static constexpr size_t FB = ROW + 8 * 4 + 4;
    std::vector<uint8_t> memory() {
        std::vector<uint8_t> s = save_device(dev);
        return {s.begin() + FB, s.begin() + FB + 5120};
    }
    int32_t field(size_t offset) {
        std::vector<uint8_t> s = save_device(dev);
        return int32_t(uint32_t(s[offset]) << 24 | uint32_t(s[offset + 1]) << 16 | uint32_t(s[offset + 2]) << 8 |
                       s[offset + 3]);
    }
};

TEST_F(Ssd0323Test, WindowsAndAddressIncrement) {
    command({0x15, 0, 63, 0x75, 0, 79});
    data(std::vector<uint8_t>(128, 0x11));
    EXPECT_EQ(field(ROW), 2);       // row
    EXPECT_EQ(field(ROW + 12), 0);  // col

    // Vertical increment in a two-row window: down one column, then the next.
    command({0xa0, 0x04, 0x15, 10, 11, 0x75, 5, 6});
    data({1, 2, 3, 4, 5});
    std::vector<uint8_t> m = memory();
    EXPECT_EQ(m[6 * 64 + 10], 2);
    EXPECT_EQ(m[5 * 64 + 11], 3);
    EXPECT_EQ(m[6 * 64 + 11], 4);
    EXPECT_EQ(m[5 * 64 + 10], 5) << "wrapped to the start after the last byte of the window";
    EXPECT_EQ(field(ROW), 6);
    EXPECT_EQ(field(ROW + 12), 10);

    // Parameters are taken modulo the memory's size.
    command({0x15, 70, 200});
    EXPECT_EQ(field(ROW + 16), 6);
    EXPECT_EQ(field(ROW + 20), 8);

    // Deselected, words are ignored.
    select(false);
    command({0x75, 1, 1});
    select(true);
    EXPECT_EQ(field(ROW + 4), 5);

    testing::internal::CaptureStderr();
    command({0x42, 0xe3, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 0xff});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ssd0323: error: Unknown command: 0x42\n");
    EXPECT_EQ(field(0), 0) << "no command half received";
}

TEST_F(Ssd0323Test, DrawsGreyLevelsInEachDepth) {
    ASSERT_EQ(surface_width(zova_console_current_surface(con)), 512);
    command({0x15, 0, 63, 0x75, 0, 79, 0xa0, 0});
    std::vector<uint8_t> fb(80 * 64);
    for (size_t i = 0; i < fb.size(); i++) {
        fb[i] = uint8_t(i * 37 + (i >> 6));
    }
    data(fb);
    auto grey = [](int depth, int i) -> uint32_t {
        const uint32_t n = uint32_t(i * 2 + (i >> 3));
        return depth == 16 ? n | (n * 2 + (n >> 4)) << 5 | n << 11 : uint32_t(i * 17) * 0x010101u;
    };
    struct Case {
        pixman_format_code_t format;
        int depth;
    } cases[] = {{PIXMAN_r5g6b5, 16}, {PIXMAN_r8g8b8, 24}, {PIXMAN_x8r8g8b8, 32}};
    for (const Case& c : cases) {
        TestSurface sf(con, 512, 256, c.format);
        graphic_hw_invalidate_device(con);
        graphic_hw_request_update(con);
        for (int y = 0; y < 256; y++) {
            for (int x = 0; x < 512; x++) {
                const uint8_t byte = fb[(y / 4) * 64 + x / 8];
                const int level = (x / 4) % 2 ? byte & 15 : byte >> 4;
                ASSERT_EQ(sf.pixel(x, y) & (c.depth == 32 ? 0xffffff : 0xffffffff), grey(c.depth, level))
                    << x << "," << y << " depth " << c.depth;
            }
        }
        EXPECT_EQ(sf.data.back(), 0x5a);
        dpy_gfx_replace_surface(con, nullptr);
    }
    // 0xf0: a white block, then a black one.
    EXPECT_EQ(grey(32, 15), 0xffffffu);
}

TEST_F(Ssd0323Test, SavedStateChecksPositions) {
    command({0x15, 3, 9, 0x75, 4, 8});
    data({0xab});
    std::vector<uint8_t> state = save_device(dev);
    ASSERT_EQ(state.size(), FB + 5120 + 1);
    data({0x00});
    ASSERT_EQ(load_device(dev, state), 0);
    EXPECT_EQ(save_device(dev), state);
    struct Case {
        size_t offset;
        uint8_t value;
    } hostile[] = {{3, 9},         {ROW + 3, 80},  {ROW + 7, 80},     {ROW + 11, 200}, {ROW + 15, 64},
                   {ROW + 19, 64}, {ROW + 23, 64}, {ROW + 32 + 3, 2}, {ROW, 0x80}};
    for (const Case& c : hostile) {
        std::vector<uint8_t> bad = state;
        bad[c.offset] = c.value;
        EXPECT_EQ(load_device(dev, bad), -22) << c.offset;
    }
}

}  // namespace
}  // namespace zova
