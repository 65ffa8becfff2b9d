// The tap and bridge back ends: frames from the guest are written to a TUN/TAP interface, frames the host
// writes to it go to the guest.

#include "host/net/tap.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/async/main_loop.h"
#include "base/hmp/monitor.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/hook.h"
#include "base/util/notifier.h"
#include "base/util/process.h"
#include "base/util/strings.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "host/vhost/vhost_net_hooks.h"
#include "machine/runstate/runstate.h"
#include "schema/net.h"

namespace zova {

namespace {

constexpr const char* DEFAULT_NETWORK_SCRIPT = "/usr/local/etc/zova-ifup";
constexpr const char* DEFAULT_NETWORK_DOWN_SCRIPT = "/usr/local/etc/zova-ifdown";
constexpr const char* DEFAULT_BRIDGE_HELPER = "/usr/local/libexec/zova-bridge-helper";
constexpr const char* DEFAULT_BRIDGE_INTERFACE = "br0";
// Frames handled for each read event, so that one busy interface does not hold the loop.
constexpr int TAP_READ_BURST = 50;
constexpr size_t ETH_ZLEN = 60;
constexpr size_t IFNAME_LIMIT = 128;

struct TapState : NetClientState {
    int fd = -1;
    std::string down_script;
    std::string down_script_arg;
    std::unique_ptr<uint8_t[]> buf = std::make_unique<uint8_t[]>(NET_BUFSIZE);
    bool read_poll = false;
    bool write_poll = false;
    bool using_vnet_hdr = false;
    bool has_ufo = false;
    bool enabled = false;
    /// The in-kernel data path, when "vhost" asked for it.
    VhostNet* vhost_net = nullptr;
    unsigned host_vnet_hdr_len = 0;
    Notifier exit;
};

void tap_update_fd_handler(TapState* s);

void tap_read_poll(TapState* s, bool enable) {
    s->read_poll = enable;
    tap_update_fd_handler(s);
}

void tap_write_poll(TapState* s, bool enable) {
    s->write_poll = enable;
    tap_update_fd_handler(s);
}

void tap_writable(TapState* s) {
    tap_write_poll(s, false);
    zova_flush_queued_packets(s);
}

void tap_send_completed(NetClientState* nc, ssize_t) { tap_read_poll(static_cast<TapState*>(nc), true); }

void tap_send(TapState* s) {
    for (int packets = 0; packets < TAP_READ_BURST; packets++) {
        ssize_t size = read(s->fd, s->buf.get(), NET_BUFSIZE);
        if (size <= 0) {
            break;
        }
        const uint8_t* frame = s->buf.get();
        size_t length = static_cast<size_t>(size);
        if (s->host_vnet_hdr_len && !s->using_vnet_hdr) {
            // A frame shorter than the header it should carry is nothing the guest could use.
            if (length <= s->host_vnet_hdr_len) {
                continue;
            }
            frame += s->host_vnet_hdr_len;
            length -= s->host_vnet_hdr_len;
        }
        uint8_t padded[ETH_ZLEN];
        if (s->peer && !s->peer->do_not_pad) {
            size_t padded_length = sizeof padded;
            if (eth_pad_short_frame(padded, &padded_length, frame, length)) {
                frame = padded;
                length = padded_length;
            }
        }
        ssize_t sent = zova_send_packet_async(s, frame, length, tap_send_completed);
        if (sent == 0) {
            tap_read_poll(s, false);
            break;
        }
        if (sent < 0) {
            break;
        }
    }
}

void tap_update_fd_handler(TapState* s) {
    if (s->fd < 0) {
        return;
    }
    main_loop_set_fd_handler(s->fd, s->read_poll && s->enabled ? Callback<void()>(tap_send, s) : nullptr,
                             s->write_poll && s->enabled ? Callback<void()>(tap_writable, s) : nullptr);
}

ssize_t tap_write_packet(TapState* s, std::span<const iovec> iov) {
    ssize_t written;
    do {
        written = writev(s->fd, iov.data(), static_cast<int>(iov.size()));
    } while (written == -1 && errno == EINTR);
    if (written == -1 && errno == EAGAIN) {
        tap_write_poll(s, true);
        return 0;
    }
    return written;
}

// The header the device carries and the front end does not supply: no offloads, no checksum to finish.
constexpr std::array<uint8_t, 20> zero_vnet_hdr{};

ssize_t tap_receive_iov(TapState* s, std::span<const iovec> iov) {
    if (!s->host_vnet_hdr_len || s->using_vnet_hdr) {
        return tap_write_packet(s, iov);
    }
    std::vector<iovec> with_header(iov.size() + 1);
    with_header[0] = {const_cast<uint8_t*>(zero_vnet_hdr.data()), s->host_vnet_hdr_len};
    std::copy(iov.begin(), iov.end(), with_header.begin() + 1);
    return tap_write_packet(s, with_header);
}

ssize_t tap_receive_raw(TapState* s, const uint8_t* data, size_t size) {
    iovec iov[2];
    int count = 0;
    if (s->host_vnet_hdr_len) {
        iov[count++] = {const_cast<uint8_t*>(zero_vnet_hdr.data()), s->host_vnet_hdr_len};
    }
    iov[count++] = {const_cast<uint8_t*>(data), size};
    return tap_write_packet(s, {iov, static_cast<size_t>(count)});
}

ssize_t tap_receive(TapState* s, const uint8_t* data, size_t size) {
    if (s->host_vnet_hdr_len && !s->using_vnet_hdr) {
        return tap_receive_raw(s, data, size);
    }
    const iovec iov{const_cast<uint8_t*>(data), size};
    return tap_write_packet(s, {&iov, 1});
}

int launch_script(const char* script, const char* ifname, int keep_fd, Error** errp);

void tap_exit_notify(TapState* s) {
    if (!s->down_script.empty()) {
        LocalError err;
        if (launch_script(s->down_script.c_str(), s->down_script_arg.c_str(), s->fd, err.out()) < 0) {
            err.report();
        }
    }
}

void tap_cleanup(TapState* s) {
    if (s->vhost_net) {
        vhost_net_hooks.free(s->vhost_net);
        s->vhost_net = nullptr;
    }
    zova_purge_queued_packets(s);
    tap_exit_notify(s);
    if (s->exit.linked()) {
        exit_notifier_remove(&s->exit);
    }
    s->read_poll = false;
    s->write_poll = false;
    if (s->fd >= 0) {
        main_loop_set_fd_handler(s->fd, nullptr, nullptr);
        close(s->fd);
        s->fd = -1;
    }
}

void tap_poll(TapState* s, bool enable) {
    s->read_poll = enable;
    s->write_poll = enable;
    tap_update_fd_handler(s);
}

bool tap_has_ufo(TapState* s) { return s->has_ufo; }
bool tap_has_vnet_hdr(TapState* s) { return s->host_vnet_hdr_len != 0; }
bool tap_has_vnet_hdr_len(TapState* s, int length) { return tap_probe_vnet_hdr_len(s->fd, length); }

void tap_using_vnet_hdr(TapState* s, bool using_vnet_hdr) {
    assert(using_vnet_hdr == (s->host_vnet_hdr_len != 0));
    s->using_vnet_hdr = using_vnet_hdr;
}

void tap_set_vnet_hdr_len(TapState* s, int length) {
    assert(length == 10 || length == 12 || length == 20);
    tap_fd_set_vnet_hdr_len(s->fd, length);
    s->host_vnet_hdr_len = static_cast<unsigned>(length);
}

int tap_set_vnet_le(TapState* s, bool on) { return tap_fd_set_vnet_le(s->fd, on); }
int tap_set_vnet_be(TapState* s, bool on) { return tap_fd_set_vnet_be(s->fd, on); }

void tap_set_offload(TapState* s, int csum, int tso4, int tso6, int ecn, int ufo) {
    if (s->fd != -1) {
        tap_fd_set_offload(s->fd, csum, tso4, tso6, ecn, ufo);
    }
}

bool tap_set_steering_ebpf(TapState* s, int program_fd) { return tap_fd_set_steering_ebpf(s->fd, program_fd) == 0; }

constexpr NetClientInfo net_tap_info{
    .type = NET_CLIENT_DRIVER_TAP,
    .size = sizeof(TapState),
    .receive = hook<tap_receive>,
    .receive_raw = hook<tap_receive_raw>,
    .receive_iov = hook<tap_receive_iov>,
    .cleanup = hook<tap_cleanup>,
    .poll = hook<tap_poll>,
    .has_ufo = hook<tap_has_ufo>,
    .has_vnet_hdr = hook<tap_has_vnet_hdr>,
    .has_vnet_hdr_len = hook<tap_has_vnet_hdr_len>,
    .using_vnet_hdr = hook<tap_using_vnet_hdr>,
    .set_offload = hook<tap_set_offload>,
    .set_vnet_hdr_len = hook<tap_set_vnet_hdr_len>,
    .set_vnet_le = hook<tap_set_vnet_le>,
    .set_vnet_be = hook<tap_set_vnet_be>,
    .set_steering_ebpf = hook<tap_set_steering_ebpf>,
};

TapState* as_tap(NetClientState* nc) {
    assert(nc->info->type == NET_CLIENT_DRIVER_TAP);
    return static_cast<TapState*>(nc);
}

TapState* net_tap_fd_init(NetClientState* peer, const char* model, const char* name, int fd, int vnet_hdr) {
    auto* s = zova_new_net_client<TapState>(&net_tap_info, peer, model, name);
    s->fd = fd;
    s->host_vnet_hdr_len = vnet_hdr ? 10 : 0;
    s->using_vnet_hdr = false;
    s->has_ufo = tap_probe_has_ufo(fd);
    s->enabled = true;
    tap_set_offload(s, 0, 0, 0, 0, 0);
    if (tap_probe_vnet_hdr_len(fd, static_cast<int>(s->host_vnet_hdr_len))) {
        tap_fd_set_vnet_hdr_len(fd, static_cast<int>(s->host_vnet_hdr_len));
    }
    tap_read_poll(s, true);
    s->exit.bind<tap_exit_notify>(s);
    exit_notifier_add(&s->exit);
    return s;
}

// Closes every descriptor from 3 up except `keep`, in a child about to run another program.
void close_all_but(int keep) {
    rlimit limit{};
    rlim_t open_max = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1024;
    for (int fd = 3; fd < static_cast<int>(open_max); fd++) {
        if (fd != keep) {
            close(fd);
        }
    }
}

int wait_child(pid_t pid, int* status) {
    pid_t waited;
    do {
        waited = waitpid(pid, status, 0);
    } while (waited == -1 && errno == EINTR);
    return waited == pid ? 0 : -1;
}

int launch_script(const char* script, const char* ifname, int keep_fd, Error** errp) {
    pid_t pid = fork();
    if (pid < 0) {
        error_set_errno_msg(errp, errno, "could not launch network script %s", script);
        return -1;
    }
    if (pid == 0) {
        close_all_but(keep_fd);
        const char* args[] = {script, ifname, nullptr};
        execv(script, const_cast<char* const*>(args));
        _exit(1);
    }
    int status = 0;
    if (wait_child(pid, &status) == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    error_set_msg(errp, "network script %s failed with status %d", script, status);
    return -1;
}

// Restores the signal mask it was made with.
struct SignalMaskGuard {
    sigset_t old{};
    SignalMaskGuard() {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &mask, &old);
    }
    ~SignalMaskGuard() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    SignalMaskGuard(const SignalMaskGuard&) = delete;
    SignalMaskGuard& operator=(const SignalMaskGuard&) = delete;
};

int recv_fd(int socket, int* received) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t result;
    do {
        result = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (result == -1 && errno == EINTR);
    if (result <= 0) {
        // The helper ended without sending anything.
        if (result == 0) {
            errno = 0;
        }
        return -1;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int))) {
            memcpy(received, CMSG_DATA(header), sizeof(int));
            return 0;
        }
    }
    errno = ENOMSG;
    return -1;
}

int net_bridge_run_helper(const char* helper, const char* bridge, Error** errp) {
    SignalMaskGuard blocked;
    std::string program = helper ? helper : get_relocated_path(DEFAULT_BRIDGE_HELPER);
    int pair[2];
    if (zova_socketpair_cloexec(PF_UNIX, SOCK_STREAM, 0, pair) == -1) {
        error_set_errno_msg(errp, errno, "socketpair() failed");
        return -1;
    }
    // The argument list is built before the fork, so the child only closes and runs.
    const std::string fd_arg = "--fd=" + std::to_string(pair[1]);
    const std::string br_arg = std::string("--br=") + bridge;
    std::vector<std::string> args;
    if (program.find_first_of(" \t") != std::string::npos) {
        // The helper is shell text; the bridge name goes in as a parameter, never as part of that text.
        args = {"sh", "-c", program + " \"$@\"", "sh", "--use-vnet", fd_arg};
        if (program.find("--br=") == std::string::npos) {
            args.push_back(br_arg);
        }
        program = "/bin/sh";
    } else {
        args = {program, "--use-vnet", fd_arg, br_arg};
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        error_set_errno_msg(errp, errno, "Can't fork bridge helper");
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    if (pid == 0) {
        close_all_but(pair[1]);
        // The child's end must survive the exec.
        fcntl(pair[1], F_SETFD, 0);
        execv(program.c_str(), argv.data());
        _exit(1);
    }
    close(pair[1]);
    int fd = -1;
    int received = recv_fd(pair[0], &fd);
    int receive_errno = errno;
    close(pair[0]);
    int status = 0;
    bool succeeded = wait_child(pid, &status) == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (received < 0) {
        if (receive_errno) {
            error_set_errno_msg(errp, receive_errno, "failed to recv file descriptor");
        } else {
            error_set_msg(errp, "failed to recv file descriptor");
        }
        return -1;
    }
    if (!succeeded) {
        close(fd);
        error_set_msg(errp, "bridge helper failed");
        return -1;
    }
    return fd;
}

int passed_fd(const char* name, const std::string& text, Error** errp) {
    int fd = monitor_fd_param(monitor_cur(), text.c_str(), errp);
    if (fd < 0) {
        return -1;
    }
    if (zova_try_set_nonblock(fd) < 0) {
        error_set_errno_msg(errp, errno, "%s: Can't use file descriptor %d", name, fd);
        close(fd);
        return -1;
    }
    return fd;
}

// Opens the in-kernel data path's descriptor and sets up the data path on it; without "vhostforce" a failure
// leaves the tap working on its own.
bool tap_setup_vhost(TapState* s, const NetdevTapOptions* tap, const char* name, const char* vhostfdname,
                     Error** errp) {
    const bool force = tap->vhostforce.value_or(false);
    LocalError err;
    int vhostfd = -1;
    if (vhostfdname) {
        vhostfd = monitor_fd_param(monitor_cur(), vhostfdname, err.out());
        if (vhostfd == -1) {
            if (force) {
                err.forward(errp);
                return false;
            }
            err.warn();
            return true;
        }
        if (zova_try_set_nonblock(vhostfd) < 0) {
            error_set_errno_msg(errp, errno, "%s: Can't use file descriptor %d", name, vhostfd);
            close(vhostfd);
            return false;
        }
    } else {
        vhostfd = open("/dev/vhost-net", O_RDWR | O_CLOEXEC);
        if (vhostfd < 0) {
            if (force) {
                error_set_errno_msg(errp, errno, "tap: open vhost char device failed");
                return false;
            }
            warn_report_msg("tap: open vhost char device failed: %s", strerror(errno));
            return true;
        }
        if (zova_try_set_nonblock(vhostfd) < 0) {
            error_set_errno_msg(errp, errno, "Failed to set FD nonblocking");
            close(vhostfd);
            return false;
        }
    }
    VhostNetOptions options;
    options.backend_type = VHOST_NET_BACKEND_KERNEL;
    options.net_backend = s;
    options.busyloop_timeout = tap->poll_us.value_or(0);
    options.nvqs = 2;
    options.opaque = reinterpret_cast<void*>(intptr_t(vhostfd));
    // The data path owns the descriptor from here on, also when it fails.
    s->vhost_net = vhost_net_hooks.init(&options);
    if (s->vhost_net) {
        return true;
    }
    if (force) {
        error_set_msg(errp, "vhost-net requested but could not be initialized");
        return false;
    }
    warn_report_msg("vhost-net requested but could not be initialized");
    return true;
}

int net_init_tap_one(const NetdevTapOptions* tap, NetClientState* peer, const char* model, const char* name,
                     const char* ifname, const char* script, const char* downscript, const char* vhostfdname,
                     int vnet_hdr, int fd, Error** errp) {
    TapState* s = net_tap_fd_init(peer, model, name, fd, vnet_hdr);
    if (!tap_set_sndbuf(s->fd, tap, errp)) {
        zova_del_net_client(s);
        return -1;
    }
    if (tap->fd || tap->fds) {
        zova_set_info_str(s, "fd=%d", fd);
    } else if (tap->helper) {
        zova_set_info_str(s, "helper=%s", tap->helper->c_str());
    } else {
        zova_set_info_str(s, "ifname=%s,script=%s,downscript=%s", ifname, script, downscript);
        if (strcmp(downscript, "no") != 0) {
            s->down_script = std::string(downscript).substr(0, 1023);
            s->down_script_arg = std::string(ifname).substr(0, IFNAME_LIMIT - 1);
        }
    }
    bool want_vhost = tap->vhost ? *tap->vhost : (vhostfdname || tap->vhostforce.value_or(false));
    if (tap->vhost && !*tap->vhost && vhostfdname) {
        error_set_msg(errp, "vhostfd(s)= is not valid without vhost");
        zova_del_net_client(s);
        return -1;
    }
    // Without "vhostforce" a data path that cannot be set up leaves the tap working on its own.
    if (want_vhost && !tap_setup_vhost(s, tap, name, vhostfdname, errp)) {
        zova_del_net_client(s);
        return -1;
    }
    return 0;
}

std::vector<std::string> split_names(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (names.size() < MAX_QUEUE_NUM) {
        size_t end = text.find(':', start);
        names.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return names;
}

const char* opt(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

int net_init_tap_fd(const NetdevTapOptions* tap, const char* name, NetClientState* peer, Error** errp) {
    if (tap->ifname || tap->script || tap->downscript || tap->vnet_hdr || tap->helper || tap->queues || tap->fds ||
        tap->vhostfds) {
        error_set_msg(errp,
                      "ifname=, script=, downscript=, vnet_hdr=, helper=, queues=, fds=, and vhostfds= are invalid "
                      "with fd=");
        return -1;
    }
    int fd = passed_fd(name, *tap->fd, errp);
    if (fd < 0) {
        return -1;
    }
    int vnet_hdr = tap_probe_vnet_hdr(fd, errp);
    if (vnet_hdr < 0) {
        close(fd);
        return -1;
    }
    if (net_init_tap_one(tap, peer, "tap", name, nullptr, nullptr, nullptr, opt(tap->vhostfd), vnet_hdr, fd, errp) <
        0) {
        return -1;
    }
    return 0;
}

int net_init_tap_fds(const NetdevTapOptions* tap, const char* name, NetClientState* peer, Error** errp) {
    if (tap->ifname || tap->script || tap->downscript || tap->vnet_hdr || tap->helper || tap->queues || tap->vhostfd) {
        error_set_msg(errp,
                      "ifname=, script=, downscript=, vnet_hdr=, helper=, queues=, and vhostfd= are invalid with fds=");
        return -1;
    }
    std::vector<std::string> fds = split_names(*tap->fds);
    std::vector<std::string> vhost_fds;
    if (tap->vhostfds) {
        vhost_fds = split_names(*tap->vhostfds);
        if (vhost_fds.size() != fds.size()) {
            error_set_msg(errp, "The number of fds passed does not match the number of vhostfds passed");
            return -1;
        }
    }
    int first_vnet_hdr = 0;
    for (size_t i = 0; i < fds.size(); i++) {
        int fd = passed_fd(name, fds[i], errp);
        if (fd < 0) {
            return -1;
        }
        int vnet_hdr = tap_probe_vnet_hdr(fd, errp);
        if (vnet_hdr < 0) {
            close(fd);
            return -1;
        }
        if (i == 0) {
            first_vnet_hdr = vnet_hdr;
        } else if ((vnet_hdr != 0) != (first_vnet_hdr != 0)) {
            error_set_msg(errp, "vnet_hdr not consistent across given tap fds");
            close(fd);
            return -1;
        }
        if (net_init_tap_one(tap, peer, "tap", name, nullptr, nullptr, nullptr,
                             tap->vhostfds ? vhost_fds[i].c_str() : nullptr, vnet_hdr, fd, errp) < 0) {
            return -1;
        }
    }
    return 0;
}

/// A tap device of `bridge` from the helper, non-blocking, with whether it takes virtio-net headers in
/// `vnet_hdr`; -1 on failure.
int tap_open_bridge(const char* helper, const char* bridge, int* vnet_hdr, Error** errp) {
    const int fd = net_bridge_run_helper(helper, bridge, errp);
    if (fd == -1) {
        return -1;
    }
    if (zova_try_set_nonblock(fd) < 0) {
        error_set_errno_msg(errp, errno, "Failed to set FD nonblocking");
        close(fd);
        return -1;
    }
    *vnet_hdr = tap_probe_vnet_hdr(fd, errp);
    if (*vnet_hdr < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int net_init_tap_helper(const NetdevTapOptions* tap, const char* name, NetClientState* peer, Error** errp) {
    if (tap->ifname || tap->script || tap->downscript || tap->vnet_hdr || tap->queues || tap->vhostfds) {
        error_set_msg(errp,
                      "ifname=, script=, downscript=, vnet_hdr=, queues=, and vhostfds= are invalid with helper=");
        return -1;
    }
    int vnet_hdr = 0;
    const int fd =
        tap_open_bridge(tap->helper->c_str(), tap->br ? tap->br->c_str() : DEFAULT_BRIDGE_INTERFACE, &vnet_hdr, errp);
    if (fd < 0) {
        return -1;
    }
    return net_init_tap_one(tap, peer, "bridge", name, nullptr, nullptr, nullptr, opt(tap->vhostfd), vnet_hdr, fd,
                            errp);
}

int net_init_tap_open(const NetdevTapOptions* tap, const char* name, NetClientState* peer, uint32_t queues,
                      Error** errp) {
    if (tap->vhostfds) {
        error_set_msg(errp, "vhostfds= is invalid if fds= wasn't specified");
        return -1;
    }
    std::string script = tap->script ? *tap->script : get_relocated_path(DEFAULT_NETWORK_SCRIPT);
    std::string downscript = tap->downscript ? *tap->downscript : get_relocated_path(DEFAULT_NETWORK_DOWN_SCRIPT);
    char ifname[IFNAME_LIMIT] = {};
    if (tap->ifname) {
        snprintf(ifname, sizeof ifname, "%s", tap->ifname->c_str());
    }
    for (uint32_t i = 0; i < queues; i++) {
        int vnet_hdr = tap->vnet_hdr ? *tap->vnet_hdr : 1;
        int fd;
        do {
            fd = tap_open(ifname, sizeof ifname, &vnet_hdr, tap->vnet_hdr.value_or(false), queues > 1, errp);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return -1;
        }
        if (i == 0 && !script.empty() && script != "no") {
            if (launch_script(script.c_str(), ifname, fd, errp) < 0) {
                close(fd);
                return -1;
            }
        }
        if (i == 0 && queues > 1 && !tap->ifname) {
            if (tap_fd_get_ifname(fd, ifname, nullptr) < 0) {
                error_set_msg(errp, "Fail to get ifname");
                close(fd);
                return -1;
            }
        }
        if (net_init_tap_one(tap, peer, "tap", name, ifname, i >= 1 ? "no" : script.c_str(),
                             i >= 1 ? "no" : downscript.c_str(), opt(tap->vhostfd), vnet_hdr, fd, errp) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

int net_init_tap(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp) {
    const auto* tap = netdev->u.get_if<NetdevTapOptions>();
    if (peer && (tap->queues || tap->fds || tap->vhostfds)) {
        error_set_msg(errp, "Multiqueue tap cannot be used with hubs");
        return -1;
    }
    const uint32_t queues = tap->queues.value_or(1);
    if (queues < 1 || queues > static_cast<uint32_t>(MAX_QUEUE_NUM)) {
        error_set_msg(errp, "queues=%u is out of range: a tap has 1 to %d queues", queues, MAX_QUEUE_NUM);
        return -1;
    }
    if (tap->fd) {
        return net_init_tap_fd(tap, name, peer, errp);
    }
    if (tap->fds) {
        return net_init_tap_fds(tap, name, peer, errp);
    }
    if (tap->helper) {
        return net_init_tap_helper(tap, name, peer, errp);
    }
    return net_init_tap_open(tap, name, peer, queues, errp);
}

int net_init_bridge(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp) {
    const auto* bridge = netdev->u.get_if<NetdevBridgeOptions>();
    const char* helper = bridge->helper ? bridge->helper->c_str() : nullptr;
    const char* br = bridge->br ? bridge->br->c_str() : DEFAULT_BRIDGE_INTERFACE;
    int vnet_hdr = 0;
    const int fd = tap_open_bridge(helper, br, &vnet_hdr, errp);
    if (fd < 0) {
        return -1;
    }
    TapState* s = net_tap_fd_init(peer, "bridge", name, fd, vnet_hdr);
    zova_set_info_str(s, "helper=%s,br=%s", helper ? helper : get_relocated_path(DEFAULT_BRIDGE_HELPER).c_str(), br);
    return 0;
}

int tap_get_fd(NetClientState* nc) { return as_tap(nc)->fd; }

void* tap_get_vhost_net(NetClientState* nc) { return as_tap(nc)->vhost_net; }

int tap_enable(NetClientState* nc) {
    TapState* s = as_tap(nc);
    if (s->enabled) {
        return 0;
    }
    int result = tap_fd_enable(s->fd);
    if (result == 0) {
        s->enabled = true;
        tap_update_fd_handler(s);
    }
    return result;
}

int tap_disable(NetClientState* nc) {
    TapState* s = as_tap(nc);
    if (!s->enabled) {
        return 0;
    }
    int result = tap_fd_disable(s->fd);
    if (result == 0) {
        zova_purge_queued_packets(s);
        s->enabled = false;
        tap_update_fd_handler(s);
    }
    return result;
}

}  // namespace zova
