# Files served to the tray's pages, compiled into the program: the shared pages
# (web/) and each shell's own page-side runtime.
set(QMH_UI_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

# qmh_ui_embed(<out-var> <symbol> <file>): a generated source defining
# qmh::ui::embedded::<symbol> as the file's bytes, made again when the file changes.
function(qmh_ui_embed out symbol file)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${cpp} -DSYMBOL=${symbol} -P ${QMH_UI_EMBED_SCRIPT}
    DEPENDS ${file} ${QMH_UI_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  set(${out} ${cpp} PARENT_SCOPE)
endfunction()

qmh_ui_embed(qmh_index_cpp kIndexHtml ${PROJECT_SOURCE_DIR}/web/index.html)
qmh_ui_embed(qmh_i18n_cpp kI18nJs ${PROJECT_SOURCE_DIR}/web/i18n.js)
qmh_ui_embed(qmh_toast_cpp kToastHtml ${PROJECT_SOURCE_DIR}/web/toast.html)
# Each shell's runtime is the shared listener code followed by the shell's own part.
function(qmh_ui_runtime out shell)
  set(js ${CMAKE_CURRENT_BINARY_DIR}/embedded/${shell}_runtime.js)
  add_custom_command(OUTPUT ${js}
    COMMAND ${CMAKE_COMMAND} -DFIRST=${CMAKE_CURRENT_LIST_DIR}/runtime_events.js
            -DSECOND=${CMAKE_CURRENT_LIST_DIR}/${shell}_runtime.js -DOUT=${js}
            -P ${CMAKE_CURRENT_LIST_DIR}/join.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/runtime_events.js ${CMAKE_CURRENT_LIST_DIR}/${shell}_runtime.js
            ${CMAKE_CURRENT_LIST_DIR}/join.cmake
    COMMENT "Joining the ${shell} shell's page-side runtime"
    VERBATIM)
  set(${out} ${js} PARENT_SCOPE)
endfunction()
qmh_ui_runtime(qmh_serve_runtime_js serve)
qmh_ui_runtime(qmh_gtk_runtime_js gtk)
qmh_ui_embed(qmh_serve_runtime_cpp kServeRuntimeJs ${qmh_serve_runtime_js})
qmh_ui_embed(qmh_gtk_runtime_cpp kGtkRuntimeJs ${qmh_gtk_runtime_js})

qmh_library(qmh_ui_assets
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/assets.cpp ${qmh_index_cpp} ${qmh_i18n_cpp} ${qmh_toast_cpp}
          ${qmh_serve_runtime_cpp} ${qmh_gtk_runtime_cpp})
