// The chardev core, the front end, the multiplexer and the descriptor back ends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ppdev.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/hmp/monitor_fds.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "host/chardev/char_fd.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_io.h"
#include "host/chardev/char_mux.h"
#include "host/chardev/parport_host.h"
#include "host/io/channel_file.h"
#include "schema/misc.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/support/running_fdsets.h"

namespace zova {
namespace {

std::string read_file(const std::string& path) {
    std::string text;
    char buf[256];
    const int fd = open(path.c_str(), O_RDONLY);
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0;) {
        text.append(buf, size_t(n));
    }
    close(fd);
    return text;
}

/// A descriptor set that holds `fd`, as add-fd makes one; its "/dev/fdset/" name.
std::string fdset_holding(int fd, int64_t* id) {
    *id = monitor_fdset_add_fd(fd, std::nullopt, std::nullopt, &error_abort)->fdset_id;
    return "/dev/fdset/" + std::to_string(*id);
}

bool fdset_exists(int64_t id) {
    const std::vector<FdsetInfo> sets = zmp_query_fdsets(&error_abort);
    return std::ranges::any_of(sets, [id](const FdsetInfo& info) { return info.fdset_id == id; });
}

class CharTest : public MainLoopTest {
protected:
    /// A file of the test's own directory, which is made at the first call: a test that runs its body in a child of
    /// its own (EXPECT_EXIT) and never gets here leaves none behind.
    std::string path(const char* name) {
        if (dir_.empty()) {
            char pattern[] = "/tmp/chardev-test-XXXXXX";
            dir_ = mkdtemp(pattern);
        }
        return dir_ + "/" + name;
    }

    // The chardevs that the test made go, the newest first, so that a multiplexer (which the monitor would never let
    // go) lets go of its base before the base does: their names are the process's, and a later test, or this one run
    // again, makes them anew. A chardev that still holds a file or socket of it open keeps only the open file.
    ~CharTest() override {
        for (const ChardevInfo& info : zmp_query_chardev(&error_abort)) {
            if (!labels_.contains(info.label)) {
                object_unparent(zova_chr_find(info.label));
            }
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    Chardev* add(const char* id, ChardevBackend backend) {
        LocalError err;
        const ChardevReturn ret = zmp_chardev_add(id, backend, err.out());
        EXPECT_FALSE(err) << err.message();
        return zova_chr_find(id);
    }

private:
    RunningFdsets fdsets_;
    std::string dir_;
    const std::set<std::string> labels_ = [] {
        std::set<std::string> labels;
        for (const ChardevInfo& info : zmp_query_chardev(&error_abort)) {
            labels.insert(info.label);
        }
        return labels;
    }();
};

struct Recorder {
    std::string input;
    std::vector<CharEvent> events;
    int room = 4096;

    static int can_read(void* opaque) { return static_cast<Recorder*>(opaque)->room; }
    static void read(void* opaque, const uint8_t* buf, int len) {
        static_cast<Recorder*>(opaque)->input.append(reinterpret_cast<const char*>(buf), size_t(len));
    }
    static void event(void* opaque, CharEvent event) { static_cast<Recorder*>(opaque)->events.push_back(event); }
};

TEST_F(CharTest, LegacyStringsBecomeOptions) {
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, const char*>> options;  // Empty: refused.
    };
    const Case cases[] = {
        {"tcp::4444,server=on,wait=off",
         {{"backend", "socket"}, {"host", ""}, {"port", "4444"}, {"server", "on"}, {"wait", "off"}}},
        {"tcp:4444", {}},
        {"udp:host:1234@:5678",
         {{"backend", "udp"}, {"host", "host"}, {"port", "1234"}, {"localaddr", ""}, {"localport", "5678"}}},
        {"vc:80Cx24C", {{"backend", "vc"}, {"cols", "80"}, {"rows", "24"}}},
        {"vc:800x600", {{"backend", "vc"}, {"width", "800"}, {"height", "600"}}},
        {"vc:abc", {}},
        {"telnet:localhost:23", {{"backend", "socket"}, {"telnet", "on"}}},
        {"unix:/tmp/s,server=on", {{"backend", "socket"}, {"path", "/tmp/s"}, {"server", "on"}}},
        {"/dev/parport0", {{"backend", "parallel"}, {"path", "/dev/parport0"}}},
        {"/dev/ttyS0", {{"backend", "serial"}}},
        {"file:/tmp/x", {{"backend", "file"}, {"path", "/tmp/x"}}},
        {"mon:stdio", {}},  // Not permitted on this path.
        {"tcp::5,mux=on", {}},
        {"bogus", {}},
    };
    for (const Case& c : cases) {
        UniqueOpts opts(zova_chr_parse_compat("t", c.text, false));
        EXPECT_EQ(opts != nullptr, !c.options.empty()) << c.text;
        for (const auto& [name, value] : c.options) {
            const char* got = zova_opt_value(opts.get(), name);
            ASSERT_NE(got, nullptr) << c.text << " " << name;
            EXPECT_STREQ(got, value) << c.text << " " << name;
        }
    }
    // A ring buffer's size keeps all its bits: 8G is not cut down to nothing.
    UniqueOpts ring(zova_opts_parse_text(&zova_chardev_opts, "ringbuf,id=r8g,size=8G", true, &error_abort));
    ASSERT_TRUE(ring);
    ChardevBackend backend;
    ASSERT_TRUE(zova_chr_parse_opts(ring.get(), &backend, &error_abort));
    EXPECT_EQ(backend.u.get<ChardevRingbuf>().size, int64_t{8} << 30);
    UniqueOpts mon(zova_chr_parse_compat("m", "mon:stdio", true));
    ASSERT_TRUE(mon);
    EXPECT_TRUE(zova_opt_bool_value(mon.get(), "mux", false));
    EXPECT_FALSE(zova_opt_bool_value(mon.get(), "signal", true));
}

TEST_F(CharTest, FileBackEndWritesAndLogs) {
    const std::string out = path("out");
    const std::string log = path("log");
    ChardevFile file;
    file.out = out;
    file.logfile = log;
    Chardev* chr = add("f", {.type = CHARDEV_BACKEND_KIND_FILE, .u = file});
    ASSERT_TRUE(chr);
    CharFrontEnd fe;
    ASSERT_TRUE(zova_chr_fe_init(&fe, chr, &error_abort));
    CharFrontEnd second;
    LocalError err;
    EXPECT_FALSE(zova_chr_fe_init(&second, chr, err.out()));
    EXPECT_STREQ(err.message(), "Device 'f' is in use");
    const std::string text(10000, 'z');
    EXPECT_EQ(zova_chr_fe_write_all(&fe, reinterpret_cast<const uint8_t*>(text.data()), int(text.size())), 10000);
    zova_chr_fe_printf(&fe, "%s", std::string(5000, 'p').c_str());
    EXPECT_EQ(read_file(out), text + std::string(4095, 'p'));
    EXPECT_EQ(read_file(log), read_file(out));

    LocalError busy;
    zmp_chardev_remove("f", busy.out());
    EXPECT_STREQ(busy.message(), "Chardev 'f' is busy");
    zova_chr_fe_deinit(&fe, false);
}

TEST_F(CharTest, AFileBackEndTakesItsFilesFromDescriptorSets) {
    // A client without access to the host's files passes them; the sets go once the device has let their copies go.
    const auto set_of = [](const std::string& file) {
        const std::optional<AddfdInfo> set = monitor_fdset_add_fd(
            open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), std::nullopt, std::nullopt, &error_abort);
        return set->fdset_id;
    };
    const int64_t out_set = set_of(path("out")), log_set = set_of(path("log"));
    ChardevFile file;
    file.out = "/dev/fdset/" + std::to_string(out_set);
    file.logfile = "/dev/fdset/" + std::to_string(log_set);
    ASSERT_TRUE(add("f", {.type = CHARDEV_BACKEND_KIND_FILE, .u = file}));
    CharFrontEnd fe;
    ASSERT_TRUE(zova_chr_fe_init(&fe, zova_chr_find("f"), &error_abort));
    EXPECT_EQ(zova_chr_fe_write_all(&fe, reinterpret_cast<const uint8_t*>("set"), 3), 3);
    zova_chr_fe_deinit(&fe, false);
    EXPECT_EQ(read_file(path("out")), "set");
    EXPECT_EQ(read_file(path("log")), "set");
    zmp_chardev_remove("f", &error_abort);
    for (const FdsetInfo& info : zmp_query_fdsets(&error_abort)) {
        EXPECT_NE(info.fdset_id, out_set);
        EXPECT_NE(info.fdset_id, log_set);
    }
}

TEST_F(CharTest, UnboundFrontEndDoesNothing) {
    CharFrontEnd fe;
    EXPECT_TRUE(zova_chr_fe_init(&fe, nullptr, &error_abort));
    EXPECT_EQ(zova_chr_fe_write_all(&fe, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    EXPECT_EQ(zova_chr_fe_ioctl(&fe, CHAR_IOCTL_SERIAL_SET_BREAK, nullptr), -ENOTSUP);
    LocalError err;
    EXPECT_EQ(zova_chr_fe_wait_connected(&fe, err.out()), -1);
    EXPECT_STREQ(err.message(), "missing associated backend");
}

TEST_F(CharTest, ErrorsOfCreation) {
    struct Case {
        ChardevBackendKind kind;
        const char* message;
    };
    LocalError err;
    zmp_chardev_add("b", {.type = CHARDEV_BACKEND_KIND_BRAILLE, .u = ChardevCommon{}}, err.out());
    EXPECT_STREQ(err.message(), "Failed to add chardev 'b': 'braille' is not a valid char driver name");
    err.reset();
    ASSERT_TRUE(add("n", {.type = CHARDEV_BACKEND_KIND_NULL, .u = ChardevCommon{}}));
    zmp_chardev_add("n", {.type = CHARDEV_BACKEND_KIND_NULL, .u = ChardevCommon{}}, err.out());
    EXPECT_STREQ(err.message(), "Chardev with id 'n' already exists");
    err.reset();
    zmp_chardev_remove("nope", err.out());
    EXPECT_STREQ(err.message(), "Chardev 'nope' not found");
    EXPECT_EQ(zova_chr_find("n")->filename, "null");
    EXPECT_EQ(zova_chr_find("n")->be_open, 0);

    CharFrontEnd fe;
    zova_chr_fe_init(&fe, zova_chr_find("n"), &error_abort);
    EXPECT_EQ(zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>("abc"), 3), 3);
    zova_chr_fe_deinit(&fe, true);
    EXPECT_FALSE(zova_chr_find("n"));
}

/// A back end whose open failed undoes only what it did: a parallel port that never opened closes no descriptor.
TEST_F(CharTest, AFailedOpenClosesNothingItDidNotOpen) {
    if (fcntl(0, F_GETFD) < 0) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    LocalError err;
    ChardevHostdev missing;
    missing.device = path("no-such-port");
    zmp_chardev_add("pp", {.type = CHARDEV_BACKEND_KIND_PARALLEL, .u = missing}, err.out());
    EXPECT_TRUE(err);
    EXPECT_GE(fcntl(0, F_GETFD), 0) << "descriptor 0 was closed";
}

/// A stand-in ppdev port: the requests it refuses, and what a read of data gives.
struct FakeParport {
    static inline bool refuse_mode = false;
    static inline ssize_t read_bytes = 0;
};

/// EPP transfers through a port that the host calls stand in for: a mode switch that fails moves nothing and is an
/// error, as is a short transfer.
TEST_F(CharTest, EppTransfersFailWhenThePortMovesLessThanAsked) {
    const ParportOps real = parport_ops;
    parport_ops = {
        .ioctl =
            [](int, unsigned long request, void*) {
                if (request == PPSETMODE && FakeParport::refuse_mode) {
                    errno = EINVAL;
                    return -1;
                }
                return 0;
            },
        .read =
            [](int, void* buf, size_t len) {
                memset(buf, 0x5a, std::min(len, size_t(FakeParport::read_bytes)));
                return std::min(ssize_t(len), FakeParport::read_bytes);
            },
        .write = [](int, const void*, size_t len) { return ssize_t(len); },
    };
    ChardevHostdev port;
    port.device = "/dev/null";
    Chardev* chr = add("pp", {.type = CHARDEV_BACKEND_KIND_PARALLEL, .u = port});
    ASSERT_TRUE(chr);
    CharFrontEnd fe;
    zova_chr_fe_init(&fe, chr, &error_abort);
    uint8_t data[4] = {};
    ParallelIOArg transfer{.buffer = data, .count = 4};

    const struct {
        bool refuse_mode;
        ssize_t read_bytes;
        int cmd, result;
    } cases[] = {
        {false, 4, CHAR_IOCTL_PP_EPP_READ, 0},        {false, 2, CHAR_IOCTL_PP_EPP_READ, -EIO},
        {true, 4, CHAR_IOCTL_PP_EPP_READ_ADDR, -EIO}, {true, 4, CHAR_IOCTL_PP_EPP_WRITE_ADDR, -EIO},
        {false, 4, CHAR_IOCTL_PP_EPP_WRITE, 0},
    };
    for (const auto& c : cases) {
        FakeParport::refuse_mode = c.refuse_mode;
        FakeParport::read_bytes = c.read_bytes;
        EXPECT_EQ(zova_chr_fe_ioctl(&fe, c.cmd, &transfer), c.result)
            << "request " << c.cmd << (c.refuse_mode ? ", mode refused" : "") << ", " << c.read_bytes << " bytes read";
    }
    FakeParport::refuse_mode = false;
    zova_chr_fe_deinit(&fe, true);
    parport_ops = real;
}

TEST_F(CharTest, AParallelPortFromADescriptorSetGoesBackToItsSet) {
    // Refused, as a file that is no port; and claimed (by ports that the host calls stand in for), then let go.
    int64_t refused = -1, claimed = -1;
    ChardevHostdev port;
    port.device = fdset_holding(open("/dev/null", O_RDWR | O_CLOEXEC), &refused);
    LocalError err;
    zmp_chardev_add("pp", {.type = CHARDEV_BACKEND_KIND_PARALLEL, .u = port}, err.out());
    EXPECT_TRUE(err);
    EXPECT_FALSE(fdset_exists(refused));

    const ParportOps real = parport_ops;
    parport_ops = {
        .ioctl = [](int, unsigned long, void*) { return 0; },
        .read = [](int, void*, size_t) { return ssize_t(0); },
        .write = [](int, const void*, size_t len) { return ssize_t(len); },
    };
    port.device = fdset_holding(open("/dev/null", O_RDWR | O_CLOEXEC), &claimed);
    ASSERT_TRUE(add("pp", {.type = CHARDEV_BACKEND_KIND_PARALLEL, .u = port}));
    zmp_chardev_remove("pp", &error_abort);
    parport_ops = real;
    EXPECT_FALSE(fdset_exists(claimed));
}

TEST_F(CharTest, AHostSerialPortTakesTheNearestStandardRate) {
    // A terminal stands in for the port (one that keeps only the rate: it has no parity and always 8 bits).
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ChardevHostdev port;
    port.device = ptsname(master);
    Chardev* chr = add("tty0", {.type = CHARDEV_BACKEND_KIND_SERIAL, .u = port});
    ASSERT_TRUE(chr);
    CharFrontEnd fe;
    zova_chr_fe_init(&fe, chr, &error_abort);
    const int line = ZIO_CHANNEL_FILE(FD_CHARDEV(chr)->ioc_in)->fd;

    const struct {
        int speed;
        speed_t rate;
    } cases[] = {
        {115200, B115200},
        {10000, B9600},
        {4000000, B4000000},
        {4400000, B4000000},
        {5000000, B115200},
        // Rates too large to scale in an int still count as above the table.
        {300000000, B115200},
        {INT_MAX, B115200},
    };
    for (const auto& c : cases) {
        SerialSetParams params{.speed = c.speed, .parity = 'N', .data_bits = 8, .stop_bits = 1};
        EXPECT_EQ(zova_chr_fe_ioctl(&fe, CHAR_IOCTL_SERIAL_SET_PARAMS, &params), 0);
        termios tty;
        ASSERT_EQ(tcgetattr(line, &tty), 0);
        EXPECT_EQ(cfgetospeed(&tty), c.rate) << "speed " << c.speed;
        EXPECT_EQ(cfgetispeed(&tty), c.rate) << "speed " << c.speed;
    }
    zova_chr_fe_deinit(&fe, true);
    close(master);
}

TEST_F(CharTest, PipeInputReachesTheFrontEnd) {
    // A pair of FIFOs named from the path, and one FIFO that a descriptor set holds, which goes with the chardev.
    const std::string base = path("p"), single = path("single");
    ASSERT_EQ(mkfifo((base + ".in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((base + ".out").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(single.c_str(), 0600), 0);
    int64_t set = -1;
    const std::string in_set = fdset_holding(open(single.c_str(), O_RDWR | O_CLOEXEC), &set);
    const struct { std::string device, written; } cases[] = {{base, base + ".in"}, {in_set, single}};
    for (const auto& c : cases) {
        const int writer = open(c.written.c_str(), O_RDWR | O_CLOEXEC);
        ChardevHostdev dev;
        dev.device = c.device;
        Chardev* chr = add("p", {.type = CHARDEV_BACKEND_KIND_PIPE, .u = dev});
        ASSERT_TRUE(chr) << c.device;
        CharFrontEnd fe;
        Recorder rec;
        zova_chr_fe_init(&fe, chr, &error_abort);
        zova_chr_fe_set_handlers(&fe, {Recorder::can_read, &rec}, {Recorder::read, &rec}, {Recorder::event, &rec},
                                 nullptr, nullptr, true);
        EXPECT_EQ(rec.events, std::vector<CharEvent>{CHAR_EVENT_OPENED});
        ASSERT_EQ(write(writer, "hello", 5), 5);
        run_until([&] { return rec.input == "hello"; });
        close(writer);
        zova_chr_fe_deinit(&fe, true);
    }
    EXPECT_FALSE(fdset_exists(set));
}

TEST_F(CharTest, AHardReadErrorEndsTheInputLikeEndOfFile) {
    // The master of a terminal whose other side has closed gives what was written, then EIO on every read.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int other = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(write(other, "bye", 3), 3);
    close(other);

    ChardevFile file;
    file.out = path("eio-out");
    Chardev* chr = add("eio", {.type = CHARDEV_BACKEND_KIND_FILE, .u = file});
    ASSERT_TRUE(chr);
    zova_chr_open_fd(chr, master, -1);
    CharFrontEnd fe;
    Recorder rec;
    zova_chr_fe_init(&fe, chr, &error_abort);
    zova_chr_fe_set_handlers(&fe, {Recorder::can_read, &rec}, {Recorder::read, &rec}, {Recorder::event, &rec}, nullptr,
                             nullptr, true);
    // A watch kept after the error would fire on every turn of the loop and never report the end.
    for (int turn = 0; turn < 100 && rec.events.size() < 2; turn++) {
        main_loop_wait(false);
    }
    EXPECT_EQ(rec.input, "bye");
    EXPECT_EQ(rec.events, (std::vector<CharEvent>{CHAR_EVENT_OPENED, CHAR_EVENT_CLOSED}));
    zova_chr_fe_deinit(&fe, true);
}

TEST_F(CharTest, MultiplexerMovesTheFocusAndEscapes) {
    const std::string out = path("mux-out");
    ChardevFile file;
    file.out = out;
    ASSERT_TRUE(add("base", {.type = CHARDEV_BACKEND_KIND_FILE, .u = file}));
    Chardev* mux = add("mux", {.type = CHARDEV_BACKEND_KIND_MUX, .u = ChardevMux{{}, "base"}});
    ASSERT_TRUE(mux);
    CharFrontEnd fe[5];
    Recorder rec[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(zova_chr_fe_init(&fe[i], mux, &error_abort));
        zova_chr_fe_set_handlers(&fe[i], {Recorder::can_read, &rec[i]}, {Recorder::read, &rec[i]},
                                 {Recorder::event, &rec[i]}, nullptr, nullptr, true);
    }
    rec[0].events.clear();
    rec[1].events.clear();
    // The base is a file and gives no input, so feed the multiplexer as the base would.
    MuxChardev* d = MUX_CHARDEV(mux);
    // The user that had the focus when a block came gets all of it.
    const uint8_t keys[] = {'a', 0x01, 0x01, 0x01, 'q', 0x01, 'c', 'z'};
    d->chr.chr_read(keys, sizeof(keys));
    const uint8_t b = 'b';
    d->chr.chr_read(&b, 1);
    EXPECT_EQ(rec[1].input, "a\x01z");
    EXPECT_EQ(rec[0].input, "b");
    EXPECT_EQ(rec[1].events, std::vector<CharEvent>{CHAR_EVENT_MUX_OUT});
    EXPECT_EQ(rec[0].events, std::vector<CharEvent>{CHAR_EVENT_MUX_IN});

    // Bytes that the focused user cannot take wait in its buffer of 32, and then the base stops.
    rec[0].room = 0;
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(d->chr.chr_can_read(), 1);
        const uint8_t byte = uint8_t('0' + i % 10);
        d->chr.chr_read(&byte, 1);
    }
    EXPECT_EQ(d->chr.chr_can_read(), 0);
    rec[0].room = 100;
    zova_chr_fe_accept_input(&fe[0]);
    EXPECT_EQ(rec[0].input.size(), 33u);

    const uint8_t help[] = {0x01, 'h'};
    d->chr.chr_read(help, sizeof(help));
    EXPECT_NE(read_file(out).find("C-a c    switch between console and monitor\n\r"), std::string::npos);

    for (int i = 2; i < 4; i++) {
        ASSERT_TRUE(zova_chr_fe_init(&fe[i], mux, &error_abort));
    }
    LocalError err;
    EXPECT_FALSE(zova_chr_fe_init(&fe[4], mux, err.out()));
    EXPECT_STREQ(err.message(), "Device 'mux' is in use");

    for (auto& f : fe) {
        zova_chr_fe_deinit(&f, false);
    }
    LocalError busy;
    zmp_chardev_remove("mux", busy.out());
    EXPECT_STREQ(busy.message(), "Chardev 'mux' is busy");
}

/// An empty datagram is no end of input: what comes after it still arrives.
TEST_F(CharTest, UdpGoesOnAfterAnEmptyDatagram) {
    const auto bound_socket = [](uint16_t* port) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        socklen_t len = sizeof sin;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        *port = ntohs(sin.sin_port);
        return fd;
    };
    uint16_t peer_port = 0, local_port = 0;
    const int peer = bound_socket(&peer_port);
    close(bound_socket(&local_port));
    const std::string spec = "udp:127.0.0.1:" + std::to_string(peer_port) + "@127.0.0.1:" + std::to_string(local_port);
    Chardev* chr = zova_chr_new("udp", spec.c_str(), nullptr);
    ASSERT_TRUE(chr);
    CharFrontEnd fe;
    Recorder rec;
    zova_chr_fe_init(&fe, chr, &error_abort);
    zova_chr_fe_set_handlers(&fe, {Recorder::can_read, &rec}, {Recorder::read, &rec}, {Recorder::event, &rec}, nullptr,
                             nullptr, true);

    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(local_port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    for (const char* datagram : {"", "hi"}) {
        ASSERT_EQ(sendto(peer, datagram, strlen(datagram), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(strlen(datagram)));
        for (int i = 0; i < 20; i++) {
            main_loop_wait(true);
            usleep(1000);
        }
    }
    EXPECT_EQ(rec.input, "hi");
    zova_chr_fe_deinit(&fe, true);
    close(peer);
}

TEST_F(CharTest, RingBufferKeepsTheNewest) {
    ASSERT_TRUE(add("rb", {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 16}}));
    CharFrontEnd fe;
    zova_chr_fe_init(&fe, zova_chr_find("rb"), &error_abort);
    zova_chr_fe_write_all(&fe, reinterpret_cast<const uint8_t*>("abcdefghijklmnopqrst"), 20);
    EXPECT_EQ(zmp_ringbuf_read("rb", 100, std::nullopt, &error_abort), "efghijklmnopqrst");
    EXPECT_EQ(zmp_ringbuf_read("rb", 100, std::nullopt, &error_abort), "");
    zmp_ringbuf_write("rb", "aGk=", DATA_FORMAT_BASE64, &error_abort);
    EXPECT_EQ(zmp_ringbuf_read("rb", 1, DATA_FORMAT_BASE64, &error_abort), "aA==");
    LocalError err;
    zmp_ringbuf_write("rb", "not base64!", DATA_FORMAT_BASE64, err.out());
    EXPECT_TRUE(err);
    EXPECT_EQ(zmp_ringbuf_read("rb", 100, std::nullopt, &error_abort), "i");
    err.reset();
    zmp_chardev_add("big", {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 1000}}, err.out());
    EXPECT_STREQ(err.message(), "Failed to add chardev 'big': size of ringbuf chardev must be power of two");
    err.reset();
    // A size that cannot be had is refused, not the end of the program.
    zmp_chardev_add("huge", {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, int64_t(1) << 62}},
                    err.out());
    EXPECT_TRUE(err);
    err.reset();
    zmp_ringbuf_read("nope", 1, std::nullopt, err.out());
    EXPECT_STREQ(err.message(), "Device 'nope' not found");
    zova_chr_fe_deinit(&fe, false);
}

TEST_F(CharTest, TestDeviceEndsTheProgram) {
    ASSERT_TRUE(add("t", {.type = CHARDEV_BACKEND_KIND_TESTDEV, .u = ChardevCommon{}}));
    CharFrontEnd fe;
    zova_chr_fe_init(&fe, zova_chr_find("t"), &error_abort);
    const auto write = [&](const char* text) {
        zova_chr_fe_write_all(&fe, reinterpret_cast<const uint8_t*>(text), int(strlen(text)));
    };
    EXPECT_EXIT(write("x5q"), testing::ExitedWithCode(11), "");
    EXPECT_EXIT((write("  12"), write(" q")), testing::ExitedWithCode(25), "");
    // Digits that fill the buffer without a command are dropped, so the back end never stalls.
    EXPECT_EXIT((write(std::string(32, '7').c_str()), write("2q")), testing::ExitedWithCode(5), "");
    zova_chr_fe_deinit(&fe, false);
}

TEST_F(CharTest, MultiplexerStampsLines) {
    const std::string out = path("stamps");
    ChardevFile file;
    file.out = out;
    ASSERT_TRUE(add("tb", {.type = CHARDEV_BACKEND_KIND_FILE, .u = file}));
    Chardev* mux = add("tm", {.type = CHARDEV_BACKEND_KIND_MUX, .u = ChardevMux{{}, "tb"}});
    CharFrontEnd fe;
    Recorder rec;
    zova_chr_fe_init(&fe, mux, &error_abort);
    zova_chr_fe_set_handlers(&fe, {Recorder::can_read, &rec}, {Recorder::read, &rec}, {Recorder::event, &rec}, nullptr,
                             nullptr, true);
    const uint8_t toggle[] = {0x01, 't'};
    MUX_CHARDEV(mux)->chr.chr_read(toggle, 2);
    zova_chr_fe_write_all(&fe, reinterpret_cast<const uint8_t*>("ab\ncd"), 5);
    // The line in progress when stamps are switched on is left alone; the clock starts at the next one.
    EXPECT_EQ(read_file(out), "ab\n[00:00:00.000] cd");
    zova_chr_fe_deinit(&fe, false);
}

TEST_F(CharTest, MultiplexerWithNoFocusTakesNoInput) {
    const std::string out = path("unfocused");
    ChardevFile file;
    file.out = out;
    ASSERT_TRUE(add("ub", {.type = CHARDEV_BACKEND_KIND_FILE, .u = file}));
    Chardev* mux = add("um", {.type = CHARDEV_BACKEND_KIND_MUX, .u = ChardevMux{{}, "ub"}});
    ASSERT_TRUE(mux);
    // A user that only unbinds installs the multiplexer's handlers on the base, and takes no focus.
    CharFrontEnd fe;
    ASSERT_TRUE(zova_chr_fe_init(&fe, mux, &error_abort));
    zova_chr_fe_set_handlers(&fe, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    MuxChardev* d = MUX_CHARDEV(mux);
    ASSERT_EQ(d->focus, -1);
    ASSERT_TRUE(d->chr.chr_can_read && d->chr.chr_read);
    EXPECT_EQ(d->chr.chr_can_read(), 0);
    const uint8_t byte = 'k';
    d->chr.chr_read(&byte, 1);
    zova_chr_fe_accept_input(&fe);
    for (unsigned produced : d->prod) {
        EXPECT_EQ(produced, 0u);
    }
    zova_chr_fe_deinit(&fe, false);
}

TEST_F(CharTest, MultiplexerWithStampsStopsAtTheFirstByteTheBaseRefuses) {
    // The base is a pipe whose room the test controls: a page, filled but for two bytes.
    const std::string base = path("full");
    ASSERT_EQ(mkfifo((base + ".in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((base + ".out").c_str(), 0600), 0);
    const int reader = open((base + ".out").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ChardevHostdev dev;
    dev.device = base;
    ASSERT_TRUE(add("fb", {.type = CHARDEV_BACKEND_KIND_PIPE, .u = dev}));
    Chardev* mux = add("fm", {.type = CHARDEV_BACKEND_KIND_MUX, .u = ChardevMux{{}, "fb"}});
    ASSERT_TRUE(mux);
    CharFrontEnd fe;
    Recorder rec;
    zova_chr_fe_init(&fe, mux, &error_abort);
    zova_chr_fe_set_handlers(&fe, {Recorder::can_read, &rec}, {Recorder::read, &rec}, {Recorder::event, &rec}, nullptr,
                             nullptr, true);
    // Stamps go on in the middle of a line, so that the bytes below need none.
    ASSERT_EQ(zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>("x"), 1), 1);
    const uint8_t toggle[] = {0x01, 't'};
    MUX_CHARDEV(mux)->chr.chr_read(toggle, 2);
    const int page = fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_GT(page, 0);
    const int filler = open((base + ".out").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string fill(size_t(page - 1 - 2), '.');
    ASSERT_EQ(write(filler, fill.data(), fill.size()), ssize_t(fill.size()));
    close(filler);

    struct Case {
        const char* bytes;
        int result;
        int error;  ///< errno when the result is -1.
    };
    for (const Case& c : {
             Case{"abcd", 2, 0},      // two taken: the count so far
             Case{"cd", -1, EAGAIN},  // none taken: the base's error
         }) {
        errno = 0;
        EXPECT_EQ(zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>(c.bytes), int(strlen(c.bytes))), c.result)
            << c.bytes;
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error) << c.bytes;
        }
    }
    std::string out(size_t(page) + 16, '\0');
    const ssize_t got = read(reader, out.data(), out.size());
    ASSERT_GT(got, 0);
    out.resize(size_t(got));
    EXPECT_EQ(out, "x" + fill + "ab");
    close(reader);
    zova_chr_fe_deinit(&fe, false);
}

/// A back end that takes nothing from its first write, without an error, and everything after.
struct BalkingChardev : Chardev {
    int writes = 0;
    std::string taken;
};

int balking_write(Chardev* chr, const uint8_t* buf, int len) {
    auto* b = static_cast<BalkingChardev*>(chr);
    if (b->writes++ == 0) {
        return 0;
    }
    b->taken.append(reinterpret_cast<const char*>(buf), size_t(len));
    return len;
}

void balking_class_init(ChardevClass* klass) { klass->chr_write = balking_write; }

const TypeRegistration<BalkingChardev, ChardevClass> balking_chardev_type{{
    .name = "chardev-test-balking",
    .parent = TYPE_CHARDEV,
    .class_init = hook<balking_class_init>,
}};

// A base that takes no byte and says 0 ends the write there, as one that fails does: no later byte goes ahead of it.
TEST_F(CharTest, MultiplexerWithStampsStopsAtAByteTheBaseTakesWithoutAnError) {
    ChardevBackend none{.type = CHARDEV_BACKEND_KIND_NULL, .u = ChardevCommon{}};
    auto* base =
        static_cast<BalkingChardev*>(zova_chardev_new("zb", "chardev-test-balking", &none, nullptr, &error_abort));
    Chardev* mux = add("zm", {.type = CHARDEV_BACKEND_KIND_MUX, .u = ChardevMux{{}, "zb"}});
    ASSERT_TRUE(mux);
    CharFrontEnd fe;
    Recorder rec;
    zova_chr_fe_init(&fe, mux, &error_abort);
    zova_chr_fe_set_handlers(&fe, {Recorder::can_read, &rec}, {Recorder::read, &rec}, {Recorder::event, &rec}, nullptr,
                             nullptr, true);
    const uint8_t toggle[] = {0x01, 't'};
    MUX_CHARDEV(mux)->chr.chr_read(toggle, 2);
    // The first write would begin a line: its stamp goes first, through the writes it takes.
    base->writes = 1;
    ASSERT_EQ(zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>("x"), 1), 1);
    base->writes = 0;
    base->taken.clear();
    EXPECT_EQ(zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>("ab"), 2), 0);
    EXPECT_EQ(base->taken, "");
    EXPECT_EQ(zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>("ab"), 2), 2);
    EXPECT_EQ(base->taken, "ab");
    zova_chr_fe_deinit(&fe, false);
}

/// A channel that takes three bytes a write and notes how many descriptors came with each.
struct ShortWriteChannel : ZIOChannel {
    std::string taken;
    std::vector<size_t> fds_per_write;
};

ssize_t short_write_writev(ShortWriteChannel* ioc, const iovec* iov, size_t, std::span<const int> fds, int, Error**) {
    const size_t n = std::min<size_t>(iov[0].iov_len, 3);
    ioc->taken.append(static_cast<const char*>(iov[0].iov_base), n);
    ioc->fds_per_write.push_back(fds.size());
    return ssize_t(n);
}

void short_write_class_init(ZIOChannelClass* klass) { klass->io_writev = hook<short_write_writev>; }

const TypeRegistration<ShortWriteChannel, ZIOChannelClass> short_write_channel_type{{
    .name = "test-short-write-channel",
    .parent = TYPE_ZIO_CHANNEL,
    .class_init = hook<short_write_class_init>,
}};

TEST(CharIo, DescriptorsGoWithTheFirstPieceOfAShortWriteOnly) {
    auto* ioc = object_new<ShortWriteChannel>("test-short-write-channel");
    zio_channel_set_feature(ioc, ZIO_CHANNEL_FEATURE_FD_PASS);
    const int fds[] = {0, 1};
    EXPECT_EQ(io_channel_send_full(ioc, "abcdefgh", 8, fds, 2), 8);
    EXPECT_EQ(ioc->taken, "abcdefgh");
    EXPECT_EQ(ioc->fds_per_write, (std::vector<size_t>{2, 0, 0}));
    object_unref(ioc);
}

}  // namespace
}  // namespace zova
