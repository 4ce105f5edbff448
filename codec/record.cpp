// The record codec's failure and expectation texts, built from the templates
// in vx/json_messages.h, and the small helpers the record templates share.
// The readers and writers themselves are templates in vx/record.h.
#include "vx/json_messages.h"
#include "vx/record.h"

#include <fmt/format.h>

namespace vx::json_detail {

std::string quote(std::string_view key) {
    json::Writer w(false);
    w.string(key);
    return w.take();
}

std::string struct_expectation(std::string_view name) { return fmt::format(json::msg::struct_name, name); }

std::string length_expectation(std::string_view name, size_t n) {
    if (n == 1) return fmt::format(json::msg::struct_one_element, name);
    return fmt::format(json::msg::struct_elements, name, n);
}

std::string variant_list(const std::vector<std::string_view>& names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
    }
    return out;
}

std::string duplicate_field(std::string_view key) { return fmt::format(json::msg::duplicate_field, key); }
std::string missing_field(std::string_view key) { return fmt::format(json::msg::missing_field, key); }

std::string invalid_length(size_t i, std::string_view expected) {
    return fmt::format(json::msg::invalid_length, i, expected);
}

std::string fewer_elements_in_array(size_t len) {
    return fmt::format(json::msg::invalid_length, len, json::msg::fewer_in_array);
}

std::string unknown_variant(std::string_view text, std::string_view names) {
    return fmt::format(json::msg::unknown_variant, text, names);
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return fmt::format(json::msg::invalid_type, json::describe_value(found), expected);
}

std::string invalid_value_integer(const Json& found, std::string_view expected) {
    return fmt::format(json::msg::invalid_value, json::describe_value(found), expected);
}

std::string single_key_map() {
    return fmt::format(json::msg::invalid_value, "map", json::msg::single_key_map);
}

std::string array_of_length(size_t n) { return fmt::format(json::msg::array_of_length, n); }

}  // namespace vx::json_detail

namespace vx {

RecordKeys::RecordKeys(std::string_view name, size_t fields)
    : name_(name),
      expect_(json_detail::struct_expectation(name)),
      expect_len_(json_detail::length_expectation(name, fields)) {}

std::string_view RecordKeys::key(size_t i) const {
    for (const auto& [k, j] : keys_)
        if (j == i) return k;  // the main key comes before the aliases
    return {};
}

std::vector<std::string> RecordKeys::problems() const {
    std::vector<std::string> out;
    for (size_t a = 0; a < keys_.size(); ++a)
        for (size_t b = a + 1; b < keys_.size(); ++b)
            if (keys_[a].first == keys_[b].first)
                out.push_back(std::string(name_) + ": key `" + std::string(keys_[a].first) + "` used twice");
    return out;
}

}  // namespace vx

namespace vx::json_detail {

void push_entry(Json& object, std::string_view key, Json&& value) {
    auto& entries =
        static_cast<std::vector<Json::object_t::value_type>&>(object.get_ref<Json::object_t&>());
    entries.emplace_back(std::string(key), std::move(value));
}

}  // namespace vx::json_detail
