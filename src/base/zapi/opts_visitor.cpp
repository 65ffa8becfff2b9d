// Reading a record from an option set.

#include "base/zapi/opts_visitor.h"

#include <algorithm>

#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/numbers.h"
#include "base/zapi/integer_range.h"
#include "base/zapi/parse.h"

namespace zova {
namespace {

// Reads a record, nested or not, from a flat set of options. The outermost start_struct() copies
// the options into unread_, each read takes out those it uses, and check_struct() reports the
// first one left. While a list is open, list_name_ replaces the name asked for, and range_ holds
// the integers still to be served from the last option. The two number readers differ only in
// type, so that parse_range() can be one template.
int read_number(const char* text, const char** end, int64_t* value) { return zova_strtoi64(text, end, 0, value); }
int read_number(const char* text, const char** end, uint64_t* value) { return parse_uint(text, value, end, 0); }

class OptsVisitor final : public Visitor {
public:
    explicit OptsVisitor(const ZovaOpts* opts) : Visitor(VISITOR_INPUT), opts_(opts) {}

    bool start_struct(const char*, Error**) override {
        // Nested structs draw on the same options, so only the outermost one fills the list.
        if (depth_++ == 0) {
            unread_.assign(opts_->options.begin(), opts_->options.end());
            if (opts_->id) {
                // The id is stored apart from the options. Adding it here lets a member called
                // "id" read it, and makes check_struct() refuse it if no member does.
                unread_.push_back({.name = "id", .text = *opts_->id});
            }
        }
        return true;
    }

    bool check_struct(Error** errp) override {
        // What is left at an inner level may still belong to members of an outer struct, so only
        // the outermost check judges it.
        if (depth_ > 1 || unread_.empty()) {
            return true;
        }
        error_set_msg(errp, "Invalid parameter '%s'", unread_.front().name.c_str());
        return false;
    }

    void end_struct() override { depth_--; }

    bool start_list(const char* name, Error** errp) override {
        if (list_name_) {
            return refuse(name, "a list within a list", errp);
        }
        // A list without options is an error, not an empty list; optional() is how a caller finds
        // out beforehand.
        if (find(name) == unread_.end()) {
            return missing(name, errp);
        }
        // Only the pointer is kept, so the name must stay valid until end_list().
        list_name_ = name;
        return true;
    }

    // Options "0-2" and "5" give four elements: 0, 1 and 2 from the range, then 5 from the next
    // option.
    bool next_list() override { return !range_.empty() || find(list_name_) != unread_.end(); }

    void end_list() override {
        list_name_ = nullptr;
        // Without this, the rest of a range from a list ended early would be served to the next
        // integer member.
        range_ = {};
    }

    // Inside a list optional members are reported absent, since names do not select options there.
    bool optional(const char* name, bool) override { return !list_name_ && find(name) != unread_.end(); }

    bool type_int64(const char* name, int64_t* obj, Error** errp) override {
        return read_integer(name, obj, list_name_ ? "an int64 value or range" : "an int64 value", errp);
    }

    bool type_uint64(const char* name, uint64_t* obj, Error** errp) override {
        return read_integer(name, obj, list_name_ ? "a uint64 value or range" : "a uint64 value", errp);
    }

    bool type_size(const char* name, uint64_t* obj, Error** errp) override {
        const std::optional<ZovaOpt> opt = take(name, errp);
        return opt && (zova_strtosize(opt->text.c_str(), nullptr, obj) == 0 || wrong_value(*opt, "a size value", errp));
    }

    bool type_bool(const char* name, bool* obj, Error** errp) override {
        const std::optional<ZovaOpt> opt = take(name, errp);
        // The option's own name goes into the message, because within a list `name` is not the one
        // that was looked up.
        return opt && zapi_bool_parse(opt->name.c_str(), opt->text, obj, errp);
    }

    bool type_str(const char* name, std::string* obj, Error** errp) override {
        std::optional<ZovaOpt> opt = take(name, errp);
        if (opt) {
            *obj = std::move(opt->text);
        }
        return opt.has_value();
    }

private:
    static bool missing(const char* name, Error** errp) {
        error_set_msg(errp, "Parameter '%s' is missing", name);
        return false;
    }

    static bool wrong_value(const ZovaOpt& opt, const char* expected, Error** errp) {
        error_set_msg(errp, "Parameter '%s' expects %s", opt.name.c_str(), expected);
        return false;
    }

    std::vector<ZovaOpt>::iterator find(const char* name) {
        return std::find_if(unread_.begin(), unread_.end(), [&](const ZovaOpt& opt) { return opt.name == name; });
    }

    std::optional<ZovaOpt> take_first(const char* name) {
        const auto found = find(name);
        if (found == unread_.end()) {
            return std::nullopt;
        }
        ZovaOpt opt = std::move(*found);
        // Erasing keeps the order of the rest, so list elements arrive in the order of their
        // options.
        unread_.erase(found);
        return opt;
    }

    /// Consumes the next option of the open list; or else all that are called `name`, of which the last counts.
    std::optional<ZovaOpt> take(const char* name, Error** errp) {
        std::optional<ZovaOpt> opt = take_first(list_name_ ? list_name_ : name);
        if (!opt && list_name_) {
            error_set_msg(errp, "Fewer list elements than expected");
        } else if (!opt) {
            missing(name, errp);
        }
        // With "a=1,a=2" the first take gives 1 and this loop replaces it with 2. Removing both
        // keeps check_struct() from reporting a leftover.
        while (!list_name_ && find(name) != unread_.end()) {
            opt = take_first(name);
        }
        return opt;
    }

    /// Reads one value or, within a list, a range.
    template <class T>
    bool parse_range(const char* text) {
        T first = 0;
        if (read_number(text, &text, &first) < 0) {
            return false;
        }
        // A single value becomes a range of one element.
        T last = first;
        // The first number ends at the dash, so "3-7" gives 3 and 7, and "-5--3" gives -5 and -3.
        if (list_name_ && *text == '-' && read_number(text + 1, &text, &last) < 0) {
            return false;
        }
        // Trailing text is refused, as is a range that start() rejects: "0-65535" is the longest
        // one from 0.
        return !*text && range_.start(first, last);
    }

    template <class T>
    bool read_integer(const char* name, T* obj, const char* expected, Error** errp) {
        // Elements of a pending range go out before another option is taken. Outside a list the
        // range holds one element, used up at once.
        if (range_.empty()) {
            const std::optional<ZovaOpt> opt = take(name, errp);
            if (!opt || !parse_range<T>(opt->text.c_str())) {
                // If no option was found, take() has already set the error, and wrong_value() must
                // not set another.
                return opt && wrong_value(*opt, expected, errp);
            }
        }
        *obj = T(range_.take());
        return true;
    }

    const ZovaOpts* const opts_;
    std::vector<ZovaOpt> unread_;
    int depth_ = 0;
    const char* list_name_ = nullptr;  ///< Of the open list.
    IntegerRange range_;
};

}  // namespace

VisitorPtr opts_visitor_new(const ZovaOpts* opts) {
    assert(opts);
    return std::make_unique<OptsVisitor>(opts);
}

}  // namespace zova
