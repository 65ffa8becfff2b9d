// JsonMessageParser: finds the JSON values in a stream of bytes that arrive in arbitrary pieces.

#pragma once

#include <cstdarg>
#include <vector>

#include "base/util/error.h"
#include "base/zobject/json_lexer.h"
#include "base/zobject/zobject.h"

namespace zova {

/// The size, the number of tokens and the depth of a value are limited, and after any error the next value can be read.
class JsonMessageParser {
public:
    /// Gets each top-level value or else an error, never both.
    using Emit = Callback<void(Ref<ZObject> value, LocalError err)>;

    /// `arguments` are for interpolation, or null.
    explicit JsonMessageParser(Emit emit, va_list* arguments = nullptr);
    JsonMessageParser(const JsonMessageParser&) = delete;
    JsonMessageParser& operator=(const JsonMessageParser&) = delete;

    void feed(std::string_view bytes) { lexer_.feed(bytes); }

    /// Feeds `bytes`, but stops after a byte that completed a value or an error if `hold` then returns true, so that
    /// the caller can keep the rest back for later. Returns the number of bytes used.
    size_t feed(std::string_view bytes, Callback<bool()> hold);

    /// At the end of the input: what is pending is parsed as it is.
    void flush() { lexer_.flush(); }

private:
    void process_token(JsonToken token);
    bool enqueue(JsonToken token, Error** errp);

    Emit emit_;
    va_list* arguments_;
    /// During a feed with a hold: whether the current byte has emitted something.
    Callback<bool()> hold_;
    bool emitted_ = false;
    JsonLexer lexer_;
    std::vector<JsonToken> tokens_;
    size_t queued_bytes_ = 0;
    int open_braces_ = 0;
    int open_brackets_ = 0;
};

}  // namespace zova
