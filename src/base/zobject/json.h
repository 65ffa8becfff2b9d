// Whole JSON texts to and from value trees. Streams are in json_streamer.h and json_writer.h.
//
// Besides JSON, the parser takes strings in single quotes.

#pragma once

#include <cstdarg>

#include "base/zobject/zobject.h"

namespace zova {

struct Error;

/// The one value that `text` holds, or null with an error.
Ref<ZObject> zobject_parse_json(std::string_view text, Error** errp);

/// The same, and when `arguments` is not null a value may be one of these, which takes the next argument:
/// %s, %d, %ld, %lld, %u, %lu, %llu, %f, %i (a boolean) and %p (a ZObject*, whose reference passes to the tree).
Ref<ZObject> zobject_from_jsonv(std::string_view text, va_list* arguments, Error** errp);

/// For templates written in the program, where an error is our own mistake.
[[gnu::format(printf, 1, 2)]] Ref<ZObject> zobject_from_jsonf_nofail(const char* format, ...);
[[gnu::format(printf, 1, 2)]] Ref<ZDict> zdict_from_jsonf_nofail(const char* format, ...);

/// `obj` as ASCII text: on one line, or indented when `pretty`.
std::string zobject_to_json_string(const ZObject* obj);
std::string zobject_to_json_string_ex(const ZObject* obj, bool pretty);

}  // namespace zova
