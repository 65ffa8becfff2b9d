// Whole JSON texts.

#include "base/zobject/json.h"

#include "base/zobject/json_streamer.h"
#include "base/zobject/json_writer.h"
#include "base/zobject/zdict.h"

namespace zova {

Ref<ZObject> zobject_from_jsonv(std::string_view text, va_list* arguments, Error** errp) {
    Ref<ZObject> result;
    LocalError failure;
    const auto consume_json = [&](Ref<ZObject> value, LocalError err) {
        if (result) {
            result.reset();
            error_set_msg(failure.out(), "Expecting at most one JSON value");
        } else if (!failure) {
            result = std::move(value);
            failure = std::move(err);
        }
    };
    JsonMessageParser parser(consume_json, arguments);
    parser.feed(text);
    parser.flush();
    if (!result && !failure) {
        error_set_msg(failure.out(), "Expecting a JSON value");
    }
    failure.forward(errp);
    return result;
}

Ref<ZObject> zobject_parse_json(std::string_view text, Error** errp) { return zobject_from_jsonv(text, nullptr, errp); }

Ref<ZObject> zobject_from_jsonf_nofail(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Ref<ZObject> obj = zobject_from_jsonv(format, &arguments, &error_abort);
    va_end(arguments);
    return obj;
}

Ref<ZDict> zdict_from_jsonf_nofail(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Ref<ZDict> dict = zobject_to<ZDict>(zobject_from_jsonv(format, &arguments, &error_abort));
    va_end(arguments);
    assert(dict);
    return dict;
}

std::string zobject_to_json_string_ex(const ZObject* obj, bool pretty) {
    std::unique_ptr<JsonWriter> writer = json_writer_new(pretty);
    zobject_to_json_writer(obj, writer.get(), nullptr);
    return json_writer_get_destroy(std::move(writer));
}

std::string zobject_to_json_string(const ZObject* obj) { return zobject_to_json_string_ex(obj, false); }

}  // namespace zova
