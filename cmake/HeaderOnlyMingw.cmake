# SPDX-License-Identifier: MIT
# Debian's header-only CLI11 and nlohmann-json for the Windows cross build.
# find_package looks only under the mingw root there, and /usr/include must
# not reach the cross compiler (glibc's headers live there too), so each
# library's own folder is linked into a folder of its own, under the target
# names find_package gives a native build.
if(NOT CMAKE_CROSSCOMPILING OR TARGET CLI11::CLI11)
  return()
endif()

set(q7_host_headers "${PROJECT_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${q7_host_headers}")
foreach(entry "CLI11::CLI11=CLI/CLI.hpp" "nlohmann_json::nlohmann_json=nlohmann/json.hpp")
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 header)
  cmake_path(GET header PARENT_PATH dir)
  if(NOT EXISTS "/usr/include/${header}")
    message(FATAL_ERROR "No /usr/include/${header} for the cross build: apt-get install libcli11-dev nlohmann-json3-dev")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${q7_host_headers}/${dir}" SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE "${q7_host_headers}")
endforeach()
