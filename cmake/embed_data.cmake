# Build-time step: turns a data file into a C++ source holding its bytes, so
# the program carries the text and never reads the file at run time. The
# source defines one function returning the bytes as a std::string_view.
# Usage: cmake -DINPUT=<data file> -DOUTPUT=<cpp> -DHEADER=<header to include>
#              -DFUNCTION=<qualified function name> -P embed_data.cmake
cmake_minimum_required(VERSION 3.25)

foreach(v IN ITEMS INPUT OUTPUT HEADER FUNCTION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "embed_data: ${v} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR byte_count "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n" bytes "${bytes}")
get_filename_component(input_name "${INPUT}" NAME)
string(MAKE_C_IDENTIFIER "k_${input_name}" array)
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${input_name}; do not edit.\n"
"#include \"${HEADER}\"\n\n"
"namespace {\n"
"constexpr char ${array}[${byte_count} + 1] = {\n${bytes}'\\0'};\n"
"}  // namespace\n\n"
"std::string_view ${FUNCTION}() { return {${array}, ${byte_count}}; }\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
