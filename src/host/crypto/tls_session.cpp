// TLS credential objects and sessions, in a build without a TLS implementation.

#include "host/crypto/tls_session.h"

#include <cerrno>

#include "base/util/error.h"
#include "base/zom/user_creatable.h"

namespace zova {
namespace {

// Keeps the TLS interface present while making its use fail in a defined way. Credential objects
// of three kinds can be configured through properties, but the completion hook of each reports an
// error. Session creation fails too and gives no session, and the remaining session functions
// return fixed results. Finding credentials by id and checking their endpoint are real code and do
// not depend on a TLS library.
constexpr const char NO_TLS_CREDS[] = "TLS credentials support requires GNUTLS";
constexpr const char NO_TLS[] = "TLS requires GNUTLS support";

bool creds_get_verify_peer(ZCryptoTLSCreds* creds, Error**) { return creds->verify_peer; }
void creds_set_verify_peer(ZCryptoTLSCreds* creds, bool value, Error**) { creds->verify_peer = value; }
std::string creds_get_dir(ZCryptoTLSCreds* creds, Error**) { return creds->dir; }
void creds_set_dir(ZCryptoTLSCreds* creds, const std::string& value, Error**) { creds->dir = value; }
std::string creds_get_priority(ZCryptoTLSCreds* creds, Error**) { return creds->priority; }
void creds_set_priority(ZCryptoTLSCreds* creds, const std::string& value, Error**) { creds->priority = value; }
int creds_get_endpoint(ZCryptoTLSCreds* creds, Error**) { return int(creds->endpoint); }
void creds_set_endpoint(ZCryptoTLSCreds* creds, int value, Error**) {
    creds->endpoint = ZCryptoTLSCredsEndpoint(value);
}
// Constant, because the load functions of all three kinds only report an error.
bool creds_get_loaded(Object*, Error**) { return false; }

// Registers the properties common to all credentials once, on the abstract base. Completion and
// "loaded" are added by the concrete types.
void creds_class_init(ObjectClass* oc) {
    object_class_property_add_bool(oc, "verify-peer", hook<creds_get_verify_peer>, hook<creds_set_verify_peer>);
    object_class_property_add_str(oc, "dir", hook<creds_get_dir>, hook<creds_set_dir>);
    object_class_property_add_enum(oc, "endpoint", "ZCryptoTLSCredsEndpoint",
                                   zapi_enum_table(ZCryptoTLSCredsEndpoint{}), hook<creds_get_endpoint>,
                                   hook<creds_set_endpoint>);
    object_class_property_add_str(oc, "priority", hook<creds_get_priority>, hook<creds_set_priority>);
}

const TypeRegistration<ZCryptoTLSCreds, ZCryptoTLSCredsClass> tls_creds_type{{
    .name = TYPE_ZCRYPTO_TLS_CREDS,
    .parent = TYPE_OBJECT,
    .abstract = true,
    .class_init = hook<creds_class_init>,
}};

// These are the completion hooks. They return nothing, so the error set here is the sole sign of
// failure.
void zcrypto_tls_creds_anon_load(Object*, Error** errp) { error_set_msg(errp, "%s", NO_TLS_CREDS); }
void zcrypto_tls_creds_psk_load(Object*, Error** errp) { error_set_msg(errp, "%s", NO_TLS_CREDS); }
void zcrypto_tls_creds_x509_load(Object*, Error** errp) { error_set_msg(errp, "%s", NO_TLS_CREDS); }

// Fails without setting an error, so a caller must go by the return value and not expect a
// message.
bool zcrypto_tls_creds_x509_reload(ZCryptoTLSCreds*, Error**) { return false; }

std::string psk_get_username(ZCryptoTLSCredsPSK* creds, Error**) { return creds->username; }
void psk_set_username(ZCryptoTLSCredsPSK* creds, const std::string& value, Error**) { creds->username = value; }
bool x509_get_sanity_check(ZCryptoTLSCredsX509* creds, Error**) { return creds->sanity_check; }
void x509_set_sanity_check(ZCryptoTLSCredsX509* creds, bool value, Error**) { creds->sanity_check = value; }
std::string x509_get_passwordid(ZCryptoTLSCredsX509* creds, Error**) { return creds->passwordid; }
void x509_set_passwordid(ZCryptoTLSCredsX509* creds, const std::string& value, Error**) { creds->passwordid = value; }

// Load is a template argument because the completion hook is a bare function pointer that cannot
// carry state; each kind gets its own instance with its own hook.
template <void (*Load)(Object*, Error**)>
void concrete_class_init(ObjectClass* oc) {
    USER_CREATABLE_CLASS(oc)->complete = Load;
    object_class_property_add_bool(oc, "loaded", creds_get_loaded, nullptr);
}

void psk_class_init(ObjectClass* oc) {
    concrete_class_init<zcrypto_tls_creds_psk_load>(oc);
    object_class_property_add_str(oc, "username", hook<psk_get_username>, hook<psk_set_username>);
}

// Reuses the template for the shared part and then adds its own. This is the one kind that sets
// reload; the others keep the class's default.
void x509_class_init(ObjectClass* oc) {
    concrete_class_init<zcrypto_tls_creds_x509_load>(oc);
    static_cast<ZCryptoTLSCredsClass*>(oc)->reload = zcrypto_tls_creds_x509_reload;
    object_class_property_add_bool(oc, "sanity-check", hook<x509_get_sanity_check>, hook<x509_set_sanity_check>);
    object_class_property_add_str(oc, "passwordid", hook<x509_get_passwordid>, hook<x509_set_passwordid>);
}

// Has no properties of its own, so the template serves directly as its class initialiser.
const TypeRegistration<ZCryptoTLSCredsAnon> tls_creds_anon_type{{
    .name = TYPE_ZCRYPTO_TLS_CREDS_ANON,
    .parent = TYPE_ZCRYPTO_TLS_CREDS,
    .class_init = hook<concrete_class_init<zcrypto_tls_creds_anon_load>>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

const TypeRegistration<ZCryptoTLSCredsPSK> tls_creds_psk_type{{
    .name = TYPE_ZCRYPTO_TLS_CREDS_PSK,
    .parent = TYPE_ZCRYPTO_TLS_CREDS,
    .class_init = hook<psk_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

const TypeRegistration<ZCryptoTLSCredsX509> tls_creds_x509_type{{
    .name = TYPE_ZCRYPTO_TLS_CREDS_X509,
    .parent = TYPE_ZCRYPTO_TLS_CREDS,
    .class_init = hook<x509_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace

// Endpoints must match exactly. The message names the endpoint the caller asked for, not the one
// the credentials were configured with.
bool zcrypto_tls_creds_check_endpoint(ZCryptoTLSCreds* creds, ZCryptoTLSCredsEndpoint endpoint, Error** errp) {
    if (creds->endpoint != endpoint) {
        error_set_msg(errp, "Expected TLS credentials for a %s endpoint", zapi_enum_name(endpoint));
        return false;
    }
    return true;
}

// Resolves the id, then checks the type and the endpoint, with a separate message for each
// failure. On success the caller receives a reference of its own and has to drop it when finished.
ZCryptoTLSCreds* zcrypto_tls_creds_find(const char* id, ZCryptoTLSCredsEndpoint endpoint, Error** errp) {
    Object* obj = object_resolve_path_component(object_get_objects_root(), id);
    if (!obj) {
        error_set_msg(errp, "No TLS credentials with id '%s'", id);
        return nullptr;
    }
    // An id may name any kind of object, so the checked cast has to precede any use of the
    // endpoint field.
    auto* creds = static_cast<ZCryptoTLSCreds*>(object_dynamic_cast(obj, TYPE_ZCRYPTO_TLS_CREDS));
    if (!creds) {
        error_set_msg(errp, "Object with id '%s' is not TLS credentials", id);
        return nullptr;
    }
    if (!zcrypto_tls_creds_check_endpoint(creds, endpoint, errp)) {
        return nullptr;
    }
    // Taken after the last check, so the failing paths have no reference to give back.
    object_ref(creds);
    return creds;
}

// Does not touch the credentials, so any reference the caller holds remains its own to release.
ZCryptoTLSSession* zcrypto_tls_session_new(ZCryptoTLSCreds*, const char*, const char*, ZCryptoTLSCredsEndpoint,
                                           Error** errp) {
    error_set_msg(errp, "%s", NO_TLS);
    return nullptr;
}

// Does nothing, so cleanup code may call it with the null that zcrypto_tls_session_new returned.
void zcrypto_tls_session_free(ZCryptoTLSSession*) {}

int zcrypto_tls_session_check_credentials(ZCryptoTLSSession*, Error** errp) {
    error_set_msg(errp, "%s", NO_TLS);
    return -1;
}

// The callbacks and their opaque pointer are dropped, so they are not invoked from here.
void zcrypto_tls_session_set_callbacks(ZCryptoTLSSession*, ZCryptoTLSSessionWriteFunc, ZCryptoTLSSessionReadFunc,
                                       void*) {}

// Reports through errno, as write(2) does, because there is no Error parameter. EIO marks a hard
// failure, whereas EAGAIN would invite the caller to retry.
ssize_t zcrypto_tls_session_write(ZCryptoTLSSession*, const char*, size_t) {
    errno = EIO;
    return -1;
}

ssize_t zcrypto_tls_session_read(ZCryptoTLSSession*, char*, size_t) {
    errno = EIO;
    return -1;
}

// With nothing buffered, a loop that drains pending data ends at once.
size_t zcrypto_tls_session_check_pending(ZCryptoTLSSession*) { return 0; }

int zcrypto_tls_session_handshake(ZCryptoTLSSession*, Error** errp) {
    error_set_msg(errp, "%s", NO_TLS);
    return -1;
}

// No handshake can be in progress, so a caller that waits for completion does not wait forever.
// Failure is reported by zcrypto_tls_session_handshake, not by this status.
ZCryptoTLSSessionHandshakeStatus zcrypto_tls_session_get_handshake_status(ZCryptoTLSSession*) {
    return ZCRYPTO_TLS_HANDSHAKE_COMPLETE;
}

int zcrypto_tls_session_get_key_size(ZCryptoTLSSession*, Error** errp) {
    error_set_msg(errp, "%s", NO_TLS);
    return -1;
}

// Null means that no peer was identified, so callers must test the result before using it as a
// string.
const char* zcrypto_tls_session_get_peer_name(ZCryptoTLSSession*) { return nullptr; }

}  // namespace zova
