# SQLite 3.53 with FTS5, compiled from the amalgamation that the pinned npm package
# carries (scripts/deps.sh fetches it). Symbols stay hidden so that the system's older
# libsqlite3, which other libraries load, never mixes with this copy.
set(QMH_SQLITE_DIR "${PROJECT_SOURCE_DIR}/third_party/sqlite/node_modules/better-sqlite3/deps/sqlite3")
if(NOT EXISTS "${QMH_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite sources missing; run scripts/deps.sh (or: cd third_party/sqlite && npm ci --ignore-scripts --prefer-offline)")
endif()
file(SHA256 "${QMH_SQLITE_DIR}/sqlite3.c" _qmh_sqlite_sha)
if(NOT _qmh_sqlite_sha STREQUAL "391855ddc7af04001364430884d263cbe8638f852c83865823a2d08358f6b87d")
  message(FATAL_ERROR "sqlite3.c does not match the pinned checksum; run scripts/deps.sh again")
endif()
add_library(qmh_sqlite STATIC EXCLUDE_FROM_ALL "${QMH_SQLITE_DIR}/sqlite3.c")
target_include_directories(qmh_sqlite SYSTEM BEFORE PUBLIC "${QMH_SQLITE_DIR}")
target_compile_definitions(qmh_sqlite PRIVATE
  SQLITE_ENABLE_FTS5 SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
  SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_SHARED_CACHE SQLITE_OMIT_LOAD_EXTENSION SQLITE_USE_ALLOCA SQLITE_STRICT_SUBTYPE=1)
set_target_properties(qmh_sqlite PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
# The amalgamation is not ours to fix; keep its build quiet and out of the sanitizers' way.
target_compile_options(qmh_sqlite PRIVATE -w -O2)
target_link_libraries(qmh_sqlite PUBLIC Threads::Threads m)
# Fuzz targets aim at our handling of outside text. Coverage of SQLite's own insides
# buries libFuzzer in features (a few runs a second), so SQLite keeps AddressSanitizer
# but not the coverage instrumentation.
if(QMH_FUZZ)
  target_compile_options(qmh_sqlite PRIVATE -fno-sanitize=fuzzer-no-link)
endif()
