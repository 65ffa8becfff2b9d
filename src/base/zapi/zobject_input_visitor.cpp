// Reading typed values from a value tree, strictly or with every scalar given as a string.

#include <set>

#include "base/options/keyval.h"
#include "base/util/format.h"
#include "base/util/numbers.h"
#include "base/zapi/parse.h"
#include "base/zapi/policy.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/json.h"
#include "base/zobject/zlist.h"

namespace zova {
namespace {

/// Walks the containers; the two flavours below add the scalars.
class TreeReader : public Visitor {
public:
    bool start_struct(const char* name, Error** errp) override {
        const ZDict* dict = take_as<ZDict>(name, "object", errp);
        if (dict) {
            levels_.push_back({.name = text_or(name), .dict = dict});
        }
        return dict;
    }

    bool check_struct(Error** errp) override {
        const Level& level = levels_.back();
        for (const ZDictEntry& entry : *level.dict) {
            if (!level.keys_read.contains(entry.key)) {
                error_set_msg(errp, "Parameter '%s' is unexpected", full_name(entry.key.c_str()).c_str());
                return false;
            }
        }
        return true;
    }

    void end_struct() override {
        assert(levels_.back().dict);
        levels_.pop_back();
    }

    bool start_list(const char* name, Error** errp) override {
        const ZList* list = take_as<ZList>(name, "array", errp);
        if (list) {
            levels_.push_back({.name = text_or(name), .list = list});
        }
        return list;
    }

    bool next_list() override { return levels_.back().elements_read < zlist_size(levels_.back().list); }

    bool check_list(Error** errp) override {
        if (!next_list()) {
            return true;
        }
        const Level& level = levels_.back();
        error_set_msg(errp, "Only %u list elements expected in %s", level.elements_read,
                      path_to(level.name.c_str(), levels_.size() - 1).c_str());
        return false;
    }

    void end_list() override {
        assert(levels_.back().list);
        levels_.pop_back();
    }

    bool start_alternate(const char* name, ZType* found, Error** errp) override {
        const ZObject* obj = peek(name);
        if (!obj) {
            return take(name, errp);
        }
        *found = obj->type;
        return true;
    }

    bool type_any(const char* name, Ref<ZObject>* obj, Error** errp) override {
        ZObject* value = take(name, errp);
        if (value) {
            *obj = Ref(value);
        }
        return value;
    }

    bool type_null(const char* name, Error** errp) override { return take_as<ZNull>(name, "null", errp); }

    bool optional(const char* name, bool) override { return peek(name); }

    bool policy_reject(const char* name, unsigned special_features, Error** errp) override {
        return !compat_policy_input_ok(special_features, compat_policy, ErrorClass::GenericError, "parameter", name,
                                       errp);
    }

protected:
    TreeReader(ZObject* root, bool dotted_indexes)
        : Visitor(VISITOR_INPUT), root_(root), dotted_indexes_(dotted_indexes) {
        assert(root);
    }

    /// Consumes a member, which must be there.
    ZObject* take(const char* name, Error** errp) {
        ZObject* obj = peek(name);
        if (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.list) {
                level.elements_read++;
            } else {
                level.keys_read.emplace(name);
            }
        }
        if (!obj) {
            error_set_msg(errp, "Parameter '%s' is missing", full_name(name).c_str());
        }
        return obj;
    }

    template <class T>
    const T* take_as(const char* name, const char* expected, Error** errp) {
        const ZObject* obj = take(name, errp);
        if (obj && obj->type != T::TAG) {
            wrong_type(name, expected, errp);
        }
        return zobject_to<T>(obj);
    }

    bool wrong_type(const char* name, const char* expected, Error** errp) const {
        error_set_msg(errp, "Invalid parameter type for '%s', expected: %s", full_name(name).c_str(), expected);
        return false;
    }

    bool wrong_value(const char* name, const char* expected, Error** errp) const {
        error_set_msg(errp, "Parameter '%s' expects %s", full_name(name).c_str(), expected);
        return false;
    }

    std::string full_name(const char* name) const { return path_to(name, levels_.size()); }

private:
    /// An open dictionary or list.
    struct Level {
        std::string name;
        const ZDict* dict = nullptr;
        const ZList* list = nullptr;
        std::set<std::string> keys_read;
        unsigned elements_read = 0;
    };

    ZObject* peek(const char* name) const {
        if (levels_.empty()) {
            return root_.get();
        }
        const Level& level = levels_.back();
        assert(!name == !level.dict);
        if (level.dict) {
            return zdict_lookup(level.dict, name);
        }
        return level.elements_read < zlist_size(level.list) ? level.list->elements[level.elements_read].get() : nullptr;
    }

    /// The path, such as "a[2].b", to the member `name` of the innermost of the first `depth` levels.
    std::string path_to(const char* name, size_t depth) const {
        std::string path = depth ? levels_.front().name : text_or(name);
        for (size_t i = 0; i < depth; i++) {
            const Level& level = levels_[i];
            if (level.list && !dotted_indexes_) {
                string_append_printf(path, "[%u]", level.elements_read - 1);
                continue;
            }
            path += path.empty() ? "" : ".";
            path += level.list ? std::to_string(level.elements_read - 1) : i + 1 < depth ? levels_[i + 1].name : name;
        }
        return path.empty() ? "<anonymous>" : path;
    }

    const Ref<ZObject> root_;
    const bool dotted_indexes_;
    std::vector<Level> levels_;
};

class StrictReader final : public TreeReader {
public:
    explicit StrictReader(ZObject* root) : TreeReader(root, false) {}

    bool type_int64(const char* name, int64_t* obj, Error** errp) override {
        const ZNum* num = take_as<ZNum>(name, "integer", errp);
        if (!num) {
            return false;
        }
        return store(znum_get_try_int(num), obj) || wrong_type(name, "integer", errp);
    }

    /// A negative number is taken as its two's complement.
    bool type_uint64(const char* name, uint64_t* obj, Error** errp) override {
        const ZObject* value = take(name, errp);
        if (!value) {
            return false;
        }
        const ZNum* num = zobject_to<ZNum>(value);
        return (num && (store(znum_get_try_uint(num), obj) || store(znum_get_try_int(num), obj))) ||
               wrong_value(name, "uint64", errp);
    }

    bool type_bool(const char* name, bool* obj, Error** errp) override {
        const ZBool* boolean = take_as<ZBool>(name, "boolean", errp);
        if (boolean) {
            *obj = boolean->value;
        }
        return boolean;
    }

    bool type_str(const char* name, std::string* obj, Error** errp) override {
        const ZString* string = take_as<ZString>(name, "string", errp);
        if (string) {
            *obj = string->text;
        }
        return string;
    }

    bool type_number(const char* name, double* obj, Error** errp) override {
        const ZNum* num = take_as<ZNum>(name, "number", errp);
        if (num) {
            *obj = znum_get_double(num);
        }
        return num;
    }

private:
    template <class From, class To>
    static bool store(std::optional<From> value, To* obj) {
        if (value) {
            *obj = To(*value);
        }
        return value.has_value();
    }
};

class KeyvalReader final : public TreeReader {
public:
    explicit KeyvalReader(ZObject* root) : TreeReader(root, true) {}

    bool type_int64(const char* name, int64_t* obj, Error** errp) override {
        return take_integer(name, obj, zova_strtoi64, errp);
    }

    bool type_uint64(const char* name, uint64_t* obj, Error** errp) override {
        return take_integer(name, obj, zova_strtou64, errp);
    }

    bool type_size(const char* name, uint64_t* obj, Error** errp) override {
        const char* text = take_text(name, errp);
        return text && (zova_strtosize(text, nullptr, obj) == 0 || wrong_value(name, "size", errp));
    }

    bool type_bool(const char* name, bool* obj, Error** errp) override {
        const char* text = take_text(name, errp);
        return text && (zapi_bool_parse("", text, obj, nullptr) || wrong_value(name, "'on' or 'off'", errp));
    }

    bool type_str(const char* name, std::string* obj, Error** errp) override {
        const char* text = take_text(name, errp);
        if (text) {
            *obj = text;
        }
        return text;
    }

    bool type_number(const char* name, double* obj, Error** errp) override {
        const char* text = take_text(name, errp);
        double value = 0;
        if (!text || zova_strtod_checked_finite(text, nullptr, &value) < 0) {
            return text && wrong_type(name, "number", errp);
        }
        *obj = value;
        return true;
    }

private:
    const char* take_text(const char* name, Error** errp) {
        const ZObject* obj = take(name, errp);
        if (!obj) {
            return nullptr;
        }
        if (const ZString* string = zobject_to<ZString>(obj)) {
            return zstring_text(string);
        }
        if (obj->type == ZTYPE_ZDICT || obj->type == ZTYPE_ZLIST) {
            error_set_msg(errp, "Parameters '%s.*' are unexpected", full_name(name).c_str());
        } else {
            error_set_msg(errp, "Internal error: parameter %s invalid", full_name(name).c_str());
        }
        return nullptr;
    }

    template <class T>
    bool take_integer(const char* name, T* obj, int (*convert)(const char*, const char**, int, T*), Error** errp) {
        const char* text = take_text(name, errp);
        T value = 0;
        if (!text || convert(text, nullptr, 0, &value) < 0) {
            return text && wrong_value(name, "integer", errp);
        }
        *obj = value;
        return true;
    }
};

}  // namespace

VisitorPtr zobject_input_visitor_new(ZObject* root) { return std::make_unique<StrictReader>(root); }

VisitorPtr zobject_input_visitor_new_keyval(ZObject* root) { return std::make_unique<KeyvalReader>(root); }

VisitorPtr zobject_input_visitor_new_str(const char* text, const char* implied_key, Error** errp) {
    if (text[0] == '{') {
        const Ref<ZObject> root = zobject_parse_json(text, errp);
        return root ? zobject_input_visitor_new(root.get()) : nullptr;
    }
    const Ref<ZDict> root = keyval_parse_new(text, implied_key, nullptr, errp);
    return root ? zobject_input_visitor_new_keyval(root.get()) : nullptr;
}

VisitorPtr zdict_stringify_scalars(const ZDict* flat, Error** errp) {
    const Ref<ZDict> strings = zdict_copy_shallow(flat);
    for (const ZDictEntry& entry : *flat) {
        if (const ZNum* num = zobject_to<ZNum>(entry.value.get())) {
            zdict_put_string(strings.get(), entry.key, znum_to_string(num));
        } else if (const ZBool* boolean = zobject_to<ZBool>(entry.value.get())) {
            zdict_put_string(strings.get(), entry.key, boolean->value ? "on" : "off");
        }
    }
    const Ref<ZObject> root = zdict_crumple(strings.get(), errp);
    return root ? zobject_input_visitor_new_keyval(root.get()) : nullptr;
}

}  // namespace zova
