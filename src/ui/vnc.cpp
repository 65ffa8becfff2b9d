// The VNC server: listeners, the RFB handshake with "none" and VNC authentication (where the cipher layer
// has DES), the client messages, and framebuffer updates of the changed area in raw encoding.

#include "ui/vnc.h"

#include <glib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/async/sockets.h"
#include "base/options/command_line.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/util/random.h"
#include "base/util/strings.h"
#include "base/zapi/enum.h"
#include "host/crypto/cipher.h"
#include "host/io/channel_socket.h"
#include "host/io/net_listener.h"
#include "schema/vnc.h"
#include "ui/console.h"
#include "ui/input.h"

namespace zova {

ZOVA_TRACE_EVENT(vnc_client_connect, "VNC client connect state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_client_disconnect_finish, "VNC client disconnect finish state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_auth_fail, "VNC client auth failed state=%p method=%d message=%s reason=%s");
ZOVA_TRACE_EVENT(vnc_auth_pass, "VNC client auth passed state=%p method=%d");

namespace {

constexpr int VNC_AUTH_NONE = 1;
constexpr int VNC_AUTH_VNC = 2;
constexpr size_t VNC_AUTH_CHALLENGE_SIZE = 16;
constexpr uint16_t VNC_PORT_BASE = 5900;
// A client that sends more than this without it being consumed is dropped, not buffered without end.
constexpr size_t VNC_INPUT_LIMIT = 1 << 20;
constexpr size_t VNC_OUTPUT_LIMIT = 64 << 20;

enum class Phase { Version, SecurityType, AuthResponse, ClientInit, Messages };

struct ClientFormat {
    int bytes_per_pixel = 4;
    bool big_endian = false;
    int rmax = 255, gmax = 255, bmax = 255;
    int rshift = 16, gshift = 8, bshift = 0;
};

struct VncDisplay;

struct VncState {
    VncDisplay* vd = nullptr;
    ZIOChannelSocket* sioc = nullptr;
    guint in_watch = 0;
    guint out_watch = 0;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    Phase phase = Phase::Version;
    int minor = 8;
    std::array<uint8_t, VNC_AUTH_CHALLENGE_SIZE> challenge{};
    ClientFormat pf;
    bool update_requested = false;
    int req_x = 0, req_y = 0, req_w = 0, req_h = 0;
    bool force_update = false;
    bool has_resize = false;
    int last_buttons = 0;
    bool closing = false;
    int encoding = 0;  // the client's preferred one that this server speaks
    int compression = 9;
    z_stream zlib_stream{};
    bool zlib_started = false;
    int zlib_level = 0;
    ~VncState();
};

void vnc_zlib_release(VncState* vs) {
    if (vs->zlib_started) {
        deflateEnd(&vs->zlib_stream);
        vs->zlib_started = false;
    }
}

VncState::~VncState() { vnc_zlib_release(this); }

struct VncDisplay {
    DisplayChangeListener dcl;
    std::string id;
    std::string display_text;
    int auth = VNC_AUTH_NONE;
    std::string password;
    int64_t expires = INT64_MAX;
    ZIONetListener* listener = nullptr;
    DisplaySurface* surface = nullptr;
    // The area changed since each client's last update, as a bounding box over all clients.
    std::vector<std::unique_ptr<VncState>> clients;
    int dirty_x0 = 0, dirty_y0 = 0, dirty_x1 = 0, dirty_y1 = 0;
    bool dirty = false;
};

std::vector<std::unique_ptr<VncDisplay>>& vnc_displays() {
    static NeverDestroyed<std::vector<std::unique_ptr<VncDisplay>>> displays;
    return *displays;
}

std::vector<std::string>& vnc_options() {
    static NeverDestroyed<std::vector<std::string>> options;
    return *options;
}

VncDisplay* vd_of(DisplayChangeListener* dcl) {
    return reinterpret_cast<VncDisplay*>(reinterpret_cast<char*>(dcl) - offsetof(VncDisplay, dcl));
}

void vnc_write_u8(VncState* vs, uint8_t v) { vs->output.push_back(v); }
void vnc_write_u16(VncState* vs, uint16_t v) {
    vnc_write_u8(vs, uint8_t(v >> 8));
    vnc_write_u8(vs, uint8_t(v));
}
void vnc_write_u32(VncState* vs, uint32_t v) {
    vnc_write_u16(vs, uint16_t(v >> 16));
    vnc_write_u16(vs, uint16_t(v));
}
void vnc_write(VncState* vs, const void* data, size_t len) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    vs->output.insert(vs->output.end(), bytes, bytes + len);
}

uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get_u32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void vnc_disconnect(VncState* vs);
void vnc_flush(VncState* vs);

gboolean vnc_client_writable(ZIOChannel*, GIOCondition, gpointer opaque) {
    auto* vs = static_cast<VncState*>(opaque);
    vs->out_watch = 0;
    vnc_flush(vs);
    return G_SOURCE_REMOVE;
}

void vnc_flush(VncState* vs) {
    while (!vs->output.empty() && !vs->closing) {
        const ssize_t n = zio_channel_write(vs->sioc, vs->output.data(), vs->output.size(), nullptr);
        if (n == ZIO_CHANNEL_ERR_BLOCK) {
            if (!vs->out_watch) {
                vs->out_watch = zio_channel_add_watch(vs->sioc, G_IO_OUT, vnc_client_writable, vs, nullptr);
            }
            return;
        }
        if (n < 0) {
            vnc_disconnect(vs);
            return;
        }
        vs->output.erase(vs->output.begin(), vs->output.begin() + n);
    }
}

void vnc_write_pixel(VncState* vs, uint32_t rgb) {
    const ClientFormat& pf = vs->pf;
    const uint32_t r = ((rgb >> 16) & 0xff) * uint32_t(pf.rmax) / 255;
    const uint32_t g = ((rgb >> 8) & 0xff) * uint32_t(pf.gmax) / 255;
    const uint32_t b = (rgb & 0xff) * uint32_t(pf.bmax) / 255;
    const uint32_t v = r << pf.rshift | g << pf.gshift | b << pf.bshift;
    for (int i = 0; i < pf.bytes_per_pixel; i++) {
        const int shift = pf.big_endian ? 8 * (pf.bytes_per_pixel - 1 - i) : 8 * i;
        vnc_write_u8(vs, uint8_t(v >> shift));
    }
}

void vnc_raw_encode_rect(VncState* vs, int x, int y, int w, int h) {
    DisplaySurface* s = vs->vd->surface;
    vnc_write_u16(vs, uint16_t(x));
    vnc_write_u16(vs, uint16_t(y));
    vnc_write_u16(vs, uint16_t(w));
    vnc_write_u16(vs, uint16_t(h));
    vnc_write_u32(vs, 0);  // raw
    pixman_image_t* line = zova_pixman_linebuf_create(PIXMAN_x8r8g8b8, w);
    const auto* px = pixman_image_get_data(line);
    for (int row = y; row < y + h; row++) {
        zova_pixman_linebuf_fill(line, s->image, w, x, row);
        for (int col = 0; col < w; col++) {
            vnc_write_pixel(vs, px[col]);
        }
    }
    zova_pixman_drop_image(line);
}

void vnc_write_rect_header(VncState* vs, int x, int y, int w, int h, int32_t encoding) {
    vnc_write_u16(vs, uint16_t(x));
    vnc_write_u16(vs, uint16_t(y));
    vnc_write_u16(vs, uint16_t(w));
    vnc_write_u16(vs, uint16_t(h));
    vnc_write_u32(vs, uint32_t(encoding));
}

uint32_t vnc_server_pixel(VncState* vs, int x, int y) {
    DisplaySurface* s = vs->vd->surface;
    const auto* row = reinterpret_cast<const uint8_t*>(surface_data(s)) + size_t(y) * size_t(surface_stride(s));
    return reinterpret_cast<const uint32_t*>(row)[x];
}

struct HextileMemory {
    uint32_t last_bg = 0, last_fg = 0;
    bool has_bg = false, has_fg = false;
};

void vnc_hextile_tile(VncState* vs, int x, int y, int w, int h, HextileMemory* m) {
    // Colour census, stopped at the end of the row where a third colour shows.
    uint32_t bg = vnc_server_pixel(vs, x, y), fg = 0;
    int n_colors = 1, bg_count = 1, fg_count = 0;
    for (int j = 0; j < h && n_colors < 3; j++) {
        for (int i = 0; i < w; i++) {
            if (j == 0 && i == 0) {
                continue;
            }
            const uint32_t p = vnc_server_pixel(vs, x + i, y + j);
            if (n_colors == 1) {
                if (p != bg) {
                    fg = p;
                    n_colors = 2;
                } else {
                    bg_count++;
                }
            } else if (n_colors == 2) {
                if (p == bg) {
                    bg_count++;
                } else if (p == fg) {
                    fg_count++;
                } else {
                    n_colors = 3;
                }
            }
        }
    }
    if (n_colors >= 2 && fg_count > bg_count) {
        std::swap(bg, fg);
    }
    uint8_t flags = 0;
    if (!m->has_bg || m->last_bg != bg) {
        flags |= 2;
        m->has_bg = true;
        m->last_bg = bg;
    }
    if (n_colors < 3 && (!m->has_fg || m->last_fg != fg)) {
        flags |= 4;
        m->has_fg = true;
        m->last_fg = fg;
    }
    struct Run {
        uint32_t colour;
        uint8_t xy, wh;
    };
    std::vector<Run> runs;
    if (n_colors == 2) {
        flags |= 8;
        for (int j = 0; j < h; j++) {
            for (int i = 0; i < w;) {
                if (vnc_server_pixel(vs, x + i, y + j) != fg) {
                    i++;
                    continue;
                }
                int end = i;
                while (end < w && vnc_server_pixel(vs, x + end, y + j) == fg) {
                    end++;
                }
                runs.push_back({fg, uint8_t(i << 4 | (j & 15)), uint8_t((end - i - 1) << 4)});
                i = end;
            }
        }
    } else if (n_colors == 3) {
        flags |= 8 | 16;
        for (int j = 0; j < h; j++) {
            for (int i = 0; i < w;) {
                const uint32_t p = vnc_server_pixel(vs, x + i, y + j);
                if (p == bg) {
                    i++;
                    continue;
                }
                int end = i;
                while (end < w && vnc_server_pixel(vs, x + end, y + j) == p) {
                    end++;
                }
                runs.push_back({p, uint8_t(i << 4 | (j & 15)), uint8_t((end - i - 1) << 4)});
                i = end;
            }
        }
        m->has_fg = false;
        if (runs.size() * size_t(vs->pf.bytes_per_pixel + 2) > size_t(w) * size_t(h) * 4) {
            flags = 1;
            m->has_bg = false;
        }
    }
    vnc_write_u8(vs, flags);
    if (flags == 1) {
        for (int j = 0; j < h; j++) {
            for (int i = 0; i < w; i++) {
                vnc_write_pixel(vs, vnc_server_pixel(vs, x + i, y + j));
            }
        }
        return;
    }
    if (flags & 2) {
        vnc_write_pixel(vs, bg);
    }
    if (flags & 4) {
        vnc_write_pixel(vs, fg);
    }
    if (!runs.empty()) {
        vnc_write_u8(vs, uint8_t(runs.size()));
        for (const Run& run : runs) {
            if (flags & 16) {
                vnc_write_pixel(vs, run.colour);
            }
            vnc_write_u8(vs, run.xy);
            vnc_write_u8(vs, run.wh);
        }
    }
}

void vnc_hextile_encode_rect(VncState* vs, int x, int y, int w, int h) {
    vnc_write_rect_header(vs, x, y, w, h, 5);
    HextileMemory memory;
    for (int j = y; j < y + h; j += 16) {
        for (int i = x; i < x + w; i += 16) {
            vnc_hextile_tile(vs, i, j, std::min(16, x + w - i), std::min(16, y + h - j), &memory);
        }
    }
}

voidpf vnc_zlib_zalloc(voidpf, uInt items, uInt size) {
    const uint32_t bytes = (uint32_t(items) * uint32_t(size) + 15) & ~uint32_t{15};
    return g_malloc0(bytes);
}

void vnc_zlib_zfree(voidpf, voidpf block) { g_free(block); }

void vnc_zlib_encode_rect(VncState* vs, int x, int y, int w, int h) {
    vnc_write_rect_header(vs, x, y, w, h, 6);
    // The raw rows are collected apart, then compressed into the output.
    std::vector<uint8_t> saved = std::move(vs->output);
    vs->output.clear();
    for (int j = y; j < y + h; j++) {
        for (int i = x; i < x + w; i++) {
            vnc_write_pixel(vs, vnc_server_pixel(vs, i, j));
        }
    }
    std::vector<uint8_t> raw = std::move(vs->output);
    vs->output = std::move(saved);
    z_stream* zs = &vs->zlib_stream;
    if (!vs->zlib_started) {
        zs->zalloc = vnc_zlib_zalloc;
        zs->zfree = vnc_zlib_zfree;
        if (deflateInit2(zs, vs->compression, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            fprintf(stderr, "VNC: error initializing zlib\n");
            vnc_write_u32(vs, 0);
            return;
        }
        vs->zlib_started = true;
        vs->zlib_level = vs->compression;
    }
    if (vs->zlib_level != vs->compression && deflateParams(zs, vs->compression, Z_DEFAULT_STRATEGY) == Z_OK) {
        vs->zlib_level = vs->compression;
    }
    const size_t length_at = vs->output.size();
    vnc_write_u32(vs, 0);
    // Room enough for one sync-flushed block; deflate is called again while it leaves output pending.
    zs->next_in = raw.data();
    zs->avail_in = uInt(raw.size());
    zs->data_type = Z_BINARY;
    size_t produced = 0;
    do {
        const size_t room = raw.size() + 64;
        const size_t at = vs->output.size();
        vs->output.resize(at + room);
        zs->next_out = vs->output.data() + at;
        zs->avail_out = uInt(room);
        if (deflate(zs, Z_SYNC_FLUSH) != Z_OK) {
            fprintf(stderr, "VNC: error during zlib compression\n");
            vs->output.resize(at);
            break;
        }
        produced += room - zs->avail_out;
        vs->output.resize(at + room - zs->avail_out);
    } while (zs->avail_out == 0);
    for (int i = 0; i < 4; i++) {
        vs->output[length_at + size_t(i)] = uint8_t(produced >> (24 - 8 * i));
    }
}

void vnc_encode_rect(VncState* vs, int x, int y, int w, int h) {
    switch (vs->encoding) {
    case 5: vnc_hextile_encode_rect(vs, x, y, w, h); break;
    case 6: vnc_zlib_encode_rect(vs, x, y, w, h); break;
    default: vnc_raw_encode_rect(vs, x, y, w, h); break;
    }
}

void vnc_send_update(VncState* vs) {
    VncDisplay* vd = vs->vd;
    if (!vs->update_requested || !vd->surface || vs->output.size() > VNC_OUTPUT_LIMIT) {
        return;
    }
    const int width = surface_width(vd->surface), height = surface_height(vd->surface);
    int x0 = 0, y0 = 0, x1 = width, y1 = height;
    if (!vs->force_update) {
        if (!vd->dirty) {
            return;
        }
        x0 = vd->dirty_x0, y0 = vd->dirty_y0, x1 = vd->dirty_x1, y1 = vd->dirty_y1;
    }
    // Only the part of the change that the client asked for.
    x0 = std::clamp(std::max(x0, vs->req_x), 0, width), x1 = std::clamp(std::min(x1, vs->req_x + vs->req_w), 0, width);
    y0 = std::clamp(std::max(y0, vs->req_y), 0, height),
    y1 = std::clamp(std::min(y1, vs->req_y + vs->req_h), 0, height);
    if (x1 <= x0 || y1 <= y0) {
        if (vs->force_update) {
            x0 = y0 = 0, x1 = y1 = 0;
        } else {
            return;
        }
    }
    vs->update_requested = false;
    vs->force_update = false;
    vnc_write_u8(vs, 0);
    vnc_write_u8(vs, 0);
    vnc_write_u16(vs, 1);
    vnc_encode_rect(vs, x0, y0, x1 - x0, y1 - y0);
    vnc_flush(vs);
}

void vnc_send_auth_result(VncState* vs, bool ok, const char* reason) {
    vnc_write_u32(vs, ok ? 0 : 1);
    if (!ok && vs->minor >= 8) {
        vnc_write_u32(vs, uint32_t(strlen(reason)));
        vnc_write(vs, reason, strlen(reason));
    }
}

void vnc_auth_reject_client(VncState* vs) {
    vnc_send_auth_result(vs, false, "Authentication failed");
    vnc_flush(vs);
    vnc_disconnect(vs);
}

void vnc_vncauth_send_challenge(VncState* vs) {
    LocalError err;
    if (zcrypto_random_bytes(vs->challenge, err.out()) < 0) {
        trace_vnc_auth_fail(static_cast<void*>(vs), VNC_AUTH_VNC, "cannot get random bytes", err.message());
        vnc_auth_reject_client(vs);
        return;
    }
    vnc_write(vs, vs->challenge.data(), vs->challenge.size());
    vs->phase = Phase::AuthResponse;
}

void vnc_start_auth(VncState* vs) {
    if (vs->vd->auth == VNC_AUTH_NONE) {
        trace_vnc_auth_pass(static_cast<void*>(vs), VNC_AUTH_NONE);
        if (vs->minor >= 8) {
            vnc_send_auth_result(vs, true, nullptr);
        }
        vs->phase = Phase::ClientInit;
        return;
    }
    vnc_vncauth_send_challenge(vs);
}

bool vnc_vncauth_check_response(VncState* vs, const uint8_t* response) {
    const std::string& password = vs->vd->password;
    if (password.empty()) {
        trace_vnc_auth_fail(static_cast<void*>(vs), VNC_AUTH_VNC, "password is not set", "");
        return false;
    }
    if (vs->vd->expires < int64_t(time(nullptr))) {
        trace_vnc_auth_fail(static_cast<void*>(vs), VNC_AUTH_VNC, "password is expired", "");
        return false;
    }
    // The protocol takes the password as a DES key with the bits of each byte reversed.
    uint8_t key[8] = {};
    for (size_t i = 0; i < 8 && i < password.size(); i++) {
        uint8_t b = uint8_t(password[i]), r = 0;
        for (int bit = 0; bit < 8; bit++) {
            r = uint8_t(r | ((b >> bit) & 1) << (7 - bit));
        }
        key[i] = r;
    }
    LocalError err;
    std::unique_ptr<ZCryptoCipher, decltype(&zcrypto_cipher_free)> cipher{
        zcrypto_cipher_new(ZCRYPTO_CIPHER_ALG_DES, ZCRYPTO_CIPHER_MODE_ECB, key, sizeof(key), err.out()),
        zcrypto_cipher_free};
    zcrypto_memzero(key, sizeof(key));
    if (!cipher) {
        trace_vnc_auth_fail(static_cast<void*>(vs), VNC_AUTH_VNC, "cannot create cipher", err.message());
        return false;
    }
    uint8_t expected[VNC_AUTH_CHALLENGE_SIZE];
    if (zcrypto_cipher_encrypt(cipher.get(), vs->challenge.data(), expected, sizeof(expected), err.out()) < 0) {
        trace_vnc_auth_fail(static_cast<void*>(vs), VNC_AUTH_VNC, "cannot encrypt challenge response", err.message());
        return false;
    }
    // Compare the whole response whatever it holds, so that timing tells nothing.
    uint8_t diff = 0;
    for (size_t i = 0; i < sizeof(expected); i++) {
        diff = uint8_t(diff | (expected[i] ^ response[i]));
    }
    if (diff != 0) {
        trace_vnc_auth_fail(static_cast<void*>(vs), VNC_AUTH_VNC, "mis-matched challenge response", "");
    }
    return diff == 0;
}

void vnc_send_server_init(VncState* vs) {
    VncDisplay* vd = vs->vd;
    const int width = vd->surface ? surface_width(vd->surface) : 640;
    const int height = vd->surface ? surface_height(vd->surface) : 480;
    vnc_write_u16(vs, uint16_t(width));
    vnc_write_u16(vs, uint16_t(height));
    // The server's format: 32-bit little-endian true colour, 8 bits a channel.
    const uint8_t format[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    vnc_write(vs, format, sizeof(format));
    const std::string name =
        vd->id.empty() || vd->id == "default" ? "ZOVA" : string_printf("ZOVA (%s)", vd->id.c_str());
    vnc_write_u32(vs, uint32_t(name.size()));
    vnc_write(vs, name.data(), name.size());
}

void vnc_set_pixel_format(VncState* vs, const uint8_t* msg) {
    const int bpp = msg[4];
    const bool true_colour = msg[7];
    if (!true_colour || (bpp != 8 && bpp != 16 && bpp != 32)) {
        // A palette or an odd depth is something this server does not speak.
        vnc_disconnect(vs);
        return;
    }
    ClientFormat pf;
    pf.bytes_per_pixel = bpp / 8;
    pf.big_endian = msg[6];
    pf.rmax = get_u16(msg + 8), pf.gmax = get_u16(msg + 10), pf.bmax = get_u16(msg + 12);
    pf.rshift = msg[14], pf.gshift = msg[15], pf.bshift = msg[16];
    if (pf.rshift > 31 || pf.gshift > 31 || pf.bshift > 31) {
        vnc_disconnect(vs);
        return;
    }
    vs->pf = pf;
    vs->force_update = true;
}

// Keysyms of the keys that a client sends, to zcodes.
struct KeysymEntry {
    uint32_t keysym;
    ZKeyCode zcode;
};

constexpr KeysymEntry keysym_table[] = {
    {0xff08, Z_KEY_CODE_BACKSPACE},    {0xff09, Z_KEY_CODE_TAB},           {0xff0d, Z_KEY_CODE_RET},
    {0xff1b, Z_KEY_CODE_ESC},          {0xff50, Z_KEY_CODE_HOME},          {0xff51, Z_KEY_CODE_LEFT},
    {0xff52, Z_KEY_CODE_UP},           {0xff53, Z_KEY_CODE_RIGHT},         {0xff54, Z_KEY_CODE_DOWN},
    {0xff55, Z_KEY_CODE_PGUP},         {0xff56, Z_KEY_CODE_PGDN},          {0xff57, Z_KEY_CODE_END},
    {0xff63, Z_KEY_CODE_INSERT},       {0xffff, Z_KEY_CODE_DELETE},        {0xffe1, Z_KEY_CODE_SHIFT},
    {0xffe2, Z_KEY_CODE_SHIFT_R},      {0xffe3, Z_KEY_CODE_CTRL},          {0xffe4, Z_KEY_CODE_CTRL_R},
    {0xffe9, Z_KEY_CODE_ALT},          {0xffea, Z_KEY_CODE_ALT_R},         {0xffe5, Z_KEY_CODE_CAPS_LOCK},
    {0x0020, Z_KEY_CODE_SPC},          {0x002d, Z_KEY_CODE_MINUS},         {0x003d, Z_KEY_CODE_EQUAL},
    {0x005b, Z_KEY_CODE_BRACKET_LEFT}, {0x005d, Z_KEY_CODE_BRACKET_RIGHT}, {0x003b, Z_KEY_CODE_SEMICOLON},
    {0x0027, Z_KEY_CODE_APOSTROPHE},   {0x0060, Z_KEY_CODE_GRAVE_ACCENT},  {0x005c, Z_KEY_CODE_BACKSLASH},
    {0x002c, Z_KEY_CODE_COMMA},        {0x002e, Z_KEY_CODE_DOT},           {0x002f, Z_KEY_CODE_SLASH},
};

ZKeyCode vnc_keysym_to_zcode(uint32_t keysym) {
    if (keysym >= 'a' && keysym <= 'z') {
        keysym -= 'a' - 'A';
    }
    if (keysym >= 'A' && keysym <= 'Z') {
        constexpr ZKeyCode letters[] = {
            Z_KEY_CODE_A, Z_KEY_CODE_B, Z_KEY_CODE_C, Z_KEY_CODE_D, Z_KEY_CODE_E, Z_KEY_CODE_F, Z_KEY_CODE_G,
            Z_KEY_CODE_H, Z_KEY_CODE_I, Z_KEY_CODE_J, Z_KEY_CODE_K, Z_KEY_CODE_L, Z_KEY_CODE_M, Z_KEY_CODE_N,
            Z_KEY_CODE_O, Z_KEY_CODE_P, Z_KEY_CODE_Q, Z_KEY_CODE_R, Z_KEY_CODE_S, Z_KEY_CODE_T, Z_KEY_CODE_U,
            Z_KEY_CODE_V, Z_KEY_CODE_W, Z_KEY_CODE_X, Z_KEY_CODE_Y, Z_KEY_CODE_Z};
        return letters[keysym - 'A'];
    }
    if (keysym >= '1' && keysym <= '9') {
        return static_cast<ZKeyCode>(static_cast<int>(Z_KEY_CODE_1) + int(keysym - '1'));
    }
    if (keysym == '0') {
        return Z_KEY_CODE_0;
    }
    if (keysym >= 0xffbe && keysym <= 0xffc7) {
        return static_cast<ZKeyCode>(static_cast<int>(Z_KEY_CODE_F1) + int(keysym - 0xffbe));
    }
    if (keysym == 0xffc8) {
        return Z_KEY_CODE_F11;
    }
    if (keysym == 0xffc9) {
        return Z_KEY_CODE_F12;
    }
    for (const KeysymEntry& entry : keysym_table) {
        if (entry.keysym == keysym) {
            return entry.zcode;
        }
    }
    return Z_KEY_CODE_UNMAPPED;
}

void vnc_pointer_event(VncState* vs, int buttons, int x, int y) {
    static constexpr uint32_t button_map[INPUT_BUTTON__MAX] = {1 << 0, 1 << 1, 1 << 2, 1 << 3, 1 << 4};
    ZovaConsole* con = zova_console_active();
    const int width = zova_console_get_width(con, 640), height = zova_console_get_height(con, 480);
    if (buttons != vs->last_buttons) {
        zova_input_send_button_changes(con, button_map, uint32_t(vs->last_buttons), uint32_t(buttons));
        vs->last_buttons = buttons;
    }
    zova_input_send_abs(con, INPUT_AXIS_X, x, 0, width - 1);
    zova_input_send_abs(con, INPUT_AXIS_Y, y, 0, height - 1);
    zova_input_batch_end();
}

// Consumes one message from the front of the input; returns the bytes it still needs, 0 when done.
size_t vnc_process_message(VncState* vs, const uint8_t* data, size_t len, size_t* used) {
    switch (vs->phase) {
    case Phase::Version: {
        if (len < 12) {
            return 12;
        }
        *used = 12;
        if (memcmp(data, "RFB 003.", 8) != 0 || data[11] != '\n') {
            vnc_disconnect(vs);
            return 0;
        }
        const int minor = (data[8] - '0') * 100 + (data[9] - '0') * 10 + (data[10] - '0');
        vs->minor = minor >= 8 ? 8 : minor == 7 ? 7 : 3;
        if (vs->minor == 3) {
            vnc_write_u32(vs, uint32_t(vs->vd->auth));
            vnc_start_auth(vs);
        } else {
            vnc_write_u8(vs, 1);
            vnc_write_u8(vs, uint8_t(vs->vd->auth));
            vs->phase = Phase::SecurityType;
        }
        return 0;
    }
    case Phase::SecurityType:
        if (len < 1) {
            return 1;
        }
        *used = 1;
        if (data[0] != vs->vd->auth) {
            trace_vnc_auth_fail(static_cast<void*>(vs), data[0], "Unsupported auth method", "");
            vnc_send_auth_result(vs, false, "Authentication failed");
            vnc_flush(vs);
            vnc_disconnect(vs);
            return 0;
        }
        vnc_start_auth(vs);
        return 0;
    case Phase::AuthResponse:
        if (len < VNC_AUTH_CHALLENGE_SIZE) {
            return VNC_AUTH_CHALLENGE_SIZE;
        }
        *used = VNC_AUTH_CHALLENGE_SIZE;
        if (!vnc_vncauth_check_response(vs, data)) {
            vnc_auth_reject_client(vs);
            return 0;
        }
        trace_vnc_auth_pass(static_cast<void*>(vs), VNC_AUTH_VNC);
        vnc_send_auth_result(vs, true, nullptr);
        vs->phase = Phase::ClientInit;
        return 0;
    case Phase::ClientInit:
        if (len < 1) {
            return 1;
        }
        *used = 1;
        vnc_send_server_init(vs);
        vs->phase = Phase::Messages;
        return 0;
    case Phase::Messages: break;
    }
    switch (data[0]) {
    case 0:  // SetPixelFormat
        if (len < 20) {
            return 20;
        }
        *used = 20;
        vnc_set_pixel_format(vs, data);
        return 0;
    case 2: {  // SetEncodings
        if (len < 4) {
            return 4;
        }
        const size_t count = get_u16(data + 2);
        if (len < 4 + count * 4) {
            return 4 + count * 4;
        }
        *used = 4 + count * 4;
        vs->encoding = 0;
        bool chosen = false;
        for (size_t i = 0; i < count; i++) {
            const int32_t enc = int32_t(get_u32(data + 4 + i * 4));
            vs->has_resize |= enc == -223;
            if (!chosen && (enc == 0 || enc == 5 || enc == 6)) {
                vs->encoding = enc;
                chosen = true;
            }
            if (enc >= -256 && enc <= -247) {
                vs->compression = enc + 256;
            }
        }
        return 0;
    }
    case 3:  // FramebufferUpdateRequest
        if (len < 10) {
            return 10;
        }
        *used = 10;
        vs->update_requested = true;
        vs->force_update |= data[1] == 0;
        vs->req_x = get_u16(data + 2), vs->req_y = get_u16(data + 4);
        vs->req_w = get_u16(data + 6), vs->req_h = get_u16(data + 8);
        vnc_send_update(vs);
        return 0;
    case 4: {  // KeyEvent
        if (len < 8) {
            return 8;
        }
        *used = 8;
        const ZKeyCode zcode = vnc_keysym_to_zcode(get_u32(data + 4));
        if (zcode != Z_KEY_CODE_UNMAPPED) {
            zova_input_key_send_zcode(zova_console_active(), zcode, data[1] != 0);
        }
        return 0;
    }
    case 5:  // PointerEvent
        if (len < 6) {
            return 6;
        }
        *used = 6;
        vnc_pointer_event(vs, data[1], get_u16(data + 2), get_u16(data + 4));
        return 0;
    case 6: {  // ClientCutText
        if (len < 8) {
            return 8;
        }
        const uint32_t text_len = get_u32(data + 4);
        if (text_len > VNC_INPUT_LIMIT - 8) {
            vnc_disconnect(vs);
            return 0;
        }
        if (len < 8 + size_t(text_len)) {
            return 8 + size_t(text_len);
        }
        *used = 8 + size_t(text_len);
        return 0;
    }
    default: vnc_disconnect(vs); return 0;
    }
}

gboolean vnc_client_readable(ZIOChannel*, GIOCondition, gpointer opaque) {
    auto* vs = static_cast<VncState*>(opaque);
    uint8_t buf[4096];
    const ssize_t n = zio_channel_read(vs->sioc, buf, sizeof(buf), nullptr);
    if (n == ZIO_CHANNEL_ERR_BLOCK) {
        return G_SOURCE_CONTINUE;
    }
    if (n <= 0) {
        vs->in_watch = 0;
        vnc_disconnect(vs);
        return G_SOURCE_REMOVE;
    }
    vs->input.insert(vs->input.end(), buf, buf + n);
    size_t offset = 0;
    while (!vs->closing && offset < vs->input.size()) {
        size_t used = 0;
        const size_t need = vnc_process_message(vs, vs->input.data() + offset, vs->input.size() - offset, &used);
        if (used == 0) {
            if (need > VNC_INPUT_LIMIT) {
                vnc_disconnect(vs);
            }
            break;
        }
        offset += used;
    }
    if (vs->closing) {
        vs->in_watch = 0;
        return G_SOURCE_REMOVE;
    }
    vs->input.erase(vs->input.begin(), vs->input.begin() + ptrdiff_t(offset));
    vnc_flush(vs);
    return G_SOURCE_CONTINUE;
}

void vnc_client_free(VncDisplay* vd, VncState* vs) {
    trace_vnc_client_disconnect_finish(static_cast<void*>(vs), static_cast<void*>(vs->sioc));
    object_unref(vs->sioc);
    std::erase_if(vd->clients, [vs](const std::unique_ptr<VncState>& c) { return c.get() == vs; });
}

void vnc_disconnect(VncState* vs) {
    if (vs->closing) {
        return;
    }
    vs->closing = true;
    if (vs->out_watch) {
        g_source_remove(vs->out_watch);
        vs->out_watch = 0;
    }
    if (vs->in_watch) {
        // The read watch may be the caller; it removes itself by its return value.
        GSource* current = g_main_current_source();
        if (!current || g_source_get_id(current) != vs->in_watch) {
            g_source_remove(vs->in_watch);
        }
    }
    zio_channel_close(vs->sioc, nullptr);
    // The record goes once nothing on the stack can still see it.
    VncDisplay* vd = vs->vd;
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* client = static_cast<VncState*>(data);
            vnc_client_free(client->vd, client);
            return G_SOURCE_REMOVE;
        },
        vs);
    (void)vd;
}

void vnc_listen_accept(ZIONetListener*, ZIOChannelSocket* sioc, gpointer opaque) {
    auto* vd = static_cast<VncDisplay*>(opaque);
    auto client = std::make_unique<VncState>();
    VncState* vs = client.get();
    vs->vd = vd;
    vs->sioc = sioc;
    object_ref(sioc);
    trace_vnc_client_connect(static_cast<void*>(vs), static_cast<void*>(sioc));
    zio_channel_set_blocking(sioc, false, nullptr);
    vd->clients.push_back(std::move(client));
    vnc_write(vs, "RFB 003.008\n", 12);
    vs->in_watch = zio_channel_add_watch(sioc, G_IO_IN, vnc_client_readable, vs, nullptr);
    vnc_flush(vs);
}

void vnc_dpy_switch(DisplayChangeListener* dcl, DisplaySurface* surface) {
    VncDisplay* vd = vd_of(dcl);
    vd->surface = surface;
    vd->dirty = true;
    vd->dirty_x0 = vd->dirty_y0 = 0;
    vd->dirty_x1 = surface_width(surface);
    vd->dirty_y1 = surface_height(surface);
    for (auto& vs : vd->clients) {
        vs->force_update = true;
    }
}

void vnc_dpy_update(DisplayChangeListener* dcl, int x, int y, int w, int h) {
    VncDisplay* vd = vd_of(dcl);
    if (w <= 0 || h <= 0) {
        return;
    }
    if (!vd->dirty) {
        vd->dirty = true;
        vd->dirty_x0 = x, vd->dirty_y0 = y, vd->dirty_x1 = x + w, vd->dirty_y1 = y + h;
        return;
    }
    vd->dirty_x0 = std::min(vd->dirty_x0, x), vd->dirty_y0 = std::min(vd->dirty_y0, y);
    vd->dirty_x1 = std::max(vd->dirty_x1, x + w), vd->dirty_y1 = std::max(vd->dirty_y1, y + h);
}

void vnc_refresh(DisplayChangeListener* dcl) {
    VncDisplay* vd = vd_of(dcl);
    if (vd->clients.empty()) {
        return;
    }
    graphic_hw_request_update(nullptr);
    bool all_sent = true;
    for (auto& vs : vd->clients) {
        if (vs->phase != Phase::Messages || vs->closing) {
            continue;
        }
        vnc_send_update(vs.get());
        all_sent &= !vs->update_requested;
    }
    if (all_sent) {
        vd->dirty = false;
    }
}

constexpr DisplayChangeListenerOps vnc_ops{
    .dpy_name = "vnc",
    .dpy_refresh = vnc_refresh,
    .dpy_gfx_update = vnc_dpy_update,
    .dpy_gfx_switch = vnc_dpy_switch,
    .dpy_gfx_check_format = zova_pixman_check_format,
};

// "[host]:display[,password=on|off][,id=name]"
bool vnc_display_open(VncDisplay* vd, const std::string& text, Error** errp) {
    std::vector<std::string> parts = string_split(text, ',');
    const std::string& where = parts.empty() ? text : parts[0];
    for (size_t i = 1; i < parts.size(); i++) {
        const std::string& item = parts[i];
        if (item == "password" || item == "password=on") {
            // The challenge is answered with DES, which only the cipher layer may provide.
            if (!zcrypto_cipher_supports(ZCRYPTO_CIPHER_ALG_DES, ZCRYPTO_CIPHER_MODE_ECB)) {
                error_set_msg(errp, "Cipher backend does not support DES algorithm");
                return false;
            }
            vd->auth = VNC_AUTH_VNC;
        } else if (item == "password=off") {
            vd->auth = VNC_AUTH_NONE;
        } else if (item.starts_with("id=")) {
            vd->id = item.substr(3);
        } else {
            error_set_msg(errp, "Invalid parameter '%s'", item.substr(0, item.find('=')).c_str());
            return false;
        }
    }
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) {
        error_set_msg(errp, "VNC display '%s' has no ':display' part", where.c_str());
        return false;
    }
    char* end = nullptr;
    const long display = strtol(where.c_str() + colon + 1, &end, 10);
    if (*end || display < 0 || display > 65535 - VNC_PORT_BASE) {
        error_set_msg(errp, "Parameter '%s' expects %s", "display", "a display number");
        return false;
    }
    std::string host = where.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    SocketAddress addr{.type = SocketAddressType::SOCKET_ADDRESS_TYPE_INET};
    InetSocketAddress& inet = addr.u.emplace<InetSocketAddress>();
    inet.host = host.empty() ? "0.0.0.0" : host;
    inet.port = std::to_string(VNC_PORT_BASE + display);
    vd->listener = zio_net_listener_new();
    zio_net_listener_set_name(vd->listener, "vnc-listen");
    if (zio_net_listener_open_sync(vd->listener, addr, 1, errp) < 0) {
        return false;
    }
    zio_net_listener_set_client_func(vd->listener, vnc_listen_accept, vd, nullptr);
    vd->dcl.ops = &vnc_ops;
    register_displaychangelistener(&vd->dcl);
    return true;
}

const CommandLineOption vnc_option{"vnc", [](const char* argument) { vnc_options().emplace_back(argument); }};

}  // namespace

bool vnc_displays_requested() {
    return std::any_of(vnc_options().begin(), vnc_options().end(), [](const std::string& o) { return o != "none"; });
}

void vnc_init_displays() {
    for (const std::string& text : vnc_options()) {
        auto vd = std::make_unique<VncDisplay>();
        vd->display_text = text;
        LocalError err;
        if (text == "none") {
            // A display without a listener, whose clients come from the monitor's add_client.
            vd->id = "default";
            vd->dcl.ops = &vnc_ops;
            register_displaychangelistener(&vd->dcl);
        } else if (!vnc_display_open(vd.get(), text, err.out())) {
            error_report_prefixed(err.release(), "Failed to start VNC server: ");
            exit(1);
        }
        vnc_displays().push_back(std::move(vd));
    }
}

namespace {

bool vnc_init_basic_info(const SocketAddress& addr, VncBasicInfo* info, Error** errp) {
    if (const auto* inet = addr.u.get_if<InetSocketAddress>()) {
        info->host = inet->host;
        info->service = inet->port;
        info->family = inet->ipv6.value_or(false) ? NETWORK_ADDRESS_FAMILY_IPV6 : NETWORK_ADDRESS_FAMILY_IPV4;
        return true;
    }
    if (const auto* unix_addr = addr.u.get_if<UnixSocketAddress>()) {
        info->host.clear();
        info->service = unix_addr->path;
        info->family = NETWORK_ADDRESS_FAMILY_UNIX;
        return true;
    }
    error_set_msg(errp, "Unsupported socket address type %s", zapi_enum_name(addr.type));
    return false;
}

std::vector<VncClientInfo> vnc_client_info_list(VncDisplay* vd) {
    std::vector<VncClientInfo> clients;
    for (auto& vs : vd->clients) {
        if (vs->closing) {
            continue;
        }
        std::optional<SocketAddress> peer = zio_channel_socket_get_remote_address(vs->sioc, nullptr);
        VncClientInfo info;
        if (peer && vnc_init_basic_info(*peer, &info, nullptr)) {
            clients.insert(clients.begin(), std::move(info));
        }
    }
    return clients;
}

VncPrimaryAuth vnc_auth_to_zapi(int auth) {
    return auth == VNC_AUTH_VNC ? VNC_PRIMARY_AUTH_VNC : VNC_PRIMARY_AUTH_NONE;
}

const char* vnc_auth_name(int auth) { return auth == VNC_AUTH_VNC ? "vnc" : "none"; }

}  // namespace

VncInfo zmp_query_vnc(Error** errp) {
    VncInfo info;
    VncDisplay* vd = vnc_displays().empty() ? nullptr : vnc_displays().front().get();
    if (!vd || !vd->listener || vd->listener->sioc.empty()) {
        return info;
    }
    std::optional<SocketAddress> local = zio_channel_socket_get_local_address(vd->listener->sioc[0], errp);
    VncBasicInfo basic;
    if (!local || !vnc_init_basic_info(*local, &basic, errp)) {
        return {};
    }
    info.enabled = true;
    info.clients = vnc_client_info_list(vd);
    info.host = basic.host;
    info.service = basic.service;
    info.family = basic.family;
    info.auth = vnc_auth_name(vd->auth);
    return info;
}

std::vector<VncInfo2> zmp_query_vnc_servers(Error**) {
    std::vector<VncInfo2> list;
    for (auto& vd : vnc_displays()) {
        VncInfo2 info{.id = vd->id, .clients = vnc_client_info_list(vd.get()), .auth = vnc_auth_to_zapi(vd->auth)};
        if (vd->listener) {
            for (ZIOChannelSocket* sioc : vd->listener->sioc) {
                std::optional<SocketAddress> local = zio_channel_socket_get_local_address(sioc, nullptr);
                VncServerInfo2 server;
                if (local && vnc_init_basic_info(*local, &server, nullptr)) {
                    server.auth = vnc_auth_to_zapi(vd->auth);
                    info.server.insert(info.server.begin(), std::move(server));
                }
            }
        }
        list.insert(list.begin(), std::move(info));
    }
    return list;
}

bool vnc_display_add_client(int fd, Error** errp) {
    if (vnc_displays().empty()) {
        error_set_msg(errp, "Can not find vnc display");
        return false;
    }
    ZIOChannelSocket* sioc = zio_channel_socket_new_fd(fd, errp);
    if (!sioc) {
        return false;
    }
    vnc_listen_accept(nullptr, sioc, vnc_displays().front().get());
    object_unref(sioc);
    return true;
}

bool vnc_display_expire_password(const char* id, int64_t expires) {
    for (auto& vd : vnc_displays()) {
        if (!id || vd->id == id) {
            vd->expires = expires;
            return true;
        }
    }
    return false;
}

bool vnc_display_password(const char* id, const char* password, Error** errp) {
    for (auto& vd : vnc_displays()) {
        if (!id || vd->id == id) {
            if (vd->auth == VNC_AUTH_NONE) {
                error_print_fmt("If you want use passwords please enable password auth using '-vnc %s,password'.\n",
                                vd->display_text.c_str());
                error_set_msg(errp, "Could not set password");
                return false;
            }
            vd->password = password;
            return true;
        }
    }
    error_set_msg(errp, "Could not set password");
    return false;
}

}  // namespace zova
