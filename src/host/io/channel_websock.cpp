// The WebSocket server channel.

#include "host/io/channel_websock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "host/crypto/cipher.h"
#include "schema/crypto.h"

namespace zova {
namespace {

// Serves the WebSocket protocol over a master channel: it answers the client's HTTP upgrade
// request, then carries the caller's byte stream in binary frames. Wire bytes gather in encinput,
// and read_wire() unmasks them into rawinput, from which the read hook copies; writes are framed
// into encoutput, which write_wire() drains. A background watch on the master moves data between
// calls, and set_watch() rearms it as the buffers fill and empty. An error met in the background
// waits in io_err for a later read or write. The handshake must finish first, as it uses the same
// wire buffers.
ZOVA_TRACE_EVENT(zio_channel_websock_new_server, "Websock new client ioc=%p master=%p");
ZOVA_TRACE_EVENT(zio_channel_websock_handshake_start, "Websock handshake start ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_websock_handshake_pending, "Websock handshake pending ioc=%p status=%d");
ZOVA_TRACE_EVENT(zio_channel_websock_handshake_reply, "Websock handshake reply ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_websock_handshake_complete, "Websock handshake complete ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_websock_handshake_fail, "Websock handshake fail ioc=%p err=%s");
ZOVA_TRACE_EVENT(zio_channel_websock_http_greeting, "Websocket HTTP request ioc=%p greeting='%s'");
ZOVA_TRACE_EVENT(zio_channel_websock_http_request,
                 "Websocket HTTP request ioc=%p protocols='%s' version='%s' host='%s' connection='%s' "
                 "upgrade='%s' key='%s'");
ZOVA_TRACE_EVENT(zio_channel_websock_header_partial_decode,
                 "Websocket header decoded ioc=%p payload-len=%zu fin=0x%x opcode=0x%x has_mask=0x%x");
ZOVA_TRACE_EVENT(zio_channel_websock_header_full_decode,
                 "Websocket header decoded ioc=%p header-len=%zu payload-len=%zu mask=0x%x");
ZOVA_TRACE_EVENT(zio_channel_websock_payload_decode, "Websocket header decoded ioc=%p opcode=0x%x payload-remain=%zu");
ZOVA_TRACE_EVENT(zio_channel_websock_encode, "Websocket encoded ioc=%p opcode=0x%x header-len=%zu payload-len=%zu");
ZOVA_TRACE_EVENT(zio_channel_websock_close, "Websocket close ioc=%p");

// Bounds both the request headers of the handshake and the undecoded wire bytes that one read tops
// up to.
constexpr size_t READ_CHUNK = 4096;
constexpr size_t MAX_HEADERS = 32;
// The key is a 16-byte value in base64, which takes 24 characters with its padding.
constexpr size_t KEY_LEN = 24;
// Fixed by the WebSocket standard. The client does the same computation, so any change here would
// make it reject the accept key.
constexpr char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Marks a later fragment of a message, whose type is the one remembered in data_opcode.
constexpr uint8_t OPCODE_CONTINUATION = 0x0;
constexpr uint8_t OPCODE_BINARY = 0x2;
constexpr uint8_t OPCODE_CLOSE = 0x8;
constexpr uint8_t OPCODE_PING = 0x9;
constexpr uint8_t OPCODE_PONG = 0xA;

// Close codes travel as the first two payload bytes of a close frame, high byte first: 1000 is
// sent as 03 E8.
constexpr uint16_t STATUS_NORMAL = 1000;
constexpr uint16_t STATUS_PROTOCOL_ERR = 1002;
constexpr uint16_t STATUS_INVALID_DATA = 1003;
constexpr uint16_t STATUS_POLICY = 1008;

// The formats take the date first and, for the 101 replies, the accept key second. The arguments
// in handshake_process() must keep that order.
constexpr char REPLY_101[] =
    "HTTP/1.1 101 Switching Protocols\r\nServer: ZOVA VNC\r\nDate: %s\r\nUpgrade: websocket\r\nConnection: "
    "Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n";
constexpr char REPLY_101_PROTOCOL[] =
    "HTTP/1.1 101 Switching Protocols\r\nServer: ZOVA VNC\r\nDate: %s\r\nUpgrade: websocket\r\nConnection: "
    "Upgrade\r\nSec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
constexpr char REPLY_400[] =
    "HTTP/1.1 400 Bad Request\r\nServer: ZOVA VNC\r\nDate: %s\r\nConnection: close\r\nSec-WebSocket-Version: "
    "13\r\n\r\n";
constexpr char REPLY_403[] =
    "HTTP/1.1 403 Request Entity Too Large\r\nServer: ZOVA VNC\r\nDate: %s\r\nConnection: close\r\n\r\n";
constexpr char REPLY_404[] = "HTTP/1.1 404 Not Found\r\nServer: ZOVA VNC\r\nDate: %s\r\nConnection: close\r\n\r\n";
constexpr char REPLY_500[] =
    "HTTP/1.1 500 Internal Server Error\r\nServer: ZOVA VNC\r\nDate: %s\r\nConnection: close\r\n\r\n";

// A buffer's `offset` is the number of bytes it holds, so the count is capped there.
void drop_front(Buffer* buffer, size_t n) { buffer_consume_front(buffer, std::min(n, buffer->offset)); }

void append(Buffer* buffer, const void* data, size_t n) {
    if (n) {
        buffer_ensure_room(buffer, n);
        buffer_append_bytes(buffer, data, n);
    }
}

/// Reads what master has into the room up to `limit` bytes held.
ssize_t read_master(ZIOChannelWebsock* ioc, size_t limit, Error** errp) {
    // The limit applies to the bytes held, not to this read: with 1000 held and a limit of 4096,
    // up to 3096 are asked for. The subtraction is unsigned, so the caller must not hold more than
    // the limit.
    const size_t want = limit - ioc->encinput.offset;
    buffer_ensure_room(&ioc->encinput, want);
    const ssize_t ret = zio_channel_read(ioc->master, buffer_write_ptr(&ioc->encinput), want, errp);
    if (ret > 0) {
        ioc->encinput.offset += size_t(ret);
    }
    return ret;
}

// HTTP dates are given in GMT whatever the host's time zone, as in "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string http_date() {
    const time_t now = time(nullptr);
    tm utc;
    gmtime_r(&now, &utc);
    char text[64];
    strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

/// Queues a reply, one of the formats above filled in with the date (and for a 101 reply the accept key).
void queue_reply(ZIOChannelWebsock* ioc, const std::string& text) { append(&ioc->encoutput, text.data(), text.size()); }

/// Refuses the request with a 400 reply; the caller has set its error.
bool refuse(ZIOChannelWebsock* ioc) {
    queue_reply(ioc, string_printf(REPLY_400, http_date().c_str()));
    return false;
}

struct Header {
    std::string name;
    std::string value;
};

// `name` must be in lower case, as the stored names are. Of repeated headers the first one counts.
// The result points into `headers` and is valid only while that vector is unchanged.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const Header& header : headers) {
        if (header.name == name) {
            return &header.value;
        }
    }
    return nullptr;
}

/// Queues the reply; returns false with the error of a request that is refused.
bool handshake_process(ZIOChannelWebsock* ioc, std::string request, Error** errp) {
    // The caller has cut off the blank line that ends the request, so a request line without any
    // header holds no line break and is refused here.
    const size_t line_end = request.find("\r\n");
    if (line_end == std::string::npos) {
        error_set_msg(errp, "Missing HTTP header delimiter");
        return refuse(ioc);
    }
    const std::string greeting = request.substr(0, line_end);
    trace_zio_channel_websock_http_greeting(ioc, greeting);
    // For "GET / HTTP/1.1" the spaces are at 3 and 5, which gives the method "GET", the path "/"
    // and the version "HTTP/1.1".
    const size_t sp1 = greeting.find(' ');
    if (sp1 == std::string::npos) {
        error_set_msg(errp, "Missing HTTP path delimiter");
        return refuse(ioc);
    }
    const std::string method = greeting.substr(0, sp1);
    if (method != "GET") {
        error_set_msg(errp, "Unsupported HTTP method %s", method.c_str());
        return refuse(ioc);
    }
    const size_t sp2 = greeting.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        error_set_msg(errp, "Missing HTTP version delimiter");
        return refuse(ioc);
    }
    const std::string path = greeting.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = greeting.substr(sp2 + 1);
    if (path != "/") {
        queue_reply(ioc, string_printf(REPLY_404, http_date().c_str()));
        error_set_msg(errp, "Unexpected HTTP path %s", path.c_str());
        return false;
    }
    if (version != "HTTP/1.1") {
        error_set_msg(errp, "Unsupported HTTP version %s", version.c_str());
        return refuse(ioc);
    }

    std::vector<Header> headers;
    size_t pos = line_end + 2;
    while (pos < request.size()) {
        size_t end = request.find("\r\n", pos);
        // The last header has no line break after it, since the caller removed it; it runs to the
        // end of the request.
        if (end == std::string::npos) {
            end = request.size();
        }
        const std::string line = request.substr(pos, end - pos);
        pos = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            error_set_msg(errp, "Malformed HTTP header");
            return refuse(ioc);
        }
        // Tested before the header is stored, so 32 headers pass and the 33rd is refused.
        if (headers.size() == MAX_HEADERS) {
            error_set_msg(errp, "Too many HTTP headers");
            return refuse(ioc);
        }
        Header header;
        header.name = line.substr(0, colon);
        // Header names are case-insensitive in HTTP; lowering them once lets find_header() compare
        // exactly.
        for (char& c : header.name) {
            c = g_ascii_tolower(c);
        }
        size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ') {
            value++;
        }
        header.value = line.substr(value);
        headers.push_back(std::move(header));
    }

    const std::string* protocols = find_header(headers, "sec-websocket-protocol");
    const std::string* client_version = find_header(headers, "sec-websocket-version");
    if (!client_version) {
        error_set_msg(errp, "Missing websocket version header data");
        return refuse(ioc);
    }
    const std::string* key = find_header(headers, "sec-websocket-key");
    if (!key) {
        error_set_msg(errp, "Missing websocket key header data");
        return refuse(ioc);
    }
    const std::string* host = find_header(headers, "host");
    if (!host) {
        error_set_msg(errp, "Missing websocket host header data");
        return refuse(ioc);
    }
    const std::string* connection = find_header(headers, "connection");
    if (!connection) {
        error_set_msg(errp, "Missing websocket connection header data");
        return refuse(ioc);
    }
    const std::string* upgrade = find_header(headers, "upgrade");
    if (!upgrade) {
        error_set_msg(errp, "Missing websocket upgrade header data");
        return refuse(ioc);
    }
    trace_zio_channel_websock_http_request(ioc, protocols ? protocols->c_str() : "", *client_version, *host,
                                           *connection, *upgrade, *key);
    // A client that names no protocol is accepted. One that does must offer "binary", the only
    // protocol that the reply can confirm.
    if (protocols && protocols->find("binary") == std::string::npos) {
        error_set_msg(errp, "No '%s' protocol is supported by client '%s'", "binary", protocols->c_str());
        return refuse(ioc);
    }
    if (*client_version != "13") {
        error_set_msg(errp, "Version '%s' is not supported by client '%s'", "13", client_version->c_str());
        return refuse(ioc);
    }
    if (key->size() != KEY_LEN) {
        error_set_msg(errp, "Key length '%zu' was not as expected '%d'", key->size(), int(KEY_LEN));
        return refuse(ioc);
    }
    bool upgrade_requested = false;
    // Connection is a comma-separated list, so "keep-alive, Upgrade" must match too: its second
    // token is stripped of the space and compared without regard to case.
    for (const char* part = connection->c_str(); *part;) {
        const char* comma = strchr(part, ',');
        std::string token(part, comma ? size_t(comma - part) : strlen(part));
        char* trimmed = g_strstrip(g_strdup(token.c_str()));
        upgrade_requested |= g_ascii_strcasecmp(trimmed, "Upgrade") == 0;
        g_free(trimmed);
        if (!comma) {
            break;
        }
        part = comma + 1;
    }
    if (!upgrade_requested) {
        error_set_msg(errp, "No connection upgrade requested '%s'", connection->c_str());
        return refuse(ioc);
    }
    if (g_ascii_strcasecmp(upgrade->c_str(), "websocket") != 0) {
        error_set_msg(errp, "Incorrect upgrade method '%s'", upgrade->c_str());
        return refuse(ioc);
    }
    // The accept key proves that the server understood the upgrade: the client's key with the GUID
    // appended, hashed with SHA-1 and written in base64.
    const std::string combined = *key + GUID;
    std::string accept;
    if (zcrypto_hash_base64(ZCRYPTO_HASH_ALG_SHA1, combined.data(), combined.size(), &accept, errp) < 0) {
        queue_reply(ioc, string_printf(REPLY_500, http_date().c_str()));
        return false;
    }
    // The protocol header may be sent only to a client that asked for one; a browser fails the
    // connection on an unrequested protocol.
    if (protocols) {
        queue_reply(ioc, string_printf(REPLY_101_PROTOCOL, http_date().c_str(), accept.c_str()));
    } else {
        queue_reply(ioc, string_printf(REPLY_101, http_date().c_str(), accept.c_str()));
    }
    return true;
}

// Ends the handshake at once, for cases where no reply is sent any more. Hands `err` to the task.
void handshake_fail(ZIOChannelWebsock* ioc, Error* err) {
    trace_zio_channel_websock_handshake_fail(ioc, error_message_text(err));
    ZIOTask* task = std::exchange(ioc->handshake_task, nullptr);
    // The calling watch callback returns FALSE, which destroys its source. A pointer left here
    // would let zio_channel_websock_handshake_cancel() touch a freed source.
    ioc->handshake_source = nullptr;
    zio_task_set_error(task, err);
    zio_task_complete(task);
}

// Sends the queued reply, staying armed until encoutput is empty. Only then is the outcome
// reported, so that a refused client still gets its HTTP answer.
gboolean handshake_send(ZIOChannel*, GIOCondition, ZIOChannelWebsock* ioc) {
    LocalError err;
    const ssize_t ret = zio_channel_write(ioc->master, ioc->encoutput.buffer, ioc->encoutput.offset, err.out());
    if (ret < 0 && ret != ZIO_CHANNEL_ERR_BLOCK) {
        handshake_fail(ioc, err.release());
        return FALSE;
    }
    if (ret == ZIO_CHANNEL_ERR_BLOCK) {
        return TRUE;
    }
    drop_front(&ioc->encoutput, size_t(ret));
    if (ioc->encoutput.offset) {
        trace_zio_channel_websock_handshake_pending(ioc, int(G_IO_OUT));
        return TRUE;
    }
    ZIOTask* task = std::exchange(ioc->handshake_task, nullptr);
    ioc->handshake_source = nullptr;
    // A refusal was parked here by handshake_io() while its reply went out. Taking it out of the
    // field moves it to the task and leaves io_err clear.
    if (ioc->io_err) {
        trace_zio_channel_websock_handshake_fail(ioc, error_message_text(ioc->io_err));
        zio_task_set_error(task, std::exchange(ioc->io_err, nullptr));
    } else {
        trace_zio_channel_websock_handshake_complete(ioc);
    }
    zio_task_complete(task);
    return FALSE;
}

// Watches the master in the default main context. `func` gets the channel without a reference, so
// a handshake source must be destroyed before the channel goes away.
GSource* watch_master(ZIOChannelWebsock* ioc, GIOCondition condition, ZIOChannelFunc func) {
    GSource* source = zio_channel_create_watch(ioc->master, condition);
    g_source_set_callback(source, zio_source_func(func), ioc, nullptr);
    g_source_attach(source, nullptr);
    // The context keeps the attached source alive, so the returned pointer is borrowed: it is good
    // only until the callback returns FALSE or the source is destroyed.
    g_source_unref(source);
    return source;
}

// Collects the request over as many reads as it takes, then switches from waiting for input to
// sending the reply. Both an accepted and a refused request take that route.
gboolean handshake_io(ZIOChannel*, GIOCondition, ZIOChannelWebsock* ioc) {
    LocalError err;
    const ssize_t ret = read_master(ioc, READ_CHUNK, err.out());
    if (ret < 0 && ret != ZIO_CHANNEL_ERR_BLOCK) {
        handshake_fail(ioc, err.release());
        return FALSE;
    }
    if (ret == ZIO_CHANNEL_ERR_BLOCK) {
        return TRUE;
    }
    const std::string_view held_text(reinterpret_cast<const char*>(ioc->encinput.buffer), ioc->encinput.offset);
    const size_t end = held_text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // With no end of headers in a full chunk the request is refused, which also keeps `offset`
        // below the limit for the next read_master() call. The order matters: a full buffer gets a
        // reply even if the peer has closed.
        if (ioc->encinput.offset >= READ_CHUNK) {
            queue_reply(ioc, string_printf(REPLY_403, http_date().c_str()));
            error_set_msg(err.out(), "End of headers not found in first 4096 bytes");
        } else if (ret == 0) {
            error_set_msg(err.out(), "End of headers not found before connection closed");
            handshake_fail(ioc, err.release());
            return FALSE;
        } else {
            trace_zio_channel_websock_handshake_pending(ioc, int(G_IO_IN));
            return TRUE;
        }
    } else {
        // The result is not needed, as a refusal also sets `err`. The request is copied into a
        // string, because `held_text` points into the buffer that is consumed next.
        handshake_process(ioc, std::string(held_text.substr(0, end)), err.out());
        // Drops the headers and the 4 bytes of the blank line. Anything beyond them is already
        // frame data and stays for read_wire().
        drop_front(&ioc->encinput, end + 4);
    }
    // Null for an accepted request; otherwise handshake_send() reports it after the reply.
    ioc->io_err = err.release();
    trace_zio_channel_websock_handshake_reply(ioc);
    ioc->handshake_source = watch_master(ioc, G_IO_OUT, hook<handshake_send>);
    return FALSE;
}

// Appends one complete, unmasked frame to encoutput. `size` may be less than the vectors hold, in
// which case only their first `size` bytes are taken, but it must not be more.
void encode_frame(ZIOChannelWebsock* ioc, uint8_t opcode, const iovec* iov, size_t niov, size_t size) {
    uint8_t header[10];
    size_t header_len;
    header[0] = 0x80 | opcode;
    // Lengths up to 125 fit in the second byte. For 300, that byte is 126 and 01 2C follows, for a
    // header of 4 bytes.
    if (size <= 125) {
        header[1] = uint8_t(size);
        header_len = 2;
    } else if (size <= 65535) {
        header[1] = 126;
        header[2] = uint8_t(size >> 8);
        header[3] = uint8_t(size);
        header_len = 4;
    } else {
        // From 65536 on, the length takes 8 bytes, high byte first: 65536 is sent as 00 00 00 00
        // 00 01 00 00.
        header[1] = 127;
        for (int i = 0; i < 8; i++) {
            header[2 + i] = uint8_t(uint64_t(size) >> (56 - 8 * i));
        }
        header_len = 10;
    }
    buffer_ensure_room(&ioc->encoutput, header_len + size);
    append(&ioc->encoutput, header, header_len);
    size_t remaining = size;
    for (size_t i = 0; i < niov && remaining; i++) {
        const size_t n = std::min(remaining, iov[i].iov_len);
        append(&ioc->encoutput, iov[i].iov_base, n);
        remaining -= n;
    }
    assert(remaining == 0);
    trace_zio_channel_websock_encode(ioc, opcode, header_len, size);
}

// Sends queued frames until encoutput is empty or the master blocks. Returns the wire bytes sent,
// 0 when nothing was queued. A block after some progress still counts as success; the rest stays
// queued.
ssize_t write_wire(ZIOChannelWebsock* ioc, Error** errp) {
    ssize_t done = 0;
    while (ioc->encoutput.offset) {
        const ssize_t ret = zio_channel_write(ioc->master, ioc->encoutput.buffer, ioc->encoutput.offset, errp);
        if (ret < 0) {
            if (ret == ZIO_CHANNEL_ERR_BLOCK) {
                return done > 0 ? done : ZIO_CHANNEL_ERR_BLOCK;
            }
            return -1;
        }
        drop_front(&ioc->encoutput, size_t(ret));
        // Counts down the bytes up to the end of the queued pong: from 10, a write of 4 leaves 6,
        // and a write of 12 leaves 0, not a wrapped value.
        ioc->pong_remain = ioc->pong_remain > size_t(ret) ? ioc->pong_remain - size_t(ret) : 0;
        done += ret;
    }
    return done;
}

// The payload is the code and then the reason as plain text. The frame goes behind whatever is
// still queued, and both directions of the master are shut down after one attempt to send.
void send_close(ZIOChannelWebsock* ioc, uint16_t code, const char* reason) {
    std::vector<uint8_t> payload{uint8_t(code >> 8), uint8_t(code)};
    payload.insert(payload.end(), reason, reason + strlen(reason));
    const iovec iov{payload.data(), payload.size()};
    encode_frame(ioc, OPCODE_CLOSE, &iov, 1, payload.size());
    // Errors are ignored here and below, since the caller already has the one that it will report.
    write_wire(ioc, nullptr);
    zio_channel_shutdown(ioc->master, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
}

/// 1 when what was held is decoded, 0 at end of file, -1 on error, or ZIO_CHANNEL_ERR_BLOCK.
ssize_t read_wire(ZIOChannelWebsock* ioc, Error** errp) {
    // With a full chunk held, nothing more is read and only the held bytes are decoded, so
    // encinput stays within READ_CHUNK.
    if (ioc->encinput.offset < READ_CHUNK) {
        const size_t held = ioc->encinput.offset;
        const ssize_t ret = read_master(ioc, READ_CHUNK, errp);
        if (ret < 0) {
            return ret;
        }
        if (ret == 0) {
            // A peer that closes in the middle of a frame must end the connection too.
            ioc->io_eof = true;
            // Bytes held from before are still decoded. If they end in a partial frame, the loop
            // gives ZIO_CHANNEL_ERR_BLOCK, and websock_readv() reports end of file because io_eof
            // is set.
            if (held == 0) {
                return 0;
            }
        }
    }
    while (ioc->encinput.offset) {
        const uint8_t* in = ioc->encinput.buffer;
        const size_t held = ioc->encinput.offset;
        // A zero payload_remain means that a frame header comes next; otherwise the buffer starts
        // with payload of the current frame. This lets a frame span many calls.
        if (ioc->payload_remain == 0) {
            // The shortest client header is 2 bytes and a 4-byte mask. Nothing has been consumed
            // yet, so the next call parses the header from its start again.
            if (held < 6) {
                return ZIO_CHANNEL_ERR_BLOCK;
            }
            const bool fin = in[0] & 0x80;
            const uint8_t opcode = in[0] & 0x0F;
            const bool has_mask = in[1] & 0x80;
            const size_t payload_len = in[1] & 0x7F;
            if (opcode != OPCODE_CONTINUATION) {
                ioc->opcode = opcode;
            }
            // A ping or pong between the fragments of a message must not lose the message's own opcode.
            if (opcode == OPCODE_BINARY) {
                ioc->data_opcode = opcode;
            }
            trace_zio_channel_websock_header_partial_decode(ioc, payload_len, unsigned(fin), unsigned(opcode),
                                                            unsigned(has_mask));
            if (opcode == OPCODE_CLOSE) {
                error_set_msg(errp, "websocket closed by peer");
                send_close(ioc, STATUS_NORMAL, "peer requested close");
                return -1;
            }
            // A continuation frame is judged by the type of the message it belongs to, so later
            // fragments of a binary message pass as binary.
            const uint8_t effective = opcode == OPCODE_CONTINUATION ? ioc->data_opcode : opcode;
            if (fin) {
                if (effective != OPCODE_BINARY && effective != OPCODE_PING && effective != OPCODE_PONG) {
                    error_set_msg(errp,
                                  "unsupported opcode: 0x%04x; only binary, close, ping, and pong websocket frames "
                                  "are supported",
                                  unsigned(effective));
                    send_close(ioc, STATUS_INVALID_DATA, "only binary, close, ping, and pong frames are supported");
                    return -1;
                }
            } else if (effective != OPCODE_BINARY) {
                error_set_msg(errp, "only binary websocket frames may be fragmented");
                send_close(ioc, STATUS_POLICY, "only binary frames may be fragmented");
                return -1;
            }
            // The WebSocket standard demands masking from clients, and the header sizes below
            // count on the mask being there.
            if (!has_mask) {
                error_set_msg(errp, "client websocket frames must be masked");
                send_close(ioc, STATUS_PROTOCOL_ERR, "client frames must be masked");
                return -1;
            }
            // Stored with the continuation already resolved, because the payload part below may
            // run in a later call that no longer sees the header.
            ioc->opcode = effective;
            size_t header_len;
            size_t length;
            if (payload_len <= 125) {
                length = payload_len;
                memcpy(ioc->mask, in + 2, 4);
                header_len = 6;
            } else if (effective == OPCODE_PING || effective == OPCODE_PONG) {
                // Control payloads are limited to 125 bytes, so the longer length forms are a
                // protocol error for them. This also guarantees that a whole control frame fits in
                // one chunk.
                error_set_msg(errp, "websocket control frame is too large");
                send_close(ioc, STATUS_PROTOCOL_ERR, "control frame is too large");
                return -1;
            } else if (payload_len == 126) {
                if (held < 8) {
                    return ZIO_CHANNEL_ERR_BLOCK;
                }
                // Bytes 01 2C give 300. The header is then 8 bytes: 2 fixed, 2 of length and 4 of
                // mask.
                length = size_t(in[2]) << 8 | in[3];
                memcpy(ioc->mask, in + 4, 4);
                header_len = 8;
            } else {
                // The long form takes 14 bytes: 2 fixed, 8 of length and 4 of mask.
                if (held < 14) {
                    return ZIO_CHANNEL_ERR_BLOCK;
                }
                uint64_t value = 0;
                for (int i = 0; i < 8; i++) {
                    value = value << 8 | in[2 + i];
                }
                length = size_t(value);
                memcpy(ioc->mask, in + 10, 4);
                header_len = 14;
            }
            uint32_t mask_word;
            memcpy(&mask_word, ioc->mask, 4);
            trace_zio_channel_websock_header_full_decode(ioc, header_len, length, mask_word);
            // From here on, the header survives only in payload_remain, opcode and mask.
            drop_front(&ioc->encinput, header_len);
            if (length == 0) {
                // An empty frame has nothing to take, and a ping without payload still wants its pong.
                if (ioc->opcode == OPCODE_PING && ioc->pong_remain == 0) {
                    encode_frame(ioc, OPCODE_PONG, nullptr, 0, 0);
                    ioc->pong_remain = ioc->encoutput.offset;
                }
                continue;
            }
            ioc->payload_remain = length;
            continue;
        }
        size_t take;
        // The rest of the frame is held. Bytes beyond it belong to the next frame and are left for
        // another round of the loop.
        if (ioc->payload_remain <= held) {
            take = ioc->payload_remain;
            ioc->payload_remain = 0;
        } else if (ioc->opcode != OPCODE_BINARY) {
            // A ping must be echoed in a single pong, so control payload is taken only when it is
            // complete.
            return ZIO_CHANNEL_ERR_BLOCK;
        } else {
            // Takes whole groups of 4, so that the next part starts at mask byte 0 again: with 10
            // bytes held of 100 remaining, 8 are taken, 2 stay and payload_remain becomes 92.
            take = held & ~size_t(3);
            if (take == 0) {
                return ZIO_CHANNEL_ERR_BLOCK;
            }
            ioc->payload_remain -= take;
        }
        uint8_t* payload = ioc->encinput.buffer;
        for (size_t i = 0; i < take; i++) {
            // Unmasks in place; XOR with the same 4 bytes undoes the client's masking.
            payload[i] ^= ioc->mask[i % 4];
        }
        trace_zio_channel_websock_payload_decode(ioc, ioc->opcode, ioc->payload_remain);
        if (ioc->opcode == OPCODE_BINARY) {
            append(&ioc->rawinput, payload, take);
        } else if (ioc->opcode == OPCODE_PING && ioc->pong_remain == 0) {
            const iovec iov{payload, take};
            encode_frame(ioc, OPCODE_PONG, &iov, 1, take);
            // Covers all that is queued up to the end of this pong: 500 bytes before a 7-byte pong
            // give 507. Until write_wire() has sent them, further pings go unanswered, so a flood
            // of pings cannot pile up replies.
            ioc->pong_remain = ioc->encoutput.offset;
        }
        drop_front(&ioc->encinput, take);
    }
    return 1;
}

void set_watch(ZIOChannelWebsock* ioc);

// Moves data while no caller is reading or writing. Errors go to io_err, which is null here
// because set_watch() arms no watch once it is set.
gboolean master_watch(ZIOChannel*, GIOCondition condition, ZIOChannelWebsock* ioc) {
    bool ok = true;
    if (condition & G_IO_OUT) {
        ok = write_wire(ioc, &ioc->io_err) >= 0;
    }
    // Skipped after a failed write, so that a second error is not stored over the first.
    if (ok && (condition & G_IO_IN)) {
        read_wire(ioc, &ioc->io_err);
    }
    // Returning FALSE removes this source, so the tag is cleared first; otherwise set_watch()
    // would remove it by its tag as well.
    ioc->io_tag = 0;
    set_watch(ioc);
    return FALSE;
}

void unref_channel(Object* s) { object_unref(s); }

// Replaces the background watch with one that fits the present state of the buffers. It must be
// called after each change to them, or data could sit with nobody waiting for the master.
void set_watch(ZIOChannelWebsock* ioc) {
    if (ioc->io_tag) {
        g_source_remove(ioc->io_tag);
        ioc->io_tag = 0;
    }
    // After an error the connection makes no more progress in the background, so the old watch is
    // gone and no new one is set.
    if (ioc->io_err) {
        return;
    }
    unsigned condition = 0;
    if (ioc->encoutput.offset) {
        condition |= G_IO_OUT;
    }
    // Stop reading while the user is behind, so that a peer cannot make memory grow without bound.
    if (ioc->encinput.offset < ZIO_CHANNEL_WEBSOCK_MAX_BUFFER &&
        ioc->rawinput.offset < ZIO_CHANNEL_WEBSOCK_MAX_BUFFER && !ioc->io_eof) {
        condition |= G_IO_IN;
    }
    if (condition) {
        // The watch holds its own reference, which unref_channel() drops when the source is
        // destroyed, so the channel outlives its callback.
        object_ref(ioc);
        ioc->io_tag =
            zio_channel_add_watch(ioc->master, GIOCondition(condition), hook<master_watch>, ioc, hook<unref_channel>);
    }
}

// Serves decoded payload from rawinput and goes to the wire only when that is empty. Frame
// boundaries are not kept: the caller sees a plain stream of bytes.
ssize_t websock_readv(ZIOChannelWebsock* ioc, const iovec* iov, size_t niov, std::vector<int>*, Error** errp) {
    // Payload that the background watch decoded before an error or a close frame is delivered first.
    if (ioc->io_err && !ioc->rawinput.offset) {
        error_forward(errp, error_duplicate(ioc->io_err));
        return -1;
    }
    if (!ioc->rawinput.offset) {
        LocalError err;
        const ssize_t ret = read_wire(ioc, err.out());
        // Other results need no handling of their own: the state of rawinput and io_eof below
        // tells a block, an end of file and data apart.
        if (ret == -1) {
            if (!ioc->rawinput.offset) {
                err.forward(errp);
                return -1;
            }
            // Payload that came before the error is delivered first; the next read reports it.
            ioc->io_err = err.release();
        }
    }
    if (!ioc->rawinput.offset) {
        if (ioc->io_eof) {
            return 0;
        }
        // Only a control frame or an empty one came, or nothing yet: that is no end of file.
        set_watch(ioc);
        return ZIO_CHANNEL_ERR_BLOCK;
    }
    // With 100 bytes decoded and two buffers of 60, the first gets 60 and the second 40, and the
    // short second one ends the loop.
    ssize_t got = 0;
    for (size_t i = 0; i < niov && ioc->rawinput.offset; i++) {
        const size_t n = std::min(iov[i].iov_len, ioc->rawinput.offset);
        memcpy(iov[i].iov_base, ioc->rawinput.buffer, n);
        drop_front(&ioc->rawinput, n);
        got += ssize_t(n);
        if (n < iov[i].iov_len) {
            break;
        }
    }
    // Taking payload may have brought rawinput below its limit, so reading from the master can
    // start again.
    set_watch(ioc);
    return got;
}

// Queues as much as there is room for in one binary frame and tries to send it. The count returned
// is payload accepted into the queue, not bytes that reached the wire.
ssize_t websock_writev(ZIOChannelWebsock* ioc, const iovec* iov, size_t niov, std::span<const int>, int, Error** errp) {
    if (ioc->io_err) {
        error_forward(errp, error_duplicate(ioc->io_err));
        return -1;
    }
    if (ioc->io_eof) {
        error_set_msg(errp, "%s", "Broken pipe");
        return -1;
    }
    size_t total = 0;
    for (size_t i = 0; i < niov; i++) {
        total += iov[i].iov_len;
    }
    const size_t held = ioc->encoutput.offset;
    // With room for 100 bytes and 300 offered, a frame of 100 is queued and 100 is returned. Frame
    // headers and pongs are not counted against the room, so `held` can pass the limit and the
    // subtraction must be guarded.
    const size_t avail = held >= ZIO_CHANNEL_WEBSOCK_MAX_BUFFER ? 0 : ZIO_CHANNEL_WEBSOCK_MAX_BUFFER - held;
    const size_t want = std::min(total, avail);
    if (want) {
        encode_frame(ioc, OPCODE_BINARY, iov, niov, want);
    }
    const ssize_t ret = write_wire(ioc, errp);
    // A block is no failure: the frame stays in encoutput, and the watch set below sends it later.
    if (ret < 0 && ret != ZIO_CHANNEL_ERR_BLOCK) {
        if (ioc->io_tag) {
            g_source_remove(ioc->io_tag);
            ioc->io_tag = 0;
        }
        return -1;
    }
    set_watch(ioc);
    return want ? ssize_t(want) : ZIO_CHANNEL_ERR_BLOCK;
}

// The source behind a caller's watch. `parent` must stay first, because GLib allocates the whole
// struct and passes it around as a GSource pointer.
struct WebsockSource {
    GSource parent;
    ZIOChannelWebsock* ioc;
    GIOCondition condition;
};

// Readiness is judged by the channel's own buffers, not by the master: readable means decoded
// payload, and writable means room in encoutput, even while the master is blocked.
GIOCondition ready_set(const ZIOChannelWebsock* ioc) {
    unsigned cond = 0;
    if (ioc->rawinput.offset) {
        cond |= G_IO_IN;
    }
    if (ioc->encoutput.offset < ZIO_CHANNEL_WEBSOCK_MAX_BUFFER) {
        cond |= G_IO_OUT;
    }
    if (ioc->io_eof) {
        cond |= G_IO_HUP;
    }
    if (ioc->io_err) {
        cond |= G_IO_ERR;
    }
    return GIOCondition(cond);
}

gboolean websock_source_prepare(GSource* source, gint* timeout) {
    auto* s = reinterpret_cast<WebsockSource*>(source);
    *timeout = -1;
    return (ready_set(s->ioc) & s->condition) != 0;
}

gboolean websock_source_check(GSource* source) {
    auto* s = reinterpret_cast<WebsockSource*>(source);
    return (ready_set(s->ioc) & s->condition) != 0;
}

gboolean websock_source_dispatch(GSource* source, GSourceFunc callback, gpointer user_data) {
    auto* s = reinterpret_cast<WebsockSource*>(source);
    // The conditions are computed afresh, so the callback sees the state at dispatch. Its result
    // decides whether the source stays.
    const auto func = zio_channel_func(callback);
    return func ? func(s->ioc, GIOCondition(ready_set(s->ioc) & s->condition), user_data) : FALSE;
}

void websock_source_finalize(GSource* source) { object_unref(reinterpret_cast<WebsockSource*>(source)->ioc); }

GSourceFuncs websock_source_funcs{
    websock_source_prepare, websock_source_check, websock_source_dispatch, websock_source_finalize, {}, {}};

// The source polls no descriptor, so the background watch must be armed first; it is what fills
// and drains the buffers that ready_set() looks at.
GSource* websock_create_watch(ZIOChannelWebsock* ioc, GIOCondition condition) {
    set_watch(ioc);
    GSource* source = g_source_new(&websock_source_funcs, sizeof(WebsockSource));
    auto* s = reinterpret_cast<WebsockSource*>(source);
    // The source owns a reference, given back in websock_source_finalize(), so the channel stays
    // valid while anyone watches it.
    s->ioc = ZIO_CHANNEL_WEBSOCK(object_ref(ioc));
    s->condition = condition;
    return source;
}

int websock_close(ZIOChannelWebsock* ioc, Error** errp) {
    trace_zio_channel_websock_close(ioc);
    return zio_channel_close(ioc->master, errp);
}

int websock_shutdown(ZIOChannelWebsock* ioc, ZIOChannelShutdown how, Error** errp) {
    return zio_channel_shutdown(ioc->master, how, errp);
}

void websock_set_cork(ZIOChannelWebsock* ioc, bool enabled) { zio_channel_set_cork(ioc->master, enabled); }
void websock_set_delay(ZIOChannelWebsock* ioc, bool enabled) { zio_channel_set_delay(ioc->master, enabled); }

int websock_set_blocking(ZIOChannelWebsock* ioc, bool enabled, Error** errp) {
    zio_channel_set_blocking(ioc->master, enabled, errp);
    return 0;
}

void websock_finalize(ZIOChannelWebsock* ioc) {
    // Handshake sources hold a bare pointer to the channel, so they must be destroyed before it
    // goes away.
    zio_channel_websock_handshake_cancel(ioc);
    object_unref(ioc->master);
    if (ioc->io_tag) {
        g_source_remove(ioc->io_tag);
    }
    if (ioc->io_err) {
        error_destroy(ioc->io_err);
    }
}

void websock_class_init(ZIOChannelClass* klass) {
    klass->io_writev = hook<websock_writev>;
    klass->io_readv = hook<websock_readv>;
    klass->io_set_blocking = hook<websock_set_blocking>;
    klass->io_set_cork = hook<websock_set_cork>;
    klass->io_set_delay = hook<websock_set_delay>;
    klass->io_close = hook<websock_close>;
    klass->io_shutdown = hook<websock_shutdown>;
    klass->io_create_watch = hook<websock_create_watch>;
}

const TypeRegistration<ZIOChannelWebsock> zio_channel_websock_type{{
    .name = TYPE_ZIO_CHANNEL_WEBSOCK,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_finalize = hook<websock_finalize>,
    .class_init = hook<websock_class_init>,
}};

}  // namespace

// Takes its own reference to `master`. The new channel carries no data until
// zio_channel_websock_handshake() has succeeded.
ZIOChannelWebsock* zio_channel_websock_new_server(ZIOChannel* master) {
    auto* ioc = object_new<ZIOChannelWebsock>(TYPE_ZIO_CHANNEL_WEBSOCK);
    ioc->master = ZIO_CHANNEL(object_ref(master));
    if (zio_channel_has_feature(master, ZIO_CHANNEL_FEATURE_SHUTDOWN)) {
        zio_channel_set_feature(ioc, ZIO_CHANNEL_FEATURE_SHUTDOWN);
    }
    trace_zio_channel_websock_new_server(ioc, master);
    return ioc;
}

// Only starts the work: `func` is called later from the default main context, when
// handshake_send() or handshake_fail() completes the task. One handshake at a time, as the task
// and source fields hold a single one.
void zio_channel_websock_handshake(ZIOChannelWebsock* ioc, ZIOTaskFunc func, gpointer opaque, GDestroyNotify destroy) {
    ioc->handshake_task = zio_task_new(ioc, func, opaque, destroy);
    trace_zio_channel_websock_handshake_start(ioc);
    trace_zio_channel_websock_handshake_pending(ioc, int(G_IO_IN));
    ioc->handshake_source = watch_master(ioc, G_IO_IN, hook<handshake_io>);
}

// Stops a handshake that is still under way and does nothing if there is none, so it may be called
// again or after completion.
void zio_channel_websock_handshake_cancel(ZIOChannelWebsock* ioc) {
    if (ioc->handshake_source) {
        // The source goes first, so that no callback can run once the task has been taken away.
        g_source_destroy(ioc->handshake_source);
        ioc->handshake_source = nullptr;
    }
    if (ZIOTask* task = std::exchange(ioc->handshake_task, nullptr)) {
        zio_task_cancel(task);
    }
}

}  // namespace zova
