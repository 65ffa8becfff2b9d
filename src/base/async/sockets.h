// Socket addresses: their text forms, name resolution, and opening stream, listening and datagram sockets.
//
// Every call may block, in name resolution or in connect. A failure sets one error and leaves no descriptor
// open. Any thread.

#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "schema/common.h"
#include "schema/sockets.h"

namespace zova {

struct Error;

/// "unix:PATH", "fd:NAME", "vsock:CID:PORT", or "[tcp:]HOST:PORT[,options]".
std::optional<SocketAddress> socket_parse(const char* text, Error** errp);
/// HOST:PORT, :PORT or [HOST]:PORT, then ",to=N", ",ipv4[=on|off]", ",ipv6..." and ",keep-alive...".
int inet_parse(InetSocketAddress* addr, const char* text, Error** errp);
std::string socket_address_to_text(const SocketAddress& addr);
std::optional<SocketAddress> socket_address_from_legacy(const SocketAddressLegacy* addr);
/// Replaces the name of an fd address by the number of the descriptor that it names.
int socket_address_resolve_fd_name(SocketAddress* addr, Error** errp);

/// The family for getaddrinfo that the ipv4 and ipv6 settings choose.
int inet_ai_family_from_address(const InetSocketAddress& addr, Error** errp);

int socket_connect_address(const SocketAddress& addr, Error** errp);
int socket_listen(const SocketAddress& addr, int backlog, Error** errp);
/// A datagram socket bound to `local`, or to any address, and connected to `remote`.
int socket_dgram(const SocketAddress& remote, const SocketAddress* local, Error** errp);

int inet_connect_saddr(const InetSocketAddress& addr, Error** errp);
int unix_connect_saddr(const UnixSocketAddress& addr, Error** errp);
int unix_listen_saddr(const UnixSocketAddress& addr, int backlog, Error** errp);
int inet_connect_text(const char* text, Error** errp);
int unix_connect_path(const char* path, Error** errp);
int unix_listen_path(const char* path, Error** errp);

/// A descriptor by the name that the current monitor knows, or else by number. It must be a socket.
int socket_get_fd(const char* text, Error** errp);

std::optional<SocketAddress> socket_sockaddr_to_address(const sockaddr_storage* sa, socklen_t length, Error** errp);
std::optional<SocketAddress> socket_local_address(int fd, Error** errp);
std::optional<SocketAddress> socket_remote_address(int fd, Error** errp);
/// Removes the file of a listening Unix socket.
void socket_listen_cleanup(int fd, Error** errp);
bool descriptor_is_socket(int fd);
/// NetworkAddressFamily for a host address family.
int socket_family_to_network_family(int family);

}  // namespace zova
