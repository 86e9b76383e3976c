# Third-party pieces shared by both platforms.

# nlohmann-json is header-only. For the cross build it must not bring /usr/include
# ahead of the mingw headers, so its folder is mirrored into the build tree.
set(VARNIX_JSON_SRC /usr/include/nlohmann)
if(NOT EXISTS ${VARNIX_JSON_SRC}/json.hpp)
  message(FATAL_ERROR "nlohmann-json not found (run scripts/setup)")
endif()
set(VARNIX_JSON_DIR ${CMAKE_BINARY_DIR}/third_party/include)
file(COPY ${VARNIX_JSON_SRC} DESTINATION ${VARNIX_JSON_DIR})
add_library(varnix_json INTERFACE)
target_include_directories(varnix_json SYSTEM INTERFACE ${VARNIX_JSON_DIR})

# GoogleTest: Debian's build natively; compiled from Debian's sources for Windows.
if(VARNIX_WINDOWS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
  find_package(Threads REQUIRED)
else()
  find_package(GTest REQUIRED)
  find_package(PkgConfig REQUIRED)
  find_package(Threads REQUIRED)
endif()
