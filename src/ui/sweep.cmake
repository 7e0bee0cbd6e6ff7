# The desktop-trash sweep: items phones deleted go from a shared folder's hidden trash
# into the user's freedesktop.org trash through GIO.
if(NOT TARGET PkgConfig::GIO)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
endif()

qmh_library(qmh_ui_sweep SOURCES sweep.cpp LIBS qmh_ui_paths qmh_core fmt::fmt PkgConfig::GIO)
# The tray's pieces joined (tray.cpp) need the backend and the grants, defined in their
# own files.
qmh_test(ui_sweep_test LABEL ui SOURCES sweep_test.cpp tray_test.cpp LIBS qmh_ui_sweep qmh_ui_tray qmh_filesrv qmh_agent)
