// ZDict: the value tree's dictionary.
//
// Its order is visible outside, in JSON text and in the order in which options are applied: entries go by the
// bucket that their key hashes to, and within a bucket the key added last comes first.

#pragma once

#include "base/zobject/zobject.h"

namespace zova {

struct ZDictEntry {
    const std::string key;
    Ref<ZObject> value;  ///< Never null.
    const uint64_t position;
};

/// `for (const ZDictEntry& entry : *dict)` walks the entries. The loop may add and remove entries, even the current
/// one.
struct ZDict : ZObject {
    static constexpr ZType TAG = ZTYPE_ZDICT;

    class Iterator {
    public:
        Iterator(const ZDict* dict, const ZDictEntry* entry)
            : dict_(dict), entry_(entry), position_(entry ? entry->position : 0) {}
        const ZDictEntry& operator*() const { return *entry_; }
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return entry_ == other.entry_; }

    private:
        const ZDict* dict_;
        const ZDictEntry* entry_;
        uint64_t position_;
    };

    ZDict();
    ~ZDict();
    Iterator begin() const;
    Iterator end() const { return {this, nullptr}; }

    struct Table;
    Table* const table;
};

Ref<ZDict> zdict_create();

/// A new dictionary that shares the values of `dict`.
Ref<ZDict> zdict_copy_shallow(const ZDict* dict);

/// Stores `value`. A key that is already there keeps its place and loses its old value.
void zdict_put_value(ZDict* dict, std::string_view key, Ref<ZObject> value);
void zdict_put_integer(ZDict* dict, std::string_view key, int64_t value);
void zdict_put_bool(ZDict* dict, std::string_view key, bool value);
void zdict_put_string(ZDict* dict, std::string_view key, std::string_view value);
void zdict_put_null(ZDict* dict, std::string_view key);

/// Removes `key`, if it is there, and returns what it held.
Ref<ZObject> zdict_remove(ZDict* dict, std::string_view key);

/// The value under `key`, or null.
ZObject* zdict_lookup(const ZDict* dict, std::string_view key);
bool zdict_has_key(const ZDict* dict, std::string_view key);
size_t zdict_size(const ZDict* dict);

/// The first entry and the one after `entry`; null when there is none.
const ZDictEntry* zdict_first_entry(const ZDict* dict);
const ZDictEntry* zdict_next_entry(const ZDict* dict, const ZDictEntry* entry);

/// The caller vouches that `key` holds a value of this kind.
int64_t zdict_get_integer(const ZDict* dict, std::string_view key);
double zdict_get_double(const ZDict* dict, std::string_view key);
bool zdict_get_bool(const ZDict* dict, std::string_view key);
const char* zdict_get_string(const ZDict* dict, std::string_view key);

/// Null, or the fallback, when `key` is absent or holds another kind of value.
ZDict* zdict_get_dict(const ZDict* dict, std::string_view key);
ZList* zdict_get_list(const ZDict* dict, std::string_view key);
const char* zdict_get_string_opt(const ZDict* dict, std::string_view key);
int64_t zdict_get_integer_or(const ZDict* dict, std::string_view key, int64_t fallback);
bool zdict_get_bool_or(const ZDict* dict, std::string_view key, bool fallback);

/// The same as optionals, which is how command handlers take their optional arguments.
std::optional<int64_t> zdict_try_integer(const ZDict* dict, std::string_view key);
std::optional<bool> zdict_try_bool(const ZDict* dict, std::string_view key);
std::optional<std::string> zdict_try_string(const ZDict* dict, std::string_view key);

bool zdict_is_equal(const ZDict* x, const ZDict* y);

}  // namespace zova
