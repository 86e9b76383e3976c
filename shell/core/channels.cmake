# The page channels: dispatcher table, the shell core's channel handlers, and the
# argument tests of the library, overlay, analysis and input-bridge channels.
set(channels_portable channels.cpp channels_shell.cpp channels_pages.cpp)
if(VARNIX_WINDOWS)
  set(channels_os channels_win.cpp)
else()
  set(channels_os channels_linux.cpp)
endif()
add_library(varnix_shell_channels STATIC ${channels_portable} ${channels_os})
target_link_libraries(varnix_shell_channels PUBLIC varnix_core)
if(VARNIX_WINDOWS)
  target_link_libraries(varnix_shell_channels PUBLIC shell32 ole32 uuid)
else()
  pkg_check_modules(VARNIX_CHANNELS_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 gio-2.0)
  target_link_libraries(varnix_shell_channels PUBLIC PkgConfig::VARNIX_CHANNELS_GTK)
endif()

varnix_test(core_channels_test SOURCES channels_test.cpp LIBS varnix_shell_channels TIMEOUT 120)
