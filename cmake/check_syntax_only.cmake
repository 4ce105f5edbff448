# cmake -DCXX=<compiler> -DWORK=<folder> -P check_syntax_only.cmake
# Runs cmake/syntax_only, the launcher of the checks alone, on small sources:
# a source whose includes reach the shared header is checked with its stub
# read first and writes its dependency file; a source that uses what the
# header declares without including it fails, as does one with an error of
# its own, and neither leaves a stamp.
set(launcher "${CMAKE_CURRENT_LIST_DIR}/syntax_only")
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/inc/shared.h" "#pragma once\n#include <vector>\ninline std::vector<int> shared() { return {1}; }\n")
file(WRITE "${WORK}/stub.h" "#include \"${WORK}/inc/shared.h\"\ninline constexpr int stub_read = 1;\n")
file(WRITE "${WORK}/own.h" "#pragma once\n#include \"shared.h\"\n")
file(WRITE "${WORK}/reaching.cpp" "#include \"own.h\"\nint f() { return shared()[0] + stub_read; }\n")
file(WRITE "${WORK}/leaning.cpp" "int f() { return shared()[0]; }\n")
file(WRITE "${WORK}/broken.cpp" "#include \"own.h\"\nint f() { return undeclared(); }\n")

set(failures "")
foreach(case reaching:0 leaning:1 broken:1)
  string(REPLACE ":" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 fails)
  set(out "${WORK}/${name}.o")
  execute_process(COMMAND "${launcher}" "${WORK}/inc/shared.h" "${WORK}/stub.h" "${CXX}" -I "${WORK}/inc"
      -std=c++20 -MD -MT "${out}" -MF "${WORK}/${name}.d" -o "${out}" -c "${WORK}/${name}.cpp"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(fails AND (rc EQUAL 0 OR EXISTS "${out}"))
    list(APPEND failures "${name}.cpp passed the check")
  elseif(NOT fails)
    file(READ "${WORK}/${name}.d" deps)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${out}")
      list(APPEND failures "${name}.cpp failed the check: ${err}")
    elseif(NOT deps MATCHES "^[^\n]*${name}\\.o:" OR NOT deps MATCHES "inc/shared\\.h")
      list(APPEND failures "${name}.d does not name its object and headers: ${deps}")
    endif()
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "syntax_only: 3 cases as expected")
