// The socket back end: TCP, Unix, vsock or an inherited descriptor, as a server that serves one client at a
// time or as a client that may reconnect, with optional WebSocket upgrade, TLS and telnet negotiation.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/async/sockets.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/util/yank.h"
#include "base/zapi/visitor.h"
#include "host/chardev/char_io.h"
#include "host/io/channel_socket.h"
#include "host/io/channel_tls.h"
#include "host/io/channel_websock.h"
#include "host/io/net_listener.h"
#include "schema/yank.h"

namespace zova {
namespace {

// Carries a character device's bytes over a stream socket, following the connection through three
// states. Clients from the listener, an outgoing connect or an added descriptor meet in
// tcp_chr_new_client, which runs the configured TLS, WebSocket and telnet steps before
// tcp_chr_connect installs the read and hangup watches and reports OPENED. When a read, write or
// hangup shows that the peer is gone, the disconnect path frees the connection under
// chr_write_lock, reports CLOSED, and then accepts again or arms the reconnect timer. Changing the
// front end's context moves the watches through tcp_chr_update_read_handler.
enum TCPChardevState {
    TCP_CHARDEV_STATE_DISCONNECTED = 0,
    TCP_CHARDEV_STATE_CONNECTING = 1,
    TCP_CHARDEV_STATE_CONNECTED = 2,
};

constexpr int TCP_MAX_FDS = 16;

constexpr uint8_t IAC = 255;
constexpr uint8_t IAC_BREAK = 243;
constexpr uint8_t IAC_EOR = 239;
constexpr uint8_t IAC_SE = 240;
constexpr uint8_t IAC_SB = 250;
constexpr uint8_t IAC_IP = 244;
constexpr uint8_t IAC_NOP = 241;

// Negotiation bytes still to be sent. The longest sequence in tcp_chr_telnet_init is 21 bytes and
// fills buf exactly, so a longer one needs a larger array.
struct TCPChardevTelnetInit {
    uint8_t buf[21];
    size_t buflen;
};

// The listener, address and options are set at open and outlast a client. The channels, their
// watches and the descriptor lists belong to one connection, and tcp_chr_free_connection resets
// them.
struct SocketChardev : Chardev {
    // The top of the channel stack, through which data moves: the socket itself at first, then the
    // TLS or WebSocket channel wrapped around it.
    ZIOChannel* ioc = nullptr;
    // The bare socket, with a reference of its own, so its descriptor and addresses stay reachable
    // however many layers ioc has.
    ZIOChannelSocket* sioc = nullptr;
    ZIONetListener* listener = nullptr;
    GSource* hup_source = nullptr;
    /// A write failed in a thread other than the one that serves the connection: that thread is to decide
    /// whether it ends.
    GSource* write_failed_source = nullptr;
    ZCryptoTLSCreds* tls_creds = nullptr;
    std::optional<std::string> tls_authz;
    TCPChardevState state = TCP_CHARDEV_STATE_DISCONNECTED;
    // The room that the front end offered at the last tcp_chr_read_poll; it limits the next read.
    int max_size = 0;
    // Telnet parser state, kept between reads: 0 means no telnet, 1 plain data, 2 just after an
    // IAC, 3 waiting for an option byte. Server mode alone sets it to a nonzero value.
    int do_telnetopt = 0;
    bool do_nodelay = false;
    // Descriptors received and not yet fetched. The chardev owns them and closes those that are
    // replaced or left over.
    std::vector<int> read_msgfds;
    // Descriptors to go out with the next write. They are borrowed from the caller of
    // tcp_set_msgfds, so they are dropped here without being closed.
    std::vector<int> write_msgfds;
    bool registered_yank = false;
    SocketAddress addr;
    bool is_listen = false;
    bool is_telnet = false;
    bool is_tn3270 = false;
    GSource* telnet_source = nullptr;
    TCPChardevTelnetInit* telnet_init = nullptr;
    bool is_websock = false;
    GSource* reconnect_timer = nullptr;
    // Seconds between attempts; 0 means that a lost connection is not tried again.
    int64_t reconnect_time = 0;
    // Set after the first failed background attempt, so that retries do not repeat the message; a
    // success clears it.
    bool connect_err_reported = false;
    // The background connect in progress, null otherwise; tcp_chr_wait_connected uses it to wait
    // for the worker thread.
    ZIOTask* connect_task = nullptr;
};

inline constexpr ObjectCast<SocketChardev> SOCKET_CHARDEV{TYPE_CHARDEV_SOCKET};

YankInstance chardev_yank_instance(const Chardev* chr) {
    return {.type = YANK_INSTANCE_TYPE_CHARDEV, .u = YankInstanceChardev{.id = chr->label}};
}

/// Cuts a hung connection from the monitor.
void char_socket_yank_iochannel(ZIOChannel* s) { zio_channel_shutdown(s, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr); }

// Does nothing until the yank instance exists. Registration and removal have to name the same
// function and channel, so the two helpers are used as a pair around each connection.
void register_yank_function(SocketChardev* s, ZIOChannelSocket* sioc) {
    if (s->registered_yank) {
        yank_register_function(chardev_yank_instance(s), {char_socket_yank_iochannel, sioc});
    }
}

void unregister_yank_function(SocketChardev* s, ZIOChannelSocket* sioc) {
    if (s->registered_yank) {
        yank_unregister_function(chardev_yank_instance(s), {char_socket_yank_iochannel, sioc});
    }
}

// Disconnecting is allowed from any state, but connecting must start from disconnected and
// connected must follow connecting. The assertions catch a second client that is let in while one
// is still being served.
void tcp_chr_change_state(SocketChardev* s, TCPChardevState state) {
    switch (state) {
    case TCP_CHARDEV_STATE_DISCONNECTED: break;
    case TCP_CHARDEV_STATE_CONNECTING: assert(s->state == TCP_CHARDEV_STATE_DISCONNECTED); break;
    case TCP_CHARDEV_STATE_CONNECTED: assert(s->state == TCP_CHARDEV_STATE_CONNECTING); break;
    }
    s->state = state;
}

void tcp_chr_reconn_timer_cancel(SocketChardev* s) {
    if (s->reconnect_timer) {
        g_source_destroy(s->reconnect_timer);
        g_source_unref(s->reconnect_timer);
        s->reconnect_timer = nullptr;
    }
}

// Takes the field's address so that it can clear it: a null field means that no source is pending,
// and a second call does nothing. Destroying detaches the source from its context, and the unref
// gives up our own reference.
void remove_source(GSource** source) {
    if (*source) {
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = nullptr;
    }
}

void close_fds(std::vector<int>* fds) {
    for (const int fd : *fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    fds->clear();
}

// Returns the chardev to the disconnected state without sending an event;
// tcp_chr_disconnect_locked adds the event, the listener and the timer. It copes with a connection
// that was only partly set up or is already gone, which char_socket_finalize relies on.
void tcp_chr_free_connection(SocketChardev* s) {
    close_fds(&s->read_msgfds);
    remove_source(&s->hup_source);
    remove_source(&s->write_failed_source);
    s->write_msgfds.clear();
    zova_chr_remove_fd_watch(s);
    // The yank entry names sioc, so it has to be removed while that pointer is still held, before
    // the references are dropped below.
    if (s->sioc && (s->state == TCP_CHARDEV_STATE_CONNECTING || s->state == TCP_CHARDEV_STATE_CONNECTED)) {
        unregister_yank_function(s, s->sioc);
    }
    // A handshake or negotiation still waiting on this connection must not run on it later.
    remove_source(&s->telnet_source);
    delete std::exchange(s->telnet_init, nullptr);
    if (s->ioc && object_dynamic_cast(s->ioc, TYPE_ZIO_CHANNEL_WEBSOCK)) {
        zio_channel_websock_handshake_cancel(ZIO_CHANNEL_WEBSOCK(s->ioc));
    }
    object_unref(std::exchange(s->sioc, nullptr));
    object_unref(std::exchange(s->ioc, nullptr));
    s->filename.clear();
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
}

const char* kind_word(SocketChardev* s) { return s->is_telnet ? "telnet" : s->is_websock ? "websocket" : "tcp"; }

std::string format_addr(SocketChardev* s, const char* prefix) {
    const char* server = s->is_listen ? ",server=on" : "";
    switch (s->addr.type) {
    case SOCKET_ADDRESS_TYPE_INET: {
        const auto& inet = s->addr.u.get<InetSocketAddress>();
        return string_printf("%s%s:%s:%s%s", prefix, kind_word(s), inet.host.c_str(), inet.port.c_str(), server);
    }
    case SOCKET_ADDRESS_TYPE_UNIX: {
        const auto& un = s->addr.u.get<UnixSocketAddress>();
        const bool abstract = un.abstract.value_or(false);
        return string_printf("%sunix:%s%s%s%s", prefix, un.path.c_str(), abstract ? ",abstract=on" : "",
                             abstract && un.tight.value_or(false) ? ",tight=on" : "", server);
    }
    case SOCKET_ADDRESS_TYPE_FD: return string_printf("%sfd:%s%s", prefix, s->addr.u.get<String>().str.c_str(), server);
    case SOCKET_ADDRESS_TYPE_VSOCK: {
        const auto& vsock = s->addr.u.get<VsockSocketAddress>();
        return string_printf("%svsock:%s:%s", prefix, vsock.cid.c_str(), vsock.port.c_str());
    }
    }
    return "";
}

void update_disconnected_filename(SocketChardev* s) {
    // An address that has not been filled in yet has no variant to read, so it gets a fixed text.
    s->filename = s->addr.u.empty() ? "disconnected:socket" : format_addr(s, "disconnected:");
}

std::string connected_filename(SocketChardev* s) {
    const sockaddr_storage* ss = &s->sioc->local_addr;
    const sockaddr_storage* ps = &s->sioc->remote_addr;
    const char* server = s->is_listen ? ",server=on" : "";
    switch (ss->ss_family) {
    case AF_UNIX: {
        const auto* un = reinterpret_cast<const sockaddr_un*>(ss);
        // A Unix socket path need not end in a NUL, so its length is bounded by what the kernel
        // returned. An unnamed socket's address stops at sun_path, which makes max 0 and prints an
        // empty path.
        const size_t max = s->sioc->local_addr_len > offsetof(sockaddr_un, sun_path)
                               ? s->sioc->local_addr_len - offsetof(sockaddr_un, sun_path)
                               : 0;
        return string_printf("unix:%.*s%s", int(strnlen(un->sun_path, max)), un->sun_path, server);
    }
    case AF_INET:
    case AF_INET6: {
        char shost[NI_MAXHOST], sserv[NI_MAXSERV], phost[NI_MAXHOST], pserv[NI_MAXSERV];
        getnameinfo(reinterpret_cast<const sockaddr*>(ss), s->sioc->local_addr_len, shost, sizeof(shost), sserv,
                    sizeof(sserv), NI_NUMERICHOST | NI_NUMERICSERV);
        getnameinfo(reinterpret_cast<const sockaddr*>(ps), s->sioc->remote_addr_len, phost, sizeof(phost), pserv,
                    sizeof(pserv), NI_NUMERICHOST | NI_NUMERICSERV);
        // IPv6 hosts are bracketed to keep their colons apart from the port's, as in
        // "tcp:[::1]:4444,server=on <-> [::1]:50000".
        const bool v6 = ss->ss_family == AF_INET6;
        return string_printf("%s:%s%s%s:%s%s <-> %s%s%s:%s", kind_word(s), v6 ? "[" : "", shost, v6 ? "]" : "", sserv,
                             server, v6 ? "[" : "", phost, v6 ? "]" : "", pserv);
    }
    default: return "unknown";
    }
}

void tcp_chr_connect_client_async(SocketChardev* s);
void tcp_chr_accept(ZIONetListener* listener, ZIOChannelSocket* cioc, SocketChardev* s);

// Releases the timer before connecting, because a failed attempt arms a new one and
// zova_chr_socket_restart_timer asserts that none is held. Returning FALSE lets GLib destroy the
// source that has just fired.
gboolean socket_reconnect_timeout(SocketChardev* s) {
    {
        LockGuard guard(s->chr_write_lock);
        g_source_unref(s->reconnect_timer);
        s->reconnect_timer = nullptr;
    }
    // The device may have been opened by another route while the timer was waiting, and then there
    // is nothing to connect.
    if (!s->be_open) {
        tcp_chr_connect_client_async(s);
    }
    return FALSE;
}

// Needs the disconnected state and no pending timer. A reconnect_time of 5 arms a one-shot of 5000
// ms.
void zova_chr_socket_restart_timer(SocketChardev* s) {
    assert(s->state == TCP_CHARDEV_STATE_DISCONNECTED);
    assert(!s->reconnect_timer);
    // A time longer than the timer can hold waits as long as it can, rather than wrapping round to a short one.
    const guint ms = s->reconnect_time >= int64_t(G_MAXUINT / 1000) ? G_MAXUINT : guint(s->reconnect_time * 1000);
    s->reconnect_timer = zova_chr_timeout_add_ms(s, ms, hook<socket_reconnect_timeout>, s);
    g_source_set_name(s->reconnect_timer, string_printf("chardev-socket-reconnect-%s", s->label.c_str()).c_str());
}

// The caller holds chr_write_lock. CLOSED is sent only for a connection that had reached the
// connected state, so a failed handshake, which had no OPENED, does not produce one.
void tcp_chr_disconnect_locked(SocketChardev* s) {
    // Read beforehand, because freeing the connection resets the state.
    const bool was_connected = s->state == TCP_CHARDEV_STATE_CONNECTED;
    tcp_chr_free_connection(s);
    update_disconnected_filename(s);
    if (was_connected) {
        zova_chr_be_event(s, CHAR_EVENT_CLOSED);
    }
    // Only now may the next client come in: a front end served in another thread must not see that client's
    // start before the last one's end.
    if (s->listener) {
        zio_net_listener_set_client_func_full(s->listener, hook<tcp_chr_accept>, s, nullptr, s->gcontext);
    }
    if (s->reconnect_time && !s->reconnect_timer) {
        zova_chr_socket_restart_timer(s);
    }
}

// For callers that do not hold the write lock yet, such as the watches and the handshake
// completions; tcp_chr_write uses the locked form.
void tcp_chr_disconnect(Chardev* chr) {
    SocketChardev* s = SOCKET_CHARDEV(chr);
    LockGuard guard(chr->chr_write_lock);
    tcp_chr_disconnect_locked(s);
}

// Returning 0 stops the read watch from polling for input while the front end is full, which
// leaves the data in the socket and slows the peer down.
int tcp_chr_read_poll(SocketChardev* s) {
    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        return 0;
    }
    s->max_size = zova_chr_be_can_write(s);
    return s->max_size;
}

/// Strips telnet commands from `len` bytes into `out`, never more than `room` bytes of data.
int tcp_chr_process_iac_bytes(SocketChardev* s, const uint8_t* buf, int len, uint8_t* out, int room) {
    // The state lives in s, so a command split between two reads is still recognised. For example,
    // 'a' 255 241 'b' comes out as "ab", whether or not the read ended after the 255.
    int j = 0;
    for (int i = 0; i < len; i++) {
        const uint8_t c = buf[i];
        if (s->do_telnetopt > 1) {
            if (c == IAC && s->do_telnetopt == 2) {
                // An escaped IAC is one data byte.
                out[j++] = c;
                s->do_telnetopt = 1;
                continue;
            }
            if (s->do_telnetopt == 2) {
                if (c == IAC_BREAK) {
                    zova_chr_be_event(s, CHAR_EVENT_BREAK);
                    s->do_telnetopt = 1;
                    continue;
                }
                if (s->is_tn3270 && (c == IAC_EOR || c == IAC_SE || c == IAC_SB)) {
                    // Record boundaries go to the front end as IAC and the command. Keeping them in a
                    // separate buffer means the IAC of the previous read cannot overwrite unread input.
                    if (j + 2 <= room) {
                        out[j++] = IAC;
                        out[j++] = c;
                    }
                    s->do_telnetopt = 1;
                    continue;
                }
                if (c == IAC_IP || c == IAC_NOP || (c >= 241 && c <= 249)) {
                    // Commands without an option byte.
                    s->do_telnetopt = 1;
                    continue;
                }
                // Other commands, such as the option requests 251 to 254, are followed by an
                // option byte, which state 3 swallows on the next round.
                s->do_telnetopt = 3;
                continue;
            }
            // The option byte.
            s->do_telnetopt = 1;
            continue;
        }
        if (c == IAC) {
            s->do_telnetopt = 2;
            continue;
        }
        out[j++] = c;
    }
    return j;
}

ssize_t tcp_chr_recv(SocketChardev* s, uint8_t* buf, size_t len) {
    const iovec iov{buf, len};
    std::vector<int> fds;
    const bool want_fds = zio_channel_has_feature(s->ioc, ZIO_CHANNEL_FEATURE_FD_PASS);
    const ssize_t ret = zio_channel_readv_full(s->ioc, &iov, 1, want_fds ? &fds : nullptr, nullptr);
    // A new set of descriptors replaces one that nobody fetched; the old ones are closed so that
    // they do not leak.
    if (!fds.empty()) {
        close_fds(&s->read_msgfds);
        s->read_msgfds = std::move(fds);
    }
    for (const int fd : s->read_msgfds) {
        if (fd >= 0) {
            // Received descriptors keep the sender's non-blocking flag.
            zova_socket_set_block(fd);
        }
    }
    // Translates the channel's result into errno for both readers: EAGAIN means try later, EIO a
    // broken connection, and a return of 0 the end of the stream.
    if (ret == ZIO_CHANNEL_ERR_BLOCK) {
        errno = EAGAIN;
        return -1;
    }
    if (ret == -1) {
        errno = EIO;
        return -1;
    }
    return ret;
}

gboolean tcp_chr_read(ZIOChannel*, GIOCondition, SocketChardev* s) {
    // The state or the room may have changed since the poll, so both are checked again before the
    // socket is touched.
    if (s->state != TCP_CHARDEV_STATE_CONNECTED || s->max_size <= 0) {
        return TRUE;
    }
    uint8_t buf[CHR_READ_BUF_LEN];
    int len = std::min(s->max_size, CHR_READ_BUF_LEN);
    // The IAC that ended the last read comes back with its command: room for one byte more.
    const bool iac_pending = s->is_tn3270 && s->do_telnetopt == 2 && len > 1;
    // With room for 10 bytes, up to 9 are read. If the first completes the pending IAC it turns
    // into two bytes, which with the other 8 makes 10 and keeps to what the front end offered.
    if (iac_pending) {
        len--;
    }
    const ssize_t size = tcp_chr_recv(s, buf, size_t(len));
    // EAGAIN is a wake-up without data and keeps the connection. The return value after a
    // disconnect does not matter, because the watch has been removed by then.
    if (size == 0 || (size == -1 && errno != EAGAIN)) {
        tcp_chr_disconnect(s);
        return TRUE;
    }
    if (size > 0) {
        int n = int(size);
        if (s->do_telnetopt) {
            uint8_t data[CHR_READ_BUF_LEN];
            n = tcp_chr_process_iac_bytes(s, buf, n, data, iac_pending ? n + 1 : n);
            // A read that held nothing but telnet commands leaves no data to pass on.
            if (n > 0) {
                zova_chr_be_write(s, data, n);
            }
        } else {
            zova_chr_be_write(s, buf, n);
        }
    }
    return TRUE;
}

// Switches the channel to blocking for the length of one read, so the caller waits for data
// instead of getting EAGAIN. It bypasses the telnet parser and hands over the bytes as the channel
// gives them.
int tcp_chr_sync_read(Chardev* chr, uint8_t* buf, int len) {
    SocketChardev* s = SOCKET_CHARDEV(chr);
    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        return 0;
    }
    zio_channel_set_blocking(s->ioc, true, nullptr);
    const ssize_t size = tcp_chr_recv(s, buf, size_t(len));
    const int saved_errno = errno;
    // The connection may have been torn down during the wait, and then there is no channel left to
    // switch back.
    if (s->state != TCP_CHARDEV_STATE_DISCONNECTED) {
        zio_channel_set_blocking(s->ioc, false, nullptr);
    }
    if (size == 0) {
        tcp_chr_disconnect(chr);
    }
    // The mode change and the disconnect may both overwrite errno, which the caller needs when the
    // result is -1.
    errno = saved_errno;
    return int(size);
}

/// Whether the peer sent bytes that have not been read yet.
bool tcp_chr_input_pending(SocketChardev* s) {
    uint8_t probe;
    // Peeking leaves the byte in the queue. The end of the stream gives 0 and an empty queue gives
    // -1, and both count as nothing pending.
    return s->sioc && recv(s->sioc->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

/// Whether a connection whose peer can no longer be written to ends now: with input still queued the read watch
/// ends it once it has delivered that input.
bool tcp_chr_write_failure_ends(SocketChardev* s) {
    // If the front end has room, the read watch is active and will meet the end of the stream
    // itself, so the connection is ended here only when neither room nor queued input remains.
    return s->state == TCP_CHARDEV_STATE_CONNECTED && tcp_chr_read_poll(s) <= 0 && !tcp_chr_input_pending(s);
}

/// In the serving context, after a write from elsewhere failed.
gboolean tcp_chr_write_failed(SocketChardev* s) {
    {
        LockGuard guard(s->chr_write_lock);
        // GLib keeps the running source alive during its callback, so its address cannot have been
        // reused for a newer one, and comparing pointers is enough to tell a stale call.
        if (s->write_failed_source != g_main_current_source()) {
            // The connection that it was for has gone already.
            return FALSE;
        }
        g_source_unref(std::exchange(s->write_failed_source, nullptr));
    }
    // Called after the guard's scope has ended, because tcp_chr_disconnect takes the same lock.
    if (tcp_chr_write_failure_ends(s)) {
        tcp_chr_disconnect(s);
    }
    return FALSE;
}

int tcp_chr_write(Chardev* chr, const uint8_t* buf, int len) {
    SocketChardev* s = SOCKET_CHARDEV(chr);
    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        errno = EIO;
        return -1;
    }
    const int ret = io_channel_send_full(s->ioc, buf, size_t(len), s->write_msgfds.data(), s->write_msgfds.size());
    // The descriptors stay queued on EAGAIN so that the retry sends them with the data; after
    // success or a real error they must not go out with a later message.
    if (!(ret < 0 && errno == EAGAIN)) {
        s->write_msgfds.clear();
    }
    if (ret < 0 && errno != EAGAIN) {
        const int saved_errno = errno;
        if (s->gcontext) {
            // The connection is served in a context of its own, whose thread may be handing input to the front
            // end at this moment, or the front end may be holding input that it has not taken yet: a close
            // reported from here could overtake that input. The serving thread decides, after what it is doing.
            if (!s->write_failed_source) {
                s->write_failed_source = zova_chr_timeout_add_ms(s, 0, hook<tcp_chr_write_failed>, s);
            }
        } else if (tcp_chr_write_failure_ends(s)) {
            // The caller holds the write lock already.
            tcp_chr_disconnect_locked(s);
        }
        errno = saved_errno;
    }
    return ret;
}

// Hands over up to num received descriptors, which the caller then owns. If 3 are held and 2 are
// asked for, the third is closed and the list is emptied.
int tcp_get_msgfds(Chardev* chr, int* fds, int num) {
    SocketChardev* s = SOCKET_CHARDEV(chr);
    assert(num <= TCP_MAX_FDS);
    const int to_copy = std::min(num, int(s->read_msgfds.size()));
    if (to_copy) {
        memcpy(fds, s->read_msgfds.data(), size_t(to_copy) * sizeof(int));
        for (size_t i = size_t(to_copy); i < s->read_msgfds.size(); i++) {
            close(s->read_msgfds[i]);
        }
        s->read_msgfds.clear();
    }
    return to_copy;
}

// Replaces whatever was queued earlier, even when it then fails. It returns -1 if there is no
// connection or the channel cannot carry descriptors, as is the case for TCP.
int tcp_set_msgfds(Chardev* chr, int* fds, int num) {
    SocketChardev* s = SOCKET_CHARDEV(chr);
    s->write_msgfds.clear();
    if (s->state != TCP_CHARDEV_STATE_CONNECTED || !zio_channel_has_feature(s->ioc, ZIO_CHANNEL_FEATURE_FD_PASS)) {
        return -1;
    }
    if (num > 0) {
        s->write_msgfds.assign(fds, fds + num);
    }
    return 0;
}

GSource* tcp_chr_add_watch(Chardev* chr, GIOCondition cond) {
    SocketChardev* s = SOCKET_CHARDEV(chr);
    return s->ioc ? zio_channel_create_watch(s->ioc, cond) : nullptr;
}

gboolean tcp_chr_hup(ZIOChannel*, GIOCondition, SocketChardev* s) {
    // Ending the connection now would lose the bytes that the peer sent before it hung up.
    if (tcp_chr_input_pending(s)) {
        // Input still waits behind a full front end: the read watch delivers it, and ends the connection when
        // it reads the end of the stream.
        remove_source(&s->hup_source);
        return FALSE;
    }
    remove_source(&s->hup_source);
    tcp_chr_disconnect(s);
    return FALSE;
}

// Replaces watches that may already exist, so it serves both a new connection and a change of
// gcontext.
void tcp_chr_install_watches(SocketChardev* s) {
    zova_chr_remove_fd_watch(s);
    s->gsource = io_add_watch_poll(s, s->ioc, hook<tcp_chr_read_poll>, hook<tcp_chr_read>, s, s->gcontext);
    remove_source(&s->hup_source);
    // The hangup watch notices a lost peer even while the front end takes no input and the read
    // watch is therefore idle.
    s->hup_source = zio_channel_create_watch(s->ioc, G_IO_HUP);
    g_source_set_callback(s->hup_source, zio_source_func(hook<tcp_chr_hup>), s, nullptr);
    g_source_attach(s->hup_source, s->gcontext);
}

// The last step of connection setup. The state and the watches are in place before OPENED is sent,
// because the front end may write or disconnect from within its event handler.
void tcp_chr_connect(SocketChardev* s) {
    s->filename = connected_filename(s);
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTED);
    tcp_chr_install_watches(s);
    zova_chr_be_event(s, CHAR_EVENT_OPENED);
}

void tcp_chr_telnet_init(SocketChardev* s);
void tcp_chr_websock_init(SocketChardev* s);

// Picks the next layer once TLS is done or was not asked for. A WebSocket comes before telnet, and
// its completion makes the remaining choice.
void tcp_chr_after_tls(SocketChardev* s) {
    if (s->is_websock) {
        tcp_chr_websock_init(s);
    } else if (s->do_telnetopt) {
        tcp_chr_telnet_init(s);
    } else {
        tcp_chr_connect(s);
    }
}

// Sends the negotiation bytes as the socket accepts them, and completes the connection after the
// last one. A full socket counts as 0 bytes sent, which keeps the watch for another try.
gboolean tcp_chr_telnet_init_io(ZIOChannel* ioc, GIOCondition, SocketChardev* s) {
    TCPChardevTelnetInit* init = s->telnet_init;
    ssize_t ret = zio_channel_write(ioc, init->buf, init->buflen, nullptr);
    if (ret < 0) {
        if (ret != ZIO_CHANNEL_ERR_BLOCK) {
            g_source_unref(std::exchange(s->telnet_source, nullptr));
            delete std::exchange(s->telnet_init, nullptr);
            tcp_chr_disconnect(s);
            return FALSE;
        }
        ret = 0;
    }
    init->buflen -= size_t(ret);
    // After 5 of 12 bytes have gone out, the other 7 move to the front, so the next call again
    // starts at buf.
    memmove(init->buf, init->buf + ret, init->buflen);
    if (init->buflen) {
        return TRUE;
    }
    // Both fields are cleared before connecting, so that a later change of context does not take
    // the negotiation for unfinished.
    delete std::exchange(s->telnet_init, nullptr);
    g_source_unref(std::exchange(s->telnet_source, nullptr));
    tcp_chr_connect(s);
    return FALSE;
}

// Also called when the context changes during negotiation. The bytes that remain are then kept,
// and only the watch is created anew in the new context.
void tcp_chr_telnet_init(SocketChardev* s) {
    remove_source(&s->telnet_source);
    if (!s->telnet_init) {
        static constexpr uint8_t telnet_bytes[] = {0xff, 0xfb, 0x01, 0xff, 0xfb, 0x03,
                                                   0xff, 0xfb, 0x00, 0xff, 0xfd, 0x00};
        static constexpr uint8_t tn3270_bytes[] = {0xff, 0xfd, 0x19, 0xff, 0xfb, 0x19, 0xff, 0xfd, 0x00, 0xff, 0xfb,
                                                   0x00, 0xff, 0xfd, 0x18, 0xff, 0xfa, 0x18, 0x01, 0xff, 0xf0};
        s->telnet_init = new TCPChardevTelnetInit{};
        if (s->is_tn3270) {
            memcpy(s->telnet_init->buf, tn3270_bytes, sizeof(tn3270_bytes));
            s->telnet_init->buflen = sizeof(tn3270_bytes);
        } else {
            memcpy(s->telnet_init->buf, telnet_bytes, sizeof(telnet_bytes));
            s->telnet_init->buflen = sizeof(telnet_bytes);
        }
    }
    s->telnet_source = zio_channel_create_watch(s->ioc, G_IO_OUT);
    g_source_set_callback(s->telnet_source, zio_source_func(hook<tcp_chr_telnet_init_io>), s, nullptr);
    g_source_attach(s->telnet_source, s->gcontext);
}

void tcp_chr_websock_handshake(ZIOTask* task, SocketChardev* s) {
    if (zio_task_propagate_error(task, nullptr)) {
        tcp_chr_disconnect(s);
    } else if (s->do_telnetopt) {
        tcp_chr_telnet_init(s);
    } else {
        tcp_chr_connect(s);
    }
}

// Wraps the current channel, which may already be a TLS one. The wrapper takes its place in
// s->ioc, so the later telnet bytes and data travel inside the WebSocket.
void tcp_chr_websock_init(SocketChardev* s) {
    ZIOChannelWebsock* wioc = zio_channel_websock_new_server(s->ioc);
    zio_channel_set_name(wioc, string_printf("chardev-websocket-server-%s", s->label.c_str()));
    object_unref(s->ioc);
    s->ioc = wioc;
    zio_channel_websock_handshake(wioc, hook<tcp_chr_websock_handshake>, s, nullptr);
}

// A failed handshake ends like a lost connection, without a CLOSED event since OPENED was not
// sent: a server accepts again, and a client with a reconnect time arms its timer.
void tcp_chr_tls_handshake(ZIOTask* task, SocketChardev* s) {
    if (zio_task_propagate_error(task, nullptr)) {
        tcp_chr_disconnect(s);
    } else {
        tcp_chr_after_tls(s);
    }
}

// Server and client need different channels: a server may get an authorization rule for its
// clients, a client the host name to check the server's certificate against.
void tcp_chr_tls_init(SocketChardev* s) {
    LocalError err;
    ZIOChannelTLS* tioc;
    if (s->is_listen) {
        tioc =
            zio_channel_tls_new_server(s->ioc, s->tls_creds, s->tls_authz ? s->tls_authz->c_str() : nullptr, err.out());
    } else {
        const char* host =
            s->addr.type == SOCKET_ADDRESS_TYPE_INET ? s->addr.u.get<InetSocketAddress>().host.c_str() : nullptr;
        tioc = zio_channel_tls_new_client(s->ioc, s->tls_creds, host, err.out());
    }
    if (!tioc) {
        tcp_chr_disconnect(s);
        return;
    }
    zio_channel_set_name(tioc,
                         string_printf("chardev-tls-%s-%s", s->is_listen ? "server" : "client", s->label.c_str()));
    object_unref(s->ioc);
    s->ioc = tioc;
    // The handshake runs in the chardev's own context, and its completion carries the setup on.
    zio_channel_tls_handshake(tioc, hook<tcp_chr_tls_handshake>, s, nullptr, s->gcontext);
}

void tcp_chr_set_client_ioc_name(SocketChardev* s, ZIOChannelSocket* sioc) {
    zio_channel_set_name(sioc,
                         string_printf("chardev-tcp-%s-%s", s->is_listen ? "server" : "client", s->label.c_str()));
}

// The common entry for a new socket. The caller must already have moved to the connecting state
// and keeps its own reference; two more are taken here, for ioc and sioc. On return the chardev
// may be connected, waiting for a handshake, or disconnected again.
int tcp_chr_new_client(SocketChardev* s, ZIOChannelSocket* sioc) {
    if (s->state != TCP_CHARDEV_STATE_CONNECTING) {
        return -1;
    }
    s->ioc = ZIO_CHANNEL(object_ref(sioc));
    s->sioc = ZIO_CHANNEL_SOCKET(object_ref(sioc));
    if (s->do_telnetopt) {
        // What the previous client left half parsed is no business of this one.
        s->do_telnetopt = 1;
    }
    zio_channel_set_blocking(s->ioc, false, nullptr);
    if (s->do_nodelay) {
        zio_channel_set_delay(s->ioc, false);
    }
    // One client at a time: with no callback set, further clients wait until
    // tcp_chr_disconnect_locked puts it back.
    if (s->listener) {
        zio_net_listener_set_client_func_full(s->listener, nullptr, nullptr, nullptr, s->gcontext);
    }
    if (s->tls_creds) {
        tcp_chr_tls_init(s);
    } else {
        tcp_chr_after_tls(s);
    }
    return 0;
}

// Adopts a connected descriptor as the client. It is refused while another client is connected or
// being set up. The local reference can go at the end, because tcp_chr_new_client has taken its
// own.
int tcp_chr_add_client(Chardev* chr, int fd) {
    SocketChardev* s = SOCKET_CHARDEV(chr);
    if (s->state != TCP_CHARDEV_STATE_DISCONNECTED) {
        return -1;
    }
    ZIOChannelSocket* sioc = zio_channel_socket_new_fd(fd, nullptr);
    if (!sioc) {
        return -1;
    }
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    tcp_chr_set_client_ioc_name(s, sioc);
    register_yank_function(s, sioc);
    const int ret = tcp_chr_new_client(s, sioc);
    object_unref(sioc);
    return ret;
}

void tcp_chr_accept(ZIONetListener*, ZIOChannelSocket* cioc, SocketChardev* s) {
    // The state must be disconnected here. That holds because the callback is installed only in
    // that state and removed once a client is taken.
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    tcp_chr_set_client_ioc_name(s, cioc);
    register_yank_function(s, cioc);
    tcp_chr_new_client(s, cioc);
}

// Blocks until the connection stands or fails. On failure it goes back to disconnected, so the
// caller may try again at once; the yank function is registered after success and needs no
// undoing.
int tcp_chr_connect_client_sync(SocketChardev* s, Error** errp) {
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    ZIOChannelSocket* sioc = zio_channel_socket_new();
    tcp_chr_set_client_ioc_name(s, sioc);
    if (zio_channel_socket_connect_sync(sioc, s->addr, errp) < 0) {
        tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
        object_unref(sioc);
        return -1;
    }
    register_yank_function(s, sioc);
    tcp_chr_new_client(s, sioc);
    object_unref(sioc);
    return 0;
}

// Blocks the calling thread until a client arrives, which is how opening with the wait option
// holds up the program's start.
void tcp_chr_accept_server_sync(SocketChardev* s) {
    info_report_msg("ZOVA waiting for connection on: %s", s->filename.c_str());
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    ZIOChannelSocket* sioc = zio_net_listener_wait_client(s->listener);
    tcp_chr_set_client_ioc_name(s, sioc);
    register_yank_function(s, sioc);
    tcp_chr_new_client(s, sioc);
    object_unref(sioc);
}

void chardev_unref(Object* s) { object_unref(s); }

// Finishes a background connect in the chardev's context, after the worker thread is done. It
// drops the channel reference that tcp_chr_connect_client_async created.
void zova_chr_socket_connected(ZIOTask* task, SocketChardev* s) {
    ZIOChannelSocket* sioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    // Cleared first, because tcp_chr_wait_connected asserts after its wait that no task is left.
    s->connect_task = nullptr;
    LocalError err;
    if (zio_task_propagate_error(task, err.out())) {
        tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
        // s->sioc is not set before tcp_chr_new_client, so tcp_chr_free_connection could not
        // remove this entry; it is done here with the task's own channel.
        unregister_yank_function(s, sioc);
        if (!s->connect_err_reported) {
            error_report_prefixed(err.release(), "Unable to connect character device %s: ", s->label.c_str());
            s->connect_err_reported = true;
        }
        if (!s->reconnect_timer) {
            zova_chr_socket_restart_timer(s);
        }
    } else {
        s->connect_err_reported = false;
        tcp_chr_new_client(s, sioc);
    }
    object_unref(sioc);
}

// Runs in a worker thread, so it touches the channel and its private copy of the address but not
// the chardev. The error travels in the task to zova_chr_socket_connected.
void tcp_chr_connect_client_task(ZIOTask* task, SocketAddress* addr) {
    auto* ioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    LocalError err;
    zio_channel_socket_connect_sync(ioc, *addr, err.out());
    zio_task_set_error(task, err.release());
}

void delete_address(SocketAddress* s) { delete s; }

void tcp_chr_connect_client_async(SocketChardev* s) {
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    ZIOChannelSocket* sioc = zio_channel_socket_new();
    tcp_chr_set_client_ioc_name(s, sioc);
    // Registered before the connect starts, unlike in the synchronous case, so that the monitor
    // can cut an attempt that hangs.
    register_yank_function(s, sioc);
    // The completion holds the chardev, and releases the channel.
    object_ref(s);
    s->connect_task = zio_task_new(sioc, hook<zova_chr_socket_connected>, s, hook<chardev_unref>);
    zio_task_run_in_thread(s->connect_task, hook<tcp_chr_connect_client_task>, new SocketAddress(s->addr),
                           hook<delete_address>, s->gcontext);
}

// Brings the chardev to the connected state before returning, by whichever of accept or connect
// suits it. It first settles a pending timer and a background attempt, so that neither competes
// with the loop below.
int tcp_chr_wait_connected(Chardev* chr, Error** errp) {
    SocketChardev* s = SOCKET_CHARDEV(chr);
    // These options can leave tcp_chr_new_client returning in the connecting state, with the rest
    // to come from the main loop. The loop below would then start a second connection and trip the
    // state assertion.
    const char* opt = s->is_telnet    ? "telnet"
                      : s->is_tn3270  ? "tn3270"
                      : s->is_websock ? "websock"
                      : s->tls_creds  ? "tls-creds"
                                      : nullptr;
    if (opt) {
        error_set_msg(errp, "'%s' option is incompatible with waiting for connection completion", opt);
        return -1;
    }
    tcp_chr_reconn_timer_cancel(s);
    if (s->state == TCP_CHARDEV_STATE_CONNECTING) {
        if (!s->connect_task) {
            error_set_msg(errp, "Unexpected 'connecting' state without connect task while waiting for connection "
                                "completion");
            return -1;
        }
        // The task's completion is due in this context, so the thread owns it while
        // zio_task_wait_thread finishes the attempt here.
        g_main_context_acquire(chr->gcontext);
        zio_task_wait_thread(s->connect_task);
        g_main_context_release(chr->gcontext);
        assert(!s->connect_task);
        // The first attempt may have failed and armed the timer again.
        tcp_chr_reconn_timer_cancel(s);
    }
    while (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        if (s->is_listen) {
            tcp_chr_accept_server_sync(s);
        } else {
            LocalError err;
            if (tcp_chr_connect_client_sync(s, err.out()) < 0) {
                // With a reconnect time, failures are retried for as long as it takes, pausing
                // that many seconds in this thread. Without one, the first error goes to the
                // caller.
                if (s->reconnect_time) {
                    g_usleep(gulong(s->reconnect_time) * 1000ul * 1000ul);
                } else {
                    err.forward(errp);
                    return -1;
                }
            }
        }
    }
    return 0;
}

// Called when the front end's context changes. Sources stay bound to the context they were
// attached to, so whichever are in use now (listener, negotiation or connection watches) are
// created again in the new one.
void tcp_chr_update_read_handler(Chardev* chr) {
    SocketChardev* s = SOCKET_CHARDEV(chr);
    if (s->listener && s->state == TCP_CHARDEV_STATE_DISCONNECTED) {
        zio_net_listener_set_client_func_full(s->listener, hook<tcp_chr_accept>, s, nullptr, chr->gcontext);
    }
    if (s->telnet_source) {
        tcp_chr_telnet_init(s);
    }
    if (s->state == TCP_CHARDEV_STATE_CONNECTED) {
        tcp_chr_install_watches(s);
    }
}

// Rejects combinations of options before anything is opened. For reconnect and wait the mere
// presence counts, so reconnect=0 on a server is refused as well.
bool zmp_chardev_validate_socket(const ChardevSocket& sock, const SocketAddress& addr, Error** errp) {
    switch (addr.type) {
    case SOCKET_ADDRESS_TYPE_FD:
        if (sock.reconnect) {
            error_set_msg(errp, "'reconnect' option is incompatible with 'fd' address type");
            return false;
        }
        if (sock.tls_creds && !(sock.server && *sock.server)) {
            error_set_msg(errp, "'tls_creds' option is incompatible with 'fd' address type as client");
            return false;
        }
        break;
    case SOCKET_ADDRESS_TYPE_UNIX:
        if (sock.tls_creds) {
            error_set_msg(errp, "'tls_creds' option is incompatible with 'unix' address type");
            return false;
        }
        break;
    case SOCKET_ADDRESS_TYPE_INET: break;
    case SOCKET_ADDRESS_TYPE_VSOCK:
        if (sock.tls_creds) {
            error_set_msg(errp, "'tls_creds' option is incompatible with 'vsock' address type");
            return false;
        }
        break;
    }
    if (sock.tls_authz && !sock.tls_creds) {
        error_set_msg(errp, "'tls_authz' option requires 'tls_creds' option");
        return false;
    }
    // An absent server option means server, matching the default in zmp_chardev_open_socket.
    if (!sock.server || *sock.server) {
        if (sock.reconnect) {
            error_set_msg(errp, "'reconnect' option is incompatible with socket in server listen mode");
            return false;
        }
    } else {
        if (sock.websocket && *sock.websocket) {
            error_set_msg(errp, "Websocket client is not implemented");
            return false;
        }
        if (sock.wait) {
            error_set_msg(errp, "'wait' option is incompatible with socket in client connect mode");
            return false;
        }
    }
    return true;
}

void zmp_chardev_open_socket_server(SocketChardev* s, bool is_telnet, bool is_waitconnect, Error** errp) {
    if (is_telnet) {
        s->do_telnetopt = 1;
    }
    s->listener = zio_net_listener_new();
    zio_net_listener_set_name(s->listener, string_printf("chardev-tcp-listener-%s", s->label.c_str()));
    // An fd address without a name opens no listening socket, and a connection can then be
    // supplied through tcp_chr_add_client.
    const bool unnamed_fd = s->addr.type == SOCKET_ADDRESS_TYPE_FD && s->addr.u.get<String>().str.empty();
    if (!unnamed_fd) {
        if (zio_net_listener_open_sync(s->listener, s->addr, 1, errp) < 0) {
            object_unref(std::exchange(s->listener, nullptr));
            return;
        }
        if (std::optional<SocketAddress> local = socket_local_address(s->listener->sioc[0]->fd, errp)) {
            // The address actually bound replaces the requested one, so a TCP port of 0 shows up
            // as the port that the kernel picked.
            s->addr = std::move(*local);
        } else {
            return;
        }
    }
    update_disconnected_filename(s);
    if (is_waitconnect) {
        tcp_chr_accept_server_sync(s);
    } else {
        zio_net_listener_set_client_func_full(s->listener, hook<tcp_chr_accept>, s, nullptr, s->gcontext);
    }
}

// Copies the options, checks them, and then starts listening or connecting. An early return leaves
// the chardev partly set up, which char_socket_finalize can handle since unset members are null.
void zmp_chardev_open_socket(Chardev* chr, ChardevBackend* backend, bool* be_opened, Error** errp) {
    SocketChardev* s = SOCKET_CHARDEV(chr);
    const ChardevSocket& sock = backend->u.get<ChardevSocket>();
    const bool is_listen = sock.server.value_or(true);
    const bool is_telnet = sock.telnet.value_or(false);
    const bool is_tn3270 = sock.tn3270.value_or(false);
    const bool is_websock = sock.websocket.value_or(false);
    const bool is_waitconnect = sock.wait.value_or(false);
    const int64_t reconnect = sock.reconnect.value_or(0);
    s->is_listen = is_listen;
    s->is_telnet = is_telnet;
    s->is_tn3270 = is_tn3270;
    s->is_websock = is_websock;
    if (is_websock) {
        // The WebSocket channel moves its bytes from watches in the default main context, without a lock, so
        // its users must stay there too.
        zova_chr_clear_feature(chr, ZOVA_CHAR_FEATURE_GCONTEXT);
    }
    s->do_nodelay = sock.nodelay.value_or(false);
    if (sock.tls_creds) {
        s->tls_creds = zcrypto_tls_creds_find(
            sock.tls_creds->c_str(), is_listen ? ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER : ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT,
            errp);
        if (!s->tls_creds) {
            return;
        }
    }
    s->tls_authz = sock.tls_authz;
    s->addr = *socket_address_from_legacy(&sock.addr);
    if (!zmp_chardev_validate_socket(sock, s->addr, errp)) {
        return;
    }
    zova_chr_set_feature(chr, ZOVA_CHAR_FEATURE_RECONNECTABLE);
    if (s->addr.type == SOCKET_ADDRESS_TYPE_UNIX) {
        zova_chr_set_feature(chr, ZOVA_CHAR_FEATURE_FD_PASS);
    }
    // With handover_yank_instance set, the instance is neither registered here nor removed in
    // char_socket_finalize.
    if (!chr->handover_yank_instance) {
        if (!yank_register_instance(chardev_yank_instance(chr), errp)) {
            return;
        }
    }
    // Must come before the first connection, because register_yank_function ignores channels until
    // this is set.
    s->registered_yank = true;
    *be_opened = false;
    update_disconnected_filename(s);
    if (!is_listen) {
        // With a reconnect time the connect runs in the background, and a failure only arms the
        // timer. Without one, opening waits for the connection and fails with it.
        if (reconnect > 0) {
            s->reconnect_time = reconnect;
            tcp_chr_connect_client_async(s);
        } else if (tcp_chr_connect_client_sync(s, errp) < 0) {
            return;
        }
    } else {
        zmp_chardev_open_socket_server(s, is_telnet || is_tn3270, is_waitconnect, errp);
    }
}

// Builds the socket configuration from command-line options. Most optional members are filled in
// only when the option was given, so that the later validation can tell an absent option from a
// false one.
void zova_chr_parse_socket(ZovaOpts* opts, ChardevBackend* backend, Error** errp) {
    const char* path = zova_opt_value(opts, "path");
    const char* host = zova_opt_value(opts, "host");
    const char* fd = zova_opt_value(opts, "fd");
    if ((path ? 1 : 0) + (host ? 1 : 0) + (fd ? 1 : 0) > 1) {
        error_set_msg(errp, "None or one of 'path', 'fd' or 'host' option required.");
        return;
    }
    if (host && !zova_opt_value(opts, "port")) {
        error_set_msg(errp, "chardev: socket: no port given");
        return;
    }
    ChardevSocket sock;
    zova_chr_parse_common(opts, &sock);
    const bool has_delay = zova_opt_find(opts, "delay");
    const bool has_nodelay = zova_opt_find(opts, "nodelay");
    if (has_delay && has_nodelay) {
        error_set_msg(errp, "'delay' and 'nodelay' are mutually exclusive");
        return;
    }
    if (has_delay || has_nodelay) {
        // delay=off and nodelay=on both give true, while delay=on and nodelay=off both give false.
        // The defaults of true and false make the option that is absent drop out of the
        // expression.
        sock.nodelay = !zova_opt_bool_value(opts, "delay", true) || zova_opt_bool_value(opts, "nodelay", false);
    }
    const bool server = zova_opt_bool_value(opts, "server", false);
    // The member is set even without the option, so a command-line socket is a client unless told
    // otherwise, whereas an absent member means server when opening.
    sock.server = server;
    for (auto [name, member] :
         {std::pair{"telnet", &ChardevSocket::telnet}, std::pair{"tn3270", &ChardevSocket::tn3270},
          std::pair{"websocket", &ChardevSocket::websocket}}) {
        if (zova_opt_find(opts, name)) {
            sock.*member = zova_opt_bool_value(opts, name, false);
        }
    }
    // A server waits for its first client unless wait=off is given. For a client the member is set
    // only on request, and validation then reports the conflict.
    if (zova_opt_find(opts, "wait") || server) {
        sock.wait = zova_opt_bool_value(opts, "wait", true);
    }
    if (zova_opt_find(opts, "reconnect")) {
        sock.reconnect = int64_t(zova_opt_number_value(opts, "reconnect", 0));
    }
    if (const char* creds = zova_opt_value(opts, "tls-creds")) {
        sock.tls_creds = creds;
    }
    if (const char* authz = zova_opt_value(opts, "tls-authz")) {
        sock.tls_authz = authz;
    }
    if (path) {
        sock.addr = {.type = SOCKET_ADDRESS_TYPE_UNIX,
                     .u = UnixSocketAddress{.path = path,
                                            .abstract = zova_opt_bool_value(opts, "abstract", false),
                                            .tight = zova_opt_bool_value(opts, "tight", true)}};
    } else if (host) {
        InetSocketAddress inet;
        inet.host = host;
        inet.port = zova_opt_value(opts, "port");
        if (zova_opt_find(opts, "to")) {
            inet.to = uint16_t(zova_opt_number_value(opts, "to", 0));
        }
        if (zova_opt_find(opts, "ipv4")) {
            inet.ipv4 = zova_opt_bool_value(opts, "ipv4", false);
        }
        if (zova_opt_find(opts, "ipv6")) {
            inet.ipv6 = zova_opt_bool_value(opts, "ipv6", false);
        }
        sock.addr = {.type = SOCKET_ADDRESS_TYPE_INET, .u = std::move(inet)};
    } else {
        // With none of the three options given, this yields an fd address with an empty name,
        // which zmp_chardev_open_socket_server recognises.
        sock.addr = {.type = SOCKET_ADDRESS_TYPE_FD, .u = String{.str = fd ? fd : ""}};
    }
    backend->type = CHARDEV_BACKEND_KIND_SOCKET;
    backend->u = std::move(sock);
}

void char_socket_get_addr(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    SocketChardev* s = SOCKET_CHARDEV(obj);
    visit_type(v, name, &s->addr, errp);
}

bool char_socket_get_connected(Object* obj, Error**) {
    return SOCKET_CHARDEV(obj)->state == TCP_CHARDEV_STATE_CONNECTED;
}

// Frees the connection directly instead of disconnecting, because that would re-enable the
// listener or arm the reconnect timer on an object that is going away.
void char_socket_finalize(SocketChardev* s) {
    tcp_chr_free_connection(s);
    tcp_chr_reconn_timer_cancel(s);
    remove_source(&s->telnet_source);
    delete std::exchange(s->telnet_init, nullptr);
    if (s->listener) {
        // The accept callback carries a bare pointer to this chardev, so it is taken off before
        // the listener reference is dropped.
        zio_net_listener_set_client_func_full(s->listener, nullptr, nullptr, nullptr, s->gcontext);
        object_unref(s->listener);
    }
    object_unref(s->tls_creds);
    // The instance goes after tcp_chr_free_connection has removed the connection's function from
    // it.
    if (s->registered_yank && !s->handover_yank_instance) {
        yank_unregister_instance(chardev_yank_instance(s));
    }
    zova_chr_be_event(s, CHAR_EVENT_CLOSED);
}

void char_socket_class_init(ChardevClass* cc) {
    cc->supports_yank = true;
    cc->parse = zova_chr_parse_socket;
    cc->open = zmp_chardev_open_socket;
    cc->chr_wait_connected = tcp_chr_wait_connected;
    cc->chr_write = tcp_chr_write;
    cc->chr_sync_read = tcp_chr_sync_read;
    cc->chr_disconnect = tcp_chr_disconnect;
    cc->get_msgfds = tcp_get_msgfds;
    cc->set_msgfds = tcp_set_msgfds;
    cc->chr_add_client = tcp_chr_add_client;
    cc->chr_add_watch = tcp_chr_add_watch;
    cc->chr_update_read_handler = tcp_chr_update_read_handler;
    object_class_property_add(cc, "addr", "SocketAddress", char_socket_get_addr, nullptr);
    object_class_property_add_bool(cc, "connected", char_socket_get_connected, nullptr);
}

const TypeRegistration<SocketChardev> char_socket_type{{
    .name = TYPE_CHARDEV_SOCKET,
    .parent = TYPE_CHARDEV,
    .instance_finalize = hook<char_socket_finalize>,
    .class_init = hook<char_socket_class_init>,
}};

}  // namespace
}  // namespace zova
