# The app executable: the GTK/WebKitGTK window shell around tarnwick_core, with the built interface
# (ui/dist) compiled in as a Brotli-compressed asset table.
pkg_check_modules(TARNWICK_WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(TARNWICK_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(TARNWICK_UI_DIST "${CMAKE_SOURCE_DIR}/ui/dist" CACHE PATH "The built interface to embed (a missing directory embeds a fallback page)")

add_executable(tarnwick_embed_assets tools/embed_assets.cpp)
target_link_libraries(tarnwick_embed_assets PRIVATE PkgConfig::TARNWICK_BROTLI OpenSSL::Crypto)

# Re-checked at every build, so a new interface build (new hashed file names) regenerates the table.
file(GLOB_RECURSE TARNWICK_UI_FILES CONFIGURE_DEPENDS "${TARNWICK_UI_DIST}/*")
set(TARNWICK_ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${TARNWICK_ASSET_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tarnwick_embed_assets ${TARNWICK_UI_DIST} ${TARNWICK_ASSET_TABLE}
  DEPENDS tarnwick_embed_assets ${TARNWICK_UI_FILES}
  COMMENT "Embedding the interface from ${TARNWICK_UI_DIST}"
  VERBATIM)

# The parts of the shell that need no display: configuration, asset table, outbox, permissions,
# navigation rules, single-instance guard. The shell tests link these.
add_library(tarnwick_shell_logic STATIC
  src/webview/app_config.cpp
  src/webview/assets.cpp
  src/webview/compositing.cpp
  src/webview/input_order.cpp
  src/webview/keys_before_press.cpp
  src/webview/navigation_rules.cpp
  src/webview/outbox.cpp
  src/webview/shell_permissions.cpp
  src/webview/single_instance.cpp
  src/webview/trim_schedule.cpp
  ${TARNWICK_ASSET_TABLE})
target_link_libraries(tarnwick_shell_logic PUBLIC tarnwick_core PkgConfig::TARNWICK_BROTLI)

# The window shell, compiled once for both executables below.
add_library(tarnwick_window OBJECT
  src/main.cpp
  src/webview/app_shell.cpp
  src/webview/asset_scheme.cpp
  src/webview/bridge_endpoint.cpp
  src/webview/file_drop.cpp
  src/webview/native_dialogs.cpp
  src/webview/page_memory.cpp
  src/webview/shell_commands.cpp
  src/webview/ui_thread.cpp)
target_link_libraries(tarnwick_window PUBLIC tarnwick_shell_logic tarnwick_core PkgConfig::TARNWICK_WEBVIEW)

# The extension WebKit loads into the page's web process (webview/page_memory.h), in a directory of
# its own beside both executables. That process is not built with the sanitizers, so neither is
# the module.
pkg_check_modules(TARNWICK_WEB_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(tarnwick_page_memory MODULE src/webview/web_process/page_memory_extension.cpp)
target_include_directories(tarnwick_page_memory PRIVATE src)
target_link_libraries(tarnwick_page_memory PRIVATE PkgConfig::TARNWICK_WEB_EXTENSION)
set_target_properties(tarnwick_page_memory PROPERTIES
  COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tarnwick-web-extensions)

# The app `make run` starts: no shell command can change what it trusts, and it has none of the
# commands the end-to-end suite drives the window with.
add_executable(tarnwick src/webview/no_trust_hooks.cpp src/webview/no_automation_commands.cpp)
target_link_libraries(tarnwick PRIVATE tarnwick_window)
add_dependencies(tarnwick tarnwick_page_memory)

# The same app for the end-to-end suite, plus the hooks through which a test names its own update
# server and FTPS CA (webview/trust_hooks.h) and the commands it drives the window with under
# --automation (webview/automation_commands.h). Never installed or run outside the tests.
add_executable(tarnwick-e2e tests/e2e/trust_hooks.cpp tests/e2e/automation_commands.cpp)
target_link_libraries(tarnwick-e2e PRIVATE tarnwick_window)
add_dependencies(tarnwick-e2e tarnwick_page_memory)

if(NOT DEFINED TARNWICK_TESTS OR TARNWICK_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
  add_executable(shell_logic_test tests/e2e/shell_logic_test.cpp)
  target_link_libraries(shell_logic_test PRIVATE tarnwick_shell_logic GTest::gtest GTest::gtest_main)
  gtest_discover_tests(shell_logic_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS shell_logic_test)
  target_compile_definitions(shell_logic_test PRIVATE TARNWICK_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  if(TARNWICK_TEST_OPTIMIZE)
    target_compile_options(shell_logic_test PRIVATE ${TARNWICK_TEST_OPTIMIZE})
  endif()
  # The icon files, the compiled window icon and their drawing agree.
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    add_test(NAME icons_match_their_drawing COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_icons.py --check)
    set_tests_properties(icons_match_their_drawing PROPERTIES LABELS shell_logic_test TIMEOUT 300)
  endif()
endif()
