# The desktop program: the front end compiled in, the shell glue, the executable and their tests.
#  - quorvane_embed_assets: a build tool that writes the source embedding the front end's build
#    (Brotli-compressed) and the window icon;
#  - quorvane_program: the program's side of the shell (command bridge answers, set-up hook, save
#    dialog, bindings export, command line), without the embedded files, so tests link it alone;
#  - vantrel-daderized-migration: the executable.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)

set(_shell_src ${CMAKE_CURRENT_SOURCE_DIR}/src/shell)

add_executable(quorvane_embed_assets ${_shell_src}/embed_assets.cpp)
target_link_libraries(quorvane_embed_assets PRIVATE quorvane::shell PkgConfig::BROTLI_ENC fmt::fmt quorvane_warnings)

set(_embedded_source ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
set(_window_icon ${CMAKE_CURRENT_SOURCE_DIR}/desktop/icons/128x128.png)
set(_frontend_stamp "")
if(DEFINED _quorvane_frontend_stamp)
  set(_frontend_stamp ${_quorvane_frontend_stamp})
endif()
add_custom_command(
  OUTPUT ${_embedded_source}
  COMMAND quorvane_embed_assets ${QUORVANE_FRONTEND_DIST} ${_window_icon} ${_embedded_source}
  DEPENDS quorvane_embed_assets quorvane_frontend ${_frontend_stamp} ${_window_icon}
  COMMENT "Embedding the front end from ${QUORVANE_FRONTEND_DIST}"
  VERBATIM)

quorvane_component(program
  SOURCES ${_shell_src}/bindings.cpp ${_shell_src}/command_line.cpp ${_shell_src}/context.cpp
          ${_shell_src}/envelope.cpp ${_shell_src}/program.cpp
  DEPS quorvane::app quorvane::shell quorvane::contracts quorvane::core quorvane::json quorvane::runtime
       quorvane_asio fmt::fmt)
target_include_directories(quorvane_program PUBLIC ${_shell_src})

# The entry and the embedded front end, compiled once for each executable of the program below.
# With the undefined-behaviour sanitizer, one copy of the shared-pointer control block without its
# dynamic type check goes first, so that the copy WebKit binds to is that one (see the source): the
# objects of this library come first on the executables' link lines.
set(_program_main_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp ${_embedded_source})
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
  set(_interposition ${CMAKE_CURRENT_SOURCE_DIR}/src/sanitizer_interposition.cpp)
  set_source_files_properties(${_interposition} PROPERTIES COMPILE_OPTIONS -fno-sanitize=vptr)
  list(PREPEND _program_main_sources ${_interposition})
endif()
add_library(quorvane_program_main OBJECT ${_program_main_sources})
target_include_directories(quorvane_program_main PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(quorvane_program_main PRIVATE quorvane::program quorvane_warnings)

# quorvane_program_executable(<target> <settings source>): the program, started with the settings
# that <settings source> defines (program_settings()).
function(quorvane_program_executable target settings_source)
  add_executable(${target} $<TARGET_OBJECTS:quorvane_program_main> ${settings_source})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src)
  target_link_libraries(${target} PRIVATE quorvane::program quorvane_warnings)
endfunction()

quorvane_program_executable(vantrel-daderized-migration ${CMAKE_CURRENT_SOURCE_DIR}/src/program_settings.cpp)

include(GNUInstallDirs)
install(TARGETS vantrel-daderized-migration RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/desktop/vantrel-daderized-migration.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32 64 128 256)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/desktop/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME vantrel-daderized-migration.png)
endforeach()

file(GLOB _program_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell-tests/*_test.cpp)
if(_program_tests)
  quorvane_tests(program SOURCES ${_program_tests})
  if(TARGET quorvane_program_tests)
    quorvane_test_path(quorvane_program_tests QUORVANE_TSC ${PROJECT_SOURCE_DIR}/tools/typescript/node_modules/.bin/tsc)
    quorvane_test_path(quorvane_program_tests QUORVANE_CHECKED_IN_BINDINGS ${CMAKE_CURRENT_SOURCE_DIR}/frontend/src/bindings.ts)
    quorvane_test_path(quorvane_program_tests QUORVANE_PROGRAM $<TARGET_FILE:vantrel-daderized-migration>)
    add_dependencies(quorvane_program_tests vantrel-daderized-migration)
  endif()
endif()

# The end-to-end smoke test drives the real window under Xvfb, in the debug and AddressSanitizer
# builds (CI runs only the latter).
if(QUORVANE_PROGRAM_TESTS)
  # The program as the end-to-end tests of the browser sign-ins start it: the scripted servers'
  # registrations and a clock the test moves forward (tests/e2e/program).
  quorvane_program_executable(vantrel-daderized-migration-e2e
                              ${PROJECT_SOURCE_DIR}/tests/e2e/program/program_settings.cpp)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/e2e ${CMAKE_BINARY_DIR}/tests/e2e)
endif()
