# Installation layout and the Debian package.
#   cmake --install build --prefix /usr        (udev only reads <prefix>/lib/udev/rules.d for /usr)
#   cd build && cpack -G DEB
include(GNUInstallDirs)

set(Q7_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed, relative to the prefix unless absolute")

if(TARGET q7-upgrade)
  install(TARGETS q7-upgrade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/res/70-q7-dongle.rules DESTINATION ${Q7_UDEV_RULES_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/res/q7-upgrade.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/res/io.github.q7upgrade.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Every rendered size that res/icons holds, plus the scalable original.
file(GLOB Q7_ICON_SIZES RELATIVE ${PROJECT_SOURCE_DIR}/res/icons/hicolor ${PROJECT_SOURCE_DIR}/res/icons/hicolor/*)
foreach(size IN LISTS Q7_ICON_SIZES)
  if(EXISTS ${PROJECT_SOURCE_DIR}/res/icons/hicolor/${size}/apps/q7-upgrade.png)
    install(FILES ${PROJECT_SOURCE_DIR}/res/icons/hicolor/${size}/apps/q7-upgrade.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
  endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/res/icons/q7-upgrade.svg)
  install(FILES ${PROJECT_SOURCE_DIR}/res/icons/q7-upgrade.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "q7-upgrade")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "q7-upgrade")
set(CPACK_PACKAGE_CONTACT "q7-upgrade maintainers <q7-upgrade@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware upgrade tool for the Q7 gamepad dongle")
set(CPACK_PACKAGE_DESCRIPTION
    "Upgrades the firmware of the Q7 USB gamepad dongle (1D79:05C1) the moment it is
plugged in, through hidraw. Ships a udev rule that gives the user at the seat
access to the dongle's hidraw node.")
# Whoever installs it must know that this build cannot flash a real dongle on its own.
if(Q7_IMAGE_IS_PLACEHOLDER)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
This build carries only a placeholder firmware image for testing, not the
vendor's firmware, and writes nothing to a real dongle with it. Give it the
vendor's image at run time with q7-upgrade --image FILE.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# Directories in the package are 0755 whatever the build user's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The library dependencies come from the binary itself (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The uaccess tag only takes effect with udev and a seat manager (systemd-logind).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, systemd | elogind")
include(CPack)
