// A small DER (X.690) decoder and encoder, enough for RSA keys and PKCS#8.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zova {

struct Error;

/// What is left to decode; a decode consumes only when it succeeds.
struct ZCryptoDerCursor {
    const uint8_t* data;
    size_t len;
};

/// Sees an element's content; anything but 0 rejects it.
using ZCryptoDerDecodeCb = int (*)(void* opaque, const uint8_t* value, size_t vlen, Error** errp);

int zcrypto_der_decode_int(ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque, Error** errp);
int zcrypto_der_decode_seq(ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque, Error** errp);
int zcrypto_der_decode_octet_str(ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque, Error** errp);
int zcrypto_der_decode_bit_str(ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque, Error** errp);
int zcrypto_der_decode_oid(ZCryptoDerCursor* data, ZCryptoDerDecodeCb cb, void* opaque, Error** errp);
int zcrypto_der_decode_ctx_tag(ZCryptoDerCursor* data, int tag_id, ZCryptoDerDecodeCb cb, void* opaque, Error** errp);

struct ZCryptoDerEncodeContext;

ZCryptoDerEncodeContext* zcrypto_der_encode_ctx_new();
void zcrypto_der_encode_seq_begin(ZCryptoDerEncodeContext* ctx);
void zcrypto_der_encode_seq_end(ZCryptoDerEncodeContext* ctx);
void zcrypto_der_encode_octet_str_begin(ZCryptoDerEncodeContext* ctx);
void zcrypto_der_encode_octet_str_end(ZCryptoDerEncodeContext* ctx);
/// The content stays the caller's until the context is flushed.
void zcrypto_der_encode_int(ZCryptoDerEncodeContext* ctx, const uint8_t* src, size_t src_len);
void zcrypto_der_encode_oid(ZCryptoDerEncodeContext* ctx, const uint8_t* src, size_t src_len);
void zcrypto_der_encode_octet_str(ZCryptoDerEncodeContext* ctx, const uint8_t* src, size_t src_len);
void zcrypto_der_encode_null(ZCryptoDerEncodeContext* ctx);
size_t zcrypto_der_encode_ctx_buffer_len(ZCryptoDerEncodeContext* ctx);
void zcrypto_der_encode_ctx_flush_and_free(ZCryptoDerEncodeContext* ctx, uint8_t* dst);

}  // namespace zova
