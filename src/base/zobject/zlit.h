// Value trees that are known at build time, as constants that need no allocation.

#pragma once

#include <span>

#include "base/zobject/zobject.h"

namespace zova {

struct ZLitDictEntry;

/// Made with the zlit_ functions below. The arrays that a literal refers to must outlive it.
struct ZLitObject {
    ZType type = ZTYPE_ZNULL;
    uint32_t count = 0;  ///< Of entries or elements.
    union {
        int64_t number = 0;
        bool boolean;
        const char* text;
        const ZLitDictEntry* entries;
        const ZLitObject* elements;
    };
};

struct ZLitDictEntry {
    const char* key;
    ZLitObject value;
};

constexpr ZLitObject zlit_null() { return {}; }

constexpr ZLitObject zlit_int(int64_t value) { return {.type = ZTYPE_ZNUM, .number = value}; }

constexpr ZLitObject zlit_bool(bool value) { return {.type = ZTYPE_ZBOOL, .boolean = value}; }

constexpr ZLitObject zlit_string(const char* text) { return {.type = ZTYPE_ZSTRING, .text = text}; }

constexpr ZLitObject zlit_dict(std::span<const ZLitDictEntry> entries) {
    return {.type = ZTYPE_ZDICT, .count = uint32_t(entries.size()), .entries = entries.data()};
}

constexpr ZLitObject zlit_list(std::span<const ZLitObject> elements) {
    return {.type = ZTYPE_ZLIST, .count = uint32_t(elements.size()), .elements = elements.data()};
}

Ref<ZObject> zobject_from_zlit(const ZLitObject& literal);

/// Whether `obj`, which may be null, is the tree that `literal` describes.
bool zlit_equal_zobject(const ZLitObject& literal, const ZObject* obj);

}  // namespace zova
