# SPDX-License-Identifier: MIT
# q7pq: PostgreSQL's client library, for the factory's shared history.
# Linux links Debian's libpq; Windows has none to share, so scripts/build-windows
# builds a static one with its OpenSSL from Debian's sources into Q7_LIBPQ_ROOT.
add_library(q7pq INTERFACE)
if(WIN32)
  set(Q7_LIBPQ_ROOT "" CACHE PATH "The static libpq and OpenSSL built by scripts/build-libpq-windows")
  if(NOT EXISTS "${Q7_LIBPQ_ROOT}/lib/libpq.a")
    message(FATAL_ERROR "Q7_LIBPQ_ROOT (${Q7_LIBPQ_ROOT}) holds no lib/libpq.a: run scripts/build-windows")
  endif()
  target_include_directories(q7pq SYSTEM INTERFACE "${Q7_LIBPQ_ROOT}/include")
  # Winsock for both; libpq's SSPI (secur32) and home folder (shell32). OpenSSL,
  # built without engines, needs only advapi32 and user32, which are linked by default.
  target_link_libraries(q7pq INTERFACE "${Q7_LIBPQ_ROOT}/lib/libpq.a" "${Q7_LIBPQ_ROOT}/lib/libssl.a"
                                       "${Q7_LIBPQ_ROOT}/lib/libcrypto.a" secur32 ws2_32 shell32)
else()
  pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
  target_link_libraries(q7pq INTERFACE PkgConfig::LIBPQ)
endif()
