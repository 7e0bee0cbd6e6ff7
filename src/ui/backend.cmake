# The backend the tray's pages call, and the pictures and folder suggestions it answers
# with locally.
pkg_check_modules(QMH_UI_BACKEND_DEPS REQUIRED IMPORTED_TARGET spng libqrencode)

qmh_library(qmh_ui_backend
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend.cpp ${CMAKE_CURRENT_LIST_DIR}/pngenc.cpp
          ${CMAKE_CURRENT_LIST_DIR}/icon.cpp ${CMAKE_CURRENT_LIST_DIR}/qrpicture.cpp
  LIBS qmh_suggested qmh_ui_paths qmh_ipc qmh_platform qmh_core PkgConfig::QMH_UI_BACKEND_DEPS)

qmh_test(ui_backend_test LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_test.cpp ${CMAKE_CURRENT_LIST_DIR}/icon_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/qrpicture_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pngenc_test.cpp
  LIBS qmh_ui_backend)

# The same backend against a real agent serving its socket in the test's process.
qmh_test(ui_backend_agent_test LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_agent_test.cpp
  LIBS qmh_ui_backend qmh_agent)
