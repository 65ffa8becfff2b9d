// Flat dictionaries, whose keys are dotted paths such as "file.driver" and "server.0.host".
// A component that is a decimal number is a list index, and ".." stands for a dot inside a component.

#pragma once

#include <span>

#include "base/zobject/zdict.h"

namespace zova {

struct Error;

/// Replaces the non-empty dictionaries and lists in `dict` by dotted keys. Keys are not escaped.
void zdict_flatten(ZDict* dict);

/// The nested form of a flat dictionary: a dictionary or a list, or null with an error.
Ref<ZObject> zdict_crumple(const ZDict* flat, Error** errp);

/// Takes the entries whose keys start with `prefix` out of `dict`, and returns them without the prefix.
Ref<ZDict> zdict_extract_prefixed(ZDict* dict, std::string_view prefix);

/// How many keys start with `prefix`, or -ERANGE.
int zdict_count_prefixed_entries(const ZDict* dict, std::string_view prefix);

/// Takes "0" or "0.*", "1" or "1.*" and so on out of `dict`, up to the first index that has neither form or both.
Ref<ZList> zdict_array_split(ZDict* dict);

/// The length of the array under `prefix`, which is empty or ends in a dot; -EINVAL if other keys lie under it too.
int zdict_array_entries(const ZDict* dict, std::string_view prefix);

/// Moves the entries of `source` to `destination`. Unless `overwrite`, those that it already has stay behind.
void zdict_merge(ZDict* destination, ZDict* source, bool overwrite);

void zdict_copy_if_absent(ZDict* destination, const ZDict* source, std::string_view key);
void zdict_put_string_if_absent(ZDict* dict, std::string_view key, std::string_view value);

struct ZDictRename {
    const char* from;
    const char* to;
};

/// Applies the renames in order, and stops with an error at one whose two names are both present.
bool zdict_rename_keys(ZDict* dict, std::span<const ZDictRename> renames, Error** errp);

}  // namespace zova
