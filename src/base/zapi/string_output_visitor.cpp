// Writing a scalar or a list of integers as one string.

#include <algorithm>
#include <set>

#include "base/util/format.h"
#include "base/util/numbers.h"
#include "base/zapi/string_visitor.h"

namespace zova {
namespace {

/// Holds signed and unsigned 64-bit values in their true order.
using Integer = __int128;

// std::to_string() takes no 128-bit integer, so the sign picks the 64-bit type. Each value came
// from an int64_t or a uint64_t, so it fits.
std::string decimal(Integer value) {
    return value < 0 ? std::to_string(int64_t(value)) : std::to_string(uint64_t(value));
}

// A negative value shows its two's complement: -1 becomes 0xffffffffffffffff.
std::string hexadecimal(Integer value) { return string_printf("0x%lx", uint64_t(value)); }

/// "1-3,5"
std::string format_ranges(const std::set<Integer>& values, std::string (*format)(Integer)) {
    std::string text;
    for (const Integer value : values) {
        // With 1, 2, 3 and 5 in the set, 1 has no predecessor and starts an item, 2 adds nothing,
        // 3 has no successor and adds "-3", and 5 starts the item ",5". The steps to the
        // neighbours cannot overflow, as 128 bits leave room beyond both 64-bit ranges.
        if (!values.contains(value - 1)) {
            text += (text.empty() ? "" : ",") + format(value);
        } else if (!values.contains(value + 1)) {
            text += '-' + format(value);
        }
    }
    return text;
}

// Integers, alone or in a list, gather in a set, so they come out sorted and without duplicates,
// while any other scalar replaces `text_`. Nothing reaches `*result_` before complete(), so the
// string must live until then.
class StringWriter final : public Visitor {
public:
    StringWriter(bool human, std::string* result) : Visitor(VISITOR_OUTPUT), human_(human), result_(result) {
        result->clear();
    }

    bool start_list(const char*, Error**) override { return true; }

    bool type_int64(const char*, int64_t* obj, Error**) override { return add(*obj); }
    bool type_uint64(const char*, uint64_t* obj, Error**) override { return add(*obj); }

    bool type_size(const char*, uint64_t* obj, Error**) override {
        return set(human_ ? string_printf("%lu (%s)", *obj, format_size_iec(*obj).c_str()) : std::to_string(*obj));
    }

    bool type_bool(const char*, bool* obj, Error**) override { return set(*obj ? "true" : "false"); }
    bool type_str(const char*, std::string* obj, Error**) override { return set(human_ ? '"' + *obj + '"' : *obj); }
    bool absent_str(const char* name, Error** errp) override { return type_null(name, errp); }
    // Seventeen significant digits are enough to read the same double back.
    bool type_number(const char*, double* obj, Error**) override { return set(string_printf("%.17g", *obj)); }
    bool type_null(const char*, Error**) override { return set(human_ ? "<null>" : ""); }

    void complete() override {
        *result_ = text_ + format_ranges(integers_, decimal);
        // For people, 1, 2, 3 and 5 become "1-3,5 (0x1-0x3,0x5)".
        if (human_ && !integers_.empty()) {
            *result_ += " (" + format_ranges(integers_, hexadecimal) + ')';
        }
    }

private:
    bool add(Integer value) {
        integers_.insert(value);
        return true;
    }

    bool set(std::string text) {
        text_ = std::move(text);
        return true;
    }

    const bool human_;
    std::string* const result_;
    std::string text_;
    std::set<Integer> integers_;
};

}  // namespace

VisitorPtr string_output_visitor_new(bool human, std::string* result) {
    return std::make_unique<StringWriter>(human, result);
}

}  // namespace zova
