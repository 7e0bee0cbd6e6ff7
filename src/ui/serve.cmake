# `qmh-tray --serve`: the pages over loopback HTTP (Boost.Beast, in serve.cpp only), and
# the folder browsing its page-side folder chooser uses.
find_package(Boost 1.74 REQUIRED)

qmh_library(qmh_ui_serve
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serve.cpp ${CMAKE_CURRENT_LIST_DIR}/serve_checks.cpp
          ${CMAKE_CURRENT_LIST_DIR}/homedirs.cpp
  LIBS qmh_ui_assets qmh_core Boost::headers fmt::fmt Threads::Threads)

# Also starts the built qmh-tray (its folder adds the dependency).
qmh_test(ui_serve_test LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serve_test.cpp ${CMAKE_CURRENT_LIST_DIR}/serve_checks_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/homedirs_test.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/process.cpp
  LIBS qmh_ui_serve qmh_ui_backend qmh_platform Boost::headers)
if(TARGET ui_serve_test)
  target_include_directories(ui_serve_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
