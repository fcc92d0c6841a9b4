# Installation of what is not a program or a library (manual pages, completions, the interface),
# one install component per Debian package; debian/rules installs each component into its
# package:
#   tools  quorvex-tools  the five tools, qvdesk, qvstat, check_quorvex, the units, their pages
#   sim    quorvex-sim    the simulated subsystem: its libraries, qvsim and MSGVIEW.EXE
#   dev    quorvex-dev    the interface: header, pkg-config and CMake package files, quorvex(7)
# A program or file installed with COMPONENT tools (or none) lands in quorvex-tools without
# further changes here.
include(CMakePackageConfigHelpers)

# The packages' version is the changelog's latest: the program version and a Debian revision,
# which counts the packagings of one program version. The program version must be the project's.
file(STRINGS "${CMAKE_SOURCE_DIR}/debian/changelog" _qv_changelog_top LIMIT_COUNT 1)
if(NOT _qv_changelog_top MATCHES "^quorvex-tools \\(([^-)]+)-([^)]+)\\)")
    message(FATAL_ERROR "debian/changelog: the first line names no version UPSTREAM-REVISION")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "debian/changelog is at ${CMAKE_MATCH_1}, the project at ${PROJECT_VERSION}")
endif()

# --- Manual pages --------------------------------------------------------------------------
# Pages go out compressed, as Debian installs them; -n leaves the name and
# time out of the header so that the same page always gives the same bytes.
function(qv_gzip source compressed)
    add_custom_command(OUTPUT "${compressed}"
        COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh "${source}" "${compressed}"
        DEPENDS "${source}"
        COMMENT "Compressing ${compressed}"
        VERBATIM)
endfunction()

file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/man" "${CMAKE_BINARY_DIR}/packaging")
set(_qv_generated)
# page, section, component, installed name. MSGVIEW.EXE's page has a name of its own: the
# alternatives link MSGVIEW.EXE.1.gz follows the console program to the implementation chosen.
set(QV_MAN_PAGES
    "loggrab|1|tools|loggrab" "svcboard|1|tools|svcboard" "pairtally|1|tools|pairtally"
    "wiretally|1|tools|wiretally" "readyhold|1|tools|readyhold" "qvdesk|1|tools|qvdesk"
    "qvstat|1|tools|qvstat" "check_quorvex|1|tools|check_quorvex" "qvrecord|1|tools|qvrecord"
    "qvsim|1|sim|qvsim" "MSGVIEW.EXE|1|sim|MSGVIEW.EXE.sim" "quorvex|7|dev|quorvex"
    "qvconform|1|dev|qvconform")
foreach(entry IN LISTS QV_MAN_PAGES)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 page)
    list(GET entry 1 section)
    list(GET entry 2 component)
    list(GET entry 3 installed)
    set(compressed "${CMAKE_BINARY_DIR}/man/${installed}.${section}.gz")
    qv_gzip("${CMAKE_SOURCE_DIR}/man/${page}.${section}" "${compressed}")
    list(APPEND _qv_generated "${compressed}")
    install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}"
            COMPONENT ${component})
endforeach()

# --- Bash completion of every program ------------------------------------------------------
# program, component; each completion file has the name of its program, as bash-completion loads
# them on demand.
set(QV_COMPLETIONS
    "loggrab|tools" "svcboard|tools" "pairtally|tools" "wiretally|tools" "readyhold|tools"
    "qvdesk|tools" "qvstat|tools" "check_quorvex|tools" "qvrecord|tools" "qvsim|sim"
    "MSGVIEW.EXE|sim" "qvconform|dev")
foreach(entry IN LISTS QV_COMPLETIONS)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 component)
    install(FILES "${CMAKE_SOURCE_DIR}/completion/${program}"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions"
            COMPONENT ${component})
endforeach()

# --- The README and the reference it links to -----------------------------------------------
add_custom_target(package_files ALL DEPENDS ${_qv_generated})
install(FILES "${CMAKE_SOURCE_DIR}/README.md"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvex-tools" COMPONENT tools)
# The byte-exact reference the README links to, beside it as in the checkout.
install(DIRECTORY "${CMAKE_SOURCE_DIR}/docs/"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvex-tools/docs" COMPONENT tools)

# --- The interface: header, pkg-config, CMake package, the links a build finds with -l -------
install(FILES "${CMAKE_SOURCE_DIR}/subsys/quorvex.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/quorvex" COMPONENT dev)

file(RELATIVE_PATH QV_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
configure_file("${CMAKE_SOURCE_DIR}/packaging/quorvex.pc.in"
               "${CMAKE_BINARY_DIR}/packaging/quorvex.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/packaging/quorvex.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)

set(_qv_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/Quorvex")
configure_package_config_file("${CMAKE_SOURCE_DIR}/packaging/QuorvexConfig.cmake.in"
    "${CMAKE_BINARY_DIR}/packaging/QuorvexConfig.cmake"
    INSTALL_DESTINATION "${_qv_cmake_dir}"
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/packaging/QuorvexConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/packaging/QuorvexConfig.cmake"
              "${CMAKE_BINARY_DIR}/packaging/QuorvexConfigVersion.cmake"
        DESTINATION "${_qv_cmake_dir}" COMPONENT dev)

# libNAME.so -> libNAME.so.1 in the library folder: whichever implementation the alternatives
# link there names.
foreach(library kernqry appc mgtverb)
    file(CREATE_LINK "lib${library}.so.1" "${CMAKE_BINARY_DIR}/packaging/lib${library}.so" SYMBOLIC)
    install(FILES "${CMAKE_BINARY_DIR}/packaging/lib${library}.so"
            DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
endforeach()

