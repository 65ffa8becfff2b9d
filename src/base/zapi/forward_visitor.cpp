// Passing a visit on under another name.

#include "base/zapi/forward_visitor.h"

#include "base/util/error.h"
#include "base/util/format.h"

namespace zova {
namespace {

// Relays visits to a target visitor, replacing one outermost member name on the way. Each named
// call passes through translate(), which swaps or refuses the name, and then goes to the target.
// open() and close() count the structs and lists in progress, and names inside them pass
// unchanged. The type and policy are copied at construction, so a policy set on the target later
// is not seen here.
class ForwardFieldVisitor final : public Visitor {
public:
    ForwardFieldVisitor(Visitor* target, std::string_view from, std::string_view to)
        : Visitor(target->type), target_(target), from_(from), to_(to) {
        compat_policy = target->compat_policy;
    }

    bool start_struct(const char* name, Error** errp) override { return open(visit_start_struct, name, errp); }
    bool check_struct(Error** errp) override { return visit_check_struct(target_, errp); }
    void end_struct() override { close(visit_end_struct); }

    bool start_list(const char* name, Error** errp) override { return open(visit_start_list, name, errp); }
    bool next_list() override { return visit_next_list(target_); }
    bool check_list(Error** errp) override { return visit_check_list(target_, errp); }
    void end_list() override { close(visit_end_list); }

    // The depth stays as it is because visit_alternate() visits the chosen branch again under the
    // same name, which must be translated a second time.
    bool start_alternate(const char* name, ZType* found, Error** errp) override {
        return translate(name, errp) && visit_start_alternate(target_, name, found, errp);
    }

    bool type_int64(const char* name, int64_t* obj, Error** errp) override { return forward(name, obj, errp); }
    bool type_uint64(const char* name, uint64_t* obj, Error** errp) override { return forward(name, obj, errp); }
    bool type_bool(const char* name, bool* obj, Error** errp) override { return forward(name, obj, errp); }
    bool type_str(const char* name, std::string* obj, Error** errp) override { return forward(name, obj, errp); }
    bool type_number(const char* name, double* obj, Error** errp) override { return forward(name, obj, errp); }
    bool type_any(const char* name, Ref<ZObject>* obj, Error** errp) override { return forward(name, obj, errp); }

    // forward() would not do here: visit_type() sees only a uint64_t and cannot tell the target
    // that it is a size.
    bool type_size(const char* name, uint64_t* obj, Error** errp) override {
        return translate(name, errp) && visit_type_size(target_, name, obj, errp);
    }

    bool type_null(const char* name, Error** errp) override {
        return translate(name, errp) && visit_type_null(target_, name, errp);
    }

    bool absent_str(const char* name, Error** errp) override {
        return translate(name, errp) && target_->absent_str(name, errp);
    }

    // Any other outermost name counts as absent; the null error pointer drops the message.
    bool optional(const char* name, bool present) override {
        return translate(name, nullptr) && visit_optional(target_, name, present);
    }

    // True means rejected, so a name that cannot be translated is a rejection with its error set.
    bool policy_reject(const char* name, unsigned special_features, Error** errp) override {
        return !translate(name, errp) || visit_policy_reject(target_, name, special_features, errp);
    }

    bool policy_skip(const char* name, unsigned special_features) override {
        return !translate(name, nullptr) || visit_policy_skip(target_, name, special_features);
    }

private:
    /// Only the outermost name changes.
    bool translate(const char*& name, Error** errp) const {
        // Inside an open struct the names belong to the value's own members: when "a" is forwarded
        // to "b", an "a" within that struct stays "a".
        if (depth_ > 0) {
            return true;
        }
        // The null test must come first, as comparing a null pointer with a string is undefined.
        if (!name || name != from_) {
            error_set_msg(errp, "Parameter '%s' is missing", text_or(name, "null"));
            return false;
        }
        // The target may keep this pointer, as OptsVisitor does while a list is open, so this
        // visitor must live at least until that list ends.
        name = to_.c_str();
        return true;
    }

    template <class T>
    bool forward(const char* name, T* obj, Error** errp) {
        return translate(name, errp) && visit_type(target_, name, obj, errp);
    }

    bool open(bool (*start)(Visitor*, const char*, Error**), const char* name, Error** errp) {
        const bool ok = translate(name, errp) && start(target_, name, errp);
        // A start that failed is not counted, so it must not be followed by an end.
        depth_ += ok;
        return ok;
    }

    void close(void (*end)(Visitor*)) {
        assert(depth_ > 0);
        depth_--;
        end(target_);
    }

    // Not owned; it must outlive this visitor.
    Visitor* const target_;
    const std::string from_;
    const std::string to_;
    int depth_ = 0;
};

}  // namespace

VisitorPtr visitor_forward_field(Visitor* target, std::string_view from, std::string_view to) {
    return std::make_unique<ForwardFieldVisitor>(target, from, to);
}

}  // namespace zova
