# The migration service and the commands: library quorvane_app (no GUI) and its tests.
file(GLOB app_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/app/*.cpp)
file(GLOB app_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)

quorvane_component(app
  SOURCES ${app_sources}
  DEPS quorvane::migration quorvane::core quorvane::providers quorvane::detect quorvane::contracts quorvane::json quorvane::runtime
       quorvane::text quorvane_asio fmt::fmt)

if(app_tests)
  quorvane_tests(app SOURCES ${app_tests} DEPS quorvane::test_support)
endif()

# Server detection through the commands, against dnsmasq, Dovecot and Postfix on loopback.
file(GLOB app_peer_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/peer/*_test.cpp)
if(app_peer_tests)
  quorvane_tests(app_peer SOURCES ${app_peer_tests} DEPS quorvane::test_support PEERS dnsmasq dovecot smtp)
endif()
