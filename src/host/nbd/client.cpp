// The client side of NBD: the handshake up to the transmission phase, export listing, the request and
// reply headers of the transmission phase, and handing a connection to the host kernel's NBD device.

#include <sys/ioctl.h>

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "host/crypto/tls_session.h"
#include "host/io/channel_socket.h"
#include "host/io/channel_tls.h"
#include "host/nbd/nbd.h"

namespace zova {
namespace {

// Takes an NBD connection from the server's first bytes to a usable export, then either exchanges
// request and reply headers on it or hands its socket to the kernel driver. A greeting step sorts
// servers into four levels, and the level decides which options the later steps may send and
// whether they fall back to older exchanges. Options run one at a time over one byte stream: each
// reply has to be read to its last byte before the next option is sent, or the next header is read
// from the middle of old data. Settings asked for and results gained share one export description,
// which the steps fill in place. With TLS, a new channel replaces the plain one partway through
// the greeting, and everything after that goes through it.
ZOVA_TRACE_EVENT(nbd_send_option_request, "Sending option request %u (%s), len %u");
ZOVA_TRACE_EVENT(nbd_receive_option_reply, "Received option reply %u (%s), type %u (%s), len %u");
ZOVA_TRACE_EVENT(nbd_server_error_msg, "server reported error 0x%x (%s) with additional message: %s");
ZOVA_TRACE_EVENT(nbd_reply_err_ignored, "server failed request %u (%s) with error 0x%x (%s), attempting fallback");
ZOVA_TRACE_EVENT(nbd_receive_list, "export list includes '%s', description '%s'");
ZOVA_TRACE_EVENT(nbd_opt_info_go_start, "Attempting %s for export '%s'");
ZOVA_TRACE_EVENT(nbd_opt_info_go_success, "Export is ready after %s request");
ZOVA_TRACE_EVENT(nbd_opt_info_unknown, "Ignoring unknown info %d (%s)");
ZOVA_TRACE_EVENT(nbd_opt_info_block_size, "Block sizes are 0x%x, 0x%x, 0x%x");
ZOVA_TRACE_EVENT(nbd_receive_query_exports_start, "Querying export list for '%s'");
ZOVA_TRACE_EVENT(nbd_receive_query_exports_success, "Found desired export name '%s'");
ZOVA_TRACE_EVENT(nbd_receive_starttls_new_client, "Setting up TLS");
ZOVA_TRACE_EVENT(nbd_receive_starttls_tls_handshake, "Starting TLS handshake");
ZOVA_TRACE_EVENT(nbd_opt_meta_request, "Requesting %s %s for export %s");
ZOVA_TRACE_EVENT(nbd_opt_meta_reply, "Received %s mapping of %s to id %u");
ZOVA_TRACE_EVENT(nbd_start_negotiate, "Receiving negotiation tlscreds=%p hostname=%s");
ZOVA_TRACE_EVENT(nbd_receive_negotiate_magic, "Magic is 0x%lx");
ZOVA_TRACE_EVENT(nbd_receive_negotiate_server_flags, "Global flags are 0x%x");
ZOVA_TRACE_EVENT(nbd_receive_negotiate_name, "Requesting NBD export '%s'");
ZOVA_TRACE_EVENT(nbd_receive_negotiate_size_flags, "Size is %lu, export flags 0x%x");
ZOVA_TRACE_EVENT(nbd_init_set_socket, "Setting NBD socket");
ZOVA_TRACE_EVENT(nbd_init_set_block_size, "Setting block size to %lu");
ZOVA_TRACE_EVENT(nbd_init_set_size, "Setting size to %lu block(s)");
ZOVA_TRACE_EVENT(nbd_init_trailing_bytes, "Ignoring trailing %d bytes of export");
ZOVA_TRACE_EVENT(nbd_init_set_readonly, "Setting readonly attribute");
ZOVA_TRACE_EVENT(nbd_init_finish, "Negotiation ended");
ZOVA_TRACE_EVENT(nbd_client_loop, "Doing NBD loop");
ZOVA_TRACE_EVENT(nbd_client_loop_ret, "NBD loop returned %d: %s");
ZOVA_TRACE_EVENT(nbd_client_clear_queue, "Clearing NBD queue");
ZOVA_TRACE_EVENT(nbd_client_clear_socket, "Clearing NBD socket");
ZOVA_TRACE_EVENT(
    nbd_send_request,
    "Sending request to server: { .from = %lu, .len = %u, .handle = %lu, .flags = 0x%x, .type = %u (%s) }");
ZOVA_TRACE_EVENT(nbd_receive_simple_reply, "Got simple reply: { .error = %u (%s), handle = %lu }");
ZOVA_TRACE_EVENT(nbd_receive_structured_reply_chunk,
                 "Got structured reply chunk: { flags = 0x%x, type = %d (%s), handle = %lu, length = %u }");

// Folds every read failure into -EIO and puts `desc` in front of the message, so callers name the
// field and add no text of their own.
int nbd_read(ZIOChannel* ioc, void* buffer, size_t size, const char* desc, Error** errp) {
    ErrorGuard guard(errp);
    if (zio_channel_read_all(ioc, buffer, size, errp) < 0) {
        error_prefix(errp, "Failed to read %s: ", desc);
        return -EIO;
    }
    return 0;
}

template <class T>
int nbd_read_be(ZIOChannel* ioc, T* value, const char* desc, Error** errp) {
    // The value passes through a big-endian temporary, so `*value` gets host order and stays as it
    // was when the read fails.
    OrderedInt<T, std::endian::big> wire;
    if (nbd_read(ioc, &wire, sizeof wire, desc, errp) < 0) {
        return -EIO;
    }
    *value = wire;
    return 0;
}

/// Sends an option with its data; `len` -1 stands for the length of the string `data`.
int nbd_send_option_request(ZIOChannel* ioc, uint32_t opt, int32_t len, const char* data, Error** errp) {
    ErrorGuard guard(errp);
    // The -1 form needs a zero-terminated string. Payloads built in this client hold binary length
    // fields with zero bytes, which would cut `strlen` short, so they pass their size explicitly.
    if (len == -1) {
        len = static_cast<int32_t>(strlen(data));
    }
    trace_nbd_send_option_request(opt, nbd_opt_name(opt), static_cast<uint32_t>(len));
    // Header and data go out as two writes. If the second one fails, the server is left waiting
    // for `length` bytes, so the connection cannot be used for another option.
    const NBDOption req{.magic = NBD_OPTS_MAGIC, .option = opt, .length = static_cast<uint32_t>(len)};
    if (zio_channel_write_all(ioc, &req, sizeof req, errp) < 0) {
        error_prefix(errp, "Failed to send option request header: ");
        return -1;
    }
    // With `len` 0 the data pointer is not touched, which is why options without a payload can
    // pass a null pointer.
    if (len && zio_channel_write_all(ioc, data, static_cast<size_t>(len), errp) < 0) {
        error_prefix(errp, "Failed to send option request data: ");
        return -1;
    }
    return 0;
}

/// Ends the haggling without waiting for the server's answer.
void nbd_send_abort_option(ZIOChannel* ioc) { nbd_send_option_request(ioc, NBD_OPT_ABORT, 0, nullptr, nullptr); }

// Host-order copy of a reply header. `length` counts payload bytes that are still unread on the
// channel when this is filled in, and whoever handles the reply has to consume them.
struct NBDOptionReplyHeader {
    uint64_t magic = 0;
    uint32_t option = 0;
    uint32_t type = 0;
    uint32_t length = 0;
};

// Reads the header only and leaves the payload on the channel. Each failure path has already sent
// the abort, so callers just return -1 without sending another.
int nbd_receive_option_reply(ZIOChannel* ioc, uint32_t opt, NBDOptionReplyHeader* reply, Error** errp) {
    NBDOptionReply wire;
    if (nbd_read(ioc, &wire, sizeof wire, "option reply", errp) < 0) {
        nbd_send_abort_option(ioc);
        return -1;
    }
    reply->magic = wire.magic;
    reply->option = wire.option;
    reply->type = wire.type;
    reply->length = wire.length;
    trace_nbd_receive_option_reply(reply->option, nbd_opt_name(reply->option), reply->type, nbd_rep_name(reply->type),
                                   reply->length);
    if (reply->magic != NBD_REP_MAGIC) {
        error_set_msg(errp, "Unexpected option reply magic");
        nbd_send_abort_option(ioc);
        return -1;
    }
    // The server repeats the option number it is answering. As one option is in progress at a
    // time, a different number means both sides have lost step and nothing further can be
    // interpreted.
    if (reply->option != opt) {
        error_set_msg(errp, "Unexpected option type %u (%s), expected %u (%s)", reply->option,
                      nbd_opt_name(reply->option), opt, nbd_opt_name(opt));
        nbd_send_abort_option(ioc);
        return -1;
    }
    return 0;
}

/// 1 for a reply that is no error, 0 for an error to fall back from, -1 for a fatal one.
int nbd_handle_reply_err(ZIOChannel* ioc, const NBDOptionReplyHeader* reply, bool strict, Error** errp) {
    ErrorGuard guard(errp);
    // The payload of a non-error reply stays unread for the caller, while the payload of an error
    // is consumed below.
    if (!(reply->type & NBD_REP_ERR_BIT)) {
        return 1;
    }
    std::string msg;
    // The message is read even if the error will be ignored. After a return of 0 the caller goes
    // on to another option, whose reply header must be the next thing on the channel.
    if (reply->length) {
        // The length comes from the peer, so it is bounded before it sizes the buffer.
        if (reply->length > NBD_MAX_BUFFER_SIZE) {
            error_set_msg(errp, "server error %u (%s) message is too long", reply->type, nbd_rep_name(reply->type));
            nbd_send_abort_option(ioc);
            return -1;
        }
        msg.resize(reply->length);
        if (zio_channel_read_all(ioc, msg.data(), msg.size(), errp) < 0) {
            error_prefix(errp, "Failed to read option error %u (%s) message: ", reply->type, nbd_rep_name(reply->type));
            nbd_send_abort_option(ioc);
            return -1;
        }
        trace_nbd_server_error_msg(reply->type, nbd_rep_name(reply->type), msg);
    }
    // An unsupported option gives 0 even when `strict` is set; without `strict` every error does.
    // No error is set and no abort is sent here, so a caller that cannot fall back has to do both
    // itself.
    if (reply->type == NBD_REP_ERR_UNSUP || !strict) {
        trace_nbd_reply_err_ignored(reply->option, nbd_opt_name(reply->option), reply->type, nbd_rep_name(reply->type));
        return 0;
    }
    const uint32_t opt = reply->option;
    const char* name = nbd_opt_name(opt);
    switch (reply->type) {
    case NBD_REP_ERR_POLICY: error_set_msg(errp, "Denied by server for option %u (%s)", opt, name); break;
    case NBD_REP_ERR_INVALID: error_set_msg(errp, "Invalid parameters for option %u (%s)", opt, name); break;
    case NBD_REP_ERR_PLATFORM: error_set_msg(errp, "Server lacks support for option %u (%s)", opt, name); break;
    case NBD_REP_ERR_TLS_REQD:
        error_set_msg(errp, "TLS negotiation required before option %u (%s)", opt, name);
        error_append_hint(errp, "Did you forget a valid tls-creds?\n");
        break;
    case NBD_REP_ERR_UNKNOWN: error_set_msg(errp, "Requested export not available"); break;
    case NBD_REP_ERR_SHUTDOWN: error_set_msg(errp, "Server shutting down before option %u (%s)", opt, name); break;
    case NBD_REP_ERR_BLOCK_SIZE_REQD:
        error_set_msg(errp, "Server requires INFO_BLOCK_SIZE for option %u (%s)", opt, name);
        break;
    default: error_set_msg(errp, "Unknown error code when asking for option %u (%s)", opt, name); break;
    }
    // The server's own text is attached as a hint, after the switch has set the error that the
    // hint belongs to.
    if (!msg.empty()) {
        error_append_hint(errp, "server reported: %s\n", msg.c_str());
    }
    nbd_send_abort_option(ioc);
    return -1;
}

/// 1 when the server acknowledged, 0 when it refused in a way to fall back from, -1 on failure.
int nbd_request_simple_option(ZIOChannel* ioc, uint32_t opt, bool strict, Error** errp) {
    NBDOptionReplyHeader reply;
    if (nbd_send_option_request(ioc, opt, 0, nullptr, errp) < 0 ||
        nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
        return -1;
    }
    // Both early results can be passed on as they are: 0 means the error payload has been drained,
    // and -1 means the error is set.
    const int error = nbd_handle_reply_err(ioc, &reply, strict, errp);
    if (error <= 0) {
        return error;
    }
    if (reply.type != NBD_REP_ACK) {
        error_set_msg(errp, "Server answered option %d (%s) with unexpected reply %u (%s)", opt, nbd_opt_name(opt),
                      reply.type, nbd_rep_name(reply.type));
        nbd_send_abort_option(ioc);
        return -1;
    }
    // An acknowledgement carries no data. Extra bytes left here would be taken for the header of
    // the next reply.
    if (reply.length != 0) {
        error_set_msg(errp, "Option %d ('%s') response length is %u (it should be zero)", opt, nbd_opt_name(opt),
                      reply.length);
        nbd_send_abort_option(ioc);
        return -1;
    }
    return 1;
}

// Returns a new TLS channel whose reference belongs to the caller, or null with an error set.
// Every later byte must go through that channel, not through `ioc`.
ZIOChannel* nbd_receive_starttls(ZIOChannel* ioc, ZCryptoTLSCreds* tlscreds, const char* hostname, Error** errp) {
    const int ret = nbd_request_simple_option(ioc, NBD_OPT_STARTTLS, true, errp);
    if (ret <= 0) {
        // As the request is strict, 0 can only mean that the server does not know the option. That
        // case arrives with no error set and no abort sent, unlike -1, so both are done here.
        if (ret == 0) {
            error_set_msg(errp, "Server don't support STARTTLS option");
            nbd_send_abort_option(ioc);
        }
        return nullptr;
    }
    trace_nbd_receive_starttls_new_client();
    ZIOChannelTLS* tioc = zio_channel_tls_new_client(ioc, tlscreds, hostname, errp);
    // Once the server has acknowledged, it expects a TLS handshake as the next bytes. The failure
    // paths from here on therefore send no abort in plain text.
    if (!tioc) {
        return nullptr;
    }
    zio_channel_set_name(tioc, "nbd-client-tls");
    trace_nbd_receive_starttls_tls_handshake();
    if (!nbd_tls_handshake_wait(tioc, errp)) {
        // The new channel has not been handed to anyone yet, so its reference is dropped here.
        object_unref(tioc);
        return nullptr;
    }
    return tioc;
}

/// The greeting and the first options: 0 old style, 1 plain newstyle, 2 fixed newstyle, 3 with structured
/// replies, or -EINVAL.
int nbd_start_negotiate(AioContext* ctx, ZIOChannel* ioc, ZCryptoTLSCreds* tlscreds, const char* hostname,
                        ZIOChannel** outioc, bool structured_reply, bool* zeroes, Error** errp) {
    trace_nbd_start_negotiate(tlscreds, hostname ? hostname : "<null>");
    // The reserved zero block is assumed until the server offers to leave it out, which also
    // covers old-style servers that send no global flags.
    if (zeroes) {
        *zeroes = true;
    }
    if (outioc) {
        *outioc = nullptr;
    }
    if (tlscreds && !outioc) {
        error_set_msg(errp, "Output I/O channel required for TLS");
        return -EINVAL;
    }
    uint64_t magic = 0;
    if (nbd_read_be(ioc, &magic, "initial magic", errp) < 0) {
        return -EINVAL;
    }
    trace_nbd_receive_negotiate_magic(magic);
    if (magic != NBD_INIT_MAGIC) {
        error_set_msg(errp, "Bad initial magic received: 0x%lx", magic);
        return -EINVAL;
    }
    // The second magic tells the two handshake styles apart: one announces option haggling, the
    // other an old-style server that goes straight to the export's size.
    if (nbd_read_be(ioc, &magic, "server magic", errp) < 0) {
        return -EINVAL;
    }
    trace_nbd_receive_negotiate_magic(magic);

    if (magic == NBD_OPTS_MAGIC) {
        uint16_t global_flags = 0;
        if (nbd_read_be(ioc, &global_flags, "server flags", errp) < 0) {
            return -EINVAL;
        }
        trace_nbd_receive_negotiate_server_flags(global_flags);
        // Flags are sent back only for features the server has offered, starting from none. If it
        // offers just the no-zeroes flag, then only the matching client bit is set.
        uint32_t clientflags = 0;
        bool fixed_newstyle = false;
        if (global_flags & NBD_FLAG_FIXED_NEWSTYLE) {
            fixed_newstyle = true;
            clientflags |= NBD_FLAG_C_FIXED_NEWSTYLE;
        }
        if (global_flags & NBD_FLAG_NO_ZEROES) {
            // The caller's expectation changes together with the flag sent to the server. If the
            // two disagreed, the caller would either skip real data or leave the zero block in
            // front of the first reply.
            if (zeroes) {
                *zeroes = false;
            }
            clientflags |= NBD_FLAG_C_NO_ZEROES;
        }
        // The server waits for this field before it accepts options, so it goes out even when no
        // bit is set.
        const be32 wire_flags = clientflags;
        ErrorGuard guard(errp);
        if (zio_channel_write_all(ioc, &wire_flags, sizeof wire_flags, errp) < 0) {
            error_prefix(errp, "Failed to send clientflags field: ");
            return -EINVAL;
        }
        if (tlscreds) {
            // STARTTLS depends on structured option replies, which only a fixed newstyle server
            // gives. With credentials supplied, falling back to plain text is not an option, so
            // this is an error.
            if (!fixed_newstyle) {
                error_set_msg(errp, "Server does not support STARTTLS");
                return -EINVAL;
            }
            *outioc = nbd_receive_starttls(ioc, tlscreds, hostname, errp);
            if (!*outioc) {
                return -EINVAL;
            }
            // Switching here makes the structured reply request below travel encrypted.
            ioc = *outioc;
            // The new channel is put into non-blocking mode and tied to the context here. Without
            // a context, as in export listing, this step is skipped.
            if (ctx) {
                zio_channel_set_blocking(ioc, false, nullptr);
                zio_channel_attach_aio_context(ioc, ctx);
            }
        }
        if (fixed_newstyle) {
            // The helper's result is added to the level: 2 + 1 = 3 when structured replies were
            // granted, 2 + 0 = 2 when they were refused. The request is not strict, so a refusal
            // for any reason costs the feature and not the connection.
            int result = 2;
            if (structured_reply) {
                const int ret = nbd_request_simple_option(ioc, NBD_OPT_STRUCTURED_REPLY, false, errp);
                if (ret < 0) {
                    return -EINVAL;
                }
                result += ret;
            }
            return result;
        }
        // A plain newstyle server does not promise replies to options, so the caller can go no
        // further than naming the export.
        return 1;
    }
    if (magic == NBD_CLIENT_MAGIC) {
        // An old-style server has no option phase, and so no point at which TLS could start.
        if (tlscreds) {
            error_set_msg(errp, "Server does not support STARTTLS");
            return -EINVAL;
        }
        return 0;
    }
    error_set_msg(errp, "Bad server magic received: 0x%lx", magic);
    return -EINVAL;
}

// Builds the name length, the name, the number of queries, then each query with its length. For
// the name "disk" and the query "abc" that is 4 + 4 + 4 + 4 + 3 = 19 bytes; with a null query it
// is 12. It only sends, and the caller must then read replies until the list ends.
int nbd_send_meta_query(ZIOChannel* ioc, uint32_t opt, const std::string& export_name, const char* query,
                        Error** errp) {
    // The lengths are asserted and not reported, so a caller has to check names that come from
    // outside beforehand.
    assert(export_name.size() <= NBD_MAX_STRING_SIZE);
    std::string payload;
    auto put32 = [&](uint32_t value) {
        const be32 wire = value;
        payload.append(reinterpret_cast<const char*>(&wire), sizeof wire);
    };
    put32(static_cast<uint32_t>(export_name.size()));
    payload += export_name;
    put32(query ? 1 : 0);
    if (query) {
        const size_t len = strlen(query);
        assert(len <= NBD_MAX_STRING_SIZE);
        put32(static_cast<uint32_t>(len));
        payload += query;
    } else {
        // Zero queries ask for all contexts, which makes sense when listing but not when selecting
        // one.
        assert(opt == NBD_OPT_LIST_META_CONTEXT);
    }
    trace_nbd_opt_meta_request(nbd_opt_name(opt), query ? query : "(all)", export_name);
    return nbd_send_option_request(ioc, opt, static_cast<int32_t>(payload.size()), payload.data(), errp);
}

/// 1 with a context, 0 at the end of the list (or an error to ignore), -1 on failure.
int nbd_receive_one_meta_context(ZIOChannel* ioc, uint32_t opt, std::string* name, uint32_t* id, Error** errp) {
    NBDOptionReplyHeader reply;
    if (nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
        return -1;
    }
    // Not strict, so any error reply ends the list quietly. Contexts are an extra, and the export
    // can be used without them.
    const int ret = nbd_handle_reply_err(ioc, &reply, false, errp);
    if (ret <= 0) {
        return ret;
    }
    if (reply.type == NBD_REP_ACK) {
        if (reply.length != 0) {
            error_set_msg(errp, "Unexpected length to ACK response");
            nbd_send_abort_option(ioc);
            return -1;
        }
        return 0;
    }
    if (reply.type != NBD_REP_META_CONTEXT) {
        error_set_msg(errp, "Unexpected reply type %u (%s), expected %u (%s)", reply.type, nbd_rep_name(reply.type),
                      NBD_REP_META_CONTEXT, nbd_rep_name(NBD_REP_META_CONTEXT));
        nbd_send_abort_option(ioc);
        return -1;
    }
    // The payload is a 4-byte id followed by the name. A length of 4 would leave an empty name and
    // is refused, while 5 gives a name of one byte. The lower bound also keeps the subtraction
    // below from wrapping.
    if (reply.length <= sizeof(uint32_t) || reply.length > NBD_MAX_BUFFER_SIZE) {
        error_set_msg(errp, "Failed to negotiate meta context, server answered with unexpected length %u",
                      reply.length);
        nbd_send_abort_option(ioc);
        return -1;
    }
    uint32_t local_id = 0;
    if (nbd_read_be(ioc, &local_id, "context id", errp) < 0) {
        return -1;
    }
    std::string local_name(reply.length - sizeof(uint32_t), '\0');
    if (nbd_read(ioc, local_name.data(), local_name.size(), "context name", errp) < 0) {
        return -1;
    }
    trace_nbd_opt_meta_reply(nbd_opt_name(opt), local_name, local_id);
    // The outputs are written after the whole entry has been read, and either may be null when the
    // caller does not need it.
    if (name) {
        *name = std::move(local_name);
    }
    if (id) {
        *id = local_id;
    }
    return 1;
}

// Selects one metadata context for the export: 1 when the server granted it, 0 when it did not, -1
// on failure. It has to run before GO, because the selection applies to the export that is opened
// next under the same name.
int nbd_negotiate_simple_meta_context(ZIOChannel* ioc, NBDExportDetails* info, Error** errp) {
    // A dirty bitmap name given by the caller takes the place of the standard allocation context.
    // The pointer refers to the string inside `info`, so that string must not change during this
    // call.
    const char* context = info->x_dirty_bitmap ? info->x_dirty_bitmap->c_str() : NBD_CONTEXT_BASE_ALLOCATION;
    if (nbd_send_meta_query(ioc, NBD_OPT_SET_META_CONTEXT, info->name, context, errp) < 0) {
        return -1;
    }
    std::string name;
    int ret = nbd_receive_one_meta_context(ioc, NBD_OPT_SET_META_CONTEXT, &name, &info->context_id, errp);
    if (ret < 0) {
        return -1;
    }
    const bool received = ret == 1;
    if (received) {
        // One exact name was asked for. Accepting another would make later status data be read
        // with the wrong meaning.
        if (name != context) {
            error_set_msg(errp, "Failed to negotiate meta context '%s', server answered with different context '%s'",
                          context, name.c_str());
            nbd_send_abort_option(ioc);
            return -1;
        }
        // The grant is one reply and the end of the list is another. This second call consumes the
        // ending, which would otherwise be the first thing read after GO is sent. When the first
        // call returned 0 the list had ended already.
        ret = nbd_receive_one_meta_context(ioc, NBD_OPT_SET_META_CONTEXT, nullptr, nullptr, errp);
        if (ret < 0) {
            return -1;
        }
        if (ret > 0) {
            error_set_msg(errp, "Server answered with more than one context");
            nbd_send_abort_option(ioc);
            return -1;
        }
    }
    return received ? 1 : 0;
}

/// 1 when the export is ready (after GO, in the transmission phase), 0 when GO or INFO is not supported,
/// -1 on failure.
int nbd_opt_info_or_go(ZIOChannel* ioc, uint32_t opt, NBDExportDetails* info, Error** errp) {
    ErrorGuard guard(errp);
    assert(opt == NBD_OPT_GO || opt == NBD_OPT_INFO);
    // Zero doubles as the mark that no export information has arrived. The check at the
    // acknowledgement relies on it, as the NBD protocol has servers set at least one flag bit.
    info->flags = 0;
    trace_nbd_opt_info_go_start(nbd_opt_name(opt), info->name);
    std::string payload;
    const be32 name_len = static_cast<uint32_t>(info->name.size());
    payload.append(reinterpret_cast<const char*>(&name_len), sizeof name_len);
    payload += info->name;
    // A 16-bit count of information requests is followed by one 16-bit type for each. For the name
    // "disk" the payload is 4 + 4 + 2 = 10 bytes, or 12 when block sizes are requested.
    const be16 count = info->request_sizes ? 1 : 0;
    payload.append(reinterpret_cast<const char*>(&count), sizeof count);
    if (info->request_sizes) {
        const be16 type = NBD_INFO_BLOCK_SIZE;
        payload.append(reinterpret_cast<const char*>(&type), sizeof type);
    }
    if (nbd_send_option_request(ioc, opt, static_cast<int32_t>(payload.size()), payload.data(), errp) < 0) {
        return -1;
    }
    // The server may send several information replies, in an order of its own choosing, before the
    // acknowledgement or error that ends the exchange.
    for (;;) {
        NBDOptionReplyHeader reply;
        if (nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
            return -1;
        }
        // Strict, so 0 is left for a server that does not know the option. A missing export or a
        // denied one is fatal.
        const int error = nbd_handle_reply_err(ioc, &reply, true, errp);
        if (error <= 0) {
            return error;
        }
        // From here `len` tracks how much of this reply's payload is still unread.
        uint32_t len = reply.length;
        if (reply.type == NBD_REP_ACK) {
            // Only a GO that succeeded leaves the option phase.
            if (len) {
                error_set_msg(errp, "server sent invalid NBD_REP_ACK");
                return -1;
            }
            // An acknowledgement alone is not enough: without the export information `size` would
            // still hold whatever the caller put there.
            if (!info->flags) {
                error_set_msg(errp, "broken server omitted NBD_INFO_EXPORT");
                return -1;
            }
            trace_nbd_opt_info_go_success(nbd_opt_name(opt));
            return 1;
        }
        if (reply.type != NBD_REP_INFO) {
            error_set_msg(errp, "unexpected reply type %u (%s), expected %u (%s)", reply.type, nbd_rep_name(reply.type),
                          NBD_REP_INFO, nbd_rep_name(NBD_REP_INFO));
            nbd_send_abort_option(ioc);
            return -1;
        }
        if (len < sizeof(uint16_t)) {
            error_set_msg(errp, "NBD_REP_INFO length %u is too short", len);
            nbd_send_abort_option(ioc);
            return -1;
        }
        uint16_t type = 0;
        if (nbd_read_be(ioc, &type, "info type", errp) < 0) {
            nbd_send_abort_option(ioc);
            return -1;
        }
        len -= sizeof(uint16_t);
        auto fail = [&] {
            nbd_send_abort_option(ioc);
            return -1;
        };
        switch (type) {
        case NBD_INFO_EXPORT:
            // What follows the type has to be 8 bytes of size and 2 of flags, 10 in all. Any other
            // length would leave the stream out of step.
            if (len != sizeof(uint64_t) + sizeof(uint16_t)) {
                error_set_msg(errp, "remaining export info len %u is unexpected size", len);
                return fail();
            }
            if (nbd_read_be(ioc, &info->size, "info size", errp) < 0 ||
                nbd_read_be(ioc, &info->flags, "info flags", errp) < 0) {
                return fail();
            }
            // A minimum of 0 stands for no known block size; testing for it first also avoids a
            // division by zero.
            if (info->min_block && (info->size % info->min_block) != 0) {
                error_set_msg(errp, "export size %lu is not multiple of minimum block size %u", info->size,
                              info->min_block);
                return fail();
            }
            trace_nbd_receive_negotiate_size_flags(info->size, info->flags);
            break;
        case NBD_INFO_BLOCK_SIZE:
            if (len != 3 * sizeof(uint32_t)) {
                error_set_msg(errp, "remaining export info len %u is unexpected size", len);
                return fail();
            }
            if (nbd_read_be(ioc, &info->min_block, "info minimum block size", errp) < 0) {
                return fail();
            }
            // This refuses 0 as well, since 0 has no bit set. A value such as 512 passes, and 768
            // does not.
            if (!std::has_single_bit(info->min_block)) {
                error_set_msg(errp, "server minimum block size %u is not a power of two", info->min_block);
                return fail();
            }
            if (nbd_read_be(ioc, &info->pref_block, "info preferred block size", errp) < 0) {
                return fail();
            }
            // With a minimum of 4096, a preferred size of 512 is refused although it is a power of
            // two.
            if (!std::has_single_bit(info->pref_block) || info->pref_block < info->min_block) {
                error_set_msg(errp, "server preferred block size %u is not valid", info->pref_block);
                return fail();
            }
            if (nbd_read_be(ioc, &info->max_block, "info maximum block size", errp) < 0) {
                return fail();
            }
            // The maximum is compared with the minimum only and need not be a power of two, so
            // 0xffffffff is accepted.
            if (info->max_block < info->min_block) {
                error_set_msg(errp, "server maximum block size %u is not valid", info->max_block);
                return fail();
            }
            trace_nbd_opt_info_block_size(info->min_block, info->pref_block, info->max_block);
            break;
        default:
            trace_nbd_opt_info_unknown(type, nbd_info_name(type));
            // Unknown types are allowed, but their payload has to be skipped. For a reply of
            // length 10, 2 bytes were read as the type and the other 8 are dropped here.
            if (nbd_skip_input(ioc, len, errp) < 0) {
                error_prefix(errp, "Failed to read info payload: ");
                return fail();
            }
            break;
        }
    }
}

/// 1 with one export, 0 at the end of the list, -1 on failure.
int nbd_receive_list(ZIOChannel* ioc, std::string* name, std::optional<std::string>* description, Error** errp) {
    NBDOptionReplyHeader reply;
    if (nbd_receive_option_reply(ioc, NBD_OPT_LIST, &reply, errp) < 0) {
        return -1;
    }
    // A server that does not support listing also gives 0, so callers cannot tell it from one
    // whose list has simply ended.
    const int error = nbd_handle_reply_err(ioc, &reply, true, errp);
    if (error <= 0) {
        return error;
    }
    auto fail = [&] {
        nbd_send_abort_option(ioc);
        return -1;
    };
    if (reply.type == NBD_REP_ACK) {
        if (reply.length != 0) {
            error_set_msg(errp, "length too long for option end");
            return fail();
        }
        return 0;
    }
    if (reply.type != NBD_REP_SERVER) {
        error_set_msg(errp, "Unexpected reply type %u (%s), expected %u (%s)", reply.type, nbd_rep_name(reply.type),
                      NBD_REP_SERVER, nbd_rep_name(NBD_REP_SERVER));
        return fail();
    }
    // The payload is a 4-byte name length, the name, and a description that fills the rest. With a
    // length of 20 and a name of 5 bytes, 16 remain after the first field and 11 are description.
    uint32_t len = reply.length;
    if (len < sizeof(uint32_t) || len > NBD_MAX_BUFFER_SIZE) {
        error_set_msg(errp, "incorrect option length %u", len);
        return fail();
    }
    uint32_t namelen = 0;
    if (nbd_read_be(ioc, &namelen, "option name length", errp) < 0) {
        return fail();
    }
    len -= sizeof(uint32_t);
    // Checking the name against the remaining bytes keeps the later `len -= namelen` from wrapping
    // around to a huge description length.
    if (len < namelen || namelen > NBD_MAX_STRING_SIZE) {
        error_set_msg(errp, "incorrect name length in server's list response");
        return fail();
    }
    std::string local_name(namelen, '\0');
    if (nbd_read(ioc, local_name.data(), namelen, "export name", errp) < 0) {
        return fail();
    }
    len -= namelen;
    std::string local_desc;
    if (len) {
        if (len > NBD_MAX_STRING_SIZE) {
            error_set_msg(errp, "incorrect description length in server's list response");
            return fail();
        }
        local_desc.resize(len);
        if (nbd_read(ioc, local_desc.data(), len, "export description", errp) < 0) {
            return fail();
        }
    }
    trace_nbd_receive_list(local_name, local_desc);
    *name = std::move(local_name);
    // A missing description and an empty one look the same on the wire, and both become an empty
    // optional.
    if (description) {
        *description = local_desc.empty() ? std::nullopt : std::optional<std::string>(std::move(local_desc));
    }
    return 1;
}

// Checks that the export exists before the client commits to EXPORT_NAME, which has no way to
// report an error. Returns 0 to go ahead and -1 when the name is missing or the exchange failed.
int nbd_receive_query_exports(ZIOChannel* ioc, const std::string& wanted, Error** errp) {
    trace_nbd_receive_query_exports_start(wanted);
    if (nbd_send_option_request(ioc, NBD_OPT_LIST, 0, nullptr, errp) < 0) {
        return -1;
    }
    bool list_empty = true;
    bool found_export = false;
    for (;;) {
        std::string name;
        const int ret = nbd_receive_list(ioc, &name, nullptr, errp);
        if (ret < 0) {
            return -1;
        }
        if (ret == 0) {
            // An empty list means the server cannot list; trust it to have the export.
            if (list_empty) {
                return 0;
            }
            break;
        }
        list_empty = false;
        // The loop goes on after a match. The remaining entries and the final acknowledgement must
        // be read before another option can be sent.
        if (name == wanted) {
            found_export = true;
        }
    }
    if (!found_export) {
        error_set_msg(errp, "No export with name '%s' available", wanted.c_str());
        nbd_send_abort_option(ioc);
        return -1;
    }
    trace_nbd_receive_query_exports_success(wanted);
    return 0;
}

// Reads the 8-byte size and 4-byte flags that an old-style server sends unasked. The reserved
// block after them is left to the caller.
int nbd_negotiate_finish_oldstyle(ZIOChannel* ioc, NBDExportDetails* info, Error** errp) {
    uint32_t oldflags = 0;
    if (nbd_read_be(ioc, &info->size, "export length", errp) < 0 ||
        nbd_read_be(ioc, &oldflags, "export flags", errp) < 0) {
        return -EINVAL;
    }
    // The flags field is 32 bits wide here but 16 bits in `info`. A value of 0x10003 is refused,
    // while 0x0003 passes and loses nothing in the cast.
    if (oldflags & ~0xffffu) {
        error_set_msg(errp, "Unexpected export flags %0xx", oldflags);
        return -EINVAL;
    }
    info->flags = static_cast<uint16_t>(oldflags);
    return 0;
}

/// Adds every context that the server lists for the export.
int nbd_receive_context_list(ZIOChannel* ioc, NBDExportDetails* info, Error** errp) {
    // The first pass asks for everything, the second for this program's own namespace. Names are
    // appended to what `context_names` already holds.
    const char* query = nullptr;
    for (int pass = 0; pass < 2; pass++) {
        if (nbd_send_meta_query(ioc, NBD_OPT_LIST_META_CONTEXT, info->name, query, errp) < 0) {
            return -1;
        }
        bool any_own = false;
        size_t seen = 0;
        for (;;) {
            std::string context;
            const int ret = nbd_receive_one_meta_context(ioc, NBD_OPT_LIST_META_CONTEXT, &context, nullptr, errp);
            if (ret < 0) {
                return -1;
            }
            if (ret == 0) {
                break;
            }
            seen++;
            // The prefix is tested before the push, because the string is moved from there and its
            // content can no longer be relied on.
            if (context.starts_with(NBD_META_NS_OWN)) {
                any_own = true;
            }
            info->context_names.push_back(std::move(context));
        }
        // A server that lists nothing of ours without being asked may still have some.
        if (pass > 0 || !seen || any_own) {
            break;
        }
        query = NBD_META_NS_OWN;
    }
    return 0;
}

}  // namespace

// Returns 0 with `info` filled and the connection in the transmission phase, or -EINVAL.
// `structured_reply` and `base_allocation` work both ways: on entry they say what the caller
// wants, on return what the server granted.
int nbd_receive_negotiate(AioContext* ctx, ZIOChannel* ioc, ZCryptoTLSCreds* tlscreds, const char* hostname,
                          ZIOChannel** outioc, NBDExportDetails* info, Error** errp) {
    ErrorGuard guard(errp);
    assert(info->name.size() <= NBD_MAX_STRING_SIZE);
    // The wish is saved because the field is cleared below, before the options are negotiated.
    const bool base_allocation = info->base_allocation;
    trace_nbd_receive_negotiate_name(info->name);

    bool zeroes = true;
    const int result = nbd_start_negotiate(ctx, ioc, tlscreds, hostname, outioc, info->structured_reply, &zeroes, errp);
    // Both fields are cleared before the result is looked at, so a failed handshake leaves them
    // false and not at the requested values.
    info->structured_reply = false;
    info->base_allocation = false;
    if (tlscreds && *outioc) {
        ioc = *outioc;
    }

    switch (result) {
    case 3:
    case 2: {
        if (result == 3) {
            info->structured_reply = true;
            // The allocation context is requested only at level 3, because block status is
            // reported in structured replies.
            if (base_allocation) {
                const int ret = nbd_negotiate_simple_meta_context(ioc, info, errp);
                if (ret < 0) {
                    return -EINVAL;
                }
                info->base_allocation = ret == 1;
            }
        }
        const int ret = nbd_opt_info_or_go(ioc, NBD_OPT_GO, info, errp);
        if (ret < 0) {
            return -EINVAL;
        }
        // GO has already delivered size and flags through its information replies, and no reserved
        // block follows it. Returning here keeps the skip at the end from swallowing the first
        // bytes of the transmission phase.
        if (ret > 0) {
            return 0;
        }
        // GO is not supported: check the name by listing, and fall back to EXPORT_NAME.
        if (nbd_receive_query_exports(ioc, info->name, errp) < 0) {
            return -EINVAL;
        }
        [[fallthrough]];
    }
    case 1: {
        // EXPORT_NAME is answered without a reply header: the size, the flags and perhaps the
        // reserved block follow directly, and then transmission starts.
        if (nbd_send_option_request(ioc, NBD_OPT_EXPORT_NAME, static_cast<int32_t>(info->name.size()),
                                    info->name.data(), errp) < 0) {
            return -EINVAL;
        }
        if (nbd_read_be(ioc, &info->size, "export length", errp) < 0 ||
            nbd_read_be(ioc, &info->flags, "export flags", errp) < 0) {
            return -EINVAL;
        }
        break;
    }
    case 0:
        // An old-style server offers a single unnamed export, so a requested name cannot be
        // honoured.
        if (!info->name.empty()) {
            error_set_msg(errp, "Server does not support non-empty export names");
            return -EINVAL;
        }
        if (nbd_negotiate_finish_oldstyle(ioc, info, errp) < 0) {
            return -EINVAL;
        }
        break;
    default: return -EINVAL;
    }
    trace_nbd_receive_negotiate_size_flags(info->size, info->flags);
    // Reached by the old-style and EXPORT_NAME paths. The reserved block has to be removed unless
    // the greeting agreed to omit it, or the first reply's magic would be read from its zeros.
    if (zeroes && nbd_skip_input(ioc, NBD_ZERO_BLOCK_SIZE, errp) < 0) {
        error_prefix(errp, "Failed to read reserved block: ");
        return -EINVAL;
    }
    return 0;
}

// Lists the exports and uses up the connection, which is shut down and closed on success and
// failure alike. Returns the number of exports or -1, and `*info` is replaced only on success.
int nbd_receive_export_list(ZIOChannel* ioc, ZCryptoTLSCreds* tlscreds, const char* hostname,
                            std::vector<NBDExportDetails>* info, Error** errp) {
    ErrorGuard guard(errp);
    ZIOChannel* tioc = nullptr;
    std::vector<NBDExportDetails> array;
    // No place for the zero-block setting is passed, as this function does not send EXPORT_NAME
    // and so meets that block only with old-style servers.
    const int result = nbd_start_negotiate(nullptr, ioc, tlscreds, hostname, &tioc, true, nullptr, errp);
    if (tlscreds && tioc) {
        ioc = tioc;
    }
    // The work sits in a lambda so that each early return still reaches the shared close and unref
    // below.
    auto collect = [&]() -> bool {
        switch (result) {
        case 2:
        case 3:
            if (nbd_send_option_request(ioc, NBD_OPT_LIST, 0, nullptr, errp) < 0) {
                return false;
            }
            for (;;) {
                NBDExportDetails entry;
                const int rc = nbd_receive_list(ioc, &entry.name, &entry.description, errp);
                if (rc < 0) {
                    return false;
                }
                if (rc == 0) {
                    break;
                }
                entry.structured_reply = result == 3;
                array.push_back(std::move(entry));
            }
            // Details are fetched in a second loop, because the list replies must be finished
            // before an INFO option can go out.
            for (NBDExportDetails& entry : array) {
                entry.request_sizes = true;
                const int rc = nbd_opt_info_or_go(ioc, NBD_OPT_INFO, &entry, errp);
                if (rc < 0) {
                    return false;
                }
                // If the server does not know INFO for one export, it will not for the rest
                // either. The entries keep their names and descriptions, and the listing still
                // succeeds.
                if (rc == 0) {
                    break;
                }
                if (result == 3 && nbd_receive_context_list(ioc, &entry, errp) < 0) {
                    return false;
                }
            }
            // INFO, unlike GO, leaves the server in the option phase, so an abort is the proper
            // way to end.
            nbd_send_abort_option(ioc);
            return true;
        case 1: error_set_msg(errp, "Server does not support export lists"); return false;
        case 0: {
            NBDExportDetails entry;
            if (nbd_negotiate_finish_oldstyle(ioc, &entry, errp) < 0) {
                return false;
            }
            array.push_back(std::move(entry));
            // An old-style server is already in the transmission phase once the zero block is
            // past, so it is told to disconnect with a request and not an option. A failure here
            // does not matter, since the size and flags are known.
            if (nbd_skip_input(ioc, NBD_ZERO_BLOCK_SIZE, nullptr) == 0) {
                nbd_send_request(ioc, NBDRequestHeader{.type = NBD_CMD_DISC});
            }
            return true;
        }
        // The greeting failed and has already set the error.
        default: return false;
        }
    };
    int ret = -1;
    if (collect()) {
        // The count is taken before the vector is moved out.
        ret = static_cast<int>(array.size());
        *info = std::move(array);
    }
    zio_channel_shutdown(ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    zio_channel_close(ioc, nullptr);
    // Only the TLS channel was created here. The reference to the channel passed in stays with the
    // caller.
    if (tioc) {
        object_unref(tioc);
    }
    return ret;
}

// Sends just the request header, and the data of a write is not part of it. The server repeats
// `handle` in its reply, which lets the caller match replies to requests. Returns 0, or -EIO
// without further detail.
int nbd_send_request(ZIOChannel* ioc, const NBDRequestHeader& request) {
    trace_nbd_send_request(request.from, request.len, request.handle, request.flags, request.type,
                           nbd_cmd_name(request.type));
    const NBDRequestWire wire{.magic = NBD_REQUEST_MAGIC,
                              .flags = request.flags,
                              .type = request.type,
                              .handle = request.handle,
                              .from = request.from,
                              .len = request.len};
    return zio_channel_write_all(ioc, &wire, sizeof wire, nullptr) < 0 ? -EIO : 0;
}

namespace {

/// Reads a whole field in a coroutine, yielding while nothing is there: 1, 0 on a clean end before the
/// first byte, -EIO otherwise.
int nbd_read_eof(ZIOChannel* ioc, void* buffer, size_t size, Error** errp) {
    size_t done = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (done < size) {
        // Each turn asks only for what is missing, so a 4-byte field that arrives as 1 and then 3
        // bytes ends up joined in place.
        const iovec iov{bytes + done, size - done};
        const ssize_t len = zio_channel_readv(ioc, &iov, 1, errp);
        // Nothing has arrived yet, so the coroutine gives up the thread until the channel is
        // readable and then repeats the same read.
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            zio_channel_yield(ioc, G_IO_IN);
            continue;
        }
        if (len < 0) {
            return -EIO;
        }
        if (len == 0) {
            if (done == 0) {
                return 0;
            }
            error_set_msg(errp, "Unexpected end-of-file before all bytes were read");
            return -EIO;
        }
        done += static_cast<size_t>(len);
    }
    return 1;
}

}  // namespace

// Returns 1 with a header, 0 when the server closed between replies, or a negative errno. It must
// run in a coroutine in the transmission phase. Data after the header stays on the channel for the
// caller.
int nbd_receive_reply(BlockNode*, ZIOChannel* ioc, NBDReplyHeader* reply, Error** errp) {
    ErrorGuard guard(errp);
    be32 magic;
    // An end of stream is acceptable only before the first byte of the magic. After that the reply
    // has begun, and the plain reads below treat an end as an error.
    const int ret = nbd_read_eof(ioc, &magic, sizeof magic, errp);
    if (ret <= 0) {
        return ret;
    }
    *reply = NBDReplyHeader{};
    reply->magic = magic;
    if (reply->magic == NBD_SIMPLE_REPLY_MAGIC) {
        struct {
            be32 error;
            be64 handle;
        } rest;
        // 4 + 8 bytes match the wire only without padding; a naturally aligned 64-bit handle would
        // push the size to 16 and shift the fields.
        static_assert(sizeof rest == 12);
        if (nbd_read(ioc, &rest, sizeof rest, "reply", errp) < 0) {
            return -EIO;
        }
        reply->error = rest.error;
        reply->handle = rest.handle;
        trace_nbd_receive_simple_reply(reply->error, nbd_err_name(reply->error), reply->handle);
        return 1;
    }
    if (reply->magic == NBD_STRUCTURED_REPLY_MAGIC) {
        struct {
            be16 flags;
            be16 type;
            be64 handle;
            be32 length;
        } rest;
        // 2 + 2 + 8 + 4 bytes, again with no room for padding. The magic has been read separately,
        // so it is not counted.
        static_assert(sizeof rest == 16);
        if (nbd_read(ioc, &rest, sizeof rest, "structured chunk", errp) < 0) {
            return -EIO;
        }
        reply->flags = rest.flags;
        reply->type = rest.type;
        reply->handle = rest.handle;
        // The chunk's payload is this many bytes and is still unread; it has to be consumed before
        // this function is called again.
        reply->length = rest.length;
        trace_nbd_receive_structured_reply_chunk(reply->flags, reply->type, nbd_reply_type_name(reply->type),
                                                 reply->handle, reply->length);
        return 1;
    }
    // Replies carry no other marker to search for, so after a wrong magic there is no way to find
    // the next header.
    error_set_msg(errp, "invalid magic (got 0x%x)", reply->magic);
    return -EINVAL;
}

// The host kernel's NBD device.

namespace {

// Request numbers of the Linux NBD driver, with 0xab as the type byte and the command in the low
// byte. The last one belongs to the general block layer.
constexpr unsigned long NBD_SET_SOCK = 0xab00;
constexpr unsigned long NBD_SET_BLKSIZE = 0xab01;
constexpr unsigned long NBD_DO_IT = 0xab03;
constexpr unsigned long NBD_CLEAR_SOCK = 0xab04;
constexpr unsigned long NBD_CLEAR_QUE = 0xab05;
constexpr unsigned long NBD_SET_SIZE_BLOCKS = 0xab07;
constexpr unsigned long NBD_DISCONNECT = 0xab08;
constexpr unsigned long NBD_SET_FLAGS = 0xab0a;
constexpr unsigned long BLOCK_RO_SET = 0x125d;  // BLKROSET

}  // namespace

// Prepares the device `fd` for `nbd_kernel_run`. The kernel takes over the raw socket, so `sioc`
// has to be a plain socket channel and the NBD handshake must be complete. Returns 0 or a negative
// errno.
int nbd_init(int fd, ZIOChannel* sioc, const NBDExportDetails& info, Error** errp) {
    // The kernel learns no block size beyond the sector size.
    assert(!info.request_sizes);
    // A minimum block size that is 0 or below 512 becomes 512. For an export of 1048700 bytes that
    // gives 2048 sectors, and the last 124 bytes cannot be reached through the device.
    const uint64_t sector_size = std::max<uint32_t>(512, info.min_block);
    const uint64_t sectors = info.size / sector_size;
    trace_nbd_init_set_socket();
    if (ioctl(fd, NBD_SET_SOCK, static_cast<unsigned long>(ZIO_CHANNEL_SOCKET(sioc)->fd)) < 0) {
        // The number is saved first, since building the error message may change `errno`. The
        // other failure paths do the same.
        const int serrno = errno;
        error_set_msg(errp, "Failed to set NBD socket");
        return -serrno;
    }
    trace_nbd_init_set_block_size(sector_size);
    if (ioctl(fd, NBD_SET_BLKSIZE, static_cast<unsigned long>(sector_size)) < 0) {
        const int serrno = errno;
        error_set_msg(errp, "Failed setting NBD block size");
        return -serrno;
    }
    trace_nbd_init_set_size(sectors);
    if (info.size % sector_size) {
        trace_nbd_init_trailing_bytes(static_cast<int>(info.size % sector_size));
    }
    if (ioctl(fd, NBD_SET_SIZE_BLOCKS, static_cast<unsigned long>(sectors)) < 0) {
        const int serrno = errno;
        error_set_msg(errp, "Failed setting size (in blocks)");
        return -serrno;
    }
    if (ioctl(fd, NBD_SET_FLAGS, static_cast<unsigned long>(info.flags)) < 0) {
        // ENOTTY means that this kernel does not know the flags request. The read-only state can
        // still be set through the block layer, while the other flags are not passed on.
        if (errno == ENOTTY) {
            const int read_only = (info.flags & NBD_FLAG_READ_ONLY) != 0;
            trace_nbd_init_set_readonly();
            // This request takes a pointer to an int, unlike the NBD ones above, which take their
            // argument by value.
            if (ioctl(fd, BLOCK_RO_SET, &read_only) < 0) {
                const int serrno = errno;
                error_set_msg(errp, "Failed setting read-only attribute");
                return -serrno;
            }
        } else {
            const int serrno = errno;
            error_set_msg(errp, "Failed setting flags");
            return -serrno;
        }
    }
    trace_nbd_init_finish();
    return 0;
}

// Blocks inside the kernel driver for as long as the device is connected, so it needs a thread or
// process of its own. Returns 0 after an orderly end, or -1 with `errno` telling the reason.
int nbd_kernel_run(int fd) {
    trace_nbd_client_loop();
    int ret = ioctl(fd, NBD_DO_IT);
    if (ret < 0 && errno == EPIPE) {
        // NBD_DO_IT ends with EPIPE on an orderly disconnect.
        ret = 0;
    }
    // The clean-up requests below may overwrite `errno`, so the loop's value is kept here and put
    // back before returning.
    const int serrno = errno;
    trace_nbd_client_loop_ret(ret, strerror(serrno));
    trace_nbd_client_clear_queue();
    // The queue and socket are cleared however the loop ended, so that the device does not hold on
    // to this connection.
    ioctl(fd, NBD_CLEAR_QUE);
    trace_nbd_client_clear_socket();
    ioctl(fd, NBD_CLEAR_SOCK);
    errno = serrno;
    return ret;
}

// Releases the device from outside the loop. The results are ignored on purpose of the return
// value, which is 0 even if the device was not connected.
int nbd_kernel_disconnect(int fd) {
    ioctl(fd, NBD_CLEAR_QUE);
    ioctl(fd, NBD_DISCONNECT);
    ioctl(fd, NBD_CLEAR_SOCK);
    return 0;
}

}  // namespace zova
