// ZDict. The hash decides only the order: lookups go through a balanced tree, so that an empty dictionary is small
// and keys chosen to collide cost no more than others.

#include "base/zobject/zdict.h"

#include <map>

#include "base/zobject/zlist.h"

namespace zova {

struct ZDict::Table {
    std::map<uint64_t, ZDictEntry> by_position;
    std::map<std::string_view, ZDictEntry*> by_key;
    uint64_t insertions = 0;
};

namespace {

constexpr uint32_t BUCKET_COUNT = 512;
/// A position is the bucket above this many bits that count down with each insertion.
constexpr unsigned AGE_BITS = 48;

uint32_t zdict_hash(std::string_view key) {
    uint32_t hash = uint32_t(key.size()) * 596579247u;
    for (size_t i = 0; i < key.size(); i++) {
        hash += uint32_t(uint8_t(key[i])) << (i * 5 % 24);
    }
    return hash * 1103515243u + 12345;
}

const ZDictEntry* entry_after(const ZDict* dict, uint64_t position) {
    const auto next = dict->table->by_position.upper_bound(position);
    return next == dict->table->by_position.end() ? nullptr : &next->second;
}

template <class T>
T* lookup_as(const ZDict* dict, std::string_view key) {
    return zobject_to<T>(zdict_lookup(dict, key));
}

template <class T>
const T* require(const ZDict* dict, std::string_view key) {
    const T* value = lookup_as<T>(dict, key);
    assert(value);
    return value;
}

}  // namespace

ZDict::ZDict() : ZObject(TAG), table(new Table) {}

ZDict::~ZDict() { delete table; }

ZDict::Iterator ZDict::begin() const { return {this, zdict_first_entry(this)}; }

ZDict::Iterator& ZDict::Iterator::operator++() { return *this = {dict_, entry_after(dict_, position_)}; }

Ref<ZDict> zdict_create() { return make_ref<ZDict>(); }

Ref<ZDict> zdict_copy_shallow(const ZDict* dict) {
    Ref<ZDict> copy = zdict_create();
    for (const ZDictEntry& entry : *dict) {
        zdict_put_value(copy.get(), entry.key, entry.value);
    }
    return copy;
}

void zdict_put_value(ZDict* dict, std::string_view key, Ref<ZObject> value) {
    assert(value);
    ZDict::Table& table = *dict->table;
    if (const auto found = table.by_key.find(key); found != table.by_key.end()) {
        found->second->value = std::move(value);
        return;
    }
    const uint64_t bucket = zdict_hash(key) % BUCKET_COUNT;
    const uint64_t position = ((bucket + 1) << AGE_BITS) - ++table.insertions;
    ZDictEntry& entry =
        table.by_position.emplace(position, ZDictEntry{std::string(key), std::move(value), position}).first->second;
    table.by_key.emplace(entry.key, &entry);
}

void zdict_put_integer(ZDict* dict, std::string_view key, int64_t value) {
    zdict_put_value(dict, key, znum_new_int(value));
}

void zdict_put_bool(ZDict* dict, std::string_view key, bool value) { zdict_put_value(dict, key, zbool_new(value)); }

void zdict_put_string(ZDict* dict, std::string_view key, std::string_view value) {
    zdict_put_value(dict, key, zstring_from_text(value));
}

void zdict_put_null(ZDict* dict, std::string_view key) { zdict_put_value(dict, key, znull_get()); }

Ref<ZObject> zdict_remove(ZDict* dict, std::string_view key) {
    ZDict::Table& table = *dict->table;
    const auto found = table.by_key.find(key);
    if (found == table.by_key.end()) {
        return nullptr;
    }
    Ref<ZObject> value = std::move(found->second->value);
    const uint64_t position = found->second->position;
    table.by_key.erase(found);
    table.by_position.erase(position);
    return value;
}

ZObject* zdict_lookup(const ZDict* dict, std::string_view key) {
    const auto found = dict->table->by_key.find(key);
    return found == dict->table->by_key.end() ? nullptr : found->second->value.get();
}

bool zdict_has_key(const ZDict* dict, std::string_view key) { return dict->table->by_key.contains(key); }

size_t zdict_size(const ZDict* dict) { return dict->table->by_key.size(); }

const ZDictEntry* zdict_first_entry(const ZDict* dict) { return entry_after(dict, 0); }

const ZDictEntry* zdict_next_entry(const ZDict* dict, const ZDictEntry* entry) {
    return entry_after(dict, entry->position);
}

int64_t zdict_get_integer(const ZDict* dict, std::string_view key) { return znum_get_int(require<ZNum>(dict, key)); }

double zdict_get_double(const ZDict* dict, std::string_view key) { return znum_get_double(require<ZNum>(dict, key)); }

bool zdict_get_bool(const ZDict* dict, std::string_view key) { return require<ZBool>(dict, key)->value; }

const char* zdict_get_string(const ZDict* dict, std::string_view key) {
    return zstring_text(require<ZString>(dict, key));
}

ZDict* zdict_get_dict(const ZDict* dict, std::string_view key) { return lookup_as<ZDict>(dict, key); }

ZList* zdict_get_list(const ZDict* dict, std::string_view key) { return lookup_as<ZList>(dict, key); }

const char* zdict_get_string_opt(const ZDict* dict, std::string_view key) {
    const ZString* string = lookup_as<ZString>(dict, key);
    return string ? zstring_text(string) : nullptr;
}

int64_t zdict_get_integer_or(const ZDict* dict, std::string_view key, int64_t fallback) {
    return zdict_try_integer(dict, key).value_or(fallback);
}

bool zdict_get_bool_or(const ZDict* dict, std::string_view key, bool fallback) {
    return zdict_try_bool(dict, key).value_or(fallback);
}

std::optional<int64_t> zdict_try_integer(const ZDict* dict, std::string_view key) {
    const ZNum* num = lookup_as<ZNum>(dict, key);
    return num ? znum_get_try_int(num) : std::nullopt;
}

std::optional<bool> zdict_try_bool(const ZDict* dict, std::string_view key) {
    const ZBool* boolean = lookup_as<ZBool>(dict, key);
    return boolean ? std::optional(boolean->value) : std::nullopt;
}

std::optional<std::string> zdict_try_string(const ZDict* dict, std::string_view key) {
    const ZString* string = lookup_as<ZString>(dict, key);
    return string ? std::optional(string->text) : std::nullopt;
}

bool zdict_is_equal(const ZDict* x, const ZDict* y) {
    if (zdict_size(x) != zdict_size(y)) {
        return false;
    }
    for (const ZDictEntry& entry : *x) {
        if (!zobject_is_equal(entry.value.get(), zdict_lookup(y, entry.key))) {
            return false;
        }
    }
    return true;
}

}  // namespace zova
