# ggml's kernels and the engines' own code are compiled at -O3 in every build
# type, debug information kept: at the -O2 of RelWithDebInfo the tiled
# product kernels lose most of their fused multiply-adds, and products are
# most of every model's time. The option comes after the build type's flags,
# so it wins; the test vx_optimize_flags checks the compile commands, the
# tree's and those of the ggml build in the deps cache (cmake/ggml), which
# applies the same vx_optimize_below (ggml_build.cmake).

# vx_optimize(DIR ...): -O3 for the tree's targets there, called once every
# folder is added; the folders go to the check, with ggml's source and the
# compile commands of its build.
function(vx_optimize)
  set(dirs "")
  foreach(dir IN LISTS ARGN)
    get_filename_component(dir "${dir}" ABSOLUTE)
    list(APPEND dirs "${dir}")
  endforeach()
  vx_optimize_below(${dirs})
  list(APPEND dirs "${VX_GGML_DIR}")
  # The main product kernels, once in every variant of the CPU backend.
  set(must "")
  foreach(variant IN LISTS VX_GGML_CPU_VARIANTS)
    list(APPEND must "ggml-cpu-${variant}.dir/ggml-cpu/llamafile/sgemm.cpp.o")
  endforeach()
  add_test(NAME vx_optimize_flags
    COMMAND ${CMAKE_COMMAND} "-DCOMMANDS=${CMAKE_BINARY_DIR}/compile_commands.json;${VX_GGML_BUILD}/compile_commands.json"
            "-DDIRS=${dirs}" "-DMUST=${must}" -P ${PROJECT_SOURCE_DIR}/cmake/check_optimize.cmake)
  vx_test_properties(TEST vx_optimize_flags LABELS unit TIMEOUT 120)

  # The check on small command files: a source past -O3 in the second file
  # fails it (tests/ and other folders aside), and so does a variant whose
  # kernels no command compiles.
  set(check ${PROJECT_SOURCE_DIR}/cmake/check_optimize.cmake)
  set(fixtures ${PROJECT_SOURCE_DIR}/cmake/tests)
  set(sgemm ggml-cpu-VARIANT.dir/ggml-cpu/llamafile/sgemm.cpp.o)
  string(REPLACE VARIANT haswell haswell "${sgemm}")
  string(REPLACE VARIANT zen4 zen4 "${sgemm}")
  add_test(NAME vx_optimize_check_level
    COMMAND ${CMAKE_COMMAND} "-DCOMMANDS=${fixtures}/commands_o3.json;${fixtures}/commands_o2.json"
            -DDIRS=/g -DMUST=${haswell} -P ${check})
  vx_test_properties(TEST vx_optimize_check_level LABELS unit TIMEOUT 30
    PASS_REGULAR_EXPRESSION "not compiled at -O3:[ \n]+/g/src/ggml-cpu/llamafile/sgemm.cpp \\(last: -O2\\)"
    FAIL_REGULAR_EXPRESSION "t\\.cpp|o\\.cpp|ggml\\.c")
  add_test(NAME vx_optimize_check_variant
    COMMAND ${CMAKE_COMMAND} -DCOMMANDS=${fixtures}/commands_o3.json -DDIRS=/g "-DMUST=${haswell};${zen4}" -P ${check})
  vx_test_properties(TEST vx_optimize_check_variant LABELS unit TIMEOUT 30
    PASS_REGULAR_EXPRESSION "no compile command for ggml-cpu-zen4\\.dir/ggml-cpu/llamafile/sgemm\\.cpp\\.o[ \n]+under /g"
    FAIL_REGULAR_EXPRESSION "haswell")
endfunction()
