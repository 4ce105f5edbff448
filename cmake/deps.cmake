# Finds the dependencies of the design table: Debian packages through their
# CMake or pkg-config files, ggml and ONNX Runtime from the deps cache.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET GLOBAL stb)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)

# ggml: built once by scripts/deps into the deps cache (cmake/ggml says how),
# in a folder named by the version and a key of its options and compilers; the
# tree imports its shared libraries and headers. lib/ holds ggml and ggml-base
# with the CPU variant modules beside them, where the tensor layer loads them
# from (the folder its libggml came from).
include(${CMAKE_CURRENT_LIST_DIR}/ggml_build.cmake)
vx_ggml_key(VX_GGML_KEY "${CMAKE_C_COMPILER}" "${CMAKE_CXX_COMPILER}" "${VEXLUME_CUDA}")
set(VX_GGML_DIR "${VEXLUME_DEPS}/ggml-${VX_GGML_VERSION}")
set(VX_GGML_BUILD "${VEXLUME_DEPS}/ggml-${VX_GGML_VERSION}-build-${VX_GGML_KEY}")
if(NOT EXISTS "${VX_GGML_BUILD}/lib/libggml.so.0")
  set(how "scripts/deps")
  if(VEXLUME_CUDA)
    set(how "VEXLUME_CUDA=ON scripts/deps")
  endif()
  message(FATAL_ERROR "ggml not built in ${VX_GGML_BUILD}: run ${how} first "
    "(the key ${VX_GGML_KEY} is that of:\n${VX_GGML_KEY_TEXT})")
endif()
# What the shared build passes on to every user of ggml, GGML_SHARED and
# GGML_BACKEND_DL, changes nothing in the headers on ELF (the first only marks
# declarations with the default visibility, the second is read by ggml's own
# sources): the imported targets pass on nothing.
add_library(ggml-base SHARED IMPORTED GLOBAL)
set_target_properties(ggml-base PROPERTIES
  IMPORTED_LOCATION "${VX_GGML_BUILD}/lib/libggml-base.so.0"
  IMPORTED_SONAME "libggml-base.so.0"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${VX_GGML_BUILD}/include"
  INTERFACE_INCLUDE_DIRECTORIES "${VX_GGML_BUILD}/include")
add_library(ggml SHARED IMPORTED GLOBAL)
set_target_properties(ggml PROPERTIES
  IMPORTED_LOCATION "${VX_GGML_BUILD}/lib/libggml.so.0"
  IMPORTED_SONAME "libggml.so.0"
  INTERFACE_LINK_LIBRARIES ggml-base)

# ONNX Runtime: prebuilt library, headers of the matching API.
set(VX_ORT_DIR "${VEXLUME_DEPS}/onnxruntime-1.30.0")
if(NOT EXISTS "${VX_ORT_DIR}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${VX_ORT_DIR}: run scripts/deps first")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VX_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${VX_ORT_DIR}/include"
  INTERFACE_INCLUDE_DIRECTORIES "${VX_ORT_DIR}/include")
set(CMAKE_BUILD_RPATH "${VX_GGML_BUILD}/lib;${VX_ORT_DIR}/lib")
# The headers alone, for code that loads the library on first use (vx_onnx):
# the C++ API waits for Ort::InitApi instead of asking the library at start.
add_library(onnxruntime_api INTERFACE IMPORTED GLOBAL)
set_target_properties(onnxruntime_api PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${VX_ORT_DIR}/include"
  INTERFACE_INCLUDE_DIRECTORIES "${VX_ORT_DIR}/include"
  INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT;VX_ORT_LIBRARY=\"${VX_ORT_DIR}/lib/libonnxruntime.so.1\"")
