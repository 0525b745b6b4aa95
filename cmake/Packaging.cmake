# SPDX-License-Identifier: MIT
# Installation layout and the Debian packages.
#   cmake --install build --prefix /usr        (udev only reads <prefix>/lib/udev/rules.d for /usr)
#   cd build && cpack -G DEB
# Two packages: q7-upgrade-cli (the command line, the udev rule) and q7-upgrade
# (the window), which depends on the first. Until the command line exists the
# window package carries the rule itself.
include(GNUInstallDirs)

set(Q7_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed, relative to the prefix unless absolute")

set(Q7_PKG_CLI q7-upgrade-cli)
set(Q7_PKG_WINDOW q7-upgrade)
if(TARGET q7-upgrade-cli)
  set(q7_base_component cli)
else()
  set(q7_base_component window)
endif()

# Man pages (scdoc) and the changelog, gzip -9n as Debian wants them. The man
# pages carry the release date from the changelog, so a rebuild gives the same bytes.
set(q7_doc_out ${PROJECT_BINARY_DIR}/pkgdoc)
set(q7_doc_files ${q7_doc_out}/changelog.gz)
add_custom_command(OUTPUT ${q7_doc_out}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${q7_doc_out}
  COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${PROJECT_SOURCE_DIR}/res/changelog ${q7_doc_out}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/res/changelog
  VERBATIM)

find_program(Q7_SCDOC scdoc)
if(Q7_SCDOC)
  set(q7_release_epoch "")
  find_program(Q7_DPKG_PARSECHANGELOG dpkg-parsechangelog)
  if(Q7_DPKG_PARSECHANGELOG)
    execute_process(COMMAND ${Q7_DPKG_PARSECHANGELOG} -l ${PROJECT_SOURCE_DIR}/res/changelog -S Timestamp
                    OUTPUT_VARIABLE q7_release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  foreach(page q7-upgrade q7-upgrade-cli)
    configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.1.scd ${q7_doc_out}/${page}.1.scd @ONLY)
    add_custom_command(OUTPUT ${q7_doc_out}/${page}.1.gz
      COMMAND ${CMAKE_COMMAND} -E env "SOURCE_DATE_EPOCH=${q7_release_epoch}"
              sh -c "set -e; \"$1\" <\"$2\" >\"$3.tmp\"; gzip -9n <\"$3.tmp\" >\"$3\"; rm -f \"$3.tmp\""
              sh ${Q7_SCDOC} ${q7_doc_out}/${page}.1.scd ${q7_doc_out}/${page}.1.gz
      DEPENDS ${q7_doc_out}/${page}.1.scd
      VERBATIM)
    list(APPEND q7_doc_files ${q7_doc_out}/${page}.1.gz)
  endforeach()
else()
  message(WARNING "scdoc not found: no man pages, and the packages lack them (apt install scdoc)")
endif()
add_custom_target(q7-package-docs ALL DEPENDS ${q7_doc_files})

# copyright and changelog for a package, and the man page of its program.
function(q7_install_docs component package program)
  install(FILES ${PROJECT_SOURCE_DIR}/res/copyright ${q7_doc_out}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  if(Q7_SCDOC AND TARGET ${program})
    install(FILES ${q7_doc_out}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
endfunction()

# The command line package: binary, udev rule, man page, bash completion.
if(TARGET q7-upgrade-cli)
  install(TARGETS q7-upgrade-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/completion/q7-upgrade-cli
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
  q7_install_docs(cli ${Q7_PKG_CLI} q7-upgrade-cli)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/res/70-q7-dongle.rules DESTINATION ${Q7_UDEV_RULES_DIR}
        COMPONENT ${q7_base_component})

# The window package.
if(TARGET q7-upgrade)
  install(TARGETS q7-upgrade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
endif()
q7_install_docs(window ${Q7_PKG_WINDOW} q7-upgrade)
install(FILES ${PROJECT_SOURCE_DIR}/res/q7-upgrade.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT window)
install(FILES ${PROJECT_SOURCE_DIR}/res/io.github.q7upgrade.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT window)
# Every rendered size that res/icons holds, plus the scalable original.
file(GLOB Q7_ICON_SIZES RELATIVE ${PROJECT_SOURCE_DIR}/res/icons/hicolor ${PROJECT_SOURCE_DIR}/res/icons/hicolor/*)
foreach(size IN LISTS Q7_ICON_SIZES)
  if(EXISTS ${PROJECT_SOURCE_DIR}/res/icons/hicolor/${size}/apps/q7-upgrade.png)
    install(FILES ${PROJECT_SOURCE_DIR}/res/icons/hicolor/${size}/apps/q7-upgrade.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps COMPONENT window)
  endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/res/icons/q7-upgrade.svg)
  install(FILES ${PROJECT_SOURCE_DIR}/res/icons/q7-upgrade.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT window)
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Only our two; anything installed without a component stays out of the packages.
if(TARGET q7-upgrade-cli)
  set(CPACK_COMPONENTS_ALL cli window)
else()
  set(CPACK_COMPONENTS_ALL window)
endif()
set(CPACK_PACKAGE_NAME "q7-upgrade")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A new firmware release with the same tool is a new package too, or apt would not install it.
if(Q7_FIRMWARE_VERSION)
  set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}+fw${Q7_FIRMWARE_VERSION}")
else()
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
endif()
set(CPACK_PACKAGE_VENDOR "q7-upgrade")
set(CPACK_PACKAGE_CONTACT "q7-upgrade maintainers <q7-upgrade@users.noreply.github.com>")
set(CPACK_DEBIAN_PACKAGE_SOURCE "q7-upgrade")

# Each description starts with its own summary line.
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ${Q7_PKG_WINDOW})
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "Firmware upgrade tool for the Q7 gamepad dongle
Upgrades the firmware of the Q7 USB gamepad dongle (1D79:05C1) the moment it is
plugged in, through hidraw, in a window. The udev rule that gives the user at
the seat access to the dongle comes with q7-upgrade-cli.")
set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${Q7_PKG_CLI})
set(CPACK_DEBIAN_CLI_DESCRIPTION "Firmware upgrade tool for the Q7 gamepad dongle - command line
Upgrades the firmware of the Q7 USB gamepad dongle (1D79:05C1) from a terminal
or a script, through hidraw, with no display: lists the dongles present, reads
a dongle's version, runs one upgrade, or upgrades every dongle that arrives at
a station, and shows the recorded runs. Ships a udev rule that gives the user
at the seat access to the dongle's hidraw node.")
# Whoever installs it must know that this build cannot flash a real dongle on its own.
if(Q7_IMAGE_IS_PLACEHOLDER)
  set(q7_placeholder "
This build carries only a placeholder firmware image for testing, not the
vendor's firmware, and writes nothing to a real dongle with it. Give it the
vendor's image at run time with")
  string(APPEND CPACK_DEBIAN_WINDOW_DESCRIPTION "${q7_placeholder} q7-upgrade --image FILE.")
  string(APPEND CPACK_DEBIAN_CLI_DESCRIPTION "${q7_placeholder}
q7-upgrade-cli upgrade --image FILE.")
elseif(Q7_FIRMWARE_VERSION)
  set(q7_release "
It carries the vendor's firmware release ${Q7_FIRMWARE_VERSION} (${Q7_FIRMWARE_SIGNATURE}).")
  string(APPEND CPACK_DEBIAN_WINDOW_DESCRIPTION "${q7_release}")
  string(APPEND CPACK_DEBIAN_CLI_DESCRIPTION "${q7_release}")
endif()

set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# Directories in the package are 0755 whatever the build user's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The library dependencies come from the binaries themselves (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window shows Chinese text; it needs a font that has it.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-wqy-zenhei | fonts-noto-cjk")
if(TARGET q7-upgrade-cli)
  string(PREPEND CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "${Q7_PKG_CLI} (= ${CPACK_DEBIAN_PACKAGE_VERSION}), ")
endif()
# The uaccess tag only takes effect with udev and a seat manager (systemd-logind).
string(TOUPPER ${q7_base_component} q7_base_upper)
set(CPACK_DEBIAN_${q7_base_upper}_PACKAGE_RECOMMENDS "udev, systemd | elogind")
include(CPack)
