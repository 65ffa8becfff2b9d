// Reading a scalar or a list of integers from one string.

#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/numbers.h"
#include "base/zapi/integer_range.h"
#include "base/zapi/parse.h"
#include "base/zapi/string_visitor.h"

namespace zova {
namespace {

// Reads one piece of text either as a single scalar or, between start_list() and end_list(), as
// integers and ranges taken off it one by one. The cursor `unparsed_` decides which: null means a
// scalar, anything else means that a list is open. In a list, read_integer() hands out values from
// `range_` and calls parse_range() for the next item once that range is used up. Sizes, booleans,
// strings and real numbers are refused as list elements.
template <class T>
using Converter = int (*)(const char* text, const char** end, int base, T* result);

class StringReader final : public Visitor {
public:
    explicit StringReader(std::string_view text) : Visitor(VISITOR_INPUT), text_(text) {}

    bool start_list(const char* name, Error** errp) override {
        // Fails if a list is already open, so lists cannot nest.
        if (!is_scalar(name, errp)) {
            return false;
        }
        unparsed_ = text_.c_str();
        return true;
    }

    // The text may be used up while values are still due: once "1-3" is parsed and 1 is taken,
    // `unparsed_` is at its end but 2 and 3 remain in the range.
    bool next_list() override { return *unparsed_ || !range_.empty(); }

    bool check_list(Error** errp) override { return !next_list() || wrong_length(errp); }

    void end_list() override {
        // The rest of the range goes too, or a list given up after an error would leak its values
        // into the next one.
        unparsed_ = nullptr;
        range_ = {};
    }

    bool type_int64(const char* name, int64_t* obj, Error** errp) override {
        return read_integer(name, obj, zova_strtoi64, unparsed_ ? "list of int64 values or ranges" : "int64", errp);
    }

    bool type_uint64(const char* name, uint64_t* obj, Error** errp) override {
        return read_integer(name, obj, zova_strtou64, unparsed_ ? "list of uint64 values or ranges" : "uint64", errp);
    }

    bool type_size(const char* name, uint64_t* obj, Error** errp) override {
        return is_scalar(name, errp) && parse_option_size(text_or(name, "null"), text_.c_str(), obj, errp);
    }

    bool type_bool(const char* name, bool* obj, Error** errp) override {
        return is_scalar(name, errp) && zapi_bool_parse(text_or(name, "null"), text_, obj, errp);
    }

    bool type_str(const char* name, std::string* obj, Error** errp) override {
        if (!is_scalar(name, errp)) {
            return false;
        }
        *obj = text_;
        return true;
    }

    bool type_number(const char* name, double* obj, Error** errp) override {
        double value = 0;
        if (unparsed_ || zova_strtod_checked_finite(text_.c_str(), nullptr, &value) < 0) {
            return wrong_type(name, "number", errp);
        }
        *obj = value;
        return true;
    }

    bool type_null(const char* name, Error** errp) override { return text_.empty() || wrong_type(name, "null", errp); }

private:
    static bool wrong_type(const char* name, const char* expected, Error** errp) {
        error_set_msg(errp, "Invalid parameter type for '%s', expected: %s", text_or(name, "null"), expected);
        return false;
    }

    static bool wrong_length(Error** errp) {
        error_set_msg(errp, "Fewer list elements expected");
        return false;
    }

    /// Only integers can be the elements of a list.
    bool is_scalar(const char* name, Error** errp) const {
        return !unparsed_ || refuse(name, "a list of other things than integers", errp);
    }

    /// Takes "N" or "N-M", and the comma after it, off the unparsed text.
    template <class T>
    bool parse_range(Converter<T> convert) {
        const char* end = nullptr;
        T first = 0;
        if (convert(unparsed_, &end, 0, &first) < 0) {
            return false;
        }
        T last = first;
        // For "1-3,5" the first conversion stops at '-', and the second reads 3 and stops at the
        // comma. A lone "5" stays the range from 5 to 5.
        if ((*end == '-' && convert(end + 1, &end, 0, &last) < 0) || (*end && *end != ',')) {
            return false;
        }
        // At the end of the text the cursor rests on the terminating zero and does not become
        // null, which would mean a scalar. A trailing comma, as in "1,", just ends the list.
        unparsed_ = *end ? end + 1 : end;
        return range_.start(first, last);
    }

    template <class T>
    bool read_integer(const char* name, T* obj, Converter<T> convert, const char* expected, Error** errp) {
        if (unparsed_ && !next_list()) {
            return wrong_length(errp);
        }
        T value = 0;
        // True means failure. A list converts text only when the current range is empty, so "1-3"
        // is parsed once for three elements.
        if (unparsed_ ? range_.empty() && !parse_range(convert) : convert(text_.c_str(), nullptr, 0, &value) < 0) {
            error_set_msg(errp, "Parameter '%s' expects %s", text_or(name, "null"), expected);
            return false;
        }
        *obj = unparsed_ ? T(range_.take()) : value;
        return true;
    }

    // `unparsed_` points into this copy, which therefore must not change while a list is open.
    const std::string text_;
    const char* unparsed_ = nullptr;  ///< Null outside a list.
    IntegerRange range_;
};

}  // namespace

VisitorPtr string_input_visitor_new(std::string_view text) { return std::make_unique<StringReader>(text); }

}  // namespace zova
