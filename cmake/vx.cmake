# Helpers every module's CMakeLists uses: warnings, sanitizers, libraries and tests.

set(VX_WARNINGS -Wall -Wextra)
# VX_SANITIZER: "address", "thread" or "", what VEXLUME_SANITIZE asks for.
include(${CMAKE_CURRENT_LIST_DIR}/sanitize.cmake)
vx_sanitizer("${VEXLUME_SANITIZE}" VX_SANITIZER)
set(VX_SANITIZE_FLAGS)
if(VX_SANITIZER STREQUAL "thread")
  # -Wno-tsan: Asio fences each handler's completion, which the thread
  # sanitizer does not model and warns about at every inlined completion; the
  # hand-over it checks is the scheduler's and the strands' locking.
  set(VX_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(-Wno-tsan)
elseif(VX_SANITIZER STREQUAL "address")
  set(VX_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()
add_compile_options(${VX_SANITIZE_FLAGS})
add_link_options(${VX_SANITIZE_FLAGS})
# Under ASan every test reads the leak suppressions of the libraries that
# come prebuilt (cmake/lsan.supp); their children inherit them.
set(VX_TEST_ENV)
if(VX_SANITIZER STREQUAL "address")
  set(VX_TEST_ENV "LSAN_OPTIONS=set:suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
endif()

# Links go through lld where it is installed (scripts/deps installs it): it
# links a test program in under a third of GNU ld's time.
find_program(VX_LLD ld.lld)
if(VX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Libraries and the stand-in are compiled as unity batches of up to eight
# sources, test programs as one batch each (vx_unity(TARGET ALL): their
# sources are small and the headers they share are most of a batch's time),
# so the standard headers, nlohmann's, fmt's and GoogleTest's are parsed, and
# their templates instantiated and compiled, once a batch rather than once a
# file. Names local to a file (anonymous namespaces, static functions,
# file-scope macros) must therefore be unique within their target. GCC takes
# a batch's sources for headers and would warn about every type there with a
# member of a type in an anonymous namespace. The first source of a
# library's batch is compiled there with nothing before it, which is its
# check alone (vx_alone), but vx/json.h when it reaches that header itself
# (cmake/json_first, below). The test programs share one precompiled header
# (vx_test_program).
function(vx_unity target)
  set(size 8)
  if(ARGV1 STREQUAL "ALL")
    set(size 0)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(size)  # a product's sources, each checked alone as well (vx_alone)
    vx_json_first(${target} compile)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL vx_alone [[${target}]])")
  endif()
endfunction()

# Libraries keep line tables only in the default build (a backtrace and a
# profile still name every line and inlined call; variables need a Debug
# build): full debug information is about a quarter of their compile time.
set(VX_LIBRARY_DEBUG $<$<CONFIG:RelWithDebInfo>:-g1>)

# The launcher of the compiles that read a precompiled header: ccache caches
# them once told that neither the time macros nor the definitions before the
# header change their output.
set(VX_PCH_LAUNCHER)
if(CCACHE)
  set(VX_PCH_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE})
endif()

# vx/json.h precompiled once (vx_pch_json, with the libraries' options) for
# the product compiles and the checks alone whose first source reaches it
# (cmake/json_first, given the header, the precompiled stub and the launcher).
set(VX_JSON_FIRST "${PROJECT_SOURCE_DIR}/cmake/json_first")
set(VX_JSON_PCH "${PROJECT_SOURCE_DIR}/codec/include/vx/json.h"
  "${CMAKE_BINARY_DIR}/CMakeFiles/vx_pch_json.dir/cmake_pch.hxx" ${VX_PCH_LAUNCHER})
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vx_pch_json.cpp CONTENT "\n")
add_library(vx_pch_json OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/vx_pch_json.cpp)
target_compile_options(vx_pch_json PRIVATE ${VX_WARNINGS} ${VX_LIBRARY_DEBUG}
  $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
target_include_directories(vx_pch_json PRIVATE ${PROJECT_SOURCE_DIR}/codec/include)
target_link_libraries(vx_pch_json PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(vx_pch_json PRIVATE "${PROJECT_SOURCE_DIR}/codec/include/vx/json.h")
set_target_properties(vx_pch_json PROPERTIES CXX_COMPILER_LAUNCHER "${VX_PCH_LAUNCHER}")
# A target that depends on an object library orders after it without
# building it: the compiles wait for the precompiled header itself.
add_custom_target(vx_pch_json_built DEPENDS "${CMAKE_BINARY_DIR}/CMakeFiles/vx_pch_json.dir/cmake_pch.hxx.gch")
add_dependencies(vx_pch_json_built vx_pch_json)

# vx_json_first(TARGET MODE): TARGET's compiles (MODE compile) or checks
# alone (MODE check) read vx/json.h from vx_pch_json when their first source
# reaches it; the header is used only where the compile's options are the
# ones it was built with (-fPIC among them).
function(vx_json_first target mode)
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${VX_JSON_FIRST};${mode};${VX_JSON_PCH}")
  add_dependencies(${target} vx_pch_json_built)
endfunction()

# vx_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A module library; its public headers live in <module>/include.
function(vx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS} ${VX_LIBRARY_DEBUG})
  vx_unity(${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# Every test's time-out is its own limit times VEXLUME_TEST_TIME_SCALE (read
# when the tree is configured, which scripts/build does at every run), so a
# slow or busy machine can raise all limits at once; the browser tests' waits
# read the same variable (web/tests/browser/harness.mjs).
set(VX_TEST_TIME_SCALE "$ENV{VEXLUME_TEST_TIME_SCALE}")
if(NOT VX_TEST_TIME_SCALE MATCHES "^[1-9][0-9]*$")
  set(VX_TEST_TIME_SCALE 1)
endif()

# Test programs are compiled for a short build: at -O1 with line tables
# only (a failure's backtrace keeps its lines; the code under test is
# compiled as it ships, in its libraries), half the time of -O2 -g.
set(VX_TEST_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-g1>)

# vx_test_properties(TEST name LABELS ... TIMEOUT s [property value ...])
# Labels, the scaled time-out and further properties of a test added with add_test.
function(vx_test_properties)
  cmake_parse_arguments(A "" "TEST;TIMEOUT" "LABELS" ${ARGN})
  math(EXPR timeout "${A_TIMEOUT} * ${VX_TEST_TIME_SCALE}")
  set_tests_properties(${A_TEST} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${timeout}
    ENVIRONMENT_MODIFICATION "${VX_TEST_ENV}" ${A_UNPARSED_ARGUMENTS})
endfunction()

# The precompiled header every test program includes first: GoogleTest,
# GoogleMock, nlohmann's, fmt's and the standard headers the tests use,
# whose parsing was a large part of each program's compile. It is built
# once, by vx_pch_testing with the test programs' options (GCC uses it only
# with the options it was built with, and parses the headers as text
# otherwise), and holds no header of the tree, so a change to one rebuilds
# only the programs that include it (VX_PCH_LAUNCHER caches their compiles).
set(VX_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <expected> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <vector>)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vx_pch_testing.cpp CONTENT "int main() { return 0; }\n")
add_executable(vx_pch_testing EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/vx_pch_testing.cpp)
target_compile_options(vx_pch_testing PRIVATE ${VX_WARNINGS} ${VX_TEST_OPTIONS} -pthread
  $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
target_link_libraries(vx_pch_testing PRIVATE GTest::gtest GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(vx_pch_testing PRIVATE ${VX_TEST_PCH_HEADERS})
set_target_properties(vx_pch_testing PROPERTIES CXX_COMPILER_LAUNCHER "${VX_PCH_LAUNCHER}")

# vx_test_program(TARGET): a GoogleTest program compiled and linked as a
# test program (vx_test makes and registers one; a program registered
# otherwise calls this itself).
function(vx_test_program name)
  # -pthread as some libraries' compile options have it (_REENTRANT must be
  # the same in every program that reads the precompiled header).
  target_compile_options(${name} PRIVATE ${VX_WARNINGS} ${VX_TEST_OPTIONS} -pthread)
  # Each program links the world with its debug information: written
  # compressed, a program takes a third of the disk.
  target_link_options(${name} PRIVATE -Wl,--compress-debug-sections=zlib)
  vx_unity(${name} ALL)
  target_link_libraries(${name} PRIVATE vx_testing GTest::gtest GTest::gmock GTest::gtest_main fmt::fmt
    nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM vx_pch_testing)
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${VX_PCH_LAUNCHER}")
endfunction()

# vx_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest program, registered with CTest test by test and labelled
# (the README names the labels). The labels and the scaled time-out are set
# again by a script CTest reads after the discovered tests: as discovery hands
# them on, a second label comes out as a property name and the time-out is lost.
function(vx_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  math(EXPR timeout "${A_TIMEOUT} * ${VX_TEST_TIME_SCALE}")
  add_executable(${name} ${A_SOURCES})
  vx_test_program(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${props}"
    "if(DEFINED ${name}_TESTS)\n"
    "  set(vx_tests \${${name}_TESTS})\n"
    "else()\n"
    "  set(vx_tests ${name}_NOT_BUILT)\n"
    "endif()\n"
    "if(vx_tests)\n"
    "  set_tests_properties(\${vx_tests} PROPERTIES LABELS [==[${A_LABELS}]==] TIMEOUT ${timeout}\n"
    "    ENVIRONMENT_MODIFICATION [==[${VX_TEST_ENV}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
endfunction()

# vx_link_items(LIST OUT): the items of a link list, a generator expression
# with semicolons inside ($<$<CONFIG:Debug>:a;b>) kept as one item (its
# semicolons escaped in OUT).
function(vx_link_items list out)
  set(items "")
  set(open "")
  foreach(part IN LISTS list)
    if(open STREQUAL "")
      set(open "${part}")
    else()
      string(APPEND open ";${part}")
    endif()
    string(REGEX MATCHALL "\\$<" starts "${open}")
    string(REGEX MATCHALL ">" ends "${open}")
    list(LENGTH starts a)
    list(LENGTH ends b)
    if(a LESS_EQUAL b)
      string(REPLACE ";" "\\;" open "${open}")
      list(APPEND items "${open}")
      set(open "")
    endif()
  endforeach()
  if(NOT open STREQUAL "")
    string(REPLACE ";" "\\;" open "${open}")
    list(APPEND items "${open}")
  endif()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

# vx_link_names(OWNER ITEM OUT): the targets a link item of OWNER may name:
# a target (an ALIAS as the one it stands for), and inside a generator
# expression the items of every condition, true or not ($<cond:items>,
# $<1:items>), of $<LINK_ONLY:items>, $<BUILD_INTERFACE:items>,
# $<BUILD_LOCAL_INTERFACE:items>, $<TARGET_NAME:item> and
# $<TARGET_NAME_IF_EXISTS:item>;
# $<INSTALL_INTERFACE:items> and $<0:items> name none. Any other form fails
# the configure.
function(vx_link_names owner item out)
  set(names "")
  set(cannot "vx_write_links: ${owner} links ${item}, a form it cannot write")
  if(NOT item MATCHES "\\$<")
    if(TARGET "${item}")
      get_target_property(aliased "${item}" ALIASED_TARGET)
      if(aliased)
        set(item "${aliased}")
      endif()
      list(APPEND names "${item}")
    endif()
    set(${out} "${names}" PARENT_SCOPE)
    return()
  endif()
  if(item MATCHES "^\\$<([A-Za-z_0-9]+):(.*)>$")
    set(head "${CMAKE_MATCH_1}")
    set(body "${CMAKE_MATCH_2}")
  elseif(item MATCHES "^\\$<\\$<.*>$")
    # A condition of its own: the body follows the ":" that closes it.
    string(LENGTH "${item}" n)
    math(EXPR last "${n} - 2")
    set(depth 0)
    set(at 0)
    foreach(i RANGE 2 ${last})
      string(SUBSTRING "${item}" ${i} 2 two)
      string(SUBSTRING "${item}" ${i} 1 one)
      if(two STREQUAL "$<")
        math(EXPR depth "${depth} + 1")
      elseif(one STREQUAL ">")
        math(EXPR depth "${depth} - 1")
      elseif(one STREQUAL ":" AND depth EQUAL 0)
        set(at ${i})
        break()
      endif()
    endforeach()
    if(at EQUAL 0)
      message(FATAL_ERROR "${cannot}")
    endif()
    set(head "<condition>")
    math(EXPR from "${at} + 1")
    math(EXPR length "${n} - ${from} - 1")
    string(SUBSTRING "${item}" ${from} ${length} body)
  else()
    message(FATAL_ERROR "${cannot}")
  endif()
  if(head MATCHES "^(<condition>|1|LINK_ONLY|BUILD_INTERFACE|BUILD_LOCAL_INTERFACE|TARGET_NAME|TARGET_NAME_IF_EXISTS)$")
    vx_link_items("${body}" parts)
    foreach(part IN LISTS parts)
      vx_link_names(${owner} "${part}" more)
      list(APPEND names ${more})
    endforeach()
  elseif(NOT head MATCHES "^(0|INSTALL_INTERFACE)$")
    message(FATAL_ERROR "${cannot}")
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# vx_write_links(FILE): one line per target of the tree, called once every
# folder is added: the target, its folder below the source tree, then the
# targets it links, its own links and its interface's (a static library's
# INTERFACE links are its users'), through ALIAS names and generator
# expressions (vx_link_names). The layer test (tools/tests/layers_test.cpp)
# reads it.
function(vx_write_links file)
  set(dirs "${PROJECT_SOURCE_DIR}")
  set(lines "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${dir}")
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "LIBRARY$|^EXECUTABLE$")
        continue()
      endif()
      set(links "")
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(more ${t} ${property})
        if(more)
          list(APPEND links ${more})
        endif()
      endforeach()
      vx_link_items("${links}" items)
      set(linked "")
      foreach(l IN LISTS items)
        vx_link_names(${t} "${l}" names)
        list(APPEND linked ${names})
      endforeach()
      list(REMOVE_DUPLICATES linked)
      list(JOIN linked " " linked)
      string(APPEND lines "${t} ${folder}/ ${linked}\n")
    endforeach()
  endwhile()
  file(WRITE "${file}" "${lines}")
endfunction()

# vx_alone(TARGET), deferred by vx_unity to the end of the target's folder
# (its links and options are set by then, its imported targets in sight):
# TARGET_alone checks each source of a unity-built library or program by
# itself, so that a source which leans on what another file of its batch
# included fails. Each source is compiled with its target's options,
# definitions and include folders but only checked (-fsyntax-only, through
# cmake/syntax_only), in about the time its batch takes, and through ccache,
# so the next run of an unchanged source costs a look-up. Sources kept out of
# the batches already (SKIP_UNITY_BUILD_INCLUSION) and generated ones (the
# embedded data; the tree generates no header) are left to their target, and
# so is the first source of each batch: nothing stands before it there, so
# its batch compiles it alone already. The batches are CMake's: the target's
# C++ sources in order, without those kept out or compiled with options of
# their own, UNITY_BUILD_BATCH_SIZE a batch; the test vx_alone_batches holds
# the first sources to the generated batches.
function(vx_alone target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  get_target_property(binary ${target} BINARY_DIR)
  set(alone "")
  set(firsts "")
  set(at 0)
  foreach(s IN LISTS sources)
    if(NOT s MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    set(own FALSE)
    foreach(p SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
              INCLUDE_DIRECTORIES)
      get_source_file_property(v "${s}" ${p})
      if(v)
        set(own TRUE)
      endif()
    endforeach()
    if(own)
      continue()
    endif()
    math(EXPR batch "${at} / ${size}")
    math(EXPR place "${at} % ${size}")
    math(EXPR at "${at} + 1")
    get_source_file_property(generated "${s}" GENERATED)
    if(generated)
      continue()
    elseif(place EQUAL 0)
      get_filename_component(path "${s}" ABSOLUTE)
      list(APPEND firsts "${binary}/CMakeFiles/${target}.dir/Unity/unity_${batch}_cxx.cxx=${path}")
    else()
      list(APPEND alone "${s}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VX_ALONE_FIRSTS ${firsts})
  if(NOT alone)
    return()
  endif()
  add_library(${target}_alone OBJECT EXCLUDE_FROM_ALL ${alone})
  target_include_directories(${target}_alone PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target}_alone PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  target_compile_options(${target}_alone PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>)
  vx_json_first(${target}_alone check)
  set_property(GLOBAL APPEND PROPERTY VX_ALONE_TARGETS ${target}_alone)
endfunction()

# vx_compile_alone(NAME), called once every folder is added: the target NAME
# builds every TARGET_alone. It is not part of the default build;
# scripts/test builds it after the tree. The first sources of the batches,
# left to them, are written to alone_firsts.txt for vx_alone_batches.
function(vx_compile_alone name)
  get_property(targets GLOBAL PROPERTY VX_ALONE_TARGETS)
  add_custom_target(${name})
  add_dependencies(${name} ${targets})
  get_property(firsts GLOBAL PROPERTY VX_ALONE_FIRSTS)
  list(JOIN firsts "\n" firsts)
  file(WRITE "${CMAKE_BINARY_DIR}/alone_firsts.txt" "${firsts}\n")
  add_test(NAME vx_alone_batches
    COMMAND ${CMAKE_COMMAND} -DFIRSTS=${CMAKE_BINARY_DIR}/alone_firsts.txt -P ${PROJECT_SOURCE_DIR}/cmake/check_alone.cmake)
  vx_test_properties(TEST vx_alone_batches LABELS unit TIMEOUT 60)
  add_test(NAME vx_json_first
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DWORK=${CMAKE_BINARY_DIR}/json_first_check
      -P ${PROJECT_SOURCE_DIR}/cmake/check_json_first.cmake)
  vx_test_properties(TEST vx_json_first LABELS unit TIMEOUT 60)
endfunction()
