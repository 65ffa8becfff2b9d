// Collects tokens until their brackets balance, and then has them parsed.

#include "base/zobject/json_streamer.h"

#include "base/zobject/json_parser.h"

namespace zova {
namespace {

constexpr size_t MAX_TOKEN_COUNT = 2 * 1024 * 1024;
constexpr int MAX_NESTING = 1024;

}  // namespace

JsonMessageParser::JsonMessageParser(Emit emit, va_list* arguments)
    : emit_(emit),
      arguments_(arguments),
      lexer_([this](JsonToken token) { process_token(std::move(token)); }, arguments != nullptr) {}

bool JsonMessageParser::enqueue(JsonToken token, Error** errp) {
    open_braces_ += (token.type == JSON_LCURLY) - (token.type == JSON_RCURLY);
    open_brackets_ += (token.type == JSON_LSQUARE) - (token.type == JSON_RSQUARE);
    if (token.type == JSON_ERROR) {
        error_set_msg(errp, "JSON parse error, stray '%s'", token.text.c_str());
    } else if (queued_bytes_ + token.text.size() >= JsonLexer::MAX_TOKEN_SIZE) {
        error_set_msg(errp, "JSON token size limit exceeded");
    } else if (tokens_.size() >= MAX_TOKEN_COUNT) {
        error_set_msg(errp, "JSON token count limit exceeded");
    } else if (open_braces_ + open_brackets_ > MAX_NESTING) {
        error_set_msg(errp, "JSON nesting depth limit exceeded");
    } else {
        queued_bytes_ += token.text.size();
        tokens_.push_back(std::move(token));
        return true;
    }
    return false;
}

void JsonMessageParser::process_token(JsonToken token) {
    LocalError err;
    if (token.type == JSON_END_OF_INPUT) {
        if (tokens_.empty()) {
            return;
        }
    } else if (enqueue(std::move(token), err.out())) {
        const bool unbalanced = open_braces_ < 0 || open_brackets_ < 0;
        if (!unbalanced && open_braces_ + open_brackets_ > 0) {
            return;
        }
    }
    Ref<ZObject> value = err ? nullptr : json_parser_parse(tokens_, arguments_, err.out());
    tokens_ = TokenQueue();
    queued_bytes_ = open_braces_ = open_brackets_ = 0;
    emit_(std::move(value), std::move(err));
}

}  // namespace zova
