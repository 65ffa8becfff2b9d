// Consoles: numbering, surfaces, what listeners are told and when, the refresh interval and window geometry.

#include <gtest/gtest.h>

#include <array>

#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/ui/console_fixture.h"
#include "ui/console.h"
#include "ui/pc_font.h"

namespace zova {
namespace {

struct Recorder {
    DisplayChangeListener dcl;
    std::vector<std::string> calls;
};

// A callback is handed the address of the dcl member alone, so the Recorder around it is found by
// subtracting the member's offset. This holds only for listeners that are embedded in a Recorder.
Recorder* recorder_of(DisplayChangeListener* dcl) {
    return reinterpret_cast<Recorder*>(reinterpret_cast<char*>(dcl) - offsetof(Recorder, dcl));
}

// The size is turned into text during the call, so the log stays readable after the surface itself
// has been freed.
void record_switch(DisplayChangeListener* dcl, DisplaySurface* s) {
    recorder_of(dcl)->calls.push_back("switch " + std::to_string(surface_width(s)) + "x" +
                                      std::to_string(surface_height(s)));
}

void record_update(DisplayChangeListener* dcl, int x, int y, int w, int h) {
    recorder_of(dcl)->calls.push_back("update " + std::to_string(x) + "," + std::to_string(y) + " " +
                                      std::to_string(w) + "x" + std::to_string(h));
}

void record_refresh(DisplayChangeListener* dcl) { recorder_of(dcl)->calls.push_back("refresh"); }

constexpr DisplayChangeListenerOps recorder_ops{.dpy_name = "recorder",
                                                .dpy_refresh = record_refresh,
                                                .dpy_gfx_update = record_update,
                                                .dpy_gfx_switch = record_switch};

// The counters tell how often the device was called, while last keeps just the newest geometry.
// Consoles made with the same FakeDevice add to the same counters.
struct FakeDevice {
    int updates = 0;
    int window_infos = 0;
    ZovaUIInfo last;
};

// The opaque pointer is the one given to graphic_console_create, which must therefore be a
// FakeDevice wherever fake_ops is used.
void fake_update(void* opaque) { static_cast<FakeDevice*>(opaque)->updates++; }
void fake_ui_info(void* opaque, uint32_t, const ZovaUIInfo& info) {
    auto* dev = static_cast<FakeDevice*>(opaque);
    dev->window_infos++;
    dev->last = info;
}

constexpr GraphicHwOps fake_ops{.gfx_update = fake_update, .ui_info = fake_ui_info};

class Console : public ConsoleTest {};

// The graphic console is made last and still gets number 0, which moves the two text consoles up
// to 1 and 2.
TEST_F(Console, GraphicConsolesGoBeforeTextConsoles) {
    DisplayState* ds = zova_display_state_get();
    ZovaConsole* t0 = zova_console_new(ds, TEXT_CONSOLE, 0);
    ZovaConsole* t1 = zova_console_new(ds, TEXT_CONSOLE, 0);
    FakeDevice dev;
    ZovaConsole* g = graphic_console_create(nullptr, 0, &fake_ops, &dev);
    EXPECT_EQ(g->index, 0);
    EXPECT_EQ(t0->index, 1);
    EXPECT_EQ(t1->index, 2);
    EXPECT_EQ(zova_console_lookup_by_index(0), g);
    // A graphic console takes over from a text console as the active one.
    EXPECT_EQ(zova_console_active(), g);
    // A graphic console without a device is called "VGA", while a text console's label carries its
    // present number, here 2 for t1.
    EXPECT_EQ(zova_console_get_label(g), "VGA");
    EXPECT_EQ(zova_console_get_label(t1), "vc2");
    EXPECT_TRUE(zova_console_is_fixed_size(g));
    EXPECT_FALSE(zova_console_is_fixed_size(t0));

    // A detached console is reused, with its number and size.
    zova_console_resize(g, 320, 200);
    graphic_console_detach(g);
    EXPECT_EQ(zova_console_find_unused(), g);
    // Detaching takes the real surface away but leaves the console in place, which is why it can
    // be found as unused and its size can still be read.
    EXPECT_TRUE(is_placeholder(g->surface));
    // The same pointer comes back: creating a graphic console takes over a detached one before it
    // adds another.
    EXPECT_EQ(graphic_console_create(nullptr, 0, &fake_ops, &dev), g);
    EXPECT_EQ(zova_console_get_width(g, 0), 320);
    EXPECT_EQ(zova_console_get_height(g, 0), 200);
    // Taken again for another head, it is found as that head.
    graphic_console_detach(g);
    EXPECT_EQ(graphic_console_create(nullptr, 1, &fake_ops, &dev), g);
    EXPECT_EQ(zova_console_get_head(g), 1);
}

TEST_F(Console, SurfacesAndListeners) {
    FakeDevice dev;
    ZovaConsole* con = graphic_console_create(nullptr, 0, &fake_ops, &dev);
    EXPECT_TRUE(is_placeholder(con->surface));
    // A new console has a size even before its device sets one: its placeholder is 640x480.
    EXPECT_EQ(zova_console_get_width(con, 0), 640);

    Recorder rec;
    rec.dcl.ops = &recorder_ops;
    // Registering replays the present state at once, a switch to the current surface and then an
    // update of all of it. No console is set in the listener, so it follows the active one.
    register_displaychangelistener(&rec.dcl);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"switch 640x480", "update 0,0 640x480"}));
    rec.calls.clear();

    zova_console_resize(con, 100, 50);
    DisplaySurface* allocated = con->surface;
    zova_console_resize(con, 100, 50);
    EXPECT_EQ(con->surface, allocated);  // the same size keeps a surface of our own
    // The stride passed below is 400 bytes, 100 pixels of 4 bytes each. The vector belongs to the
    // whole test, so the memory outlasts the surface laid over it.
    std::vector<uint32_t> pixels(100 * 50);
    dpy_gfx_replace_surface(
        con, zova_create_displaysurface_from(100, 50, PIXMAN_x8r8g8b8, 400, reinterpret_cast<uint8_t*>(pixels.data())));
    DisplaySurface* wrapped = con->surface;
    zova_console_resize(con, 100, 50);
    EXPECT_NE(con->surface, wrapped);  // device memory is always replaced

    rec.calls.clear();
    // A negative x is moved to 0 without shortening the width, so 30 stays 30; the size is then
    // cut to the 100x50 surface, and a height of 100 from row 40 leaves 10. In the second call a
    // width of 50 from column 90 leaves 10.
    dpy_gfx_update_area(con, -10, 40, 30, 100);
    dpy_gfx_update_area(con, 90, 0, 50, 5);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"update 0,40 30x10", "update 90,0 10x5"}));
    // Rectangles that are empty, or lie wholly outside the surface, reach no listener, never with a negative size.
    rec.calls.clear();
    for (const auto [x, y, w, h] :
         {std::array{10, 10, -5, 3}, {10, 10, 5, -3}, {200, 10, 5, 5}, {10, 60, 5, 5}, {10, 10, 0, 5}}) {
        // In order: negative width, negative height, x 200 beyond the width of 100, y 60 beyond
        // the height of 50, and zero width.
        dpy_gfx_update_area(con, x, y, w, h);
    }
    // The streamed text is evaluated only when the check fails, and then the log has a first entry
    // to show.
    EXPECT_TRUE(rec.calls.empty()) << rec.calls.front();

    rec.calls.clear();
    // Taking the surface away puts a placeholder of the same 100x50 size in its place. Listeners
    // are told of the switch, but no update follows.
    dpy_gfx_replace_surface(con, nullptr);
    EXPECT_TRUE(is_placeholder(con->surface));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"switch 100x50"}));

    // A console that is neither active nor shown by a bound listener gets no updates.
    ZovaConsole* other = graphic_console_create(nullptr, 1, &fake_ops, &dev);
    rec.calls.clear();
    dpy_gfx_update_whole(other);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_FALSE(zova_console_is_visible(other));

    // Switching shows the other console to the unbound listener.
    console_make_active(other->index);
    // The second console was never resized, so the log shows its own 640x480 and not the 100x50 of
    // the first.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"switch 640x480", "update 0,0 640x480"}));

    // A null console stands for the active one. Both consoles share dev, so a count of 1 also
    // shows that no earlier step asked the device for an update.
    graphic_hw_request_update(nullptr);
    EXPECT_EQ(dev.updates, 1);
    drop_displaychangelistener(&rec.dcl);
    EXPECT_EQ(rec.dcl.ds, nullptr);
}

// A removed console's surface goes with it: every listener that showed it is switched away first, to the active
// console, or to the placeholder once no console is left, and never reads the freed surface.
TEST_F(Console, ListenersOfARemovedConsoleAreSwitchedAway) {
    FakeDevice dev;
    ZovaConsole* active = graphic_console_create(nullptr, 0, &fake_ops, &dev);
    zova_console_resize(active, 100, 50);
    ZovaConsole* shown = graphic_console_create(nullptr, 1, &fake_ops, &dev);
    // The two consoles differ in size, so the sizes in the log tell which of them a listener was
    // shown.
    zova_console_resize(shown, 200, 100);
    Recorder bound;
    bound.dcl.ops = &recorder_ops;
    // The binding is set before registration, so the first switch already goes to this console;
    // the clear below removes that entry.
    bound.dcl.con = shown;
    register_displaychangelistener(&bound.dcl);
    bound.calls.clear();
    object_unref(shown);  // bound, not active: the listener follows the active console from now on
    EXPECT_EQ(bound.dcl.con, nullptr);
    EXPECT_EQ(bound.calls, (std::vector<std::string>{"switch 100x50", "update 0,0 100x50"}));

    bound.calls.clear();
    object_unref(active);  // the last console: the listener that follows it shows the placeholder
    EXPECT_EQ(zova_console_active(), nullptr);
    EXPECT_EQ(bound.calls, (std::vector<std::string>{"switch 640x480", "update 0,0 640x480"}));
    // The listener stays registered although no console is left, so it still has to be dropped
    // before it goes out of scope.
    drop_displaychangelistener(&bound.dcl);
}

// The ticks are made by hand, so the test needs no waiting. Each tick works out the interval
// afresh from what the listeners ask for.
TEST_F(Console, RefreshInterval) {
    Recorder a, b;
    a.dcl.ops = b.dcl.ops = &recorder_ops;
    a.dcl.update_interval = 50;
    register_displaychangelistener(&a.dcl);
    register_displaychangelistener(&b.dcl);
    DisplayState* ds = zova_display_state_get();
    dpy_refresh_timer_tick();
    // The listener b keeps its default, and the shorter interval wins: 30 and not the 50 that a
    // asks for.
    EXPECT_EQ(ds->update_interval, 30u);
    EXPECT_EQ(a.calls.back(), "refresh");
    a.dcl.update_interval = b.dcl.update_interval = 5000;
    dpy_refresh_timer_tick();
    // With both listeners asking for 5000, the interval stops at its upper limit of 3000.
    EXPECT_EQ(ds->update_interval, 3000u);
    drop_displaychangelistener(&a.dcl);
    drop_displaychangelistener(&b.dcl);
    // The refresh timer goes away with the last listener.
    EXPECT_FALSE(ds->have_timer);
}

TEST_F(Console, WindowInfoReachesTheDeviceOnce) {
    FakeDevice dev;
    ZovaConsole* con = graphic_console_create(nullptr, 0, &fake_ops, &dev);
    ZovaUIInfo info{.width = 800, .height = 600};
    EXPECT_EQ(dpy_set_window_info(con, info, false), 0);
    // The same geometry is given twice before any timer runs, and the device hears of it once.
    // Given again after delivery it still returns 0, but the device is not called.
    EXPECT_EQ(dpy_set_window_info(con, info, false), 0);
    zova_clock_run_all_expired();
    EXPECT_EQ(dev.window_infos, 1);
    EXPECT_EQ(dev.last.width, 800u);
    EXPECT_EQ(dpy_set_window_info(con, info, false), 0);
    zova_clock_run_all_expired();
    EXPECT_EQ(dev.window_infos, 1);

    // Without a ui_info callback nobody can be told of the geometry, so the call returns -1.
    constexpr GraphicHwOps no_window_info{};
    ZovaConsole* plain = graphic_console_create(nullptr, 1, &no_window_info, nullptr);
    EXPECT_EQ(dpy_set_window_info(plain, info, false), -1);
}

TEST_F(Console, NoticeSurfacesShowTheirTextInGrey) {
    // 640 x 480 holds 80 x 30 cells: row (30 - 1) / 2, from column (80 - 44) / 2.
    const char* msg = "Guest has not initialized the display (yet).";
    DisplaySurface* s = zova_create_notice_surface(640, 480, msg);
    EXPECT_TRUE(is_placeholder(s));
    const int row = 14, column = 18;
    const auto* pixels = static_cast<const uint32_t*>(surface_data(s));
    // The stride is in bytes; divided by 4 it counts pixels, which is what the indexing below
    // needs.
    const int stride = surface_stride(s) / 4;
    int lit = 0;
    for (int y = 0; y < 480; y++) {
        for (int x = 0; x < 640; x++) {
            // cx is the position within the message: x = 144 gives 144 / 8 - 18 = 0, its first
            // letter, and x = 143 gives -1, just before it.
            const int cx = x / PC_FONT_WIDTH - column, cy = y / PC_FONT_HEIGHT;
            bool on = false;
            if (cy == row && cx >= 0 && cx < int(strlen(msg))) {
                // A glyph is 16 bytes, one for each pixel row, with the leftmost pixel in the top
                // bit. The cast to uint8_t keeps a character above 127 from giving a negative
                // index.
                const uint8_t bits = pc_font_8x16[size_t(uint8_t(msg[cx])) * PC_FONT_HEIGHT + size_t(y % 16)];
                on = bits & (0x80 >> (x % 8));
            }
            lit += on;
            // The top byte is masked out, as it carries no colour. ASSERT stops at the first wrong
            // pixel, where EXPECT could report 307200 of them.
            ASSERT_EQ(pixels[y * stride + x] & 0xffffff, on ? 0xaaaaaau : 0u) << x << "," << y;
        }
    }
    // A blank font would make the expected picture black as well and so match a black surface;
    // more than 352 lit pixels rules that out.
    EXPECT_GT(lit, 44 * 8);  // a real font: every letter has strokes
    zova_release_displaysurface(s);
}

TEST_F(Console, DeviceAddressNamesEachPciHopFromTheRoot) {
    BigLockGuard lock;
    // The static runs this set-up once in the process, even if the test is repeated. The comma
    // keeps the order: page size first, then the memory map.
    static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
    (void)memory_ready;
    auto* host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
    sysbus_realize_and_unref(host, &error_abort);
    PCIDevice* bridge_dev = pci_new(PCI_DEVFN(1, 0), "pci-bridge");
    zdev_prop_set_uint8(bridge_dev, "chassis_nr", 1);
    pci_realize_and_unref(bridge_dev, host->bus, &error_abort);
    auto* bridge = static_cast<PCIBridge*>(bridge_dev);
    // The card sits behind the bridge, so its address has two hops: slot 1 function 0 for the
    // bridge, then slot 2 function 3 for the card.
    PCIDevice* card = pci_create_simple(pci_bridge_get_sec_bus(bridge), PCI_DEVFN(2, 3), "pci-testdev");
    FakeDevice dev;
    ZovaConsole* con = graphic_console_create(card, 0, &fake_ops, &dev);

    char address[32];
    EXPECT_TRUE(zova_console_fill_device_address(con, address, &error_abort));
    EXPECT_STREQ(address, "pci/0000/01.0/02.3");
    // Each hop needs room for itself and what ends the text.
    LocalError err;
    // The full address has 18 characters and needs 19 bytes with its terminator. With 18 the last
    // hop is refused, and the buffer keeps the hops that did fit.
    EXPECT_FALSE(zova_console_fill_device_address(con, std::span(address, 18), err.out()));
    EXPECT_STREQ(err.message(), "Setting device address of a display device: Too many PCI devices in the chain.");
    EXPECT_STREQ(address, "pci/0000/01.0");
    EXPECT_TRUE(zova_console_fill_device_address(con, std::span(address, 19), &error_abort));

    ZovaConsole* plain = graphic_console_create(nullptr, 7, &fake_ops, &dev);
    LocalError not_pci;
    EXPECT_FALSE(zova_console_fill_device_address(plain, address, not_pci.out()));
    EXPECT_STREQ(not_pci.message(), "Setting device address of a display device: Not a PCI device.");
    // The console lets go of the card before the host bridge is removed with everything below it.
    graphic_console_detach(con);
    object_unparent(host);
}

}  // namespace
}  // namespace zova
