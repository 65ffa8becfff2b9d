// Builds a value tree from the tokens of one JSON value.

#pragma once

#include <cstdarg>
#include <span>

#include "base/zobject/json_lexer.h"
#include "base/zobject/zobject.h"

namespace zova {

struct Error;

/// The caller bounds the nesting. `arguments` are for interpolation, or null.
Ref<ZObject> json_parser_parse(std::span<const JsonToken> tokens, va_list* arguments, Error** errp);

}  // namespace zova
