// Every type of the protocol's schema, taken from JSON through its generated visitors and back.

#include <gtest/gtest.h>

#include "base/util/error.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/json.h"
#include "base/zobject/zlist.h"
#include "schema/samples.inc"

namespace zova {
namespace {

/// Each sample must be read without error, and written again to an equal tree.
template <class T>
void check_samples(const char* type_name, const char* samples) {
    Error* err = nullptr;
    const Ref<ZObject> parsed = zobject_parse_json(samples, &err);
    ASSERT_TRUE(parsed) << type_name << ": " << err->message;
    const auto* list = zobject_to<ZList>(parsed.get());
    ASSERT_NE(list, nullptr) << type_name;
    for (const Ref<ZObject>& sample : *list) {
        std::optional<T> value = zapi_from_zobject<T>(sample.get(), &err);
        ASSERT_TRUE(value) << type_name << " " << zobject_to_json_string(sample.get()) << ": " << err->message;
        // Copies are values: the copy must be written just as the original is.
        const T copy = *value;
        const Ref<ZObject> written = zapi_to_zobject(copy);
        EXPECT_TRUE(zobject_is_equal(written.get(), sample.get()))
            << type_name << ": read " << zobject_to_json_string(sample.get()) << ", wrote "
            << zobject_to_json_string(written.get());
    }
}

TEST(Schema, EveryTypeSurvivesJsonAndBack) {
    int types = 0;
#define CHECK_SAMPLES(type, samples)     \
    check_samples<type>(#type, samples); \
    types++;
    ZAPI_SAMPLES(CHECK_SAMPLES)
#undef CHECK_SAMPLES
    EXPECT_GT(types, 500);
}

TEST(Schema, ReadingRefusesWrongKindsAndUnknownMembers) {
    Error* err = nullptr;
    const Ref<ZObject> wrong_kind = zobject_parse_json(R"({"str": 5})", &err);
    EXPECT_FALSE(zapi_from_zobject<String>(wrong_kind.get(), &err));
    ASSERT_NE(err, nullptr);
    error_free_or_abort(&err);
    const Ref<ZObject> extra = zobject_parse_json(R"({"str": "a", "unknown": 1})", &err);
    EXPECT_FALSE(zapi_from_zobject<String>(extra.get(), &err));
    ASSERT_NE(err, nullptr);
    error_free_or_abort(&err);
    const Ref<ZObject> missing = zobject_parse_json(R"({})", &err);
    EXPECT_FALSE(zapi_from_zobject<String>(missing.get(), &err));
    ASSERT_NE(err, nullptr);
    error_free_or_abort(&err);
}

}  // namespace
}  // namespace zova
