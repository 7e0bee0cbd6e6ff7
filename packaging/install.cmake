# Installs the files around the programs for the prefix in effect now (see
# CMakeLists.txt). Paths follow the prefix, except where a system keeps the file in one
# place whatever the prefix: a prefix of /usr puts configuration in /etc and systemd
# units in /lib/systemd/system, as Debian 12 expects; any other prefix keeps everything
# under itself (where systemd and polkit will not look without the administrator's help).
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc "/etc")
  set(unitdir "/lib/systemd/system")
else()
  set(etc "${prefix}/etc")
  set(unitdir "${prefix}/lib/systemd/system")
endif()
set(bindir "${prefix}/${QMH_BINDIR}")
set(share "${prefix}/share")
# A scratch folder of this run's own: two installs of one build may run at once.
string(RANDOM LENGTH 12 run)
set(gen "${QMH_GEN}-${run}")
file(MAKE_DIRECTORY "${gen}")

# A copy of `file` with @BINDIR@ replaced, installed into `dir`.
function(qmh_install_configured file dir)
  get_filename_component(name "${file}" NAME)
  file(READ "${QMH_PACKAGING}/${file}" text)
  string(REPLACE "@BINDIR@" "${bindir}" text "${text}")
  file(WRITE "${gen}/${name}" "${text}")
  file(INSTALL "${gen}/${name}" DESTINATION "${dir}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

function(qmh_install_as file dir name)
  file(INSTALL "${QMH_PACKAGING}/${file}" DESTINATION "${dir}" RENAME "${name}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

if(QMH_COMPONENT STREQUAL "main")
  qmh_install_configured(quillmere-home-agent.service "${unitdir}")
  qmh_install_as(quillmere-home.sysusers "${prefix}/lib/sysusers.d" quillmere-home.conf)
  qmh_install_as(settings "${etc}/quillmere-home" settings)
  qmh_install_configured(polkit/com.velmora.quillmerehome.grant.policy "${share}/polkit-1/actions")
  qmh_install_as(desktop/quillmere-home.desktop "${share}/applications" quillmere-home.desktop)
  qmh_install_as(desktop/quillmere-home-autostart.desktop "${etc}/xdg/autostart" quillmere-home.desktop)
  if(EXISTS "${QMH_ICONS}/hicolor")
    file(INSTALL "${QMH_ICONS}/hicolor" DESTINATION "${share}/icons")
  endif()
  foreach(page qmh-agent.8 qmhctl.1 qmh-tray.1)
    if(EXISTS "${QMH_PACKAGING}/man/${page}")
      string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section "${page}")
      qmh_install_as("man/${page}" "${share}/man/man${section}" "${page}")
    endif()
  endforeach()
  if(EXISTS "${QMH_PACKAGING}/bash-completion/qmhctl")
    qmh_install_as(bash-completion/qmhctl "${share}/bash-completion/completions" qmhctl)
  endif()
else()
  foreach(page qmh-cloud.1 qmh-dev.1 qmh-phone.1)
    if(EXISTS "${QMH_PACKAGING}/man/${page}")
      qmh_install_as("man/${page}" "${share}/man/man1" "${page}")
    endif()
  endforeach()
endif()

file(REMOVE_RECURSE "${gen}")
