// The JSON parser, on whole texts and on a stream split where the input says. What the writer makes of a
// parsed value must parse again, and once parsed stay the same value.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/util/error.h"
#include "base/zobject/json.h"
#include "base/zobject/json_streamer.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

Ref<ZObject> parse_writer_text(const std::string& text) {
    LocalError err;
    Ref<ZObject> value = zobject_parse_json(text, err.out());
    if (!value) {
        fprintf(stderr, "The writer's text does not parse: %s\n", text.c_str());
        abort();
    }
    return value;
}

/// Once written and parsed, a value stays as it is. (The first writing may change it: a double with an integral
/// value is written as an integer, and an object's members may come out in another order.)
void check_round_trip(const ZObject* value) {
    const Ref<ZObject> once = parse_writer_text(zobject_to_json_string(value));
    const std::string text = zobject_to_json_string(once.get());
    if (!zobject_is_equal(parse_writer_text(text).get(), once.get())) {
        fprintf(stderr, "The writer's text parses to another value: %s\n", text.c_str());
        abort();
    }
}

void json_run(std::span<const uint8_t> input) {
    if (input.empty()) {
        return;
    }
    // The first byte says where the stream is cut; the rest is the text.
    const size_t piece = input[0] % 16 + 1;
    const std::string_view text(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1);

    LocalError err;
    if (const Ref<ZObject> value = zobject_parse_json(text, err.out())) {
        check_round_trip(value.get());
    }

    JsonMessageParser parser([](Ref<ZObject> value, LocalError) {
        if (value) {
            check_round_trip(value.get());
        }
    });
    for (size_t at = 0; at < text.size(); at += piece) {
        parser.feed(text.substr(at, piece));
    }
    parser.flush();
}

const FuzzTargetRegistration json_target{{.name = "json", .run = json_run}};

}  // namespace
}  // namespace zova::fuzz
