// The JSON lexer's state machine.

#include "base/zobject/json_lexer.h"

#include <optional>

#include "base/util/assertions.h"

namespace zova {

enum class JsonLexerState : unsigned char {
    LEX_START,
    LEX_RECOVERY,
    LEX_DQ_STRING,
    LEX_DQ_ESCAPE,
    LEX_SQ_STRING,
    LEX_SQ_ESCAPE,
    LEX_MINUS,
    LEX_ZERO,
    LEX_DIGITS,
    LEX_FRACTION_START,
    LEX_FRACTION,
    LEX_EXP_MARK,
    LEX_EXP_SIGN,
    LEX_EXP_DIGITS,
    LEX_KEYWORD,
    LEX_INTERP,
};

namespace {

using enum JsonLexerState;

struct Transition {
    JsonLexerState next;
    std::optional<JsonTokenType> finished;
    bool consumes = true;  ///< Otherwise the byte is looked at again in the next state.
};

constexpr Transition FAIL{LEX_RECOVERY, JSON_ERROR};

/// The most that the token buffer keeps between tokens.
constexpr size_t KEPT_CAPACITY = 4096;

constexpr Transition ends_with(JsonTokenType type) { return {LEX_START, type}; }
constexpr Transition ends_before(JsonTokenType type) { return {LEX_START, type, false}; }
constexpr Transition only_if(bool condition, JsonLexerState next) { return condition ? Transition{next} : FAIL; }

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_exponent(unsigned char c) { return c == 'e' || c == 'E'; }
/// Control bytes and those that UTF-8 never uses are not; clients send one to force the lexer out of any token.
constexpr bool is_text(unsigned char c) { return c >= 0x20 && c <= 0xfd; }

constexpr std::optional<JsonTokenType> punctuation(unsigned char c) {
    // clang-format off
    switch (c) {
    case '{': return JSON_LCURLY;
    case '}': return JSON_RCURLY;
    case '[': return JSON_LSQUARE;
    case ']': return JSON_RSQUARE;
    case ':': return JSON_COLON;
    case ',': return JSON_COMMA;
    default:  return std::nullopt;
    }
    // clang-format on
}

Transition from_start(unsigned char c, bool interpolate) {
    if (const auto type = punctuation(c)) {
        return ends_with(*type);
    }
    // clang-format off
    switch (c) {
    case ' ': case '\t': case '\n': case '\r': return {LEX_START};
    case '"':  return {LEX_DQ_STRING};
    case '\'': return {LEX_SQ_STRING};
    case '-':  return {LEX_MINUS};
    case '0':  return {LEX_ZERO};
    case '%':  return only_if(interpolate, LEX_INTERP);
    default:   return is_digit(c) ? Transition{LEX_DIGITS} : only_if(is_lower(c), LEX_KEYWORD);
    }
    // clang-format on
}

Transition within_string(unsigned char c, char quote, JsonLexerState string, JsonLexerState escape) {
    return c == quote ? ends_with(JSON_STRING) : only_if(is_text(c), c == '\\' ? escape : string);
}

Transition transition(JsonLexerState state, unsigned char c, bool interpolate) {
    const Transition stay{state};
    switch (state) {
    case LEX_START: return from_start(c, interpolate);
    case LEX_RECOVERY: return (is_text(c) || c == '\t') && !punctuation(c) ? stay : Transition{LEX_START, {}, false};
    case LEX_DQ_STRING: return within_string(c, '"', LEX_DQ_STRING, LEX_DQ_ESCAPE);
    case LEX_DQ_ESCAPE: return only_if(is_text(c), LEX_DQ_STRING);
    case LEX_SQ_STRING: return within_string(c, '\'', LEX_SQ_STRING, LEX_SQ_ESCAPE);
    case LEX_SQ_ESCAPE: return only_if(is_text(c), LEX_SQ_STRING);
    case LEX_MINUS: return only_if(is_digit(c), c == '0' ? LEX_ZERO : LEX_DIGITS);
    case LEX_ZERO: return is_digit(c) ? FAIL : c == '.' ? Transition{LEX_FRACTION_START} : ends_before(JSON_INTEGER);
    case LEX_DIGITS:
        if (c == '.') {
            return {LEX_FRACTION_START};
        }
        return is_digit(c) ? stay : is_exponent(c) ? Transition{LEX_EXP_MARK} : ends_before(JSON_INTEGER);
    case LEX_FRACTION_START: return only_if(is_digit(c), LEX_FRACTION);
    case LEX_FRACTION: return is_digit(c) ? stay : is_exponent(c) ? Transition{LEX_EXP_MARK} : ends_before(JSON_FLOAT);
    case LEX_EXP_MARK: return c == '+' || c == '-' ? Transition{LEX_EXP_SIGN} : only_if(is_digit(c), LEX_EXP_DIGITS);
    case LEX_EXP_SIGN: return only_if(is_digit(c), LEX_EXP_DIGITS);
    case LEX_EXP_DIGITS: return is_digit(c) ? stay : ends_before(JSON_FLOAT);
    case LEX_KEYWORD: return is_lower(c) ? stay : ends_before(JSON_KEYWORD);
    case LEX_INTERP: return is_digit(c) || is_lower(c) || is_upper(c) ? stay : ends_before(JSON_INTERP);
    }
    assert_not_reached();
}

}  // namespace

JsonLexer::~JsonLexer() { wipe_secret(token_.data(), token_.size()); }

void JsonLexer::feed(std::string_view bytes) {
    for (const char byte : bytes) {
        while (!step(byte, false)) {
        }
        if (token_.size() > MAX_TOKEN_SIZE) {
            state_ = LEX_START;
            finish_token(JSON_STRING);  // Whatever it is, its size gets it refused.
        }
    }
}

void JsonLexer::flush() {
    while (state_ != LEX_START) {
        step('\0', true);
    }
    finish_token(JSON_END_OF_INPUT);
}

bool JsonLexer::step(unsigned char byte, bool flushing) {
    const auto [next, finished, consumes] = transition(state_, byte, interpolate_);
    const bool in_token = finished || (next != LEX_START && next != LEX_RECOVERY);
    if (consumes && in_token && !flushing) {
        token_ += char(byte);
    }
    state_ = next;
    if (finished) {
        finish_token(*finished);
    }
    return consumes;
}

void JsonLexer::finish_token(JsonTokenType type) {
    JsonToken token{type, token_};
    wipe_secret(token_.data(), token_.size());
    token_.clear();
    if (token_.capacity() > KEPT_CAPACITY) {
        token_.shrink_to_fit();  // What one huge token took is not kept for the rest of the stream.
    }
    emit_(std::move(token));
}

}  // namespace zova
