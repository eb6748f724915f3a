# The migration service and the commands: library quorvane_app (no GUI) and its tests.
file(GLOB app_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/app/*.cpp)
file(GLOB app_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)

quorvane_component(app
  SOURCES ${app_sources}
  DEPS quorvane::migration quorvane::core quorvane::contracts quorvane::json quorvane::runtime
       quorvane::text quorvane_asio fmt::fmt)

if(app_tests)
  quorvane_tests(app SOURCES ${app_tests} DEPS quorvane::test_support)
endif()
