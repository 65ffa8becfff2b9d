// The BCM2835 framebuffer: mode requests through its mailbox channel with the sizes the firmware clamps them to,
// the frame drawn pixel by pixel in each source and surface depth, frames outside RAM, dirty rows and saved state.

#include "hw/display/bcm2835_fb.h"

#include <cstring>
#include <memory>

#include "base/async/rcu.h"
#include "base/zom/property.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/support/host_ram.h"
#include "ui/console.h"

namespace zova {
namespace {

constexpr uint64_t RAM_SIZE = 0x400000;
constexpr uint32_t VCRAM = 0x1000;
constexpr uint32_t FRAME = VCRAM + 0x100000;
constexpr uint32_t BLOCK = 0x800;

class Bcm2835FbTest : public SocTimerTest {
protected:
    HostRam host_ram{RAM_SIZE};
    uint8_t* ram = host_ram.data();
    MemoryRegion ram_region;
    AddressSpace ram_as;
    BCM2835FBState* fb = nullptr;

    // The controller goes first, with its link to the RAM; an address space lets go of its root only after a
    // grace period, which is waited for before the RAM goes.
    ~Bcm2835FbTest() override {
        drop_device();
        address_space_teardown(&ram_as);
        rcu_drain_callbacks();
        object_unparent(&ram_region);
    }

    void SetUp() override {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_ptr(&ram_region, nullptr, "fb-test-ram", RAM_SIZE, ram);
        address_space_setup(&ram_as, &ram_region, "fb-test");
        create(TYPE_BCM2835_FB, 1, [&](SysBusDevice* d) {
            zdev_prop_set_uint32(d, "vcram-base", VCRAM);
            object_property_add_const_link(d, "dma-mr", &ram_region);
        });
        fb = BCM2835_FB(dev);
    }

    void poke32(uint64_t addr, uint32_t value) { std::memcpy(ram + addr, &value, 4); }
    uint32_t peek32(uint64_t addr) const {
        uint32_t value;
        std::memcpy(&value, ram + addr, 4);
        return value;
    }
    void request(uint32_t xres, uint32_t yres, uint32_t xv, uint32_t yv, uint32_t bpp, uint32_t xoff = 0,
                 uint32_t yoff = 0) {
        for (uint32_t i = 0; const uint32_t w : {xres, yres, xv, yv, 0u, bpp, xoff, yoff, 0u, 0u}) {
            poke32(BLOCK + 4 * i++, w);
        }
        EXPECT_EQ(read(4), 0u);
        write(0, BLOCK | 1);  // the channel number in the low bits is ignored
    }
    void apply(uint32_t xres, uint32_t yres, uint32_t bpp, uint32_t pixo, uint32_t base = FRAME) {
        BCM2835FBConfig c{.xres = xres,
                          .yres = yres,
                          .xres_virtual = xres,
                          .yres_virtual = yres,
                          .bpp = bpp,
                          .base = base,
                          .pixo = pixo};
        bcm2835_fb_apply_config(fb, &c);
    }
    ZovaConsole* con() { return zova_console_lookup_by_device(dev, 0); }
    DisplaySurface* surface() { return zova_console_current_surface(con()); }
    uint32_t pixel(int x, int y) {
        DisplaySurface* s = surface();
        const int bytes = surface_bits_per_pixel(s) / 8;
        uint32_t v = 0;
        std::memcpy(&v, static_cast<uint8_t*>(surface_data(s)) + y * surface_stride(s) + x * bytes, bytes);
        return v;
    }
    void refresh() { graphic_hw_request_update(con()); }
};

TEST_F(Bcm2835FbTest, RequestIsClampedAndAnswered) {
    EXPECT_EQ(surface_width(surface()), 640);
    EXPECT_EQ(surface_height(surface()), 480);
    request(0, 0, 0, 0, 16);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(4), 1u);
    EXPECT_EQ(peek32(BLOCK + 16), 1184u);
    EXPECT_EQ(peek32(BLOCK + 32), FRAME);
    EXPECT_EQ(peek32(BLOCK + 36), 577792u);
    EXPECT_EQ(fb->config.xres_virtual, 592u);
    EXPECT_EQ(fb->config.yres_virtual, 488u);
    EXPECT_EQ(surface_width(surface()), 592);
    EXPECT_EQ(surface_height(surface()), 488);
    EXPECT_EQ(read(0), 1u);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(4), 0u);

    struct Case {
        uint32_t xres, yres, xv, yv, xoff, yoff;
        uint32_t want_xres, want_yres, want_xoff, want_yoff;
    } cases[] = {
        {4000, 3000, 0, 0, 0, 0, 3840, 2560, 0, 0},
        {640, 480, 640, 480, 77, 3, 640, 480, 77, 3},  // offsets stored, unused
        {640, 480, 1280, 960, 10000, 10000, 640, 480, 640, 480},
        {640, 480, 1280, 480, 10000, 10000, 640, 480, 10000, 10000},  // only one way larger: left as given
    };
    for (const Case& c : cases) {
        request(c.xres, c.yres, c.xv, c.yv, 32, c.xoff, c.yoff);
        read(0);
        EXPECT_EQ(fb->config.xres, c.want_xres);
        EXPECT_EQ(fb->config.yres, c.want_yres);
        EXPECT_EQ(fb->config.xoffset, c.want_xoff);
        EXPECT_EQ(fb->config.yoffset, c.want_yoff);
    }
    EXPECT_EQ(fb->config.pixo, 1u);
    EXPECT_EQ(fb->config.alpha, 2u);

    // A depth the device does not draw is kept up to the deepest it does, and answered with that one above it:
    // before, 2^31 bits made the pitch and size of a 3840-pixel frame wrap to nothing.
    struct DepthCase {
        uint32_t bpp, want_bpp, want_pitch;
    } depths[] = {{12, 12, 3840}, {32, 32, 15360}, {33, 32, 15360}, {0x80000000, 32, 15360}, {0xffffffff, 32, 15360}};
    for (const DepthCase& c : depths) {
        request(3840, 16, 0, 0, c.bpp);
        read(0);
        EXPECT_EQ(fb->config.bpp, c.want_bpp) << c.bpp;
        EXPECT_EQ(peek32(BLOCK + 16), c.want_pitch) << c.bpp;
        EXPECT_EQ(peek32(BLOCK + 36), c.want_pitch * 16) << c.bpp;
    }

    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(8), 0u);
    write(4, 1);
    EXPECT_EQ(log.take(), "bcm2835_fb_read: Bad offset 8\nbcm2835_fb_write: Bad offset 4\n");
}

TEST_F(Bcm2835FbTest, DrawsEachSourceDepthInEachSurfaceDepth) {
    poke32(VCRAM + 20, 0x00336699);  // palette entry 5
    struct Source {
        uint32_t bpp;
        uint32_t pixo;
        std::vector<uint8_t> bytes;  // one pixel
        uint8_t r, g, b;
    } sources[] = {
        {32, 1, {0xff, 0, 0, 0}, 0xff, 0, 0},
        {32, 0, {0xff, 0, 0, 0}, 0, 0, 0xff},
        {24, 1, {0x12, 0x34, 0x56}, 0x12, 0x34, 0x56},
        {16, 1, {0x00, 0xf8}, 0xf8, 0, 0},
        {16, 1, {0xe0, 0x07}, 0, 0xfc, 0},
        {8, 1, {5}, 0x99, 0x66, 0x33},
        {8, 0, {5}, 0x33, 0x66, 0x99},
        {12, 1, {0xff, 0xff}, 0, 0, 0},  // not a drawn depth: black
    };
    struct Target {
        pixman_format_code_t format;
        uint32_t (*pack)(uint8_t r, uint8_t g, uint8_t b);
    } targets[] = {
        {PIXMAN_x8r8g8b8, [](uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r) << 16 | g << 8 | b; }},
        {PIXMAN_r8g8b8, [](uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r) << 16 | g << 8 | b; }},
        {PIXMAN_r5g6b5,
         [](uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r >> 3) << 11 | (g >> 2) << 5 | b >> 3; }},
        {PIXMAN_r3g3b2, [](uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r & 0xe0) | (g >> 5) << 2 | b >> 6; }},
    };
    for (const Source& src : sources) {
        apply(4, 2, src.bpp, src.pixo);
        const size_t n = src.bytes.size();
        std::memset(ram + FRAME, 0, 4 * 2 * 4);
        // Pixel (1, 1) only.
        std::memcpy(ram + FRAME + 4 * n + n, src.bytes.data(), n);
        for (const Target& t : targets) {
            const int bytes = PIXMAN_FORMAT_BPP(t.format) / 8;
            std::vector<uint8_t> data(4 * 2 * bytes + 16, 0xa5);
            dpy_gfx_replace_surface(con(), zova_create_displaysurface_from(4, 2, t.format, 4 * bytes, data.data()));
            graphic_hw_invalidate_device(con());
            refresh();
            for (int y = 0; y < 2; y++) {
                for (int x = 0; x < 4; x++) {
                    const bool lit = x == 1 && y == 1;
                    EXPECT_EQ(pixel(x, y), lit ? t.pack(src.r, src.g, src.b) : 0u)
                        << "bpp " << src.bpp << " pixo " << src.pixo << " format " << t.format << " at " << x << ","
                        << y;
                }
            }
            EXPECT_EQ(data.back(), 0xa5);
            dpy_gfx_replace_surface(con(), nullptr);
        }
    }
}

TEST_F(Bcm2835FbTest, WindowOffsetsAndFramesOutsideRam) {
    request(64, 32, 128, 64, 8, 1000, 1000);
    read(0);
    EXPECT_EQ(fb->config.xoffset, 64u);
    EXPECT_EQ(fb->config.yoffset, 32u);
    poke32(VCRAM + 4 * 7, 0x00ffffff);
    ram[FRAME + 32 * 128 + 64] = 7;  // the window starts 32 rows and 64 pixels into the frame
    refresh();
    EXPECT_EQ(pixel(0, 0), 0xffffffu);
    EXPECT_EQ(pixel(1, 0), 0u);

    // A frame running past the end of RAM is never drawn; a good one later is.
    apply(64, 32, 32, 1, uint32_t(RAM_SIZE - 64 * 4 * 16));
    DisplaySurface* s = surface();
    std::memset(surface_data(s), 0x11, size_t(surface_stride(s)) * 32);
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x11111111u);
    apply(64, 32, 32, 1);
    refresh();
    EXPECT_EQ(pixel(0, 0), 0u);
}

TEST_F(Bcm2835FbTest, OnlyDirtyRowsAreRedrawn) {
    // Rows of a page each, as dirty bits are kept by the page.
    apply(1024, 8, 32, 1);
    refresh();
    EXPECT_EQ(pixel(0, 2), 0u);
    // A write by the host behind the memory's back sets no dirty bit; one through the address space does.
    poke32(FRAME + 4096 * 1, 0x000000ff);
    const uint32_t word = 0x0000ff00;
    address_space_write(&ram_as, FRAME + 4096 * 2, MEMTXATTRS_UNSPECIFIED,
                        std::span(reinterpret_cast<const uint8_t*>(&word), 4));
    refresh();
    EXPECT_EQ(pixel(0, 1), 0u);
    EXPECT_EQ(pixel(0, 2), 0x00ff00u);
    graphic_hw_invalidate_device(con());
    refresh();
    EXPECT_EQ(pixel(0, 1), 0xff0000u);
}

TEST_F(Bcm2835FbTest, SavedStateAndReset) {
    request(320, 200, 0, 0, 24);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> state = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    EXPECT_EQ(state.size(), 3u + 8 * 4 + 8 + 2 * 4);
    save_reset_load();
    EXPECT_EQ(fb->config.xres, 320u);
    EXPECT_EQ(fb->config.bpp, 24u);
    EXPECT_TRUE(fb->pending);
    EXPECT_EQ(surface_width(surface()), 320);
    EXPECT_EQ(surface_height(surface()), 200);
    device_cold_reset(dev);
    EXPECT_FALSE(fb->pending);
    EXPECT_EQ(fb->config.xres, 640u);
    EXPECT_EQ(fb->config.bpp, 16u);
    EXPECT_EQ(fb->config.base, FRAME);
    EXPECT_EQ(surface_width(surface()), 640);
}

// A saved geometry that no request leaves, clamped, and that is not the creator's is refused: it sized the console
// past any frame, and a width past 2^31 turned negative.
TEST_F(Bcm2835FbTest, ALoadRefusesAGeometryNoRequestLeaves) {
    request(320, 200, 640, 400, 24, 10, 10);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    auto save = [&] {
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        bytes.push_back(0);  // the end of the subsections
        return bytes;
    };
    auto load = [&](const std::vector<uint8_t>& bytes) {
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
    };
    const std::vector<uint8_t> saved = save();
    // After the three flags: the sizes, the virtual sizes and the offsets, a word each.
    constexpr size_t XRES = 3, YRES = 7, YRES_VIRTUAL = 15, XOFFSET = 19, BPP = 27;
    ASSERT_EQ(saved[XRES + 2], 320 >> 8);
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    for (const Case& c :
         {Case{"a width past 2^31", XRES, 0x80000000}, Case{"a width past the largest", XRES, 3841},
          Case{"no height", YRES, 0}, Case{"a virtual height of 2^32 - 1", YRES_VIRTUAL, 0xffffffff},
          Case{"an offset past the virtual frame", XOFFSET, 321}, Case{"a depth past the deepest", BPP, 0x80000000}}) {
        std::vector<uint8_t> bytes = saved;
        for (int i = 0; i < 4; ++i) {
            bytes[c.at + size_t(i)] = uint8_t(c.value >> (24 - 8 * i));
        }
        EXPECT_LT(load(bytes), 0) << c.what;
    }
    ASSERT_EQ(load(saved), 0);
    EXPECT_EQ(fb->config.xoffset, 10u);
    EXPECT_EQ(surface_width(surface()), 320);
    // The creator's geometry stands even where a request would be clamped.
    fb->initial_config.xres = fb->initial_config.xres_virtual = 4000;
    device_cold_reset(dev);
    const std::vector<uint8_t> wide = save();
    EXPECT_EQ(load(wide), 0);
    EXPECT_EQ(surface_width(surface()), 4000);
}

TEST(Bcm2835FbRealize, RequiresVcramBase) {
    BigLockGuard lock;
    SysBusDevice* d = sysbus_new(TYPE_BCM2835_FB);
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
    EXPECT_STREQ(err.message(), "bcm2835_fb_realize: required vcram-base property not set");
}

}  // namespace
}  // namespace zova
