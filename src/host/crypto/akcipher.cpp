// The asymmetric cipher interface, RSA key parsing and PKCS#8 export.

#include "host/crypto/akcipher.h"

#include "base/util/error.h"
#include "base/util/hook.h"
#include "host/crypto/cipher.h"
#include "host/crypto/der.h"

namespace zova {
namespace {

// Parses RSA keys in DER form into byte vectors, wraps key bytes as PKCS#8, and forwards cipher
// operations to a context's driver table. Parsing opens the outer sequence into a cursor, then
// pulls one INTEGER after another from it through small callbacks that check and copy the content.
// Errors gather in a local holder first, so that a general message is added where the decoder gave
// none. The parsed key belongs to the caller, who returns it to the free function so that its
// private parts are wiped.
int extract_mpi(void* opaque, const uint8_t* value, size_t vlen, Error** errp) {
    if (vlen == 0) {
        error_set_msg(errp, "Empty mpi field");
        return -1;
    }
    static_cast<std::vector<uint8_t>*>(opaque)->assign(value, value + vlen);
    return 0;
}

// Accepts a one-byte version of 0 or 1; 1 is what lets rsakey_parse expect a further element after
// the eight integers.
int extract_version(uint8_t* s, const uint8_t* value, size_t vlen, Error** errp) {
    if (vlen != 1 || value[0] > 1) {
        error_set_msg(errp, "Invalid rsakey version");
        return -1;
    }
    *s = value[0];
    return 0;
}

// Keeps a view into the caller's buffer, not a copy, so the key bytes must stay in place while the
// fields are read.
int extract_seq_content(ZCryptoDerCursor* s, const uint8_t* value, size_t vlen, Error**) {
    *s = {value, vlen};
    return 0;
}

ZCryptoAkCipherRSAKey* rsakey_parse(ZCryptoAkCipherKeyType type, const uint8_t* key, size_t keylen, Error** errp) {
    auto* rsa = new ZCryptoAkCipherRSAKey;
    ZCryptoDerCursor data{key, keylen};
    ZCryptoDerCursor seq{nullptr, 0};
    LocalError err;
    const bool is_private = type == ZCRYPTO_AKCIPHER_KEY_TYPE_PRIVATE;
    // Shared failure exit: it supplies a general message if no callback or decoder set one, hands
    // the error on and frees the half-filled key.
    auto fail = [&] {
        if (!err) {
            error_set_msg(err.out(), is_private ? "Invalid RSA private key" : "Invalid RSA public key");
        }
        err.forward(errp);
        zcrypto_akcipher_rsakey_free(rsa);
        return nullptr;
    };
    // A result of 0 counts as failure too, since an empty sequence holds no fields. Bytes left in
    // `data` mean something follows the outer sequence, which is refused as well.
    if (zcrypto_der_decode_seq(&data, hook<extract_seq_content>, &seq, err.out()) <= 0 || data.len != 0) {
        // A non-null `seq.data` shows that the callback ran, which tells an empty sequence from
        // one that could not be decoded.
        if (!err && seq.data && seq.len == 0) {
            error_set_msg(err.out(), "Empty sequence");
        }
        return fail();
    }
    uint8_t version = 0;
    if (is_private && zcrypto_der_decode_int(&seq, hook<extract_version>, &version, err.out()) < 0) {
        return fail();
    }
    // The order here is the order of the integers in the encoding, so reordering an entry would
    // store a value in the wrong field without an error.
    std::vector<uint8_t>* fields_public[] = {&rsa->n, &rsa->e};
    std::vector<uint8_t>* fields_private[] = {&rsa->n, &rsa->e, &rsa->d, &rsa->p, &rsa->q, &rsa->dp, &rsa->dq, &rsa->u};
    const std::span<std::vector<uint8_t>* const> fields = is_private
                                                              ? std::span<std::vector<uint8_t>* const>(fields_private)
                                                              : std::span<std::vector<uint8_t>* const>(fields_public);
    for (std::vector<uint8_t>* field : fields) {
        if (zcrypto_der_decode_int(&seq, extract_mpi, field, err.out()) < 0) {
            return fail();
        }
    }
    // The extra element is optional: a version 1 key that ends after the eighth integer passes. In
    // a version 0 key the same element is left over and fails the check below.
    if (is_private && version == 1 && seq.len != 0) {
        // otherPrimeInfos, whose content does not matter, must be the last element.
        if (zcrypto_der_decode_seq(&seq, nullptr, nullptr, err.out()) < 0) {
            return fail();
        }
    }
    if (seq.len != 0) {
        return fail();
    }
    return rsa;
}

}  // namespace

bool zcrypto_akcipher_supports(const ZCryptoAkCipherOptions&) { return false; }

ZCryptoAkCipher* zcrypto_akcipher_new(const ZCryptoAkCipherOptions&, ZCryptoAkCipherKeyType, const uint8_t*, size_t,
                                      Error**) {
    return nullptr;
}

// The four operations go straight to the driver with no checks of their own, so the context and
// its driver must not be null.
int zcrypto_akcipher_encrypt(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, void* out, size_t out_len,
                             Error** errp) {
    return akcipher->driver->encrypt(akcipher, in, in_len, out, out_len, errp);
}

int zcrypto_akcipher_decrypt(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, void* out, size_t out_len,
                             Error** errp) {
    return akcipher->driver->decrypt(akcipher, in, in_len, out, out_len, errp);
}

int zcrypto_akcipher_sign(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, void* out, size_t out_len,
                          Error** errp) {
    return akcipher->driver->sign(akcipher, in, in_len, out, out_len, errp);
}

int zcrypto_akcipher_verify(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, const void* in2, size_t in2_len,
                            Error** errp) {
    return akcipher->driver->verify(akcipher, in, in_len, in2, in2_len, errp);
}

int zcrypto_akcipher_max_plaintext_len(const ZCryptoAkCipher* akcipher) { return akcipher->max_plaintext_len; }
int zcrypto_akcipher_max_ciphertext_len(const ZCryptoAkCipher* akcipher) { return akcipher->max_ciphertext_len; }
int zcrypto_akcipher_max_signature_len(const ZCryptoAkCipher* akcipher) { return akcipher->max_signature_len; }
int zcrypto_akcipher_max_dgst_len(const ZCryptoAkCipher* akcipher) { return akcipher->max_dgst_len; }

void zcrypto_akcipher_free(ZCryptoAkCipher* akcipher) {
    if (akcipher) {
        akcipher->driver->free(akcipher);
    }
}

// The key bytes go unparsed into the octet string, so a malformed key is exported without
// complaint.
int zcrypto_akcipher_export_p8info(const ZCryptoAkCipherOptions& opts, const uint8_t* key, size_t keylen,
                                   std::vector<uint8_t>* dst, Error** errp) {
    if (opts.alg != ZCRYPTO_AKCIPHER_ALG_RSA) {
        error_set_msg(errp, "Unsupported algorithm: %u", unsigned(opts.alg));
        return -1;
    }
    static constexpr uint8_t version = 0;
    static constexpr uint8_t rsa_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
    ZCryptoDerEncodeContext* ctx = zcrypto_der_encode_ctx_new();
    zcrypto_der_encode_seq_begin(ctx);
    zcrypto_der_encode_int(ctx, &version, 1);
    // The inner sequence identifies the algorithm: the object identifier followed by a null for
    // its parameters. It must be closed before the key is added, or the key would land inside it.
    zcrypto_der_encode_seq_begin(ctx);
    zcrypto_der_encode_oid(ctx, rsa_oid, sizeof(rsa_oid));
    zcrypto_der_encode_null(ctx);
    zcrypto_der_encode_seq_end(ctx);
    zcrypto_der_encode_octet_str(ctx, key, keylen);
    zcrypto_der_encode_seq_end(ctx);
    // The length is final only once the outer sequence is closed, and the flush writes into the
    // vector, so sizing comes between the two.
    dst->resize(zcrypto_der_encode_ctx_buffer_len(ctx));
    zcrypto_der_encode_ctx_flush_and_free(ctx, dst->data());
    return 0;
}

ZCryptoAkCipherRSAKey* zcrypto_akcipher_rsakey_parse(ZCryptoAkCipherKeyType type, const uint8_t* key, size_t keylen,
                                                     Error** errp) {
    if (type != ZCRYPTO_AKCIPHER_KEY_TYPE_PUBLIC && type != ZCRYPTO_AKCIPHER_KEY_TYPE_PRIVATE) {
        error_set_msg(errp, "Unknown key type: %d", int(type));
        return nullptr;
    }
    return rsakey_parse(type, key, keylen, errp);
}

void zcrypto_akcipher_rsakey_free(ZCryptoAkCipherRSAKey* key) {
    if (key) {
        // Only the private parts are wiped; `n` and `e` make up the public key.
        for (std::vector<uint8_t>* field : {&key->d, &key->p, &key->q, &key->dp, &key->dq, &key->u}) {
            if (!field->empty()) {
                zcrypto_memzero(field->data(), field->size());
            }
        }
        delete key;
    }
}

}  // namespace zova
