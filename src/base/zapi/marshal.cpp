// The parts of marshalling that are the same for every type, command and event.

#include "base/zapi/marshal.h"

#include "base/util/format.h"
#include "base/util/wipe.h"
#include "base/zapi/command.h"
#include "base/zapi/event.h"
#include "base/zapi/policy.h"
#include "base/zapi/redact.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"

namespace zova {

// Carries out the policy check on members, the stages of a command call and the building of
// events. A call opens the argument struct when constructed, start() checks and closes it, and
// finish() completes any output, traces the outcome and passes on the error. An event gathers its
// members in data_ until emit() closes the struct, applies the policy and hands the message to the
// sink.
MemberPolicy visit_member_policy(Visitor* v, const char* name, unsigned features, Error** errp) {
    if (!features) {
        return MemberPolicy::Visit;
    }
    if (visit_policy_reject(v, name, features, errp)) {
        return MemberPolicy::Reject;
    }
    return visit_policy_skip(v, name, features) ? MemberPolicy::Skip : MemberPolicy::Visit;
}

// A skipped member is a success that leaves `obj` untouched; a rejected one fails with the error
// already set.
bool visit_size_member(Visitor* v, const char* name, uint64_t* obj, unsigned features, Error** errp) {
    const MemberPolicy policy = visit_member_policy(v, name, features, errp);
    return policy == MemberPolicy::Visit ? visit_type_size(v, name, obj, errp) : policy == MemberPolicy::Skip;
}

// An absent member is a success too. For input, visit_presence() has made the value that `**obj`
// refers to.
bool visit_size_member(Visitor* v, const char* name, std::optional<uint64_t>* obj, unsigned features, Error** errp) {
    return !visit_presence(v, name, obj) || visit_size_member(v, name, &**obj, features, errp);
}

void visit_refuse_alternate(const char* name, const char* type_name, Error** errp) {
    error_set_msg(errp, "Invalid parameter type for '%s', expected: %s", text_or(name, "null"), type_name);
}

void zapi_wipe_secrets(std::string* text) { wipe_secret(*text); }

void zapi_wipe_secrets(Ref<ZObject>* value) { zobject_wipe_strings_when_freed(value->get()); }

ZmpCommandTrace::ZmpCommandTrace(const char* command_name, const char* enter_name, const char* exit_name)
    : command(command_name), enter(enter_name, TraceEventKind::Ordinary), exit(exit_name, TraceEventKind::Ordinary) {}

ZmpCall::ZmpCall(const ZmpCommandTrace& trace, ZDict* args, Ref<ZObject>* ret, Error** errp)
    : trace_(trace), args_(args), ret_(ret), errp_(errp), input_(zmp_input_visitor_new(args)) {
    visit_start_struct(input(), nullptr, &error_abort);
}

ZmpCall::~ZmpCall() = default;

bool ZmpCall::start() {
    if (!visit_check_struct(input(), errp_)) {
        return false;
    }
    visit_end_struct(input());
    if (trace_.enter.enabled()) {
        // The text is made from the redacted copy, and only when the event is enabled.
        const std::string text = zobject_to_json_string(zmp_redact_arguments(trace_.command, args_).get());
        trace_print("%s %s\n", trace_.enter.name, text.c_str());
    }
    return true;
}

Visitor* ZmpCall::start_result() {
    // After a failure no output visitor exists, which is how finish() knows that there is nothing
    // to complete.
    if (!error_) {
        output_ = zmp_output_visitor_new(ret_);
    }
    return output_.get();
}

void ZmpCall::finish() {
    // Must precede the trace, which reads the finished result from ret_.
    if (output_) {
        visit_complete(output_.get());
    }
    if (trace_.exit.enabled()) {
        const std::string outcome = error_ ? error_.message() : output_ ? zobject_to_json_string(ret_->get()) : "{}";
        // The last field is 1 for success and 0 for failure. A command without a result shows
        // "{}".
        trace_print("%s %s %d\n", trace_.exit.name, outcome.c_str(), !error_);
    }
    // Comes last because the trace still needs the message in error_.
    error_.forward(errp_);
}

void zmp_command_not_built(const char* name, Error** errp) {
    error_set_msg(errp, "The command %s is not built into this program", name);
}

// The output visitor is given the address of data_, which is declared before output_ and so is
// destroyed after it.
ZapiEventBuilder::ZapiEventBuilder(ZapiEvent event, unsigned features)
    : event_(event), features_(features), output_(zmp_output_visitor_new(&data_)) {
    visit_start_struct(output_.get(), zapi_enum_name(event), &error_abort);
}

ZapiEventBuilder::~ZapiEventBuilder() = default;

void ZapiEventBuilder::emit() {
    // The struct must be closed and completed before data_ is read below.
    visit_end_struct(output_.get());
    visit_complete(output_.get());
    if (compat_policy_hides(features_, &compat_policy)) {
        return;
    }
    const Ref<ZDict> message = zmp_event_dict_new(zapi_enum_name(event_));
    // An event without members is sent with no "data" key at all.
    if (zdict_size(zobject_to<ZDict>(data_.get())) > 0) {
        zdict_put_value(message.get(), "data", data_);
    }
    zapi_event_sink(event_, message.get());
}

}  // namespace zova
