// The JSON writer: produces JSON text piece by piece, either by explicit calls (the migration stream's
// description of device state is written member by member) or from a whole value tree.
//
// The output is ASCII: every character outside printable ASCII is written as a \u escape. Pretty output
// indents by four spaces per level; compact output is one line with ", " and ": " between items.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zova {

struct ZObject;

/// A member `name` is used only when the innermost open container is an object, where it is required; inside
/// an array and at the top level callers pass none.
struct JsonWriter {
    bool pretty = false;
    bool need_comma = false;  ///< The next item of the current container follows another.
    std::string text;
    std::vector<uint8_t> container_is_array;  ///< One entry per open container, innermost last: 1 array, 0 object.
};

std::unique_ptr<JsonWriter> json_writer_new(bool pretty);

void json_writer_open_object(JsonWriter* writer, const char* name);
void json_writer_close_object(JsonWriter* writer);
void json_writer_open_array(JsonWriter* writer, const char* name);
void json_writer_close_array(JsonWriter* writer);

void json_writer_put_bool(JsonWriter* writer, const char* name, bool value);
void json_writer_put_null(JsonWriter* writer, const char* name);
void json_writer_put_int64(JsonWriter* writer, const char* name, int64_t value);
void json_writer_put_uint64(JsonWriter* writer, const char* name, uint64_t value);
/// JSON has no infinities and no NaN; they are written as null.
void json_writer_put_double(JsonWriter* writer, const char* name, double value);
/// `value` is modified UTF-8 and ends at its first NUL byte, if any.
void json_writer_put_string(JsonWriter* writer, const char* name, std::string_view value);

/// The text so far. Every container must have been closed.
const std::string& json_writer_get(const JsonWriter* writer);
/// Frees the writer and hands its text to the caller.
std::string json_writer_get_destroy(std::unique_ptr<JsonWriter> writer);
void json_writer_destroy(std::unique_ptr<JsonWriter> writer);

/// Writes a value tree under a member name: a dictionary's members in its iteration order, a list's elements
/// in order.
void zobject_to_json_writer(const ZObject* obj, JsonWriter* writer, const char* name);

}  // namespace zova
