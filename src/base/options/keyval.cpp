// The key=value parser.

#include "base/options/keyval.h"

#include <algorithm>
#include <climits>
#include <map>

#include "base/options/value_text.h"
#include "base/util/error.h"
#include "base/util/numbers.h"
#include "base/util/scope_guard.h"
#include "base/util/strings.h"
#include "base/util/wipe.h"
#include "base/zapi/parse.h"
#include "base/zobject/zlist.h"

namespace zova {
namespace {

constexpr size_t MAX_FRAGMENT_LENGTH = 127;
/// The passes over the result are recursive.
constexpr size_t MAX_FRAGMENTS = 1024;

/// The list index that a whole fragment stands for, or -1.
int keyval_key_to_index(const std::string& fragment) {
    if (fragment.empty() || fragment.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    int index;
    return zova_strtoi(fragment.c_str(), nullptr, 10, &index) == 0 ? index : INT_MAX;
}

bool check_fragment(const std::string& key, const std::string& fragment, bool first, Error** errp) {
    if (zapi_name_parse(fragment, true) <= 0 && (first || keyval_key_to_index(fragment) < 0)) {
        error_set_msg(errp, "Invalid parameter '%s'", key.c_str());
        return false;
    }
    if (fragment.size() > MAX_FRAGMENT_LENGTH) {
        error_set_msg(errp, "Parameter%s '%s' is too long", fragment == key ? "" : " fragment", fragment.c_str());
        return false;
    }
    return true;
}

/// The first fragment of `path`. A name with a vendor prefix may itself hold dots.
std::string first_fragment(std::string_view path) {
    const size_t name_length = std::max(zapi_name_parse(path, false), 0);
    return std::string(path.substr(0, path.find('.', name_length)));
}

void set_inconsistent(Error** errp, std::string_view key) {
    error_set_msg(errp, "Parameters '%.*s.*' used inconsistently", static_cast<int>(key.size()), key.data());
}

struct Leaf {
    ZDict* parent = nullptr;
    std::string name;
};

/// Makes the dictionaries on the way to `key`. The parent is null on failure.
Leaf walk_key(ZDict* dict, const std::string& key, Error** errp) {
    size_t end = 0;
    Leaf leaf{dict};
    for (size_t depth = 0; depth == 0 || end < key.size(); ++depth) {
        const size_t start = depth == 0 ? 0 : end + 1;
        std::string fragment = first_fragment(std::string_view(key).substr(start));
        if (!check_fragment(key, fragment, depth == 0, errp)) {
            return {};
        }
        if (depth == MAX_FRAGMENTS) {
            error_set_msg(errp, "Parameter%s '%s' is too long", "", key.c_str());
            return {};
        }
        if (depth > 0) {
            if (!zdict_has_key(leaf.parent, leaf.name)) {
                zdict_put_value(leaf.parent, leaf.name, zdict_create());
            }
            leaf.parent = zdict_get_dict(leaf.parent, leaf.name);
            if (!leaf.parent) {
                set_inconsistent(errp, std::string_view(key).substr(0, end));
                return {};
            }
        }
        end = start + fragment.size();
        leaf.name = std::move(fragment);
    }
    return leaf;
}

/// Takes one item off `text`.
bool keyval_parse_one(ZDict* dict, std::string_view& text, const char* implied_key, bool& help, Error** errp) {
    const std::string word(text.substr(0, text.find_first_of("=,")));
    const bool has_value = text.substr(word.size()).starts_with('=');
    text.remove_prefix(std::min(word.size() + 1, text.size()));
    if (!has_value && is_help_option(word)) {
        help = true;
        return true;
    }

    const bool implied = implied_key && !has_value && !word.empty();
    const std::string key = implied ? implied_key : word;
    const Leaf leaf = walk_key(dict, key, errp);
    if (!leaf.parent) {
        return false;
    }
    if (!implied && !has_value) {
        error_set_msg(errp, "Expected '=' after parameter '%s'", key.c_str());
        return false;
    }
    if (const ZObject* old = zdict_lookup(leaf.parent, leaf.name); old && old->type != ZTYPE_ZSTRING) {
        set_inconsistent(errp, key);
        return false;
    }
    if (implied) {
        zdict_put_string(leaf.parent, leaf.name, word);
        return true;
    }
    std::string value = take_option_value(text);
    zdict_put_string(leaf.parent, leaf.name, value);
    wipe_secret(value);  // It may be a password or the data of a secret.
    return true;
}

/// `dict`, or the list that it stands for, with the same done to everything in it. Null on failure.
Ref<ZObject> keyval_listify(ZDict* dict, const std::string& prefix, Error** errp) {
    std::map<int, Ref<ZObject>> indexed;
    bool has_names = false;
    for (const ZDictEntry& entry : *dict) {
        Ref<ZObject> value = entry.value;
        if (ZDict* child = zobject_to<ZDict>(value.get())) {
            value = keyval_listify(child, prefix + entry.key + '.', errp);
            if (!value) {
                return nullptr;
            }
            zdict_put_value(dict, entry.key, value);
        }
        if (const int index = keyval_key_to_index(entry.key); index >= 0) {
            indexed[index] = value;
        } else {
            has_names = true;
        }
    }
    if (indexed.empty()) {
        return Ref<ZObject>(dict);
    }
    if (has_names) {
        error_set_msg(errp, "Parameters '%s*' used inconsistently", prefix.c_str());
        return nullptr;
    }

    Ref<ZList> list = zlist_create();
    for (auto& [index, value] : indexed) {
        if (const int expected = zlist_size(list.get()); index != expected) {
            error_set_msg(errp, "Parameter '%s%d' missing", prefix.c_str(), expected);
            return nullptr;
        }
        zlist_append_value(list.get(), std::move(value));
    }
    return list;
}

bool keyval_do_merge(ZDict* dest, const ZDict* merged, const std::string& prefix, Error** errp) {
    for (const ZDictEntry& entry : *merged) {
        ZObject* old = zdict_lookup(dest, entry.key);
        const ZObject* value = entry.value.get();
        if (old && old->type != value->type) {
            error_set_msg(errp, "Parameter '%s%s' used inconsistently", prefix.c_str(), entry.key.c_str());
            return false;
        }
        if (ZDict* dict = zobject_to<ZDict>(old)) {
            if (!keyval_do_merge(dict, zobject_to<ZDict>(value), prefix + entry.key + '.', errp)) {
                return false;
            }
        } else if (ZList* list = zobject_to<ZList>(old)) {
            std::ranges::copy(zobject_to<ZList>(value)->elements, std::back_inserter(list->elements));
        } else {
            zdict_put_value(dest, entry.key, entry.value);
        }
    }
    return true;
}

}  // namespace

bool keyval_parse_into(ZDict* dict, std::string_view text, const char* implied_key, bool* help, Error** errp) {
    // A value may be a password or the data of a secret.
    const ScopeGuard wipe_values([dict] { zobject_wipe_strings_when_freed(dict); });
    bool help_wanted = false;
    for (; !text.empty(); implied_key = nullptr) {
        if (!keyval_parse_one(dict, text, implied_key, help_wanted, errp)) {
            return false;
        }
    }
    if (help) {
        *help = help_wanted;
    } else if (help_wanted) {
        error_set_msg(errp, "Help is not available for this option");
        return false;
    }
    return static_cast<bool>(keyval_listify(dict, "", errp));
}

Ref<ZDict> keyval_parse_new(std::string_view text, const char* implied_key, bool* help, Error** errp) {
    Ref<ZDict> dict = zdict_create();
    return keyval_parse_into(dict.get(), text, implied_key, help, errp) ? dict : nullptr;
}

bool keyval_merge(ZDict* dest, const ZDict* merged, Error** errp) { return keyval_do_merge(dest, merged, "", errp); }

}  // namespace zova
