// Between nested value trees and flat dictionaries.

#include "base/zobject/flat_dict.h"

#include <cerrno>
#include <climits>

#include "base/util/error.h"
#include "base/util/numbers.h"
#include "base/zobject/zlist.h"

namespace zova {
namespace {

/// As deep as JSON may nest, so that no key can exhaust the stack.
constexpr int MAX_KEY_COMPONENTS = 1024;

bool is_nested(const ZObject* value) {
    const ZDict* dict = zobject_to<ZDict>(value);
    const ZList* list = zobject_to<ZList>(value);
    return (dict && zdict_size(dict) > 0) || (list && !zlist_empty(list));
}

void put_flattened(ZDict* target, const std::string& key, const Ref<ZObject>& value) {
    if (!is_nested(value.get())) {
        zdict_put_value(target, key, value);
    } else if (const ZDict* dict = zobject_to<ZDict>(value.get())) {
        for (const ZDictEntry& entry : *dict) {
            put_flattened(target, key + '.' + entry.key, entry.value);
        }
    } else {
        size_t index = 0;
        for (const Ref<ZObject>& element : *zobject_to<ZList>(value.get())) {
            put_flattened(target, key + '.' + std::to_string(index++), element);
        }
    }
}

struct SplitKey {
    std::string first;  ///< Without escapes.
    std::optional<std::string_view> rest;
};

SplitKey split_flat_key(std::string_view key) {
    SplitKey split;
    for (size_t i = 0; i < key.size(); i++) {
        if (key[i] == '.' && !key.substr(++i).starts_with('.')) {
            split.rest = key.substr(i);
            break;
        }
        split.first += key[i];
    }
    return split;
}

/// Groups the entries by the first component of their keys.
Ref<ZDict> group_keys(const ZDict* flat, Error** errp) {
    Ref<ZDict> groups = zdict_create();
    for (const ZDictEntry& entry : *flat) {
        if (is_nested(entry.value.get())) {
            error_set_msg(errp, "Value %s is not flat", entry.key.c_str());
            return nullptr;
        }
        const auto [first, rest] = split_flat_key(entry.key);
        const ZObject* existing = zdict_lookup(groups.get(), first);
        if (existing && (!rest || !is_nested(existing))) {
            error_set_msg(errp, "Cannot mix scalar and non-scalar keys");
            return nullptr;
        }
        if (!existing) {
            zdict_put_value(groups.get(), first, rest ? Ref<ZObject>(zdict_create()) : entry.value);
        }
        if (rest) {
            zdict_put_value(zdict_get_dict(groups.get(), first), *rest, entry.value);
        }
    }
    return groups;
}

/// `dict` itself or, if its keys are indexes, the list that it stands for.
Ref<ZObject> dict_or_list(const Ref<ZDict>& dict, Error** errp) {
    ssize_t count = 0;
    ssize_t largest = -1;
    for (const ZDictEntry& entry : *dict) {
        if (int64_t index; zova_strtoi64(entry.key.c_str(), nullptr, 10, &index) == 0) {
            count++;
            largest = std::max(largest, index);
        }
    }
    if (count == 0) {
        return dict;
    }
    if (size_t(count) != zdict_size(dict.get())) {
        error_set_msg(errp, "Cannot mix list and non-list keys");
        return nullptr;
    }
    if (largest != count - 1) {
        error_set_msg(errp, "List indices are not contiguous, saw %zd elements but %zd largest index", count, largest);
        return nullptr;
    }
    Ref<ZList> list = zlist_create();
    for (size_t i = 0; i < size_t(count); i++) {
        ZObject* element = zdict_lookup(dict.get(), std::to_string(i));
        if (!element) {
            error_set_msg(errp, "Missing list index %zu", i);
            return nullptr;
        }
        zlist_append_value(list.get(), Ref(element));
    }
    return list;
}

Ref<ZObject> crumple(const ZDict* flat, int depth, Error** errp) {
    if (depth > MAX_KEY_COMPONENTS) {
        error_set_msg(errp, "Keys are nested too deeply");
        return nullptr;
    }
    const Ref<ZDict> groups = group_keys(flat, errp);
    if (!groups) {
        return nullptr;
    }
    const Ref<ZDict> nested = zdict_create();
    for (const ZDictEntry& entry : *groups) {
        Ref<ZObject> value = entry.value;
        if (is_nested(value.get())) {
            value = crumple(zobject_to<ZDict>(value.get()), depth + 1, errp);
        }
        if (!value) {
            return nullptr;
        }
        zdict_put_value(nested.get(), entry.key, std::move(value));
    }
    return dict_or_list(nested, errp);
}

}  // namespace

void zdict_flatten(ZDict* dict) {
    for (const ZDictEntry& entry : *dict) {
        if (is_nested(entry.value.get())) {
            const std::string key = entry.key;
            put_flattened(dict, key, zdict_remove(dict, key));
        }
    }
}

Ref<ZObject> zdict_crumple(const ZDict* flat, Error** errp) { return crumple(flat, 1, errp); }

Ref<ZDict> zdict_extract_prefixed(ZDict* dict, std::string_view prefix) {
    Ref<ZDict> extracted = zdict_create();
    for (const ZDictEntry& entry : *dict) {
        if (entry.key.starts_with(prefix)) {
            zdict_put_value(extracted.get(), std::string_view(entry.key).substr(prefix.size()), entry.value);
            zdict_remove(dict, entry.key);
        }
    }
    return extracted;
}

int zdict_count_prefixed_entries(const ZDict* dict, std::string_view prefix) {
    size_t count = 0;
    for (const ZDictEntry& entry : *dict) {
        count += entry.key.starts_with(prefix);
    }
    return count > INT_MAX ? -ERANGE : int(count);
}

Ref<ZList> zdict_array_split(ZDict* dict) {
    Ref<ZList> list = zlist_create();
    for (;;) {
        const std::string key = std::to_string(zlist_size(list.get()));
        const bool is_group = zdict_count_prefixed_entries(dict, key + '.') != 0;
        if (is_group == zdict_has_key(dict, key)) {
            return list;
        }
        zlist_append_value(list.get(),
                           is_group ? Ref<ZObject>(zdict_extract_prefixed(dict, key + '.')) : zdict_remove(dict, key));
    }
}

int zdict_array_entries(const ZDict* dict, std::string_view prefix) {
    assert(prefix.empty() || prefix.ends_with('.'));
    int unaccounted = zdict_count_prefixed_entries(dict, prefix);
    if (unaccounted < 0) {
        return unaccounted;
    }
    for (int length = 0;; length++) {
        const std::string key = std::string(prefix) + std::to_string(length);
        const int group_size = zdict_count_prefixed_entries(dict, key + '.');
        const bool is_single = zdict_has_key(dict, key);
        if (is_single == (group_size > 0)) {
            return unaccounted == 0 ? length : -EINVAL;
        }
        unaccounted -= is_single ? 1 : group_size;
    }
}

void zdict_merge(ZDict* destination, ZDict* source, bool overwrite) {
    for (const ZDictEntry& entry : *source) {
        if (overwrite || !zdict_has_key(destination, entry.key)) {
            zdict_put_value(destination, entry.key, entry.value);
            zdict_remove(source, entry.key);
        }
    }
}

void zdict_copy_if_absent(ZDict* destination, const ZDict* source, std::string_view key) {
    if (ZObject* value = zdict_lookup(source, key); value && !zdict_has_key(destination, key)) {
        zdict_put_value(destination, key, Ref(value));
    }
}

void zdict_put_string_if_absent(ZDict* dict, std::string_view key, std::string_view value) {
    if (!zdict_has_key(dict, key)) {
        zdict_put_string(dict, key, value);
    }
}

bool zdict_rename_keys(ZDict* dict, std::span<const ZDictRename> renames, Error** errp) {
    for (const auto [from, to] : renames) {
        if (!zdict_has_key(dict, from)) {
            continue;
        }
        if (zdict_has_key(dict, to)) {
            error_set_msg(errp, "'%s' and its alias '%s' can't be used at the same time", to, from);
            return false;
        }
        zdict_put_value(dict, to, zdict_remove(dict, from));
    }
    return true;
}

}  // namespace zova
