# A runnable tree in the build folder, laid out as installed:
#   stage/            the pages of ui/ (index.html at the top)
#   stage/bin/        varnix-shell, and where they are built varnix-media-relay
#                     and the capture stand-in varnix-capture-native
# The shell started from stage/bin/ finds its pages in the folder above its
# own; bin/ beside the pages is where its child programs belong.
# Refreshed on every build; a page removed from ui/ stays in the stage until
# the stage folder is deleted.
set(VARNIX_STAGE_DIR ${PROJECT_BINARY_DIR}/stage)
set(stage_bin ${VARNIX_STAGE_DIR}/bin)

set(stage_commands
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/ui ${VARNIX_STAGE_DIR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage_bin}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:varnix-shell> ${stage_bin})
set(stage_programs varnix-shell)
if(TARGET varnix-media-relay)
  list(APPEND stage_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:varnix-media-relay> ${stage_bin})
  list(APPEND stage_programs varnix-media-relay)
endif()
if(TARGET varnix-capture-native)
  list(APPEND stage_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VARNIX_CAPTURE_NATIVE} ${stage_bin})
  list(APPEND stage_programs varnix-capture-native)
endif()

add_custom_target(varnix-stage ALL ${stage_commands} COMMENT "Staging ${VARNIX_STAGE_DIR}" VERBATIM)
add_dependencies(varnix-stage ${stage_programs})

if(VARNIX_LINUX)
  # The staged shell started from / without --appdir on a private Xvfb, and
  # the staged relay's start.
  add_test(NAME stage_e2e
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/stage/stage_test.py ${VARNIX_STAGE_DIR}
                   ${PROJECT_SOURCE_DIR}/ui)
  set_tests_properties(stage_e2e PROPERTIES LABELS integration TIMEOUT 120)
else()
  # The staged shell under Wine, started from an unrelated folder without --appdir.
  add_test(NAME stage_e2e_windows
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/stage/stage_windows_test.py ${VARNIX_STAGE_DIR}
                   ${PROJECT_SOURCE_DIR}/ui ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(stage_e2e_windows PROPERTIES LABELS "integration;windows" TIMEOUT 300)
endif()
