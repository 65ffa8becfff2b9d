// VNC authentication: the security type a display offers, the DES challenge and response of VNC
// authentication, VeNCrypt (TLS with no further authentication or with VNC authentication inside it), and the
// failure result. The password is a secret: nothing here logs or traces it.

#include <cstring>
#include <ctime>
#include <memory>

#include "base/util/random.h"
#include "host/crypto/cipher.h"
#include "host/crypto/tls_session.h"
#include "host/io/channel_tls.h"
#include "ui/vnc/server.h"

namespace zova {

// Runs the authentication exchange as a chain of handlers, each naming the next with
// vnc_client_expect. VeNCrypt goes from version to sub-type to TLS handshake, and then either
// straight to client initialisation or into the same challenge and response that plain VNC
// authentication uses. The challenge kept in the client state links the sending step to the
// checking step. A refusal ends in vnc_client_fail, and success in vnc_expect_client_init.
ZOVA_TRACE_EVENT(vnc_auth_vencrypt_version, "VNC client auth vencrypt version state=%p major=%d minor=%d");
ZOVA_TRACE_EVENT(vnc_auth_vencrypt_subauth, "VNC client auth vencrypt subauth state=%p auth=%d");

namespace {

// Encrypts the stored challenge with the display's current password and compares the result with
// the client's answer. Password and expiry are read here, not when the challenge went out, so a
// change made in between counts for this client.
size_t vnc_vncauth_check_response(VncState* vs, uint8_t* data, size_t len) {
    VncDisplay* vd = vs->vd;
    // A display can demand a password before one has been set; until then its clients are turned
    // away here.
    if (!vd->has_password) {
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "password is not set", "");
        vnc_auth_reject_client(vs);
        return 0;
    }
    if (vd->expires < time(nullptr)) {
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "password is expired", "");
        vnc_auth_reject_client(vs);
        return 0;
    }
    // The protocol takes the first 8 bytes as a DES key with the bits of each byte reversed.
    uint8_t key[8] = {};
    // For example 'a', 0x61 or 01100001, becomes 10000110, 0x86. A password shorter than eight
    // characters leaves the remaining key bytes zero.
    for (size_t i = 0; i < 8 && i < vd->password.size(); i++) {
        const uint8_t b = uint8_t(vd->password[i]);
        uint8_t r = 0;
        for (int bit = 0; bit < 8; bit++) {
            r = uint8_t(r | ((b >> bit) & 1) << (7 - bit));
        }
        key[i] = r;
    }
    LocalError err;
    std::unique_ptr<ZCryptoCipher, decltype(&zcrypto_cipher_free)> cipher{
        zcrypto_cipher_new(ZCRYPTO_CIPHER_ALG_DES, ZCRYPTO_CIPHER_MODE_ECB, key, sizeof(key), err.out()),
        zcrypto_cipher_free};
    // The key is derived from the password, so it is wiped before the paths split, whether or not
    // the cipher was made.
    zcrypto_memzero(key, sizeof(key));
    if (!cipher) {
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "cannot create cipher", err.message());
        vnc_auth_reject_client(vs);
        return 0;
    }
    uint8_t expected[sizeof(vs->challenge)];
    if (zcrypto_cipher_encrypt(cipher.get(), vs->challenge, expected, sizeof(expected), err.out()) < 0) {
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "cannot encrypt challenge response", err.message());
        vnc_auth_reject_client(vs);
        return 0;
    }
    // The whole response is compared whatever it holds, so that timing tells nothing.
    uint8_t diff = 0;
    for (size_t i = 0; i < sizeof(expected) && i < len; i++) {
        diff = uint8_t(diff | (expected[i] ^ data[i]));
    }
    if (diff != 0) {
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "mis-matched challenge response", "");
        vnc_auth_reject_client(vs);
        return 0;
    }
    trace_vnc_auth_pass(static_cast<void*>(vs), vs->auth);
    // A zero word is the success result; vnc_auth_reject_client sends 1 in its place.
    vnc_write_u32(vs, 0);
    vnc_client_flush(vs);
    vnc_expect_client_init(vs);
    return 0;
}

// Called when the handshake ends, well or badly. The watch taken off before the handshake is set
// again here, on the channel that is now the TLS one, so later reads and writes are encrypted.
void vnc_vencrypt_tls_done(ZIOTask* task, VncState* vs) {
    LocalError err;
    if (zio_task_propagate_error(task, err.out())) {
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "TLS handshake failed", err.message());
        vnc_client_fail(vs);
        return;
    }
    vnc_client_set_io_watch(vs, GIOCondition(G_IO_IN | G_IO_OUT | G_IO_HUP | G_IO_ERR));
    switch (vs->subauth) {
    case VNC_AUTH_VENCRYPT_TLSNONE:
    case VNC_AUTH_VENCRYPT_X509NONE:
        // With no inner authentication the success result follows at once. The other sub-types go
        // on to the challenge, whose check sends the result.
        vnc_write_u32(vs, 0);
        vnc_expect_client_init(vs);
        break;
    default: vnc_vncauth_send_challenge(vs); break;
    }
}

size_t vnc_vencrypt_check_subauth(VncState* vs, uint8_t* data, size_t) {
    const int auth = int(vnc_read_u32(data, 0));
    trace_vnc_auth_vencrypt_subauth(static_cast<void*>(vs), auth);
    // Just one sub-type was offered, so anything but that value is refused.
    if (auth != vs->subauth) {
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "Unsupported sub-auth version", "");
        vnc_write_u8(vs, 0);
        vnc_client_flush(vs);
        vnc_client_fail(vs);
        return 0;
    }
    // The sense is the reverse of the version reply: here 1 accepts and 0 refuses.
    vnc_write_u8(vs, 1);
    vnc_client_flush(vs);
    // From here on the bytes on the socket belong to the handshake, so the client's own watch must
    // not read them.
    vnc_client_remove_watch(vs);
    LocalError err;
    // A null authorization name means that none was configured for the display.
    ZIOChannelTLS* tls = zio_channel_tls_new_server(
        vs->ioc, vs->vd->tlscreds, vs->vd->has_tlsauthz ? vs->vd->tlsauthz.c_str() : nullptr, err.out());
    if (!tls) {
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "TLS setup failed", err.message());
        vnc_client_fail(vs);
        return 0;
    }
    zio_channel_set_name(tls, "vnc-server-tls");
    // Drops the client's reference to the plain channel now that the TLS channel wraps it; vs->ioc
    // then stands for the wrapper.
    object_unref(vs->ioc);
    vs->ioc = tls;
    trace_vnc_client_io_wrap(static_cast<void*>(vs), static_cast<void*>(vs->ioc), "tls");
    vs->tls = zio_channel_tls_get_session(tls);
    zio_channel_tls_handshake(tls, hook<vnc_vencrypt_tls_done>, vs, nullptr, nullptr);
    return 0;
}

size_t vnc_vencrypt_check_version(VncState* vs, uint8_t* data, size_t) {
    trace_vnc_auth_vencrypt_version(static_cast<void*>(vs), int(data[0]), int(data[1]));
    // Only version 0.2, the one announced by vnc_vencrypt_start, is taken. A refusal answers with
    // a non-zero byte before failing the client.
    if (data[0] != 0 || data[1] != 2) {
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "Unsupported version", "");
        vnc_write_u8(vs, 1);
        vnc_client_flush(vs);
        vnc_client_fail(vs);
        return 0;
    }
    vnc_write_u8(vs, 0);  // accepted
    vnc_write_u8(vs, 1);  // one sub-type
    vnc_write_u32(vs, uint32_t(vs->subauth));
    vnc_client_flush(vs);
    vnc_client_expect(vs, vnc_vencrypt_check_subauth, 4);
    return 0;
}

}  // namespace

// Picks one security type and, for VeNCrypt, one sub-type. X.509 credentials with a password give
// x509+vnc on the plain listener, while the same display's WebSocket side gets plain vnc.
// Credentials that are neither X.509 nor anonymous give -1 with an error.
int vnc_display_setup_auth(int* auth, int* subauth, ZCryptoTLSCreds* tlscreds, bool password, bool websocket,
                           Error** errp) {
    *subauth = VNC_AUTH_INVALID;
    // WebSocket connections get their TLS from the WebSocket layer.
    if (!tlscreds || websocket) {
        *auth = password ? VNC_AUTH_VNC : VNC_AUTH_NONE;
        return 0;
    }
    const bool x509 = object_dynamic_cast(tlscreds, TYPE_ZCRYPTO_TLS_CREDS_X509);
    const bool anon = object_dynamic_cast(tlscreds, TYPE_ZCRYPTO_TLS_CREDS_ANON);
    if (!x509 && !anon) {
        error_set_msg(errp, "Unsupported TLS cred type %s", object_get_typename(tlscreds));
        return -1;
    }
    *auth = VNC_AUTH_VENCRYPT;
    if (x509) {
        *subauth = password ? VNC_AUTH_VENCRYPT_X509VNC : VNC_AUTH_VENCRYPT_X509NONE;
    } else {
        *subauth = password ? VNC_AUTH_VENCRYPT_TLSVNC : VNC_AUTH_VENCRYPT_TLSNONE;
    }
    return 0;
}

// Fresh random bytes for each attempt, kept in the client state because the check must encrypt the
// same ones. Serves both plain VNC authentication and the inner step of VeNCrypt.
void vnc_vncauth_send_challenge(VncState* vs) {
    LocalError err;
    if (zcrypto_random_bytes(vs->challenge, err.out()) < 0) {
        trace_vnc_auth_fail(static_cast<void*>(vs), vs->auth, "cannot get random bytes", err.message());
        vnc_auth_reject_client(vs);
        return;
    }
    vnc_write(vs, vs->challenge, sizeof(vs->challenge));
    vnc_client_flush(vs);
    vnc_client_expect(vs, vnc_vncauth_check_response, sizeof(vs->challenge));
}

void vnc_vencrypt_start(VncState* vs) {
    vnc_write_u8(vs, 0);
    vnc_write_u8(vs, 2);
    vnc_client_flush(vs);
    vnc_client_expect(vs, vnc_vencrypt_check_version, 2);
}

void vnc_display_replace_password(VncDisplay* vd, std::string_view password) {
    // Wiped before the assignment, since assign may move to a new buffer and leave the old
    // characters in freed memory.
    zcrypto_memzero(vd->password.data(), vd->password.size());
    vd->password.assign(password);
    vd->has_password = true;
}

void vnc_auth_reject_client(VncState* vs) {
    vnc_write_u32(vs, 1);
    // The reason text belongs to the result from protocol 3.8 on; an older client would take it
    // for unexpected data. sizeof counts the terminating zero, so the length sent is 22.
    if (vs->minor >= 8) {
        static const char err[] = "Authentication failed";
        vnc_write_u32(vs, sizeof(err));
        vnc_write(vs, err, sizeof(err));
    }
    vnc_client_flush(vs);
    vnc_client_fail(vs);
}

// Names a pair of types as text. It covers more than vnc_display_setup_auth chooses, which is
// none, vnc and four VeNCrypt sub-types. The strings are static, so callers do not free them.
const char* vnc_auth_label(int auth, int subauth) {
    switch (auth) {
    case VNC_AUTH_INVALID: return "invalid";
    case VNC_AUTH_NONE: return "none";
    case VNC_AUTH_VNC: return "vnc";
    case VNC_AUTH_RA2: return "ra2";
    case VNC_AUTH_RA2NE: return "ra2ne";
    case VNC_AUTH_TIGHT: return "tight";
    case VNC_AUTH_ULTRA: return "ultra";
    case VNC_AUTH_TLS: return "tls";
    case VNC_AUTH_VENCRYPT:
        switch (subauth) {
        case VNC_AUTH_VENCRYPT_PLAIN: return "vencrypt+plain";
        case VNC_AUTH_VENCRYPT_TLSNONE: return "vencrypt+tls+none";
        case VNC_AUTH_VENCRYPT_TLSVNC: return "vencrypt+tls+vnc";
        case VNC_AUTH_VENCRYPT_TLSPLAIN: return "vencrypt+tls+plain";
        case VNC_AUTH_VENCRYPT_X509NONE: return "vencrypt+x509+none";
        case VNC_AUTH_VENCRYPT_X509VNC: return "vencrypt+x509+vnc";
        case VNC_AUTH_VENCRYPT_X509PLAIN: return "vencrypt+x509+plain";
        case VNC_AUTH_VENCRYPT_X509SASL: return "vencrypt+x509+sasl";
        case VNC_AUTH_VENCRYPT_TLSSASL: return "vencrypt+tls+sasl";
        default: return "vencrypt";
        }
    case VNC_AUTH_SASL: return "sasl";
    default: return "unknown";
    }
}

}  // namespace zova
