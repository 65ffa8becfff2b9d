// Secret objects.

#include "host/crypto/secret.h"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/util/error.h"
#include "base/util/strings.h"
#include "base/zom/user_creatable.h"
#include "host/crypto/cipher.h"

namespace zova {
namespace {

// Turns the stored form of a secret into plain bytes and serves copies of them by object id.
// Completion calls the class's load_data, then decrypts or decodes the result and moves it into
// rawdata. The lookups find an object under the objects root and refuse it until rawdata is set,
// so an object has to complete before others can use it. Decryption takes its key through the same
// lookup, which means that the key's secret must have completed first.
constexpr long KEYCTL_READ = 11;

// Callers use the result without a null check, so the object must be of a type derived from the
// common secret type.
ZCryptoSecretCommonClass* secret_class(Object* obj) {
    return static_cast<ZCryptoSecretCommonClass*>(object_class_dynamic_cast(obj->klass, TYPE_ZCRYPTO_SECRET_COMMON));
}

// Zeroes before clearing, because clear() sets the size to 0 and leaves the old bytes in the
// allocation. The empty check avoids passing on what may be a null pointer.
void wipe(std::vector<uint8_t>* bytes) {
    if (!bytes->empty()) {
        zcrypto_memzero(bytes->data(), bytes->size());
    }
    bytes->clear();
}

// Needs keyid to be set. The checks before the cipher is made leave output alone; any later
// failure wipes it, so no partial plaintext reaches the caller.
bool zcrypto_secret_decrypt(ZCryptoSecretCommon* secret, const std::vector<uint8_t>& input,
                            std::vector<uint8_t>* output, Error** errp) {
    std::vector<uint8_t> key;
    // The lookup fills a private copy of the key, which is why each exit from here on has to wipe
    // it.
    if (!zcrypto_secret_lookup(secret->keyid->c_str(), &key, errp)) {
        return false;
    }
    // AES-256 takes a key of exactly 32 raw bytes. A key kept as base64 text must therefore belong
    // to a secret whose own format is base64, so that the lookup gives the decoded bytes.
    if (key.size() != 32) {
        error_set_msg(errp, "Key should be 32 bytes in length");
        wipe(&key);
        return false;
    }
    if (!secret->iv) {
        error_set_msg(errp, "IV is required to decrypt secret");
        wipe(&key);
        return false;
    }
    // The IV is base64 text whatever the secret's format says; format applies to the ciphertext
    // alone.
    const std::optional<std::vector<uint8_t>> iv = zbase64_decode(*secret->iv, errp);
    if (!iv) {
        wipe(&key);
        return false;
    }
    // CBC needs an IV of one AES block, which is 16 bytes.
    if (iv->size() != 16) {
        error_set_msg(errp, "IV should be 16 bytes in length not %zu", iv->size());
        wipe(&key);
        return false;
    }
    const ZCryptoCipherPtr aes(
        zcrypto_cipher_new(ZCRYPTO_CIPHER_ALG_AES_256, ZCRYPTO_CIPHER_MODE_CBC, key.data(), key.size(), errp));
    // The cipher context is all that is needed from here on, so the key copy goes at once, whether
    // or not the context was made.
    wipe(&key);
    if (!aes) {
        return false;
    }
    bool ok = false;
    std::vector<uint8_t> ciphertext;
    if (zcrypto_cipher_setiv(aes.get(), iv->data(), iv->size(), errp) == 0) {
        // Undoes the text encoding before decryption, since the base64 wraps the ciphertext and
        // not the plaintext.
        if (secret->format == ZCRYPTO_SECRET_FORMAT_BASE64) {
            const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
            if (std::optional<std::vector<uint8_t>> decoded = zbase64_decode(text, errp)) {
                ciphertext = std::move(*decoded);
                ok = true;
            }
        } else {
            ciphertext = input;
            ok = true;
        }
    }
    if (ok && ciphertext.empty()) {
        // Without a single block there is no padding byte to read.
        error_set_msg(errp, "Encrypted secret has no data");
        ok = false;
    }
    if (ok) {
        // One zero byte more than the plaintext needs; the resize below cuts it off together with
        // the padding.
        output->assign(ciphertext.size() + 1, 0);
        ok = zcrypto_cipher_decrypt(aes.get(), ciphertext.data(), output->data(), ciphertext.size(), errp) == 0;
    }
    if (ok) {
        // The last decrypted byte gives the number of bytes to drop: 32 bytes of ciphertext ending
        // in a decrypted 5 leave 27. The index is based on the ciphertext size because output has
        // one extra byte at its end.
        const size_t padding = (*output)[ciphertext.size() - 1];
        // The comparison with the size keeps the subtraction below from wrapping around.
        if (padding > 16 || padding > ciphertext.size()) {
            error_set_msg(errp, "Incorrect number of padding bytes (%d) found on decrypted data", int(padding));
            ok = false;
        } else {
            output->resize(ciphertext.size() - padding);
        }
    }
    if (!ok) {
        wipe(output);
    }
    wipe(&ciphertext);
    return ok;
}

// Loads the stored bytes through the concrete class and converts them in one of three ways:
// decryption, base64 decoding or a plain copy. A failure leaves rawdata as it was, so on a first
// completion the lookups keep reporting that the secret has no data.
void zcrypto_secret_complete(Object* obj, Error** errp) {
    auto* secret = static_cast<ZCryptoSecretCommon*>(obj);
    ZCryptoSecretCommonClass* klass = secret_class(obj);
    if (!klass->load_data) {
        error_set_msg(errp, "%s provides no 'load_data' method'", object_get_typename(obj));
        return;
    }
    std::vector<uint8_t> input;
    if (!klass->load_data(secret, &input, errp)) {
        return;
    }
    std::vector<uint8_t> output;
    bool ok = true;
    // The key id is tested first because zcrypto_secret_decrypt handles base64 itself; decoding
    // here as well would do it twice.
    if (secret->keyid) {
        ok = zcrypto_secret_decrypt(secret, input, &output, errp);
    } else if (secret->format == ZCRYPTO_SECRET_FORMAT_BASE64) {
        const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
        if (std::optional<std::vector<uint8_t>> decoded = zbase64_decode(text, errp)) {
            output = std::move(*decoded);
        } else {
            ok = false;
        }
    } else {
        output = input;
    }
    // Wiped on success and on failure alike, since for an unencrypted secret these bytes are the
    // password itself or its base64 form.
    wipe(&input);
    if (ok) {
        // Setting rawdata is what makes the secret visible to find_secret and turns "loaded" true.
        secret->rawdata = std::move(output);
    }
}

// Tests for presence and not for length, so a raw secret that loaded zero bytes still counts as
// loaded.
bool secret_get_loaded(Object* obj, Error**) { return static_cast<ZCryptoSecretCommon*>(obj)->rawdata.has_value(); }

int secret_get_format(Object* obj, Error**) { return int(static_cast<ZCryptoSecretCommon*>(obj)->format); }

void secret_set_format(Object* obj, int value, Error**) {
    static_cast<ZCryptoSecretCommon*>(obj)->format = ZCryptoSecretFormat(value);
}

std::string secret_get_keyid(Object* obj, Error**) {
    return static_cast<ZCryptoSecretCommon*>(obj)->keyid.value_or("");
}

// Once a value is set, completion treats the loaded bytes as ciphertext and requires an IV as
// well. Setting it after completion does not change rawdata.
void secret_set_keyid(Object* obj, const std::string& value, Error**) {
    static_cast<ZCryptoSecretCommon*>(obj)->keyid = value;
}

std::string secret_get_iv(Object* obj, Error**) { return static_cast<ZCryptoSecretCommon*>(obj)->iv.value_or(""); }

void secret_set_iv(Object* obj, const std::string& value, Error**) {
    static_cast<ZCryptoSecretCommon*>(obj)->iv = value;
}

// The completion logic is shared, so a concrete secret type supplies only load_data and its own
// properties. "loaded" gets no setter because it is derived from rawdata.
void secret_common_class_init(ObjectClass* oc) {
    USER_CREATABLE_CLASS(oc)->complete = zcrypto_secret_complete;
    object_class_property_add_bool(oc, "loaded", secret_get_loaded, nullptr);
    object_class_property_add_enum(oc, "format", "ZCryptoSecretFormat", zapi_enum_table(ZCryptoSecretFormat{}),
                                   secret_get_format, secret_set_format);
    object_class_property_add_str(oc, "keyid", secret_get_keyid, secret_set_keyid);
    object_class_property_add_str(oc, "iv", secret_get_iv, secret_set_iv);
}

const TypeRegistration<ZCryptoSecretCommon, ZCryptoSecretCommonClass> secret_common_type{{
    .name = TYPE_ZCRYPTO_SECRET_COMMON,
    .parent = TYPE_OBJECT,
    .abstract = true,
    .class_init = hook<secret_common_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

// Delivers the bytes exactly as stored, without trimming: a file holding "abc" and a newline gives
// 4 bytes. Having both sources is an error, so neither silently wins.
bool zcrypto_secret_load_data(ZCryptoSecretCommon* common, std::vector<uint8_t>* output, Error** errp) {
    auto* secret = static_cast<ZCryptoSecret*>(common);
    if (secret->file && secret->data) {
        error_set_msg(errp, "'file' and 'data' are mutually exclusive");
        return false;
    }
    if (secret->file) {
        gchar* contents = nullptr;
        gsize length = 0;
        GError* gerr = nullptr;
        if (!g_file_get_contents(secret->file->c_str(), &contents, &length, &gerr)) {
            error_set_msg(errp, "Unable to read %s: %s", secret->file->c_str(), gerr->message);
            // The message has to be formatted first, as it belongs to the GError freed here.
            g_error_free(gerr);
            return false;
        }
        output->assign(contents, contents + length);
        // GLib's buffer is a second copy of the secret, so it is zeroed before g_free returns it
        // to the heap.
        zcrypto_memzero(contents, length);
        g_free(contents);
        return true;
    }
    if (secret->data) {
        output->assign(secret->data->begin(), secret->data->end());
        return true;
    }
    error_set_msg(errp, "Either 'file' or 'data' must be provided");
    return false;
}

// Zeroes the characters but leaves the string set and its length unchanged, so callers must
// replace or destroy it afterwards.
void wipe_data(ZCryptoSecret* secret) {
    if (secret->data) {
        zcrypto_memzero(secret->data->data(), secret->data->size());
    }
}

void secret_set_data(Object* obj, const std::string& value, Error**) {
    auto* secret = static_cast<ZCryptoSecret*>(obj);
    // The new value may take the old one's buffer, or free it: either way nothing of the old one is left.
    wipe_data(secret);
    secret->data = value;
}

std::string secret_get_file(Object* obj, Error**) { return static_cast<ZCryptoSecret*>(obj)->file.value_or(""); }

void secret_set_file(Object* obj, const std::string& value, Error**) { static_cast<ZCryptoSecret*>(obj)->file = value; }

// Covers the inline "data" string alone; the loaded bytes are wiped by the ZCryptoSecretCommon
// destructor.
void secret_finalize(ZCryptoSecret* secret) { wipe_data(secret); }

void secret_class_init(ObjectClass* oc) {
    static_cast<ZCryptoSecretCommonClass*>(oc)->load_data = zcrypto_secret_load_data;
    // Write-only: whoever may read object properties must not be shown the password.
    object_class_property_add_str(oc, "data", nullptr, secret_set_data);
    object_class_property_add_str(oc, "file", secret_get_file, secret_set_file);
}

const TypeRegistration<ZCryptoSecret> secret_type{{
    .name = TYPE_ZCRYPTO_SECRET,
    .parent = TYPE_ZCRYPTO_SECRET_COMMON,
    .instance_finalize = hook<secret_finalize>,
    .class_init = hook<secret_class_init>,
}};

// Reads the key in two calls: the first, with no buffer, asks for the size, and the second fetches
// the content.
bool zcrypto_secret_keyring_load_data(ZCryptoSecretCommon* common, std::vector<uint8_t>* output, Error** errp) {
    auto* secret = static_cast<ZCryptoSecretKeyring*>(common);
    if (secret->serial == 0) {
        error_set_msg(errp, "'serial' parameter must be provided");
        return false;
    }
    const long length = syscall(SYS_keyctl, KEYCTL_READ, long(secret->serial), nullptr, 0L, 0L);
    if (length <= 0) {
        // A length of 0 is a successful call that leaves errno unset, so ENODATA stands in for it
        // and an empty key counts as an error.
        error_set_errno_msg(errp, length < 0 ? errno : ENODATA, "Unable to read serial key %08x",
                            unsigned(secret->serial));
        return false;
    }
    std::vector<uint8_t> buffer(size_t(length) + 1, 0);
    // Passes length and not the buffer's size, which is one byte larger. If the key shrank from 10
    // to 6 bytes between the calls, got is 6 and the buffer is cut to 6.
    const long got = syscall(SYS_keyctl, KEYCTL_READ, long(secret->serial), buffer.data(), length, 0L);
    if (got < 0) {
        error_set_errno_msg(errp, errno, "Unable to read serial key %08x", unsigned(secret->serial));
        wipe(&buffer);
        return false;
    }
    // A key that grew meanwhile is cut to the buffer, never read beyond it.
    buffer.resize(size_t(std::min(got, length)));
    *output = std::move(buffer);
    return true;
}

void keyring_get_serial(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    visit_type(v, name, &static_cast<ZCryptoSecretKeyring*>(obj)->serial, errp);
}

// Parses into a local first, so a failed visit or a 0 leaves the earlier serial in place. Zero is
// refused because zcrypto_secret_keyring_load_data reads it as "not set".
void keyring_set_serial(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    int32_t value = 0;
    if (!visit_type(v, name, &value, errp)) {
        return;
    }
    if (value == 0) {
        error_set_msg(errp, "'serial' should not be equal to 0");
        return;
    }
    static_cast<ZCryptoSecretKeyring*>(obj)->serial = value;
}

void keyring_class_init(ObjectClass* oc) {
    static_cast<ZCryptoSecretCommonClass*>(oc)->load_data = zcrypto_secret_keyring_load_data;
    object_class_property_add(oc, "serial", "int32_t", keyring_get_serial, keyring_set_serial);
}

const TypeRegistration<ZCryptoSecretKeyring> secret_keyring_type{{
    .name = TYPE_ZCRYPTO_SECRET_KEYRING,
    .parent = TYPE_ZCRYPTO_SECRET_COMMON,
    .class_init = hook<keyring_class_init>,
}};

// Returns a borrowed pointer: no reference is taken, so it should be used at once and not stored.
ZCryptoSecretCommon* find_secret(const char* secretid, Error** errp) {
    Object* obj = object_resolve_path_component(object_get_objects_root(), secretid);
    if (!obj) {
        error_set_msg(errp, "No secret with id '%s'", secretid);
        return nullptr;
    }
    // The type check must come before the cast, since any kind of object may carry the requested
    // id and rawdata exists only in secrets.
    if (!object_dynamic_cast(obj, TYPE_ZCRYPTO_SECRET_COMMON)) {
        error_set_msg(errp, "Object with id '%s' is not a secret", secretid);
        return nullptr;
    }
    auto* secret = static_cast<ZCryptoSecretCommon*>(obj);
    if (!secret->rawdata) {
        error_set_msg(errp, "Secret with id '%s' has no data", secretid);
        return nullptr;
    }
    return secret;
}

}  // namespace

// The vector's own destructor would free the memory without clearing it, so the bytes are zeroed
// while they are still reachable.
ZCryptoSecretCommon::~ZCryptoSecretCommon() {
    if (rawdata) {
        wipe(&*rawdata);
    }
}

// On success the caller owns the copy and has to zero it when done. On failure data is left
// unchanged.
bool zcrypto_secret_lookup(const char* secretid, std::vector<uint8_t>* data, Error** errp) {
    ZCryptoSecretCommon* secret = find_secret(secretid, errp);
    if (!secret) {
        return false;
    }
    *data = *secret->rawdata;
    return true;
}

// The returned string is an ordinary copy of the secret, so clearing it falls to the caller.
std::optional<std::string> zcrypto_secret_lookup_as_utf8(const char* secretid, Error** errp) {
    std::vector<uint8_t> data;
    if (!zcrypto_secret_lookup(secretid, &data, errp)) {
        return std::nullopt;
    }
    std::string text(data.begin(), data.end());
    wipe(&data);
    // With an explicit length GLib also rejects embedded NUL bytes, so the result can be used as a
    // C string without being cut short: bytes 61 00 62 fail.
    if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
        error_set_msg(errp, "Data from secret %s is not valid UTF-8", secretid);
        zcrypto_memzero(text.data(), text.size());
        return std::nullopt;
    }
    return text;
}

// Suits binary secrets, as any bytes can be encoded: 3 bytes become 4 characters. The encoded text
// reveals the secret just as the bytes do, so GLib's copy is zeroed too.
std::optional<std::string> zcrypto_secret_lookup_as_base64(const char* secretid, Error** errp) {
    std::vector<uint8_t> data;
    if (!zcrypto_secret_lookup(secretid, &data, errp)) {
        return std::nullopt;
    }
    gchar* text = g_base64_encode(data.data(), data.size());
    std::string result = text;
    zcrypto_memzero(text, strlen(text));
    g_free(text);
    wipe(&data);
    return result;
}

}  // namespace zova
