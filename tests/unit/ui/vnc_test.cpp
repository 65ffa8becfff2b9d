// The VNC server on a console with a known picture: hextile and zlib rectangles decode to the raw pixels.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/options/command_line.h"
#include "base/util/process.h"
#include "machine/runstate/data_dirs.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "ui/console.h"
#include "ui/vnc.h"

namespace zova {
namespace {

// A width the server keeps as it is (a multiple of 16), and rows that do not end on a tile.
constexpr int W = 48, H = 21;

class Vnc : public MainLoopTest {
protected:
    void SetUp() override {
        // The installed keyboard layouts, found from the test program's folder as from the emulator's.
        exec_dir_init("/proc/self/exe");
        data_dirs_add_builtin();
        command_line_handler("vnc")("none");
        vnc_init_displays();
        con = graphic_console_create(nullptr, 0, nullptr, nullptr);
        zova_console_resize(con, W, H);
        auto* px = static_cast<uint32_t*>(surface_data(con->surface));
        const int stride = surface_stride(con->surface) / 4;
        // A background, a rarer second colour, and a noisy corner of many colours.
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                uint32_t v = 0x00204080;
                if ((x + y) % 7 == 0) {
                    v = 0x00ff0000;
                }
                if (x > 20 && y > 10) {
                    v = uint32_t(x * 2654435761u ^ y * 40503u) & 0xffffff;
                }
                px[y * stride + x] = v;
            }
        }
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        vnc_display_accept_fd(nullptr, fds[1], false);
    }
    void TearDown() override { close(client); }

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

    std::string decode_hextile() {
        std::vector<std::string> pixels(size_t(W) * H);
        std::string bg, fg;
        for (int ty = 0; ty < H; ty += 16) {
            for (int tx = 0; tx < W; tx += 16) {
                const int tw = std::min(16, W - tx), th = std::min(16, H - ty);
                const uint8_t flags = uint8_t(recv_exact(1)[0]);
                if (flags & 1) {
                    for (int j = 0; j < th; j++) {
                        for (int i = 0; i < tw; i++) {
                            pixels[size_t((ty + j) * W + tx + i)] = recv_exact(4);
                        }
                    }
                    continue;
                }
                if (flags & 2) {
                    bg = recv_exact(4);
                }
                if (flags & 4) {
                    fg = recv_exact(4);
                }
                for (int j = 0; j < th; j++) {
                    for (int i = 0; i < tw; i++) {
                        pixels[size_t((ty + j) * W + tx + i)] = bg;
                    }
                }
                if (flags & 8) {
                    const int count = uint8_t(recv_exact(1)[0]);
                    for (int n = 0; n < count; n++) {
                        const std::string colour = flags & 16 ? recv_exact(4) : fg;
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
        const std::string len = recv_exact(4);
        std::string data = recv_exact(uint32_t(uint8_t(len[0])) << 24 | uint32_t(uint8_t(len[1])) << 16 |
                                      uint32_t(uint8_t(len[2])) << 8 | uint8_t(len[3]));
        EXPECT_EQ(data[0] == '\x78', round == 0);  // only the first block carries the stream header
        std::string out(raw.size(), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(data.data());
        zs.avail_in = uInt(data.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = uInt(out.size());
        EXPECT_EQ(inflate(&zs, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(zs.avail_out, 0u);
        EXPECT_EQ(out, raw);
    }
    inflateEnd(&zs);
}

}  // namespace
}  // namespace zova
