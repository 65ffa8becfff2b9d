// JsonLexer: cuts bytes into JSON tokens. It can stop and go on at any byte, and finds its way back after an error.

#pragma once

#include <string>
#include <string_view>

#include "base/util/callback.h"
#include "base/util/units.h"
#include "base/util/wipe.h"

namespace zova {

enum class JsonTokenType {
    JSON_ERROR,  ///< Bytes that cannot start or continue a token.
    JSON_LCURLY,
    JSON_RCURLY,
    JSON_LSQUARE,
    JSON_RSQUARE,
    JSON_COLON,
    JSON_COMMA,
    JSON_INTEGER,
    JSON_FLOAT,
    JSON_KEYWORD,
    JSON_STRING,  ///< With its quotes, and its escapes as yet unchecked.
    JSON_INTERP,
    JSON_END_OF_INPUT,
};
using enum JsonTokenType;

/// The text of a string may be a secret, so it is wiped wherever it has been.
struct JsonToken {
    JsonTokenType type;
    WipedString text;
};

enum class JsonLexerState : unsigned char;

class JsonLexer {
public:
    /// A token that grows beyond this is handed over unfinished.
    static constexpr size_t MAX_TOKEN_SIZE = 64 * MiB;

    /// With `interpolate`, "%" starts a token.
    JsonLexer(Callback<void(JsonToken)> emit, bool interpolate) : emit_(emit), interpolate_(interpolate) {}
    JsonLexer(const JsonLexer&) = delete;
    JsonLexer& operator=(const JsonLexer&) = delete;
    ~JsonLexer();

    void feed(std::string_view bytes);

    /// Ends the pending token, as an error if it is incomplete, and emits JSON_END_OF_INPUT.
    void flush();

private:
    /// Whether the byte has been used up.
    bool step(unsigned char byte, bool flushing);
    void finish_token(JsonTokenType type);

    Callback<void(JsonToken)> emit_;
    bool interpolate_;
    JsonLexerState state_{};
    /// Reused from token to token, and emptied by wiping.
    WipedString token_;
};

}  // namespace zova
