// The stream back end: length-prefixed frames over one stream connection, as server or client.

#pragma once

namespace zova {

struct Error;
struct NetClientState;
struct Netdev;

/// Never fails: connection problems show in the client's information string.
int net_init_stream(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);

}  // namespace zova
