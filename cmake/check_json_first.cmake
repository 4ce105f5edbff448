# cmake -DCXX=<compiler> -DWORK=<folder> -P check_json_first.cmake
# Runs cmake/json_first, the launcher of the product compiles and of the
# checks alone, on small sources. Checked alone, a source whose includes
# reach the shared header reads its stub first and writes its dependency
# file; one that uses the header without including it fails, as does one
# with an error of its own, and neither leaves a stamp. Compiled, a unity
# batch reads the stub first only when its first source reaches the header,
# and its dependency file names the precompiled stub.
set(launcher "${CMAKE_CURRENT_LIST_DIR}/json_first")
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/inc/shared.h" "#pragma once\n#include <vector>\ninline std::vector<int> shared() { return {1}; }\n")
file(WRITE "${WORK}/stub.h" "#include \"${WORK}/inc/shared.h\"\ninline constexpr int stub_read = 1;\n")
file(WRITE "${WORK}/own.h" "#pragma once\n#include \"shared.h\"\n")
file(WRITE "${WORK}/reaching.cpp" "#include \"own.h\"\nint f() { return shared()[0] + stub_read; }\n")
file(WRITE "${WORK}/leaning.cpp" "int g() { return shared()[0]; }\n")
file(WRITE "${WORK}/broken.cpp" "#include \"own.h\"\nint h() { return undeclared(); }\n")
file(WRITE "${WORK}/unity_0_cxx.cxx" "#include \"${WORK}/reaching.cpp\"\n\n#include \"${WORK}/leaning.cpp\"\n")
file(WRITE "${WORK}/unity_1_cxx.cxx" "#include \"${WORK}/leaning.cpp\"\n\n#include \"${WORK}/reaching.cpp\"\n")

set(failures "")
foreach(case check:reaching.cpp:0 check:leaning.cpp:1 check:broken.cpp:1 compile:unity_0_cxx.cxx:0
             compile:unity_1_cxx.cxx:1)
  string(REPLACE ":" ";" case "${case}")
  list(GET case 0 mode)
  list(GET case 1 name)
  list(GET case 2 fails)
  set(out "${WORK}/${name}.o")
  execute_process(COMMAND "${launcher}" ${mode} "${WORK}/inc/shared.h" "${WORK}/stub.h" "${CXX}" -I "${WORK}/inc"
      -std=c++20 -MD -MT "${out}" -MF "${WORK}/${name}.d" -o "${out}" -c "${WORK}/${name}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(fails AND (rc EQUAL 0 OR EXISTS "${out}"))
    list(APPEND failures "${mode} ${name} passed")
  elseif(NOT fails)
    file(READ "${WORK}/${name}.d" deps)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${out}")
      list(APPEND failures "${mode} ${name} failed: ${err}")
    elseif(NOT deps MATCHES "^[^\n]*${name}\\.o:")
      list(APPEND failures "${name}.d does not name its object: ${deps}")
    elseif(mode STREQUAL "check" AND NOT deps MATCHES "inc/shared\\.h")
      list(APPEND failures "${name}.d does not name the shared header: ${deps}")
    elseif(mode STREQUAL "compile" AND NOT deps MATCHES "stub\\.h\\.gch")
      list(APPEND failures "${name}.d does not name the precompiled stub: ${deps}")
    endif()
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "json_first: 5 cases as expected")
