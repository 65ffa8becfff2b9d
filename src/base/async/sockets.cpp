// Socket addresses and the sockets that they open.

#include "base/async/sockets.h"

#include <glib.h>
#include <linux/vm_sockets.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/hmp/monitor.h"
#include "base/hmp/monitor_fds.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "base/util/numbers.h"
#include "base/util/unique_fd.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(socket_listen, "backlog: %d");

constexpr size_t UNIX_PATH_MAX = sizeof(sockaddr_un{}.sun_path);

/// Cleared for good the first time the resolver refuses AI_V4MAPPED.
std::atomic<bool> use_v4mapped{true};

struct AddrinfoList {
    addrinfo* head = nullptr;
    ~AddrinfoList() {
        if (head) {
            freeaddrinfo(head);
        }
    }
};

const char* nonempty_or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

/// The value of a flag option such as ",ipv4=on": the text that follows its name.
bool inet_parse_flag(const char* flag_name, const char* text, bool* value, Error** errp) {
    const char* end = strchr(text, ',');
    if (end && end[1] == ',') {
        error_set_msg(errp, "error parsing '%s' flag '%s'", flag_name, text);
        return false;
    }
    const size_t length = end ? size_t(end - text) : strlen(text);
    const std::string_view word(text, length);
    if (word.empty() || word == "=on") {
        *value = true;
    } else if (word == "=off") {
        *value = false;
    } else {
        error_set_msg(errp, "error parsing '%s' flag '%s'", flag_name, text);
        return false;
    }
    return true;
}

bool vsock_parse_vaddr_to_sockaddr(const VsockSocketAddress& vaddr, sockaddr_vm* svm, Error** errp) {
    uint64_t cid = 0;
    uint64_t port = 0;
    if (parse_uint_entire(vaddr.cid.c_str(), &cid, 10) < 0 || cid > UINT32_MAX) {
        error_set_msg(errp, "Failed to parse cid '%s'", vaddr.cid.c_str());
        return false;
    }
    if (parse_uint_entire(vaddr.port.c_str(), &port, 10) < 0 || port > UINT32_MAX) {
        error_set_msg(errp, "Failed to parse port '%s'", vaddr.port.c_str());
        return false;
    }
    *svm = {};
    svm->svm_family = AF_VSOCK;
    svm->svm_cid = uint32_t(cid);
    svm->svm_port = uint32_t(port);
    return true;
}

bool vsock_parse(VsockSocketAddress* addr, const char* text, Error** errp) {
    char cid[33];
    char port[33];
    int n = 0;
    if (sscanf(text, "%32[^:]:%32[^,]%n", cid, port, &n) != 2) {
        error_set_msg(errp, "error parsing address '%s'", text);
        return false;
    }
    if (text[n] != '\0') {
        error_set_msg(errp, "trailing characters in address '%s'", text);
        return false;
    }
    addr->cid = cid;
    addr->port = port;
    return true;
}

/// Fills the host address of a Unix socket; returns its length, or 0 with an error.
socklen_t unix_fill_sockaddr(const UnixSocketAddress& addr, const std::string& path, sockaddr_un* un, Error** errp) {
    const bool abstract = addr.abstract.value_or(false);
    const size_t limit = abstract ? UNIX_PATH_MAX - 1 : UNIX_PATH_MAX;
    if (path.size() > limit) {
        error_set_msg(errp, "UNIX socket path '%s' is too long", path.c_str());
        error_append_hint(errp, "Path must be less than %zu bytes\n", abstract ? UNIX_PATH_MAX - 1 : UNIX_PATH_MAX);
        return 0;
    }
    *un = {};
    un->sun_family = AF_UNIX;
    if (abstract) {
        memcpy(un->sun_path + 1, path.data(), path.size());
        if (addr.tight.value_or(true)) {
            return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        }
        return sizeof(sockaddr_un);
    }
    memcpy(un->sun_path, path.data(), path.size());
    return sizeof(sockaddr_un);
}

int vsock_connect_saddr(const VsockSocketAddress& vaddr, Error** errp) {
    sockaddr_vm svm;
    if (!vsock_parse_vaddr_to_sockaddr(vaddr, &svm, errp)) {
        return -1;
    }
    UniqueFd fd(zova_socket_cloexec(AF_VSOCK, SOCK_STREAM, 0));
    if (!fd) {
        error_set_errno_msg(errp, errno, "Failed to create socket family %d", AF_VSOCK);
        return -1;
    }
    int rc;
    do {
        rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&svm), sizeof(svm));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error_set_errno_msg(errp, errno, "Failed to connect to '%s:%s'", vaddr.cid.c_str(), vaddr.port.c_str());
        return -1;
    }
    return fd.release();
}

int vsock_listen_saddr(const VsockSocketAddress& vaddr, int backlog, Error** errp) {
    sockaddr_vm svm;
    if (!vsock_parse_vaddr_to_sockaddr(vaddr, &svm, errp)) {
        return -1;
    }
    UniqueFd fd(zova_socket_cloexec(AF_VSOCK, SOCK_STREAM, 0));
    if (!fd) {
        error_set_errno_msg(errp, errno, "Failed to create socket");
        return -1;
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&svm), sizeof(svm)) < 0) {
        error_set_errno_msg(errp, errno, "Failed to bind socket");
        return -1;
    }
    if (listen(fd.get(), backlog) < 0) {
        error_set_errno_msg(errp, errno, "Failed to listen on socket");
        return -1;
    }
    return fd.release();
}

void set_port(addrinfo* ai, int port) {
    if (ai->ai_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port = htons(uint16_t(port));
    } else if (ai->ai_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port = htons(uint16_t(port));
    }
}

int get_port(const addrinfo* ai) {
    if (ai->ai_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_port);
    }
    if (ai->ai_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_port);
    }
    return 0;
}

/// Binds, applying the IPV6_V6ONLY rule: both protocols on one socket unless only one was asked for.
int inet_bind(int fd, const addrinfo* ai, const InetSocketAddress& addr) {
    int v6only = 0;
    if (ai->ai_family == AF_INET6) {
        const bool both = (!addr.ipv4 && !addr.ipv6) || (addr.ipv4.value_or(false) && addr.ipv6.value_or(false));
        v6only = both ? 0 : 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    }
    int rc = bind(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EADDRINUSE && ai->ai_family == AF_INET6 && v6only == 0) {
        v6only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
        rc = bind(fd, ai->ai_addr, ai->ai_addrlen);
    }
    return rc;
}

int inet_listen_saddr(const InetSocketAddress& addr, int backlog, Error** errp) {
    if (addr.keep_alive.value_or(false)) {
        error_set_msg(errp, "keep-alive option is not supported for passive sockets");
        return -1;
    }
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    if (addr.numeric.value_or(false)) {
        hints.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    }
    hints.ai_socktype = SOCK_STREAM;
    LocalError family_err;
    hints.ai_family = inet_ai_family_from_address(addr, family_err.out());
    if (family_err) {
        family_err.forward(errp);
        return -1;
    }
    char port[33];
    snprintf(port, sizeof(port), "%s", addr.port.c_str());
    AddrinfoList res;
    const int rc = getaddrinfo(nonempty_or_null(addr.host), port[0] ? port : nullptr, &hints, &res.head);
    if (rc != 0) {
        error_set_msg(errp, "address resolution failed for %s:%s: %s", addr.host.c_str(), port, gai_strerror(rc));
        return -1;
    }
    bool socket_created = false;
    for (addrinfo* e = res.head; e; e = e->ai_next) {
        const int port_min = get_port(e);
        const int port_max = addr.to ? int(*addr.to) : port_min;
        for (int p = port_min; p <= port_max; p++) {
            set_port(e, p);
            UniqueFd fd(zova_socket_cloexec(e->ai_family, e->ai_socktype, e->ai_protocol));
            if (!fd) {
                if (p == port_min) {
                    // This kind of socket cannot be made here (IPv6 off, say): the next result may do.
                    break;
                }
                error_set_errno_msg(errp, errno, "Failed to recreate failed listening socket");
                return -1;
            }
            socket_created = true;
            socket_set_fast_reuse(fd.get());
            // A socket that fails closes when its round ends, keeping errno for the messages below.
            if (inet_bind(fd.get(), e, addr) < 0) {
                if (errno != EADDRINUSE) {
                    error_set_errno_msg(errp, errno, "Failed to bind socket");
                    return -1;
                }
                continue;
            }
            if (listen(fd.get(), backlog) == 0) {
                return fd.release();
            }
            if (errno != EADDRINUSE) {
                error_set_errno_msg(errp, errno, "Failed to listen on socket");
                return -1;
            }
        }
    }
    if (socket_created) {
        error_set_errno_msg(errp, errno, "Failed to find an available port");
    } else {
        error_set_errno_msg(errp, errno, "Failed to create a socket");
    }
    return -1;
}

/// Whether `path` names a socket (not what a link there points at), which a listener may take the place of.
bool path_is_socket(const char* path) {
    struct stat named;
    return lstat(path, &named) == 0 && S_ISSOCK(named.st_mode);
}

}  // namespace

std::optional<SocketAddress> socket_parse(const char* text, Error** errp) {
    SocketAddress addr;
    const char* rest = nullptr;
    if (strncmp(text, "unix:", 5) == 0) {
        rest = text + 5;
        if (!*rest) {
            error_set_msg(errp, "invalid Unix socket address");
            return std::nullopt;
        }
        addr.type = SOCKET_ADDRESS_TYPE_UNIX;
        addr.u = UnixSocketAddress{.path = rest};
    } else if (strncmp(text, "fd:", 3) == 0) {
        rest = text + 3;
        if (!*rest) {
            error_set_msg(errp, "invalid file descriptor address");
            return std::nullopt;
        }
        addr.type = SOCKET_ADDRESS_TYPE_FD;
        addr.u = String{.str = rest};
    } else if (strncmp(text, "vsock:", 6) == 0) {
        VsockSocketAddress vaddr;
        if (!vsock_parse(&vaddr, text + 6, errp)) {
            return std::nullopt;
        }
        addr.type = SOCKET_ADDRESS_TYPE_VSOCK;
        addr.u = std::move(vaddr);
    } else {
        if (strncmp(text, "tcp:", 4) == 0) {
            text += 4;
        }
        InetSocketAddress inet;
        if (inet_parse(&inet, text, errp) < 0) {
            return std::nullopt;
        }
        addr.type = SOCKET_ADDRESS_TYPE_INET;
        addr.u = std::move(inet);
    }
    return addr;
}

int inet_parse(InetSocketAddress* addr, const char* text, Error** errp) {
    *addr = {};
    char host[65];
    char port[33];
    int pos = 0;
    if (text[0] == ':') {
        if (sscanf(text, ":%32[^,]%n", port, &pos) != 1) {
            error_set_msg(errp, "error parsing port in address '%s'", text);
            return -1;
        }
        host[0] = '\0';
    } else if (text[0] == '[') {
        if (sscanf(text, "[%64[^]]]:%32[^,]%n", host, port, &pos) != 2) {
            error_set_msg(errp, "error parsing IPv6 address '%s'", text);
            return -1;
        }
    } else if (sscanf(text, "%64[^:]:%32[^,]%n", host, port, &pos) != 2) {
        error_set_msg(errp, "error parsing address '%s'", text);
        return -1;
    }
    addr->host = host;
    addr->port = port;

    const char* options = text + pos;
    if (const char* to = strstr(options, ",to=")) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = strtoul(to + 4, &end, 10);
        if (end == to + 4 || errno || (*end != '\0' && *end != ',')) {
            error_set_msg(errp, "error parsing to= argument");
            return -1;
        }
        addr->to = uint16_t(value);
    }
    struct FlagOption {
        const char* option;
        std::optional<bool> InetSocketAddress::*member;
    };
    const FlagOption flags[] = {
        {",ipv4", &InetSocketAddress::ipv4},
        {",ipv6", &InetSocketAddress::ipv6},
        {",keep-alive", &InetSocketAddress::keep_alive},
    };
    for (const FlagOption& flag : flags) {
        if (const char* found = strstr(options, flag.option)) {
            bool value = false;
            if (!inet_parse_flag(flag.option + 1, found + strlen(flag.option), &value, errp)) {
                return -1;
            }
            addr->*flag.member = value;
        }
    }
    return 0;
}

std::string socket_address_to_text(const SocketAddress& addr) {
    char* text = nullptr;
    switch (addr.type) {
    case SOCKET_ADDRESS_TYPE_INET: {
        const auto& inet = addr.u.get<InetSocketAddress>();
        text = g_strdup_printf("tcp:%s:%s", inet.host.c_str(), inet.port.c_str());
        break;
    }
    case SOCKET_ADDRESS_TYPE_UNIX:
        text = g_strdup_printf("unix:%s", addr.u.get<UnixSocketAddress>().path.c_str());
        break;
    case SOCKET_ADDRESS_TYPE_VSOCK: {
        const auto& vsock = addr.u.get<VsockSocketAddress>();
        text = g_strdup_printf("vsock:%s:%s", vsock.cid.c_str(), vsock.port.c_str());
        break;
    }
    case SOCKET_ADDRESS_TYPE_FD: text = g_strdup_printf("fd:%s", addr.u.get<String>().str.c_str()); break;
    default: return "unknown address type";
    }
    std::string result(text);
    g_free(text);
    return result;
}

std::optional<SocketAddress> socket_address_from_legacy(const SocketAddressLegacy* addr) {
    if (!addr) {
        return std::nullopt;
    }
    assert(int(addr->type) < SOCKET_ADDRESS_TYPE__MAX);
    return SocketAddress{.type = addr->type, .u = addr->u};
}

int socket_address_resolve_fd_name(SocketAddress* addr, Error** errp) {
    if (addr->type != SOCKET_ADDRESS_TYPE_FD) {
        return 0;
    }
    String& name = addr->u.get<String>();
    const int fd = socket_get_fd(name.str.c_str(), errp);
    if (fd < 0) {
        return -1;
    }
    name.str = std::to_string(fd);
    return 0;
}

int inet_ai_family_from_address(const InetSocketAddress& addr, Error** errp) {
    if (addr.ipv6 && addr.ipv4) {
        if (*addr.ipv4 && *addr.ipv6) {
            return addr.host.empty() ? PF_INET6 : PF_UNSPEC;
        }
        if (*addr.ipv6) {
            return PF_INET6;
        }
        if (*addr.ipv4) {
            return PF_INET;
        }
        error_set_msg(errp, "Cannot disable IPv4 and IPv6 at same time");
        return PF_UNSPEC;
    }
    if (addr.ipv4) {
        return *addr.ipv4 ? PF_INET : PF_INET6;
    }
    if (addr.ipv6) {
        return *addr.ipv6 ? PF_INET6 : PF_INET;
    }
    return PF_UNSPEC;
}

int inet_connect_saddr(const InetSocketAddress& addr, Error** errp) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
    if (use_v4mapped.load(std::memory_order_relaxed)) {
        hints.ai_flags |= AI_V4MAPPED;
    }
    hints.ai_socktype = SOCK_STREAM;
    LocalError err;
    hints.ai_family = inet_ai_family_from_address(addr, err.out());
    if (err) {
        err.forward(errp);
        return -1;
    }
    if (addr.host.empty() || addr.port.empty()) {
        error_set_msg(errp, "host and/or port not specified");
        return -1;
    }
    AddrinfoList res;
    int rc = getaddrinfo(addr.host.c_str(), addr.port.c_str(), &hints, &res.head);
    if (rc == EAI_BADFLAGS && (hints.ai_flags & AI_V4MAPPED)) {
        use_v4mapped = false;
        hints.ai_flags &= ~AI_V4MAPPED;
        rc = getaddrinfo(addr.host.c_str(), addr.port.c_str(), &hints, &res.head);
    }
    if (rc != 0) {
        error_set_msg(errp, "address resolution failed for %s:%s: %s", addr.host.c_str(), addr.port.c_str(),
                      gai_strerror(rc));
        return -1;
    }
    UniqueFd fd;
    for (addrinfo* e = res.head; e; e = e->ai_next) {
        err.reset();
        fd = UniqueFd(zova_socket_cloexec(e->ai_family, e->ai_socktype, e->ai_protocol));
        if (!fd) {
            error_set_errno_msg(err.out(), errno, "Failed to create socket family %d", e->ai_family);
            continue;
        }
        socket_set_fast_reuse(fd.get());
        do {
            rc = connect(fd.get(), e->ai_addr, e->ai_addrlen);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            break;
        }
        error_set_errno_msg(err.out(), errno, "Failed to connect to '%s:%s'", addr.host.c_str(), addr.port.c_str());
        fd.reset();
    }
    if (!fd) {
        err.forward(errp);
        return -1;
    }
    if (addr.keep_alive.value_or(false)) {
        const int on = 1;
        if (setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0) {
            error_set_errno_msg(errp, errno, "Unable to set KEEPALIVE");
            return -1;
        }
    }
    return fd.release();
}

int unix_connect_saddr(const UnixSocketAddress& addr, Error** errp) {
    if (addr.path.empty() && !addr.abstract.value_or(false)) {
        error_set_msg(errp, "unix connect: no path specified");
        return -1;
    }
    UniqueFd fd(zova_socket_cloexec(PF_UNIX, SOCK_STREAM, 0));
    if (!fd) {
        error_set_errno_msg(errp, errno, "Failed to create socket");
        return -1;
    }
    sockaddr_un un;
    const socklen_t length = unix_fill_sockaddr(addr, addr.path, &un, errp);
    if (length == 0) {
        return -1;
    }
    int rc;
    do {
        rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&un), length);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error_set_errno_msg(errp, errno, "Failed to connect to '%s'", addr.path.c_str());
        return -1;
    }
    return fd.release();
}

int unix_listen_saddr(const UnixSocketAddress& addr, int backlog, Error** errp) {
    UniqueFd fd(zova_socket_cloexec(PF_UNIX, SOCK_STREAM, 0));
    if (!fd) {
        error_set_errno_msg(errp, errno, "Failed to create Unix socket");
        return -1;
    }
    const bool abstract = addr.abstract.value_or(false);
    std::string path = addr.path;
    if (path.empty() && !abstract) {
        std::string pattern = std::string(g_get_tmp_dir()) + "/zova-socket-XXXXXX";
        if (!UniqueFd(mkstemp(pattern.data()))) {
            error_set_errno_msg(errp, errno, "Failed to make a temporary socket %s", pattern.c_str());
            return -1;
        }
        path = std::move(pattern);
    }
    sockaddr_un un;
    const socklen_t length = unix_fill_sockaddr(addr, path, &un, errp);
    if (length == 0) {
        return -1;
    }
    // A stale socket at the path gives way to the new one, as does the placeholder just made for it; any other file
    // stays, and the bind then fails.
    if (!abstract && (addr.path.empty() || path_is_socket(path.c_str())) && unlink(path.c_str()) < 0 &&
        errno != ENOENT) {
        error_set_errno_msg(errp, errno, "Failed to unlink socket %s", path.c_str());
        return -1;
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&un), length) < 0) {
        error_set_errno_msg(errp, errno, "Failed to bind socket to %s", path.c_str());
        return -1;
    }
    if (listen(fd.get(), backlog) < 0) {
        error_set_errno_msg(errp, errno, "Failed to listen on socket");
        return -1;
    }
    return fd.release();
}

int inet_connect_text(const char* text, Error** errp) {
    InetSocketAddress addr;
    if (inet_parse(&addr, text, errp) < 0) {
        return -1;
    }
    return inet_connect_saddr(addr, errp);
}

int unix_connect_path(const char* path, Error** errp) { return unix_connect_saddr({.path = path}, errp); }

int unix_listen_path(const char* path, Error** errp) { return unix_listen_saddr({.path = path}, 1, errp); }

int socket_get_fd(const char* text, Error** errp) {
    int fd = -1;
    // Within a monitor command the text names a descriptor that the monitor's client passed; only outside one,
    // on the command line, is it one of the process's own by number.
    Monitor* mon = monitor_cur();
    if (mon) {
        fd = monitor_get_fd(mon, text, errp);
        if (fd < 0) {
            return -1;
        }
    } else if (zova_strtoi(text, nullptr, 10, &fd) < 0) {
        error_set_errno_msg(errp, errno, "Unable to parse FD number %s", text);
        return -1;
    }
    if (!descriptor_is_socket(fd)) {
        error_set_msg(errp, "File descriptor '%s' is not a socket", text);
        close(fd);
        return -1;
    }
    return fd;
}

int socket_connect_address(const SocketAddress& addr, Error** errp) {
    switch (addr.type) {
    case SOCKET_ADDRESS_TYPE_INET: return inet_connect_saddr(addr.u.get<InetSocketAddress>(), errp);
    case SOCKET_ADDRESS_TYPE_UNIX: return unix_connect_saddr(addr.u.get<UnixSocketAddress>(), errp);
    case SOCKET_ADDRESS_TYPE_VSOCK: return vsock_connect_saddr(addr.u.get<VsockSocketAddress>(), errp);
    case SOCKET_ADDRESS_TYPE_FD: return socket_get_fd(addr.u.get<String>().str.c_str(), errp);
    }
    abort();
}

int socket_listen(const SocketAddress& addr, int backlog, Error** errp) {
    trace_socket_listen(backlog);
    switch (addr.type) {
    case SOCKET_ADDRESS_TYPE_INET: return inet_listen_saddr(addr.u.get<InetSocketAddress>(), backlog, errp);
    case SOCKET_ADDRESS_TYPE_UNIX: return unix_listen_saddr(addr.u.get<UnixSocketAddress>(), backlog, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK: return vsock_listen_saddr(addr.u.get<VsockSocketAddress>(), backlog, errp);
    case SOCKET_ADDRESS_TYPE_FD: {
        UniqueFd fd(socket_get_fd(addr.u.get<String>().str.c_str(), errp));
        if (!fd) {
            return -1;
        }
        if (listen(fd.get(), backlog) != 0) {
            error_set_errno_msg(errp, errno, "Failed to listen on fd socket");
            return -1;
        }
        return fd.release();
    }
    }
    abort();
}

int socket_dgram(const SocketAddress& remote, const SocketAddress* local, Error** errp) {
    // A local address of another kind would be misread as an inet one.
    if (remote.type != SOCKET_ADDRESS_TYPE_INET || (local && local->type != SOCKET_ADDRESS_TYPE_INET)) {
        error_set_msg(errp, "socket type unsupported for datagram");
        return -1;
    }
    const auto& raddr = remote.u.get<InetSocketAddress>();
    addrinfo ai{};
    ai.ai_flags = AI_CANONNAME | AI_V4MAPPED | AI_ADDRCONFIG;
    ai.ai_socktype = SOCK_DGRAM;
    LocalError err;
    ai.ai_family = inet_ai_family_from_address(raddr, err.out());
    if (err) {
        err.forward(errp);
        return -1;
    }
    const char* host = raddr.host.empty() ? "localhost" : raddr.host.c_str();
    if (raddr.port.empty()) {
        error_set_msg(errp, "remote port not specified");
        return -1;
    }
    AddrinfoList peer;
    int rc = getaddrinfo(host, raddr.port.c_str(), &ai, &peer.head);
    if (rc != 0) {
        error_set_msg(errp, "address resolution failed for %s:%s: %s", host, raddr.port.c_str(), gai_strerror(rc));
        return -1;
    }
    ai = {};
    ai.ai_flags = AI_PASSIVE;
    ai.ai_family = peer.head->ai_family;
    ai.ai_socktype = SOCK_DGRAM;
    const InetSocketAddress* laddr = local ? &local->u.get<InetSocketAddress>() : nullptr;
    const char* lhost = laddr && !laddr->host.empty() ? laddr->host.c_str() : nullptr;
    const char* lport = laddr && !laddr->port.empty() ? laddr->port.c_str() : "0";
    AddrinfoList self;
    rc = getaddrinfo(lhost, lport, &ai, &self.head);
    if (rc != 0) {
        error_set_msg(errp, "address resolution failed for %s:%s: %s", lhost ? lhost : "", lport, gai_strerror(rc));
        return -1;
    }
    UniqueFd fd(zova_socket_cloexec(peer.head->ai_family, peer.head->ai_socktype, peer.head->ai_protocol));
    if (!fd) {
        error_set_errno_msg(errp, errno, "Failed to create socket family %d", peer.head->ai_family);
        return -1;
    }
    socket_set_fast_reuse(fd.get());
    if (bind(fd.get(), self.head->ai_addr, self.head->ai_addrlen) < 0) {
        error_set_errno_msg(errp, errno, "Failed to bind socket");
        return -1;
    }
    do {
        rc = connect(fd.get(), peer.head->ai_addr, peer.head->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error_set_errno_msg(errp, errno, "Failed to connect to '%s:%s'", host, raddr.port.c_str());
        return -1;
    }
    return fd.release();
}

std::optional<SocketAddress> socket_sockaddr_to_address(const sockaddr_storage* sa, socklen_t length, Error** errp) {
    switch (sa->ss_family) {
    case AF_UNIX: {
        const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
        constexpr socklen_t header = offsetof(sockaddr_un, sun_path);
        UnixSocketAddress addr;
        if (length <= header || un->sun_path[0] != '\0') {
            const size_t n = length > header ? length - header : 0;
            addr.path.assign(un->sun_path, strnlen(un->sun_path, n));
        } else {
            addr.path.assign(un->sun_path + 1, length - header - 1);
            addr.abstract = true;
            addr.tight = length < socklen_t(sizeof(sockaddr_un));
        }
        return SocketAddress{.type = SOCKET_ADDRESS_TYPE_UNIX, .u = std::move(addr)};
    }
    case AF_INET:
    case AF_INET6: {
        char host[NI_MAXHOST];
        char serv[NI_MAXSERV];
        const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(sa), length, host, sizeof(host), serv,
                                   sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            error_set_msg(errp, "Cannot format numeric socket address: %s", gai_strerror(rc));
            return std::nullopt;
        }
        InetSocketAddress addr;
        addr.host = host;
        addr.port = serv;
        if (sa->ss_family == AF_INET) {
            addr.ipv4 = true;
        } else {
            addr.ipv6 = true;
        }
        return SocketAddress{.type = SOCKET_ADDRESS_TYPE_INET, .u = std::move(addr)};
    }
    case AF_VSOCK: {
        const auto* svm = reinterpret_cast<const sockaddr_vm*>(sa);
        return SocketAddress{
            .type = SOCKET_ADDRESS_TYPE_VSOCK,
            .u = VsockSocketAddress{.cid = std::to_string(svm->svm_cid), .port = std::to_string(svm->svm_port)}};
    }
    default: error_set_msg(errp, "socket family %d unsupported", sa->ss_family); return std::nullopt;
    }
}

std::optional<SocketAddress> socket_local_address(int fd, Error** errp) {
    sockaddr_storage ss{};
    socklen_t length = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &length) < 0) {
        error_set_errno_msg(errp, errno, "Unable to query local socket address");
        return std::nullopt;
    }
    return socket_sockaddr_to_address(&ss, length, errp);
}

std::optional<SocketAddress> socket_remote_address(int fd, Error** errp) {
    sockaddr_storage ss{};
    socklen_t length = sizeof(ss);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &length) < 0) {
        error_set_errno_msg(errp, errno, "Unable to query remote socket address");
        return std::nullopt;
    }
    return socket_sockaddr_to_address(&ss, length, errp);
}

void socket_listen_cleanup(int fd, Error** errp) {
    const std::optional<SocketAddress> addr = socket_local_address(fd, errp);
    if (!addr || addr->type != SOCKET_ADDRESS_TYPE_UNIX) {
        return;
    }
    const auto& un = addr->u.get<UnixSocketAddress>();
    if (!un.path.empty() && !un.abstract.value_or(false) && path_is_socket(un.path.c_str()) &&
        unlink(un.path.c_str()) < 0 && errno != ENOENT) {
        error_set_errno_msg(errp, errno, "Failed to unlink socket %s", un.path.c_str());
    }
}

bool descriptor_is_socket(int fd) {
    int type = 0;
    socklen_t length = sizeof(type);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

int socket_family_to_network_family(int family) {
    switch (family) {
    case AF_INET: return int(NETWORK_ADDRESS_FAMILY_IPV4);
    case AF_INET6: return int(NETWORK_ADDRESS_FAMILY_IPV6);
    case AF_UNIX: return int(NETWORK_ADDRESS_FAMILY_UNIX);
    case AF_VSOCK: return int(NETWORK_ADDRESS_FAMILY_VSOCK);
    default: return int(NETWORK_ADDRESS_FAMILY_UNKNOWN);
    }
}

}  // namespace zova
