// The value tree: reference-counted nodes that carry JSON values, option dictionaries and property values.
// This header has what all nodes share and the four scalar kinds; the containers are in zdict.h and zlist.h.
//
// A Ref<> owns a node and a plain pointer borrows one. A container belongs to one thread at a time.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/ref.h"

namespace zova {

enum class ZType { ZTYPE_NONE, ZTYPE_ZNULL, ZTYPE_ZNUM, ZTYPE_ZSTRING, ZTYPE_ZDICT, ZTYPE_ZLIST, ZTYPE_ZBOOL };
using enum ZType;

struct ZDict;
struct ZList;

/// The start of every node. zobject_to() tells the kinds apart.
struct ZObject {
    ZObject(const ZObject&) = delete;
    ZObject& operator=(const ZObject&) = delete;

    const ZType type;
    mutable std::atomic<size_t> refcnt{1};

protected:
    constexpr explicit ZObject(ZType tag) : type(tag) {}
    ~ZObject() = default;
};

void ref_acquire(const ZObject* obj);
void ref_release(const ZObject* obj);

inline ZType zobject_type(const ZObject* obj) { return obj->type; }

/// `obj` as a T, or null when it is null or of another kind.
template <class T>
T* zobject_to(ZObject* obj) {
    return obj && obj->type == T::TAG ? static_cast<T*>(obj) : nullptr;
}

template <class T>
const T* zobject_to(const ZObject* obj) {
    return obj && obj->type == T::TAG ? static_cast<const T*>(obj) : nullptr;
}

template <class T>
Ref<T> zobject_to(const Ref<ZObject>& obj) {
    return Ref<T>(zobject_to<T>(obj.get()));
}

/// Deep equality; either node may be null. An integer never equals a double.
bool zobject_is_equal(const ZObject* x, const ZObject* y);

enum class ZNumKind { ZNUM_I64, ZNUM_U64, ZNUM_DOUBLE };
using enum ZNumKind;

/// A number, which keeps the representation that it was made with.
struct ZNum : ZObject {
    static constexpr ZType TAG = ZTYPE_ZNUM;
    explicit ZNum(int64_t value) : ZObject(TAG), kind(ZNUM_I64), i64(value) {}
    explicit ZNum(uint64_t value) : ZObject(TAG), kind(ZNUM_U64), u64(value) {}
    explicit ZNum(double value) : ZObject(TAG), kind(ZNUM_DOUBLE), dbl(value) {}

    const ZNumKind kind;
    union {
        const int64_t i64;
        const uint64_t u64;
        const double dbl;
    };
};

Ref<ZNum> znum_new_int(int64_t value);
Ref<ZNum> znum_new_uint(uint64_t value);
Ref<ZNum> znum_new_double(double value);

/// The value, if it is an integer that fits. A double is never converted.
std::optional<int64_t> znum_get_try_int(const ZNum* num);
std::optional<uint64_t> znum_get_try_uint(const ZNum* num);

/// The value, which must fit.
int64_t znum_get_int(const ZNum* num);
uint64_t znum_get_uint(const ZNum* num);

double znum_get_double(const ZNum* num);
std::string znum_to_string(const ZNum* num);

/// Text in modified UTF-8: it holds no zero byte.
struct ZString : ZObject {
    static constexpr ZType TAG = ZTYPE_ZSTRING;
    explicit ZString(std::string value) : ZObject(TAG), text(std::move(value)) {}
    ~ZString();

    const std::string text;
    /// The text may be a secret, as what a client sent may be: it is wiped when the node goes.
    mutable bool wipe_when_freed = false;
};

/// A copy of `text` up to its first zero byte.
Ref<ZString> zstring_from_text(std::string_view text);

inline const char* zstring_text(const ZString* string) { return string->text.c_str(); }

/// Has every string in `tree`, though not the keys of its dictionaries, wiped when it goes.
void zobject_wipe_strings_when_freed(const ZObject* tree);

struct ZBool : ZObject {
    static constexpr ZType TAG = ZTYPE_ZBOOL;
    explicit ZBool(bool truth) : ZObject(TAG), value(truth) {}

    const bool value;
};

Ref<ZBool> zbool_new(bool value);

inline bool zbool_value(const ZBool* boolean) { return boolean->value; }

/// JSON's null. There is one such node, shared by every tree and thread.
struct ZNull : ZObject {
    static constexpr ZType TAG = ZTYPE_ZNULL;
    constexpr ZNull() : ZObject(TAG) {}
};

Ref<ZNull> znull_get();

}  // namespace zova
