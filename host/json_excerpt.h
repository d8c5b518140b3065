// Short excerpts of JSON values for messages: a message shows the start of a value, never all of
// a large or deeply nested one.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace halvarn::host {

namespace json_excerpt {

/// Appends the value's JSON text until the text is `longest` characters long; false when it
/// stopped short. It descends one level per character written, so no deeper than `longest`.
template <typename Json>
bool Append(const Json& value, size_t longest, std::string& text) {
    if (text.size() >= longest) return false;
    if (!value.is_structured()) {
        const auto dump = [](const Json& scalar) {  // "replace" keeps a string cut inside a character legal
            return scalar.dump(-1, ' ', false, Json::error_handler_t::replace);
        };
        if (value.is_string() && value.template get_ref<const std::string&>().size() > longest) {
            text += dump(Json(value.template get_ref<const std::string&>().substr(0, longest)));
            return false;
        }
        text += dump(value);
        return text.size() <= longest;
    }
    const bool isObject = value.is_object();
    text += isObject ? '{' : '[';
    for (auto item = value.begin(); item != value.end(); ++item) {
        if (item != value.begin()) text += ',';
        if (isObject && !Append(Json(item.key()), longest, text)) return false;
        if (isObject) text += ':';
        if (!Append(*item, longest, text)) return false;
    }
    text += isObject ? '}' : ']';
    return text.size() <= longest;
}

}  // namespace json_excerpt

/// The value as JSON text of at most `longest` characters, ending in "..." where it is cut.
template <typename Json>
std::string JsonExcerpt(const Json& value, size_t longest = 60) {
    std::string text;
    if (json_excerpt::Append(value, longest, text) && text.size() <= longest) return text;
    size_t cut = longest - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return text.substr(0, cut) + "...";
}

}  // namespace halvarn::host
