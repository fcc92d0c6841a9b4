# Installation of the manual pages and the README, and the Debian package made by CPack.

# Pages go out compressed, as Debian installs them; -n leaves the name and time out of the
# header so that the same page always gives the same bytes.
set(QV_MAN_PAGES loggrab svcboard pairtally wiretally readyhold qvsim qvdesk MSGVIEW.EXE qvstat check_quorvex)
set(_qv_man_compressed)
foreach(page IN LISTS QV_MAN_PAGES)
    set(_source "${CMAKE_SOURCE_DIR}/man/${page}.1")
    set(_compressed "${CMAKE_BINARY_DIR}/man/${page}.1.gz")
    add_custom_command(OUTPUT "${_compressed}"
        COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh "${_source}" "${_compressed}"
        DEPENDS "${_source}"
        COMMENT "Compressing manual page ${page}.1"
        VERBATIM)
    list(APPEND _qv_man_compressed "${_compressed}")
endforeach()
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/man")
add_custom_target(man_pages ALL DEPENDS ${_qv_man_compressed})

install(FILES ${_qv_man_compressed} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvex-tools)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quorvex operator tools team")
set(CPACK_PACKAGE_CONTACT "Quorvex operator tools team <quorvex-tools@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator tools for the Quorvex communications subsystem")
set(CPACK_PACKAGE_DESCRIPTION
    "Five small command-line utilities for operators, scripts, schedulers and
monitoring agents: loggrab (message console capture), svcboard (kernel
state), pairtally (session count), wiretally (link count) and readyhold
(readiness wait). Also the simulated subsystem they run against by default
(its libraries, qvsim and the console program MSGVIEW.EXE) and the desktop
server qvdesk.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps computes Depends (libc6, and libstdc++ when the runtime is not linked in); it
# finds the subsystem's libraries, which ship in the package, through the programs' RUNPATH.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Files under /etc that an upgrade must not overwrite (integration/).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${QV_DEB_CONFFILES}")
include(CPack)
