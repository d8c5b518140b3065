// Excerpts of JSON values in messages: short, cut visibly, and safe on any size or depth.
#include "host/json_excerpt.h"

#include <gtest/gtest.h>

namespace halvarn::host {
namespace {

using nlohmann::json;

// Wraps from the inside out, so the result holds depth + 1 arrays: Nested(2) is [[[]]]. A depth of
// 100000 would exhaust the stack of an excerpt that recursed to the bottom.
json Nested(size_t depth) {
    json value = json::array();
    for (size_t i = 0; i < depth; ++i) value = json::array({std::move(value)});
    return value;
}

std::string Repeated(const std::string& text, size_t count) {
    std::string repeated;
    for (size_t i = 0; i < count; ++i) repeated += text;
    return repeated;
}

TEST(JsonExcerpt, ShortValuesAreWholeLongOnesCutToTheLimit) {
    const struct {
        json value;
        std::string expected;
    } cases[] = {
        {json(1.5), "1.5"},
        {json("text"), "\"text\""},
        {json::parse(R"({"a": [1, 2], "b": null})"), R"({"a":[1,2],"b":null})"},
        {json::array(), "[]"},
        {json(std::string(100, 'x')), "\"" + std::string(56, 'x') + "..."},
        {json(std::vector<int>(1000000, 7)), "[" + Repeated("7,", 28) + "..."},
        {json::object({{std::string(100, 'k'), 1}}), "{\"" + std::string(55, 'k') + "..."},
        {Nested(100000), std::string(57, '[') + "..."},
        {json("a" + Repeated("\xC3\xA9", 40)), "\"a" + Repeated("\xC3\xA9", 27) + "..."},  // never half an é
    };
    // The limit is 60 bytes, dots included: one quote, 56 letters and three dots. The é case stops
    // at 59, since 2 + 27 * 2 = 56 bytes leave room for only half of the next two-byte character.
    for (const auto& c : cases) EXPECT_EQ(JsonExcerpt(c.value), c.expected);
}

}  // namespace
}  // namespace halvarn::host
