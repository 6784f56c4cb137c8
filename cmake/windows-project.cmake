# Loaded through CMAKE_PROJECT_INCLUDE by the `windows` preset, right after project(): adds the
# Windows tests and, once every target of the project exists, the Windows specifics of the
# targets (velmora-windows.cmake).
enable_language(RC)
# Static libraries only (the platform files put the DLL import libraries first; found through
# pkg-config's -lz they would make zlib1.dll a load-time dependency).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include
               ${CMAKE_SOURCE_DIR}/cmake/velmora-windows.cmake)
# The tests that run under Wine: tests/windows (the Linux test tree is not built for Windows).
option(VELMORA_WINDOWS_TESTS "Build the tests that run under Wine" OFF)
if(VELMORA_WINDOWS_TESTS)
  enable_testing()
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()
