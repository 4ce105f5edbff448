# ggml's kernels and the engines' own code are compiled at -O3 in every build
# type, debug information kept: at the -O2 of RelWithDebInfo the tiled
# product kernels lose most of their fused multiply-adds, and products are
# most of every model's time. The option comes after the build type's flags,
# so it wins; the test vx_optimize_flags checks the compile commands.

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

# vx_optimize(DIR ...): -O3 for the C and C++ sources of the targets there.
# Called once every folder is added; the folders go to the check.
function(vx_optimize)
  set(dirs "")
  foreach(dir IN LISTS ARGN)
    get_filename_component(dir "${dir}" ABSOLUTE)
    list(APPEND dirs "${dir}")
    vx_targets_below("${dir}" targets)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-O3>)
      endif()
    endforeach()
  endforeach()
  # The main product kernels, once in every variant of the CPU backend.
  set(must "")
  foreach(variant IN LISTS VX_GGML_CPU_VARIANTS)
    list(APPEND must "ggml-cpu-${variant}.dir/ggml-cpu/llamafile/sgemm.cpp.o")
  endforeach()
  add_test(NAME vx_optimize_flags
    COMMAND ${CMAKE_COMMAND} -DCOMMANDS=${CMAKE_BINARY_DIR}/compile_commands.json "-DDIRS=${dirs}"
            "-DMUST=${must}" -P ${PROJECT_SOURCE_DIR}/cmake/check_optimize.cmake)
  vx_test_properties(TEST vx_optimize_flags LABELS unit TIMEOUT 120)
endfunction()
