# The desktop windows of qmh-tray (GTK 3, WebKitGTK 4.1, Ayatana AppIndicator); built
# only where all three are found.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QMH_GTKSHELL IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)

qmh_library(qmh_ui_shell_layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_layout.cpp LIBS qmh_core)
qmh_test(ui_shell_layout_test LABEL tray SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_layout_test.cpp
  LIBS qmh_ui_shell_layout)

if(QMH_GTKSHELL_FOUND)
  qmh_library(qmh_ui_gtkshell SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtkshell.cpp ${CMAKE_CURRENT_LIST_DIR}/panelicon.cpp
    LIBS qmh_ui_shell_layout qmh_ui_assets qmh_ui_menutexts qmh_platform qmh_core PkgConfig::QMH_GTKSHELL Threads::Threads)
else()
  message(STATUS "gtk+-3.0, webkit2gtk-4.1 or ayatana-appindicator3-0.1 not found: qmh-tray is built without its desktop windows")
endif()
