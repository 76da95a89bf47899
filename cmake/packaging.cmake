# The packages of a static tool's tree, made by CPack (cpack, or the
# "package" step of a release workflow), under the build folder:
#   qrv-tracetool-<version>-<QRV_TARGET>.tar.gz: the board's files laid out
#     from its root (usr/, etc/, var/) and INSTALL-ON-A-BOARD.txt on top;
#   qrv-tracetool_<version>_<QRV_DEB_ARCH>.deb, for a target Debian names:
#     the tool in /usr/bin, the systemd unit, its environment file (a
#     conffile), the log folder and the manual page.
# The install components: tool (the executable, its manual page), scripts
# (the other inits' start-up files and settings), systemd, and, installed
# into the packages only, archive and debian (the files each of them adds).

# The package's version is the tool's: R5K8TRACETOOL_V1.00.00_T02 is
# 1.00.00~t02, a test build sorting before its release 1.00.00.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/qrv_config.h _qrv_version REGEX "^#define QRV_VERSION ")
if(NOT _qrv_version MATCHES "\"R5K8TRACETOOL_V([0-9]+\\.[0-9]+\\.[0-9]+)(_T([0-9]+))?\"")
  message(FATAL_ERROR "No version R5K8TRACETOOL_V<n.n.n>[_T<n>] in src/qrv_config.h: ${_qrv_version}")
endif()
set(QRV_PACKAGE_VERSION ${CMAKE_MATCH_1})
if(CMAKE_MATCH_3)
  string(APPEND QRV_PACKAGE_VERSION "~t${CMAKE_MATCH_3}")
endif()

set(QRV_DEB_MAINTAINER "QRV_R5K8_TRACETOOL developers <qrv-tracetool@example.org>"
    CACHE STRING "The Debian package's maintainer: name <address>")
set(QRV_LICENSE "proprietary" CACHE STRING "The license of the packages' files")
set(QRV_LICENSE_TEXT "All rights reserved by the copyright holders."
    CACHE STRING "The license's text, as the copyright file states it")

include(GNUInstallDirs)
set(_qrv_pkg ${CMAKE_CURRENT_BINARY_DIR}/packaging)
# The archive's text lies on top, at the board's root.
file(RELATIVE_PATH _qrv_root / ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "[^/]+" ".." _qrv_root "${_qrv_root}")
install(FILES ${PROJECT_SOURCE_DIR}/board/INSTALL-ON-A-BOARD.txt DESTINATION ${_qrv_root}
        COMPONENT archive EXCLUDE_FROM_ALL)
if(QRV_DEB_ARCH)
  foreach(file copyright changelog conffiles)
    configure_file(${PROJECT_SOURCE_DIR}/board/deb/${file} ${_qrv_pkg}/${file} @ONLY)
  endforeach()
  # Debian's documentation files, compressed without a time stamp.
  add_custom_command(OUTPUT ${_qrv_pkg}/changelog.gz
                     COMMAND gzip -n -9 -c ${_qrv_pkg}/changelog > ${_qrv_pkg}/changelog.gz
                     DEPENDS ${_qrv_pkg}/changelog VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${_qrv_pkg}/changelog.gz)
  set(_qrv_doc ${CMAKE_INSTALL_DATADIR}/doc/qrv-tracetool)
  install(FILES ${_qrv_pkg}/copyright ${_qrv_pkg}/changelog.gz DESTINATION ${_qrv_doc}
          COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/board/deb/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qrv-tracetool
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME qrv-tracetool)
set(CPACK_PACKAGE_VERSION ${QRV_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "QRV_R5K8_TRACETOOL developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records a 4G modem module's trace into rotating log files")
set(_qrv_archive qrv-tracetool-${QRV_PACKAGE_VERSION}-${QRV_TARGET})
set(CPACK_PACKAGE_FILE_NAME ${_qrv_archive})
# The layout is the board's: the prefix the scripts were configured for.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR TGZ)
# Each package is one file made of the components it names: the archive
# everything a board can use and its text on top.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};qrv-tracetool;tool;/" "${CMAKE_BINARY_DIR};qrv-tracetool;scripts;/"
    "${CMAKE_BINARY_DIR};qrv-tracetool;systemd;/" "${CMAKE_BINARY_DIR};qrv-tracetool;archive;/")

if(QRV_DEB_ARCH)
  list(APPEND CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME qrv-tracetool)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QRV_DEB_ARCH})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QRV_DEB_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION comm)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # One static file: it depends on no package.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the rest.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "QRV_R5K8_TRACETOOL reads the trace port of a 4G modem module (a USB or
UART serial tty), sends the module its rule file and a heartbeat, and
writes the trace byte for byte into log files of 200 MiB, deleting the
oldest as the disk fills, with a record of each run's events beside
each log. It rides through module resets and slow storage.
.
This package holds the tool as one static executable, its systemd unit
(not enabled on install), the unit's settings in /etc/default and the
log folder.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${_qrv_pkg}/conffiles ${PROJECT_SOURCE_DIR}/board/deb/postinst
      ${PROJECT_SOURCE_DIR}/board/deb/prerm ${PROJECT_SOURCE_DIR}/board/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

# The Debian package: what Debian's systemd uses, and Debian's own files.
file(WRITE ${_qrv_pkg}/cpack_config.cmake
     "if(CPACK_GENERATOR STREQUAL \"DEB\")\n"
     "  set(CPACK_INSTALL_CMAKE_PROJECTS \"${CMAKE_BINARY_DIR};qrv-tracetool;tool;/\"\n"
     "      \"${CMAKE_BINARY_DIR};qrv-tracetool;systemd;/\" \"${CMAKE_BINARY_DIR};qrv-tracetool;debian;/\")\n"
     "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${_qrv_pkg}/cpack_config.cmake)
include(CPack)

# The packages' tests, run after cpack (the release workflows' test step):
# the archive's layout; lintian on the Debian package, and its install on
# this machine where the architecture is this machine's (as root).
option(QRV_PACKAGE_TESTS "Test the packages cpack made in this tree" OFF)
if(QRV_PACKAGE_TESTS)
  enable_testing()
  set(_qrv_check ${PROJECT_SOURCE_DIR}/tests/install)
  add_test(NAME archive_holds_the_board_files
           COMMAND ${CMAKE_COMMAND} -E env ARCHIVE=${_qrv_archive}.tar.gz
                   bash ${_qrv_check}/check_install.sh archive ${CMAKE_BINARY_DIR}
                   ${_qrv_pkg}/archive_check ${CMAKE_INSTALL_PREFIX}
                   ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_SYSCONFDIR}
                   ${CMAKE_INSTALL_FULL_LOCALSTATEDIR} ${CMAKE_INSTALL_FULL_MANDIR} ${QRV_INIT_SYSTEM})
  set_tests_properties(archive_holds_the_board_files PROPERTIES LABELS e2e)
  if(QRV_DEB_ARCH)
    set(_qrv_deb ${CMAKE_BINARY_DIR}/qrv-tracetool_${QRV_PACKAGE_VERSION}_${QRV_DEB_ARCH}.deb)
    add_test(NAME deb_lintian_reports_no_error
             COMMAND bash ${_qrv_check}/check_deb_lintian.sh ${_qrv_deb})
    add_test(NAME deb_installs_runs_and_purges_clean
             COMMAND bash ${_qrv_check}/check_deb_install.sh ${_qrv_deb} ${_qrv_check}/check_unit.sh)
    set_tests_properties(deb_lintian_reports_no_error PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
    # It changes this machine's dpkg database: alone.
    set_tests_properties(deb_installs_runs_and_purges_clean PROPERTIES
                         LABELS e2e SKIP_RETURN_CODE 77 RUN_SERIAL ON)
  endif()
endif()
