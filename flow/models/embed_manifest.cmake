# Turns the built-in model manifest into the C++ source that holds it as one
# byte array, so the program carries the text and never reads it from disk.
# Run as: cmake -DIN=<models.manifest.json> -DOUT=<file.cpp> -P embed_manifest.cmake
cmake_minimum_required(VERSION 3.25)

foreach(v IN ITEMS IN OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "embed_manifest: ${v} is not set")
  endif()
endforeach()

file(READ "${IN}" hex HEX)
file(SIZE "${IN}" size)
# 32 bytes a line, each as 0xNN.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUT}.tmp"
"// Generated from config/models.manifest.json by embed_manifest.cmake; do not edit.
#include \"vx/models/manifest.h\"

namespace vx::models {

namespace {
constexpr unsigned char kBuiltinManifest[] = {
    ${bytes}0x00};
}  // namespace

std::string_view builtin_manifest_text() {
    return std::string_view(reinterpret_cast<const char*>(kBuiltinManifest), ${size});
}

}  // namespace vx::models
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
