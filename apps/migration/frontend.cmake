# The front end: a TypeScript + Preact page built by Vite from apps/migration/frontend. The pinned
# packages come from its committed package-lock.json (npm ci); the output folder is what the shell
# embeds, so QUORVANE_FRONTEND_DIST names it and the target quorvane_frontend builds it.
find_program(QUORVANE_NPM npm REQUIRED)
find_program(QUORVANE_NODE node REQUIRED)

set(QUORVANE_FRONTEND_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend)
set(QUORVANE_FRONTEND_DIST ${CMAKE_BINARY_DIR}/apps/migration/frontend-dist)
file(GLOB_RECURSE _quorvane_frontend_sources CONFIGURE_DEPENDS
     ${QUORVANE_FRONTEND_SOURCE_DIR}/src/*)
set(_quorvane_frontend_stamp ${CMAKE_BINARY_DIR}/apps/migration/frontend-dist.stamp)

add_custom_command(
  OUTPUT ${_quorvane_frontend_stamp}
  COMMAND ${QUORVANE_FRONTEND_SOURCE_DIR}/scripts/build.sh ${QUORVANE_FRONTEND_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${_quorvane_frontend_stamp}
  DEPENDS ${_quorvane_frontend_sources}
          ${QUORVANE_FRONTEND_SOURCE_DIR}/index.html
          ${QUORVANE_FRONTEND_SOURCE_DIR}/package.json
          ${QUORVANE_FRONTEND_SOURCE_DIR}/package-lock.json
          ${QUORVANE_FRONTEND_SOURCE_DIR}/tsconfig.json
          ${QUORVANE_FRONTEND_SOURCE_DIR}/vite.config.mts
          ${QUORVANE_FRONTEND_SOURCE_DIR}/scripts/build.sh
  WORKING_DIRECTORY ${QUORVANE_FRONTEND_SOURCE_DIR}
  COMMENT "Building the front end into ${QUORVANE_FRONTEND_DIST}"
  VERBATIM USES_TERMINAL)
add_custom_target(quorvane_frontend ALL DEPENDS ${_quorvane_frontend_stamp})

# The front end's own tests run in the test builds that run the program's tests (debug and
# AddressSanitizer); the page they test is the same in every build.
if(QUORVANE_PROGRAM_TESTS)
  add_test(NAME frontend_logic
           COMMAND ${QUORVANE_FRONTEND_SOURCE_DIR}/node_modules/.bin/vitest run
           WORKING_DIRECTORY ${QUORVANE_FRONTEND_SOURCE_DIR})
  set_tests_properties(frontend_logic PROPERTIES LABELS frontend)

  find_program(QUORVANE_CHROMIUM NAMES chromium PATHS /usr/bin)
  add_test(NAME frontend_screens
           COMMAND ${QUORVANE_NODE} ${QUORVANE_FRONTEND_SOURCE_DIR}/tests/ui/run.mjs
                   --dist ${QUORVANE_FRONTEND_DIST}
                   --artefacts ${CMAKE_BINARY_DIR}/artefacts
                   --chromium ${QUORVANE_CHROMIUM}
           WORKING_DIRECTORY ${QUORVANE_FRONTEND_SOURCE_DIR})
  set_tests_properties(frontend_screens PROPERTIES LABELS frontend COST 60)
endif()
