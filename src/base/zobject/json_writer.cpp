// The JSON writer.

#include "base/zobject/json_writer.h"

#include <cmath>

#include "base/util/assertions.h"
#include "base/util/format.h"
#include "base/util/unicode.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"

namespace zova {
namespace {

constexpr int REPLACEMENT_CHARACTER = 0xfffd;

void json_writer_quoted_codepoint(std::string& out, int codepoint) {
    switch (codepoint) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
    }
    if (codepoint > 0xffff) {
        string_append_printf(out, "\\u%04X\\u%04X", 0xd800 + ((codepoint - 0x10000) >> 10),
                             0xdc00 + (codepoint & 0x3ff));
    } else if (codepoint < 0x20 || codepoint >= 0x7f) {
        string_append_printf(out, "\\u%04X", codepoint);
    } else {
        out += char(codepoint);
    }
}

void json_writer_quoted_str(JsonWriter* writer, std::string_view text) {
    writer->text += '"';
    while (!text.empty() && text[0] != '\0') {
        const int codepoint = mod_utf8_codepoint(text);
        json_writer_quoted_codepoint(writer->text, codepoint < 0 ? REPLACEMENT_CHARACTER : codepoint);
    }
    writer->text += '"';
}

void json_writer_pretty_newline(JsonWriter* writer) {
    writer->text += '\n';
    writer->text.append(4 * writer->container_is_array.size(), ' ');
}

/// What comes before every value and every opening bracket: the comma, the line break and the member name.
void json_writer_maybe_comma_name(JsonWriter* writer, const char* name) {
    if (writer->need_comma) {
        writer->text += ',';
        if (writer->pretty) {
            json_writer_pretty_newline(writer);
        } else {
            writer->text += ' ';
        }
    } else {
        if (writer->pretty && !writer->text.empty()) {
            json_writer_pretty_newline(writer);
        }
        writer->need_comma = true;
    }
    if (!writer->container_is_array.empty() && !writer->container_is_array.back()) {
        assert(name);
        json_writer_quoted_str(writer, name);
        writer->text += ": ";
    }
}

void enter_container(JsonWriter* writer, const char* name, bool is_array) {
    json_writer_maybe_comma_name(writer, name);
    writer->text += is_array ? '[' : '{';
    writer->container_is_array.push_back(is_array);
    writer->need_comma = false;
}

void leave_container(JsonWriter* writer, bool is_array) {
    const size_t depth = writer->container_is_array.size();
    assert(depth);
    assert(writer->container_is_array.data()[depth - 1] == is_array);
    writer->container_is_array.pop_back();
    // The container is an item of its parent.
    writer->need_comma = true;
    if (writer->pretty) {
        json_writer_pretty_newline(writer);
    }
    writer->text += is_array ? ']' : '}';
}

}  // namespace

std::unique_ptr<JsonWriter> json_writer_new(bool pretty) {
    auto writer = std::make_unique<JsonWriter>();
    writer->pretty = pretty;
    return writer;
}

void json_writer_open_object(JsonWriter* writer, const char* name) { enter_container(writer, name, false); }
void json_writer_close_object(JsonWriter* writer) { leave_container(writer, false); }
void json_writer_open_array(JsonWriter* writer, const char* name) { enter_container(writer, name, true); }
void json_writer_close_array(JsonWriter* writer) { leave_container(writer, true); }

void json_writer_put_bool(JsonWriter* writer, const char* name, bool value) {
    json_writer_maybe_comma_name(writer, name);
    writer->text += value ? "true" : "false";
}

void json_writer_put_null(JsonWriter* writer, const char* name) {
    json_writer_maybe_comma_name(writer, name);
    writer->text += "null";
}

void json_writer_put_int64(JsonWriter* writer, const char* name, int64_t value) {
    json_writer_maybe_comma_name(writer, name);
    string_append_printf(writer->text, "%ld", value);
}

void json_writer_put_uint64(JsonWriter* writer, const char* name, uint64_t value) {
    json_writer_maybe_comma_name(writer, name);
    string_append_printf(writer->text, "%lu", value);
}

void json_writer_put_double(JsonWriter* writer, const char* name, double value) {
    if (!std::isfinite(value)) {
        return json_writer_put_null(writer, name);
    }
    json_writer_maybe_comma_name(writer, name);
    string_append_printf(writer->text, "%.17g", value);
}

void json_writer_put_string(JsonWriter* writer, const char* name, std::string_view value) {
    json_writer_maybe_comma_name(writer, name);
    json_writer_quoted_str(writer, value);
}

const std::string& json_writer_get(const JsonWriter* writer) {
    assert(!writer->container_is_array.size());
    return writer->text;
}

std::string json_writer_get_destroy(std::unique_ptr<JsonWriter> writer) { return std::move(writer->text); }

void json_writer_destroy(std::unique_ptr<JsonWriter> writer) { writer.reset(); }

void zobject_to_json_writer(const ZObject* obj, JsonWriter* writer, const char* name) {
    switch (obj->type) {
    case ZTYPE_ZNULL: return json_writer_put_null(writer, name);
    case ZTYPE_ZNUM: {
        const ZNum* num = zobject_to<ZNum>(obj);
        switch (num->kind) {
        case ZNUM_I64: return json_writer_put_int64(writer, name, num->i64);
        case ZNUM_U64: return json_writer_put_uint64(writer, name, num->u64);
        case ZNUM_DOUBLE: return json_writer_put_double(writer, name, num->dbl);
        }
        break;
    }
    case ZTYPE_ZSTRING: return json_writer_put_string(writer, name, zobject_to<ZString>(obj)->text);
    case ZTYPE_ZBOOL: return json_writer_put_bool(writer, name, zobject_to<ZBool>(obj)->value);
    case ZTYPE_ZDICT:
        json_writer_open_object(writer, name);
        for (const ZDictEntry& entry : *zobject_to<ZDict>(obj)) {
            zobject_to_json_writer(entry.value.get(), writer, entry.key.c_str());
        }
        return json_writer_close_object(writer);
    case ZTYPE_ZLIST:
        json_writer_open_array(writer, name);
        for (const Ref<ZObject>& element : *zobject_to<ZList>(obj)) {
            zobject_to_json_writer(element.get(), writer, nullptr);
        }
        return json_writer_close_array(writer);
    case ZTYPE_NONE: break;
    }
    assert_not_reached();
}

}  // namespace zova
