# Shared build rules of the project's components.

# ccache, set up so that a second checkout of the same commit (CI's clean clone beside the working
# copy) hits what the first one compiled: paths under the project root are rewritten relative to the
# build directory, the working directory stays out of the hash, and debug information names sources
# relative to the root instead of by this checkout's absolute path.
find_program(QUORVANE_CCACHE ccache)
if(QUORVANE_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=25G ${QUORVANE_CCACHE})
  add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
endif()

# Warnings apply to our own code only; third-party headers come in as system headers.
add_library(quorvane_warnings INTERFACE)
# GCC 12 warns about members left out of a designated initialiser even when they have default
# member initialisers, which is exactly how our plain records are meant to be built.
target_compile_options(quorvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# GCC 12 at -O2 and above reports impossible overlaps inside std::string's own appends
# (GCC bug 105651) and "maybe uninitialized" members of std::variant alternatives inside
# std::expected / std::unexpected (GCC bug 105593 and relatives); both would fail every optimised
# build of ordinary code. The sanitizer builds still catch real uses of uninitialised memory.
target_compile_options(quorvane_warnings
  INTERFACE $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict;-Wno-maybe-uninitialized>)

# Options for the code of tests and benchmarks only, after the build's own. The sanitizer build compiles
# them without optimisation or debug information (a quarter less time for half its compiling): their own
# code is set-up and assertions, whose failures name their lines anyway, while the components they run
# keep the build's optimisation and line tables.
set(QUORVANE_TEST_CODE_OPTIONS "" CACHE STRING "Compile options of test and benchmark code")
add_library(quorvane_test_code INTERFACE)
target_compile_options(quorvane_test_code INTERFACE ${QUORVANE_TEST_CODE_OPTIONS})

# asio is used standalone, with coroutines; no Boost.
add_library(quorvane_asio INTERFACE)
target_compile_definitions(quorvane_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(quorvane_asio INTERFACE Threads::Threads)

# asio 1.22 decides between aligned_alloc and operator new by whether a libstdc++ header came before its
# own config header, so translation units that include asio first disagree with the others and inline
# functions free memory the wrong way (an ODR violation AddressSanitizer reports as alloc-dealloc
# mismatch). One setting for everything that uses asio keeps them consistent.
target_compile_definitions(quorvane_asio INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)

# Two settings for clang (the fuzz preset's clang 16 with libstdc++):
#  - asio 1.22 enables co_await under clang only when libc++'s <experimental/coroutine> exists; it must be
#    told that libstdc++'s <coroutine> is there;
#  - clang keeps the address of a thread_local across co_await, so a coroutine resumed on another thread
#    returns its frame to the wrong thread's asio recycling cache and corrupts it. Without the keyword asio
#    reaches its per-thread data through a pthread key, whose lookup clang cannot cache.
target_compile_definitions(quorvane_asio
  INTERFACE "$<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1;ASIO_DISABLE_THREAD_KEYWORD_EXTENSION>")

# asio brackets every handler call with std::atomic_thread_fence, which ThreadSanitizer does not model;
# GCC 12 says so with -Wtsan wherever such a handler is inlined into our code. The ordering tsan needs
# comes from the scheduler's mutex, which it does see, so the warning is only noise under the tsan preset.
target_compile_options(quorvane_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)

# GCC 12 with optimisation pairs asio's awaitable-frame operator delete with the global operator new
# where a coroutine frame is inlined into its caller: a false -Wmismatched-new-delete (asio allocates and
# frees frames through its own pair). It is reported at asio's lines, so it is silenced for every user.
target_compile_options(quorvane_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# quorvane_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Declares the static library quorvane_<name> of the current folder, with its public
# headers under include/ and the alias quorvane::<name>.
function(quorvane_component name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quorvane_${name} STATIC ${arg_SOURCES})
  add_library(quorvane::${name} ALIAS quorvane_${name})
  target_include_directories(quorvane_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(quorvane_${name} PUBLIC ${arg_DEPS} PRIVATE quorvane_warnings ${arg_PRIVATE_DEPS})
endfunction()

# quorvane_peer(<name> SCRIPT <file>)
# A real server that tests talk to on loopback. The CTest fixture peer-<name> runs
# `<script> start <state-dir>` before the first test that needs it and `<script> stop <state-dir>`
# after the last. The script chooses free ports itself and writes into the state directory whatever
# its tests need to reach the server (ports, CA files, passwords); tests find that directory in the
# environment variable QUORVANE_PEER_<NAME> (upper case, '-' as '_'). Every peer is registered in
# tests/peers/CMakeLists.txt, which is read before the components.
function(quorvane_peer name)
  cmake_parse_arguments(arg "" "SCRIPT" "" ${ARGN})
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  set(state ${CMAKE_BINARY_DIR}/peers/${name})
  add_test(NAME peer-${name}-start COMMAND ${arg_SCRIPT} start ${state})
  add_test(NAME peer-${name}-stop COMMAND ${arg_SCRIPT} stop ${state})
  set_tests_properties(peer-${name}-start PROPERTIES FIXTURES_SETUP peer-${name} LABELS peer)
  set_tests_properties(peer-${name}-stop PROPERTIES FIXTURES_CLEANUP peer-${name} LABELS peer)
  set_property(GLOBAL PROPERTY quorvane_peer_state_${name} ${state})
endfunction()

# quorvane_tests(<name> SOURCES ... [COMPONENT <component>] [DEPS ...] [LABELS ...] [PEERS ...])
# One GoogleTest executable quorvane_<name>_tests; every test case becomes a CTest test. PEERS
# names quorvane_peer fixtures every case of the executable needs; keep peer tests in their own
# executable (quorvane_tests(<name>_peer ...)) so the unit tests run without servers. The executable
# links quorvane::<name> (with a trailing _peer removed), or quorvane::<component> when COMPONENT is
# given: for a further executable of a component, such as one labelled tsan in a folder of its own.
function(quorvane_tests name)
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "COMPONENT" "SOURCES;DEPS;LABELS;PEERS" ${ARGN})
  add_executable(quorvane_${name}_tests ${arg_SOURCES})
  if(arg_COMPONENT)
    set(component ${arg_COMPONENT})
  else()
    string(REGEX REPLACE "_peer$" "" component ${name})
  endif()
  target_link_libraries(quorvane_${name}_tests PRIVATE quorvane::${component} ${arg_DEPS} GTest::gtest GTest::gmock GTest::gtest_main quorvane_warnings
                        quorvane_test_code)
  # Header-only helpers of the test support (a temporary folder) serve every test executable.
  target_include_directories(quorvane_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
  set(fixtures "")
  set(environment "")
  foreach(peer IN LISTS arg_PEERS)
    get_property(state GLOBAL PROPERTY quorvane_peer_state_${peer})
    if(NOT state)
      message(FATAL_ERROR "quorvane_tests(${name}): peer '${peer}' is not registered with quorvane_peer")
    endif()
    string(TOUPPER ${peer} variable)
    string(REPLACE "-" "_" variable ${variable})
    list(APPEND fixtures peer-${peer})
    list(APPEND environment QUORVANE_PEER_${variable}=${state})
  endforeach()
  gtest_discover_tests(quorvane_${name}_tests DISCOVERY_MODE PRE_TEST)
  if(fixtures)
    # gtest_discover_tests splits list-valued PROPERTIES apart, so two peers would reach no test.
    # A CTest include file read after the discovered list sets them on every case instead.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/quorvane_${name}_tests_peers.cmake)
    file(WRITE ${script}
         "set_tests_properties(\${quorvane_${name}_tests_TESTS} PROPERTIES FIXTURES_REQUIRED [==[${fixtures}]==] ENVIRONMENT [==[${environment}]==])\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
  # Labels go on the folder: gtest_discover_tests cannot pass a list-valued property through.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${name} ${arg_LABELS})
  # The ThreadSanitizer build compiles only the executables labelled tsan (target tsan_all).
  if(tsan IN_LIST arg_LABELS)
    if(NOT TARGET tsan_all)
      add_custom_target(tsan_all)
    endif()
    add_dependencies(tsan_all quorvane_${name}_tests)
  endif()
endfunction()

# True in test builds that run the program's own tests (the front end's, the window's smoke test):
# every test build but ThreadSanitizer's, which runs only the tests labelled tsan.
if(QUORVANE_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(QUORVANE_PROGRAM_TESTS ON)
else()
  set(QUORVANE_PROGRAM_TESTS OFF)
endif()

# quorvane_fuzz_library(<name> SOURCES ... [HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...])
# The static library fuzz_lib_<name>: the product sources (paths under the project root) that fuzz
# targets run, compiled once for all of them. A whole component would bring its transport and all it
# links (TLS, HTTP, DNS, the runtime) into the fuzz build, which its readers never call. HEADERS names
# components (quorvane_<component>) whose public headers these sources include, with the headers of
# all those components link, without compiling or linking any of their code.
function(quorvane_fuzz_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  list(TRANSFORM arg_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  add_library(fuzz_lib_${name} STATIC ${arg_SOURCES})
  foreach(component IN LISTS arg_HEADERS)
    target_include_directories(fuzz_lib_${name}
      PUBLIC $<TARGET_PROPERTY:quorvane_${component},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_link_libraries(fuzz_lib_${name} PUBLIC ${arg_DEPS} PRIVATE quorvane_warnings ${arg_PRIVATE_DEPS})
endfunction()

# quorvane_fuzz_target(<name> SOURCE <file> DEPS ... [CORPUS <dir>])
# A libFuzzer target fuzz_<name>; the CTest test fuzz-smoke-<name> runs it for a short,
# bounded time over its seed corpus so every CI run exercises it.
function(quorvane_fuzz_target name)
  cmake_parse_arguments(arg "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${arg_SOURCE})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${arg_DEPS} quorvane_warnings)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${name})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME fuzz-smoke-${name}
           COMMAND fuzz_${name} -max_total_time=30 -max_len=65536 -rss_limit_mb=2048 ${work} ${arg_CORPUS})
  set_tests_properties(fuzz-smoke-${name} PROPERTIES LABELS fuzz)
  # The fuzz build compiles only the targets and what they link: clang cannot build every
  # component with the toolchain flags the fuzz preset needs.
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all fuzz_${name})
endfunction()
