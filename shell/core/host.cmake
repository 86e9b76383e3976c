# The shell's host: UI queue, windows, web host, IPC bridge, events, process
# entry, and the facades of the subsystems that later parts fill in.
set(shell_dir ${CMAKE_CURRENT_SOURCE_DIR}/..)
set(host_portable
  uiqueue.cpp shell.cpp seams.cpp events.cpp dispatch.cpp ipcbridge.cpp window.cpp
  startup.cpp webhost.cpp app.cpp channels_host.cpp
  ${shell_dir}/games/games.cpp
  ${shell_dir}/overlay/overlay.cpp
  ${shell_dir}/analysis/analysis.cpp
  ${shell_dir}/streaming/lan.cpp
  ${shell_dir}/streaming/streaming.cpp
)
if(VARNIX_WINDOWS)
  set(host_os uiqueue_win.cpp ipcbridge_win.cpp startup_win.cpp window_win.cpp app_win.cpp webhost_win.cpp)
else()
  set(host_os uiqueue_linux.cpp ipcbridge_linux.cpp startup_linux.cpp window_linux.cpp app_linux.cpp
    webhost_linux.cpp)
endif()

add_library(varnix_shell_host STATIC ${host_portable} ${host_os})
# The page channels' table (channels.cmake, included after this file).
target_link_libraries(varnix_shell_host PUBLIC varnix_core varnix_shell_channels)
if(VARNIX_WINDOWS)
  target_link_libraries(varnix_shell_host PUBLIC user32 gdi32 dwmapi shell32 ole32 ws2_32 winmm gdiplus shlwapi)
else()
  pkg_check_modules(VARNIX_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11)
  target_link_libraries(varnix_shell_host PUBLIC PkgConfig::VARNIX_GTK)
endif()

varnix_test(shell_uiqueue_test SOURCES uiqueue_test.cpp LIBS varnix_shell_host TIMEOUT 120)
varnix_test(shell_window_test SOURCES window_test.cpp LIBS varnix_shell_host TIMEOUT 120)
varnix_test(shell_ipcbridge_test SOURCES ipcbridge_test.cpp LIBS varnix_shell_host TIMEOUT 120)
varnix_test(shell_startup_test SOURCES startup_test.cpp LIBS varnix_shell_host TIMEOUT 60)
varnix_test(shell_webhost_rules_test SOURCES webhost_test.cpp LIBS varnix_shell_host)

# The real executable, run by a test.
set(shell_e2e_dir ${shell_dir}/../tests/e2e/shell)
varnix_test(shell_process_e2e_test SOURCES ${shell_e2e_dir}/shell_process_test.cpp
            LIBS varnix_shell_host LABELS integration TIMEOUT 180)
target_compile_definitions(shell_process_e2e_test PRIVATE VARNIX_SHELL_EXE="$<TARGET_FILE:varnix-shell>")
add_dependencies(shell_process_e2e_test varnix-shell)

if(VARNIX_LINUX)
  # The bridge in a real WebKitGTK page (starts its own Xvfb when no display is set).
  varnix_test(shell_webhost_test SOURCES webhost_linux_test.cpp LIBS varnix_shell_host
              LABELS integration TIMEOUT 240)
endif()
if(VARNIX_LINUX)
  # The page's window and settings channels against a real window manager
  # (its own Xvfb and openbox).
  varnix_test(shell_window_channels_test SOURCES window_channels_test.cpp LIBS varnix_shell_host
              LABELS integration TIMEOUT 120)
endif()
if(VARNIX_LINUX)
  varnix_test(shell_display_e2e_test SOURCES ${shell_e2e_dir}/shell_display_test.cpp
              LIBS varnix_shell_host LABELS integration TIMEOUT 120)
  target_compile_definitions(shell_display_e2e_test PRIVATE VARNIX_SHELL_EXE="$<TARGET_FILE:varnix-shell>"
                             VARNIX_UI_DIR="${shell_dir}/../ui")
  add_dependencies(shell_display_e2e_test varnix-shell)
endif()
