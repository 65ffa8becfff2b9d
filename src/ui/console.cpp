// The console layer: graphic consoles and their surfaces, the listeners that show them, the active
// console and the refresh timer that drives the front ends.

#include "ui/console.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/assertions.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/util/strings.h"
#include "base/zom/property.h"
#include "base/zom/type.h"
#include "machine/device/bus.h"
#include "machine/device/device.h"
#include "machine/device/phase.h"
#include "machine/device/sysbus.h"
#include "ui/pc_font.h"
#include "ui/pixel_format.h"
#include "ui/text_console.h"

namespace zova {

// Connects display devices to the front ends that show them. A device draws into a console's
// surface or hands over a texture or dmabuf, and the change is passed to the listeners showing
// that console: those bound to it, and the unbound ones while it is active. In the other
// direction, a timer drives the listeners' refresh hooks, and update requests and window sizes
// reach the device through its GraphicHwOps. The console list, the active console and the display
// state are shared without a lock. Listeners must be moved off a surface before it is released.
ZOVA_TRACE_EVENT(console_gfx_new, "");
ZOVA_TRACE_EVENT(console_gfx_reuse, "%d");
ZOVA_TRACE_EVENT(console_gfx_close, "%d");
ZOVA_TRACE_EVENT(console_select, "%d");
ZOVA_TRACE_EVENT(console_refresh, "interval %d");
ZOVA_TRACE_EVENT(displaysurface_create, "surface=%p, %dx%d");
ZOVA_TRACE_EVENT(displaysurface_create_from, "surface=%p, %dx%d, format 0x%x");
ZOVA_TRACE_EVENT(displaysurface_create_pixman, "surface=%p");
ZOVA_TRACE_EVENT(displaysurface_free, "surface=%p");
ZOVA_TRACE_EVENT(displaychangelistener_register, "%p [ %s ]");
ZOVA_TRACE_EVENT(displaychangelistener_unregister, "%p [ %s ]");

namespace {

// Milliseconds between refresh ticks. A listener that sets no interval counts as 30, and 3000 is
// the ceiling, used as it stands when there are no listeners.
constexpr uint64_t GUI_REFRESH_INTERVAL_DEFAULT = 30;
constexpr uint64_t GUI_REFRESH_INTERVAL_IDLE = 3000;

// The address of this table is the mark of a detached console: graphic_console_detach installs it
// and zova_console_find_unused compares pointers with it. Another empty table would not be
// recognised.
constexpr GraphicHwOps unused_ops{};

// The active console is null before the first console exists, after the last one is finalized and
// while the consoles are set aside. The placeholder surface is made on first need and then shared
// by the listeners that have nothing else to show.
struct ConsoleGlobals {
    DisplayState* display_state = nullptr;
    ZovaConsole* active_console = nullptr;
    IntrusiveList<ZovaConsole, &ZovaConsole::next> consoles;
    DisplaySurface* placeholder = nullptr;
};

ConsoleGlobals& globals() {
    static NeverDestroyed<ConsoleGlobals> state;
    return *state;
}

void dpy_refresh_timer_fire(DisplayState*) { dpy_refresh_timer_tick(); }

void text_console_cursor_blink_step() { text_console_cursor_blink(); }

// Derives the timer and the two cached flags from the hooks of the registered listeners, so it has
// to run after a change to the listener list. console_make_active relies on the flags to decide
// whom to tell.
void zova_console_refresh_timer_update(DisplayState* ds) {
    bool need_timer = false, have_gfx = false, have_text = false;
    for (DisplayChangeListener* dcl : ds->listeners) {
        need_timer |= dcl->ops->dpy_refresh != nullptr;
        have_gfx |= dcl->ops->dpy_gfx_update != nullptr;
        have_text |= dcl->ops->dpy_text_update != nullptr;
    }
    // have_timer pairs timer_setup with timer_deinit, so calling this again with the same needs
    // changes nothing. The first expiry is set to the present time, and later ones are set by the
    // tick itself.
    if (need_timer && !ds->have_timer) {
        timer_setup(&ds->gui_timer, ZovaClockType::Realtime, SCALE_MS, {dpy_refresh_timer_fire, ds});
        ds->have_timer = true;
        timer_arm(&ds->gui_timer, zova_clock_now_ms(ZovaClockType::Realtime));
    }
    if (!need_timer && ds->have_timer) {
        timer_cancel(&ds->gui_timer);
        timer_deinit(&ds->gui_timer);
        ds->have_timer = false;
    }
    ds->have_gfx = have_gfx;
    ds->have_text = have_text;
}

// A bound listener shows its own console whether or not that console is active; an unbound one
// follows the active console.
bool dcl_shows(const DisplayChangeListener* dcl, const ZovaConsole* con) {
    return dcl->con ? dcl->con == con : con == globals().active_console;
}

template <class F>
void for_each_listener_showing(ZovaConsole* con, F&& call) {
    DisplayState* ds = zova_display_state_get();
    for (DisplayChangeListener* dcl : ds->listeners) {
        if (dcl_shows(dcl, con)) {
            call(dcl);
        }
    }
}

// The listener's own answer wins. Without that hook, being able to scan out a dmabuf counts as
// support.
bool displaychangelistener_has_dmabuf(DisplayChangeListener* dcl) {
    if (dcl->ops->dpy_has_dmabuf) {
        return dcl->ops->dpy_has_dmabuf(dcl);
    }
    return dcl->ops->dpy_gl_scanout_dmabuf != nullptr;
}

// Checks what the console needs against what the listener offers: the GL context must accept the
// listener, a device that demands GL must have a context, and one that demands dmabufs needs a
// listener that takes them. A console without a get_flags hook demands nothing.
bool console_compatible_with(ZovaConsole* con, DisplayChangeListener* dcl, Error** errp) {
    const int flags = con->hw_ops && con->hw_ops->get_flags ? con->hw_ops->get_flags(con->hw) : 0;
    if (con->gl && con->gl->ops->dpy_gl_ctx_is_compatible_dcl &&
        !con->gl->ops->dpy_gl_ctx_is_compatible_dcl(con->gl, dcl)) {
        error_set_msg(errp, "Display %s is incompatible with the GL context", dcl->ops->dpy_name);
        return false;
    }
    if ((flags & GRAPHIC_FLAGS_GL) && !con->gl) {
        error_set_msg(errp, "The console requires a GL context.");
        return false;
    }
    if ((flags & GRAPHIC_FLAGS_DMABUF) && !displaychangelistener_has_dmabuf(dcl)) {
        error_set_msg(errp, "The console requires display DMABUF support.");
        return false;
    }
    return true;
}

void dpy_gfx_create_texture(ZovaConsole* con, DisplaySurface* surface) {
    if (con->gl && con->gl->ops->dpy_gl_ctx_create_texture) {
        con->gl->ops->dpy_gl_ctx_create_texture(con->gl, surface);
    }
}

void dpy_gfx_destroy_texture(ZovaConsole* con, DisplaySurface* surface) {
    if (con->gl && con->gl->ops->dpy_gl_ctx_destroy_texture) {
        con->gl->ops->dpy_gl_ctx_destroy_texture(con->gl, surface);
    }
}

// The switch comes before the update, because the update's coordinates refer to the new surface.
void dcl_switch_and_update(DisplayChangeListener* dcl, DisplaySurface* surface, bool update) {
    if (dcl->ops->dpy_gfx_switch) {
        dcl->ops->dpy_gfx_switch(dcl, surface);
    }
    if (update && dcl->ops->dpy_gfx_update) {
        dcl->ops->dpy_gfx_update(dcl, 0, 0, surface_width(surface), surface_height(surface));
    }
}

// Brings one listener up to date with a console from the state the console has stored, without
// involving the device. A missing or incompatible console gives the placeholder; errp just carries
// the reason, and the placeholder is shown whether or not the caller asked for it.
void dcl_show_console(DisplayChangeListener* dcl, ZovaConsole* con, Error** errp) {
    if (!con || !console_compatible_with(con, dcl, errp)) {
        ConsoleGlobals& g = globals();
        if (!g.placeholder) {
            g.placeholder = zova_create_notice_surface(640, 480, "This VM has no graphic display device.");
        }
        // An incompatible console may still have a GL context, which needs a texture for the
        // placeholder as for any other surface.
        if (con) {
            dpy_gfx_create_texture(con, g.placeholder);
        }
        dcl_switch_and_update(dcl, g.placeholder, true);
        return;
    }
    dpy_gfx_create_texture(con, con->surface);
    if (con->surface) {
        // The surface is handed over even when a texture or dmabuf is being shown, but it is
        // announced as updated just when it is the thing the console displays.
        dcl_switch_and_update(dcl, con->surface, con->scanout.kind == ScanoutKind::Surface);
    }
    // Repeats the stored scanout, so a listener that registers or switches late need not wait for
    // the device to announce it again.
    if (con->scanout.kind == ScanoutKind::Dmabuf && displaychangelistener_has_dmabuf(dcl)) {
        if (dcl->ops->dpy_gl_scanout_dmabuf) {
            dcl->ops->dpy_gl_scanout_dmabuf(dcl, con->scanout.dmabuf);
        }
    } else if (con->scanout.kind == ScanoutKind::Texture && dcl->ops->dpy_gl_scanout_texture) {
        const ScanoutTexture& t = con->scanout.texture;
        dcl->ops->dpy_gl_scanout_texture(dcl, t.backing_id, t.backing_y_0_top, t.backing_width, t.backing_height, t.x,
                                         t.y, t.width, t.height);
    }
}

// Runs when ui_timer expires and passes on the size stored last, however many calls of
// dpy_set_window_info came before. The hook is tested again here because the console may have been
// detached since the timer was armed.
void dpy_ui_info_timer(ZovaConsole* con) {
    if (con->hw_ops && con->hw_ops->ui_info) {
        con->hw_ops->ui_info(con->hw, con->head, con->ui_info);
    }
}

// Reached when a block has lasted 1000 ms; it reports and leaves the block count as it is.
void gl_unblock_timer(ZovaConsole*) { warn_report_msg("console: no gl-unblock within one second"); }

// Gives the console its place and number. Numbers follow list order, so a console put in the
// middle pushes up those behind it. Once the machine is ready, new consoles go to the end, which
// leaves existing numbers alone.
void console_link_console(ZovaConsole* con) {
    ConsoleGlobals& g = globals();
    if (g.consoles.empty()) {
        con->index = 0;
        g.consoles.push_back(con);
        return;
    }
    if (con->console_type != GRAPHIC_CONSOLE || phase_check(PHASE_MACHINE_READY)) {
        con->index = g.consoles.back()->index + 1;
        g.consoles.push_back(con);
        return;
    }
    // A graphic console made while the machine is being built goes before the text consoles.
    ZovaConsole* at = g.consoles.front();
    // Stops at the first text console, or at the last console if all of them are graphic.
    while (at->console_type == GRAPHIC_CONSOLE && g.consoles.next(at)) {
        at = g.consoles.next(at);
    }
    if (at->console_type == GRAPHIC_CONSOLE) {
        con->index = at->index + 1;
        g.consoles.insert_after(at, con);
        return;
    }
    // The new console takes the number of the text console it displaces. With graphic 0 and text 1
    // and 2, a new graphic console becomes 1 and the text consoles become 2 and 3.
    con->index = at->index;
    g.consoles.insert_before(at, con);
    int index = con->index;
    for (ZovaConsole* later = at; later; later = g.consoles.next(later)) {
        later->index = ++index;
    }
}

// Called by zova_console_new, not through the type registration. The device link is strong and can
// be set, which graphic_console_create and graphic_console_detach use; the head can be read but
// not written.
void zova_console_instance_init(ZovaConsole* con) {
    object_property_add_link(con, "device", TYPE_DEVICE, &con->device, object_property_allow_set_link,
                             OBJ_PROP_LINK_STRONG);
    object_property_add_ptr(con, "head", &con->head, OBJ_PROP_FLAG_READ);
}

// The last reference goes with the console's owner, such as the character device of a text console. Listeners
// bound to it follow the active console from then on, and the active console moves to the first one left. The
// later consoles move down one, so that the numbers stay those of the list's order. Every listener that showed the
// console is switched away before its surface goes: to the active console, or to the placeholder when none is left.
void zova_console_instance_finalize(ZovaConsole* con) {
    ConsoleGlobals& g = globals();
    // A console that is not in the list, such as one that was set aside, has no followers to
    // renumber. For a linked one the renumbering must precede the removal, since it starts from
    // the console's own link.
    if (con->next.linked()) {
        for (ZovaConsole* later = g.consoles.next(con); later; later = g.consoles.next(later)) {
            later->index--;
        }
        g.consoles.remove(con);
    }
    const bool was_active = g.active_console == con;
    if (was_active) {
        // The console is off the list by now, so the front is the lowest-numbered one remaining,
        // or null.
        g.active_console = g.consoles.front();
    }
    DisplayState* ds = zova_display_state_get();
    for (DisplayChangeListener* dcl : ds->listeners) {
        if (dcl->con == con) {
            // Clearing the binding makes the listener follow the active console. If the finalized
            // console was itself the active one, the switch is left to the code after the loop,
            // which handles the listeners that were unbound all along as well.
            dcl->con = nullptr;
            con->dcls--;
            if (!was_active) {
                dcl_show_console(dcl, g.active_console, nullptr);
            }
        }
    }
    if (was_active && g.active_console) {
        console_make_active(g.active_console->index);
    } else if (was_active) {
        // There is no console left to activate, and console_make_active would return early for
        // want of one, so the placeholder is shown directly.
        for (DisplayChangeListener* dcl : ds->listeners) {
            if (!dcl->con) {
                dcl_show_console(dcl, nullptr, nullptr);
            }
        }
    }
    zova_release_displaysurface(std::exchange(con->surface, nullptr));
}

const TypeRegistration<ZovaConsole> zova_console_type{{
    .name = TYPE_ZOVA_CONSOLE,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<zova_console_instance_finalize>,
}};

}  // namespace

// Creates the single display state on first use; later calls return the same object.
DisplayState* zova_display_state_get() {
    ConsoleGlobals& g = globals();
    if (!g.display_state) {
        static NeverDestroyed<DisplayState> state;
        g.display_state = &*state;
    }
    return g.display_state;
}

ZovaConsole* zova_console_active() { return globals().active_console; }

// Makes a console of either type, links it into the list and returns it without a surface. The
// caller supplies the surface and the hardware hooks.
ZovaConsole* zova_console_new(DisplayState* ds, ConsoleType type, uint32_t head) {
    auto* con = object_new<ZovaConsole>(TYPE_ZOVA_CONSOLE);
    con->head = head;
    zova_console_instance_init(con);
    ConsoleGlobals& g = globals();
    // The first console becomes active, and a graphic console takes over from an active text
    // console. A later graphic console does not displace an earlier one. The test uses the type
    // argument because the console's own field is not set yet.
    if (!g.active_console || (g.active_console->console_type != GRAPHIC_CONSOLE && type == GRAPHIC_CONSOLE)) {
        g.active_console = con;
    }
    con->ds = ds;
    con->console_type = type;
    con->window_id = -1;
    // Has to follow the assignment of console_type, which decides the place in the list.
    console_link_console(con);
    return con;
}

// Makes a surface whose pixels belong to pixman: with null bits pixman allocates them and frees
// them with the image. The stride is 4 bytes a pixel, so a width of 640 gives 2560 bytes a line.
DisplaySurface* zova_create_displaysurface(int width, int height) {
    auto* surface = std::make_unique<DisplaySurface>().release();
    trace_displaysurface_create(static_cast<void*>(surface), width, height);
    surface->format = PIXMAN_x8r8g8b8;
    surface->image = pixman_image_create_bits(surface->format, width, height, nullptr, width * 4);
    assert(surface->image != NULL);
    // Tells zova_console_resize that this surface is not drawn from a caller's memory and may be
    // kept.
    surface->flags = ZOVA_ALLOCATED_FLAG;
    return surface;
}

// Wraps memory that the caller owns, without copying it. The data must outlive the surface, and
// linesize is in bytes. The allocated flag stays clear, so a resize to the same dimensions still
// replaces this surface.
DisplaySurface* zova_create_displaysurface_from(int width, int height, pixman_format_code_t format, int linesize,
                                                uint8_t* data) {
    auto* surface = std::make_unique<DisplaySurface>().release();
    trace_displaysurface_create_from(static_cast<void*>(surface), width, height, static_cast<unsigned>(format));
    surface->format = format;
    surface->image = pixman_image_create_bits(format, width, height, reinterpret_cast<uint32_t*>(data), linesize);
    assert(surface->image != NULL);
    return surface;
}

// Takes its own reference on the image, which zova_release_displaysurface drops; the caller's
// reference remains the caller's.
DisplaySurface* zova_wrap_pixman_surface(pixman_image_t* image) {
    auto* surface = std::make_unique<DisplaySurface>().release();
    trace_displaysurface_create_pixman(static_cast<void*>(surface));
    surface->format = pixman_image_get_format(image);
    surface->image = pixman_image_ref(image);
    return surface;
}

DisplaySurface* zova_create_notice_surface(int width, int height, const char* msg) {
    DisplaySurface* surface = zova_create_displaysurface(width, height);
    // Grey on black, centred, in the character cells of a PC's text mode.
    constexpr pixman_color_t bg = {0, 0, 0, 0xffff};
    constexpr pixman_color_t fg = {0xaa00, 0xaa00, 0xaa00, 0xffff};
    const std::string_view text = msg;
    // Row and column count character cells, not pixels. The spare cells are halved, so with 80
    // columns a text of 38 characters starts at column 21.
    const int row = (height / PC_FONT_HEIGHT - 1) / 2;
    const int column = (width / PC_FONT_WIDTH - int(text.size())) / 2;
    for (size_t i = 0; i < text.size(); i++) {
        zova_pixman_glyph_render(pc_font_glyph(uint8_t(text[i])), surface->image, &fg, &bg, column + int(i), row,
                                 PC_FONT_WIDTH, PC_FONT_HEIGHT);
    }
    surface->flags |= ZOVA_PLACEHOLDER_FLAG;
    return surface;
}

// Accepts null, so callers can pass an old surface that may never have existed. The image loses
// one reference, and the surface object is deleted when the owning pointer leaves scope.
void zova_release_displaysurface(DisplaySurface* surface) {
    if (!surface) {
        return;
    }
    trace_displaysurface_free(static_cast<void*>(surface));
    pixman_image_unref(surface->image);
    std::unique_ptr<DisplaySurface> owned(surface);
}

// Prefers a console left behind by an unplugged device to making a new one, so the number, and the
// listeners bound to it, carry over to the new device. Either way the console starts out with a
// notice until the device draws.
ZovaConsole* graphic_console_create(Device* dev, uint32_t head, const GraphicHwOps* hw_ops, void* opaque) {
    DisplayState* ds = zova_display_state_get();
    int width = 640, height = 480;
    ZovaConsole* con = zova_console_find_unused();
    if (con) {
        trace_console_gfx_reuse(con->index);
        // The size of the last picture is kept for the notice, so front ends do not change size
        // between two devices. A reused console already has its ui_timer set up.
        width = zova_console_get_width(con, 0);
        height = zova_console_get_height(con, 0);
        // The console is this device's now, for the head it asks for, whatever head it showed before.
        con->head = head;
    } else {
        trace_console_gfx_new();
        con = zova_console_new(ds, GRAPHIC_CONSOLE, head);
        timer_setup(&con->ui_timer, ZovaClockType::Realtime, SCALE_MS, {dpy_ui_info_timer, con});
        con->has_ui_timer = true;
    }
    // The hooks come before the surface, since showing the surface may lead listeners to call back
    // to the device.
    graphic_console_set_hw_ops(con, hw_ops, opaque);
    if (dev) {
        object_property_set_link(con, "device", dev, &error_abort);
    }
    dpy_gfx_replace_surface(con,
                            zova_create_notice_surface(width, height, "Guest has not initialized the display (yet)."));
    timer_setup(&con->gl_unblock_timer, ZovaClockType::Realtime, SCALE_MS, {gl_unblock_timer, con});
    return con;
}

// The opaque pointer is what the hooks receive as their first argument, so the two must be
// replaced together.
void graphic_console_set_hw_ops(ZovaConsole* con, const GraphicHwOps* hw_ops, void* opaque) {
    con->hw_ops = hw_ops;
    con->hw = opaque;
}

// Takes the device away but keeps the console in the list with its number and listeners, ready for
// graphic_console_create to reuse.
void graphic_console_detach(ZovaConsole* con) {
    // The size is read first: turning off a GL scanout below sets its kind to None, after which
    // the fallbacks of 640 and 480 would be returned instead.
    const int width = zova_console_get_width(con, 640);
    const int height = zova_console_get_height(con, 480);
    trace_console_gfx_close(con->index);
    object_property_set_link(con, "device", nullptr, &error_abort);
    graphic_console_set_hw_ops(con, &unused_ops, nullptr);
    if (con->gl) {
        dpy_notify_gl_scanout_off(con);
    }
    dpy_gfx_replace_surface(con, zova_create_notice_surface(width, height, "Guest display has been unplugged"));
}

// Returns the first graphic console that has been detached, or null. Both the marker table and the
// missing device are required, so a console created without a device is not mistaken for a free
// one.
ZovaConsole* zova_console_find_unused() {
    for (ZovaConsole* con : globals().consoles) {
        if (con->console_type == GRAPHIC_CONSOLE && con->hw_ops == &unused_ops && !con->device) {
            return con;
        }
    }
    return nullptr;
}

void zova_console_resize(ZovaConsole* con, int width, int height) {
    assert(con->console_type == GRAPHIC_CONSOLE);
    // Nothing is done when the size is unchanged and the picture is a GL scanout or a surface with
    // its own pixels. The fallback of -1 matches no real size, so a console whose size is unknown
    // gets a new surface.
    if ((con->scanout.kind != ScanoutKind::Surface || (con->surface && (con->surface->flags & ZOVA_ALLOCATED_FLAG))) &&
        zova_console_get_width(con, -1) == width && zova_console_get_height(con, -1) == height) {
        return;
    }
    dpy_gfx_replace_surface(con, zova_create_displaysurface(width, height));
}

// Null while a texture or dmabuf is shown, even though the console still holds a surface
// underneath.
DisplaySurface* zova_console_current_surface(ZovaConsole* con) {
    return con && con->scanout.kind == ScanoutKind::Surface ? con->surface : nullptr;
}

PixelFormat zova_console_get_pixelformat(int bpp) {
    return zova_pixelformat_from_pixman(zova_host_pixman_format(bpp, true));
}

// Takes ownership of the new surface and releases the old one, so the caller must use neither the
// old pointer nor free the new one. Passing null puts up a notice of the old surface's size, or
// 640 by 480 without one. Any GL scanout ends here, because the kind returns to Surface.
void dpy_gfx_replace_surface(ZovaConsole* con, DisplaySurface* surface) {
    DisplaySurface* old_surface = con->surface;
    if (!surface) {
        const int width = old_surface ? surface_width(old_surface) : 640;
        const int height = old_surface ? surface_height(old_surface) : 480;
        surface = zova_create_notice_surface(width, height, "Display output is not active.");
    }
    // Handing in the current surface would release the very one just installed.
    assert(old_surface != surface);
    con->scanout.kind = ScanoutKind::Surface;
    con->surface = surface;
    // The order matters: the texture must exist before listeners switch to the surface, and the
    // old texture and pixels may go once the listeners have left them.
    dpy_gfx_create_texture(con, surface);
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) { dcl_switch_and_update(dcl, surface, false); });
    if (old_surface) {
        dpy_gfx_destroy_texture(con, old_surface);
    }
    zova_release_displaysurface(old_surface);
}

// Bound listeners are counted in dcls, so a console that is not active can still be visible.
bool zova_console_is_visible(ZovaConsole* con) { return con == globals().active_console || con->dcls > 0; }

// Announces a changed rectangle after clipping it to the console. On a console 640 wide, x 630
// with w 20 becomes w 10, while x 700 is moved to 640 and leaves a width of 0, which is dropped.
void dpy_gfx_update_area(ZovaConsole* con, int x, int y, int w, int h) {
    // The rectangle's own far edge serves as the fallback, so when the size is unknown nothing is
    // cut off on that side.
    const int width = zova_console_get_width(con, x + w);
    const int height = zova_console_get_height(con, y + h);
    x = std::min(std::max(x, 0), width);
    y = std::min(std::max(y, 0), height);
    w = std::min(w, width - x);
    h = std::min(h, height - y);
    // What is left of an empty rectangle, or of one outside the surface, is nothing to announce; listeners never
    // see a negative size.
    if (w <= 0 || h <= 0 || !zova_console_is_visible(con)) {
        return;
    }
    // The texture is refreshed before the listeners hear of the update, since they may draw from
    // it.
    if (con->gl && con->gl->ops->dpy_gl_ctx_update_texture && con->surface) {
        con->gl->ops->dpy_gl_ctx_update_texture(con->gl, con->surface, x, y, w, h);
    }
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_gfx_update) {
            dcl->ops->dpy_gfx_update(dcl, x, y, w, h);
        }
    });
}

void dpy_gfx_update_whole(ZovaConsole* con) {
    dpy_gfx_update_area(con, 0, 0, zova_console_get_width(con, 0), zova_console_get_height(con, 0));
}

// A format is usable when no listener that could show the console rejects it. Unbound listeners
// count even while another console is active, as they may switch to this one later. A listener
// without the hook accepts PIXMAN_x8r8g8b8 alone, and with no listeners the answer is true.
bool dpy_query_format(ZovaConsole* con, pixman_format_code_t format) {
    for (DisplayChangeListener* dcl : zova_display_state_get()->listeners) {
        if (dcl->con && dcl->con != con) {
            continue;
        }
        const bool supported =
            dcl->ops->dpy_gfx_check_format ? dcl->ops->dpy_gfx_check_format(dcl, format) : format == PIXMAN_x8r8g8b8;
        if (!supported) {
            return false;
        }
    }
    return true;
}

// Like the other text, pointer and cursor notifications below, this is dropped when nobody can see
// the console. Nothing is stored here for a listener that comes later.
void dpy_notify_text_cursor(ZovaConsole* con, int x, int y) {
    if (!zova_console_is_visible(con)) {
        return;
    }
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_text_cursor) {
            dcl->ops->dpy_text_cursor(dcl, x, y);
        }
    });
}

void dpy_notify_text_update(ZovaConsole* con, int x, int y, int w, int h) {
    if (!zova_console_is_visible(con)) {
        return;
    }
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_text_update) {
            dcl->ops->dpy_text_update(dcl, x, y, w, h);
        }
    });
}

void dpy_notify_text_resize(ZovaConsole* con, int w, int h) {
    if (!zova_console_is_visible(con)) {
        return;
    }
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_text_resize) {
            dcl->ops->dpy_text_resize(dcl, w, h);
        }
    });
}

void dpy_notify_pointer(ZovaConsole* con, int x, int y, bool on) {
    if (!zova_console_is_visible(con)) {
        return;
    }
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_mouse_set) {
            dcl->ops->dpy_mouse_set(dcl, x, y, on);
        }
    });
}

void dpy_notify_cursor_image(ZovaConsole* con, ZovaCursor* cursor) {
    if (!zova_console_is_visible(con)) {
        return;
    }
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_cursor_define) {
            dcl->ops->dpy_cursor_define(dcl, cursor);
        }
    });
}

// One capable listener is enough, whichever console it shows; the argument is not consulted.
bool dpy_cursor_image_supported(ZovaConsole*) {
    for (DisplayChangeListener* dcl : zova_display_state_get()->listeners) {
        if (dcl->ops->dpy_cursor_define) {
            return true;
        }
    }
    return false;
}

// A console takes one context for good: a second one ends the program, because textures already
// made belong to the first.
void zova_console_set_display_gl_ctx(ZovaConsole* con, DisplayGLCtx* gl) {
    assert(con);
    if (con->gl) {
        error_report_msg("The console already has an OpenGL context.");
        exit(1);
    }
    con->gl = gl;
}

bool zova_console_has_gl(ZovaConsole* con) { return con->gl != nullptr; }

// The three context calls forward to the console's GL context and require one to be set;
// zova_console_has_gl tells beforehand.
void* dpy_gl_ctx_create(ZovaConsole* con, void* params) {
    assert(con->gl);
    return con->gl->ops->dpy_gl_ctx_create(con->gl, params);
}

void dpy_gl_ctx_destroy(ZovaConsole* con, void* glctx) {
    assert(con->gl);
    con->gl->ops->dpy_gl_ctx_destroy(con->gl, glctx);
}

int dpy_gl_ctx_make_current(ZovaConsole* con, void* glctx) {
    assert(con->gl);
    return con->gl->ops->dpy_gl_ctx_make_current(con->gl, glctx);
}

// Leaves a console that shows its surface as it is, while a texture or dmabuf becomes None, for
// which the size queries return their fallbacks. The listeners are told in both cases.
void dpy_notify_gl_scanout_off(ZovaConsole* con) {
    if (con->scanout.kind != ScanoutKind::Surface) {
        con->scanout.kind = ScanoutKind::None;
    }
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_gl_scanout_disable) {
            dcl->ops->dpy_gl_scanout_disable(dcl);
        }
    });
}

void dpy_notify_gl_texture(ZovaConsole* con, uint32_t backing_id, bool backing_y_0_top, uint32_t backing_width,
                           uint32_t backing_height, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    // Recorded before the listeners are told, so that size queries made from their hooks see the
    // new scanout, and dcl_show_console can repeat it later.
    con->scanout.kind = ScanoutKind::Texture;
    con->scanout.texture = {backing_id, backing_y_0_top, backing_width, backing_height, x, y, w, h};
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_gl_scanout_texture) {
            dcl->ops->dpy_gl_scanout_texture(dcl, backing_id, backing_y_0_top, backing_width, backing_height, x, y, w,
                                             h);
        }
    });
}

// The console keeps the pointer, not a copy. The dmabuf must stay valid while it is the scanout,
// since the size queries read its width and height and a late listener is given it again.
void dpy_notify_gl_dmabuf(ZovaConsole* con, ZovaDmaBuf* dmabuf) {
    con->scanout.kind = ScanoutKind::Dmabuf;
    con->scanout.dmabuf = dmabuf;
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_gl_scanout_dmabuf) {
            dcl->ops->dpy_gl_scanout_dmabuf(dcl, dmabuf);
        }
    });
}

void dpy_notify_gl_cursor_dmabuf(ZovaConsole* con, ZovaDmaBuf* dmabuf, bool have_hot, uint32_t hot_x, uint32_t hot_y) {
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_gl_cursor_dmabuf) {
            dcl->ops->dpy_gl_cursor_dmabuf(dcl, dmabuf, have_hot, hot_x, hot_y);
        }
    });
}

void dpy_notify_gl_cursor_pos(ZovaConsole* con, uint32_t pos_x, uint32_t pos_y) {
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_gl_cursor_position) {
            dcl->ops->dpy_gl_cursor_position(dcl, pos_x, pos_y);
        }
    });
}

void dpy_notify_gl_dmabuf_release(ZovaConsole* con, ZovaDmaBuf* dmabuf) {
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_gl_release_dmabuf) {
            dcl->ops->dpy_gl_release_dmabuf(dcl, dmabuf);
        }
    });
}

// The device is blocked while the listeners draw, so that it does not change the picture under
// them. A listener that needs longer can add a block of its own, which keeps the count above zero
// after this returns.
void dpy_gl_update(ZovaConsole* con, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    assert(con->gl);
    graphic_hw_gl_block(con, true);
    for_each_listener_showing(con, [&](DisplayChangeListener* dcl) {
        if (dcl->ops->dpy_gl_update) {
            dcl->ops->dpy_gl_update(dcl, x, y, w, h);
        }
    });
    graphic_hw_gl_block(con, false);
}

// Blocks nest, and the device hears just of the first block and the last release. Two blocks and
// two releases take the count through 1, 2, 1 and 0, and the hook is called at the first 1 and at
// 0. More releases than blocks trip the assertion.
void graphic_hw_gl_block(ZovaConsole* con, bool block) {
    assert(con != NULL);
    con->gl_block += block ? 1 : -1;
    assert(con->gl_block >= 0);
    // The count is kept even without a hook, because zova_console_is_gl_blocked reads it.
    if (!con->hw_ops || !con->hw_ops->gl_block) {
        return;
    }
    if ((block && con->gl_block != 1) || (!block && con->gl_block != 0)) {
        return;
    }
    con->hw_ops->gl_block(con->hw, block);
    if (block) {
        // Starts the one-second watch on the block; the matching release cancels it.
        timer_arm(&con->gl_unblock_timer, zova_clock_now_ms(ZovaClockType::Realtime) + 1000);
    } else {
        timer_cancel(&con->gl_unblock_timer);
    }
}

bool zova_console_is_gl_blocked(ZovaConsole* con) {
    assert(con != NULL);
    return con->gl_block > 0;
}

// Adds a front end and shows it something at once. The listener must not be registered already,
// and a binding has to be set in dcl->con beforehand, because the console's dcls count is raised
// here.
void register_displaychangelistener(DisplayChangeListener* dcl) {
    assert(!dcl->ds);
    trace_displaychangelistener_register(static_cast<void*>(dcl), dcl->ops->dpy_name);
    dcl->ds = zova_display_state_get();
    dcl->ds->listeners.push_front(dcl);
    // Comes before the first picture, so the timer and the cached flags already include the new
    // listener.
    zova_console_refresh_timer_update(dcl->ds);
    if (dcl->con) {
        dcl->con->dcls++;
        // A listener bound to one console has no other to turn to, so a mismatch goes to
        // error_fatal; an unbound one quietly gets the placeholder.
        dcl_show_console(dcl, dcl->con, &error_fatal);
    } else {
        dcl_show_console(dcl, globals().active_console, nullptr);
    }
    text_console_cursor_blink_step();
}

// Undoes the registration. The display state is read first, as dcl->ds is cleared to allow
// registering again, and the timer stops if this was the last listener with a refresh hook.
void drop_displaychangelistener(DisplayChangeListener* dcl) {
    DisplayState* ds = dcl->ds;
    trace_displaychangelistener_unregister(static_cast<void*>(dcl), dcl->ops->dpy_name);
    if (dcl->con) {
        dcl->con->dcls--;
    }
    ds->listeners.remove(dcl);
    dcl->ds = nullptr;
    zova_console_refresh_timer_update(ds);
}

// Stores the listener's wish; 0 means the default. A shorter interval takes effect now by moving
// the pending tick forward, and a longer one waits for the next tick to work it out.
void dcl_set_update_interval(DisplayChangeListener* dcl, uint64_t interval) {
    DisplayState* ds = dcl->ds;
    dcl->update_interval = interval;
    // During a tick there is no need to touch the timer, since the tick ends by choosing the
    // interval and arming it. Otherwise, with a last tick at 5000 and an interval of 3000, a wish
    // for 30 moves the expiry from 8000 to 5030.
    if (ds && !ds->refreshing && ds->update_interval > interval && ds->have_timer) {
        timer_arm(&ds->gui_timer, static_cast<int64_t>(ds->last_update + interval));
    }
}

// Refreshes the listeners, then picks the shortest interval wanted. Wishes of 0 and 100 count as
// 30 and 100 and give 30; a single wish of 5000 is held to 3000.
void dpy_refresh_timer_tick() {
    DisplayState* ds = zova_display_state_get();
    ds->refreshing = true;
    for (DisplayChangeListener* dcl : ds->listeners) {
        if (dcl->ops->dpy_refresh) {
            dcl->ops->dpy_refresh(dcl);
        }
    }
    ds->refreshing = false;
    // Worked out after the hooks have run, so that intervals changed by them count for the next
    // tick.
    uint64_t interval = GUI_REFRESH_INTERVAL_IDLE;
    for (DisplayChangeListener* dcl : ds->listeners) {
        const uint64_t wanted = dcl->update_interval ? dcl->update_interval : GUI_REFRESH_INTERVAL_DEFAULT;
        interval = std::min(interval, wanted);
    }
    if (ds->update_interval != interval) {
        ds->update_interval = interval;
        trace_console_refresh(static_cast<int>(interval));
    }
    // Taken after the hooks, so the interval runs from the end of the refresh and slow front ends
    // do not make ticks pile up.
    ds->last_update = static_cast<uint64_t>(zova_clock_now_ms(ZovaClockType::Realtime));
    if (ds->have_timer) {
        timer_arm(&ds->gui_timer, static_cast<int64_t>(ds->last_update + interval));
    }
}

// Asks the device to redraw; null means the active console. Whoever waits on dump_queue is woken
// when the update is complete.
void graphic_hw_request_update(ZovaConsole* con) {
    con = con ? con : globals().active_console;
    if (!con) {
        return;
    }
    if (con->hw_ops && con->hw_ops->gfx_update) {
        con->hw_ops->gfx_update(con->hw);
        // An asynchronous device reports later through graphic_hw_update_complete; waking the
        // waiters now would let them read an unfinished picture. Without an update hook there is
        // nothing to wait for, and they are woken directly.
        if (con->hw_ops->gfx_update_async) {
            return;
        }
    }
    graphic_hw_update_complete(con);
}

void graphic_hw_update_complete(ZovaConsole* con) { zova_co_queue_wake_all(&con->dump_queue); }

// The pointer is captured as it is: a null one is resolved when the callback runs, to the console
// active at that moment, and a real one must still exist then.
void graphic_hw_update_bh_schedule(ZovaConsole* con) {
    // The main context, which a monitor waiting in a nested loop for its command still polls.
    aio_bh_schedule_once(
        zova_get_aio_context(), [con] { graphic_hw_request_update(con); }, "graphic_hw_update_bh");
}

// Does nothing if there is no console or the device has no such hook; null stands for the active
// console here as in the calls that follow.
void graphic_hw_invalidate_device(ZovaConsole* con) {
    con = con ? con : globals().active_console;
    if (con && con->hw_ops && con->hw_ops->invalidate) {
        con->hw_ops->invalidate(con->hw);
    }
}

void graphic_hw_text_update_device(ZovaConsole* con, uint32_t* chardata) {
    con = con ? con : globals().active_console;
    if (con && con->hw_ops && con->hw_ops->text_update) {
        con->hw_ops->text_update(con->hw, chardata);
    }
}

bool dpy_window_info_supported(ZovaConsole* con) {
    con = con ? con : globals().active_console;
    return con && con->hw_ops && con->hw_ops->ui_info;
}

// The stored wish of the front end, which the device may not have received yet. The pointer leads
// into the console and lives no longer than it.
const ZovaUIInfo* dpy_get_window_info(ZovaConsole* con) {
    con = con ? con : globals().active_console;
    return con ? &con->ui_info : nullptr;
}

// Returns -1 if the device takes no window information and 0 otherwise, including when nothing has
// changed. The comparison keeps an unchanged size from arming the timer again.
int dpy_set_window_info(ZovaConsole* con, const ZovaUIInfo& info, bool delay) {
    con = con ? con : globals().active_console;
    if (!dpy_window_info_supported(con)) {
        return -1;
    }
    if (con->ui_info == info) {
        return 0;
    }
    con->ui_info = info;
    // A burst of resizes reaches the device once.
    timer_arm(&con->ui_timer, zova_clock_now_ms(ZovaClockType::Realtime) + (delay ? 1000 : 0));
    return 0;
}

// An unknown number leaves the active console as it was. The global is changed before the
// listeners are told, because dcl_shows decides by it who follows.
void console_make_active(int index) {
    trace_console_select(index);
    ZovaConsole* con = zova_console_lookup_by_index(static_cast<unsigned>(index));
    if (!con) {
        return;
    }
    globals().active_console = con;
    DisplayState* ds = zova_display_state_get();
    if (ds->have_gfx) {
        // Bound listeners keep their console and need no switch.
        for (DisplayChangeListener* dcl : ds->listeners) {
            if (!dcl->con) {
                dcl_show_console(dcl, con, nullptr);
            }
        }
    }
    if (ds->have_text) {
        dpy_notify_text_resize(con, zova_console_get_width(con, 0), zova_console_get_height(con, 0));
    }
    text_console_cursor_blink_step();
}

// Empties the console and listener lists into the returned value, in order, so that a fresh set
// can be built meanwhile. The caller must hand the value to zova_display_put_back, as nothing else
// here refers to these objects in the meantime.
DisplaySetAside zova_display_set_aside() {
    ConsoleGlobals& g = globals();
    DisplayState* ds = zova_display_state_get();
    DisplaySetAside aside;
    while (ZovaConsole* con = g.consoles.pop_front()) {
        aside.consoles.push_back(con);
    }
    while (DisplayChangeListener* dcl = ds->listeners.pop_front()) {
        aside.listeners.push_back(dcl);
    }
    aside.active = std::exchange(g.active_console, nullptr);
    // No listeners remain, so this stops the refresh timer if it was running.
    zova_console_refresh_timer_update(ds);
    return aside;
}

// Restores what was set aside in front of whatever was added since. Inserting before the same
// fixed element keeps the saved order.
void zova_display_put_back(DisplaySetAside aside) {
    ConsoleGlobals& g = globals();
    DisplayState* ds = zova_display_state_get();
    ZovaConsole* first_later = g.consoles.front();
    for (ZovaConsole* con : aside.consoles) {
        g.consoles.insert_before(first_later, con);
    }
    // The restored consoles keep their numbers and the newer ones move up behind them: if 0 and 1
    // return, a console that was made as 0 in between becomes 2.
    int index = aside.consoles.empty() ? 0 : aside.consoles.back()->index + 1;
    for (ZovaConsole* later = first_later; later; later = g.consoles.next(later)) {
        later->index = index++;
    }
    DisplayChangeListener* first_later_listener = ds->listeners.front();
    for (DisplayChangeListener* dcl : aside.listeners) {
        ds->listeners.insert_before(first_later_listener, dcl);
    }
    // A restored active console takes precedence over one chosen since; if none was saved, the
    // present one stays.
    if (aside.active) {
        g.active_console = aside.active;
    }
    zova_console_refresh_timer_update(ds);
}

ZovaConsole* zova_console_lookup_by_index(unsigned index) {
    for (ZovaConsole* con : globals().consoles) {
        if (con->index == static_cast<int>(index)) {
            return con;
        }
    }
    return nullptr;
}

// Both device and head must match. A null device finds a console that has none.
ZovaConsole* zova_console_lookup_by_device(Device* dev, uint32_t head) {
    for (ZovaConsole* con : globals().consoles) {
        if (con->device == dev && con->head == head) {
            return con;
        }
    }
    return nullptr;
}

// Separates two failures for the caller: no device of that name, reported with the DeviceNotFound
// class, and a device that has no console for this head.
ZovaConsole* zova_console_lookup_by_device_name(const char* device_id, uint32_t head, Error** errp) {
    Device* dev = zdev_find_recursive(sysbus_get_default(), device_id);
    if (!dev) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", device_id);
        return nullptr;
    }
    ZovaConsole* con = zova_console_lookup_by_device(dev, head);
    if (!con) {
        error_set_msg(errp, "Device %s (head %d) is not bound to a ZovaConsole", device_id, static_cast<int>(head));
    }
    return con;
}

bool zova_console_is_graphic(ZovaConsole* con) {
    con = con ? con : globals().active_console;
    return con && con->console_type == GRAPHIC_CONSOLE;
}

bool zova_console_is_fixed_size(ZovaConsole* con) {
    con = con ? con : globals().active_console;
    return con && con->console_type != TEXT_CONSOLE;
}

// Counts distinct heads, so two consoles for the same head of a device do not make it multihead.
bool zova_console_is_multihead(Device* dev) {
    std::set<uint32_t> heads;
    for (ZovaConsole* con : globals().consoles) {
        if (con->device == dev) {
            heads.insert(con->head);
        }
    }
    return heads.size() >= 2;
}

// A graphic console is named after its device's id, or its type if the id is empty, with the head
// added when there are several: video0 with two heads gives video0.0 and video0.1. A text console
// falls back to its number, as in vc3.
std::string zova_console_get_label(ZovaConsole* con) {
    if (con->console_type == GRAPHIC_CONSOLE) {
        if (!con->device) {
            return "VGA";
        }
        std::string name = con->device->id.empty() ? object_get_typename(con->device) : con->device->id;
        if (zova_console_is_multihead(con->device)) {
            return string_printf("%s.%d", name.c_str(), static_cast<int>(con->head));
        }
        return name;
    }
    std::string label = text_console_chardev_label(con);
    return label.empty() ? string_printf("vc%d", con->index) : label;
}

// The PCI layer comes after this one, so its type is known here by name only.
constexpr char TYPE_PCI_DEVICE_NAME[] = "pci-device";

// Writes a path such as pci/0000/02.0/03.5 and returns false with an error if the device is not on
// PCI or the path does not fit. In the first case the buffer is left untouched.
bool zova_console_fill_device_address(ZovaConsole* con, std::span<char> buffer, Error** errp) {
    Device* dev = con ? con->device : nullptr;
    if (!dev || !object_dynamic_cast(dev, TYPE_PCI_DEVICE_NAME)) {
        error_set_msg(errp, "Setting device address of a display device: Not a PCI device.");
        return false;
    }
    // The slot and function of the device and of every bridge above it, from the device up to the root bus.
    std::vector<int> devfns;
    // Climbs from the device through its parent bus to the bridge above, and stops at the first
    // parent that is not a PCI device, such as the host side of the root bus.
    for (Device* d = dev; d && object_dynamic_cast(d, TYPE_PCI_DEVICE_NAME);
         d = d->parent_bus ? d->parent_bus->parent : nullptr) {
        devfns.push_back(int(object_property_get_int(d, "addr", &error_abort)));
    }
    std::string address = "pci/0000";
    bool fits = true;
    // Collected from the device upwards but written from the root downwards, hence the reverse
    // order.
    for (auto devfn = devfns.rbegin(); devfn != devfns.rend(); ++devfn) {
        // A step takes 5 characters and the terminator one more. After the 8 characters of the
        // prefix, one step needs a buffer of 14; with 13 the test holds and the loop ends.
        if (buffer.size() <= address.size() + 5) {
            error_set_msg(errp, "Setting device address of a display device: Too many PCI devices in the chain.");
            fits = false;
            break;
        }
        // The low three bits are the function and the rest the slot: 0x1d gives /03.5.
        address += string_printf("/%02x.%x", *devfn >> 3, *devfn & 7);
    }
    // Runs after a failure as well, so a buffer that is too short still receives the part that
    // fits, with its terminator.
    if (!buffer.empty()) {
        const size_t n = std::min(address.size(), buffer.size() - 1);
        std::copy_n(address.data(), n, buffer.data());
        buffer[n] = '\0';
    }
    return fits;
}

// Gives -1 when there is no console at all, which no linked console has as its number.
int zova_console_get_index(ZovaConsole* con) {
    con = con ? con : globals().active_console;
    return con ? con->index : -1;
}

int zova_console_get_head(ZovaConsole* con) {
    con = con ? con : globals().active_console;
    return con ? static_cast<int>(con->head) : -1;
}

// The size of what is shown now, not of the surface underneath: a texture reports the width of its
// visible part, not of its backing. The fallback is returned without a console, without a surface
// or with the scanout turned off, so callers choose a value that suits their own test.
int zova_console_get_width(ZovaConsole* con, int fallback) {
    con = con ? con : globals().active_console;
    if (!con) {
        return fallback;
    }
    switch (con->scanout.kind) {
    case ScanoutKind::Surface: return con->surface ? surface_width(con->surface) : fallback;
    case ScanoutKind::Texture: return static_cast<int>(con->scanout.texture.width);
    case ScanoutKind::Dmabuf: return static_cast<int>(con->scanout.dmabuf->width);
    case ScanoutKind::None: break;
    }
    return fallback;
}

// Follows the same rules as the width, so the two describe the same picture if nothing changes
// between the calls.
int zova_console_get_height(ZovaConsole* con, int fallback) {
    con = con ? con : globals().active_console;
    if (!con) {
        return fallback;
    }
    switch (con->scanout.kind) {
    case ScanoutKind::Surface: return con->surface ? surface_height(con->surface) : fallback;
    case ScanoutKind::Texture: return static_cast<int>(con->scanout.texture.height);
    case ScanoutKind::Dmabuf: return static_cast<int>(con->scanout.dmabuf->height);
    case ScanoutKind::None: break;
    }
    return fallback;
}

int zova_console_get_window_id(ZovaConsole* con) { return con->window_id; }
void zova_console_set_window_id(ZovaConsole* con, int window_id) { con->window_id = window_id; }

}  // namespace zova
