// The key=value syntax of structured options, such as "driver=nbd,server.host=a,files.0=x". Dotted keys
// become nested dictionaries, numbered ones lists, and every leaf a string; ",," is a comma in a value.

#pragma once

#include <string_view>

#include "base/zobject/zdict.h"

namespace zova {

struct Error;

/// `implied_key`, if not null, names a first item that has no "=". `*help` says whether an item was
/// "help" or "?"; with a null `help` that is an error. Null on failure.
Ref<ZDict> keyval_parse_new(std::string_view text, const char* implied_key, bool* help, Error** errp);
/// On failure `dict` keeps the items before the bad one.
bool keyval_parse_into(ZDict* dict, std::string_view text, const char* implied_key, bool* help, Error** errp);

/// Merges dictionaries, appends to lists and replaces strings. `dest` shares nodes with `merged` afterwards.
bool keyval_merge(ZDict* dest, const ZDict* merged, Error** errp);

}  // namespace zova
