// The built-in crypto back end: session slots, key sizes, operations and their statuses, and the queue count.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "host/crypto/cryptodev.h"
#include "tests/unit/base/util/log_capture.h"

namespace zova {
namespace {

// Runs the built-in crypto back end through the public cryptodev calls and checks both ways in
// which it answers: the value a call returns and the status handed to its completion. Builtin owns
// a ready back end and fills in the request structures, and Completion records how often it was
// called and with what. A session must be created before an operation can use its id. Refused
// parameters still complete with an error status, whereas unknown ids and codes are turned down by
// the return value alone.
std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

struct Completion {
    int calls = 0;
    // Starts at 1, which is neither success nor one of the negative error codes, so a callback
    // that did not run cannot pass for either.
    int status = 1;
    static void done(Completion* c, int status) {
        c->calls++;
        c->status = status;
    }
};

struct Builtin {
    // The object has no parent, so the reference from object_new is the one the destructor drops.
    // Completing it in the constructor makes it ready for sessions.
    CryptodevBackend* b = CRYPTODEV_BACKEND(object_new(TYPE_CRYPTODEV_BACKEND_BUILTIN));
    Builtin() { EXPECT_TRUE(user_creatable_complete(b, &error_abort)); }
    ~Builtin() { object_unref(b); }

    /// The completion's status; the session id on success.
    int cipher_session(uint32_t alg, std::vector<uint8_t> key, uint64_t* id = nullptr, uint8_t direction = 1) {
        CryptodevBackendSessionInfo info;
        info.op_code = VIRTIO_CRYPTO_CIPHER_CREATE_SESSION;
        info.sym_sess_info.op_type = VIRTIO_CRYPTO_SYM_OP_CIPHER;
        info.sym_sess_info.cipher_alg = alg;
        info.sym_sess_info.key_len = uint32_t(key.size());
        // key is a by-value parameter, so this pointer stays valid until the create call has
        // returned.
        info.sym_sess_info.cipher_key = key.data();
        info.sym_sess_info.direction = direction;
        Completion c;
        // The call returns 0 even for a refused session, and the outcome arrives through the
        // completion. That must run before the call returns, because c lives in this stack frame.
        EXPECT_EQ(cryptodev_backend_create_session(b, &info, 0, {Completion::done, &c}), 0);
        EXPECT_EQ(c.calls, 1);
        if (id) {
            *id = info.session_id;
        }
        return c.status;
    }

    // Encrypts src in the given session and returns the call's own result. The completion belongs
    // to the caller, who checks it separately.
    int crypt(uint64_t id, std::vector<uint8_t> iv, std::vector<uint8_t> src, std::vector<uint8_t>* dst,
              Completion* c) {
        CryptodevBackendSymOpInfo sym;
        sym.op_type = VIRTIO_CRYPTO_SYM_OP_CIPHER;
        sym.iv = iv.data();
        sym.iv_len = uint32_t(iv.size());
        sym.src = src.data();
        sym.src_len = uint32_t(src.size());
        // The output is sized before its address is taken, since assign may move the storage.
        dst->assign(src.size(), 0);
        sym.dst = dst->data();
        sym.dst_len = uint32_t(src.size());
        CryptodevBackendOpInfo op;
        op.algtype = CRYPTODEV_BACKEND_ALG_SYM;
        op.op_code = VIRTIO_CRYPTO_CIPHER_ENCRYPT;
        op.session_id = id;
        op.sym_op_info = &sym;
        return cryptodev_backend_crypto_operation(b, &op, 0, {Completion::done, c});
    }
};

const std::string kIv = "000102030405060708090a0b0c0d0e0f";
// Exactly one 16-byte block, so no padding comes into play and the ciphertext has the same length.
const std::string kPlain = "6bc1bee22e409f96e93d7e117393172a";

TEST(CryptodevBuiltin, AesCbcKeySizesPickTheAesVariant) {
    Builtin s;
    // Published CBC vectors: the ciphertext shows which AES the key length chose.
    const struct {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
    };
    for (const auto& c : cases) {
        // 999 lies outside the 256 table slots, so an id that was not written back would not be
        // mistaken for a session.
        uint64_t id = 999;
        ASSERT_EQ(s.cipher_session(VIRTIO_CRYPTO_CIPHER_AES_CBC, from_hex(c.key), &id), 0);
        std::vector<uint8_t> dst;
        Completion done;
        ASSERT_EQ(s.crypt(id, from_hex(kIv), from_hex(kPlain), &dst, &done), 0);
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(dst, from_hex(c.cipher)) << c.key;
    }
}

TEST(CryptodevBuiltin, RefusedSessionsReportAndComplete) {
    Builtin s;
    // AES keys have 16, 24 or 32 bytes, which rules out 20. XTS splits its key in two, and half of
    // 24 is 12, which is no AES key size either.
    const struct {
        uint32_t alg;
        size_t key_len;
        const char* message;
    } cases[] = {
        {VIRTIO_CRYPTO_CIPHER_AES_CBC, 20, "Unsupported key length :20"},
        {VIRTIO_CRYPTO_CIPHER_AES_XTS, 24, "Unsupported key length :24"},
        {1, 16, "Unsupported cipher alg :1"},
    };
    // The parameters are the guest's: what is wrong with them is a guest error.
    LogCapture log(LOGMASK_GUEST_ERRORS);
    for (const auto& c : cases) {
        EXPECT_EQ(s.cipher_session(c.alg, std::vector<uint8_t>(c.key_len, 7)), -VIRTIO_CRYPTO_ERR);
        // take also empties the capture: the exact comparison would fail in the second round if
        // the first message were still there.
        EXPECT_EQ(log.take(), std::string("cryptodev_builtin_create_session: ") + c.message + "\n");
    }
    // In XTS mode 32 bytes are two AES-128 keys: the key length is accepted.
    s.cipher_session(VIRTIO_CRYPTO_CIPHER_AES_XTS, std::vector<uint8_t>(32, 7));
    // The session's status is left unchecked and just the absence of the key length message
    // matters, because the cipher layer refuses XTS later on.
    EXPECT_EQ(log.take().find("Unsupported key length"), std::string::npos);

    // An operation code the back end does not know: refused without a completion.
    CryptodevBackendSessionInfo info;
    // The virtio opcode combines the service number and the operation: (1 << 8) | 2 = 258, the
    // number expected in the message.
    info.op_code = VIRTIO_CRYPTO_HASH_CREATE_SESSION;
    Completion c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cryptodev_backend_create_session(s.b, &info, 0, {Completion::done, &c}), -VIRTIO_CRYPTO_NOTSUPP);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unsupported opcode :258"), std::string::npos);
    EXPECT_EQ(c.calls, 0);
}

TEST(CryptodevBuiltin, SessionTableFillsReusesAndIgnoresBadIds) {
    Builtin s;
    const std::vector<uint8_t> key(16, 1);
    // Fills the table completely. Ids are slot indexes handed out from the lowest free one, so the
    // sessions get 0 to 255 in order and the next request must fail.
    for (uint64_t i = 0; i < 256; i++) {
        uint64_t id = 999;
        ASSERT_EQ(s.cipher_session(VIRTIO_CRYPTO_CIPHER_AES_CBC, key, &id), 0);
        ASSERT_EQ(id, i);
    }
    LogCapture log(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(s.cipher_session(VIRTIO_CRYPTO_CIPHER_AES_CBC, key), -VIRTIO_CRYPTO_ERR);
    EXPECT_NE(log.take().find("Total number of sessions created exceeds 256"), std::string::npos);

    Completion closed;
    EXPECT_EQ(cryptodev_backend_close_session(s.b, 17, 0, {Completion::done, &closed}), 0);
    EXPECT_EQ(closed.calls, 1);
    EXPECT_EQ(closed.status, 0);
    uint64_t id = 999;
    ASSERT_EQ(s.cipher_session(VIRTIO_CRYPTO_CIPHER_AES_CBC, key, &id), 0);
    // Slot 17 is the one free entry in the full table, so the new session has to take it.
    EXPECT_EQ(id, 17u);

    // Ids outside the table and closed slots: nothing is touched and no completion runs.
    Completion none;
    EXPECT_LT(cryptodev_backend_close_session(s.b, 300, 0, {Completion::done, &none}), 0);
    // The first close of slot 3 succeeds and completes. The second finds the slot empty and fails
    // without a completion.
    EXPECT_EQ(cryptodev_backend_close_session(s.b, 3, 0, {Completion::done, &closed}), 0);
    EXPECT_LT(cryptodev_backend_close_session(s.b, 3, 0, {Completion::done, &none}), 0);
    std::vector<uint8_t> dst;
    // The empty IV does not matter, because the id is checked first. The exact log text below also
    // shows that the failed closes wrote nothing to the guest error log.
    EXPECT_EQ(s.crypt(300, {}, from_hex(kPlain), &dst, &none), -VIRTIO_CRYPTO_INVSESS);
    EXPECT_EQ(log.take(), "cryptodev_builtin_operation: Cannot find a valid session id: 300\n");
    EXPECT_EQ(none.calls, 0);
}

TEST(CryptodevBuiltin, OperationFailuresComplete) {
    Builtin s;
    uint64_t id = 0;
    ASSERT_EQ(s.cipher_session(VIRTIO_CRYPTO_CIPHER_AES_CBC, std::vector<uint8_t>(16, 1), &id), 0);
    // An IV of the wrong size cannot be set.
    std::vector<uint8_t> dst;
    Completion c;
    testing::internal::CaptureStderr();
    // AES needs a 16-byte IV and gets 5 bytes. The request itself is accepted with 0, and the
    // failure shows in the completion's status. Capturing stderr keeps the expected error report
    // out of the test output.
    EXPECT_EQ(s.crypt(id, std::vector<uint8_t>(5, 0), from_hex(kPlain), &dst, &c), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -VIRTIO_CRYPTO_ERR);

    // An algorithm type that is neither symmetric nor asymmetric never reaches the back end.
    CryptodevBackendOpInfo op;
    op.algtype = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cryptodev_backend_crypto_operation(s.b, &op, 0, {Completion::done, &c}), -VIRTIO_CRYPTO_NOTSUPP);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unsupported cryptodev alg type: 7"), std::string::npos);

    // RSA: the crypto layer has no asymmetric cipher, so the session fails.
    std::vector<uint8_t> key(64, 1);
    CryptodevBackendSessionInfo info;
    info.op_code = VIRTIO_CRYPTO_AKCIPHER_CREATE_SESSION;
    info.asym_sess_info.algo = VIRTIO_CRYPTO_AKCIPHER_RSA;
    info.asym_sess_info.keytype = VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PUBLIC;
    info.asym_sess_info.keylen = uint32_t(key.size());
    info.asym_sess_info.key = key.data();
    Completion made;
    // As with ciphers, the call returns 0 and the completion carries the error.
    EXPECT_EQ(cryptodev_backend_create_session(s.b, &info, 0, {Completion::done, &made}), 0);
    EXPECT_EQ(made.calls, 1);
    EXPECT_EQ(made.status, -VIRTIO_CRYPTO_ERR);
}

TEST(CryptodevBuiltin, QueuesAndCapabilities) {
    // Built by hand because Builtin expects completion to succeed, and here it must fail.
    Object* obj = object_new(TYPE_CRYPTODEV_BACKEND_BUILTIN);
    Error* err = nullptr;
    // The queue count is checked in two places. The property setter refuses 0 at once but accepts
    // 2, which is then refused when the object is completed.
    EXPECT_FALSE(object_property_set_uint(obj, "queues", 0, &err));
    EXPECT_STREQ(error_message_text(err), "Property 'cryptodev-backend-builtin.queues' doesn't take value '0'");
    error_destroy(err);
    // The pointer is cleared after the error is destroyed so that the next call starts with an
    // empty one.
    err = nullptr;
    ASSERT_TRUE(object_property_set_uint(obj, "queues", 2, &error_abort));
    EXPECT_FALSE(user_creatable_complete(obj, &err));
    EXPECT_STREQ(error_message_text(err), "Only support one queue in cryptdov-builtin backend");
    error_destroy(err);
    object_unref(obj);

    Builtin s;
    EXPECT_TRUE(cryptodev_backend_is_ready(s.b));
    EXPECT_EQ(s.b->conf.crypto_services, 0x17u);
    // The algorithm masks have one bit per virtio algorithm number: AES-CBC is 3, giving 1 << 3 =
    // 0x8, and RSA is 1, giving 1 << 1 = 0x2.
    EXPECT_EQ(s.b->conf.cipher_algo_l, 0x8u);
    EXPECT_EQ(s.b->conf.hash_algo, 0x4u);
    EXPECT_EQ(s.b->conf.akcipher_algo, 0x2u);
    EXPECT_EQ(s.b->conf.max_size, 0x7FFFFFFFFFFFFFE7u);
    CryptodevBackendClient* cc = s.b->conf.peers.ccs[0];
    // An ASSERT and not an EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->info_str, "cryptodev-builtin0");
    EXPECT_EQ(cc->model, "cryptodev-builtin");
    EXPECT_EQ(cc->type, CRYPTODEV_BACKEND_TYPE_BUILTIN);
}

}  // namespace
}  // namespace zova
