# Shell integration: hotkeys, tray, autostart, URL protocol, window state and
# the start probe.
set(integration_portable
  integration.cpp hotkeys.cpp trayicon.cpp autostart.cpp urlprotocol.cpp windowstate.cpp startprobe.cpp)
if(VARNIX_WINDOWS)
  set(integration_os hotkeys_win.cpp trayicon_win.cpp autostart_win.cpp urlprotocol_win.cpp windowstate_win.cpp)
else()
  set(integration_os hotkeys_linux.cpp trayicon_linux.cpp autostart_linux.cpp urlprotocol_linux.cpp
                     windowstate_linux.cpp)
endif()
add_library(varnix_shell_integration STATIC ${integration_portable} ${integration_os})
target_link_libraries(varnix_shell_integration PUBLIC varnix_core)
if(VARNIX_WINDOWS)
  target_link_libraries(varnix_shell_integration PUBLIC user32 shell32 advapi32)
else()
  pkg_check_modules(VARNIX_INTEGRATION_OS REQUIRED IMPORTED_TARGET
    gtk+-3.0 x11 ayatana-appindicator3-0.1 gio-2.0)
  target_link_libraries(varnix_shell_integration PUBLIC PkgConfig::VARNIX_INTEGRATION_OS)
endif()

varnix_test(shell_integration_hotkeys_test SOURCES hotkeys_test.cpp LIBS varnix_shell_integration)
varnix_test(shell_integration_links_test SOURCES links_test.cpp LIBS varnix_shell_integration)
varnix_test(shell_integration_windowstate_test SOURCES windowstate_test.cpp LIBS varnix_shell_integration)
varnix_test(shell_integration_startprobe_test SOURCES startprobe_test.cpp LIBS varnix_shell_integration)
if(VARNIX_LINUX)
  # Real X server (Xvfb), xdotool, openbox, desktop-file-validate, xdg-mime.
  varnix_test(shell_integration_x11_test SOURCES x11_test.cpp LIBS varnix_shell_integration
              LABELS integration TIMEOUT 180)
endif()
varnix_test(shell_integration_tray_test SOURCES trayicon_test.cpp LIBS varnix_shell_integration)
if(VARNIX_LINUX)
  # The URL handler as the desktop (GLib's launcher) starts it.
  varnix_test(e2e_integration_urlhandler_test
              SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/integration/urlhandler_test.cpp
              LIBS varnix_shell_integration LABELS integration TIMEOUT 60)
endif()

# The connection to start-up, the main window and the page (the shell's host).
if(TARGET varnix_shell_host)
  if(VARNIX_WINDOWS)
    set(wiring_os integration_wiring_win.cpp)
  else()
    set(wiring_os integration_wiring_linux.cpp)
  endif()
  add_library(varnix_shell_integration_wiring STATIC integration_wiring.cpp ${wiring_os})
  target_link_libraries(varnix_shell_integration_wiring PUBLIC varnix_shell_integration varnix_shell_host)
  varnix_test(shell_integration_wiring_test SOURCES integration_wiring_test.cpp
              LIBS varnix_shell_integration_wiring)
endif()
if(VARNIX_LINUX)
  varnix_test(e2e_integration_shell_test SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/integration/shell_e2e_test.cpp
              LIBS varnix_core LABELS integration TIMEOUT 180)
  target_compile_definitions(e2e_integration_shell_test PRIVATE VARNIX_SHELL_EXE="$<TARGET_FILE:varnix-shell>")
  add_dependencies(e2e_integration_shell_test varnix-shell)
endif()
