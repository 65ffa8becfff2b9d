// The VNC server on a console with a known picture: every encoding decodes to the raw pixels.

#include <fcntl.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/options/command_line.h"
#include "base/util/process.h"
#include "base/zapi/enum.h"
#include "base/zom/object.h"
#include "machine/runstate/data_dirs.h"
#include "machine/runstate/runstate.h"
#include "schema/vnc.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/support/freed_memory.h"
#include "tests/unit/support/running_machine.h"
#include "ui/console.h"
#include "ui/cursor.h"
#include "ui/input.h"
#include "ui/keymaps.h"
#include "ui/vnc.h"
#include "ui/vnc/server.h"

namespace zova {
namespace {

// A width the server keeps as it is (a multiple of 16), an area large enough for the solid-area search of tight, and
// parts of one colour, two colours, five colours and many colours.
constexpr int W = 96, H = 64;

uint32_t test_pixel(int x, int y) {
    if (x < 48) {
        return 0x00204080;
    }
    if (y < 32) {
        return (x + y) % 7 == 0 ? 0x00ff0000 : 0x00204080;
    }
    if (x < 80) {
        static const uint32_t five[] = {0x00112233, 0x00445566, 0x00778899, 0x00aabbcc, 0x00ddeeff};
        return five[(x * 7 + y * 3) % 5];
    }
    return uint32_t(x * 2654435761u ^ y * 40503u) & 0xffffff;
}

class Vnc : public MainLoopTest {
protected:
    void SetUp() override {
        // The installed keyboard layouts, found from the test program's folder as from the emulator's.
        exec_dir_init("/proc/self/exe");
        data_dirs_add_builtin();
        // Keys go to the guest at once, without the spacing of the key queue.
        command_line_handler("vnc")("none,key-delay-ms=0");
        vnc_init_displays();
        con = graphic_console_create(nullptr, 0, nullptr, nullptr);
        zova_console_resize(con, W, H);
        console_make_active(con->index);  // whatever consoles other tests left
        auto* px = static_cast<uint32_t*>(surface_data(con->surface));
        const int stride = surface_stride(con->surface) / 4;
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                px[y * stride + x] = test_pixel(x, y);
            }
        }
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        vnc_display_accept_fd(nullptr, fds[1], false, &error_abort);
    }
    void TearDown() override { close(client); }

public:
    std::string recv_exact(size_t n) {
        std::string data;
        run_until([&] {
            pollfd p{client, POLLIN, 0};
            while (data.size() < n && poll(&p, 1, 0) == 1) {
                char buf[65536];
                const ssize_t got = read(client, buf, std::min(sizeof(buf), n - data.size()));
                if (got <= 0) {
                    ADD_FAILURE() << "connection closed";
                    return true;
                }
                data.append(buf, size_t(got));
            }
            return data.size() >= n;
        });
        return data;
    }
    void send(const std::string& data) { ASSERT_EQ(write(client, data.data(), data.size()), ssize_t(data.size())); }

    static std::string be(uint32_t v, int bytes) {
        std::string s;
        for (int i = bytes - 1; i >= 0; i--) {
            s += char(v >> (8 * i));
        }
        return s;
    }

    // One full-screen update in `encoding`; returns what follows the rectangle header.
    std::string handshake() {
        EXPECT_EQ(recv_exact(12), "RFB 003.008\n");
        send("RFB 003.008\n");
        EXPECT_EQ(recv_exact(2), std::string("\x01\x01", 2));
        send(std::string(1, '\x01'));
        EXPECT_EQ(recv_exact(4), std::string(4, '\0'));
        send(std::string(1, '\x01'));
        const std::string init = recv_exact(24);
        return init + recv_exact(uint32_t(uint8_t(init[20])) << 24 | uint8_t(init[23]));
    }

    void set_encoding(int32_t encoding) { send(std::string("\x02\x00", 2) + be(1, 2) + be(uint32_t(encoding), 4)); }

    void request(int32_t encoding) {
        send(std::string("\x03\x00", 2) + be(0, 2) + be(0, 2) + be(W, 2) + be(H, 2));
        const std::string head = recv_exact(16);
        EXPECT_EQ(head.substr(0, 4), std::string("\x00\x00\x00\x01", 4));
        EXPECT_EQ(head.substr(4), be(0, 2) + be(0, 2) + be(W, 2) + be(H, 2) + be(uint32_t(encoding), 4));
    }

    std::string decode_hextile(size_t bpp = 4) {
        std::vector<std::string> pixels(size_t(W) * H);
        std::string bg, fg;
        for (int ty = 0; ty < H; ty += 16) {
            for (int tx = 0; tx < W; tx += 16) {
                const int tw = std::min(16, W - tx), th = std::min(16, H - ty);
                const uint8_t flags = uint8_t(recv_exact(1)[0]);
                if (flags & 1) {
                    for (int j = 0; j < th; j++) {
                        for (int i = 0; i < tw; i++) {
                            pixels[size_t((ty + j) * W + tx + i)] = recv_exact(bpp);
                        }
                    }
                    continue;
                }
                if (flags & 2) {
                    bg = recv_exact(bpp);
                }
                if (flags & 4) {
                    fg = recv_exact(bpp);
                }
                for (int j = 0; j < th; j++) {
                    for (int i = 0; i < tw; i++) {
                        pixels[size_t((ty + j) * W + tx + i)] = bg;
                    }
                }
                if (flags & 8) {
                    const int count = uint8_t(recv_exact(1)[0]);
                    for (int n = 0; n < count; n++) {
                        const std::string colour = flags & 16 ? recv_exact(bpp) : fg;
                        const std::string r = recv_exact(2);
                        const int x = uint8_t(r[0]) >> 4, y = uint8_t(r[0]) & 15;
                        const int w = (uint8_t(r[1]) >> 4) + 1, h = (uint8_t(r[1]) & 15) + 1;
                        for (int j = 0; j < h; j++) {
                            for (int i = 0; i < w; i++) {
                                pixels[size_t((ty + y + j) * W + tx + x + i)] = colour;
                            }
                        }
                    }
                }
            }
        }
        std::string out;
        for (const std::string& p : pixels) {
            out += p;
        }
        return out;
    }

    uint32_t u32() {
        const std::string b = recv_exact(4);
        return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 | uint32_t(uint8_t(b[2])) << 8 |
               uint8_t(b[3]);
    }
    uint8_t u8() { return uint8_t(recv_exact(1)[0]); }

    static std::string inflate_more(z_stream* zs, const std::string& in, size_t out_size) {
        std::string out(out_size, '\0');
        zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs->avail_in = uInt(in.size());
        zs->next_out = reinterpret_cast<Bytef*>(out.data());
        zs->avail_out = uInt(out.size());
        EXPECT_EQ(inflate(zs, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(zs->avail_out, 0u);
        return out;
    }

    // A tight pixel of three bytes, red first, as a server pixel's four bytes.
    static std::string tpixel(const std::string& rgb) { return std::string{rgb[2], rgb[1], rgb[0], '\0'}; }

    /// Decodes the sub-rectangles of one tight update into `picture` (server pixels, W x H).
    /// `bpp` is the client's pixel size; 4-byte clients of 8 bits a channel get packed 3-byte colours.
    std::set<uint8_t> tight_controls;     ///< Of the sub-rectangles decoded so far.
    std::set<uint8_t> zrle_subencodings;  ///< Of the tiles decoded so far.

    void decode_tight(int count, std::vector<std::string>* picture, z_stream streams[4], size_t bpp = 4) {
        const size_t tsize = bpp == 4 ? 3 : bpp;
        auto colour = [&](const std::string& bytes) { return bpp == 4 ? tpixel(bytes) : bytes; };
        for (int n = 0; n < count; n++) {
            const std::string head = recv_exact(12);
            auto field = [&](int i) { return uint8_t(head[i]) << 8 | uint8_t(head[i + 1]); };
            const int x = field(0), y = field(2), w = field(4), h = field(6);
            EXPECT_EQ(head.substr(8), be(7, 4));
            const uint8_t ctl = u8();
            EXPECT_EQ(ctl & 0x0f, 0);
            tight_controls.insert(ctl);
            std::vector<std::string> pixels;
            if (ctl >> 4 == 8) {
                pixels.assign(size_t(w) * h, colour(recv_exact(tsize)));
            } else {
                ASSERT_LT(ctl >> 4, 8) << "no JPEG without a quality level";
                const int stream = (ctl >> 4) & 3;
                const int filter = ctl & 0x40 ? u8() : 0;
                std::vector<std::string> colours;
                size_t size = size_t(w) * h * tsize;
                if (filter == 1) {
                    const int ncolours = u8() + 1;
                    for (int i = 0; i < ncolours; i++) {
                        colours.push_back(colour(recv_exact(tsize)));
                    }
                    size = ncolours == 2 ? size_t((w + 7) / 8) * h : size_t(w) * h;
                } else {
                    EXPECT_EQ(filter, 0) << "no gradient on a display that is not lossy";
                }
                std::string data;
                if (size < 12) {
                    data = recv_exact(size);
                } else {
                    size_t len = u8();
                    if (len & 0x80) {
                        len = (len & 0x7f) | size_t(u8()) << 7;
                        if (len & (1 << 14)) {
                            len = (len & 0x3fff) | size_t(u8()) << 14;
                        }
                    }
                    data = inflate_more(&streams[stream], recv_exact(len), size);
                }
                for (int j = 0; j < h; j++) {
                    for (int i = 0; i < w; i++) {
                        if (filter != 1) {
                            pixels.push_back(colour(data.substr(size_t(j * w + i) * tsize, tsize)));
                        } else if (colours.size() == 2) {
                            const uint8_t bits = uint8_t(data[size_t(j * ((w + 7) / 8) + i / 8)]);
                            pixels.push_back(colours[(bits >> (7 - i % 8)) & 1]);
                        } else {
                            pixels.push_back(colours.at(uint8_t(data[size_t(j * w + i)])));
                        }
                    }
                }
            }
            for (int j = 0; j < h; j++) {
                for (int i = 0; i < w; i++) {
                    (*picture)[size_t((y + j) * W + x + i)] = pixels[size_t(j * w + i)];
                }
            }
        }
    }

    /// Decodes one ZRLE rectangle of 4-byte pixels whose colour sits in the low three bytes.
    /// `cpixel` is the size of a compressed pixel: 3 for 4-byte clients whose colour fits three bytes.
    std::string decode_zrle(z_stream* zs, int w, int h, size_t cpixel_size = 3) {
        const uint32_t len = u32();
        std::string data;
        {
            // The inflated size is not announced: inflate in steps until the input is used.
            std::string in = recv_exact(len);
            zs->next_in = reinterpret_cast<Bytef*>(in.data());
            zs->avail_in = uInt(in.size());
            while (zs->avail_in) {
                char buf[65536];
                zs->next_out = reinterpret_cast<Bytef*>(buf);
                zs->avail_out = sizeof(buf);
                EXPECT_EQ(inflate(zs, Z_SYNC_FLUSH), Z_OK);
                data.append(buf, sizeof(buf) - zs->avail_out);
            }
        }
        size_t at = 0;
        auto byte = [&] { return uint8_t(data.at(at++)); };
        auto cpixel = [&] {
            std::string p = data.substr(at, cpixel_size);
            at += cpixel_size;
            return cpixel_size == 3 ? p + '\0' : p;
        };
        std::vector<std::string> picture(size_t(w) * h);
        for (int ty = 0; ty < h; ty += 64) {
            for (int tx = 0; tx < w; tx += 64) {
                const int tw = std::min(64, w - tx), th = std::min(64, h - ty);
                std::vector<std::string> tile;
                const uint8_t sub = byte();
                zrle_subencodings.insert(sub);
                std::vector<std::string> palette;
                const int psize = sub == 128 ? 0 : sub & 0x7f;
                for (int i = 0; i < psize && sub != 1; i++) {
                    palette.push_back(cpixel());
                }
                if (sub == 0) {
                    for (int i = 0; i < tw * th; i++) {
                        tile.push_back(cpixel());
                    }
                } else if (sub == 1) {
                    tile.assign(size_t(tw) * th, cpixel());
                } else if (sub < 128) {
                    const int bits = psize == 2 ? 1 : psize <= 4 ? 2 : 4;
                    for (int j = 0; j < th; j++) {
                        int nbits = 0;
                        uint8_t b = 0;
                        for (int i = 0; i < tw; i++) {
                            if (nbits == 0) {
                                b = byte();
                                nbits = 8;
                            }
                            nbits -= bits;
                            tile.push_back(palette.at((b >> nbits) & ((1 << bits) - 1)));
                        }
                    }
                } else {
                    while (int(tile.size()) < tw * th) {
                        std::string colour;
                        size_t run = 1;
                        if (sub == 128) {
                            colour = cpixel();
                            run = 0;
                        } else {
                            const uint8_t idx = byte();
                            colour = palette.at(idx & 0x7f);
                            run = idx & 0x80 ? 0 : 1;
                        }
                        if (run == 0) {
                            run = 1;
                            uint8_t b;
                            do {
                                b = byte();
                                run += b;
                            } while (b == 255);
                        }
                        tile.insert(tile.end(), run, colour);
                    }
                }
                EXPECT_EQ(int(tile.size()), tw * th);
                for (int j = 0; j < th; j++) {
                    for (int i = 0; i < tw; i++) {
                        picture[size_t((ty + j) * w + tx + i)] = tile[size_t(j * tw + i)];
                    }
                }
            }
        }
        EXPECT_EQ(at, data.size());
        std::string out;
        for (const std::string& p : picture) {
            out += p;
        }
        return out;
    }

    ZovaConsole* con = nullptr;
    int client = -1;
};

TEST_F(Vnc, EncodingsDecodeToTheRawPixels) {
    handshake();
    set_encoding(0);
    request(0);
    const std::string raw = recv_exact(size_t(W) * H * 4);
    EXPECT_EQ(raw.substr(4, 4), std::string("\x80\x40\x20\x00", 4));  // little-endian 32-bit pixels

    set_encoding(5);
    request(5);
    EXPECT_EQ(decode_hextile(), raw);

    set_encoding(6);
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    for (int round = 0; round < 2; round++) {
        request(6);
        const uint32_t len = u32();
        std::string data = recv_exact(len);
        EXPECT_EQ(data[0] == '\x78', round == 0);  // only the first block carries the stream header
        EXPECT_EQ(inflate_more(&zs, data, raw.size()), raw);
    }
    inflateEnd(&zs);

    // ZRLE: one compressed block after one header, one stream for the connection.
    set_encoding(16);
    z_stream zrle{};
    ASSERT_EQ(inflateInit(&zrle), Z_OK);
    for (int round = 0; round < 2; round++) {
        request(16);
        EXPECT_EQ(decode_zrle(&zrle, W, H), raw);
    }
    inflateEnd(&zrle);
    // Plain RLE for the noisy tile, palette RLE for the other.
    EXPECT_TRUE(zrle_subencodings.count(128));
    EXPECT_TRUE(std::any_of(zrle_subencodings.begin(), zrle_subencodings.end(), [](uint8_t s) { return s > 129; }));
}

TEST_F(Vnc, ConvertedPixelsDecodeInEveryEncoding) {
    handshake();
    // 16 bits a pixel, 5-6-5, little-endian: every encoder converts.
    send(std::string("\x00\x00\x00\x00", 4) + std::string("\x10\x10\x00\x01", 4) + be(31, 2) + be(63, 2) + be(31, 2) +
         std::string("\x0b\x05\x00\x00\x00\x00", 6));
    set_encoding(0);
    request(0);
    const std::string raw = recv_exact(size_t(W) * H * 2);
    // The background 0x204080 in 5-6-5: red 4, green 16, blue 16.
    EXPECT_EQ(raw.substr(0, 2), std::string("\x10\x22", 2));

    set_encoding(5);
    request(5);
    EXPECT_EQ(decode_hextile(2), raw);

    set_encoding(16);
    z_stream zrle{};
    ASSERT_EQ(inflateInit(&zrle), Z_OK);
    request(16);
    EXPECT_EQ(decode_zrle(&zrle, W, H, 2), raw);
    inflateEnd(&zrle);

    z_stream streams[4]{};
    for (z_stream& zs : streams) {
        ASSERT_EQ(inflateInit(&zs), Z_OK);
    }
    for (int level : {9, 0}) {
        send(std::string("\x02\x00", 2) + be(2, 2) + be(7, 4) + be(uint32_t(-256 + level), 4));
        send(std::string("\x03\x00", 2) + be(0, 2) + be(0, 2) + be(W, 2) + be(H, 2));
        const std::string head = recv_exact(4);
        std::vector<std::string> picture(size_t(W) * H);
        decode_tight(uint8_t(head[2]) << 8 | uint8_t(head[3]), &picture, streams, 2);
        std::string out;
        for (const std::string& p : picture) {
            out += p;
        }
        EXPECT_EQ(out, raw) << "compression level " << level;
    }
    for (z_stream& zs : streams) {
        inflateEnd(&zs);
    }
}

TEST_F(Vnc, ZrleTileKinds) {
    zova_console_resize(con, 128, 64);
    auto* px = static_cast<uint32_t*>(surface_data(con->surface));
    const int stride = surface_stride(con->surface) / 4;
    // A checkerboard tile, then a tile of one colour.
    for (int y = 0; y < 64; y++) {
        for (int x = 0; x < 128; x++) {
            px[y * stride + x] = x < 64 ? ((x + y) % 2 ? 0x00ffffff : 0x00000000) : 0x00123456;
        }
    }
    handshake();
    set_encoding(0);
    send(std::string("\x03\x00", 2) + be(0, 2) + be(0, 2) + be(128, 2) + be(64, 2));
    recv_exact(16);
    const std::string raw = recv_exact(128 * 64 * 4);
    set_encoding(16);
    send(std::string("\x03\x00", 2) + be(0, 2) + be(0, 2) + be(128, 2) + be(64, 2));
    recv_exact(16);
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    EXPECT_EQ(decode_zrle(&zs, 128, 64), raw);
    inflateEnd(&zs);
    EXPECT_EQ(zrle_subencodings, (std::set<uint8_t>{1, 2}));  // solid, and a packed palette of two colours
}

TEST_F(Vnc, TightDecodesAtEveryCompressionLevel) {
    handshake();
    set_encoding(0);
    request(0);
    const std::string raw = recv_exact(size_t(W) * H * 4);
    z_stream streams[4]{};
    for (z_stream& zs : streams) {
        ASSERT_EQ(inflateInit(&zs), Z_OK);
    }
    for (int level : {9, 0, 5}) {
        send(std::string("\x02\x00", 2) + be(2, 2) + be(7, 4) + be(uint32_t(-256 + level), 4));
        send(std::string("\x03\x00", 2) + be(0, 2) + be(0, 2) + be(W, 2) + be(H, 2));
        const std::string head = recv_exact(4);
        ASSERT_EQ(head.substr(0, 2), std::string("\x00\x00", 2));
        const int count = uint8_t(head[2]) << 8 | uint8_t(head[3]);
        // The solid half is always found, so there is always more than one sub-rectangle.
        EXPECT_GT(count, 1);
        std::vector<std::string> picture(size_t(W) * H);
        decode_tight(count, &picture, streams);
        std::string out;
        for (const std::string& p : picture) {
            out += p;
        }
        EXPECT_EQ(out, raw) << "compression level " << level;
    }
    // Fills, full colour, two colours and palettes all occurred.
    EXPECT_EQ(tight_controls, (std::set<uint8_t>{0x00, 0x50, 0x60, 0x80}));
    for (z_stream& zs : streams) {
        inflateEnd(&zs);
    }
}

TEST_F(Vnc, KeysFollowTheGuestLocksAndReachTheKeyboard) {
    static std::vector<std::string> keys;
    keys.clear();
    static const ZovaInputHandler keyboard{
        .name = "test-keyboard",
        .mask = INPUT_EVENT_MASK_KEY,
        .event =
            [](void*, ZovaConsole*, InputEvent* evt) {
                const InputKeyEvent& key = evt->u.get<InputKeyEvent>();
                keys.push_back(std::string(zapi_enum_name(zova_input_key_value_to_zcode(key.key))) +
                               (key.down ? " down" : " up"));
            },
    };
    const RunningMachine running;
    ZovaInputHandlerState* s = zova_input_handler_add(nullptr, &keyboard);
    zova_input_handler_make_first(s);
    handshake();
    auto key = [&](bool down, uint32_t sym) { send(std::string("\x04", 1) + char(down) + be(0, 2) + be(sym, 4)); };
    key(true, 'A');  // upper case without Shift: Caps Lock goes on first
    key(false, 'A');
    key(true, 'a');  // and off again for a lower-case letter
    key(false, 'a');
    key(false, 'b');  // never pressed: not sent
    run_until([] { return keys.size() >= 8; });
    EXPECT_EQ(keys, (std::vector<std::string>{"caps_lock down", "caps_lock up", "a down", "a up", "caps_lock down",
                                              "caps_lock up", "a down", "a up"}));
    zova_input_handler_remove(s);
    runstate_set(RUN_STATE_PAUSED);
}

TEST_F(Vnc, PseudoEncodingsFollowTheConsole) {
    // The guest's LEDs start off, whatever a keyboard of an earlier case left lit: the display keeps the last state
    // for as long as it lives, which is as long as the process.
    zova_led_state_notify(0);
    handshake();
    send(std::string("\x02\x00", 2) + be(4, 2) + be(0, 4) + be(uint32_t(-223), 4) + be(uint32_t(-239), 4) +
         be(uint32_t(-261), 4));
    // The LED state follows SetEncodings at once.
    EXPECT_EQ(recv_exact(4 + 12 + 1), std::string("\0\0\0\x01", 4) + be(0, 2) + be(0, 2) + be(1, 2) + be(1, 2) +
                                          be(uint32_t(-261), 4) + std::string(1, '\0'));
    // The display lives as long as the process: a cursor that an earlier case showed on it follows at once.
    if (const ZovaCursor* shown = vnc_display_find(nullptr)->cursor) {
        EXPECT_EQ(recv_exact(16).substr(12), be(uint32_t(-239), 4));
        recv_exact(size_t(shown->width * shown->height * 4 + cursor_mono_bpl(shown) * shown->height));
    }
    zova_led_state_notify(ZOVA_CAPS_LOCK_LED);
    EXPECT_EQ(recv_exact(17).back(), '\x04');
    zova_led_state_notify(ZOVA_CAPS_LOCK_LED);  // unchanged: nothing is sent

    // A rich cursor: the pixels in the client's format, then the mask of its opaque pixels.
    ZovaCursor* cursor = cursor_builtin();
    cursor->hot_x = 1;
    dpy_notify_cursor_image(con, cursor);
    const std::string head = recv_exact(16);
    EXPECT_EQ(head.substr(4), be(1, 2) + be(0, 2) + be(32, 2) + be(32, 2) + be(uint32_t(-239), 4));
    const std::string pixels = recv_exact(32 * 32 * 4);
    EXPECT_EQ(pixels.substr(0, 4), std::string("\0\0\0\0", 4));  // black, with the alpha dropped
    EXPECT_EQ(uint8_t(recv_exact(32 * 4)[0]), 0x80);
    cursor_release(cursor);

    // A console 1366 wide: the server surface is 1376 wide, and the client is told 1366.
    zova_console_resize(con, 1366, 20);
    EXPECT_EQ(recv_exact(16).substr(4), be(0, 2) + be(0, 2) + be(1366, 2) + be(20, 2) + be(uint32_t(-223), 4));
    EXPECT_EQ(recv_exact(16).substr(12), be(uint32_t(-239), 4));  // the cursor again, for the new surface
    recv_exact(32 * 32 * 4 + 32 * 4);
    send(std::string("\x03\x00", 2) + be(0, 2) + be(0, 2) + be(1366, 2) + be(20, 2));
    const std::string update = recv_exact(16);
    EXPECT_EQ(update.substr(4), be(0, 2) + be(0, 2) + be(1366, 2) + be(20, 2) + be(0, 4));  // cut at the client
    recv_exact(1366 * 20 * 4);
}

// The encoder levels that a job is encoded at are the ones it began with: a SetEncodings that comes meanwhile
// changes the next job only. The worker reads them over and over while it encodes, and a quality level that the
// main thread reset under it to "none" had it index its tables with that.
struct HeldJob {
    static inline std::atomic<bool> started = false, release = false;
    static inline std::atomic<int> compression = -1;
    static void hold(VncState* vs) {
        compression = vs->tight->compression;
        started = true;
        while (!release) {
            std::this_thread::yield();
        }
    }
};

TEST_F(Vnc, SetEncodingsDuringAJobChangesOnlyTheNextJob) {
    handshake();
    VncState* vs = vnc_display_find(nullptr)->clients.back();
    const std::string full_request = std::string("\x03\x00", 2) + be(0, 2) + be(0, 2) + be(W, 2) + be(H, 2);
    send(std::string("\x02\x00", 2) + be(2, 2) + be(7, 4) + be(uint32_t(-256 + 1), 4));  // tight, level 1
    HeldJob::started = false;
    HeldJob::release = false;
    vnc_worker_test_hooks.job_started = HeldJob::hold;
    send(full_request);
    run_until([] { return HeldJob::started.load(); });
    EXPECT_EQ(HeldJob::compression, 1);
    const int32_t level_six[] = {7, -256 + 6};
    vnc_set_encodings(vs, level_six, std::size(level_six));
    EXPECT_EQ(vs->tight->compression, 1) << "the running job's level changed under it";
    HeldJob::release = true;
    recv_exact(4);  // the update of the first job

    HeldJob::started = false;
    send(full_request);
    run_until([] { return HeldJob::started.load(); });
    EXPECT_EQ(HeldJob::compression, 6);
    vnc_worker_test_hooks = {};
}

TEST_F(Vnc, OneForcedUpdateAtATime) {
    // A frame far larger than the socket takes, so that most of it waits in the output buffer.
    constexpr int BW = 1024, BH = 1024;
    zova_console_resize(con, BW, BH);
    handshake();
    set_encoding(0);
    VncDisplay* vd = vnc_display_find(nullptr);
    VncState* vs = vd->clients.back();
    auto forced = [&] { send(std::string("\x03\x00", 2) + be(0, 2) + be(0, 2) + be(BW, 2) + be(BH, 2)); };
    forced();
    run_until([&] { return vs->force_update_offset > 0; });
    forced();
    run_until([&] { return vs->update == VNC_STATE_UPDATE_FORCE; });

    for (int i = 0; i < 3; i++) {
        vnc_display_refresh(&vd->dcl);
        EXPECT_EQ(vs->update, VNC_STATE_UPDATE_FORCE);  // held back while the first is unsent
        EXPECT_EQ(vs->job_update, VNC_STATE_UPDATE_NONE);
    }
    // Reading the first frame lets the second one go.
    EXPECT_EQ(recv_exact(4), std::string("\0\0\0\x01", 4));
    recv_exact(12 + size_t(BW) * BH * 4);
    EXPECT_EQ(recv_exact(4), std::string("\0\0\0\x01", 4));
    recv_exact(12 + size_t(BW) * BH * 4);
    EXPECT_EQ(vs->force_update_offset, 0u);
}

// A surface switch aborts the jobs in flight, whose rectangles are already clear in the client's map: a page
// flip marks only what differs from the server copy, so the client's whole map is marked again.
TEST_F(Vnc, AnAbortedJobLeavesNothingStale) {
    handshake();
    set_encoding(0);
    VncDisplay* vd = vnc_display_find(nullptr);
    VncState* vs = vd->clients.back();
    {
        LockGuard guard(vs->output_mutex);
        vs->job_update = VNC_STATE_UPDATE_INCREMENTAL;  // as if a job were being encoded
    }
    vs->dirty = {};
    // A page flip: a new surface of the same size and format.
    dpy_gfx_replace_surface(con, zova_create_displaysurface(W, H));
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x += 16) {
            const unsigned bit = unsigned(x / 16);
            ASSERT_TRUE((vs->dirty[size_t(y)][bit / 64] >> (bit % 64)) & 1) << x << "," << y;
        }
    }
}

// Reads the tight sub-rectangles of one update and returns their control bytes, checking that every JPEG and
// PNG image is whole.
std::vector<uint8_t> read_image_subrects(Vnc* t, int count) {
    std::vector<uint8_t> controls;
    for (int n = 0; n < count; n++) {
        t->recv_exact(12);
        const uint8_t ctl = t->u8();
        controls.push_back(ctl);
        if (ctl == 0x80) {
            t->recv_exact(3);
            continue;
        }
        EXPECT_TRUE(ctl == 0x90 || ctl == 0xa0) << int(ctl);
        size_t len = t->u8();
        if (len & 0x80) {
            len = (len & 0x7f) | size_t(t->u8()) << 7;
            if (len & (1 << 14)) {
                len = (len & 0x3fff) | size_t(t->u8()) << 14;
            }
        }
        const std::string image = t->recv_exact(len);
        if (ctl == 0x90) {
            EXPECT_EQ(image.substr(0, 2), "\xff\xd8");
            EXPECT_EQ(image.substr(image.size() - 2), "\xff\xd9");
        } else {
            EXPECT_EQ(image.substr(0, 4), "\x89PNG");
            EXPECT_EQ(image.substr(image.size() - 8, 4), "IEND");
        }
    }
    return controls;
}

TEST_F(Vnc, TightSendsJpegAndPngImages) {
    // A display that allows lossy updates, showing a smooth ramp.
    if (!vnc_display_find("lossy")) {
        vnc_option_parse("none,id=lossy,lossy=on");
        vnc_display_create("lossy", &error_abort);
        ASSERT_TRUE(vnc_display_open("lossy", &error_abort));
    }
    auto* px = static_cast<uint32_t*>(surface_data(con->surface));
    const int stride = surface_stride(con->surface) / 4;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            px[y * stride + x] = uint32_t(x * 2) << 16 | uint32_t(y * 3) << 8 | uint32_t(x + y);
        }
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(client);
    client = fds[0];
    vnc_display_accept_fd("lossy", fds[1], false, &error_abort);
    handshake();
    auto update = [&] {
        send(std::string("\x03\x00", 2) + be(0, 2) + be(0, 2) + be(W, 2) + be(H, 2));
        const std::string head = recv_exact(4);
        return read_image_subrects(this, uint8_t(head[2]) << 8 | uint8_t(head[3]));
    };
    // Quality 0: the smooth full-colour area goes as JPEG.
    send(std::string("\x02\x00", 2) + be(2, 2) + be(7, 4) + be(uint32_t(-32), 4));
    EXPECT_EQ(update(), std::vector<uint8_t>{0x90});
    // Tight-PNG without a quality level: PNG in place of full colour.
    send(std::string("\x02\x00", 2) + be(1, 2) + be(uint32_t(-260), 4));
    EXPECT_EQ(update(), std::vector<uint8_t>{0xa0});
    // ZYWRLE applies with a quality below 9, and is plain ZRLE at quality 9.
    for (auto [quality, encoding] : {std::pair{4, 17}, std::pair{9, 16}}) {
        send(std::string("\x02\x00", 2) + be(2, 2) + be(17, 4) + be(uint32_t(-32 + quality), 4));
        send(std::string("\x03\x00", 2) + be(0, 2) + be(0, 2) + be(W, 2) + be(H, 2));
        EXPECT_EQ(recv_exact(16).substr(12), be(uint32_t(encoding), 4));
        recv_exact(u32());
    }
}

// A descriptor that is no socket is refused with an error, and closed: the display was given it to own.
TEST_F(Vnc, AddClientRefusesAndClosesADescriptorThatIsNoSocket) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    LocalError err;
    EXPECT_FALSE(vnc_display_accept_fd(nullptr, p[0], false, err.out()));
    EXPECT_TRUE(std::string(err.message()).starts_with("Unable to query remote socket address")) << err.message();
    errno = 0;
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    close(p[1]);
    // An unknown display closes it too.
    ASSERT_EQ(pipe(p), 0);
    LocalError unknown;
    EXPECT_FALSE(vnc_display_accept_fd("nowhere", p[0], false, unknown.out()));
    EXPECT_STREQ(unknown.message(), "Can not find vnc display");
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
    close(p[1]);
}

// A display bound to a console whose device has gone (the console outlives it) is listed without a display
// member.
TEST_F(Vnc, QueryServersLeavesOutAGoneDevice) {
    VncDisplay* vd = vnc_display_find(nullptr);
    ASSERT_EQ(con->device, nullptr);
    ZovaConsole* bound = std::exchange(vd->dcl.con, con);
    const std::vector<VncInfo2> servers = zmp_query_vnc_servers(&error_abort);
    vd->dcl.con = bound;
    ASSERT_FALSE(servers.empty());
    for (const VncInfo2& info : servers) {
        EXPECT_FALSE(info.display.has_value());
    }
}

// A password given again, by the monitor or from a secret when the display reopens, leaves nothing of the old one
// in memory that goes back to the allocator.
TEST_F(Vnc, ReplacedPasswordIsWipedBeforeItsMemoryIsFreed) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "the sanitizer's allocator is its own";
    }
    // Long enough that a string keeps it on the heap rather than in itself.
    static constexpr char FIRST[] = "first-vnc-password-of-forty-characters-TAIL";
    static constexpr char TAIL[] = "-characters-TAIL";
    if (!vnc_display_find("pw")) {
        vnc_option_parse("none,id=pw");
        vnc_display_create("pw", &error_abort);
        ASSERT_TRUE(vnc_display_open("pw", &error_abort));
    }
    // The monitor sets a password only on a display that authenticates.
    vnc_display_find("pw")->auth = VNC_AUTH_VNC;
    // A longer value takes a new buffer and frees the old; a shorter one is written over the old one's start.
    for (const char* again : {"second-vnc-password-that-is-longer-than-the-first-one", "short"}) {
        SCOPED_TRACE(again);
        ASSERT_EQ(vnc_display_set_password("pw", FIRST), 0);
        const FreedMemoryWatch watch(TAIL);
        ASSERT_EQ(vnc_display_set_password("pw", again), 0);
        ASSERT_EQ(vnc_display_set_password("pw", "x"), 0);
        EXPECT_EQ(watch.hits(), 0u);
    }

    Object* secret =
        object_new_with_props("secret", object_get_objects_root(), "vncpw", {{"data", FIRST}}, &error_abort);
    if (!vnc_display_find("pws")) {
        vnc_option_parse("none,id=pws,password-secret=vncpw");
        vnc_display_create("pws", &error_abort);
    }
    // Without a DES cipher the open fails, but only once it has taken the password.
    LocalError first;
    const bool opened = vnc_display_open("pws", first.out());
    {
        const FreedMemoryWatch watch(TAIL);
        LocalError again;
        EXPECT_EQ(vnc_display_open("pws", again.out()), opened);
        vnc_display_find("pws")->auth = VNC_AUTH_VNC;
        ASSERT_EQ(vnc_display_set_password("pws", "x"), 0);
        EXPECT_EQ(watch.hits(), 0u);
    }
    object_unparent(secret);
}

TEST(Zywrle, FlatTilesGiveZeroCoefficientsAndMarginsComeBack) {
    std::vector<uint32_t> tile(64 * 64 + 1, 0x00406080);
    std::vector<int32_t> scratch(64 * 64);
    zywrle_transform(tile.data(), 4, false, 32, 64, 64, 3, scratch.data());
    // Bands 3, 2, 1 of three steps (3072 + 768 + 192 coefficients), all zero; then the 8 x 8 low band.
    for (int i = 0; i < 4032; i++) {
        ASSERT_EQ(tile[size_t(i)] & 0xffffff, 0u) << i;
    }
    EXPECT_NE(tile[4032] & 0xffffff, 0u);

    // 13 x 10 at level 2: 96 coefficients, then 8 + 24 + 2 margin pixels in their order.
    std::vector<uint32_t> odd(13 * 10);
    for (size_t i = 0; i < odd.size(); i++) {
        odd[i] = uint32_t(i) * 0x010203;
    }
    const std::vector<uint32_t> before = odd;
    zywrle_transform(odd.data(), 4, false, 32, 13, 10, 2, scratch.data());
    std::vector<uint32_t> margins;
    for (int r = 0; r < 8; r++) {
        margins.push_back(before[size_t(r * 13 + 12)]);
    }
    for (int r = 8; r < 10; r++) {
        for (int c = 0; c < 12; c++) {
            margins.push_back(before[size_t(r * 13 + c)]);
        }
    }
    for (int r = 8; r < 10; r++) {
        margins.push_back(before[size_t(r * 13 + 12)]);
    }
    EXPECT_EQ(std::vector<uint32_t>(odd.begin() + 96, odd.end()), margins);

    // A tile narrower than 2 to the level stays as it is.
    std::vector<uint32_t> narrow(3 * 8, 0x123456);
    zywrle_transform(narrow.data(), 4, false, 32, 3, 8, 2, scratch.data());
    EXPECT_EQ(narrow, std::vector<uint32_t>(3 * 8, 0x123456));
}

}  // namespace
}  // namespace zova
