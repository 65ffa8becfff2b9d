// TLS credentials, which users create with an id and components name, and the TLS session of one
// connection. This build has no TLS implementation: completing any credential object fails, and so does
// making a session; the rest of the session's operations are inert.

#pragma once

#include <sys/types.h>

#include <string>

#include "base/zom/object.h"
#include "schema/crypto.h"

namespace zova {

struct Error;

inline constexpr char TYPE_ZCRYPTO_TLS_CREDS[] = "tls-creds";
inline constexpr char TYPE_ZCRYPTO_TLS_CREDS_ANON[] = "tls-creds-anon";
inline constexpr char TYPE_ZCRYPTO_TLS_CREDS_PSK[] = "tls-creds-psk";
inline constexpr char TYPE_ZCRYPTO_TLS_CREDS_X509[] = "tls-creds-x509";

struct ZCryptoTLSCreds : Object {
    std::string dir;
    ZCryptoTLSCredsEndpoint endpoint = ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT;
    bool verify_peer = true;
    std::string priority;
};

struct ZCryptoTLSCredsClass : ObjectClass {
    bool (*reload)(ZCryptoTLSCreds* creds, Error** errp) = nullptr;
};

struct ZCryptoTLSCredsAnon : ZCryptoTLSCreds {};

struct ZCryptoTLSCredsPSK : ZCryptoTLSCreds {
    std::string username;
};

struct ZCryptoTLSCredsX509 : ZCryptoTLSCreds {
    bool sanity_check = true;
    std::string passwordid;
};

inline constexpr ObjectCast<ZCryptoTLSCreds> ZCRYPTO_TLS_CREDS{TYPE_ZCRYPTO_TLS_CREDS};

bool zcrypto_tls_creds_check_endpoint(ZCryptoTLSCreds* creds, ZCryptoTLSCredsEndpoint endpoint, Error** errp);
/// The user-created TLS credentials `id`, for the given end of a connection, with a reference for the caller.
ZCryptoTLSCreds* zcrypto_tls_creds_find(const char* id, ZCryptoTLSCredsEndpoint endpoint, Error** errp);

enum ZCryptoTLSSessionHandshakeStatus {
    ZCRYPTO_TLS_HANDSHAKE_COMPLETE = 0,
    ZCRYPTO_TLS_HANDSHAKE_SENDING = 1,
    ZCRYPTO_TLS_HANDSHAKE_RECVING = 2,
};

struct ZCryptoTLSSession;

/// The session's transport: -1 with errno (EAGAIN when it would block) on failure.
using ZCryptoTLSSessionWriteFunc = ssize_t (*)(const char* buf, size_t len, void* opaque);
using ZCryptoTLSSessionReadFunc = ssize_t (*)(char* buf, size_t len, void* opaque);

ZCryptoTLSSession* zcrypto_tls_session_new(ZCryptoTLSCreds* creds, const char* hostname, const char* authzid,
                                           ZCryptoTLSCredsEndpoint endpoint, Error** errp);
void zcrypto_tls_session_free(ZCryptoTLSSession* session);
int zcrypto_tls_session_check_credentials(ZCryptoTLSSession* session, Error** errp);
void zcrypto_tls_session_set_callbacks(ZCryptoTLSSession* session, ZCryptoTLSSessionWriteFunc write_func,
                                       ZCryptoTLSSessionReadFunc read_func, void* opaque);
ssize_t zcrypto_tls_session_write(ZCryptoTLSSession* session, const char* buf, size_t len);
ssize_t zcrypto_tls_session_read(ZCryptoTLSSession* session, char* buf, size_t len);
size_t zcrypto_tls_session_check_pending(ZCryptoTLSSession* session);
int zcrypto_tls_session_handshake(ZCryptoTLSSession* session, Error** errp);
ZCryptoTLSSessionHandshakeStatus zcrypto_tls_session_get_handshake_status(ZCryptoTLSSession* session);
int zcrypto_tls_session_get_key_size(ZCryptoTLSSession* session, Error** errp);
/// Null when the peer has no name.
const char* zcrypto_tls_session_get_peer_name(ZCryptoTLSSession* session);

}  // namespace zova
