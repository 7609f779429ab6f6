# GoogleTest for the Windows cross build, compiled from the sources Debian's
# libgtest-dev ships; its build names the targets GTest::gtest, GTest::gtest_main
# and so on, as find_package(GTest) does.
set(ORVEX_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${ORVEX_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${ORVEX_GOOGLETEST_SOURCE} "
                      "(install libgtest-dev and libgmock-dev)")
endif()
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${ORVEX_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main gmock gmock_main)
  # Warnings of third-party code are not ours to fix.
  target_compile_options(${target} PRIVATE -w)
endforeach()
