// A record's name, or one of its keys, as a template argument. Records that
// differ only in their name (and perhaps one key) are one class template
// with the name as its argument; each instance keeps the name its read
// errors and debug texts show. The field table is a function template
// beside the class template, with the json_is_record mark that tells the
// codec it is a record without building the table:
//
//   template <vx::RecordName Name>
//   struct EdgeRecord { std::string from; std::string to; };
//   template <vx::RecordName Name>
//   constexpr bool json_is_record(const EdgeRecord<Name>*) { return true; }
//   template <vx::RecordName Name>
//   const auto& json_record(const EdgeRecord<Name>*) {
//       using E = EdgeRecord<Name>;
//       static const auto table =
//           vx::record<E>(Name.view(), vx::field("from", &E::from), vx::field("to", &E::to));
//       return table;
//   }
//   using Edge = EdgeRecord<"Edge">;                  // "... expected struct Edge"
//   using TemplateEdge = EdgeRecord<"TemplateEdge">;  // "... expected struct TemplateEdge"
//
// VX_RECORD_EXTERN and VX_RECORD_INSTANTIATE take each of the names.
#pragma once

#include <cstddef>
#include <string_view>

namespace vx {

template <size_t N>
struct RecordName {
    char text[N]{};
    constexpr RecordName(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

}  // namespace vx
