// Building a value tree from typed values.

#include "base/zapi/policy.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"

namespace zova {
namespace {

class TreeBuilder final : public Visitor {
public:
    explicit TreeBuilder(Ref<ZObject>* result) : Visitor(VISITOR_OUTPUT), result_(result) { result->reset(); }

    bool start_struct(const char* name, Error**) override { return open(name, zdict_create()); }
    void end_struct() override { close(ZTYPE_ZDICT); }
    bool start_list(const char* name, Error**) override { return open(name, zlist_create()); }
    void end_list() override { close(ZTYPE_ZLIST); }

    bool type_int64(const char* name, int64_t* obj, Error**) override { return add(name, znum_new_int(*obj)); }
    bool type_uint64(const char* name, uint64_t* obj, Error**) override { return add(name, znum_new_uint(*obj)); }
    bool type_bool(const char* name, bool* obj, Error**) override { return add(name, zbool_new(*obj)); }
    bool type_str(const char* name, std::string* obj, Error**) override { return add(name, zstring_from_text(*obj)); }
    bool type_number(const char* name, double* obj, Error**) override { return add(name, znum_new_double(*obj)); }
    bool type_any(const char* name, Ref<ZObject>* obj, Error**) override { return add(name, *obj); }
    bool type_null(const char* name, Error**) override { return add(name, znull_get()); }

    bool policy_skip(const char*, unsigned special_features) override {
        return compat_policy_hides(special_features, compat_policy);
    }

    void complete() override {
        assert(root_ && open_.empty());
        *result_ = std::move(root_);
    }

private:
    bool add(const char* name, Ref<ZObject> value) {
        if (open_.empty()) {
            assert(!root_);
            root_ = std::move(value);
        } else if (ZDict* dict = zobject_to<ZDict>(open_.back())) {
            assert(name);
            zdict_put_value(dict, name, std::move(value));
        } else {
            assert(!name);
            zlist_append_value(zobject_to<ZList>(open_.back()), std::move(value));
        }
        return true;
    }

    bool open(const char* name, const Ref<ZObject>& container) {
        add(name, container);
        open_.push_back(container.get());
        return true;
    }

    void close(ZType kind) {
        assert(!open_.empty() && open_.back()->type == kind);
        open_.pop_back();
    }

    Ref<ZObject>* const result_;
    Ref<ZObject> root_;
    std::vector<ZObject*> open_;
};

}  // namespace

VisitorPtr zobject_output_visitor_new(Ref<ZObject>* result) { return std::make_unique<TreeBuilder>(result); }

}  // namespace zova
