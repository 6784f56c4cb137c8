# What the Windows build adds to the targets defined under src/ and tests/: the updater is a
# GUI-subsystem program with the icon group and a version resource, linked statically; the
# Windows tests run under Wine. Runs at the end of the top-level directory, when every target exists.

if(NOT WIN32)
  return()
endif()

if(TARGET velmora_platform)
  # SHGetKnownFolderPath and CoTaskMemFree, CommandLineToArgvW, FOLDERID_RoamingAppData; the
  # user's proxy settings (WinHttpGetIEProxyConfigForCurrentUser, WinHttpGetProxyForUrl).
  target_link_libraries(velmora_platform PUBLIC shell32 ole32 uuid winhttp)
endif()

if(TARGET velmora-updater)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in ${PROJECT_BINARY_DIR}/velmora-version.rc
                 @ONLY)
  target_sources(velmora-updater PRIVATE ${PROJECT_SOURCE_DIR}/assets/velmora.rc
                                         ${PROJECT_BINARY_DIR}/velmora-version.rc)
  # The icon file is named relative to assets/.
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/assets/velmora.rc TARGET_DIRECTORY velmora-updater
               APPEND PROPERTY COMPILE_OPTIONS -I${PROJECT_SOURCE_DIR}/assets)
  # No console window of its own; `main` stays the entry point.
  target_link_options(velmora-updater PRIVATE -mwindows)
endif()
