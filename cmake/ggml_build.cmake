# What names a build of ggml in the deps cache, for its three users: the
# ggml project (cmake/ggml), scripts/deps that builds it and cmake/deps.cmake
# that imports it. As a script it prints the key:
#   cmake -DCC=cc -DCXX=c++ -DCUDA=OFF -P cmake/ggml_build.cmake

# The pinned version (deps.lock) and the CPU variants built: the x86-64
# baseline, AVX2 (with AVX-VNNI on Alder Lake and later), AVX-512 in three
# steps and AMX.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../deps.lock" VX_GGML_VERSION REGEX "^ggml\\.version ")
string(REGEX REPLACE "^ggml\\.version +" "" VX_GGML_VERSION "${VX_GGML_VERSION}")
set(VX_GGML_CPU_VARIANTS x64 haswell alderlake skylakex icelake zen4 sapphirerapids)

# vx_ggml_key(OUT C_COMPILER CXX_COMPILER CUDA): a short digest of everything
# a build depends on but ggml's source, which the version pins: the version,
# the two files that say how it is built, the CUDA switch, CMake and the
# compilers.
function(vx_ggml_key out cc cxx cuda)
  set(text "ggml ${VX_GGML_VERSION}\ncmake ${CMAKE_VERSION}\n")
  if(cuda)
    string(APPEND text "cuda ON\n")
  else()
    string(APPEND text "cuda OFF\n")
  endif()
  foreach(file ggml/CMakeLists.txt ggml_build.cmake)
    file(SHA256 "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${file}" digest)
    string(APPEND text "${file} ${digest}\n")
  endforeach()
  foreach(compiler IN ITEMS "${cc}" "${cxx}")
    unset(path)
    find_program(path NAMES "${compiler}" NO_CACHE REQUIRED)
    file(REAL_PATH "${path}" path)
    execute_process(COMMAND "${path}" --version OUTPUT_VARIABLE version COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "\n.*" "" version "${version}")
    string(APPEND text "compiler ${path} ${version}\n")
  endforeach()
  string(SHA256 key "${text}")
  string(SUBSTRING "${key}" 0 12 key)
  set(${out} "${key}" PARENT_SCOPE)
  set(${out}_TEXT "${text}" PARENT_SCOPE)
endfunction()

# -O3 in every build type, for ggml in its build and for the engines in the
# tree (cmake/optimize.cmake says why).

# Every built target of `dir` and its subfolders but tests/ and testing/.
function(vx_targets_below dir out)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    get_filename_component(name "${sub}" NAME)
    if(NOT name MATCHES "^(tests|testing)$")
      vx_targets_below("${sub}" more)
      list(APPEND found ${more})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# vx_optimize_below(DIR ...): -O3 for the C and C++ sources of the targets there.
function(vx_optimize_below)
  foreach(dir IN LISTS ARGN)
    vx_targets_below("${dir}" targets)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-O3>)
      endif()
    endforeach()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vx_ggml_key(key "${CC}" "${CXX}" "${CUDA}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${key}")
  if(TEXT)
    file(WRITE "${TEXT}" "${key_TEXT}")
  endif()
endif()
