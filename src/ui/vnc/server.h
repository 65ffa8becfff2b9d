// The records of the VNC server: a display (one server instance following one console) and a client connection,
// and what the server's files share. Everything runs in the main-loop thread under the big lock, except the
// encoders, which the worker runs on a private copy of a client; the locks that guard what both threads see are
// named at each field.

#pragma once

#include <glib.h>
#include <pixman.h>
#include <sys/time.h>
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/async/mutex.h"
#include "base/trace/trace.h"
#include "base/util/buffer.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/intrusive_list.h"
#include "base/util/notifier.h"
#include "host/audio/audio.h"
#include "schema/vnc.h"
#include "ui/clipboard.h"
#include "ui/console.h"
#include "ui/kbd_state.h"
#include "ui/keymaps.h"
#include "ui/pixel_format.h"
#include "ui/vnc/palette.h"

namespace zova {

ZOVA_TRACE_EVENT(vnc_auth_pass, "VNC client auth passed state=%p method=%d");
ZOVA_TRACE_EVENT(vnc_auth_fail, "VNC client auth failed state=%p method=%d message=%s reason=%s");
ZOVA_TRACE_EVENT(vnc_client_io_wrap, "VNC client I/O wrap state=%p ioc=%p type=%s");

struct ZIOChannel;
struct ZIOChannelSocket;
struct ZIONetListener;
struct ZCryptoTLSCreds;
struct ZCryptoTLSSession;
struct ZovaCursor;
struct LedWatcher;

inline constexpr int VNC_MAX_WIDTH = 2560;
inline constexpr int VNC_MAX_HEIGHT = 2048;
inline constexpr int VNC_DIRTY_PIXELS_PER_BIT = 16;
inline constexpr int VNC_DIRTY_BITS = VNC_MAX_WIDTH / VNC_DIRTY_PIXELS_PER_BIT;
inline constexpr int VNC_DIRTY_WORDS = (VNC_DIRTY_BITS + 63) / 64;
inline constexpr int VNC_STAT_RECT = 64;
inline constexpr int VNC_STAT_COLS = VNC_MAX_WIDTH / VNC_STAT_RECT;
inline constexpr int VNC_STAT_ROWS = VNC_MAX_HEIGHT / VNC_STAT_RECT;
inline constexpr uint64_t VNC_MAGIC = 0x05b3f069b3d204bbULL;
inline constexpr size_t VNC_THROTTLE_OUTPUT_LIMIT_SCALE = 5;
inline constexpr size_t VNC_MIN_THROTTLE = 1 << 20;
inline constexpr int VNC_REFRESH_INTERVAL_BASE = 30;
inline constexpr int VNC_REFRESH_INTERVAL_INC = 50;
inline constexpr int VNC_REFRESH_INTERVAL_MAX = 3000;

/// RFB security types and VeNCrypt sub-types.
enum VncAuth : int {
    VNC_AUTH_INVALID = 0,
    VNC_AUTH_NONE = 1,
    VNC_AUTH_VNC = 2,
    VNC_AUTH_RA2 = 5,
    VNC_AUTH_RA2NE = 6,
    VNC_AUTH_TIGHT = 16,
    VNC_AUTH_ULTRA = 17,
    VNC_AUTH_TLS = 18,
    VNC_AUTH_VENCRYPT = 19,
    VNC_AUTH_SASL = 20,
};
enum VncSubAuth : int {
    VNC_AUTH_VENCRYPT_PLAIN = 256,
    VNC_AUTH_VENCRYPT_TLSNONE = 257,
    VNC_AUTH_VENCRYPT_TLSVNC = 258,
    VNC_AUTH_VENCRYPT_TLSPLAIN = 259,
    VNC_AUTH_VENCRYPT_X509NONE = 260,
    VNC_AUTH_VENCRYPT_X509VNC = 261,
    VNC_AUTH_VENCRYPT_X509PLAIN = 262,
    VNC_AUTH_VENCRYPT_X509SASL = 263,
    VNC_AUTH_VENCRYPT_TLSSASL = 264,
};

/// Encodings and pseudo-encodings.
enum VncEncoding : int32_t {
    VNC_ENCODING_RAW = 0,
    VNC_ENCODING_HEXTILE = 5,
    VNC_ENCODING_ZLIB = 6,
    VNC_ENCODING_TIGHT = 7,
    VNC_ENCODING_ZRLE = 16,
    VNC_ENCODING_ZYWRLE = 17,
    VNC_ENCODING_COMPRESSLEVEL0 = -256,
    VNC_ENCODING_QUALITYLEVEL0 = -32,
    VNC_ENCODING_DESKTOPRESIZE = -223,
    VNC_ENCODING_RICH_CURSOR = -239,
    VNC_ENCODING_POINTER_TYPE_CHANGE = -257,
    VNC_ENCODING_EXT_KEY_EVENT = -258,
    VNC_ENCODING_AUDIO = -259,
    VNC_ENCODING_TIGHT_PNG = -260,
    VNC_ENCODING_LED_STATE = -261,
    VNC_ENCODING_DESKTOP_RESIZE_EXT = -308,
    VNC_ENCODING_XVP = -309,
    VNC_ENCODING_ALPHA_CURSOR = -314,
    VNC_ENCODING_WMVi = 0x574d5669,
    VNC_ENCODING_CLIPBOARD_EXT = -1063131698,
};

/// Bits of VncState::features.
enum VncFeature : int {
    VNC_FEATURE_RESIZE,
    VNC_FEATURE_RESIZE_EXT,
    VNC_FEATURE_HEXTILE,
    VNC_FEATURE_POINTER_TYPE_CHANGE,
    VNC_FEATURE_WMVI,
    VNC_FEATURE_TIGHT,
    VNC_FEATURE_ZLIB,
    VNC_FEATURE_RICH_CURSOR,
    VNC_FEATURE_ALPHA_CURSOR,
    VNC_FEATURE_TIGHT_PNG,
    VNC_FEATURE_ZRLE,
    VNC_FEATURE_ZYWRLE,
    VNC_FEATURE_LED_STATE,
    VNC_FEATURE_XVP,
    VNC_FEATURE_CLIPBOARD_EXT,
};

enum VncSharePolicy : int {
    VNC_SHARE_POLICY_IGNORE = 1,
    VNC_SHARE_POLICY_ALLOW_EXCLUSIVE = 2,
    VNC_SHARE_POLICY_FORCE_SHARED = 3,
};
enum VncShareMode : int {
    VNC_SHARE_MODE_NONE = 0,
    VNC_SHARE_MODE_CONNECTING = 1,
    VNC_SHARE_MODE_SHARED = 2,
    VNC_SHARE_MODE_EXCLUSIVE = 3,
    VNC_SHARE_MODE_DISCONNECTED = 4,
};
enum VncUpdateState : int { VNC_STATE_UPDATE_NONE = 0, VNC_STATE_UPDATE_INCREMENTAL = 1, VNC_STATE_UPDATE_FORCE = 2 };

/// One row of a dirty map: a bit for each 16 pixels.
using VncDirtyRow = std::array<uint64_t, VNC_DIRTY_WORDS>;
using VncDirtyMap = std::array<VncDirtyRow, VNC_MAX_HEIGHT>;

struct VncBlockStat {
    timeval times[10] = {};
    int idx = 0;
    double freq = 0;
    bool updated = false;
};

struct VncState;
struct VncDisplay;
struct VncJob;

/// The client's per-connection encoder states, each owned by the client and used by the worker on its copy.
struct VncZlibState {
    Buffer zlib;
    Buffer tmp;  ///< The client's output while the raw rows are collected.
    z_stream stream{};
    bool stream_created = false;
    int level = 0;
};

struct TightState {
    int type = VNC_ENCODING_TIGHT;
    uint8_t quality = 255;
    uint8_t compression = 9;
    bool pack24 = false;
    Buffer tight;
    Buffer tmp;
    Buffer zlib;
    Buffer gradient;
    Buffer jpeg;
    Buffer png;
    int levels[4] = {};
    z_stream stream[4] = {};
    bool stream_created[4] = {};
};

struct ZrleState {
    int type = VNC_ENCODING_ZRLE;
    Buffer fb;
    Buffer zrle;
    Buffer tmp;
    Buffer zlib;
    z_stream stream{};
    bool stream_created = false;
    PixelPalette palette;
};

/// The sample format a client asks its sound in; the format values are the audio layer's (0 unsigned 8-bit to
/// 5 signed 32-bit).
struct VncAudioSettings {
    uint32_t freq = 44100;
    uint8_t nchannels = 2;
    int fmt = 3;  ///< Signed 16-bit.
    int endianness = 0;
};

/// The background and foreground colours that the tiles of a rectangle sent so far leave in force, if any.
struct VncHextileColours {
    std::optional<uint32_t> bg, fg;
};
using VncHextileTileFn = void (*)(VncState* vs, int x, int y, int w, int h, VncHextileColours& last);
using VncPixelWriter = void (*)(VncState* vs, const void* pixels, int size);
using VncReadEvent = size_t (*)(VncState* vs, uint8_t* data, size_t len);

struct VncState {
    uint64_t magic = 0;
    ZIOChannelSocket* sioc = nullptr;  ///< Referenced, for the addresses.
    ZIOChannel* ioc = nullptr;         ///< Referenced; the TLS or WebSocket channel once wrapped. Null in a copy.
    unsigned ioc_tag = 0;
    bool disconnecting = false;

    VncDirtyMap dirty{};
    uint8_t (*lossy_rect)[VNC_STAT_COLS] = nullptr;  ///< VNC_STAT_ROWS rows.

    VncDisplay* vd = nullptr;
    VncUpdateState update = VNC_STATE_UPDATE_NONE;
    VncUpdateState job_update = VNC_STATE_UPDATE_NONE;  ///< Under output_mutex.
    int has_dirty = 0;
    uint32_t features = 0;
    int absolute = -1;
    int last_x = -1, last_y = -1;
    uint32_t last_bmask = 0;
    int client_width = 0, client_height = 0;
    VncShareMode share_mode = VNC_SHARE_MODE_NONE;
    int32_t vnc_encoding = 0;

    int major = 0, minor = 0;
    int auth = VNC_AUTH_INVALID;
    int subauth = VNC_AUTH_INVALID;
    uint8_t challenge[16] = {};
    ZCryptoTLSSession* tls = nullptr;
    bool websocket = false;
    VncClientInfo* info = nullptr;

    size_t force_update_offset = 0;
    size_t throttle_output_offset = 0;
    Buffer output;
    Buffer input;

    PixelFormat client_pf;
    CaptureVoiceOut* audio_cap = nullptr;  ///< The audio layer's capture, while streaming.
    VncAudioSettings as;
    pixman_format_code_t client_format = pixman_format_code_t(0);
    bool client_be = false;
    VncPixelWriter write_pixels = nullptr;

    VncReadEvent read_handler = nullptr;
    size_t read_handler_expect = 0;
    bool abort = false;  ///< Under output_mutex.
    /// The compression and quality levels of the client's last SetEncodings, under output_mutex. A job takes them
    /// into the tight state when it begins, so that the levels never change while the worker encodes.
    uint8_t asked_compression = 9;
    uint8_t asked_quality = 255;
    ZovaMutex output_mutex;
    BottomHalfPtr bh;
    Buffer jobs_buffer;  ///< Finished worker output, under output_mutex.

    TightState* tight = nullptr;
    VncZlibState* zlib = nullptr;
    VncHextileTileFn hextile_send_tile = nullptr;
    ZrleState* zrle = nullptr;
    int32_t* zywrle_buf = nullptr;  ///< 64 x 64 words.

    Notifier mouse_mode_notifier;
    bool mouse_mode_watched = false;
    ZovaClipboardPeer cbpeer;
    bool cbpeer_registered = false;
    ZovaClipboardInfo* cbinfo = nullptr;
    uint32_t cbpending = 0;

    ListLink next;
};

struct VncDisplay {
    IntrusiveList<VncState, &VncState::next> clients;
    int num_connecting = 0, num_shared = 0, num_exclusive = 0;
    int connections_limit = 32;
    VncSharePolicy share_policy = VNC_SHARE_POLICY_ALLOW_EXCLUSIVE;
    ZIONetListener* listener = nullptr;
    ZIONetListener* wslistener = nullptr;
    DisplaySurface* ds = nullptr;
    DisplayChangeListener dcl;
    KbdLayout* kbd_layout = nullptr;
    AudioState* audio_state = nullptr;  ///< Whose playing the clients hear; null takes the default one.
    bool lock_key_sync = true;
    LedWatcher* led = nullptr;
    uint8_t ledstate = 0;
    ZKbdState* kbd = nullptr;
    ZovaMutex mutex;  ///< Guards the server surface, the guest dirty map and the statistics.

    ZovaCursor* cursor = nullptr;
    std::vector<uint8_t> cursor_mask;  ///< The cursor's mask, a bit a pixel, padded to whole bytes a row.

    struct {
        VncDirtyMap dirty{};
        timeval last_freq_check = {};
        VncBlockStat blockstats[VNC_STAT_ROWS][VNC_STAT_COLS];
        pixman_image_t* fb = nullptr;
        pixman_format_code_t format = pixman_format_code_t(0);
    } guest;
    struct {
        pixman_image_t* fb = nullptr;
    } server;
    int true_width = 0;

    std::string id;
    ListLink next;
    std::string password;
    bool has_password = false;
    time_t expires = 0;
    int auth = VNC_AUTH_INVALID;
    int subauth = VNC_AUTH_INVALID;
    int ws_auth = VNC_AUTH_INVALID;
    int ws_subauth = VNC_AUTH_INVALID;
    bool lossy = false;
    bool non_adaptive = false;
    bool power_control = false;
    ZCryptoTLSCreds* tlscreds = nullptr;
    std::string tlsauthz;
    bool has_tlsauthz = false;
};

inline bool vnc_has_feature(const VncState* vs, int feature) { return vs->features & (1u << feature); }
inline void vnc_set_feature(VncState* vs, int feature) { vs->features |= 1u << feature; }

// The displays, in creation order.
IntrusiveList<VncDisplay, &VncDisplay::next>& vnc_display_list();
VncDisplay* vnc_display_find(const char* id);

// Client life and byte I/O (server.cpp).
void vnc_client_new(VncDisplay* vd, ZIOChannelSocket* sioc, bool skipauth, bool websocket);
void vnc_client_disconnect_begin(VncState* vs);
void vnc_client_disconnect_complete(VncState* vs);
void vnc_client_fail(VncState* vs);
int vnc_client_io(ZIOChannel* ioc, GIOCondition condition, VncState* vs);
void vnc_client_set_io_watch(VncState* vs, GIOCondition condition);
void vnc_client_remove_watch(VncState* vs);
void vnc_client_expect(VncState* vs, VncReadEvent handler, size_t expecting);
void vnc_client_flush(VncState* vs);
size_t vnc_client_io_result(VncState* vs, ssize_t ret, const Error* err);
void vnc_client_set_share_mode(VncState* vs, VncShareMode mode);
inline void vnc_check_magic(const VncState* vs) { assert(vs->magic == VNC_MAGIC); }

void vnc_write(VncState* vs, const void* data, size_t len);
void vnc_write_u32(VncState* vs, uint32_t value);
void vnc_write_s32(VncState* vs, int32_t value);
void vnc_write_u16(VncState* vs, uint16_t value);
void vnc_write_u8(VncState* vs, uint8_t value);
inline uint32_t vnc_read_u32(const uint8_t* data, size_t offset) { return load_be<uint32_t>(data + offset); }
inline uint16_t vnc_read_u16(const uint8_t* data, size_t offset) { return load_be<uint16_t>(data + offset); }
inline int32_t vnc_read_s32(const uint8_t* data, size_t offset) { return load_be<int32_t>(data + offset); }
void vnc_write_rect_header(VncState* vs, int x, int y, int w, int h, int32_t encoding);

// Pixels (server.cpp).
void vnc_pixel_convert(VncState* vs, uint8_t* buf, uint32_t v);
void vnc_write_pixels_direct(VncState* vs, const void* pixels, int size);
void vnc_write_pixels_convert(VncState* vs, const void* pixels, int size);
void vnc_client_choose_pixel_writer(VncState* vs);
void vnc_send_server_pixel_format(VncState* vs);
void vnc_set_pixel_format(VncState* vs, int bits_per_pixel, int big_endian_flag, int true_color_flag, int red_max,
                          int green_max, int blue_max, int red_shift, int green_shift, int blue_shift);
void vnc_set_encodings(VncState* vs, const int32_t* encodings, size_t n_encodings);
int vnc_server_fb_stride(VncDisplay* vd);
void* vnc_server_fb_pixel_ptr(VncDisplay* vd, int x, int y);
int vnc_width(VncDisplay* vd);
int vnc_height(VncDisplay* vd);
int vnc_encode_rect(VncState* vs, int x, int y, int w, int h);
int vnc_raw_encode_rect(VncState* vs, int x, int y, int w, int h);

// The handshake and the client messages (session.cpp).
void vnc_client_start_handshake(VncState* vs);
void vnc_expect_client_init(VncState* vs);
void vnc_desktop_resize(VncState* vs);
void vnc_client_send_ext_desktop_size(VncState* vs, int status);
int vnc_client_send_cursor(VncState* vs);
void vnc_display_cursor_image(DisplayChangeListener* dcl, ZovaCursor* cursor);
void vnc_client_send_xvp(VncState* vs, uint8_t code);

// Authentication (auth.cpp).
int vnc_display_setup_auth(int* auth, int* subauth, ZCryptoTLSCreds* tlscreds, bool password, bool websocket,
                           Error** errp);
void vnc_vncauth_send_challenge(VncState* vs);
void vnc_vencrypt_start(VncState* vs);
void vnc_auth_reject_client(VncState* vs);
/// Puts `password` in the display's place, wiping the one it held first so that nothing of it reaches freed memory.
void vnc_display_replace_password(VncDisplay* vd, std::string_view password);
const char* vnc_auth_label(int auth, int subauth);

// WebSocket transport (websocket.cpp).
int vnc_ws_start_tls(ZIOChannel* ioc, GIOCondition condition, VncState* vs);
int vnc_ws_start_handshake(ZIOChannel* ioc, GIOCondition condition, VncState* vs);

// Keyboard and pointer (input.cpp).
void vnc_key_from_keysym(VncState* vs, bool down, uint32_t sym);
void vnc_key_from_ext(VncState* vs, bool down, uint32_t sym, uint16_t keycode);
void vnc_pointer_event(VncState* vs, uint32_t button_mask, int x, int y);
void vnc_guest_leds_changed(VncDisplay* vd, int ledstate);
void vnc_client_send_led_state(VncState* vs);
void vnc_client_mouse_mode_changed(Notifier* notifier, void* data);

// Update scheduling (update.cpp).
/// The display whose listener `dcl` is.
inline VncDisplay* vnc_display_of(DisplayChangeListener* dcl) {
    return reinterpret_cast<VncDisplay*>(reinterpret_cast<char*>(dcl) - offsetof(VncDisplay, dcl));
}
void vnc_dirty_map_mark_area(VncDirtyMap* dirty, VncDisplay* vd, int x, int y, int w, int h);
void vnc_server_surface_rebuild(VncDisplay* vd);
void vnc_client_update_throttle(VncState* vs);
void vnc_framebuffer_update_request(VncState* vs, bool incremental, int x, int y, int w, int h);
void vnc_display_gfx_update(DisplayChangeListener* dcl, int x, int y, int w, int h);
void vnc_display_surface_switch(DisplayChangeListener* dcl, DisplaySurface* surface);
void vnc_display_refresh(DisplayChangeListener* dcl);
void vnc_lossy_mark_rect(VncState* vs, int x, int y, int w, int h);
double vnc_update_rate_of_rect(VncState* vs, int x, int y, int w, int h);

// Monitor hooks (monitor.cpp).
VncClientInfo* vnc_client_info_new(VncState* vs);
void vnc_client_emit_event(VncState* vs, int kind);
enum { VNC_EVENT_CONNECTED, VNC_EVENT_INITIALIZED, VNC_EVENT_DISCONNECTED };

// Audio extension (audio.cpp). The audio layer calls the first three.
void audio_capture_notify(VncState* vs, int notification);
void audio_capture(VncState* vs, const void* buf, int size);
void vnc_audio_capture_release(void* opaque);
void vnc_audio_enable(VncState* vs);
void vnc_audio_disable(VncState* vs);
/// False for a format the extension does not allow.
bool vnc_audio_set_format(VncState* vs, int fmt, int channels, uint32_t freq);

// Clipboard extension (clipboard.cpp).
void vnc_clipboard_announce_caps(VncState* vs);
void vnc_clipboard_client_text(VncState* vs, size_t len, const uint8_t* text);
void vnc_clipboard_client_ext_msg(VncState* vs, int32_t len, uint32_t flags, const uint8_t* data);

// Encoders.
void vnc_hextile_select_variant(VncState* vs, bool generic);
int vnc_hextile_encode_rect(VncState* vs, int x, int y, int w, int h);
int vnc_zlib_encode_rect(VncState* vs, int x, int y, int w, int h);
void vnc_zlib_release(VncState* vs);
voidpf vnc_zlib_zalloc(voidpf opaque, uInt items, uInt size);
void vnc_zlib_zfree(voidpf opaque, voidpf address);
int vnc_tight_encode_rect(VncState* vs, int x, int y, int w, int h);
int vnc_tight_png_encode_rect(VncState* vs, int x, int y, int w, int h);
void vnc_tight_release(VncState* vs);
int vnc_zrle_encode_rect(VncState* vs, int x, int y, int w, int h);
int vnc_zywrle_encode_rect(VncState* vs, int x, int y, int w, int h);
void vnc_zrle_release(VncState* vs);
void zywrle_transform(void* tile, int bytes_per_pixel, bool big_endian, int width_bits, int w, int h, int level,
                      int32_t* buf);

// The worker (jobs.cpp).
void vnc_worker_ensure_started();
VncJob* vnc_job_new(VncState* vs);
int vnc_job_add_rect(VncJob* job, int x, int y, int w, int h);
void vnc_job_submit(VncJob* job);
void vnc_jobs_bh(VncState* vs);
void vnc_client_take_worker_output(VncState* vs);
void vnc_client_wait_jobs(VncState* vs);

/// A point where a test can hold the worker. It does nothing unless a test sets it.
struct VncWorkerTestHooks {
    /// A job of `vs` has begun, with the encoder levels it is encoded at, and its rectangles are next.
    void (*job_started)(VncState* vs) = [](VncState*) {};
};
extern VncWorkerTestHooks vnc_worker_test_hooks;

}  // namespace zova
