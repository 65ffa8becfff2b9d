// The NBD server's connections: the client record, its references and closing, and the handshake with its
// option phase, up to the moment a client is attached to an export.

#include "host/nbd/server.h"

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <utility>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/strings.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/crypto/tls_session.h"
#include "host/io/channel_socket.h"
#include "host/io/channel_tls.h"

namespace zova {
namespace {

// Carries an NBD connection from its accepted socket to the point where it serves an export. A
// coroutine for the client sends the greeting, then handles options one by one until one attaches
// the client, the client aborts or a step fails. The option handlers share client->opt, which is
// stamped on replies, and client->optlen, the payload bytes still unread, which must be 0 again
// before the next option. A refused option usually leaves the session usable, while a negative
// result ends it. Success leads to nbd_client_start_receive, any other outcome to
// nbd_client_close.
ZOVA_TRACE_EVENT(nbd_negotiate_send_rep_len, "Reply opt=%u:%s, type=%u:%s, len=%u");
ZOVA_TRACE_EVENT(nbd_negotiate_send_rep_err, "Reply opt=%u:%s, type=%u:%s, msg: '%s'");
ZOVA_TRACE_EVENT(nbd_negotiate_send_rep_list, "Advertising export name '%s' description '%s'");
ZOVA_TRACE_EVENT(nbd_negotiate_send_info, "Sending NBD_REP_INFO type %d (%s) with remaining length %u");
ZOVA_TRACE_EVENT(nbd_negotiate_handle_export_name, "Checking length");
ZOVA_TRACE_EVENT(nbd_negotiate_handle_export_name_request, "Client requested export '%s'");
ZOVA_TRACE_EVENT(nbd_negotiate_handle_info_requests, "Client requested %d items of info");
ZOVA_TRACE_EVENT(nbd_negotiate_handle_info_request, "Client requested info %d (%s)");
ZOVA_TRACE_EVENT(nbd_negotiate_handle_info_block_size, "advertising minimum 0x%x, preferred 0x%x, maximum 0x%x");
ZOVA_TRACE_EVENT(nbd_negotiate_handle_starttls, "Setting up TLS");
ZOVA_TRACE_EVENT(nbd_negotiate_handle_starttls_handshake, "Starting TLS handshake");
ZOVA_TRACE_EVENT(nbd_negotiate_meta_context, "Client requested %s for export %s, with %u queries");
ZOVA_TRACE_EVENT(nbd_negotiate_meta_query_skip, "Skipping meta query: %s");
ZOVA_TRACE_EVENT(nbd_negotiate_meta_query_parse, "Parsed meta query '%s'");
ZOVA_TRACE_EVENT(nbd_negotiate_meta_query_reply, "Replying with meta context '%s' id %u");
ZOVA_TRACE_EVENT(nbd_negotiate_options_flags, "Received client flags 0x%x");
ZOVA_TRACE_EVENT(nbd_negotiate_options_check_magic, "Checking opts magic 0x%lx");
ZOVA_TRACE_EVENT(nbd_negotiate_options_check_option, "Checking option %u (%s)");
ZOVA_TRACE_EVENT(nbd_negotiate_begin, "Beginning negotiation");
ZOVA_TRACE_EVENT(nbd_negotiate_new_style_size_flags, "advertising size %lu and flags 0x%x");
ZOVA_TRACE_EVENT(nbd_negotiate_success, "Negotiation succeeded");

/// Reads a whole field, naming it in the error.
int nbd_read(ZIOChannel* ioc, void* buffer, size_t size, const char* desc, Error** errp) {
    ErrorGuard guard(errp);
    if (zio_channel_read_all(ioc, buffer, size, errp) < 0) {
        error_prefix(errp, "Failed to read %s: ", desc);
        return -EIO;
    }
    return 0;
}

// Folds every channel failure into -EIO, so callers only test for a negative result. A size of 0
// is legal input here: an export without a description writes an empty one.
int nbd_write(ZIOChannel* ioc, const void* buffer, size_t size, Error** errp) {
    return zio_channel_write_all(ioc, buffer, size, errp) < 0 ? -EIO : 0;
}

// Shortens a name that came from the client before it goes into an error reply. A name may be as
// long as NBD_MAX_STRING_SIZE, and with the text around it the message would then trip the size
// assertion in nbd_negotiate_send_rep_verr. A name of 100 bytes becomes its first 80 and three
// dots.
std::string nbd_name_for_message(const std::string& name) {
    constexpr size_t limit = 80;
    if (name.size() < limit) {
        return name;
    }
    return name.substr(0, limit) + "...";
}

// Sends only the reply header. The caller must follow it with exactly len bytes of payload,
// because the client finds the next reply by counting them; one byte too few or too many puts the
// whole stream out of step.
int nbd_negotiate_send_rep_len(NBDClient* client, uint32_t type, uint32_t len, Error** errp) {
    assert(len < NBD_MAX_BUFFER_SIZE);
    trace_nbd_negotiate_send_rep_len(client->opt, nbd_opt_name(client->opt), type, nbd_rep_name(type), len);
    const NBDOptionReply rep{.magic = NBD_REP_MAGIC, .option = client->opt, .type = type, .length = len};
    return nbd_write(client->ioc, &rep, sizeof rep, errp);
}

int nbd_negotiate_send_rep(NBDClient* client, uint32_t type, Error** errp) {
    return nbd_negotiate_send_rep_len(client, type, 0, errp);
}

[[gnu::format(printf, 4, 0)]] int nbd_negotiate_send_rep_verr(NBDClient* client, uint32_t type, Error** errp,
                                                              const char* fmt, va_list va) {
    // Sends the header with the message's length, then the text without a terminating NUL. Return
    // 0 means that the refusal was delivered, not that the option succeeded: errp stays for
    // failures of the connection itself, and the option loop goes on.
    ErrorGuard guard(errp);
    const std::string msg = string_vprintf(fmt, va);
    assert(msg.size() < NBD_MAX_STRING_SIZE);
    trace_nbd_negotiate_send_rep_err(client->opt, nbd_opt_name(client->opt), type, nbd_rep_name(type), msg);
    if (nbd_negotiate_send_rep_len(client, type, static_cast<uint32_t>(msg.size()), errp) < 0) {
        return -EIO;
    }
    if (nbd_write(client->ioc, msg.data(), msg.size(), errp) < 0) {
        error_prefix(errp, "write failed (error message): ");
        return -EIO;
    }
    return 0;
}

[[gnu::format(printf, 4, 5)]] int nbd_negotiate_send_rep_err(NBDClient* client, uint32_t type, Error** errp,
                                                             const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    const int ret = nbd_negotiate_send_rep_verr(client, type, errp, fmt, va);
    va_end(va);
    return ret;
}

int nbd_negotiate_send_info(NBDClient* client, uint16_t info, uint32_t length, const void* buf, Error** errp) {
    trace_nbd_negotiate_send_info(info, nbd_info_name(info), length);
    // The announced length covers the two-byte info type as well as the data: the name "disk0" is
    // sent with length 2 + 5 = 7.
    if (nbd_negotiate_send_rep_len(client, NBD_REP_INFO, static_cast<uint32_t>(sizeof(uint16_t) + length), errp) < 0) {
        return -EIO;
    }
    const be16 type = info;
    if (nbd_write(client->ioc, &type, sizeof type, errp) < 0) {
        return -EIO;
    }
    return nbd_write(client->ioc, buf, length, errp);
}

/// Skips what is left of the option's payload, then refuses it. 0 when the reply went out.
[[gnu::format(printf, 4, 0)]] int nbd_opt_vdrop(NBDClient* client, uint32_t type, Error** errp, const char* fmt,
                                                va_list va) {
    // The unread payload has to go before the reply, or its bytes would be taken for the magic of
    // the next option. optlen is passed whole, so this works equally after a handler has read part
    // of the payload or all of it.
    int ret = nbd_skip_input(client->ioc, client->optlen, errp);
    client->optlen = 0;
    // A failed skip leaves the stream at an unknown position, so no reply is tried. With type 0
    // the payload is dropped silently.
    if (!ret && type) {
        ret = nbd_negotiate_send_rep_verr(client, type, errp, fmt, va);
    }
    return ret;
}

[[gnu::format(printf, 4, 5)]] int nbd_opt_refuse(NBDClient* client, uint32_t type, Error** errp, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    const int ret = nbd_opt_vdrop(client, type, errp, fmt, va);
    va_end(va);
    return ret;
}

[[gnu::format(printf, 3, 4)]] int nbd_opt_refuse_invalid(NBDClient* client, Error** errp, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    const int ret = nbd_opt_vdrop(client, NBD_REP_ERR_INVALID, errp, fmt, va);
    va_end(va);
    return ret;
}

/// 1 when the field was read, 0 when a refusal went out, -EIO when the read failed.
int nbd_opt_read_field(NBDClient* client, void* buffer, size_t size, bool check_nul, Error** errp) {
    // Checks the size against what the option still holds, so that a false inner length cannot
    // make the server read into the next option. With optlen at 6, a field of 8 bytes is refused,
    // the 6 bytes are skipped and the caller gets 0.
    if (size > client->optlen) {
        const int ret =
            nbd_opt_refuse_invalid(client, errp, "Inconsistent lengths in option %s", nbd_opt_name(client->opt));
        return ret < 0 ? ret : 0;
    }
    // Counted off before the read, so that a refusal for an embedded NUL below skips only the
    // bytes after this field.
    client->optlen -= static_cast<uint32_t>(size);
    if (zio_channel_read_all(client->ioc, buffer, size, errp) < 0) {
        return -EIO;
    }
    // Names are later looked up as C strings, where a NUL would end them early and let a longer
    // name match a shorter one.
    if (check_nul && memchr(buffer, '\0', size)) {
        const int ret =
            nbd_opt_refuse_invalid(client, errp, "Unexpected embedded NUL in option %s", nbd_opt_name(client->opt));
        return ret < 0 ? ret : 0;
    }
    return 1;
}

// Reads a big-endian integer of T's width. The value is stored only when the result is 1; on a
// refusal or a failure the caller's variable keeps what it had.
template <class T>
int nbd_opt_read_int(NBDClient* client, T* value, Error** errp) {
    OrderedInt<T, std::endian::big> wire;
    const int ret = nbd_opt_read_field(client, &wire, sizeof wire, false, errp);
    if (ret > 0) {
        *value = wire;
    }
    return ret;
}

// Passes over payload without storing it, with the same results as nbd_opt_read_field: 1 to go on
// with this option, 0 when it was refused and its payload dropped, negative when the connection
// failed.
int nbd_opt_skip(NBDClient* client, size_t size, Error** errp) {
    if (size > client->optlen) {
        const int ret =
            nbd_opt_refuse_invalid(client, errp, "Inconsistent lengths in option %s", nbd_opt_name(client->opt));
        return ret < 0 ? ret : 0;
    }
    client->optlen -= static_cast<uint32_t>(size);
    return nbd_skip_input(client->ioc, size, errp) < 0 ? -EIO : 1;
}

// Reads a 32-bit length and then that many bytes. The result follows nbd_opt_read_field, so a
// caller returns at once on 0 or less: on 0 the refusal has already been sent and a second reply
// would confuse the client.
int nbd_opt_read_string(NBDClient* client, std::string* out, Error** errp) {
    uint32_t len = 0;
    int ret = nbd_opt_read_int(client, &len, errp);
    if (ret <= 0) {
        return ret;
    }
    // Checked before the string is allocated, so the client's number never sets the size of the
    // allocation beyond this limit.
    if (len > NBD_MAX_STRING_SIZE) {
        ret = nbd_opt_refuse_invalid(client, errp, "Invalid name length: %u", len);
        return ret < 0 ? ret : 0;
    }
    std::string name(len, '\0');
    ret = nbd_opt_read_field(client, name.data(), len, true, errp);
    if (ret > 0) {
        *out = std::move(name);
    }
    return ret;
}

// Refuses an option that carries more payload than it should. Normally a delivered refusal gives 0
// and the session goes on; with fatal set the result is always negative, since the error is then
// also raised locally to end the connection.
int nbd_reject_length(NBDClient* client, bool fatal, Error** errp) {
    assert(client->optlen);
    int ret = nbd_opt_refuse_invalid(client, errp, "option '%s' has unexpected length", nbd_opt_name(client->opt));
    if (fatal && !ret) {
        error_set_msg(errp, "option '%s' has unexpected length", nbd_opt_name(client->opt));
        return -EINVAL;
    }
    return ret;
}

/// Takes the client's reference on `exp` in place of any earlier one, as the client attaches to it.
void nbd_client_hold_export(NBDClient* client, NBDExport* exp) {
    // The new reference is taken before the old one is dropped. If both are the same export, the
    // opposite order could release its last reference and destroy it in between.
    blk_exp_ref(exp);
    if (client->holds_export) {
        blk_exp_unref(client->exp);
    }
    client->exp = exp;
    client->holds_export = true;
}

/// The export that an option found at its start under `name`, if it is still offered: the option's replies wait on
/// the client, and hold no export while they do, or a client that reads none of them would keep it for ever and
/// zova could not quit.
NBDExport* nbd_export_still_offered(const std::string& name, uint64_t serial) {
    // The name alone is not enough: an export may have been removed and another created under the
    // same name while a reply waited. The serial tells them apart, and the caller treats a
    // mismatch as a missing export.
    NBDExport* exp = nbd_export_lookup(name.c_str());
    return exp && exp->serial == serial && exp->user_owned ? exp : nullptr;
}

void nbd_client_attach(NBDClient* client, NBDExport* exp) {
    // The reference was taken just before.
    assert(client->exp == exp && client->holds_export);
    // From here on the export's drains, context moves and shutdown reach this client through the
    // list. nbd_client_put takes it out again.
    exp->clients.push_back(client);
    // A selection counts only for the export it was made on. If the client chose contexts for
    // export "a" and then attaches to "b", or to a new export named "a", the serials differ and
    // the count drops to 0.
    if (client->export_meta.export_serial != exp->serial) {
        client->export_meta.count = 0;
    }
}

int nbd_negotiate_handle_list(NBDClient* client, Error** errp) {
    if (client->optlen) {
        return nbd_reject_length(client, false, errp);
    }
    // The replies can wait on the client: they are made first, and hold no export.
    std::vector<std::pair<std::string, std::string>> entries;
    // Names and descriptions are copied because the list is live: an export could be added or
    // removed while a write below waits, which would invalidate both the iteration and the
    // strings.
    for (NBDExport* exp : nbd_export_list()) {
        if (exp->name) {
            entries.emplace_back(*exp->name, exp->description.value_or(""));
        }
    }
    int ret = 0;
    for (const auto& [name, desc] : entries) {
        assert(name.size() <= NBD_MAX_STRING_SIZE && desc.size() <= NBD_MAX_STRING_SIZE);
        trace_nbd_negotiate_send_rep_list(name, desc);
        const auto len = static_cast<uint32_t>(name.size());
        // The payload is the four-byte name length, the name and then the description, which takes
        // whatever remains. For "disk0" with the description "boot" the length is 4 + 5 + 4 = 13.
        // An empty description simply adds nothing.
        if (nbd_negotiate_send_rep_len(client, NBD_REP_SERVER, static_cast<uint32_t>(4 + len + desc.size()), errp) <
            0) {
            ret = -EIO;
            break;
        }
        const be32 wire_len = len;
        if (nbd_write(client->ioc, &wire_len, sizeof wire_len, errp) < 0) {
            error_prefix(errp, "write failed (name length): ");
            ret = -EINVAL;
            break;
        }
        if (nbd_write(client->ioc, name.data(), len, errp) < 0) {
            error_prefix(errp, "write failed (name buffer): ");
            ret = -EINVAL;
            break;
        }
        if (nbd_write(client->ioc, desc.data(), desc.size(), errp) < 0) {
            error_prefix(errp, "write failed (description buffer): ");
            ret = -EINVAL;
            break;
        }
    }
    if (ret < 0) {
        return ret;
    }
    // The acknowledgement marks the end of the list, so it is sent even when there are no exports,
    // and never after a failed entry.
    return nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
}

// Handles the oldest way to choose an export. The payload is the bare name with no length field,
// and the protocol has no error reply for this option, so every problem returns a negative value
// and closes the connection.
int nbd_negotiate_handle_export_name(NBDClient* client, bool no_zeroes, Error** errp) {
    ErrorGuard guard(errp);
    trace_nbd_negotiate_handle_export_name();
    if (client->optlen > NBD_MAX_STRING_SIZE) {
        error_set_msg(errp, "Bad length received");
        return -EINVAL;
    }
    std::string name(client->optlen, '\0');
    if (nbd_read(client->ioc, name.data(), name.size(), "export name", errp) < 0) {
        return -EIO;
    }
    client->optlen = 0;
    trace_nbd_negotiate_handle_export_name_request(name);

    NBDExport* exp = nbd_export_lookup(name.c_str());
    if (!exp) {
        error_set_msg(errp, "export not found");
        return -EINVAL;
    }
    const uint64_t serial = exp->serial;

    uint16_t myflags = exp->nbdflags;
    // Not a property of the export: the flag is added per connection, and only to the local copy,
    // because it is meaningful only to a client that negotiated structured replies.
    if (client->structured_reply) {
        myflags |= NBD_FLAG_SEND_DF;
    }
    trace_nbd_negotiate_new_style_size_flags(exp->size, myflags);
    // The reply and its zero padding lie in one zero-initialised buffer, so a single write sends
    // either the reply alone or both. The client chooses through NBD_FLAG_C_NO_ZEROES; sending the
    // wrong length would shift everything that follows.
    struct {
        NBDExportNameReply reply;
        uint8_t zeroes[NBD_ZERO_BLOCK_SIZE];
    } buf{};
    buf.reply.size = exp->size;
    buf.reply.flags = myflags;
    const size_t len = no_zeroes ? sizeof buf.reply : sizeof buf;
    if (nbd_write(client->ioc, &buf, len, errp) < 0) {
        error_prefix(errp, "write failed: ");
        return -EINVAL;
    }
    // The write may have waited, so the earlier pointer may be stale and must not be used. Only
    // the fresh lookup is held, and nothing waits between it and the attach.
    exp = nbd_export_still_offered(name, serial);
    if (!exp) {
        error_set_msg(errp, "export not found");
        return -EINVAL;
    }
    nbd_client_hold_export(client, exp);
    nbd_client_attach(client, exp);
    return 0;
}

/// 1 when GO attached the client, 0 to go on with the next option, negative on failure.
int nbd_negotiate_handle_info(NBDClient* client, Error** errp) {
    // Serves both INFO and GO, which share payload and replies; they differ only in the block size
    // rules and in that GO attaches at the end. All input is read before the export is looked up,
    // so a refusal never leaves payload behind.
    std::string name;
    int rc = nbd_opt_read_string(client, &name, errp);
    if (rc <= 0) {
        return rc;
    }
    trace_nbd_negotiate_handle_export_name_request(name);

    uint16_t requests = 0;
    rc = nbd_opt_read_int(client, &requests, errp);
    if (rc <= 0) {
        return rc;
    }
    trace_nbd_negotiate_handle_info_requests(requests);
    bool sendname = false;
    bool blocksize = false;
    // The count comes from the client, but each read is checked against optlen. A count of 3 with
    // only 4 bytes left reads two items, and the third is refused. Unknown info types are ignored.
    while (requests--) {
        uint16_t request = 0;
        rc = nbd_opt_read_int(client, &request, errp);
        if (rc <= 0) {
            return rc;
        }
        trace_nbd_negotiate_handle_info_request(request, nbd_info_name(request));
        if (request == NBD_INFO_NAME) {
            sendname = true;
        } else if (request == NBD_INFO_BLOCK_SIZE) {
            blocksize = true;
        }
    }
    if (client->optlen) {
        return nbd_reject_length(client, false, errp);
    }

    NBDExport* exp = nbd_export_lookup(name.c_str());
    if (!exp) {
        return nbd_negotiate_send_rep_err(client, NBD_REP_ERR_UNKNOWN, errp, "export '%s' not present",
                                          nbd_name_for_message(name).c_str());
    }
    // What the replies tell of the export, taken now: they can wait on the client, and hold no export meanwhile.
    const uint64_t serial = exp->serial;
    const std::optional<std::string> description = exp->description;
    const uint32_t alignment = blk_request_alignment(exp->blk);
    const uint32_t max_transfer = blk_get_max_transfer(exp->blk);
    const uint64_t size = exp->size;
    const uint16_t nbdflags = exp->nbdflags;
    // Cleared so that nothing below can reach the export through a pointer that may dangle once a
    // write has waited.
    exp = nullptr;

    if (sendname) {
        if (nbd_negotiate_send_info(client, NBD_INFO_NAME, static_cast<uint32_t>(name.size()), name.data(), errp) < 0) {
            return -EIO;
        }
    }
    if (description) {
        const std::string& desc = *description;
        assert(desc.size() <= NBD_MAX_STRING_SIZE);
        if (nbd_negotiate_send_info(client, NBD_INFO_DESCRIPTION, static_cast<uint32_t>(desc.size()), desc.data(),
                                    errp) < 0) {
            return -EIO;
        }
    }

    // A client that did not ask for block sizes on GO may not know of any limit, so it is told 1
    // and may send unaligned requests. With an alignment of 512, GO without the request gives 1,
    // while INFO, or GO with the request, gives 512.
    const uint32_t min_block = (client->opt == NBD_OPT_INFO || blocksize) ? alignment : 1;
    assert(min_block <= NBD_MAX_BUFFER_SIZE);
    // The preferred size is at least 4096 and never below the minimum: a minimum of 512 gives
    // 4096, one of 8192 gives 8192. The maximum is the backend's transfer limit, capped at
    // NBD_MAX_BUFFER_SIZE.
    const uint32_t pref_block = std::max<uint32_t>(4096, min_block);
    const uint32_t max_block = std::min<uint32_t>(max_transfer, NBD_MAX_BUFFER_SIZE);
    trace_nbd_negotiate_handle_info_block_size(min_block, pref_block, max_block);
    const NBDInfoBlockSize sizes{
        .type = NBD_INFO_BLOCK_SIZE, .minimum = min_block, .preferred = pref_block, .maximum = max_block};
    if (nbd_negotiate_send_rep_len(client, NBD_REP_INFO, sizeof sizes, errp) < 0 ||
        nbd_write(client->ioc, &sizes, sizeof sizes, errp) < 0) {
        return -EIO;
    }

    uint16_t myflags = nbdflags;
    if (client->structured_reply) {
        myflags |= NBD_FLAG_SEND_DF;
    }
    trace_nbd_negotiate_new_style_size_flags(size, myflags);
    const NBDInfoExport info{.type = NBD_INFO_EXPORT, .size = size, .flags = myflags};
    if (nbd_negotiate_send_rep_len(client, NBD_REP_INFO, sizeof info, errp) < 0 ||
        nbd_write(client->ioc, &info, sizeof info, errp) < 0) {
        return -EIO;
    }

    // INFO reports the true alignment even to a client that did not ask for block sizes, and then
    // ends in this error instead of an acknowledgement. GO has no such refusal, as it falls back
    // to a minimum of 1.
    if (client->opt == NBD_OPT_INFO && !blocksize && alignment > 1) {
        return nbd_negotiate_send_rep_err(client, NBD_REP_ERR_BLOCK_SIZE_REQD, errp,
                                          "request NBD_INFO_BLOCK_SIZE to use this export");
    }
    // This is the last point at which a vanished export can still be reported properly, since an
    // error reply is possible only before the acknowledgement.
    if (!nbd_export_still_offered(name, serial)) {
        return nbd_negotiate_send_rep_err(client, NBD_REP_ERR_UNKNOWN, errp, "export '%s' not present",
                                          nbd_name_for_message(name).c_str());
    }
    rc = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
    if (rc < 0) {
        return rc;
    }
    if (client->opt == NBD_OPT_GO) {
        // Gone while the acknowledgement waited on the client: the protocol has no way left to say so.
        NBDExport* attached = nbd_export_still_offered(name, serial);
        if (!attached) {
            error_set_msg(errp, "export not found");
            return -EINVAL;
        }
        nbd_client_hold_export(client, attached);
        nbd_client_attach(client, attached);
        // Alignment is enforced only where the client was told of it. A minimum of 512 is stored
        // as 512; a minimum of 1 is stored as 0, meaning no check.
        client->check_align = min_block > 1 ? min_block : 0;
        return 1;
    }
    return 0;
}

int nbd_negotiate_handle_starttls(NBDClient* client, Error** errp) {
    assert(client->opt == NBD_OPT_STARTTLS);
    trace_nbd_negotiate_handle_starttls();
    // The acknowledgement must leave on the plain channel, before the TLS channel exists: the
    // client starts its handshake only after reading it.
    if (nbd_negotiate_send_rep(client, NBD_REP_ACK, errp) < 0) {
        return -EIO;
    }
    ZIOChannelTLS* tioc = zio_channel_tls_new_server(client->ioc, client->tlscreds,
                                                     client->tlsauthz ? client->tlsauthz->c_str() : nullptr, errp);
    if (!tioc) {
        return -EIO;
    }
    zio_channel_set_name(tioc, "nbd-server-tls");
    trace_nbd_negotiate_handle_starttls_handshake();
    if (!nbd_tls_handshake_wait(tioc, errp)) {
        object_unref(tioc);
        return -EIO;
    }
    // Drops only the reference that ioc held on the plain socket; sioc keeps its own. The option
    // loop compares the two pointers to tell whether TLS is on, so ioc may change only after the
    // handshake has succeeded.
    object_unref(client->ioc);
    client->ioc = tioc;
    return 0;
}

int nbd_negotiate_send_meta_context(NBDClient* client, const std::string& context, uint32_t context_id, Error** errp) {
    assert(context.size() <= NBD_MAX_STRING_SIZE);
    // An id has meaning only for a selected context, so a listing reports 0 for each.
    if (client->opt == NBD_OPT_LIST_META_CONTEXT) {
        context_id = 0;
    }
    trace_nbd_negotiate_meta_query_reply(context, context_id);
    struct {
        NBDOptionReply h;
        be32 context_id;
    } opt{.h = {.magic = NBD_REP_MAGIC,
                .option = client->opt,
                .type = NBD_REP_META_CONTEXT,
                .length = static_cast<uint32_t>(sizeof(be32) + context.size())},
          .context_id = context_id};
    static_assert(sizeof opt == 24);
    iovec iov[] = {{&opt, sizeof opt}, {const_cast<char*>(context.data()), context.size()}};
    return zio_channel_writev_all(client->ioc, iov, 2, errp) < 0 ? -EIO : 0;
}

// On a match, rest views into text and is valid only as long as the text's storage; without a
// match it is left unchanged.
bool has_prefix(std::string_view text, std::string_view prefix, std::string_view* rest) {
    if (!text.starts_with(prefix)) {
        return false;
    }
    *rest = text.substr(prefix.size());
    return true;
}

/// What an export offers as metadata contexts, taken when an option looks it up: the rest of the option and its
/// replies can wait on the client, which holds no export meanwhile.
struct NBDMetaOffer {
    bool allocation_depth = false;
    std::vector<std::string> bitmaps;
};

/// Matches one query against the export's contexts.
void nbd_meta_query_match(NBDClient* client, NBDMetaContexts* meta, const NBDMetaOffer& offer, std::string_view query) {
    // Listing and selecting differ only for a query that stops at a namespace, such as "base:". A
    // listing takes it as a wildcard for everything beneath, while a selection must name its
    // context exactly and gets nothing. A query without a match is skipped, not refused.
    const bool list = client->opt == NBD_OPT_LIST_META_CONTEXT;
    std::string_view rest;
    if (has_prefix(query, NBD_META_NS_BASE, &rest)) {
        trace_nbd_negotiate_meta_query_parse("base:");
        if (rest.empty()) {
            if (list) {
                trace_nbd_negotiate_meta_query_parse("empty");
                meta->base_allocation = true;
            }
        } else if (rest == "allocation") {
            trace_nbd_negotiate_meta_query_parse("allocation");
            meta->base_allocation = true;
        } else {
            trace_nbd_negotiate_meta_query_skip("pattern not matched");
        }
        return;
    }
    if (!has_prefix(query, NBD_META_NS_OWN, &rest)) {
        trace_nbd_negotiate_meta_query_skip("unknown namespace");
        return;
    }
    trace_nbd_negotiate_meta_query_parse("zova:");
    if (rest.empty()) {
        if (list) {
            trace_nbd_negotiate_meta_query_parse("empty");
            meta->allocation_depth = offer.allocation_depth;
            // The flags run parallel to offer.bitmaps, with one entry for each bitmap in the same
            // order; the id of a bitmap's context is derived from that index.
            meta->bitmaps.assign(offer.bitmaps.size(), true);
        }
        return;
    }
    if (rest == "allocation-depth") {
        trace_nbd_negotiate_meta_query_parse("allocation-depth");
        // Copied from the offer rather than set to true, so asking for a context that the export
        // does not provide selects nothing.
        meta->allocation_depth = offer.allocation_depth;
        return;
    }
    std::string_view bitmap;
    if (has_prefix(rest, "dirty-bitmap:", &bitmap)) {
        trace_nbd_negotiate_meta_query_parse("dirty-bitmap:");
        if (bitmap.empty()) {
            if (list) {
                trace_nbd_negotiate_meta_query_parse("empty");
                meta->bitmaps.assign(offer.bitmaps.size(), true);
            }
            return;
        }
        for (size_t i = 0; i < offer.bitmaps.size(); i++) {
            if (bitmap == offer.bitmaps[i]) {
                trace_nbd_negotiate_meta_query_parse(std::string(bitmap));
                meta->bitmaps[i] = true;
                return;
            }
        }
        trace_nbd_negotiate_meta_query_skip("no dirty-bitmap match");
        return;
    }
    trace_nbd_negotiate_meta_query_skip("unknown zova context");
}

// Returns 1 when the query was dealt with, matched or not, so that the caller reads the next one.
// 0 and negative values stop the whole option.
int nbd_negotiate_meta_query(NBDClient* client, NBDMetaContexts* meta, const NBDMetaOffer& offer, Error** errp) {
    uint32_t len = 0;
    int ret = nbd_opt_read_int(client, &len, errp);
    if (ret <= 0) {
        return ret;
    }
    if (len > NBD_MAX_STRING_SIZE) {
        trace_nbd_negotiate_meta_query_skip("length too long");
        // No context has a name this long, so the query cannot match. Skipping it keeps the
        // remaining queries readable, where a refusal would throw them away too.
        return nbd_opt_skip(client, len, errp);
    }
    std::string query(len, '\0');
    ret = nbd_opt_read_field(client, query.data(), len, true, errp);
    if (ret <= 0) {
        return ret;
    }
    nbd_meta_query_match(client, meta, offer, query);
    return 1;
}

int nbd_negotiate_meta_queries(NBDClient* client, Error** errp) {
    // Nothing has been read yet, so the refusal skips the whole payload. Any earlier selection
    // stays as it was.
    if (client->opt == NBD_OPT_SET_META_CONTEXT && !client->structured_reply) {
        return nbd_opt_refuse_invalid(client, errp, "request option '%s' when structured reply is not negotiated",
                                      nbd_opt_name(client->opt));
    }
    NBDMetaContexts scratch;
    // A listing works on a scratch record so that it cannot disturb a selection made earlier. A
    // selection replaces the previous one outright: it is cleared here, before the payload is
    // known to be valid, so a failed attempt leaves no old contexts active.
    NBDMetaContexts* meta = client->opt == NBD_OPT_LIST_META_CONTEXT ? &scratch : &client->export_meta;
    nbd_meta_contexts_clear(meta);

    std::string name;
    int ret = nbd_opt_read_string(client, &name, errp);
    if (ret <= 0) {
        nbd_meta_contexts_clear(&scratch);
        return ret;
    }
    NBDExport* exp = nbd_export_lookup(name.c_str());
    if (!exp) {
        ret = nbd_opt_refuse(client, NBD_REP_ERR_UNKNOWN, errp, "export '%s' not present",
                             nbd_name_for_message(name).c_str());
        nbd_meta_contexts_clear(&scratch);
        return ret;
    }
    // The selection only names the export: the rest of the option and its replies can wait on the client, which
    // would keep an export that was removed for ever.
    meta->export_serial = exp->serial;
    NBDMetaOffer offer{.allocation_depth = exp->allocation_depth};
    for (BdrvDirtyBitmap* bitmap : exp->export_bitmaps) {
        offer.bitmaps.emplace_back(bdrv_dirty_bitmap_name(bitmap));
    }
    exp = nullptr;
    // Sized before any query is matched, because nbd_meta_query_match writes to these entries by
    // index.
    meta->bitmaps.assign(offer.bitmaps.size(), false);

    auto finish = [&](int rc) {
        nbd_meta_contexts_clear(&scratch);
        return rc;
    };
    uint32_t nb_queries = 0;
    ret = nbd_opt_read_int(client, &nb_queries, errp);
    if (ret <= 0) {
        return finish(ret);
    }
    trace_nbd_negotiate_meta_context(nbd_opt_name(client->opt), name, nb_queries);

    // A listing without queries asks for everything on offer. A selection without queries falls to
    // the loop, which does nothing, and is acknowledged with no contexts: that is how a client
    // drops its selection.
    if (client->opt == NBD_OPT_LIST_META_CONTEXT && !nb_queries) {
        meta->base_allocation = true;
        meta->allocation_depth = offer.allocation_depth;
        meta->bitmaps.assign(offer.bitmaps.size(), true);
    } else {
        for (uint32_t i = 0; i < nb_queries; i++) {
            ret = nbd_negotiate_meta_query(client, meta, offer, errp);
            if (ret <= 0) {
                return finish(ret);
            }
        }
    }
    // The payload ends with the last query, as every option's ends with what it holds: the rest is skipped and
    // the option refused, and the selection is left empty.
    if (client->optlen) {
        nbd_meta_contexts_clear(meta);
        return finish(nbd_reject_length(client, false, errp));
    }

    // The replies are sent from the flags and not as queries match, so a context asked for twice
    // is reported once. Ids are fixed: 0 for base allocation, 1 for allocation depth and 2 + i for
    // bitmap i, so the third bitmap has id 4 even if the first two were not selected.
    size_t count = 0;
    if (meta->base_allocation) {
        if (nbd_negotiate_send_meta_context(client, NBD_CONTEXT_BASE_ALLOCATION, 0, errp) < 0) {
            return finish(-EIO);
        }
        count++;
    }
    if (meta->allocation_depth) {
        if (nbd_negotiate_send_meta_context(client, NBD_CONTEXT_ALLOCATION_DEPTH, 1, errp) < 0) {
            return finish(-EIO);
        }
        count++;
    }
    for (size_t i = 0; i < offer.bitmaps.size(); i++) {
        if (!meta->bitmaps[i]) {
            continue;
        }
        const std::string context = std::string(NBD_CONTEXT_DIRTY_BITMAP_PREFIX) + offer.bitmaps[i];
        if (nbd_negotiate_send_meta_context(client, context, static_cast<uint32_t>(2 + i), errp) < 0) {
            return finish(-EIO);
        }
        count++;
    }
    ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
    // The count is set only once the acknowledgement has gone out. Until then the selection is not
    // in force, whatever flags the queries have set.
    if (ret == 0) {
        meta->count = count;
    }
    return finish(ret);
}

/// 0 when GO or EXPORT_NAME attached the client, 1 when the client aborted, negative on failure.
int nbd_negotiate_options(NBDClient* client, Error** errp) {
    be32 wire_flags;
    if (nbd_read(client->ioc, &wire_flags, sizeof wire_flags, "flags", errp) < 0) {
        return -EIO;
    }
    // Each known flag is cleared from this copy once noted, so whatever remains is unknown. It is
    // rejected because the client would expect behaviour that the server does not have.
    uint32_t flags = wire_flags;
    trace_nbd_negotiate_options_flags(flags);
    bool fixed_newstyle = false;
    bool no_zeroes = false;
    if (flags & NBD_FLAG_C_FIXED_NEWSTYLE) {
        fixed_newstyle = true;
        flags &= ~NBD_FLAG_C_FIXED_NEWSTYLE;
    }
    if (flags & NBD_FLAG_C_NO_ZEROES) {
        no_zeroes = true;
        flags &= ~NBD_FLAG_C_NO_ZEROES;
    }
    if (flags) {
        error_set_msg(errp, "Unknown client flags 0x%x received", flags);
        return -EINVAL;
    }

    for (;;) {
        be64 magic;
        if (nbd_read(client->ioc, &magic, sizeof magic, "opts magic", errp) < 0) {
            return -EINVAL;
        }
        trace_nbd_negotiate_options_check_magic(magic.get());
        if (magic != NBD_OPTS_MAGIC) {
            error_set_msg(errp, "Bad magic received");
            return -EINVAL;
        }
        be32 option;
        be32 length;
        if (nbd_read(client->ioc, &option, sizeof option, "option", errp) < 0) {
            return -EINVAL;
        }
        client->opt = option;
        if (nbd_read(client->ioc, &length, sizeof length, "option length", errp) < 0) {
            return -EINVAL;
        }
        // Every handler that lets the loop continue must have read or skipped its entire payload.
        // A handler that forgets to do so stops here rather than reading leftover payload as an
        // option header.
        assert(!client->optlen);
        client->optlen = length;
        // Caps the payload before a handler sees it, which also bounds how much a refusal has to
        // read and discard.
        if (client->optlen > NBD_MAX_BUFFER_SIZE) {
            error_set_msg(errp, "len (%u ) is larger than max len (%u)", client->optlen, NBD_MAX_BUFFER_SIZE);
            return -EINVAL;
        }
        const uint32_t opt = client->opt;
        trace_nbd_negotiate_options_check_option(opt, nbd_opt_name(opt));

        int ret = 0;
        // TLS is required but not yet running: ioc still is the plain socket. Only STARTTLS is
        // carried out in this state; listing, choosing an export or negotiating anything else has
        // to wait until ioc has been replaced.
        if (client->tlscreds && client->ioc == client->sioc) {
            if (!fixed_newstyle) {
                error_set_msg(errp, "Unsupported option 0x%x", opt);
                return -EINVAL;
            }
            switch (opt) {
            case NBD_OPT_STARTTLS:
                if (client->optlen) {
                    // Fatal, unlike the same check once TLS is running or where none is
                    // configured: the connection ends instead of waiting for another attempt.
                    return nbd_reject_length(client, true, errp);
                }
                if (nbd_negotiate_handle_starttls(client, errp) < 0) {
                    return -EIO;
                }
                break;
            case NBD_OPT_EXPORT_NAME:
                // This option has no error reply.
                error_set_msg(errp, "Option 0x%x not permitted before TLS", opt);
                return -EINVAL;
            default:
                // A client that hangs up at once after an abort is no error.
                ret = nbd_opt_refuse(client, NBD_REP_ERR_TLS_REQD, opt == NBD_OPT_ABORT ? nullptr : errp,
                                     "Option 0x%x not permitted before TLS", opt);
                // The abort is honoured whether or not the reply got through, so the result of the
                // refusal is not looked at.
                if (opt == NBD_OPT_ABORT) {
                    return 1;
                }
                break;
            }
        } else if (fixed_newstyle) {
            switch (opt) {
            case NBD_OPT_LIST: ret = nbd_negotiate_handle_list(client, errp); break;
            // The client may hang up without waiting for this acknowledgement, so a failed write
            // is neither reported nor treated as an error.
            case NBD_OPT_ABORT: nbd_negotiate_send_rep(client, NBD_REP_ACK, nullptr); return 1;
            case NBD_OPT_EXPORT_NAME: return nbd_negotiate_handle_export_name(client, no_zeroes, errp);
            case NBD_OPT_INFO:
            case NBD_OPT_GO:
                ret = nbd_negotiate_handle_info(client, errp);
                if (ret == 1) {
                    assert(opt == NBD_OPT_GO);
                    return 0;
                }
                break;
            case NBD_OPT_STARTTLS:
                if (client->optlen) {
                    ret = nbd_reject_length(client, false, errp);
                } else if (client->tlscreds) {
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_INVALID, errp, "TLS already enabled");
                } else {
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_POLICY, errp, "TLS not configured");
                }
                break;
            case NBD_OPT_STRUCTURED_REPLY:
                if (client->optlen) {
                    ret = nbd_reject_length(client, false, errp);
                } else if (client->structured_reply) {
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_INVALID, errp,
                                                     "structured reply already negotiated");
                } else {
                    ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
                    client->structured_reply = true;
                }
                break;
            case NBD_OPT_LIST_META_CONTEXT:
            case NBD_OPT_SET_META_CONTEXT: ret = nbd_negotiate_meta_queries(client, errp); break;
            default:
                ret = nbd_opt_refuse(client, NBD_REP_ERR_UNSUP, errp, "Unsupported option %u (%s)", opt,
                                     nbd_opt_name(opt));
                break;
            }
        } else {
            // Without fixed newstyle only EXPORT_NAME has a meaning, and nothing can be refused.
            if (opt == NBD_OPT_EXPORT_NAME) {
                return nbd_negotiate_handle_export_name(client, no_zeroes, errp);
            }
            error_set_msg(errp, "Unsupported option %u (%s)", opt, nbd_opt_name(opt));
            return -EINVAL;
        }
        // 0 covers both an option carried out and one refused with a reply; either way the client
        // may send another.
        if (ret < 0) {
            return ret;
        }
    }
}

int nbd_negotiate(NBDClient* client, Error** errp) {
    ErrorGuard guard(errp);
    // The handshake waits on the client again and again; with a blocking socket, each wait would
    // stop the thread rather than just this client's coroutine.
    zio_channel_set_blocking(client->ioc, false, nullptr);
    trace_nbd_negotiate_begin();
    const NBDNewstyleGreeting greeting{.init_magic = NBD_INIT_MAGIC,
                                       .opts_magic = NBD_OPTS_MAGIC,
                                       .handshake_flags = NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES};
    if (nbd_write(client->ioc, &greeting, sizeof greeting, errp) < 0) {
        error_prefix(errp, "write failed: ");
        return -EINVAL;
    }
    // A result of 1 is an abort by the client and sets no error, so only negative results get the
    // prefix.
    const int ret = nbd_negotiate_options(client, errp);
    if (ret != 0) {
        if (ret < 0) {
            error_prefix(errp, "option negotiation failed: ");
        }
        return ret;
    }
    // The channel moves to the context that serves the export. While the export is between two
    // contexts this is null; the client is already in the export's list, so blk_aio_attached
    // attaches its channel when the new context arrives.
    if (AioContext* ctx = nbd_export_context(client->exp)) {
        zio_channel_attach_aio_context(client->ioc, ctx);
    }
    assert(!client->optlen);
    trace_nbd_negotiate_success();
    return 0;
}

void nbd_co_client_start(NBDClient* client) {
    LocalError err;
    // Both an abort and a failure end in a close, but only a failure leaves an error to report.
    // The false passed on tells the close callback that the client never finished negotiating.
    if (nbd_negotiate(client, err.out())) {
        if (err) {
            err.report();
        }
        nbd_client_close(client, false);
        return;
    }
    nbd_client_start_receive(client);
}

}  // namespace

void nbd_meta_contexts_clear(NBDMetaContexts* meta) { *meta = NBDMetaContexts{}; }

// Takes its own references on the socket and the credentials, so the caller keeps those it had.
// close_fn is called once, when the client is closed, and is expected to drop the client's first
// reference, as nbd_blockdev_client_closed does.
void nbd_client_create(ZIOChannelSocket* sioc, ZCryptoTLSCreds* tlscreds, const char* tlsauthz,
                       NBDClientCloseFn close_fn) {
    NBDClient* client = std::make_unique<NBDClient>().release();
    if (tlscreds) {
        client->tlscreds = tlscreds;
        object_ref(tlscreds);
    }
    if (tlsauthz) {
        client->tlsauthz = tlsauthz;
    }
    client->sioc = sioc;
    object_ref(sioc);
    client->ioc = sioc;
    // A second reference to the same socket, because sioc and ioc are released separately:
    // STARTTLS replaces ioc alone, and nbd_client_put drops both.
    object_ref(sioc);
    client->close_fn = close_fn;
    ZovaCoroutine* co = zova_coroutine_new([client] { nbd_co_client_start(client); });
    zova_coroutine_run(co);
}

void nbd_client_get(NBDClient* client) { client->refcount++; }

// Drops a reference and, with the last one, tears the client down. The caller must not touch the
// client afterwards unless it holds another reference.
void nbd_client_put(NBDClient* client) {
    if (--client->refcount > 0) {
        return;
    }
    // The last reference is dropped only once the client has been closed.
    assert(client->closing);
    zio_channel_detach_aio_context(client->ioc);
    object_unref(client->sioc);
    object_unref(client->ioc);
    if (client->tlscreds) {
        object_unref(client->tlscreds);
    }
    if (NBDExport* exp = client->exp) {
        auto& clients = exp->clients;
        // The client leaves the list before its reference on the export goes, since that may be
        // the last one and nbd_export_delete asserts that no clients remain.
        std::erase(clients, client);
        if (client->holds_export) {
            blk_exp_unref(exp);
        }
    }
    nbd_meta_contexts_clear(&client->export_meta);
    std::unique_ptr<NBDClient> owner(client);
}

// Starts the end of a connection but does not free the client by itself: coroutines that hold
// references finish first. It may be called repeatedly, from a drain, a shutdown or a failed
// handshake; the flag makes later calls do nothing, so the server's connection count falls only
// once.
void nbd_client_close(NBDClient* client, bool negotiated) {
    if (client->closing) {
        return;
    }
    client->closing = true;
    // Makes every pending read and write of the client's coroutines fail.
    zio_channel_shutdown(client->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    // Comes last because the callback may drop the final reference and free the client, after
    // which no member may be read.
    if (client->close_fn) {
        client->close_fn(client, negotiated);
    }
}

}  // namespace zova
