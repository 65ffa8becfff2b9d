// JsonWriter.

#include "base/zobject/json_writer.h"

#include <cmath>

#include "base/util/assertions.h"
#include "base/util/format.h"
#include "base/util/unicode.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"

namespace zova {
namespace {

constexpr size_t INDENT = 4;
constexpr int REPLACEMENT_CHARACTER = 0xfffd;

void append_escaped(std::string& out, int codepoint) {
    constexpr std::string_view specials = "\"\\\b\f\n\r\t";
    constexpr std::string_view letters = "\"\\bfnrt";
    if (codepoint > 0xffff) {
        string_append_printf(out, "\\u%04X\\u%04X", 0xd800 + ((codepoint - 0x10000) >> 10),
                             0xdc00 + (codepoint & 0x3ff));
    } else if (const size_t index = specials.find(char(codepoint)); codepoint < 0x80 && index != specials.npos) {
        out += {'\\', letters[index]};
    } else if (codepoint < 0x20 || codepoint >= 0x7f) {
        string_append_printf(out, "\\u%04X", codepoint);
    } else {
        out += char(codepoint);
    }
}

}  // namespace

void JsonWriter::new_line() {
    text_ += '\n';
    text_.append(INDENT * closers_.size(), ' ');
}

void JsonWriter::quote(std::string_view text) {
    text_ += '"';
    while (!text.empty() && text[0] != '\0') {
        const int codepoint = mod_utf8_codepoint(text);
        append_escaped(text_, codepoint < 0 ? REPLACEMENT_CHARACTER : codepoint);
    }
    text_ += '"';
}

void JsonWriter::begin_item(const char* name) {
    if (std::exchange(need_comma_, true)) {
        text_ += pretty_ ? "," : ", ";
    }
    if (pretty_ && !text_.empty()) {
        new_line();
    }
    if (closers_.ends_with('}')) {
        assert(name);
        quote(name);
        text_ += ": ";
    }
}

void JsonWriter::open(const char* name, char opening, char closing) {
    begin_item(name);
    text_ += opening;
    closers_ += closing;
    need_comma_ = false;
}

void JsonWriter::close(char closing) {
    assert(closers_.ends_with(closing));
    closers_.pop_back();
    need_comma_ = true;
    if (pretty_) {
        new_line();
    }
    text_ += closing;
}

void JsonWriter::open_object(const char* name) { open(name, '{', '}'); }
void JsonWriter::close_object() { close('}'); }
void JsonWriter::open_array(const char* name) { open(name, '[', ']'); }
void JsonWriter::close_array() { close(']'); }

void JsonWriter::put_bool(const char* name, bool value) {
    begin_item(name);
    text_ += value ? "true" : "false";
}

void JsonWriter::put_null(const char* name) {
    begin_item(name);
    text_ += "null";
}

void JsonWriter::put_int64(const char* name, int64_t value) {
    begin_item(name);
    text_ += std::to_string(value);
}

void JsonWriter::put_uint64(const char* name, uint64_t value) {
    begin_item(name);
    text_ += std::to_string(value);
}

void JsonWriter::put_double(const char* name, double value) {
    if (!std::isfinite(value)) {
        return put_null(name);
    }
    begin_item(name);
    string_append_printf(text_, "%.17g", value);
}

void JsonWriter::put_string(const char* name, std::string_view value) {
    begin_item(name);
    quote(value);
}

void JsonWriter::put_zobject(const char* name, const ZObject* value) {
    switch (value->type) {
    case ZTYPE_ZNULL: return put_null(name);
    case ZTYPE_ZNUM: {
        const ZNum* num = zobject_to<ZNum>(value);
        if (num->kind == ZNUM_DOUBLE) {
            return put_double(name, num->dbl);
        }
        return num->kind == ZNUM_I64 ? put_int64(name, num->i64) : put_uint64(name, num->u64);
    }
    case ZTYPE_ZSTRING: return put_string(name, zobject_to<ZString>(value)->text);
    case ZTYPE_ZBOOL: return put_bool(name, zobject_to<ZBool>(value)->value);
    case ZTYPE_ZDICT:
        open_object(name);
        for (const ZDictEntry& entry : *zobject_to<ZDict>(value)) {
            put_zobject(entry.key.c_str(), entry.value.get());
        }
        return close_object();
    case ZTYPE_ZLIST:
        open_array(name);
        for (const Ref<ZObject>& element : *zobject_to<ZList>(value)) {
            put_zobject(nullptr, element.get());
        }
        return close_array();
    case ZTYPE_NONE: break;
    }
    assert_not_reached();
}

const std::string& JsonWriter::get() const {
    assert(closers_.empty());
    return text_;
}

}  // namespace zova
