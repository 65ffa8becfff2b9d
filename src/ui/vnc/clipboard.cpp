// The VNC clipboard extension: classic ClientCutText sets the clipboard, and clients that announced the
// extended clipboard exchange capability, notify, request and provide messages, with the text compressed by
// zlib. Only those clients receive the guest's clipboard.

#include <vector>

#include "base/async/lock_guard.h"
#include "ui/vnc/server.h"

namespace zova {
namespace {

// Moves clipboard text between one client and the shared clipboard, where the client takes part as
// a peer, cbpeer. The current record is kept in cbinfo, and its owner decides the direction: a
// record owned by cbpeer is filled from the client, any other is offered to it. Text travels late:
// a notify comes first, and the content follows on request. A client request that finds no data
// yet is remembered in cbpending and answered when the owner delivers.
enum : uint32_t {
    VNC_CLIPBOARD_TEXT = 1 << 0,
    VNC_CLIPBOARD_CAPS = 1 << 24,
    VNC_CLIPBOARD_REQUEST = 1 << 25,
    VNC_CLIPBOARD_PEEK = 1 << 26,
    VNC_CLIPBOARD_NOTIFY = 1 << 27,
    VNC_CLIPBOARD_PROVIDE = 1 << 28,
};

constexpr size_t VNC_CLIPBOARD_LIMIT = 1 << 20;

/// Runs the zlib stream, made by its own init, over all of `in` to its end with `step` (inflate or deflate),
/// doubling `out` from 8 bytes as it fills and giving up beyond 1 MiB. False when the stream did not end.
template <class Step>
bool zlib_stream_run(z_stream* stream, const uint8_t* in, size_t in_len, std::vector<uint8_t>* out, Step step) {
    // The buffer doubles as needed: 20 bytes of output take it through 8, 16 and 32, and the last
    // resize cuts it to 20.
    out->assign(8, 0);
    stream->next_in = const_cast<uint8_t*>(in);
    stream->avail_in = uInt(in_len);
    stream->next_out = out->data();
    stream->avail_out = uInt(out->size());
    bool ok = false;
    for (;;) {
        const int ret = step(stream, Z_FINISH);
        if (ret == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            break;
        }
        // A full buffer is no error, only a reason to grow. The output pointer is set anew because
        // resize may move the data.
        if (stream->avail_out == 0) {
            const size_t used = out->size();
            if (used * 2 > VNC_CLIPBOARD_LIMIT) {
                break;
            }
            out->resize(used * 2);
            stream->next_out = out->data() + used;
            stream->avail_out = uInt(out->size() - used);
        } else if (ret == Z_BUF_ERROR) {
            break;  // truncated input
        }
    }
    // A failed run also ends here with whatever was produced, so callers go by the returned bool
    // and not by the size.
    out->resize(stream->total_out);
    return ok;
}

/// Inflates `in`, giving up beyond 1 MiB; empty on failure.
bool inflate_buffer(const uint8_t* in, size_t in_len, std::vector<uint8_t>* out) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return false;
    }
    const bool ok = zlib_stream_run(&stream, in, in_len, out, inflate);
    inflateEnd(&stream);
    return ok;
}

// Compresses a whole buffer in one go, under the same 1 MiB cap on the output. False means that
// the result must not be sent.
bool deflate_buffer(const uint8_t* in, size_t in_len, std::vector<uint8_t>* out) {
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        return false;
    }
    const bool ok = zlib_stream_run(&stream, in, in_len, out, deflate);
    deflateEnd(&stream);
    return ok;
}

void vnc_clipboard_send(VncState* vs, const uint32_t* words, size_t count, const std::vector<uint8_t>* data) {
    {
        LockGuard guard(vs->output_mutex);
        vnc_write_u8(vs, 3);  // ServerCutText
        vnc_write_u8(vs, 0);
        vnc_write_u8(vs, 0);
        vnc_write_u8(vs, 0);
        // A negative length marks the extended form. It counts the flag words and the data but not
        // the header: the two-word capability message gives -8.
        vnc_write_s32(vs, -int32_t(4 * count + (data ? data->size() : 0)));
        for (size_t i = 0; i < count; i++) {
            vnc_write_u32(vs, words[i]);
        }
        if (data) {
            vnc_write(vs, data->data(), data->size());
        }
    }
    vnc_client_flush(vs);
}

void vnc_clipboard_send_words(VncState* vs, size_t count, const uint32_t* words) {
    vnc_clipboard_send(vs, words, count, nullptr);
}

void vnc_clipboard_send_text(VncState* vs, ZovaClipboardInfo* info) {
    // The text's length, then the text; a record whose owner has stored nothing yet gives an empty one.
    const auto& text = info->types[ZOVA_CLIPBOARD_TYPE_TEXT].data;
    std::vector<uint8_t> raw(4);
    if (text) {
        raw.insert(raw.end(), text->begin(), text->end());
    }
    // The prefix leaves out its own four bytes: "hi" becomes 00 00 00 02 68 69 before compression.
    store_be<uint32_t>(raw.data(), uint32_t(raw.size() - 4));
    std::vector<uint8_t> compressed;
    if (!deflate_buffer(raw.data(), raw.size(), &compressed)) {
        return;
    }
    const uint32_t flags = VNC_CLIPBOARD_PROVIDE | VNC_CLIPBOARD_TEXT;
    vnc_clipboard_send(vs, &flags, 1, &compressed);
}

// Handles two events: a record not seen before, which is announced to the client, and a change to
// the known record, which may be the data the client is waiting for.
void vnc_clipboard_peer_notify(Notifier* notifier, void* data) {
    auto* vs = static_cast<VncState*>(notifier->owner);
    auto* notify = static_cast<ZovaClipboardNotify*>(data);
    if (notify->type != ZOVA_CLIPBOARD_UPDATE_INFO) {
        return;
    }
    ZovaClipboardInfo* info = notify->info;
    // An update that came from this client is recorded but not sent back to it.
    const bool self_update = info->owner == &vs->cbpeer;
    if (info != vs->cbinfo) {
        zova_clipboard_info_unref(vs->cbinfo);
        vs->cbinfo = zova_clipboard_info_ref(info);
        // Pending requests were for the old record, and its data would no longer answer them.
        vs->cbpending = 0;
        if (!self_update) {
            uint32_t flags = VNC_CLIPBOARD_NOTIFY;
            if (info->types[ZOVA_CLIPBOARD_TYPE_TEXT].available) {
                flags |= VNC_CLIPBOARD_TEXT;
            }
            vnc_clipboard_send_words(vs, 1, &flags);
        }
        return;
    }
    if (self_update) {
        return;
    }
    if (vs->cbpending & (1u << ZOVA_CLIPBOARD_TYPE_TEXT)) {
        vs->cbpending &= ~(1u << ZOVA_CLIPBOARD_TYPE_TEXT);
        vnc_clipboard_send_text(vs, info);
    }
}

// Runs when someone wants text that this client has announced but not sent. It only asks; the
// answer arrives later as a provide message in vnc_clipboard_client_ext_msg.
void vnc_clipboard_ask_client(ZovaClipboardInfo* info, ZovaClipboardType type) {
    auto* vs = static_cast<VncState*>(info->owner->notifier.owner);
    if (type == ZOVA_CLIPBOARD_TYPE_TEXT) {
        const uint32_t flags = VNC_CLIPBOARD_REQUEST | VNC_CLIPBOARD_TEXT;
        vnc_clipboard_send_words(vs, 1, &flags);
    }
}

}  // namespace

void vnc_clipboard_announce_caps(VncState* vs) {
    if (!vnc_has_feature(vs, VNC_FEATURE_CLIPBOARD_EXT)) {
        return;
    }
    // The second word is the size limit for the one format listed, text. Zero asks the client not
    // to send text without a request.
    const uint32_t caps[2] = {
        VNC_CLIPBOARD_PROVIDE | VNC_CLIPBOARD_NOTIFY | VNC_CLIPBOARD_REQUEST | VNC_CLIPBOARD_CAPS | VNC_CLIPBOARD_TEXT,
        0};
    vnc_clipboard_send_words(vs, 2, caps);
    // The capabilities go out on each call, but the peer is registered once.
    if (!vs->cbpeer_registered) {
        vs->cbpeer.name = "vnc";
        vs->cbpeer.notifier.owner = vs;
        vs->cbpeer.notifier.notify = vnc_clipboard_peer_notify;
        vs->cbpeer.request = vnc_clipboard_ask_client;
        zova_clipboard_peer_register(&vs->cbpeer);
        vs->cbpeer_registered = true;
    }
}

// Makes a new record owned by this client, so the notifier sees its own update and sends nothing
// back. The local reference is dropped once the text is stored.
void vnc_clipboard_client_text(VncState* vs, size_t len, const uint8_t* text) {
    ZovaClipboardInfo* info = zova_clipboard_info_new(&vs->cbpeer, ZOVA_CLIPBOARD_SELECTION_CLIPBOARD);
    zova_clipboard_set_data(&vs->cbpeer, info, ZOVA_CLIPBOARD_TYPE_TEXT, len, text, true);
    zova_clipboard_info_unref(info);
}

// Capabilities and notify end the handling, while provide and request are tested one after the
// other. `len` counts the flag word that precedes `data`, so it must be at least 4 or the
// subtraction below would wrap.
void vnc_clipboard_client_ext_msg(VncState* vs, int32_t len, uint32_t flags, const uint8_t* data) {
    if (flags & VNC_CLIPBOARD_CAPS) {
        // The client's capabilities are not kept.
        return;
    }
    if (flags & VNC_CLIPBOARD_NOTIFY) {
        ZovaClipboardInfo* info = zova_clipboard_info_new(&vs->cbpeer, ZOVA_CLIPBOARD_SELECTION_CLIPBOARD);
        if (flags & VNC_CLIPBOARD_TEXT) {
            info->types[ZOVA_CLIPBOARD_TYPE_TEXT].available = true;
        }
        zova_clipboard_update(info);
        zova_clipboard_info_unref(info);
        return;
    }
    // Text is taken only while the current record is still this client's; an answer that comes
    // after another owner took over is ignored.
    if ((flags & VNC_CLIPBOARD_PROVIDE) && vs->cbinfo && vs->cbinfo->owner == &vs->cbpeer) {
        std::vector<uint8_t> buf;
        if (inflate_buffer(data, size_t(len - 4), &buf) && (flags & VNC_CLIPBOARD_TEXT) && buf.size() >= 4) {
            const uint32_t tlen = vnc_read_u32(buf.data(), 0);
            // The announced length must fit in what was inflated: a buffer of 10 bytes allows at
            // most 6. The size test before it keeps the subtraction from wrapping.
            if (tlen <= buf.size() - 4) {
                zova_clipboard_set_data(&vs->cbpeer, vs->cbinfo, ZOVA_CLIPBOARD_TYPE_TEXT, tlen, buf.data() + 4, true);
            }
        }
    }
    if ((flags & VNC_CLIPBOARD_REQUEST) && vs->cbinfo && vs->cbinfo->owner != &vs->cbpeer) {
        if ((flags & VNC_CLIPBOARD_TEXT) && vs->cbinfo->types[ZOVA_CLIPBOARD_TYPE_TEXT].available) {
            if (vs->cbinfo->types[ZOVA_CLIPBOARD_TYPE_TEXT].data) {
                vnc_clipboard_send_text(vs, vs->cbinfo);
            } else {
                // Marked before asking, so that if the owner delivers from within the call the
                // notifier already finds the request pending.
                vs->cbpending |= 1u << ZOVA_CLIPBOARD_TYPE_TEXT;
                zova_clipboard_request(vs->cbinfo, ZOVA_CLIPBOARD_TYPE_TEXT);
            }
        }
    }
}

}  // namespace zova
