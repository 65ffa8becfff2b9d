// JsonWriter: produces JSON text piece by piece, without a value tree.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zova {

struct ZObject;

/// The output is ASCII. A `name` is required inside an object and ignored elsewhere.
class JsonWriter {
public:
    explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

    void open_object(const char* name);
    void close_object();
    void open_array(const char* name);
    void close_array();

    void put_bool(const char* name, bool value);
    void put_null(const char* name);
    void put_int64(const char* name, int64_t value);
    void put_uint64(const char* name, uint64_t value);
    /// JSON has no infinities and no NaN; they are written as null.
    void put_double(const char* name, double value);
    void put_string(const char* name, std::string_view value);
    void put_zobject(const char* name, const ZObject* value);

    /// The text. Every container must have been closed.
    const std::string& get() const;

private:
    void begin_item(const char* name);
    void open(const char* name, char opening, char closing);
    void close(char closing);
    void new_line();
    void quote(std::string_view text);

    bool pretty_;
    bool need_comma_ = false;
    std::string text_;
    std::string closers_;  ///< The closing bracket of each open container, innermost last.
};

}  // namespace zova
