// The display of an assigned function against the stand-in VFIO kernel: the choice of scan-out method, the
// console refreshed from dma-bufs or a framebuffer region as a display listener sees it, and the EDID region.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "hw/pci_host/gpex.h"
#include "hw/vfio/display.h"
#include "hw/vfio/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/vfio/fake_vfio_extras.h"
#include "ui/console.h"
#include "ui/display.h"

namespace zova {
namespace {

constexpr uint32_t DRM_FORMAT_XRGB8888 = 0x34325258;  // "XR24"

/// What a display back end is told.
struct Listener {
    DisplayChangeListener dcl;
    int scanouts = 0, releases = 0, cursors = 0, positions = 0, gl_updates = 0, scanout_off = 0, switches = 0;
    bool last_have_hot = true;
    ZovaDmaBuf* last_cursor = nullptr;
    DisplaySurface* surface = nullptr;

    static Listener* of(DisplayChangeListener* dcl) { return reinterpret_cast<Listener*>(dcl); }
    static constexpr DisplayChangeListenerOps ops{
        .dpy_name = "test",
        .dpy_gfx_switch = [](DisplayChangeListener* d, DisplaySurface* s) { of(d)->switches++, of(d)->surface = s; },
        .dpy_gl_scanout_disable = [](DisplayChangeListener* d) { of(d)->scanout_off++; },
        .dpy_has_dmabuf = [](DisplayChangeListener*) { return true; },
        .dpy_gl_scanout_dmabuf = [](DisplayChangeListener* d, ZovaDmaBuf*) { of(d)->scanouts++; },
        .dpy_gl_cursor_dmabuf =
            [](DisplayChangeListener* d, ZovaDmaBuf* buf, bool have_hot, uint32_t, uint32_t) {
                of(d)->cursors++, of(d)->last_cursor = buf, of(d)->last_have_hot = have_hot;
            },
        .dpy_gl_cursor_position = [](DisplayChangeListener* d, uint32_t, uint32_t) { of(d)->positions++; },
        .dpy_gl_release_dmabuf = [](DisplayChangeListener* d, ZovaDmaBuf*) { of(d)->releases++; },
        .dpy_gl_update = [](DisplayChangeListener* d, uint32_t, uint32_t, uint32_t, uint32_t) { of(d)->gl_updates++; },
    };
};
static_assert(offsetof(Listener, dcl) == 0);

struct VfioDisplay : testing::Test {
    BigLockGuard lock;
    FakeVfioKernel kernel;
    FakeVfioExtras extras{kernel};
    GPEXHost* host;
    Listener listener;
    ZovaConsole* gl_console = nullptr;

    VfioDisplay() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        kernel.bar_size = {0, 0, 0, 0, 0, 0};
        for (auto& bar : kernel.bars) {
            bar.clear();
        }
        pci_set_word(&kernel.config[PCI_VENDOR_ID], 0x8086);
        pci_set_word(&kernel.config[PCI_DEVICE_ID], 0x1912);
        listener.dcl.ops = &Listener::ops;
    }
    ~VfioDisplay() override {
        if (listener.dcl.ds) {
            drop_displaychangelistener(&listener.dcl);
        }
        display_opengl = false;
        object_unparent(host);
        rcu_drain_callbacks();
        if (gl_console) {
            gl_console->gl = nullptr;  // the console stays for the next test, which may have no context
        }
    }

    VFIOPCIDevice* add(std::vector<std::pair<const char*, std::string>> props, LocalError* err = nullptr,
                       const char* type = TYPE_VFIO_PCI) {
        LocalError local;
        err = err ? err : &local;
        PCIDevice* dev = pci_new(-1, type);
        EXPECT_TRUE(object_property_parse(dev, "host", "0000:01:00.0", &error_abort));
        for (auto& [name, value] : props) {
            EXPECT_TRUE(object_property_parse(dev, name, value.c_str(), &error_abort));
        }
        if (!pci_realize_and_unref(dev, host->bus, err->out())) {
            object_unparent(dev);
            rcu_drain_callbacks();
            return nullptr;
        }
        return static_cast<VFIOPCIDevice*>(dev);
    }
    /// Shows the device's console to the test listener, with a GL context where the console asks for one.
    ZovaConsole* watch(VFIOPCIDevice* vdev, bool with_gl) {
        ZovaConsole* con = zova_console_lookup_by_device(vdev, 0);
        EXPECT_TRUE(con);
        static constexpr DisplayGLCtxOps gl_ops{};
        static DisplayGLCtx gl{&gl_ops};
        if (with_gl && !con->gl) {
            zova_console_set_display_gl_ctx(con, &gl);
            gl_console = con;
        }
        listener.dcl.con = con;
        register_displaychangelistener(&listener.dcl);
        return con;
    }
    /// The window of `con` changes; the console tells the device from its main-loop timer.
    static void window(ZovaConsole* con, uint32_t width, uint32_t height) {
        ASSERT_EQ(dpy_set_window_info(con, ZovaUIInfo{.width = width, .height = height}, false), 0);
        while (timer_pending(&con->ui_timer)) {
            main_loop_wait(true);
        }
    }
    void plane(uint32_t type, uint32_t id, uint32_t width = 640, uint32_t height = 480) {
        VfioDeviceGfxPlaneInfo& p = extras.planes[type];
        p.drm_format = DRM_FORMAT_XRGB8888;
        p.width = width;
        p.height = height;
        p.stride = width * 4;
        p.size = p.stride * height;
        p.region_index_or_dmabuf_id = id;
    }
};

TEST_F(VfioDisplay, ProbeChoosesAMethodOrSaysWhyNot) {
    struct Case {
        bool dmabuf, region;
        std::vector<std::pair<const char*, std::string>> props;
        const char* type;
        const char* message;  ///< Null: realizes.
    };
    const Case cases[] = {
        {true,
         true,
         {{"display", "on"}},
         TYPE_VFIO_PCI,
         "vfio 0000:01:00.0: vfio-display-dmabuf: opengl not available"},
        {false, false, {{"display", "auto"}}, TYPE_VFIO_PCI, nullptr},
        {false,
         false,
         {{"display", "on"}},
         TYPE_VFIO_PCI,
         "vfio 0000:01:00.0: vfio: device doesn't support any (known) display method"},
        {false, false, {{"ramfb", "on"}}, TYPE_VFIO_PCI_NOHOTPLUG, "vfio 0000:01:00.0: ramfb=on requires display=on"},
        {false,
         false,
         {{"xres", "800"}},
         TYPE_VFIO_PCI,
         "vfio 0000:01:00.0: xres and yres properties require display=on"},
        {false,
         true,
         {{"display", "on"}, {"yres", "600"}},
         TYPE_VFIO_PCI,
         "vfio 0000:01:00.0: xres and yres properties need edid support"},
        {false, true, {{"display", "auto"}}, TYPE_VFIO_PCI, nullptr},
        // A RAM framebuffer that cannot be had fails the device, rather than leaving it half made.
        {false,
         true,
         {{"display", "on"}, {"ramfb", "on"}},
         TYPE_VFIO_PCI_NOHOTPLUG,
         "vfio 0000:01:00.0: ramfb device requires fw_cfg with DMA"},
    };
    for (const Case& c : cases) {
        extras.gfx_probe = {{VFIO_GFX_PLANE_TYPE_DMABUF, c.dmabuf}, {VFIO_GFX_PLANE_TYPE_REGION, c.region}};
        LocalError err;
        VFIOPCIDevice* vdev = add(c.props, &err, c.type);
        if (c.message) {
            EXPECT_FALSE(vdev);
            EXPECT_STREQ(err.message(), c.message);
            continue;
        }
        ASSERT_TRUE(vdev) << err.message();
        EXPECT_EQ(bool(vdev->dpy), c.region);
        EXPECT_EQ(bool(zova_console_lookup_by_device(vdev, 0)), c.region);
        object_unparent(vdev);
        rcu_drain_callbacks();
    }
    EXPECT_TRUE(kernel.open_fds.empty());
}

/// The EDID region: its head, with the EDID itself at 0x100.
FakeVfioExtras::Region& edid_region(FakeVfioExtras& extras, uint32_t max_xres, uint32_t max_yres) {
    FakeVfioExtras::Region& r = extras.add_region(9, VFIO_REGION_TYPE_GFX, VFIO_REGION_SUBTYPE_GFX_EDID, 0x400);
    const VfioRegionGfxEdid head{
        .edid_offset = 0x100, .edid_max_size = 0x200, .max_xres = max_xres, .max_yres = max_yres};
    std::memcpy(r.data.data(), &head, sizeof(head));
    return r;
}

VfioRegionGfxEdid edid_head(const FakeVfioExtras::Region& r) {
    VfioRegionGfxEdid head;
    std::memcpy(&head, r.data.data(), sizeof(head));
    return head;
}

/// The preferred mode of an EDID, from its first detailed timing descriptor.
std::pair<unsigned, unsigned> preferred(const uint8_t* edid) {
    const uint8_t* d = edid + 54;
    return {d[2] | (d[4] & 0xf0) << 4, d[5] | (d[7] & 0xf0) << 4};
}

TEST_F(VfioDisplay, EdidFollowsTheWindowWithinTheMaximum) {
    display_opengl = true;
    extras.gfx_probe = {{VFIO_GFX_PLANE_TYPE_DMABUF, true}};
    FakeVfioExtras::Region& region = edid_region(extras, 1280, 1024);
    VFIOPCIDevice* vdev = add({{"display", "on"}});
    ASSERT_TRUE(vdev);
    // No xres or yres given: the maximum is taken, and written back.
    EXPECT_EQ(vdev->display_xres, 1280u);
    EXPECT_EQ(vdev->display_yres, 1024u);
    EXPECT_EQ(preferred(&region.data[0x100]), (std::pair{1280u, 1024u}));
    EXPECT_EQ(edid_head(region).edid_size, 256u);
    ZovaConsole* con = watch(vdev, true);

    // A larger window is limited to the maximum; the link goes down at once and comes up 100 ms later.
    const int64_t asked = zova_clock_now_ms(ZovaClockType::Realtime);
    window(con, 1920, 1080);
    EXPECT_EQ(edid_head(region).link_state, VFIO_DEVICE_GFX_LINK_STATE_DOWN);
    EXPECT_EQ(preferred(&region.data[0x100]), (std::pair{1280u, 1024u}));
    window(con, 1024, 768);
    EXPECT_EQ(preferred(&region.data[0x100]), (std::pair{1024u, 768u}));
    while (edid_head(region).link_state != VFIO_DEVICE_GFX_LINK_STATE_UP &&
           zova_clock_now_ms(ZovaClockType::Realtime) < asked + 60000) {
        main_loop_wait(true);
        usleep(1000);
    }
    EXPECT_EQ(edid_head(region).link_state, VFIO_DEVICE_GFX_LINK_STATE_UP);
    EXPECT_GE(zova_clock_now_ms(ZovaClockType::Realtime), asked + 100);
    // A closed window takes the link down and keeps it down.
    window(con, 0, 0);
    EXPECT_EQ(edid_head(region).link_state, VFIO_DEVICE_GFX_LINK_STATE_DOWN);
    object_unparent(vdev);
    rcu_drain_callbacks();
}

TEST_F(VfioDisplay, EdidRegionWithNoRoomForABlockIsNotUsed) {
    display_opengl = true;
    extras.gfx_probe = {{VFIO_GFX_PLANE_TYPE_DMABUF, true}};
    FakeVfioExtras::Region& region = edid_region(extras, 1280, 1024);
    VfioRegionGfxEdid head = edid_head(region);
    head.edid_max_size = 0x40;
    std::memcpy(region.data.data(), &head, sizeof(head));
    VFIOPCIDevice* vdev = add({{"display", "on"}});
    ASSERT_TRUE(vdev);
    EXPECT_FALSE(vfio_display_has_edid(vdev));
    EXPECT_EQ(vdev->display_xres, 0u);
    EXPECT_EQ(edid_head(region).edid_size, 0u);
    object_unparent(vdev);
    rcu_drain_callbacks();
}

TEST_F(VfioDisplay, DmabufScanoutCursorAndReleases) {
    display_opengl = true;
    extras.gfx_probe = {{VFIO_GFX_PLANE_TYPE_DMABUF, true}, {VFIO_GFX_PLANE_TYPE_REGION, true}};
    VFIOPCIDevice* vdev = add({{"display", "on"}});
    ASSERT_TRUE(vdev);
    EXPECT_EQ(vdev->display_xres, 0u);  // no EDID region
    ZovaConsole* con = watch(vdev, true);

    plane(DRM_PLANE_TYPE_PRIMARY, 1);
    graphic_hw_request_update(con);
    graphic_hw_request_update(con);
    EXPECT_EQ(listener.scanouts, 1);  // the same buffer is not scanned out again
    EXPECT_EQ(listener.gl_updates, 2);
    EXPECT_EQ(extras.dmabuf_ids, (std::vector<uint32_t>{1}));
    EXPECT_EQ(zova_console_get_width(con, 0), 640);

    // A cursor without a hot spot, then moved.
    plane(DRM_PLANE_TYPE_CURSOR, 100, 64, 64);
    extras.planes[DRM_PLANE_TYPE_CURSOR].x_hot = 0xffffffff;
    extras.planes[DRM_PLANE_TYPE_CURSOR].y_hot = 0xffffffff;
    graphic_hw_request_update(con);
    EXPECT_EQ(listener.cursors, 1);
    EXPECT_FALSE(listener.last_have_hot);
    extras.planes[DRM_PLANE_TYPE_CURSOR].x_pos = 10;
    graphic_hw_request_update(con);
    EXPECT_EQ(listener.positions, 1);
    EXPECT_EQ(listener.cursors, 1);
    extras.planes.erase(DRM_PLANE_TYPE_CURSOR);  // gone: withdrawn
    graphic_hw_request_update(con);
    EXPECT_EQ(listener.cursors, 2);
    EXPECT_EQ(listener.last_cursor, nullptr);

    // Five buffers are kept; the older ones go when the primary changes.
    for (uint32_t id = 2; id <= 7; id++) {
        plane(DRM_PLANE_TYPE_PRIMARY, id);
        graphic_hw_request_update(con);
    }
    EXPECT_EQ(listener.scanouts, 7);
    EXPECT_EQ(listener.releases, 3);   // of 8 buffers (7 primaries and the cursor)
    plane(DRM_PLANE_TYPE_PRIMARY, 4);  // still kept: no new buffer
    graphic_hw_request_update(con);
    EXPECT_EQ(extras.dmabuf_ids.size(), 8u);
    EXPECT_EQ(listener.releases, 3);

    // A device reset stops the scan-out and lets every buffer go; the next refresh starts again.
    device_legacy_reset(vdev);
    EXPECT_EQ(listener.scanout_off, 1);
    EXPECT_EQ(listener.releases, 8);
    graphic_hw_request_update(con);
    EXPECT_EQ(listener.scanouts, 9);
    EXPECT_EQ(extras.dmabuf_ids.size(), 9u);
    object_unparent(vdev);
    rcu_drain_callbacks();
    EXPECT_EQ(listener.releases, 9);
}

TEST_F(VfioDisplay, RegionScanoutFollowsThePlaneRegion) {
    extras.gfx_probe = {{VFIO_GFX_PLANE_TYPE_REGION, true}};
    for (uint32_t index : {9u, 10u}) {
        FakeVfioExtras::Region& r = extras.add_region(index, 0, 0, 640 * 480 * 4);
        r.mmap = true;
    }
    VFIOPCIDevice* vdev = add({{"display", "auto"}});
    ASSERT_TRUE(vdev);
    ZovaConsole* con = watch(vdev, false);
    const int switches = listener.switches;

    plane(DRM_PLANE_TYPE_PRIMARY, 9);
    graphic_hw_request_update(con);
    ASSERT_EQ(listener.switches, switches + 1);
    EXPECT_EQ(surface_data(listener.surface), extras.regions[9].data.data());
    EXPECT_EQ(surface_width(listener.surface), 640);
    graphic_hw_request_update(con);
    EXPECT_EQ(listener.switches, switches + 1);  // the same plane keeps its surface

    // Another region: set up anew, with a surface of its own.
    plane(DRM_PLANE_TYPE_PRIMARY, 10);
    graphic_hw_request_update(con);
    EXPECT_EQ(surface_data(listener.surface), extras.regions[10].data.data());
    // Another size over the same region: a new surface.
    plane(DRM_PLANE_TYPE_PRIMARY, 10, 320, 240);
    graphic_hw_request_update(con);
    EXPECT_EQ(surface_width(listener.surface), 320);
    EXPECT_EQ(surface_data(listener.surface), extras.regions[10].data.data());
    // A region that cannot be mapped is reported, and the console no longer shows the old one.
    extras.regions[10].mmap = false;
    plane(DRM_PLANE_TYPE_PRIMARY, 9);
    extras.regions[9].mmap = false;
    testing::internal::CaptureStderr();
    graphic_hw_request_update(con);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("vfio_display_region_update: region 9 cannot be mapped for display"), std::string::npos)
        << said;
    EXPECT_NE(surface_data(listener.surface), extras.regions[10].data.data());
    object_unparent(vdev);
    rcu_drain_callbacks();
}

TEST_F(VfioDisplay, RegionPlaneThatDoesNotFitItsWindowIsNotShown) {
    extras.gfx_probe = {{VFIO_GFX_PLANE_TYPE_REGION, true}};
    extras.add_region(9, 0, 0, 640 * 480 * 4).mmap = true;
    VFIOPCIDevice* vdev = add({{"display", "auto"}});
    ASSERT_TRUE(vdev);
    ZovaConsole* con = watch(vdev, false);
    struct Case {
        uint32_t width, height, stride;
    };
    const Case cases[] = {
        {1280, 1024, 1280 * 4},  // more rows than the window holds
        {320, 240, 1282},        // a stride of no whole pixels
        {320, 240, 640},         // rows longer than the stride
        {0x80000000, 1, 0},      // a width no surface can have
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        plane(DRM_PLANE_TYPE_PRIMARY, 9);
        graphic_hw_request_update(con);
        ASSERT_TRUE(listener.surface);
        EXPECT_EQ(surface_width(listener.surface), 640);
        VfioDeviceGfxPlaneInfo& p = extras.planes[DRM_PLANE_TYPE_PRIMARY];
        p.width = c.width;
        p.height = c.height;
        p.stride = c.stride;
        p.size = 640 * 480 * 4;
        testing::internal::CaptureStderr();
        graphic_hw_request_update(con);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("does not fit region 9"), std::string::npos) << said;
        // The console shows nothing rather than a surface over memory that is not the window's.
        EXPECT_FALSE(listener.surface && surface_width(listener.surface) != 640);
    }
    object_unparent(vdev);
    rcu_drain_callbacks();
}

}  // namespace
}  // namespace zova
