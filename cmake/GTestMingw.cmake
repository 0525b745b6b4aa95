# SPDX-License-Identifier: MIT
# GoogleTest for the Windows cross build: Debian ships it built for Linux only,
# so its sources (/usr/src/googletest, package `googletest`) are built here with
# the cross compiler. The targets carry the names find_package(GTest) gives a
# native build, so a test links the same names on both:
#   GTest::gtest, GTest::gtest_main, GTest::gmock, GTest::gmock_main
# Each is built only when something links it.
if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  return()
endif()
if(TARGET GTest::gtest)
  return()
endif()

set(Q7_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's sources, built for the cross build")
set(q7_gt "${Q7_GOOGLETEST_SOURCE}/googletest")
set(q7_gm "${Q7_GOOGLETEST_SOURCE}/googlemock")
if(NOT EXISTS "${q7_gt}/src/gtest-all.cc" OR NOT EXISTS "${q7_gm}/src/gmock-all.cc")
  message(FATAL_ERROR "No GoogleTest sources in ${Q7_GOOGLETEST_SOURCE}: apt-get install googletest")
endif()
find_package(Threads REQUIRED)

# Upstream's code: its warnings are not ours to fix, and -Werror must not stop on them.
add_library(q7_gtest STATIC EXCLUDE_FROM_ALL "${q7_gt}/src/gtest-all.cc")
target_include_directories(q7_gtest SYSTEM PUBLIC "${q7_gt}/include" PRIVATE "${q7_gt}")
target_link_libraries(q7_gtest PUBLIC Threads::Threads)
target_compile_options(q7_gtest PRIVATE -w)

add_library(q7_gtest_main STATIC EXCLUDE_FROM_ALL "${q7_gt}/src/gtest_main.cc")
target_link_libraries(q7_gtest_main PUBLIC q7_gtest)
target_compile_options(q7_gtest_main PRIVATE -w)

add_library(q7_gmock STATIC EXCLUDE_FROM_ALL "${q7_gm}/src/gmock-all.cc")
target_include_directories(q7_gmock SYSTEM PUBLIC "${q7_gm}/include" PRIVATE "${q7_gm}")
target_link_libraries(q7_gmock PUBLIC q7_gtest)
target_compile_options(q7_gmock PRIVATE -w)

add_library(q7_gmock_main STATIC EXCLUDE_FROM_ALL "${q7_gm}/src/gmock_main.cc")
target_link_libraries(q7_gmock_main PUBLIC q7_gmock)
target_compile_options(q7_gmock_main PRIVATE -w)

add_library(GTest::gtest ALIAS q7_gtest)
add_library(GTest::gtest_main ALIAS q7_gtest_main)
add_library(GTest::gmock ALIAS q7_gmock)
add_library(GTest::gmock_main ALIAS q7_gmock_main)
set(GTest_FOUND TRUE)
