# qmh_library(NAME SOURCES... LIBS ...): a module library with the project's warnings.
function(qmh_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QMH_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# qmh_test(NAME LABEL label SOURCES... LIBS ...): one GoogleTest binary, its tests
# registered with ctest under the module's label.
function(qmh_test name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(QMH_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QMH_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock)
  # Tests find the programs they start through QMH_BINARY_DIR (compiled in).
  target_compile_definitions(${name} PRIVATE QMH_BINARY_DIR="${PROJECT_BINARY_DIR}" QMH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${A_LABEL}" ENVIRONMENT "QMH_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 30)
endfunction()
