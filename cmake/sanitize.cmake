# The sanitizers a value of VEXLUME_SANITIZE asks for, by the rule
# scripts/build_folder applies to pick the build folder: "thread" in any case
# is ThreadSanitizer; any other value CMake's if() holds true (ON, 1, yes,
# TRUE, address, ...) AddressSanitizer with UndefinedBehaviorSanitizer; a
# false one (OFF, 0, no, FALSE, N and IGNORE in any case, NOTFOUND,
# *-NOTFOUND, empty) none.
# The test vx_sanitize_rule holds the two to the same answers.

# vx_sanitizer(VALUE OUT): OUT is "thread", "address" or "".
function(vx_sanitizer value out)
  string(TOLOWER "${value}" lower)
  if(lower STREQUAL "thread")
    set(${out} thread PARENT_SCOPE)
  elseif(value)
    set(${out} address PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# cmake -DROOT=<checkout> -P sanitize.cmake: the check behind vx_sanitize_rule.
# Every value below picks the build folder of its sanitizers in
# scripts/build_folder; the values ON, 1, yes, TRUE and address are
# AddressSanitizer's, thread in any case ThreadSanitizer's.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(wrong "")
  foreach(v ON on 1 yes TRUE address Y 2 OFF off 0 No FALSE n IGNORE NOTFOUND notfound x-NOTFOUND
            thread THREAD Thread "")
    set(value "${v}")
    vx_sanitizer("${value}" kind)
    if(v MATCHES "^(ON|on|1|yes|TRUE|address)$" AND NOT kind STREQUAL "address"
       OR v MATCHES "^(thread|THREAD|Thread)$" AND NOT kind STREQUAL "thread")
      list(APPEND wrong "'${v}' builds '${kind}'")
    endif()
    set(folder build)
    if(kind STREQUAL "address")
      set(folder build-asan)
    elseif(kind STREQUAL "thread")
      set(folder build-tsan)
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env --unset=VEXLUME_BUILD "VEXLUME_SANITIZE=${v}"
              bash -c "here=/checkout; . \"$0\"; printf %s \"$VEXLUME_BUILD\"" "${ROOT}/scripts/build_folder"
      OUTPUT_VARIABLE picked RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT picked STREQUAL "/checkout/${folder}")
      list(APPEND wrong "'${v}' builds '${kind}' in /checkout/${folder}, scripts/build_folder picks '${picked}'")
    endif()
  endforeach()
  if(wrong)
    list(JOIN wrong "\n  " wrong)
    message(FATAL_ERROR "VEXLUME_SANITIZE read two ways:\n  ${wrong}")
  endif()
endif()
