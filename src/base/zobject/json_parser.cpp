// The JSON parser: recursive descent over tokens.

#include "base/zobject/json_parser.h"

#include <charconv>
#include <cmath>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/numbers.h"
#include "base/util/unicode.h"
#include "base/util/wipe.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"

namespace zova {
namespace {

constexpr int MAX_MESSAGE_LENGTH = 1023;
constexpr size_t UNICODE_ESCAPE_LENGTH = 6;

/// Takes "\uXXXX" off `text` and returns its value, or -1.
int take_unicode_escape(std::string_view& text) {
    uint16_t unit = 0;
    if (text.size() < UNICODE_ESCAPE_LENGTH || !text.starts_with("\\u")) {
        return -1;
    }
    const char* end = text.data() + UNICODE_ESCAPE_LENGTH;
    if (std::from_chars(text.data() + 2, end, unit, 16).ptr != end) {
        return -1;
    }
    text.remove_prefix(UNICODE_ESCAPE_LENGTH);
    return unit;
}

/// The same for a code point, which may take a surrogate pair.
int take_escaped_codepoint(std::string_view& text) {
    const int high = take_unicode_escape(text);
    if (high < 0xd800 || high > 0xdbff) {
        return high;
    }
    const int low = take_unicode_escape(text);
    return low < 0xdc00 || low > 0xdfff ? -1 : 0x10000 + ((high & 0x3ff) << 10) + (low & 0x3ff);
}

class JsonParser {
public:
    JsonParser(std::span<const JsonToken> tokens, va_list* arguments, Error** errp)
        : tokens_(tokens), arguments_(arguments), errp_(errp) {}

    Ref<ZObject> parse_value() {
        const JsonToken* token = take();
        if (!token) {
            return nullptr;
        }
        switch (token->type) {
        case JSON_LCURLY: return parse_object();
        case JSON_LSQUARE: return parse_array();
        case JSON_INTERP: return parse_interpolation(token->text);
        case JSON_INTEGER: return parse_integer(token->text.c_str());
        case JSON_FLOAT: return parse_float(token->text.c_str());
        case JSON_STRING: return parse_string(token->text);
        case JSON_KEYWORD: return parse_keyword(token->text);
        default: return parse_error("expecting value");
        }
    }

private:
    /// Only the first error counts.
    [[gnu::format(printf, 2, 3)]] std::nullptr_t parse_error(const char* format, ...) {
        if (!std::exchange(failed_, true)) {
            va_list args;
            va_start(args, format);
            error_set_msg(errp_, "JSON parse error, %.*s", MAX_MESSAGE_LENGTH, string_vprintf(format, args).c_str());
            va_end(args);
        }
        return nullptr;
    }

    const JsonToken* take() {
        if (tokens_.empty()) {
            return parse_error("premature EOI");
        }
        return std::exchange(tokens_, tokens_.subspan(1)).data();
    }

    bool accept(JsonTokenType type) { return !tokens_.empty() && tokens_.front().type == type && take(); }

    bool expect(JsonTokenType type, const char* complaint) {
        const JsonToken* token = take();
        if (token && token->type != type) {
            parse_error("%s", complaint);
        }
        return !failed_;
    }

    void parse_pair(ZDict* dict) {
        const Ref<ZString> key = zobject_to<ZString>(parse_value());
        if (!key) {
            parse_error("key is not a string in object");
        } else if (expect(JSON_COLON, "missing : in object pair")) {
            Ref<ZObject> value = parse_value();
            if (!value) {
                parse_error("Missing value in dict");
            } else if (zdict_has_key(dict, key->text)) {
                parse_error("duplicate key");
            } else {
                zdict_put_value(dict, key->text, std::move(value));
            }
        }
    }

    Ref<ZObject> parse_object() {
        Ref<ZDict> dict = zdict_create();
        for (bool first = true; !failed_ && !accept(JSON_RCURLY); first = false) {
            if (first || expect(JSON_COMMA, "expected separator in dict")) {
                parse_pair(dict.get());
            }
        }
        return failed_ ? nullptr : dict;
    }

    Ref<ZObject> parse_array() {
        Ref<ZList> list = zlist_create();
        for (bool first = true; !accept(JSON_RSQUARE); first = false) {
            Ref<ZObject> element = first || expect(JSON_COMMA, "expected separator in list") ? parse_value() : nullptr;
            if (!element) {
                return parse_error("expecting value");
            }
            zlist_append_value(list.get(), std::move(element));
        }
        return list;
    }

    Ref<ZObject> parse_keyword(std::string_view word) {
        if (word == "true" || word == "false") {
            return zbool_new(word == "true");
        }
        if (word == "null") {
            return znull_get();
        }
        return parse_error("invalid keyword '%s'", std::string(word).c_str());
    }

    Ref<ZObject> parse_integer(const char* text) {
        if (int64_t value; zova_strtoi64(text, nullptr, 10, &value) == 0) {
            return znum_new_int(value);
        }
        if (uint64_t value; text[0] != '-' && zova_strtou64(text, nullptr, 10, &value) == 0) {
            return znum_new_uint(value);
        }
        return parse_float(text);
    }

    Ref<ZObject> parse_float(const char* text) {
        const double value = strtod(text, nullptr);
        if (!std::isfinite(value)) {
            return parse_error("number out of range");
        }
        return znum_new_double(value);
    }

    void parse_escape(std::string_view& text, std::string& out) {
        constexpr std::string_view letters = "\"'/\\bfnrt";
        constexpr std::string_view meanings = "\"'/\\\b\f\n\r\t";
        if (const size_t index = letters.find(text[1]); index != letters.npos) {
            out += meanings[index];
            text.remove_prefix(2);
        } else if (text[1] == 'u') {
            const std::string_view escape = text.substr(0, UNICODE_ESCAPE_LENGTH);
            if (mod_utf8_encode(out, take_escaped_codepoint(text)) < 0) {
                parse_error("%.*s is not a valid Unicode character", int(escape.size()), escape.data());
            }
        } else {
            parse_error("invalid escape sequence in string");
        }
    }

    void decode_string(std::string_view text, std::string& out) {
        while (!text.empty() && !failed_) {
            if (text[0] == '\\') {
                parse_escape(text, out);
                continue;
            }
            if (text[0] == '%' && arguments_) {
                if (!text.starts_with("%%")) {
                    parse_error("can't interpolate into string");
                    return;
                }
                text.remove_prefix(1);
            }
            if (mod_utf8_encode(out, mod_utf8_codepoint(text)) < 0) {
                parse_error("invalid UTF-8 sequence in string");
                return;
            }
        }
    }

    /// A client's string may be a secret, so none of its text is left in memory that goes back.
    Ref<ZObject> parse_string(std::string_view quoted) {
        const std::string_view text = quoted.substr(1, quoted.size() - 2);
        std::string out;
        out.reserve(text.size());  // Decoding never lengthens text, so the buffer is never given up for a larger one.
        decode_string(text, out);
        if (failed_) {
            wipe_secret(out);
            return nullptr;
        }
        Ref<ZString> string = make_ref<ZString>(std::move(out));
        string->wipe_when_freed = true;
        return string;
    }

    Ref<ZObject> parse_interpolation(std::string_view directive) {
        if (directive == "%p") {
            return Ref<ZObject>::adopt(va_arg(*arguments_, ZObject*));
        }
        if (directive == "%i") {
            return zbool_new(va_arg(*arguments_, int));
        }
        if (directive == "%d") {
            return znum_new_int(va_arg(*arguments_, int));
        }
        if (directive == "%ld" || directive == "%lld") {
            return znum_new_int(va_arg(*arguments_, int64_t));
        }
        if (directive == "%u") {
            return znum_new_uint(va_arg(*arguments_, unsigned));
        }
        if (directive == "%lu" || directive == "%llu") {
            return znum_new_uint(va_arg(*arguments_, uint64_t));
        }
        if (directive == "%s") {
            return zstring_from_text(va_arg(*arguments_, const char*));
        }
        if (directive == "%f") {
            return znum_new_double(va_arg(*arguments_, double));
        }
        return parse_error("invalid interpolation '%s'", std::string(directive).c_str());
    }

    std::span<const JsonToken> tokens_;
    va_list* const arguments_;
    Error** const errp_;
    bool failed_ = false;
};

}  // namespace

Ref<ZObject> json_parser_parse(std::span<const JsonToken> tokens, va_list* arguments, Error** errp) {
    return JsonParser(tokens, arguments, errp).parse_value();
}

}  // namespace zova
