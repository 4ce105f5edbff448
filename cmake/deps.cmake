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

# ggml: the CPU backend only unless VEXLUME_CUDA is on. The CPU backend is
# built once per instruction set (VX_GGML_CPU_VARIANTS below), each a module
# that ggml scores against the CPU it runs on, so one build runs the best
# kernels of every x86-64 machine. ggml and
# ggml-base are shared libraries in build/ggml with the modules beside them;
# the tensor layer loads the modules from the folder its libggml came from.
set(VX_GGML_DIR "${VEXLUME_DEPS}/ggml-0.23.0")
if(NOT EXISTS "${VX_GGML_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "ggml not found in ${VX_GGML_DIR}: run scripts/deps first")
endif()
set(GGML_CPU ON CACHE BOOL "" FORCE)
set(GGML_CUDA ${VEXLUME_CUDA} CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
set(GGML_CPU_ALL_VARIANTS ON CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
# The tiled kernels of ggml-cpu/llamafile: F32 and F16 products twice as fast here.
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS ON)
add_subdirectory("${VX_GGML_DIR}" "${CMAKE_BINARY_DIR}/_deps/ggml" EXCLUDE_FROM_ALL SYSTEM)
set(BUILD_SHARED_LIBS OFF)
set_target_properties(ggml ggml-base ${GGML_AVAILABLE_BACKENDS} PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/ggml")
# What the shared build passes on to every user of ggml, GGML_SHARED and
# GGML_BACKEND_DL, changes nothing in the headers on ELF (the first only marks
# declarations with the default visibility, the second is read by ggml's own
# sources): without them the users' objects are those of a static build.
set_target_properties(ggml ggml-base PROPERTIES INTERFACE_COMPILE_DEFINITIONS "")
# The variants built: the x86-64 baseline, AVX2 (with AVX-VNNI on Alder Lake
# and later), AVX-512 in three steps and AMX. ggml makes a target for every
# variant it knows and its own library depends on each, so the others stay
# targets but are made from an empty source, without the score function that
# would make the loader consider them, and away from the modules' folder.
set(VX_GGML_CPU_VARIANTS x64 haswell alderlake skylakex icelake zen4 sapphirerapids)
file(WRITE "${CMAKE_BINARY_DIR}/_deps/ggml-cpu-none.c" "")
foreach(backend IN LISTS GGML_AVAILABLE_BACKENDS)
  string(REGEX REPLACE "^ggml-cpu-" "" variant "${backend}")
  if(backend MATCHES "^ggml-cpu-" AND NOT variant IN_LIST VX_GGML_CPU_VARIANTS)
    set_target_properties(${backend} PROPERTIES SOURCES "${CMAKE_BINARY_DIR}/_deps/ggml-cpu-none.c"
      LINK_LIBRARIES "" LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/_deps/ggml-cpu-unused")
  endif()
endforeach()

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
