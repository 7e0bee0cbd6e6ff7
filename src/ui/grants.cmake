# Folder-access grants for the service account (POSIX ACLs) and the elevated helper.
pkg_check_modules(ACL REQUIRED IMPORTED_TARGET libacl)

qmh_library(qmh_ui_grants SOURCES grants.cpp elevate.cpp asuser.cpp
  LIBS qmh_ui_paths qmh_share_rules qmh_platform qmh_core PkgConfig::ACL fmt::fmt Threads::Threads)

qmh_test(ui_grants_test LABEL ui SOURCES grants_test.cpp LIBS qmh_ui_grants)
qmh_test(ui_asuser_test LABEL ui SOURCES asuser_test.cpp LIBS qmh_ui_grants)

# Stands in for "pkexec <tray> --grant …" in the elevation tests.
add_executable(ui_grant_helper_fake grant_helper_fake.cpp)
target_compile_options(ui_grant_helper_fake PRIVATE ${QMH_WARNINGS})
target_link_libraries(ui_grant_helper_fake PRIVATE qmh_ui_grants)

qmh_test(ui_elevate_test LABEL ui SOURCES elevate_test.cpp LIBS qmh_ui_grants)
if(TARGET ui_elevate_test)
  add_dependencies(ui_elevate_test ui_grant_helper_fake)
  target_compile_definitions(ui_elevate_test PRIVATE QMH_GRANT_HELPER="$<TARGET_FILE:ui_grant_helper_fake>")
endif()
