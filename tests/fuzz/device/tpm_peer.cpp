// The device target's own TPM process: the control protocol of the emulator back end and a TPM 2.0 that answers
// every command with a success of the length the command asks for; or the same TPM as a host's TPM device, on a
// pseudo-terminal, for the passthrough back end.

#include "tests/fuzz/device/tpm_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/util/byte_order.h"
#include "base/util/unique_fd.h"

namespace zova::fuzz {
namespace {

// The control channel's commands: a big-endian number, then an input of a size that the number gives.
enum : uint32_t {
    CMD_GET_CAPABILITY = 1,
    CMD_INIT = 2,
    CMD_SHUTDOWN = 3,
    CMD_GET_TPMESTABLISHED = 4,
    CMD_SET_LOCALITY = 5,
    CMD_CANCEL_TPM_CMD = 9,
    CMD_RESET_TPMESTABLISHED = 11,
    CMD_STOP = 14,
    CMD_SET_DATAFD = 16,
    CMD_SET_BUFFERSIZE = 17,
};

/// What a TPM 2.0 needs, and cancelling; neither the state blobs (so the machine cannot migrate) nor locking.
constexpr uint64_t CAPABILITIES = 0x348f | 1 << 5;
constexpr uint32_t RESULT_FAIL = 0x9;
constexpr uint32_t RESULT_BAD_LOCALITY = 0x3d;
constexpr uint32_t MIN_BUFFER_SIZE = 1024;
constexpr uint32_t MAX_BUFFER_SIZE = 4096;
constexpr uint32_t HEADER_SIZE = 10;
constexpr uint32_t MAX_RESPONSE = 64 * 1024;
/// The most of a command that is read at once, twice the largest buffer an interface has.
constexpr size_t MAX_COMMAND = MAX_BUFFER_SIZE * 2;
constexpr uint16_t TAG_TPM2_NO_SESSIONS = 0x8001;
constexpr uint16_t TAG_TPM12_COMMAND = 0x00c1;
constexpr uint16_t TAG_TPM12_RESPONSE = 0x00c4;

struct Peer {
    int control = -1;           ///< Our end of the control channel.
    int frontend_control = -1;  ///< The back end's, its character device's descriptor.
    int data = -1;              ///< Our end of the data channel, handed over by the back end.
    int frontend_data = -1;     ///< The back end's end of it, once found.
    int stop = -1;              ///< An eventfd that ends the thread.
    /// As a host's TPM device: the terminal's path, which the back end opens, and the back end's descriptor of it,
    /// once found. The data channel is then the terminal's master side, and there is no control channel.
    std::string device_path;
    int frontend_device = -1;
    std::thread thread;
    uint32_t buffer_size = MAX_BUFFER_SIZE;
    bool established = false;
    uint8_t locality = 0;
};

Peer& peer() {
    static Peer* const p = new Peer;  // Never destroyed: the process may end from any thread.
    return *p;
}

/// Waits for what a descriptor that does not block has not got yet.
bool read_exact(int fd, std::span<uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = read(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EAGAIN) {
            pollfd p{.fd = fd, .events = POLLIN};
            poll(&p, 1, -1);
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

/// A command of the control channel: its number, and the descriptor that came with it, if any.
struct ControlCommand {
    uint32_t number = 0;
    UniqueFd passed;
};

/// The next command, or nothing once the channel has ended.
std::optional<ControlCommand> read_control_command(int fd) {
    std::array<uint8_t, 4> number{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    iovec iov{.iov_base = number.data(), .iov_len = number.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) {
        return std::nullopt;
    }
    ControlCommand command;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
            int passed = -1;
            memcpy(&passed, CMSG_DATA(c), sizeof(int));
            command.passed.reset(passed);
        }
    }
    // A descriptor that came with a command cut short is closed with it.
    if (n < ssize_t(number.size()) && !read_exact(fd, std::span(number).subspan(static_cast<size_t>(n)))) {
        return std::nullopt;
    }
    command.number = load_be<uint32_t>(number.data());
    return command;
}

/// One exchange of the control channel. False once the channel has ended.
bool serve_control(Peer& p) {
    std::optional<ControlCommand> command = read_control_command(p.control);
    if (!command) {
        return false;
    }
    auto input = [&](size_t size) {
        std::vector<uint8_t> bytes(size);
        return read_exact(p.control, bytes) ? bytes : std::vector<uint8_t>{};
    };
    std::vector<uint8_t> reply(4);  // the result first, 0 for success
    switch (command->number) {
    case CMD_GET_CAPABILITY:
        reply.resize(8);
        store_be<uint64_t>(reply.data(), CAPABILITIES);
        break;
    case CMD_INIT:
        input(4);
        p.locality = 0;
        break;
    case CMD_SHUTDOWN:
    case CMD_STOP:
    case CMD_CANCEL_TPM_CMD: break;
    case CMD_GET_TPMESTABLISHED:
        reply.resize(8);
        reply[4] = p.established;
        break;
    case CMD_SET_LOCALITY: {
        const std::vector<uint8_t> loc = input(4);
        if (loc.empty() || loc[0] > 4) {
            store_be<uint32_t>(reply.data(), RESULT_BAD_LOCALITY);
        } else {
            p.locality = loc[0];
            // Commands of locality 3 or 4 set the flag, as a dynamic root of trust's would.
            p.established = p.established || p.locality >= 3;
        }
        break;
    }
    case CMD_RESET_TPMESTABLISHED:
        input(4);
        p.established = false;
        break;
    case CMD_SET_DATAFD:
        if (!command->passed) {
            store_be<uint32_t>(reply.data(), RESULT_FAIL);
        } else {
            if (p.data >= 0) {
                close(p.data);
            }
            p.data = command->passed.release();
        }
        break;
    case CMD_SET_BUFFERSIZE: {
        const std::vector<uint8_t> wanted = input(4);
        if (const uint32_t size = wanted.empty() ? 0 : load_be<uint32_t>(wanted.data())) {
            p.buffer_size = std::clamp(size, MIN_BUFFER_SIZE, MAX_BUFFER_SIZE);
        }
        reply.resize(16);
        store_be<uint32_t>(reply.data() + 4, p.buffer_size);
        store_be<uint32_t>(reply.data() + 8, MIN_BUFFER_SIZE);
        store_be<uint32_t>(reply.data() + 12, MAX_BUFFER_SIZE);
        break;
    }
    default:
        // Its input's size is unknown: what came with it goes, and the command fails.
        for (std::array<uint8_t, 256> scratch{}; recv(p.control, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0;) {
        }
        store_be<uint32_t>(reply.data(), RESULT_FAIL);
        break;
    }
    return write_all(p.control, reply);
}

/// One command of the data channel: what is there, as the back end writes a command at once, answered with a
/// success whose length is the command's bytes 10 to 13, or the header's alone when it is shorter. False once the
/// channel has ended.
bool serve_data(Peer& p) {
    std::vector<uint8_t> command(MAX_COMMAND);
    if (!p.device_path.empty()) {
        // A terminal hands the command over in pieces: it is as long as its header says, which the interface
        // has checked against what the guest wrote before it sent the command.
        command.resize(HEADER_SIZE);
        if (!read_exact(p.data, command)) {
            return false;
        }
        command.resize(std::clamp<size_t>(load_be<uint32_t>(command.data() + 2), HEADER_SIZE, MAX_COMMAND));
        if (!read_exact(p.data, std::span(command).subspan(HEADER_SIZE))) {
            return false;
        }
    } else {
        const ssize_t n = read(p.data, command.data(), command.size());
        if (n <= 0) {
            return false;
        }
        command.resize(static_cast<size_t>(n));
    }
    const uint32_t length = command.size() >= HEADER_SIZE + 4
                                ? std::min(load_be<uint32_t>(command.data() + HEADER_SIZE), MAX_RESPONSE)
                                : HEADER_SIZE;
    const bool tpm12 = command.size() >= 2 && load_be<uint16_t>(command.data()) == TAG_TPM12_COMMAND;
    std::vector<uint8_t> response(std::max(length, HEADER_SIZE));
    store_be<uint16_t>(response.data(), tpm12 ? TAG_TPM12_RESPONSE : TAG_TPM2_NO_SESSIONS);
    store_be<uint32_t>(response.data() + 2, length);
    store_be<uint32_t>(response.data() + 6, 0);
    for (size_t i = HEADER_SIZE; i < response.size(); i++) {
        response[i] = command[i % command.size()];
    }
    if (p.device_path.empty()) {
        return write_all(p.data, response);
    }
    // The terminal holds what the back end has not read of the earlier answers, which its next reads take for
    // theirs: what does not fit is dropped, as the back end may be writing its next command, not reading.
    for (std::span<const uint8_t> left(response); !left.empty();) {
        const ssize_t n = write(p.data, left.data(), left.size());
        if (n < 0 && errno == EAGAIN) {
            return true;
        }
        if (n <= 0) {
            return false;
        }
        left = left.subspan(static_cast<size_t>(n));
    }
    return true;
}

void serve() {
    Peer& p = peer();
    for (;;) {
        std::array<pollfd, 3> fds{{{p.stop, POLLIN, 0}, {p.control, POLLIN, 0}, {p.data, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents) {
            return;
        }
        // A channel that has ended is served no more; the back end reports it.
        if (fds[1].revents && !serve_control(p)) {
            p.control = -1;
        }
        if (fds[2].revents && p.data >= 0 && !serve_data(p)) {
            p.data = -1;
        }
    }
}

void stop_serving() {
    Peer& p = peer();
    if (!p.thread.joinable()) {
        return;
    }
    eventfd_write(p.stop, 1);
    p.thread.join();
    eventfd_t value;
    eventfd_read(p.stop, &value);
}

/// Bytes waiting to be read on a socket.
int pending(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

/// The sockets of the process other than ours.
/// The descriptors of the process, but the one that lists them, for which `keep` is true.
template <typename Keep>
std::vector<int> descriptors_where(Keep keep) {
    std::vector<int> kept;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        return kept;
    }
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (!*end && end != entry->d_name && fd != dirfd(dir) && keep(int(fd))) {
            kept.push_back(int(fd));
        }
    }
    closedir(dir);
    return kept;
}

std::vector<int> other_sockets(const Peer& p) {
    return descriptors_where([&p](int fd) {
        struct stat st {};
        return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && fd != p.control && fd != p.frontend_control &&
               fd != p.data;
    });
}

/// Replaces the socket pair of `ends` by a fresh one, each end keeping its descriptor and its mode.
void fresh_pair(std::pair<int, int> ends) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return;
    }
    for (const auto& [fresh, old] : {std::pair{pair[0], ends.first}, std::pair{pair[1], ends.second}}) {
        const int flags = fcntl(old, F_GETFL);
        dup3(fresh, old, O_CLOEXEC);
        close(fresh);
        if (flags >= 0) {
            fcntl(old, F_SETFL, flags);
        }
    }
}

/// A pseudo-terminal that passes bytes as they are: its master side, which does not block, and its other side's
/// path.
std::optional<std::pair<UniqueFd, std::string>> raw_terminal() {
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        perror("tpm: pseudo-terminal");
        return std::nullopt;
    }
    std::array<char, 128> name{};
    if (ptsname_r(master.get(), name.data(), name.size()) != 0) {
        perror("tpm: pseudo-terminal");
        return std::nullopt;
    }
    termios mode{};
    if (tcgetattr(master.get(), &mode) != 0) {
        perror("tpm: pseudo-terminal");
        return std::nullopt;
    }
    cfmakeraw(&mode);
    if (tcsetattr(master.get(), TCSANOW, &mode) != 0 || fcntl(master.get(), F_SETFL, O_NONBLOCK) != 0) {
        perror("tpm: pseudo-terminal");
        return std::nullopt;
    }
    return std::pair{std::move(master), std::string(name.data())};
}

/// The descriptors of the process that name `path`.
std::vector<int> descriptors_of(const std::string& path) {
    return descriptors_where([&path](int fd) {
        std::array<char, 256> target{};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
        return n > 0 && path == std::string_view(target.data(), size_t(n));
    });
}

}  // namespace

std::string tpm_peer_open_device() {
    Peer& p = peer();
    std::optional<std::pair<UniqueFd, std::string>> terminal = raw_terminal();
    if (!terminal) {
        return {};
    }
    p.stop = eventfd(0, EFD_CLOEXEC);
    if (p.stop < 0) {
        perror("tpm: eventfd");
        return {};
    }
    p.data = terminal->first.release();
    p.device_path = terminal->second;
    p.thread = std::thread(serve);
    return p.device_path;
}

int tpm_peer_open() {
    Peer& p = peer();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("tpm: socketpair");
        return -1;
    }
    p.stop = eventfd(0, EFD_CLOEXEC);
    if (p.stop < 0) {
        perror("tpm: eventfd");
        return -1;
    }
    p.frontend_control = pair[0];
    p.control = pair[1];
    p.thread = std::thread(serve);
    return p.frontend_control;
}

bool tpm_peer_ready() {
    Peer& p = peer();
    stop_serving();
    if (!p.device_path.empty()) {
        const std::vector<int> opened = descriptors_of(p.device_path);
        if (opened.size() != 1) {
            fprintf(stderr, "tpm: the back end holds the TPM device %s %zu times, not once\n", p.device_path.c_str(),
                    opened.size());
            return false;
        }
        p.frontend_device = opened.front();
        return true;
    }
    if (p.data < 0) {
        fprintf(stderr, "tpm: the back end never handed over its data channel\n");
        return false;
    }
    // The back end's end is the socket that a byte sent on ours reaches; nothing reads it while no command runs.
    const std::vector<int> sockets = other_sockets(p);
    std::vector<int> before;
    for (const int fd : sockets) {
        before.push_back(pending(fd));
    }
    const uint8_t marker = 0;
    if (write(p.data, &marker, 1) != 1) {
        perror("tpm: data channel");
        return false;
    }
    for (size_t i = 0; i < sockets.size(); i++) {
        if (pending(sockets[i]) == before[i] + 1) {
            p.frontend_data = sockets[i];
        }
    }
    uint8_t taken = 0;
    if (p.frontend_data < 0 || recv(p.frontend_data, &taken, 1, MSG_DONTWAIT) != 1) {
        fprintf(stderr, "tpm: the back end's end of the data channel is not among the process's sockets\n");
        return false;
    }
    return true;
}

void tpm_peer_restart_in_child() {
    Peer& p = peer();
    if (p.frontend_device >= 0) {
        // A terminal of its own, in place of the inherited one under both descriptors.
        std::optional<std::pair<UniqueFd, std::string>> terminal = raw_terminal();
        if (!terminal) {
            abort();
        }
        const UniqueFd other(open(terminal->second.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!other || dup3(other.get(), p.frontend_device, O_CLOEXEC) < 0 ||
            dup3(terminal->first.get(), p.data, O_CLOEXEC) < 0) {
            perror("tpm: pseudo-terminal");
            abort();
        }
        p.thread = std::thread(serve);
        return;
    }
    if (p.frontend_data < 0) {
        return;
    }
    fresh_pair({p.frontend_control, p.control});
    fresh_pair({p.frontend_data, p.data});
    p.thread = std::thread(serve);
}

}  // namespace zova::fuzz
