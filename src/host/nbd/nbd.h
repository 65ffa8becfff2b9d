// The Network Block Device protocol as both of our roles speak it: constants, wire layouts, limits, error
// values and their names, and the client side's handshake, transmission primitives and connection manager.
//
// Every multi-byte integer on the wire is big-endian; the records below keep it so.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/util/byte_order.h"
#include "schema/sockets.h"

namespace zova {

struct AioContext;
struct BlockNode;
struct Error;
struct ZCryptoTLSCreds;
struct ZIOChannel;
struct ZIOChannelTLS;
struct ZIOTask;
struct ZovaCoroutine;

// Limits and fixed values.
constexpr uint32_t NBD_MAX_STRING_SIZE = 4096;
constexpr uint32_t NBD_MAX_BUFFER_SIZE = 32 * 1024 * 1024;
constexpr uint16_t NBD_DEFAULT_PORT = 10809;
constexpr size_t NBD_ZERO_BLOCK_SIZE = 124;
/// Requests that one client (server side) or one node (client side) keeps in flight.
constexpr int MAX_NBD_REQUESTS = 16;

// Magic numbers.
constexpr uint64_t NBD_INIT_MAGIC = 0x4e42444d41474943;  // "NBDMAGIC"
constexpr uint64_t NBD_OPTS_MAGIC = 0x49484156454f5054;  // "IHAVEOPT"
constexpr uint64_t NBD_CLIENT_MAGIC = 0x0000420281861253;
constexpr uint64_t NBD_REP_MAGIC = 0x0003e889045565a9;
constexpr uint32_t NBD_REQUEST_MAGIC = 0x25609513;
constexpr uint32_t NBD_SIMPLE_REPLY_MAGIC = 0x67446698;
constexpr uint32_t NBD_STRUCTURED_REPLY_MAGIC = 0x668e33ef;

// Handshake flags (server) and client flags.
constexpr uint16_t NBD_FLAG_FIXED_NEWSTYLE = 0x0001;
constexpr uint16_t NBD_FLAG_NO_ZEROES = 0x0002;
constexpr uint32_t NBD_FLAG_C_FIXED_NEWSTYLE = 0x00000001;
constexpr uint32_t NBD_FLAG_C_NO_ZEROES = 0x00000002;

// Option codes.
constexpr uint32_t NBD_OPT_EXPORT_NAME = 1;
constexpr uint32_t NBD_OPT_ABORT = 2;
constexpr uint32_t NBD_OPT_LIST = 3;
constexpr uint32_t NBD_OPT_STARTTLS = 5;
constexpr uint32_t NBD_OPT_INFO = 6;
constexpr uint32_t NBD_OPT_GO = 7;
constexpr uint32_t NBD_OPT_STRUCTURED_REPLY = 8;
constexpr uint32_t NBD_OPT_LIST_META_CONTEXT = 9;
constexpr uint32_t NBD_OPT_SET_META_CONTEXT = 10;

// Option reply types. Bit 31 marks an error, whose payload is a message.
constexpr uint32_t NBD_REP_ERR_BIT = 0x80000000;
constexpr uint32_t NBD_REP_ACK = 1;
constexpr uint32_t NBD_REP_SERVER = 2;
constexpr uint32_t NBD_REP_INFO = 3;
constexpr uint32_t NBD_REP_META_CONTEXT = 4;
constexpr uint32_t NBD_REP_ERR_UNSUP = NBD_REP_ERR_BIT | 1;
constexpr uint32_t NBD_REP_ERR_POLICY = NBD_REP_ERR_BIT | 2;
constexpr uint32_t NBD_REP_ERR_INVALID = NBD_REP_ERR_BIT | 3;
constexpr uint32_t NBD_REP_ERR_PLATFORM = NBD_REP_ERR_BIT | 4;
constexpr uint32_t NBD_REP_ERR_TLS_REQD = NBD_REP_ERR_BIT | 5;
constexpr uint32_t NBD_REP_ERR_UNKNOWN = NBD_REP_ERR_BIT | 6;
constexpr uint32_t NBD_REP_ERR_SHUTDOWN = NBD_REP_ERR_BIT | 7;
constexpr uint32_t NBD_REP_ERR_BLOCK_SIZE_REQD = NBD_REP_ERR_BIT | 8;

// Info types.
constexpr uint16_t NBD_INFO_EXPORT = 0;
constexpr uint16_t NBD_INFO_NAME = 1;
constexpr uint16_t NBD_INFO_DESCRIPTION = 2;
constexpr uint16_t NBD_INFO_BLOCK_SIZE = 3;

// Transmission flags.
constexpr uint16_t NBD_FLAG_HAS_FLAGS = 0x0001;
constexpr uint16_t NBD_FLAG_READ_ONLY = 0x0002;
constexpr uint16_t NBD_FLAG_SEND_FLUSH = 0x0004;
constexpr uint16_t NBD_FLAG_SEND_FUA = 0x0008;
constexpr uint16_t NBD_FLAG_SEND_TRIM = 0x0020;
constexpr uint16_t NBD_FLAG_SEND_WRITE_ZEROES = 0x0040;
constexpr uint16_t NBD_FLAG_SEND_DF = 0x0080;
constexpr uint16_t NBD_FLAG_CAN_MULTI_CONN = 0x0100;
constexpr uint16_t NBD_FLAG_SEND_CACHE = 0x0400;
constexpr uint16_t NBD_FLAG_SEND_FAST_ZERO = 0x0800;

// Commands and their flags.
constexpr uint16_t NBD_CMD_READ = 0;
constexpr uint16_t NBD_CMD_WRITE = 1;
constexpr uint16_t NBD_CMD_DISC = 2;
constexpr uint16_t NBD_CMD_FLUSH = 3;
constexpr uint16_t NBD_CMD_TRIM = 4;
constexpr uint16_t NBD_CMD_CACHE = 5;
constexpr uint16_t NBD_CMD_WRITE_ZEROES = 6;
constexpr uint16_t NBD_CMD_BLOCK_STATUS = 7;
constexpr uint16_t NBD_CMD_FLAG_FUA = 0x0001;
constexpr uint16_t NBD_CMD_FLAG_NO_HOLE = 0x0002;
constexpr uint16_t NBD_CMD_FLAG_DF = 0x0004;
constexpr uint16_t NBD_CMD_FLAG_REQ_ONE = 0x0008;
constexpr uint16_t NBD_CMD_FLAG_FAST_ZERO = 0x0010;

// Structured reply chunks.
constexpr uint16_t NBD_REPLY_FLAG_DONE = 0x0001;
constexpr uint16_t NBD_REPLY_TYPE_NONE = 0;
constexpr uint16_t NBD_REPLY_TYPE_OFFSET_DATA = 1;
constexpr uint16_t NBD_REPLY_TYPE_OFFSET_HOLE = 2;
constexpr uint16_t NBD_REPLY_TYPE_BLOCK_STATUS = 5;
constexpr uint16_t NBD_REPLY_ERR_BIT = 0x8000;
constexpr uint16_t NBD_REPLY_TYPE_ERROR = NBD_REPLY_ERR_BIT | 1;
constexpr uint16_t NBD_REPLY_TYPE_ERROR_OFFSET = NBD_REPLY_ERR_BIT | 2;
constexpr bool nbd_reply_type_is_error(uint16_t type) { return (type & NBD_REPLY_ERR_BIT) != 0; }

// Extent status bits of the metadata contexts.
constexpr uint32_t NBD_STATE_HOLE = 0x1;
constexpr uint32_t NBD_STATE_ZERO = 0x2;
constexpr uint32_t NBD_STATE_DIRTY = 0x1;

constexpr char NBD_META_NS_BASE[] = "base:";
constexpr char NBD_META_NS_OWN[] = "zova:";
constexpr char NBD_CONTEXT_BASE_ALLOCATION[] = "base:allocation";
constexpr char NBD_CONTEXT_ALLOCATION_DEPTH[] = "zova:allocation-depth";
constexpr char NBD_CONTEXT_DIRTY_BITMAP_PREFIX[] = "zova:dirty-bitmap:";

// Error values of replies; they equal the Linux errno numbers of the same names.
constexpr uint32_t NBD_SUCCESS = 0;
constexpr uint32_t NBD_EPERM = 1;
constexpr uint32_t NBD_EIO = 5;
constexpr uint32_t NBD_ENOMEM = 12;
constexpr uint32_t NBD_EINVAL = 22;
constexpr uint32_t NBD_ENOSPC = 28;
constexpr uint32_t NBD_EOVERFLOW = 75;
constexpr uint32_t NBD_ENOTSUP = 95;
constexpr uint32_t NBD_ESHUTDOWN = 108;

// Wire layouts.

struct NBDNewstyleGreeting {
    be64 init_magic;
    be64 opts_magic;
    be16 handshake_flags;
};
static_assert(sizeof(NBDNewstyleGreeting) == 18);

struct NBDOldstyleGreeting {
    be64 init_magic;
    be64 client_magic;
    be64 size;
    be32 flags;
    uint8_t reserved[NBD_ZERO_BLOCK_SIZE];
};
static_assert(sizeof(NBDOldstyleGreeting) == 152);

struct NBDOption {
    be64 magic;
    be32 option;
    be32 length;
};
static_assert(sizeof(NBDOption) == 16);

struct NBDOptionReply {
    be64 magic;
    be32 option;
    be32 type;
    be32 length;
};
static_assert(sizeof(NBDOptionReply) == 20);

/// The answer to NBD_OPT_EXPORT_NAME, before the optional zero block.
struct NBDExportNameReply {
    be64 size;
    be16 flags;
};
static_assert(sizeof(NBDExportNameReply) == 10);

struct NBDInfoExport {
    be16 type;
    be64 size;
    be16 flags;
};
static_assert(sizeof(NBDInfoExport) == 12);

struct NBDInfoBlockSize {
    be16 type;
    be32 minimum;
    be32 preferred;
    be32 maximum;
};
static_assert(sizeof(NBDInfoBlockSize) == 14);

struct NBDRequestWire {
    be32 magic;
    be16 flags;
    be16 type;
    be64 handle;
    be64 from;
    be32 len;
};
static_assert(sizeof(NBDRequestWire) == 28);

struct NBDSimpleReplyWire {
    be32 magic;
    be32 error;
    be64 handle;
};
static_assert(sizeof(NBDSimpleReplyWire) == 16);

struct NBDStructuredReplyWire {
    be32 magic;
    be16 flags;
    be16 type;
    be64 handle;
    be32 length;
};
static_assert(sizeof(NBDStructuredReplyWire) == 20);

struct NBDStructuredReadData {
    NBDStructuredReplyWire h;
    be64 offset;
};
static_assert(sizeof(NBDStructuredReadData) == 28);

struct NBDStructuredReadHole {
    NBDStructuredReplyWire h;
    be64 offset;
    be32 length;
};
static_assert(sizeof(NBDStructuredReadHole) == 32);

struct NBDStructuredError {
    NBDStructuredReplyWire h;
    be32 error;
    be16 message_length;
};
static_assert(sizeof(NBDStructuredError) == 26);

struct NBDStructuredMeta {
    NBDStructuredReplyWire h;
    be32 context_id;
};
static_assert(sizeof(NBDStructuredMeta) == 24);

struct NBDExtent {
    be32 length;
    be32 flags;
};
static_assert(sizeof(NBDExtent) == 8);

// Names printed in messages and trace output.
const char* nbd_opt_name(uint32_t opt);
const char* nbd_rep_name(uint32_t type);
const char* nbd_info_name(uint32_t info);
const char* nbd_cmd_name(uint32_t cmd);
const char* nbd_reply_type_name(uint32_t type);
const char* nbd_err_name(uint32_t err);

/// The NBD error value a server sends for a host errno.
uint32_t nbd_err_from_errno(int error);
/// The host errno a client reports for a received NBD error value.
int nbd_err_to_errno(uint32_t err);

/// Reads and drops `size` bytes of the channel: 0, or -EIO with the channel's error.
int nbd_skip_input(ZIOChannel* ioc, size_t size, Error** errp);

/// Runs the TLS handshake of `tioc` to its end and returns whether it succeeded. In a coroutine the
/// coroutine yields until the handshake completes; elsewhere the calling thread blocks on a private
/// context, so that no other work of the process runs inside the wait.
bool nbd_tls_handshake_wait(ZIOChannelTLS* tioc, Error** errp);

/// What a client learns of an export in the handshake. The caller fills the input fields.
struct NBDExportDetails {
    // In.
    bool request_sizes = false;
    std::optional<std::string> x_dirty_bitmap;  ///< Context to ask for in place of "base:allocation".
    std::string name;                           ///< Empty for the default export.
    // In and out.
    bool structured_reply = false;
    bool base_allocation = false;
    // Out.
    uint64_t size = 0;
    uint16_t flags = 0;
    uint32_t min_block = 0;
    uint32_t pref_block = 0;
    uint32_t max_block = 0;
    uint32_t context_id = 0;
    // Out of export listing only.
    std::optional<std::string> description;
    std::vector<std::string> context_names;
};

/// Runs the client handshake over a connected channel. With `tlscreds`, `*outioc` receives the TLS
/// channel that the rest must use. With `ctx` a new TLS channel is made non-blocking and attached to it.
/// 0 when the channel stands at the start of the transmission phase, -EINVAL otherwise.
int nbd_receive_negotiate(AioContext* ctx, ZIOChannel* ioc, ZCryptoTLSCreds* tlscreds, const char* hostname,
                          ZIOChannel** outioc, NBDExportDetails* info, Error** errp);
/// Lists the server's exports with what INFO tells of each; the number, or -1. Always closes the channel.
int nbd_receive_export_list(ZIOChannel* ioc, ZCryptoTLSCreds* tlscreds, const char* hostname,
                            std::vector<NBDExportDetails>* info, Error** errp);

/// A request header in host order.
struct NBDRequestHeader {
    uint64_t handle = 0;
    uint64_t from = 0;
    uint32_t len = 0;
    uint16_t flags = 0;
    uint16_t type = 0;
};

/// A reply header in host order. A simple reply fills `error`; a structured chunk `flags`, `type` and
/// `length`. `handle` 0 means none is held.
struct NBDReplyHeader {
    uint32_t magic = 0;
    uint32_t error = 0;
    uint16_t flags = 0;
    uint16_t type = 0;
    uint64_t handle = 0;
    uint32_t length = 0;
    bool is_simple() const { return magic == NBD_SIMPLE_REPLY_MAGIC; }
};

/// Writes one request header: 0, or -EIO.
int nbd_send_request(ZIOChannel* ioc, const NBDRequestHeader& request);
/// Reads one reply header in a coroutine: 1, 0 on a clean end before it, -EIO or -EINVAL.
int nbd_receive_reply(BlockNode* bs, ZIOChannel* ioc, NBDReplyHeader* reply, Error** errp);

/// Hands a negotiated connection to the host kernel's NBD device `fd`.
int nbd_init(int fd, ZIOChannel* sioc, const NBDExportDetails& info, Error** errp);
int nbd_kernel_run(int fd);
int nbd_kernel_disconnect(int fd);

/// Makes and hands out the connections of one client node, each attempt on its own thread.
struct NBDClientConnection;

NBDClientConnection* nbd_client_connection_new(const SocketAddress& saddr, bool do_negotiation, const char* export_name,
                                               const char* x_dirty_bitmap, ZCryptoTLSCreds* tlscreds,
                                               const char* tls_hostname);
void nbd_client_connection_set_retry(NBDClientConnection* conn);
/// The owner's last call; a thread still running frees the record when it ends.
void nbd_client_connection_release(NBDClientConnection* conn);
/// In a coroutine: a connected channel (with a reference for the caller) and, with negotiation, what the
/// handshake learnt; or null with the error.
ZIOChannel* nbd_co_establish_connection(NBDClientConnection* conn, NBDExportDetails* info, bool blocking, Error** errp);
/// Makes a waiting nbd_co_establish_connection() return at once.
void nbd_co_cancel_establish(NBDClientConnection* conn);

}  // namespace zova
