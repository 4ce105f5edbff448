# Build-time step: turns the node-type data file into a C++ source holding its
# bytes, so the catalogue needs no file at run time.
# Usage: cmake -DINPUT=<json> -DOUTPUT=<cpp> -P embed_data.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR byte_count "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from builtin_node_types.json; do not edit.\n"
"#include \"vx/catalog/builtin_node_types.h\"\n\n"
"namespace vx::catalog {\n"
"namespace {\n"
"constexpr char kData[${byte_count} + 1] = {\n${bytes}'\\0'};\n"
"}  // namespace\n"
"std::string_view builtin_node_types_data() { return {kData, ${byte_count}}; }\n"
"}  // namespace vx::catalog\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
