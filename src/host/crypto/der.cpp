// The DER codec.

#include "host/crypto/der.h"

#include <cassert>
#include <cstring>

#include "base/util/error.h"

namespace zova {

namespace {

// Reads and writes DER elements, each a tag, a length and a value. Decoding takes one element off
// a cursor, hands its value to a callback, and puts the cursor back if anything fails. Encoding
// first records elements as nodes in output order, adding sizes up into the enclosing containers,
// because a length is written before the content it covers. So every container must be closed
// before the total size is asked for, and the final flush writes the bytes and frees the context.
constexpr uint8_t DER_INT = 0x02;
constexpr uint8_t DER_BIT_STR = 0x03;
constexpr uint8_t DER_OCT_STR = 0x04;
constexpr uint8_t DER_NULL = 0x05;
constexpr uint8_t DER_OID = 0x06;
constexpr uint8_t DER_SEQ = 0x30;
constexpr uint8_t DER_CTX_TAG = 0xa0;

// Takes one element off the cursor and returns its value length, or -1 with the cursor where it
// was. For the bytes 02 01 05 and the integer tag, the callback sees one byte, 05, the result is 1
// and the cursor moves by 3. The value is passed as a pointer into the input, not a copy.
int zcrypto_der_decode_tlv(uint8_t expected_tag, ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque,
                           Error** errp) {
    // Kept so that a failure at any later step, the callback's included, gives back all the bytes
    // read.
    const ZCryptoDerCursor saved = *data;
    auto fail = [&] {
        *data = saved;
        return -1;
    };
    if (data->len < 1) {
        error_set_msg(errp, "Need more data");
        return -1;
    }
    const uint8_t tag = data->data[0];
    data->data++;
    data->len--;
    if (tag != expected_tag) {
        error_set_msg(errp, "Unexpected tag: expected: %u, actual: %u", unsigned(expected_tag), unsigned(tag));
        return fail();
    }
    if (data->len < 1) {
        error_set_msg(errp, "Need more data");
        return fail();
    }
    const uint8_t byte = data->data[0];
    data->data++;
    data->len--;
    size_t dlen;
    // 0x80 announces an indefinite length, which DER forbids. Ruling it out here also means that
    // the long form below has at least one length byte.
    if (byte == 0x80) {
        error_set_msg(errp, "Only definite length format is allowed");
        return fail();
    }
    // Short form: with the top bit clear, the byte is itself the length, 0 to 127.
    if (!(byte & 0x80)) {
        dlen = byte;
        if (dlen > data->len) {
            error_set_msg(errp, "Invalid content length: %u", unsigned(dlen));
            return fail();
        }
    } else {
        const size_t n = byte & 0x7f;
        // Eight bytes are as many as a 64-bit size_t holds; with more, the shifts below would push
        // out the high bits.
        if (n > 8) {
            error_set_msg(errp, "Invalid byte count of content length: %u", unsigned(n));
            return fail();
        }
        if (n > data->len) {
            error_set_msg(errp, "Invalid content length: %u", unsigned(n));
            return fail();
        }
        dlen = 0;
        // The length is stored high byte first: 82 01 00 gives n = 2 and a length of 256.
        for (size_t i = 0; i < n; i++) {
            dlen = dlen << 8 | data->data[i];
        }
        data->data += n;
        data->len -= n;
        if (dlen > data->len) {
            error_set_msg(errp, "Invalid content length: %zu", dlen);
            return fail();
        }
    }
    // The length is returned as an int, where a larger value would turn negative and look like a
    // failure.
    if (dlen >= 0x80000000u) {
        return fail();
    }
    // The cursor moves past the element before the callback runs. To read nested elements, the
    // callback needs a cursor of its own over the value.
    const uint8_t* value = data->data;
    data->data += dlen;
    data->len -= dlen;
    if (cb && cb(opaque, value, dlen, errp) != 0) {
        return fail();
    }
    return int(dlen);
}

// One element to be written. "data" is borrowed, so the caller's bytes must stay valid until the
// flush. "dlen" of a container grows as its children are added or closed.
struct Node {
    uint8_t tag;
    const uint8_t* data;  ///< Null for constructed nodes and NULL.
    size_t dlen;
    Node* parent;
    Node* next;
};

// Counts the bytes of the length field: one below 128, otherwise a count byte plus the length's
// own bytes. 300 needs two, so the result is 3.
size_t length_octets(size_t len) {
    if (len < 128) {
        return 1;
    }
    size_t k = 0;
    for (size_t v = len; v; v >>= 8) {
        k++;
    }
    return 1 + k;
}

size_t encoded_size(const Node* node) { return 1 + length_octets(node->dlen) + node->dlen; }

}  // namespace

// "root" is never written out; its "dlen" gathers the size of the whole output. "tail" starts at
// the root so that the first node becomes root.next. Both pointers refer into the object itself,
// so it must not be copied.
struct ZCryptoDerEncodeContext {
    Node root{};
    Node* current_parent = &root;
    Node* tail = &root;
};

namespace {

void add_node(ZCryptoDerEncodeContext* ctx, uint8_t tag, const uint8_t* data, size_t dlen) {
    auto* node = new Node{tag, data, dlen, ctx->current_parent, nullptr};
    ctx->tail->next = node;
    ctx->tail = node;
    // Only the direct parent grows here. Its own parent learns the full size when the container is
    // closed.
    ctx->current_parent->dlen += encoded_size(node);
}

// Opens a container: nodes added from now on count towards it. It adds nothing to its parent yet,
// as its length is still unknown.
void begin_constructed(ZCryptoDerEncodeContext* ctx, uint8_t tag) {
    auto* node = new Node{tag, nullptr, 0, ctx->current_parent, nullptr};
    ctx->tail->next = node;
    ctx->tail = node;
    ctx->current_parent = node;
}

// Closes the innermost open container, which must carry the same tag, and adds its final size to
// its parent. A sequence of a one-byte integer (3 bytes) and a NULL (2) has length 5 and adds 7.
void end_constructed(ZCryptoDerEncodeContext* ctx, uint8_t tag) {
    Node* node = ctx->current_parent;
    assert(node->tag == tag && node != &ctx->root);
    ctx->current_parent = node->parent;
    ctx->current_parent->dlen += encoded_size(node);
}

}  // namespace

int zcrypto_der_decode_int(ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque, Error** errp) {
    return zcrypto_der_decode_tlv(DER_INT, data, cb, opaque, errp);
}

int zcrypto_der_decode_seq(ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque, Error** errp) {
    return zcrypto_der_decode_tlv(DER_SEQ, data, cb, opaque, errp);
}

int zcrypto_der_decode_octet_str(ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque, Error** errp) {
    return zcrypto_der_decode_tlv(DER_OCT_STR, data, cb, opaque, errp);
}

int zcrypto_der_decode_bit_str(ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque, Error** errp) {
    return zcrypto_der_decode_tlv(DER_BIT_STR, data, cb, opaque, errp);
}

int zcrypto_der_decode_oid(ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque, Error** errp) {
    return zcrypto_der_decode_tlv(DER_OID, data, cb, opaque, errp);
}

int zcrypto_der_decode_ctx_tag(ZCryptoDerCursor* data, int tag_id, ZCryptoDerDecodeCb cb, void* opaque, Error** errp) {
    // The tag number is merged into the low bits of the tag byte: number 1 expects 0xa1.
    return zcrypto_der_decode_tlv(uint8_t(DER_CTX_TAG | tag_id), data, cb, opaque, errp);
}

ZCryptoDerEncodeContext* zcrypto_der_encode_ctx_new() { return new ZCryptoDerEncodeContext; }

void zcrypto_der_encode_seq_begin(ZCryptoDerEncodeContext* ctx) { begin_constructed(ctx, DER_SEQ); }
void zcrypto_der_encode_seq_end(ZCryptoDerEncodeContext* ctx) { end_constructed(ctx, DER_SEQ); }
// Opens an octet string as a container, for a value that is itself DER;
// zcrypto_der_encode_octet_str writes plain bytes instead.
void zcrypto_der_encode_octet_str_begin(ZCryptoDerEncodeContext* ctx) { begin_constructed(ctx, DER_OCT_STR); }
void zcrypto_der_encode_octet_str_end(ZCryptoDerEncodeContext* ctx) { end_constructed(ctx, DER_OCT_STR); }

// The bytes are written as given, with no sign byte added or leading zeros removed, so they must
// already be a valid DER integer.
void zcrypto_der_encode_int(ZCryptoDerEncodeContext* ctx, const uint8_t* src, size_t src_len) {
    add_node(ctx, DER_INT, src, src_len);
}

void zcrypto_der_encode_oid(ZCryptoDerEncodeContext* ctx, const uint8_t* src, size_t src_len) {
    add_node(ctx, DER_OID, src, src_len);
}

void zcrypto_der_encode_octet_str(ZCryptoDerEncodeContext* ctx, const uint8_t* src, size_t src_len) {
    add_node(ctx, DER_OCT_STR, src, src_len);
}

void zcrypto_der_encode_null(ZCryptoDerEncodeContext* ctx) { add_node(ctx, DER_NULL, nullptr, 0); }

// Exact once all containers are closed; the size of one still open is not yet included.
size_t zcrypto_der_encode_ctx_buffer_len(ZCryptoDerEncodeContext* ctx) { return ctx->root.dlen; }

// Writes the nodes in list order, which puts each container's header right before its children.
// "dst" needs room for the size reported above, and "ctx" is gone afterwards.
void zcrypto_der_encode_ctx_flush_and_free(ZCryptoDerEncodeContext* ctx, uint8_t* dst) {
    for (Node* node = ctx->root.next; node;) {
        *dst++ = node->tag;
        const size_t dlen = node->dlen;
        if (dlen < 128) {
            *dst++ = uint8_t(dlen);
        } else {
            const size_t k = length_octets(dlen) - 1;
            *dst++ = uint8_t(0x80 | k);
            // Writes the high byte first: 300 has k = 2 and comes out as 82 01 2c.
            for (size_t i = k; i > 0; i--) {
                *dst++ = uint8_t(dlen >> (8 * (i - 1)));
            }
        }
        // A container has no data of its own; its content comes from the nodes that follow.
        if (node->data) {
            memcpy(dst, node->data, dlen);
            dst += dlen;
        }
        Node* next = node->next;
        delete node;
        node = next;
    }
    delete ctx;
}

}  // namespace zova
