# Installation of what is not a program or a library (manual pages, the interface, the package
# files), and the Debian packages made by CPack, one per component:
#   tools  quorvex-tools  the five tools, qvdesk, qvstat, check_quorvex, the units, their pages
#   sim    quorvex-sim    the simulated subsystem: its libraries, qvsim and MSGVIEW.EXE
#   dev    quorvex-dev    the interface: header, pkg-config and CMake package files, quorvex(7)
# A program or file installed with COMPONENT tools (or none) lands in quorvex-tools without
# further changes here.
include(CMakePackageConfigHelpers)

set(QV_MAINTAINER "Quorvex operator tools authors <maintainers@quorvex-tools.example>"
    CACHE STRING "Maintainer of the Debian packages, as \"Name <address>\"")

# The packages' version is the changelog's latest: the program version and a Debian revision,
# which counts the packagings of one program version.
file(STRINGS "${CMAKE_SOURCE_DIR}/packaging/changelog" _qv_changelog_top LIMIT_COUNT 1)
if(NOT _qv_changelog_top MATCHES "^quorvex-tools \\(([^-)]+)-([^)]+)\\)")
    message(FATAL_ERROR "packaging/changelog: the first line names no version UPSTREAM-REVISION")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog is at ${CMAKE_MATCH_1}, the project at ${PROJECT_VERSION}")
endif()
set(QV_DEBIAN_REVISION "${CMAKE_MATCH_2}")
set(QV_PACKAGE_VERSION "${PROJECT_VERSION}-${QV_DEBIAN_REVISION}")

# The alternatives group of the subsystem's implementations: the master link is the kernel
# query library in the library folder; the other two libraries, the console program and its
# manual page follow it. An implementation registered at a higher priority takes over.
set(QV_SIM_PRIORITY 10)
set(QV_ALT_ARCH "${CMAKE_LIBRARY_ARCHITECTURE}")
if(NOT QV_ALT_ARCH)
    set(QV_ALT_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(QV_ALT_NAME "quorvex-${QV_ALT_ARCH}")
set(QV_ALT_LIB "/usr/${CMAKE_INSTALL_LIBDIR}")
set(QV_ALT_SIM "/usr/${QV_SIM_LIBDIR}")

# --- Manual pages --------------------------------------------------------------------------
# Pages (and the changelog) go out compressed, as Debian installs them; -n leaves the name and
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

# --- Each package's copyright and changelog ------------------------------------------------
set(_qv_changelog "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
qv_gzip("${CMAKE_SOURCE_DIR}/packaging/changelog" "${_qv_changelog}")
list(APPEND _qv_generated "${_qv_changelog}")
add_custom_target(package_files ALL DEPENDS ${_qv_generated})

foreach(component tools sim dev)
    set(docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvex-${component}")
    install(FILES "${CMAKE_SOURCE_DIR}/packaging/copyright" DESTINATION "${docdir}"
            COMPONENT ${component})
    install(FILES "${_qv_changelog}" DESTINATION "${docdir}" RENAME changelog.Debian.gz
            COMPONENT ${component})
endforeach()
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

# --- The maintainer scripts: the alternatives of quorvex-sim, the units of quorvex-tools ----
list(JOIN QV_SYSTEM_INSTALLED_UNITS " " QV_SYSTEM_INSTALLED_UNITS)
list(JOIN QV_USER_INSTALLED_UNITS " " QV_USER_INSTALLED_UNITS)
list(JOIN QV_SYSTEM_UNITS " " QV_SYSTEM_UNITS)
foreach(script sim.postinst sim.prerm tools.postinst tools.prerm tools.postrm)
    string(REPLACE "." "/" output "${script}")
    configure_file("${CMAKE_SOURCE_DIR}/packaging/${script}.in"
                   "${CMAKE_BINARY_DIR}/packaging/${output}" @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                   GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

install(FILES "${CMAKE_SOURCE_DIR}/packaging/quorvex-sim.lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME quorvex-sim
        COMPONENT sim)
configure_file("${CMAKE_SOURCE_DIR}/packaging/sim.triggers"
               "${CMAKE_BINARY_DIR}/packaging/sim/triggers" COPYONLY)

# --- Dependencies --------------------------------------------------------------------------
# dpkg-shlibdeps computes every package's Depends. The subsystem's libraries belong to no
# installed package when the packages are built, so it finds them in the build tree, in a
# folder that reads as a package root whose shlibs name the virtual packages every
# implementation provides, with the simulator first (as Debian names interchangeable
# libraries: "libkernqry.so.1" as libblas.so.3).
set(_qv_shlibs "${CMAKE_BINARY_DIR}/packaging/shlibs")
file(MAKE_DIRECTORY "${_qv_shlibs}/DEBIAN")
set(_qv_shlibs_text "")
set(QV_SUBSYSTEM_PROVIDES "")
foreach(library kernqry appc mgtverb)
    string(APPEND _qv_shlibs_text "lib${library} 1 quorvex-sim | lib${library}.so.1\n")
    list(APPEND QV_SUBSYSTEM_PROVIDES "lib${library}.so.1")
    file(CREATE_LINK "${QV_LIBRARY_DIRECTORY}/lib${library}.so.1"
         "${_qv_shlibs}/lib${library}.so.1" SYMBOLIC)
endforeach()
file(WRITE "${_qv_shlibs}/DEBIAN/shlibs" "${_qv_shlibs_text}")
list(JOIN QV_SUBSYSTEM_PROVIDES ", " QV_SUBSYSTEM_PROVIDES)

# --- CPack ---------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools sim dev)
set(CPACK_PACKAGE_NAME quorvex-tools)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${QV_DEBIAN_REVISION}")
set(CPACK_PACKAGE_VENDOR "Quorvex operator tools authors")
set(CPACK_PACKAGE_CONTACT "${QV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_qv_shlibs}")
set(CPACK_DEBIAN_PACKAGE_SOURCE quorvex-tools)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quorvex-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# Files under /etc that an upgrade must not overwrite (integration/), and the scripts that make
# the units' system user and keep track of the units' links.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA "${QV_DEB_CONFFILES}"
    "${CMAKE_BINARY_DIR}/packaging/tools/postinst" "${CMAKE_BINARY_DIR}/packaging/tools/prerm"
    "${CMAKE_BINARY_DIR}/packaging/tools/postrm")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser")
# The engines the units, the plugin and the agent's items are made for.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS
    "prometheus-node-exporter, monitoring-plugins-common, zabbix-agent")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "operator tools for the Quorvex communications subsystem
Five small command-line utilities for operators, scripts, schedulers and
monitoring agents: loggrab (message console capture), svcboard (kernel
state), pairtally (session count), wiretally (link count) and readyhold
(readiness wait), and the desktop server qvdesk the console programs meet on.
They run against any implementation of the subsystem's libraries; quorvex-sim
provides a simulated one.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME quorvex-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_SIM_PACKAGE_PROVIDES "${QV_SUBSYSTEM_PROVIDES}")
# The loader's cache learns the alternatives links once they are made (and forgets them).
set(CPACK_DEBIAN_SIM_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/sim/postinst"
    "${CMAKE_BINARY_DIR}/packaging/sim/prerm" "${CMAKE_BINARY_DIR}/packaging/sim/triggers"
    "${QV_DEB_SIM_CONFFILES}")
# Up to 1.0.0 one package, quorvex-tools, held the simulator (qvsim, the libraries, MSGVIEW.EXE
# and their pages) too.
set(CPACK_DEBIAN_SIM_PACKAGE_BREAKS "quorvex-tools (<< 1.0.0-1)")
set(CPACK_DEBIAN_SIM_PACKAGE_REPLACES "quorvex-tools (<< 1.0.0-1)")
set(CPACK_DEBIAN_SIM_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_SIM_DESCRIPTION "simulated Quorvex communications subsystem
The subsystem's libraries libkernqry.so.1, libappc.so.1 and libmgtverb.so.1,
answering from a state directory that the control command qvsim creates and
changes, and the message console program MSGVIEW.EXE. The libraries and the
console program are registered with update-alternatives at a low priority,
so that a real implementation of the subsystem takes their place.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME quorvex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Not Depends: an implementation of the subsystem is built from this package alone.
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS
    "quorvex-sim | libkernqry.so.1, quorvex-sim | libappc.so.1, quorvex-sim | libmgtverb.so.1")
set(CPACK_COMPONENT_DEV_DESCRIPTION "interface of the Quorvex communications subsystem
The header quorvex/quorvex.h with the entries of the subsystem's libraries
and the records they exchange, a pkg-config file and a CMake package
(find_package(Quorvex)) to build against them, and the manual page
quorvex(7) for whoever implements the subsystem.")

include(CPack)
