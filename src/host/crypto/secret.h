// Secrets: passwords and keys that users create as objects with an id and that components name by it. A
// secret loads its bytes once, at completion: inline, from a file or from the kernel's key store, perhaps
// base64-encoded, perhaps encrypted with another secret as AES-256-CBC key. Main thread only.
//
// Consumers get the bytes only through the lookups; the "data" property cannot be read back.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/zom/object.h"
#include "schema/crypto.h"

namespace zova {

struct Error;

inline constexpr char TYPE_ZCRYPTO_SECRET_COMMON[] = "secret_common";
inline constexpr char TYPE_ZCRYPTO_SECRET[] = "secret";
inline constexpr char TYPE_ZCRYPTO_SECRET_KEYRING[] = "secret_keyring";

struct ZCryptoSecretCommon : Object {
    std::optional<std::vector<uint8_t>> rawdata;  ///< Zeroed before it goes.
    ZCryptoSecretFormat format = ZCRYPTO_SECRET_FORMAT_RAW;
    std::optional<std::string> keyid;
    std::optional<std::string> iv;
    ~ZCryptoSecretCommon();
};

struct ZCryptoSecretCommonClass : ObjectClass {
    /// The stored form of the secret.
    bool (*load_data)(ZCryptoSecretCommon* secret, std::vector<uint8_t>* output, Error** errp) = nullptr;
};

struct ZCryptoSecret : ZCryptoSecretCommon {
    std::optional<std::string> data;
    std::optional<std::string> file;
};

struct ZCryptoSecretKeyring : ZCryptoSecretCommon {
    int32_t serial = 0;
};

/// A copy of the secret's bytes.
bool zcrypto_secret_lookup(const char* secretid, std::vector<uint8_t>* data, Error** errp);
/// The bytes as text, when they are valid UTF-8 throughout.
std::optional<std::string> zcrypto_secret_lookup_as_utf8(const char* secretid, Error** errp);
std::optional<std::string> zcrypto_secret_lookup_as_base64(const char* secretid, Error** errp);

}  // namespace zova
