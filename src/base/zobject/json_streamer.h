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

    /// At the end of the input: what is pending is parsed as it is.
    void flush() { lexer_.flush(); }

private:
    void process_token(JsonToken token);
    bool enqueue(JsonToken token, Error** errp);

    Emit emit_;
    va_list* arguments_;
    JsonLexer lexer_;
    /// Tokens that a string kept within itself are wiped with the storage.
    using TokenQueue = std::vector<JsonToken, WipingAllocator<JsonToken>>;

    TokenQueue tokens_;
    size_t queued_bytes_ = 0;
    int open_braces_ = 0;
    int open_brackets_ = 0;
};

}  // namespace zova
