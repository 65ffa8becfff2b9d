// The NBD server's transmission phase: receiving and checking requests, serving them from the export's
// backend, and the simple and structured replies, sparse reads and block status among them.

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/io/channel.h"
#include "host/nbd/server.h"

namespace zova {
namespace {

// Reads requests from a client's channel one at a time but serves several side by side, each in
// its own coroutine running nbd_trip. nbd_client_start_receive creates that coroutine and records
// it as recv_coroutine while it reads; once the request is in, the slot is cleared and the next
// receive can start before this request reaches the backend. Replies go out as the work finishes,
// so the client matches them by handle. While quiescing is set no receive starts, and a half-read
// header or WRITE payload is parked in the client record for a later coroutine. The coroutine and
// its request each hold a client reference.
ZOVA_TRACE_EVENT(nbd_trip, "Reading request");
ZOVA_TRACE_EVENT(nbd_receive_request,
                 "Got request: { magic = 0x%x, .flags = 0x%x, .type = 0x%x, from = %lu, len = %u }");
ZOVA_TRACE_EVENT(nbd_co_receive_request_decode_type, "Decoding type: handle = %lu, type = %u (%s)");
ZOVA_TRACE_EVENT(nbd_co_receive_request_payload_received, "Payload received: handle = %lu, len = %u");
ZOVA_TRACE_EVENT(nbd_co_receive_align_compliance,
                 "client sent non-compliant unaligned %s request: from=0x%lx, len=0x%x, align=0x%x");
ZOVA_TRACE_EVENT(nbd_co_send_simple_reply, "Send simple reply: handle = %lu, error = %u (%s), len = %d");
ZOVA_TRACE_EVENT(nbd_co_send_structured_done, "Send structured reply done: handle = %lu");
ZOVA_TRACE_EVENT(nbd_co_send_structured_read, "Send structured read data reply: handle = %lu, offset = %lu, len = %zu");
ZOVA_TRACE_EVENT(nbd_co_send_structured_read_hole,
                 "Send structured read hole reply: handle = %lu, offset = %lu, len = %zu");
ZOVA_TRACE_EVENT(nbd_co_send_structured_error,
                 "Send structured error reply: handle = %lu, error = %d (%s), msg = '%s'");
ZOVA_TRACE_EVENT(
    nbd_co_send_extents,
    "Send block status reply: handle = %lu, extents = %u, context = %d (extents cover %lu bytes, last chunk = %d)");

/// A block-status reply carries at most this many extents (1 MiB of them).
constexpr size_t NBD_MAX_BLOCK_STATUS_EXTENTS = 1 * 1024 * 1024 / sizeof(NBDExtent);

// One request in flight, made by nbd_request_get and destroyed by nbd_request_release. The buffer
// goes with it, so a reply that points into `data` must have been sent before the release.
struct NBDRequestData {
    NBDClient* client = nullptr;  ///< Referenced.
    AlignedBuffer data;
    // True once nothing of the request is left unread on the channel: at once for commands without
    // a payload, after the last byte for a WRITE.
    bool complete = false;
};

// Takes a request slot and a client reference. The slot is known to be free:
// nbd_client_start_receive checked the count before it made the coroutine, and with one receive at
// a time no other request can take it in between.
NBDRequestData* nbd_request_get(NBDClient* client) {
    assert(client->nb_requests <= MAX_NBD_REQUESTS - 1);
    client->nb_requests++;
    auto* req = std::make_unique<NBDRequestData>().release();
    req->client = client;
    nbd_client_get(client);
    return req;
}

// Undoes nbd_request_get. The client reference is dropped last, because the steps before it still
// use the client.
void nbd_request_release(NBDRequestData* req) {
    NBDClient* client = req->client;
    std::unique_ptr<NBDRequestData> owner(req);
    owner.reset();
    client->nb_requests--;
    // A drain waits for the requests in flight, so the one that brings the count to zero wakes it.
    if (client->quiescing && client->nb_requests == 0) {
        aio_wait_wake_waiters();
    }
    // Receiving stalls when all slots are taken, and the slot just freed lets it go on. If a
    // receive is already pending, this does nothing.
    nbd_client_start_receive(client);
    nbd_client_put(client);
}

/// Reads the request header, going on from what an interrupted read left. 1 when it is complete, 0 on a
/// clean end before it, -EAGAIN when a drain began, -EIO on failure.
int nbd_read_header_eof(NBDClient* client, Error** errp) {
    constexpr size_t size = sizeof(NBDRequestWire);
    // A reference into the client record, so the count outlives this coroutine. If 10 bytes had
    // come when a drain began, the next call goes on at byte 10 and asks for size - 10 more.
    size_t& done = client->partial_header_len;
    while (done < size) {
        const iovec iov{client->partial_header + done, size - done};
        const ssize_t len = zio_channel_readv(client->ioc, &iov, 1, errp);
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            // Marks the one kind of wait that nbd_client_wake_for_drain may cut short. Left set,
            // it would let a drain resume the coroutine while it waits for something else.
            client->read_yielding = true;
            zio_channel_yield(client->ioc, G_IO_IN);
            client->read_yielding = false;
            if (client->quiescing) {
                // What was read so far stays in the client record for the next receive.
                return -EAGAIN;
            }
            continue;
        }
        if (len < 0) {
            return -EIO;
        }
        if (len == 0) {
            // The stream may end only between two requests. After even one byte of a header the
            // end is an error.
            if (done == 0) {
                return 0;
            }
            error_set_msg(errp, "Unexpected end-of-file before all bytes were read");
            return -EIO;
        }
        done += static_cast<size_t>(len);
    }
    // Only the count is cleared. The bytes stay in partial_header for the caller to decode, and
    // the next header overwrites them from the start.
    done = 0;
    return 1;
}

// Decodes the next header into `request`. The fields are filled in before the magic is checked, so
// after a bad magic nbd_trip still has a handle to answer to; `complete` is false at that point,
// so the connection is closed after that answer.
int nbd_receive_request(NBDClient* client, NBDRequestHeader* request, Error** errp) {
    const int ret = nbd_read_header_eof(client, errp);
    if (ret < 0) {
        return ret;
    }
    // A clean end has set no error, so this -EIO makes nbd_trip disconnect without reporting
    // anything.
    if (ret == 0) {
        return -EIO;
    }
    NBDRequestWire wire;
    memcpy(&wire, client->partial_header, sizeof wire);
    const uint32_t magic = wire.magic;
    request->flags = wire.flags;
    request->type = wire.type;
    request->handle = wire.handle;
    request->from = wire.from;
    request->len = wire.len;
    trace_nbd_receive_request(magic, request->flags, request->type, request->from, request->len);
    if (magic != NBD_REQUEST_MAGIC) {
        error_set_msg(errp, "invalid magic (got 0x%x)", magic);
        return -EINVAL;
    }
    return 0;
}

/// Reads the rest of a WRITE's data into `req`, from `done` bytes on: 0, -EAGAIN when a drain began (what came is
/// kept in the client record for the next receive), -EIO on failure.
int nbd_read_write_payload(NBDRequestData* req, const NBDRequestHeader& request, size_t done, Error** errp) {
    NBDClient* client = req->client;
    while (done < request.len) {
        const iovec iov{req->data.get() + done, request.len - done};
        const ssize_t len = zio_channel_readv(client->ioc, &iov, 1, errp);
        if (len == ZIO_CHANNEL_ERR_BLOCK) {
            client->read_yielding = true;
            zio_channel_yield(client->ioc, G_IO_IN);
            client->read_yielding = false;
            // Header, buffer and position are saved together, because this coroutine and its
            // NBDRequestData are about to end. A WRITE of 65536 bytes stopped after 4096 is later
            // read on from byte 4096 into the same buffer.
            if (client->quiescing) {
                // The request has not reached the node yet; it goes on once the drain has ended.
                client->partial_write = NBDClient::PartialWrite{request, std::move(req->data), done};
                return -EAGAIN;
            }
            continue;
        }
        // For the channel an end of stream is not a failure and sets no error, so a message is put
        // there for the prefix below to extend.
        if (len == 0) {
            error_set_msg(errp, "Unexpected end-of-file before all data were read");
        }
        if (len <= 0) {
            error_prefix(errp, "Failed to read %s: ", "CMD_WRITE data");
            return -EIO;
        }
        done += static_cast<size_t>(len);
    }
    return 0;
}

// Receives one request and checks it against the export. A WRITE's payload is read before the
// read-only, range and flag checks, so a WRITE refused by those leaves the stream at the next
// header and the connection can go on. Returns 0 for a request to serve, -EAGAIN when a drain
// interrupted it, -EIO to drop the connection without a reply, and another negative value for a
// request to refuse.
int nbd_co_receive_request(NBDRequestData* req, NBDRequestHeader* request, Error** errp) {
    NBDClient* client = req->client;
    NBDExport* exp = client->exp;
    // The partial header and partial WRITE in the client record have no lock of their own; they
    // rely on a single coroutine receiving at a time.
    assert(client->recv_coroutine == zova_coroutine_self());
    int ret = 0;
    size_t payload_done = 0;
    if (client->partial_write) {
        // The WRITE that a drain interrupted goes on.
        *request = client->partial_write->request;
        req->data = std::move(client->partial_write->data);
        payload_done = client->partial_write->done;
        client->partial_write.reset();
    } else {
        ret = nbd_receive_request(client, request, errp);
        if (ret < 0) {
            return ret;
        }
        trace_nbd_co_receive_request_decode_type(request->handle, request->type, nbd_cmd_name(request->type));
    }
    if (request->type != NBD_CMD_WRITE) {
        req->complete = true;
    }
    if (request->type == NBD_CMD_DISC) {
        // The connection is dropped without a reply, whatever the other fields hold.
        return -EIO;
    }
    // These commands need a buffer of `len` bytes, a number the client chose, so it is bounded
    // before anything is allocated. The others carry no bulk data and may span more. A WRITE
    // refused here leaves its payload unread.
    if (request->type == NBD_CMD_READ || request->type == NBD_CMD_WRITE || request->type == NBD_CMD_CACHE) {
        if (request->len > NBD_MAX_BUFFER_SIZE) {
            error_set_msg(errp, "len (%u ) is larger than max len (%u)", request->len, NBD_MAX_BUFFER_SIZE);
            return -EINVAL;
        }
        // CACHE moves no data to or from the client and gets its buffer later. A resumed WRITE
        // already has one holding its first payload_done bytes, and a new buffer would lose them.
        if (request->type != NBD_CMD_CACHE && !req->data) {
            req->data.reset(static_cast<uint8_t*>(blk_blockalign_try(exp->blk, request->len)));
            if (!req->data) {
                error_set_msg(errp, "No memory");
                return -ENOMEM;
            }
        }
    }
    if (request->type == NBD_CMD_WRITE) {
        ret = nbd_read_write_payload(req, *request, payload_done, errp);
        if (ret < 0) {
            return ret;
        }
        req->complete = true;
        trace_nbd_co_receive_request_payload_received(request->handle, request->len);
    }
    if ((exp->nbdflags & NBD_FLAG_READ_ONLY) &&
        (request->type == NBD_CMD_WRITE || request->type == NBD_CMD_WRITE_ZEROES || request->type == NBD_CMD_TRIM)) {
        error_set_msg(errp, "Export is read-only");
        return -EROFS;
    }
    // Compares `len` with what is left after `from`, since the sum of the two could wrap round. On
    // an export of 1000 bytes, from 900 with len 100 passes and len 101 fails. The first test
    // keeps the subtraction from going below zero.
    if (request->from > exp->size || request->len > exp->size - request->from) {
        error_set_msg(errp, "operation past EOF; From: %lu, Len: %u, Size: %lu", request->from, request->len,
                      exp->size);
        return (request->type == NBD_CMD_WRITE || request->type == NBD_CMD_WRITE_ZEROES) ? -ENOSPC : -EINVAL;
    }
    // A check_align of zero turns the check off, and is tested first because the remainders would
    // otherwise divide by it.
    if (client->check_align &&
        ((request->from % client->check_align) != 0 || (request->len % client->check_align) != 0)) {
        // The client breaks the block-size contract; serve it all the same.
        trace_nbd_co_receive_align_compliance(nbd_cmd_name(request->type), request->from, request->len,
                                              client->check_align);
    }
    // FUA is accepted on every command, the other flags only on the command they belong to. DF is
    // about splitting a structured reply, so a READ that sets it on a connection with simple
    // replies is refused.
    uint16_t valid_flags = NBD_CMD_FLAG_FUA;
    if (request->type == NBD_CMD_READ && client->structured_reply) {
        valid_flags |= NBD_CMD_FLAG_DF;
    } else if (request->type == NBD_CMD_WRITE_ZEROES) {
        valid_flags |= NBD_CMD_FLAG_NO_HOLE | NBD_CMD_FLAG_FAST_ZERO;
    } else if (request->type == NBD_CMD_BLOCK_STATUS) {
        valid_flags |= NBD_CMD_FLAG_REQ_ONE;
    }
    if (request->flags & ~valid_flags) {
        error_set_msg(errp, "unsupported flags for command %s (got 0x%x)", nbd_cmd_name(request->type), request->flags);
        return -EINVAL;
    }
    ret = 0;
    return ret;
}

// Writes one whole reply or chunk. Several coroutines send on the same channel and a write can
// yield halfway, so send_lock keeps their bytes from mixing. It is held for one call only: other
// replies may come between the chunks of a structured reply.
int nbd_co_send_iov(NBDClient* client, const iovec* iov, size_t niov, Error** errp) {
    assert(zova_in_coroutine());
    zova_co_mutex_lock(&client->send_lock);
    // Set and cleared under the lock, so it names the one coroutine that is in the write, or none.
    client->send_coroutine = zova_coroutine_self();
    const int ret = zio_channel_writev_all(client->ioc, iov, niov, errp) < 0 ? -EIO : 0;
    client->send_coroutine = nullptr;
    client->replies_sent++;
    zova_co_mutex_unlock(&client->send_lock);
    return ret;
}

NBDStructuredReplyWire structured_header(uint16_t flags, uint16_t type, uint64_t handle, uint32_t length) {
    return {.magic = NBD_STRUCTURED_REPLY_MAGIC, .flags = flags, .type = type, .handle = handle, .length = length};
}

// `error` is a positive errno, or 0 for success. The header has no length field, so the client
// expects exactly the data it asked for after a successful READ; with `len` 0 the header goes
// alone.
int nbd_co_send_simple_reply(NBDClient* client, uint64_t handle, uint32_t error, void* data, size_t len, Error** errp) {
    const uint32_t nbd_err = nbd_err_from_errno(static_cast<int>(error));
    trace_nbd_co_send_simple_reply(handle, nbd_err, nbd_err_name(nbd_err), static_cast<int>(len));
    NBDSimpleReplyWire reply{.magic = NBD_SIMPLE_REPLY_MAGIC, .error = nbd_err, .handle = handle};
    const iovec iov[] = {{&reply, sizeof reply}, {data, len}};
    return nbd_co_send_iov(client, iov, len ? 2 : 1, errp);
}

// Ends a structured reply that has no other chunk to carry the done flag, as for a READ of length
// zero.
int nbd_co_send_structured_done(NBDClient* client, uint64_t handle, Error** errp) {
    trace_nbd_co_send_structured_done(handle);
    NBDStructuredReplyWire chunk = structured_header(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE, handle, 0);
    const iovec iov{&chunk, sizeof chunk};
    return nbd_co_send_iov(client, &iov, 1, errp);
}

// Sends one data chunk. The header's length counts what follows it, the 8-byte offset and the
// data, so 4096 bytes of data give 4104. `size` must not be zero.
int nbd_co_send_structured_read(NBDClient* client, uint64_t handle, uint64_t offset, void* data, size_t size,
                                bool final, Error** errp) {
    assert(size);
    trace_nbd_co_send_structured_read(handle, offset, size);
    NBDStructuredReadData chunk{.h = structured_header(final ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_OFFSET_DATA,
                                                       handle, static_cast<uint32_t>(sizeof(be64) + size)),
                                .offset = offset};
    const iovec iov[] = {{&chunk, sizeof chunk}, {data, size}};
    return nbd_co_send_iov(client, iov, 2, errp);
}

// Sends an error chunk, which also ends the reply, so nothing more may be sent for this handle.
// `error` must be a positive errno. The text travels without its terminating zero, and its length
// must fit the 16 bits of message_length.
int nbd_co_send_structured_error(NBDClient* client, uint64_t handle, uint32_t error, const char* msg, Error** errp) {
    const uint32_t nbd_err = nbd_err_from_errno(static_cast<int>(error));
    assert(nbd_err);
    const size_t msg_len = msg ? strlen(msg) : 0;
    trace_nbd_co_send_structured_error(handle, nbd_err, nbd_err_name(nbd_err), msg ? msg : "");
    // The length covers the fixed fields after the header plus the text: for "flush failed" that
    // is 4 bytes of error, 2 of message length and 12 of text, 18 in all.
    NBDStructuredError chunk{.h = structured_header(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_ERROR, handle,
                                                    static_cast<uint32_t>(sizeof chunk - sizeof chunk.h + msg_len)),
                             .error = nbd_err,
                             .message_length = static_cast<uint16_t>(msg_len)};
    const iovec iov[] = {{&chunk, sizeof chunk}, {const_cast<char*>(msg), msg_len}};
    return nbd_co_send_iov(client, iov, msg_len ? 2 : 1, errp);
}

// Answers a command that returns no data. With structured replies a failure takes its message
// along; a simple reply has room for the code alone and the message is dropped. Success goes out
// as a simple reply in both modes, which the protocol allows for commands other than READ, so a
// successful READ must not be answered through here.
int nbd_co_send_status_reply(NBDClient* client, uint64_t handle, int ret, const char* message, Error** errp) {
    if (client->structured_reply && ret < 0) {
        return nbd_co_send_structured_error(client, handle, static_cast<uint32_t>(-ret), message, errp);
    }
    return nbd_co_send_simple_reply(client, handle, ret < 0 ? static_cast<uint32_t>(-ret) : 0, nullptr, 0, errp);
}

// Answers a READ chunk by chunk along the borders of the block status, sending zero ranges as
// holes without their data. A 12 KiB read whose middle 4 KiB are zero gives data, hole and data,
// the last with the done flag. `size` must not be zero, or no chunk would go out at all.
int nbd_co_send_sparse_read(NBDClient* client, uint64_t handle, uint64_t offset, uint8_t* data, size_t size,
                            Error** errp) {
    NBDExport* exp = client->exp;
    size_t progress = 0;
    while (progress < size) {
        int64_t pnum = 0;
        const int status =
            bdrv_block_status_above(blk_root_bs(exp->blk), nullptr, static_cast<int64_t>(offset + progress),
                                    static_cast<int64_t>(size - progress), &pnum, nullptr, nullptr);
        // The failure can still be told to the client after some chunks have gone, because an
        // error chunk may end the reply at any point.
        if (status < 0) {
            const std::string msg = string_printf("unable to check for holes: %s", strerror(-status));
            return nbd_co_send_structured_error(client, handle, static_cast<uint32_t>(-status), msg.c_str(), errp);
        }
        assert(pnum && static_cast<size_t>(pnum) <= size - progress);
        // The done flag sits in the header of the last chunk, so whether this is the last one must
        // be known before it is sent.
        const bool final = progress + static_cast<size_t>(pnum) == size;
        int ret = 0;
        // The test is for reading as zeroes, not for being unallocated. A range that is not known
        // to be zero is read and sent in full.
        if (status & BDRV_BLOCK_ZERO) {
            trace_nbd_co_send_structured_read_hole(handle, offset + progress, static_cast<size_t>(pnum));
            NBDStructuredReadHole chunk{
                .h = structured_header(final ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_OFFSET_HOLE, handle,
                                       sizeof chunk - sizeof chunk.h),
                .offset = offset + progress,
                .length = static_cast<uint32_t>(pnum)};
            const iovec iov{&chunk, sizeof chunk};
            ret = nbd_co_send_iov(client, &iov, 1, errp);
        } else {
            ret = blk_co_pread(exp->blk, static_cast<int64_t>(offset + progress), pnum, data + progress, 0);
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "reading from file failed");
                break;
            }
            ret = nbd_co_send_structured_read(client, handle, offset + progress, data + progress,
                                              static_cast<size_t>(pnum), final, errp);
        }
        if (ret < 0) {
            break;
        }
        progress += static_cast<size_t>(pnum);
    }
    // `progress` moves only after a chunk has been sent, so reaching `size` means that the chunk
    // with the done flag went out.
    return progress == size ? 0 : -EIO;
}

// Gathers the extents of one block-status chunk. They are kept in `host` while they can still
// merge, then converted once for sending. A refused add or the conversion clears can_add, and a
// later add trips the assert.
struct NBDExtentArray {
    std::vector<NBDExtent> extents;
    size_t nb_alloc = 0;
    uint64_t total_length = 0;
    bool can_add = true;
    bool converted_to_be = false;
    // Host-order copies, turned into wire order at once in nbd_extent_array_convert_to_be.
    std::vector<std::pair<uint32_t, uint32_t>> host;

    // The capacity is a limit, not an allocation: at most 64 entries are reserved up front, and
    // the vector grows if more are needed.
    explicit NBDExtentArray(size_t capacity) : nb_alloc(capacity) { host.reserve(std::min<size_t>(capacity, 64)); }
};

/// 0, or -1 when the array is full.
int nbd_extent_array_add(NBDExtentArray* ea, uint32_t length, uint32_t flags) {
    assert(ea->can_add);
    // The protocol has no empty extents. bitmap_to_extents passes a zero length when a dirty area
    // begins right where the last step ended.
    if (!length) {
        return 0;
    }
    if (!ea->host.empty()) {
        auto& last = ea->host.back();
        // Neighbours in the same state become one extent, 64 KiB and 64 KiB giving 128 KiB. The
        // sum is taken in 64 bits because the wire length has 32; if it does not fit, a new extent
        // begins.
        if (last.second == flags && uint64_t{last.first} + length <= UINT32_MAX) {
            last.first += length;
            ea->total_length += length;
            return 0;
        }
    }
    // Tested after the merge, so a full array still takes more of the same state. With a capacity
    // of 1 the single extent grows until the state changes.
    if (ea->host.size() >= ea->nb_alloc) {
        ea->can_add = false;
        return -1;
    }
    ea->total_length += length;
    ea->host.emplace_back(length, flags);
    return 0;
}

void nbd_extent_array_convert_to_be(NBDExtentArray* ea) {
    assert(!ea->converted_to_be);
    ea->can_add = false;
    ea->converted_to_be = true;
    ea->extents.reserve(ea->host.size());
    for (auto [length, flags] : ea->host) {
        ea->extents.push_back({.length = length, .flags = flags});
    }
}

// Uses up `ea`: the conversion asserts that it runs once, so each context needs an array of its
// own. The chunk length is the 4-byte context id plus the extents, 28 for three extents of 8
// bytes.
int nbd_co_send_extents(NBDClient* client, uint64_t handle, NBDExtentArray* ea, bool last, uint32_t context_id,
                        Error** errp) {
    nbd_extent_array_convert_to_be(ea);
    trace_nbd_co_send_extents(handle, static_cast<uint32_t>(ea->extents.size()), static_cast<int>(context_id),
                              ea->total_length, last);
    const size_t bytes = ea->extents.size() * sizeof(NBDExtent);
    NBDStructuredMeta chunk{.h = structured_header(last ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_BLOCK_STATUS, handle,
                                                   static_cast<uint32_t>(sizeof(be32) + bytes)),
                            .context_id = context_id};
    const iovec iov[] = {{&chunk, sizeof chunk}, {ea->extents.data(), bytes}};
    return nbd_co_send_iov(client, iov, 2, errp);
}

/// Fills `ea` with the allocation status (or, with `depth`, the allocation depth) of the range.
int blockstatus_to_extents(BlockBackend* blk, uint64_t offset, uint64_t bytes, NBDExtentArray* ea, bool depth) {
    BlockNode* bs = blk_root_bs(blk);
    // Each query reports in `num` how far the state found at `offset` reaches. The loop ends only
    // because that is more than zero each time.
    while (bytes) {
        int64_t num = 0;
        uint32_t flags = 0;
        if (depth) {
            const int ret = bdrv_is_allocated_above(bs, nullptr, false, static_cast<int64_t>(offset),
                                                    static_cast<int64_t>(bytes), &num);
            if (ret < 0) {
                return ret;
            }
            flags = static_cast<uint32_t>(ret);
        } else {
            const int ret = bdrv_block_status_above(bs, nullptr, static_cast<int64_t>(offset),
                                                    static_cast<int64_t>(bytes), &num, nullptr, nullptr);
            if (ret < 0) {
                return ret;
            }
            // The two bits are set independently. A range with data that reads as zeroes is ZERO
            // alone, one without data and not known to be zero is HOLE alone, and 0 means ordinary
            // data.
            flags = ((ret & BDRV_BLOCK_DATA) ? 0 : NBD_STATE_HOLE) | ((ret & BDRV_BLOCK_ZERO) ? NBD_STATE_ZERO : 0);
        }
        // A full array is no failure. The extents so far describe the start of the range, and the
        // protocol lets a status reply cover less than was asked for.
        if (nbd_extent_array_add(ea, static_cast<uint32_t>(num), flags) < 0) {
            return 0;
        }
        offset += static_cast<uint64_t>(num);
        bytes -= static_cast<uint64_t>(num);
    }
    return 0;
}

// Turns the bitmap into clean and dirty extents. For a range from 0 to 100 with 20 to 30 dirty,
// the loop adds 20 clean and 10 dirty, and the tail after it adds 70 clean.
void bitmap_to_extents(BdrvDirtyBitmap* bitmap, uint64_t offset, uint64_t length, NBDExtentArray* ea) {
    const int64_t end = static_cast<int64_t>(offset + length);
    int64_t start = static_cast<int64_t>(offset);
    int64_t dirty_start = 0;
    int64_t dirty_count = 0;
    bool full = false;
    BlockNode* bs = bitmap->bs;
    // Held over the whole walk, so that the extents describe the bitmap at one moment.
    LockGuard guard(bs->dirty_bitmap_mutex);
    // The INT32_MAX limit keeps dirty_count within the 32 bits it is cast to. A longer dirty area
    // comes in several steps.
    while (bdrv_dirty_bitmap_next_dirty_area(bitmap, start, end, INT32_MAX, &dirty_start, &dirty_count)) {
        // The second add must not run when the first was refused, since the array then asserts;
        // the short circuit sees to that.
        if (nbd_extent_array_add(ea, static_cast<uint32_t>(dirty_start - start), 0) < 0 ||
            nbd_extent_array_add(ea, static_cast<uint32_t>(dirty_count), NBD_STATE_DIRTY) < 0) {
            full = true;
            break;
        }
        start = dirty_start + dirty_count;
    }
    if (!full) {
        // The rest is clean; a range of more than 4 GiB goes in pieces the array merges.
        while (start < end) {
            const int64_t piece = std::min<int64_t>(end - start, INT32_MAX);
            if (nbd_extent_array_add(ea, static_cast<uint32_t>(piece), 0) < 0) {
                break;
            }
            start += piece;
        }
    }
}

/// 0, or a failed write.
int nbd_co_send_block_status(NBDClient* client, const NBDRequestHeader& request, Error** errp) {
    NBDExport* exp = client->exp;
    const NBDMetaContexts& meta = client->export_meta;
    // REQ_ONE asks for one extent per context, so the walk stops at the first change of state.
    const size_t capacity = (request.flags & NBD_CMD_FLAG_REQ_ONE) ? 1 : NBD_MAX_BLOCK_STATUS_EXTENTS;
    // Has to equal the number of contexts selected below. Too high and the done flag would never
    // be sent, too low and it would go out before the last chunk.
    size_t contexts_remaining = meta.count;

    // Each context gets one chunk, and the last one carries the done flag. A failed query is answered by an
    // error chunk, which always carries the done flag, and so also ends the reply.
    auto send_status = [&](bool depth, uint32_t context_id, bool* ended) -> int {
        NBDExtentArray ea(capacity);
        const int ret = blockstatus_to_extents(exp->blk, request.from, request.len, &ea, depth);
        if (ret < 0) {
            *ended = true;
            return nbd_co_send_structured_error(client, request.handle, static_cast<uint32_t>(-ret),
                                                "can't get block status", errp);
        }
        return nbd_co_send_extents(client, request.handle, &ea, --contexts_remaining == 0, context_id, errp);
    };

    bool ended = false;
    if (meta.base_allocation) {
        const int ret = send_status(false, 0, &ended);
        if (ret < 0 || ended) {
            return ret;
        }
    }
    if (meta.allocation_depth) {
        const int ret = send_status(true, 1, &ended);
        if (ret < 0 || ended) {
            return ret;
        }
    }
    for (size_t i = 0; i < exp->export_bitmaps.size(); i++) {
        if (!meta.bitmaps[i]) {
            continue;
        }
        NBDExtentArray ea(capacity);
        bitmap_to_extents(exp->export_bitmaps[i], request.from, request.len, &ea);
        // Context ids go by position: 0 for the base allocation, 1 for the depth, 2 + i for bitmap
        // i, whichever are selected. If only the bitmap at index 1 is, its id is 3 and its chunk
        // carries the done flag.
        const int ret = nbd_co_send_extents(client, request.handle, &ea, --contexts_remaining == 0,
                                            static_cast<uint32_t>(2 + i), errp);
        if (ret < 0) {
            return ret;
        }
    }
    assert(contexts_remaining == 0);
    return 0;
}

// Carries out a checked request and sends its reply. The result says whether the connection can go
// on, not whether the command worked: after a failed write that was reported to the client, it is
// the result of sending that report. `data` is the payload of a WRITE or the destination of a
// READ.
int nbd_handle_request(NBDClient* client, const NBDRequestHeader& request, uint8_t* data, Error** errp) {
    NBDExport* exp = client->exp;
    BlockBackend* blk = exp->blk;
    BdrvReqFlags flags = 0;
    int ret = 0;
    switch (request.type) {
    case NBD_CMD_CACHE: {
        // Read through a scratch buffer: the block layer needs somewhere to put the data.
        AlignedBuffer scratch(static_cast<uint8_t*>(blk_blockalign_try(blk, request.len)));
        ret = scratch ? blk_co_pread(blk, static_cast<int64_t>(request.from), request.len, scratch.get(),
                                     BDRV_REQ_COPY_ON_READ | BDRV_REQ_PREFETCH)
                      : -ENOMEM;
        return nbd_co_send_status_reply(client, request.handle, ret, "caching data failed", errp);
    }
    case NBD_CMD_READ:
        // On a READ, FUA asks that the data returned be on stable storage, so the flush comes
        // before the read.
        if (request.flags & NBD_CMD_FLAG_FUA) {
            ret = blk_co_flush(blk);
            if (ret < 0) {
                return nbd_co_send_status_reply(client, request.handle, ret, "flush failed", errp);
            }
        }
        // Splitting needs structured replies, a client that did not forbid it with DF, and at
        // least one byte. Otherwise the whole range is read first and sent in one piece.
        if (client->structured_reply && !(request.flags & NBD_CMD_FLAG_DF) && request.len) {
            return nbd_co_send_sparse_read(client, request.handle, request.from, data, request.len, errp);
        }
        ret = blk_co_pread(blk, static_cast<int64_t>(request.from), request.len, data, 0);
        if (ret < 0) {
            return nbd_co_send_status_reply(client, request.handle, ret, "reading from file failed", errp);
        }
        if (client->structured_reply) {
            if (request.len) {
                return nbd_co_send_structured_read(client, request.handle, request.from, data, request.len, true, errp);
            }
            return nbd_co_send_structured_done(client, request.handle, errp);
        }
        return nbd_co_send_simple_reply(client, request.handle, 0, data, request.len, errp);
    case NBD_CMD_WRITE:
        if (request.flags & NBD_CMD_FLAG_FUA) {
            flags |= BDRV_REQ_FORCE_UNIT_ACCESS;
        }
        ret = blk_co_pwrite(blk, static_cast<int64_t>(request.from), request.len, data, flags);
        return nbd_co_send_status_reply(client, request.handle, ret, "writing to file failed", errp);
    case NBD_CMD_WRITE_ZEROES:
        if (request.flags & NBD_CMD_FLAG_FUA) {
            flags |= BDRV_REQ_FORCE_UNIT_ACCESS;
        }
        // NO_HOLE asks for zeroes that stay allocated, so unmapping is permitted only without it.
        if (!(request.flags & NBD_CMD_FLAG_NO_HOLE)) {
            flags |= BDRV_REQ_UNMAP_OK;
        }
        if (request.flags & NBD_CMD_FLAG_FAST_ZERO) {
            flags |= BDRV_REQ_NO_FALLBACK;
        }
        ret = blk_co_pwrite_zeroes(blk, static_cast<int64_t>(request.from), request.len, flags);
        return nbd_co_send_status_reply(client, request.handle, ret, "writing to file failed", errp);
    // nbd_co_receive_request answers DISC with -EIO, so nbd_trip disconnects before it gets here.
    case NBD_CMD_DISC: abort();
    case NBD_CMD_FLUSH:
        ret = blk_co_flush(blk);
        return nbd_co_send_status_reply(client, request.handle, ret, "flush failed", errp);
    case NBD_CMD_TRIM:
        ret = blk_co_pdiscard(blk, static_cast<int64_t>(request.from), request.len);
        // The discard call is given no FUA flag, so a flush after it makes the result durable;
        // after a failed discard there is nothing to flush.
        if (ret >= 0 && (request.flags & NBD_CMD_FLAG_FUA)) {
            ret = blk_co_flush(blk);
        }
        return nbd_co_send_status_reply(client, request.handle, ret, "discard failed", errp);
    case NBD_CMD_BLOCK_STATUS:
        // A zero length would produce a status chunk without a single extent.
        if (!request.len) {
            return nbd_co_send_status_reply(client, request.handle, -EINVAL, "need non-zero length", errp);
        }
        if (client->export_meta.count == 0) {
            return nbd_co_send_status_reply(client, request.handle, -EINVAL, "CMD_BLOCK_STATUS not negotiated", errp);
        }
        return nbd_co_send_block_status(client, request, errp);
    default: {
        const std::string msg = string_printf("invalid request type (%u) received", request.type);
        return nbd_co_send_status_reply(client, request.handle, -EINVAL, msg.c_str(), errp);
    }
    }
}

// Takes one request from receive to reply. It must clear recv_coroutine on every path, and before
// it asks for the next receive, because nbd_client_start_receive does nothing while that is set.
void nbd_trip(NBDClient* client) {
    trace_nbd_trip();
    // The coroutine was only scheduled when it was made, so the client may have begun to close or
    // drain before this first step.
    if (client->closing) {
        client->recv_coroutine = nullptr;
        nbd_client_put(client);
        return;
    }
    if (client->quiescing) {
        // The drain stops new receives; it waits for this coroutine to end.
        client->recv_coroutine = nullptr;
        aio_wait_wake_waiters();
        nbd_client_put(client);
        return;
    }

    NBDRequestData* req = nbd_request_get(client);
    NBDRequestHeader request;
    LocalError err;
    int ret = nbd_co_receive_request(req, &request, err.out());
    client->recv_coroutine = nullptr;

    if (client->closing || ret == -EAGAIN) {
        // A drain began while the header was incomplete; what was read is kept for the next receive.
        nbd_request_release(req);
        // The release wakes the drain only if no other request is in flight, but the drain also
        // waits for the receive to end.
        if (ret == -EAGAIN) {
            aio_wait_wake_waiters();
        }
        nbd_client_put(client);
        return;
    }

    // Comes before the request is served, so a slow READ does not hold up the next header. With
    // all slots taken it does nothing, and a later release starts the receive.
    nbd_client_start_receive(client);

    // The common end for a connection that cannot go on. `err` is empty after a clean end or a
    // DISC, and then nothing is reported. Another coroutine may have closed the client in the
    // meantime, so that is tested first.
    auto disconnect = [&] {
        if (err) {
            error_report_prefixed(err.release(), "Disconnect client, due to: ");
        }
        nbd_request_release(req);
        if (!client->closing) {
            nbd_client_close(client, true);
        }
        nbd_client_put(client);
    };

    if (ret == -EIO) {
        disconnect();
        return;
    }
    if (ret < 0) {
        // Whatever the reason, a request that fails validation is answered with EINVAL.
        LocalError reply_err;
        ret = nbd_co_send_status_reply(client, request.handle, -EINVAL, err.message(), reply_err.out());
        // The client has been told of the validation error. From here on `err` holds only a
        // failure to send that reply.
        err.reset(reply_err.release());
    } else {
        ret = nbd_handle_request(client, request, req->data.get(), err.out());
    }
    if (ret < 0) {
        error_prefix(err.out(), "Failed to send reply: ");
        disconnect();
        return;
    }
    // Reached when a WRITE was refused ahead of its payload, for example for its size. The error
    // reply has gone out, but the bytes that follow are data and would be taken for a header, so
    // the connection ends.
    if (!req->complete) {
        err.reset();
        error_set_msg(err.out(), "Request handling failed in intermediate state");
        disconnect();
        return;
    }
    nbd_request_release(req);
    nbd_client_put(client);
}

}  // namespace

// Can be called whenever a condition may have changed; it does nothing unless all of them hold. A
// receive held back by a drain starts only when this is called again afterwards. The reference is
// taken before scheduling, so the client is still there when the coroutine first runs.
void nbd_client_start_receive(NBDClient* client) {
    if (!client->recv_coroutine && client->nb_requests < MAX_NBD_REQUESTS && !client->quiescing && client->exp) {
        nbd_client_get(client);
        client->recv_coroutine = zova_coroutine_new([client] { nbd_trip(client); });
        aio_co_schedule(nbd_export_context(client->exp), client->recv_coroutine);
    }
}

// Has an effect only once quiescing is set: the resumed read then saves what it has and returns
// -EAGAIN, while otherwise it would go back to waiting.
void nbd_client_wake_for_drain(NBDClient* client) {
    if (client->recv_coroutine && client->read_yielding) {
        aio_co_resume(client->recv_coroutine);
    }
}

}  // namespace zova
