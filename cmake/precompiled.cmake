# Precompiled headers for the Linux debug builds: the heavy headers that most files include (Asio's
# coroutine support, GoogleTest, the standard library's larger headers) are parsed once per
# build instead of once per file. One header set for the libraries and one for the tests, each
# compiled once in a target of its own and reused by every target of its kind; the reusing targets
# share the compile flags of the set's target, so GCC takes the header (with -Winvalid-pch and
# -Werror, a header it refused would fail the build). Left out of the Windows build, whose
# <windows.h> must see the macros that platform/win32.h sets before any other header includes it.
option(VELMORA_PRECOMPILED_HEADERS "Precompile the heavy headers (Linux builds)" ON)

set(velmora_source_headers
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <memory> <mutex>
  <optional> <span> <string> <string_view> <system_error> <utility> <variant> <vector>
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/thread_pool.hpp> <asio/use_awaitable.hpp>)

# velmora_precompile(TARGET KIND): TARGET reuses the precompiled headers of KIND (`source` or
# `test`), made on first use.
function(velmora_precompile target kind)
  # Not in optimised builds either: there GCC 12 warns falsely of std::string's copies in code
  # compiled over a precompiled header (warnings that the same file without it does not give),
  # and they are built once, not at every change.
  if(WIN32 OR NOT VELMORA_PRECOMPILED_HEADERS
     OR CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    return()
  endif()
  set(holder velmora_${kind}_pch)
  if(NOT TARGET ${holder})
    set(stub ${PROJECT_BINARY_DIR}/${holder}.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// The target that holds the precompiled headers.\n")
    endif()
    add_library(${holder} OBJECT ${stub})
    target_link_libraries(${holder} PRIVATE Threads::Threads velmora_warnings)
    set(headers ${velmora_source_headers})
    if(kind STREQUAL "test")
      target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h> <fstream> <map> <thread>)
    endif()
    target_precompile_headers(${holder} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# velmora_unity(TARGET): TARGET's files are compiled a few at a time as one file, so the templates
# that they all instantiate (GoogleTest's, Asio's) are compiled once per batch instead of once per
# file. For the test programs, whose files keep their helpers in anonymous namespaces of their own
# names.
option(VELMORA_UNITY_TESTS "Compile each test program's files in batches (unity build)" ON)
function(velmora_unity target)
  if(VELMORA_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
endfunction()
