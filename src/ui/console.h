// Consoles: what a display device shows, and the display change listeners (front ends) that are told of it.
// Everything here runs in the main-loop thread under the big lock. A console owns its surface; a device
// owns the memory that a surface made by zova_create_displaysurface_from() wraps, and keeps it alive
// until it replaces that surface.

#pragma once

#include <pixman.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/async/co_lock.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/intrusive_list.h"
#include "base/zom/object.h"
#include "ui/pixel_format.h"

namespace zova {

struct Device;
struct DisplayChangeListener;
struct ZovaConsole;
struct ZovaCursor;

inline constexpr const char* TYPE_ZOVA_CONSOLE = "zova-console";

enum ConsoleType : int { GRAPHIC_CONSOLE = 0, TEXT_CONSOLE = 1, TEXT_CONSOLE_FIXED_SIZE = 2 };

enum DisplaySurfaceFlags : uint32_t {
    ZOVA_ALLOCATED_FLAG = 1 << 0,  ///< The display layer allocated the pixels.
    ZOVA_PLACEHOLDER_FLAG = 1 << 1,
};

struct DisplaySurface {
    pixman_format_code_t format = pixman_format_code_t(0);
    pixman_image_t* image = nullptr;
    uint32_t flags = 0;
};

/// Window geometry that a front end reports for a console; compared as a whole.
struct ZovaUIInfo {
    uint16_t width_mm = 0;
    uint16_t height_mm = 0;
    int32_t xoff = 0;
    int32_t yoff = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refresh_rate = 0;
    bool operator==(const ZovaUIInfo&) const = default;
};
static_assert(sizeof(ZovaUIInfo) == 24);

/// A scan-out from a DMA buffer, owned by the device that announces it.
struct ZovaDmaBuf {
    int fd = -1;
    uint32_t width = 0, height = 0, stride = 0, fourcc = 0;
    uint64_t modifier = 0;
    uint32_t texture = 0;
    uint32_t x = 0, y = 0, scanout_width = 0, scanout_height = 0;
    bool y0_top = false;
    bool allow_fences = false;
};

struct DisplayChangeListenerOps {
    const char* dpy_name = nullptr;
    void (*dpy_refresh)(DisplayChangeListener* dcl) = nullptr;
    void (*dpy_gfx_update)(DisplayChangeListener* dcl, int x, int y, int w, int h) = nullptr;
    void (*dpy_gfx_switch)(DisplayChangeListener* dcl, DisplaySurface* new_surface) = nullptr;
    bool (*dpy_gfx_check_format)(DisplayChangeListener* dcl, pixman_format_code_t format) = nullptr;
    void (*dpy_text_cursor)(DisplayChangeListener* dcl, int x, int y) = nullptr;
    void (*dpy_text_resize)(DisplayChangeListener* dcl, int w, int h) = nullptr;
    void (*dpy_text_update)(DisplayChangeListener* dcl, int x, int y, int w, int h) = nullptr;
    void (*dpy_mouse_set)(DisplayChangeListener* dcl, int x, int y, bool on) = nullptr;
    void (*dpy_cursor_define)(DisplayChangeListener* dcl, ZovaCursor* cursor) = nullptr;
    void (*dpy_gl_scanout_disable)(DisplayChangeListener* dcl) = nullptr;
    void (*dpy_gl_scanout_texture)(DisplayChangeListener* dcl, uint32_t backing_id, bool backing_y_0_top,
                                   uint32_t backing_width, uint32_t backing_height, uint32_t x, uint32_t y, uint32_t w,
                                   uint32_t h) = nullptr;
    bool (*dpy_has_dmabuf)(DisplayChangeListener* dcl) = nullptr;
    void (*dpy_gl_scanout_dmabuf)(DisplayChangeListener* dcl, ZovaDmaBuf* dmabuf) = nullptr;
    void (*dpy_gl_cursor_dmabuf)(DisplayChangeListener* dcl, ZovaDmaBuf* dmabuf, bool have_hot, uint32_t hot_x,
                                 uint32_t hot_y) = nullptr;
    void (*dpy_gl_cursor_position)(DisplayChangeListener* dcl, uint32_t pos_x, uint32_t pos_y) = nullptr;
    void (*dpy_gl_release_dmabuf)(DisplayChangeListener* dcl, ZovaDmaBuf* dmabuf) = nullptr;
    void (*dpy_gl_update)(DisplayChangeListener* dcl, uint32_t x, uint32_t y, uint32_t w, uint32_t h) = nullptr;
};

struct DisplayState;

/// Registered by a front end, which owns it.
struct DisplayChangeListener {
    uint64_t update_interval = 0;  ///< In milliseconds; 0 for the default.
    const DisplayChangeListenerOps* ops = nullptr;
    DisplayState* ds = nullptr;
    ZovaConsole* con = nullptr;  ///< Null to follow the active console.
    ListLink next;
};

enum GraphicHwFlags : int { GRAPHIC_FLAGS_GL = 1 << 0, GRAPHIC_FLAGS_DMABUF = 1 << 1 };

/// What a display device hands to graphic_console_create(); `opaque` is its state.
struct GraphicHwOps {
    int (*get_flags)(void* opaque) = nullptr;
    void (*invalidate)(void* opaque) = nullptr;
    void (*gfx_update)(void* opaque) = nullptr;
    bool gfx_update_async = false;  ///< gfx_update completes later, through graphic_hw_update_complete().
    void (*text_update)(void* opaque, uint32_t* text) = nullptr;
    void (*ui_info)(void* opaque, uint32_t head, const ZovaUIInfo& info) = nullptr;
    void (*gl_block)(void* opaque, bool block) = nullptr;
};

struct DisplayGLCtx;
struct DisplayGLCtxOps {
    bool (*dpy_gl_ctx_is_compatible_dcl)(DisplayGLCtx* ctx, DisplayChangeListener* dcl) = nullptr;
    void* (*dpy_gl_ctx_create)(DisplayGLCtx* ctx, void* params) = nullptr;
    void (*dpy_gl_ctx_destroy)(DisplayGLCtx* ctx, void* glctx) = nullptr;
    int (*dpy_gl_ctx_make_current)(DisplayGLCtx* ctx, void* glctx) = nullptr;
    void (*dpy_gl_ctx_create_texture)(DisplayGLCtx* ctx, DisplaySurface* surface) = nullptr;
    void (*dpy_gl_ctx_destroy_texture)(DisplayGLCtx* ctx, DisplaySurface* surface) = nullptr;
    void (*dpy_gl_ctx_update_texture)(DisplayGLCtx* ctx, DisplaySurface* surface, int x, int y, int w, int h) = nullptr;
};
struct DisplayGLCtx {
    const DisplayGLCtxOps* ops = nullptr;
};

enum class ScanoutKind { None = 0, Surface = 1, Texture = 2, Dmabuf = 3 };
inline constexpr ScanoutKind SCANOUT_SURFACE = ScanoutKind::Surface;

struct ScanoutTexture {
    uint32_t backing_id = 0;
    bool backing_y_0_top = false;
    uint32_t backing_width = 0, backing_height = 0;
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct DisplayScanout {
    ScanoutKind kind = ScanoutKind::None;
    ScanoutTexture texture;
    ZovaDmaBuf* dmabuf = nullptr;
};

struct DisplayState {
    Timer gui_timer;
    bool have_timer = false;
    uint64_t last_update = 0;
    uint64_t update_interval = 0;
    bool refreshing = false;
    bool have_gfx = false;
    bool have_text = false;
    IntrusiveList<DisplayChangeListener, &DisplayChangeListener::next> listeners;
};

struct ZovaConsole : Object {
    int index = 0;
    ConsoleType console_type = GRAPHIC_CONSOLE;
    DisplayState* ds = nullptr;
    DisplaySurface* surface = nullptr;
    DisplayScanout scanout;
    int dcls = 0;
    DisplayGLCtx* gl = nullptr;
    int gl_block = 0;
    Timer gl_unblock_timer;
    int window_id = -1;
    Device* device = nullptr;
    uint32_t head = 0;
    ZovaUIInfo ui_info;
    Timer ui_timer;
    bool has_ui_timer = false;
    const GraphicHwOps* hw_ops = nullptr;
    void* hw = nullptr;
    ZovaCoQueue dump_queue;
    ListLink next;
};

inline constexpr ObjectCast<ZovaConsole> ZOVA_CONSOLE{TYPE_ZOVA_CONSOLE};

DisplayState* zova_display_state_get();

ZovaConsole* graphic_console_create(Device* dev, uint32_t head, const GraphicHwOps* ops, void* opaque);
void graphic_console_detach(ZovaConsole* con);
void graphic_console_set_hw_ops(ZovaConsole* con, const GraphicHwOps* ops, void* opaque);
/// Creates a text console; the text console layer fills it in.
ZovaConsole* zova_console_new(DisplayState* ds, ConsoleType type, uint32_t head);
void zova_console_resize(ZovaConsole* con, int width, int height);

DisplaySurface* zova_create_displaysurface(int width, int height);
DisplaySurface* zova_create_displaysurface_from(int width, int height, pixman_format_code_t format, int linesize,
                                                uint8_t* data);
DisplaySurface* zova_wrap_pixman_surface(pixman_image_t* image);
DisplaySurface* zova_create_notice_surface(int width, int height, const char* msg);
void zova_release_displaysurface(DisplaySurface* surface);

inline int surface_width(const DisplaySurface* s) { return pixman_image_get_width(s->image); }
inline int surface_height(const DisplaySurface* s) { return pixman_image_get_height(s->image); }
inline int surface_stride(const DisplaySurface* s) { return pixman_image_get_stride(s->image); }
inline void* surface_data(const DisplaySurface* s) { return pixman_image_get_data(s->image); }
inline int surface_bits_per_pixel(const DisplaySurface* s) { return PIXMAN_FORMAT_BPP(s->format); }
inline bool is_placeholder(const DisplaySurface* s) { return s->flags & ZOVA_PLACEHOLDER_FLAG; }

void dpy_gfx_replace_surface(ZovaConsole* con, DisplaySurface* surface);
void dpy_gfx_update_area(ZovaConsole* con, int x, int y, int w, int h);
void dpy_gfx_update_whole(ZovaConsole* con);
bool dpy_query_format(ZovaConsole* con, pixman_format_code_t format);
void dpy_notify_text_cursor(ZovaConsole* con, int x, int y);
void dpy_notify_text_update(ZovaConsole* con, int x, int y, int w, int h);
void dpy_notify_text_resize(ZovaConsole* con, int w, int h);
void dpy_notify_pointer(ZovaConsole* con, int x, int y, bool on);
void dpy_notify_cursor_image(ZovaConsole* con, ZovaCursor* cursor);
bool dpy_cursor_image_supported(ZovaConsole* con);

void zova_console_set_display_gl_ctx(ZovaConsole* con, DisplayGLCtx* gl);
bool zova_console_has_gl(ZovaConsole* con);
void* dpy_gl_ctx_create(ZovaConsole* con, void* params);
void dpy_gl_ctx_destroy(ZovaConsole* con, void* glctx);
int dpy_gl_ctx_make_current(ZovaConsole* con, void* glctx);
void dpy_notify_gl_scanout_off(ZovaConsole* con);
void dpy_notify_gl_texture(ZovaConsole* con, uint32_t backing_id, bool backing_y_0_top, uint32_t backing_width,
                           uint32_t backing_height, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void dpy_notify_gl_dmabuf(ZovaConsole* con, ZovaDmaBuf* dmabuf);
void dpy_notify_gl_cursor_dmabuf(ZovaConsole* con, ZovaDmaBuf* dmabuf, bool have_hot, uint32_t hot_x, uint32_t hot_y);
void dpy_notify_gl_cursor_pos(ZovaConsole* con, uint32_t pos_x, uint32_t pos_y);
void dpy_notify_gl_dmabuf_release(ZovaConsole* con, ZovaDmaBuf* dmabuf);
void dpy_gl_update(ZovaConsole* con, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void graphic_hw_gl_block(ZovaConsole* con, bool block);
bool zova_console_is_gl_blocked(ZovaConsole* con);

void register_displaychangelistener(DisplayChangeListener* dcl);
void drop_displaychangelistener(DisplayChangeListener* dcl);
void dcl_set_update_interval(DisplayChangeListener* dcl, uint64_t interval);
/// One refresh of every listener; the refresh timer runs it.
void dpy_refresh_timer_tick();

void graphic_hw_request_update(ZovaConsole* con);
void graphic_hw_update_complete(ZovaConsole* con);
/// Asks for an update from a bottom half; the screen dump waits on the console's dump queue for it.
void graphic_hw_update_bh_schedule(ZovaConsole* con);
void graphic_hw_invalidate_device(ZovaConsole* con);
void graphic_hw_text_update_device(ZovaConsole* con, uint32_t* chardata);

bool dpy_window_info_supported(ZovaConsole* con);
const ZovaUIInfo* dpy_get_window_info(ZovaConsole* con);
int dpy_set_window_info(ZovaConsole* con, const ZovaUIInfo& info, bool delay);

void console_make_active(int index);

ZovaConsole* zova_console_lookup_by_index(unsigned index);
ZovaConsole* zova_console_lookup_by_device(Device* dev, uint32_t head);
ZovaConsole* zova_console_lookup_by_device_name(const char* device_id, uint32_t head, Error** errp);
ZovaConsole* zova_console_find_unused();
bool zova_console_is_visible(ZovaConsole* con);
bool zova_console_is_graphic(ZovaConsole* con);
bool zova_console_is_fixed_size(ZovaConsole* con);
bool zova_console_is_multihead(Device* dev);
std::string zova_console_get_label(ZovaConsole* con);
/// Writes "pci/0000" and the slot and function of each PCI device from the root bus down to the console's device
/// into `buffer`, as far as it fits; false, with an error, when the device is no PCI device or the address does
/// not fit.
bool zova_console_fill_device_address(ZovaConsole* con, std::span<char> buffer, Error** errp);
int zova_console_get_index(ZovaConsole* con);
int zova_console_get_head(ZovaConsole* con);
int zova_console_get_width(ZovaConsole* con, int fallback);
int zova_console_get_height(ZovaConsole* con, int fallback);
int zova_console_get_window_id(ZovaConsole* con);
void zova_console_set_window_id(ZovaConsole* con, int window_id);
DisplaySurface* zova_console_current_surface(ZovaConsole* con);
PixelFormat zova_console_get_pixelformat(int bpp);

/// The active console, or null.
ZovaConsole* zova_console_active();

/// The consoles and listeners that a display had, taken out of it so that a test starts from an empty display
/// whatever earlier ones left there (display devices keep their consoles for the process).
struct DisplaySetAside {
    std::vector<ZovaConsole*> consoles;
    std::vector<DisplayChangeListener*> listeners;
    ZovaConsole* active = nullptr;
};
/// Empties the display, keeping what it held, numbers and bindings unchanged.
DisplaySetAside zova_display_set_aside();
/// Puts back what zova_display_set_aside() took, before any console or listener made since; those later consoles
/// are numbered after the ones put back.
void zova_display_put_back(DisplaySetAside aside);

}  // namespace zova
