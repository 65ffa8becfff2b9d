// The spellings of booleans and names that options and the protocol share.

#pragma once

#include <string_view>

namespace zova {

struct Error;

/// Reads "on", "yes", "true" or "y", or "off", "no", "false" or "n". `name` is the parameter's, for the error.
bool zapi_bool_parse(const char* name, std::string_view text, bool* value, Error** errp);

/// The length of the schema name, such as "read-only" or "__com.example_thing", that `text` starts with; -1 if
/// there is none or if, with `complete`, something follows it.
int zapi_name_parse(std::string_view text, bool complete);

}  // namespace zova
