# Finds the dependencies of the design table: Debian packages through their
# CMake or pkg-config files, ggml and ONNX Runtime from the pinned deps cache.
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

# ggml: the CPU backend only unless VEXLUME_CUDA is on.
set(VX_GGML_DIR "${VEXLUME_DEPS}/ggml-0.23.0")
if(NOT EXISTS "${VX_GGML_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "ggml not found in ${VX_GGML_DIR}: run scripts/deps first")
endif()
set(GGML_CPU ON CACHE BOOL "" FORCE)
set(GGML_CUDA ${VEXLUME_CUDA} CACHE BOOL "" FORCE)
# VEXLUME_NATIVE builds ggml for this machine's CPU (AVX-512 where it has it),
# for benchmarks in their own build folder; the default is the x86-64-v3
# baseline below, which runs on any machine with AVX2, FMA and F16C.
option(VEXLUME_NATIVE "Build ggml with -march=native (benchmark builds only)" OFF)
set(GGML_NATIVE ${VEXLUME_NATIVE} CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
set(GGML_AVX2 ON CACHE BOOL "" FORCE)
set(GGML_FMA ON CACHE BOOL "" FORCE)
set(GGML_F16C ON CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
# The tiled kernels of ggml-cpu/llamafile: F32 and F16 products twice as fast here.
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF)
add_subdirectory("${VX_GGML_DIR}" "${CMAKE_BINARY_DIR}/_deps/ggml" EXCLUDE_FROM_ALL SYSTEM)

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
set(CMAKE_BUILD_RPATH "${VX_ORT_DIR}/lib")
# The headers alone, for code that loads the library on first use (vx_onnx):
# the C++ API waits for Ort::InitApi instead of asking the library at start.
add_library(onnxruntime_api INTERFACE IMPORTED GLOBAL)
set_target_properties(onnxruntime_api PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${VX_ORT_DIR}/include"
  INTERFACE_INCLUDE_DIRECTORIES "${VX_ORT_DIR}/include"
  INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT;VX_ORT_LIBRARY=\"${VX_ORT_DIR}/lib/libonnxruntime.so.1\"")
