# Shared build rules of the project's components.

# Every path a compile step writes into its object (__FILE__, std::source_location, the sanitizers'
# source locations, the file names of the debug information) is relative, never this checkout's
# absolute path: ccache hands one checkout's objects to another, where an absolute path would send
# the reader of a failure into the first checkout, which may hold other code or be gone. The launcher
# (cmake/relative-paths.sh) gives the compiler the paths below the root relative to the build folder
# (../../libs/store/src/records.cpp), as the sanitizers' checks keep them whatever the maps say; the
# maps then take that way up off them, so that __FILE__ and the debug information name files from
# the root (libs/store/src/records.cpp, build/asan/... for the build folder's own). Readers of the
# debug information (gdb, addr2line, the sanitizers' symboliser) take a relative name from the
# compilation folder, the build folder Ninja compiles in, so that folder is written as ".". GCC takes
# the last map that matches and clang the longest, so the broader map comes first. Messages name
# files to open from the root of the checkout that failed; gdb started there finds the sources
# (started elsewhere, `directory <checkout>` tells it where they are); the sanitizers' own lines
# (UndefinedBehaviorSanitizer's "runtime error", AddressSanitizer's globals) name them from the build
# folder (../../libs/...).
cmake_path(RELATIVE_PATH CMAKE_BINARY_DIR BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE QUORVANE_BUILD_FROM_ROOT)
cmake_path(RELATIVE_PATH PROJECT_SOURCE_DIR BASE_DIRECTORY ${CMAKE_BINARY_DIR} OUTPUT_VARIABLE QUORVANE_ROOT_FROM_BUILD)
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${QUORVANE_ROOT_FROM_BUILD}/=
                    -fdebug-prefix-map=${CMAKE_BINARY_DIR}=.
                    -fdebug-prefix-map=${CMAKE_BINARY_DIR}/=${QUORVANE_BUILD_FROM_ROOT}/)
set(CMAKE_CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/relative-paths.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}
    ${QUORVANE_ROOT_FROM_BUILD})

# ccache, set up so that a second checkout of the same commit (CI's clean clone beside the working
# copy) hits what the first one compiled: paths under the project root are hashed relative to the
# build directory and the working directory stays out of the hash. ccache hashes a prefix map by the
# option's name alone, without its paths, so changing what a map writes needs a change of the
# options as well, or the cache hands back objects with the old names. On a miss ccache takes the
# included files from the dependency file the compiler writes anyway (depend mode) instead of running
# the preprocessor first only to hash its output (about a second and a half of each combined file's
# minute under the sanitizers). A cold CI run on two cores took 4.7 core-minutes less (the asan build
# 39.3 minutes instead of 40.9), and a second checkout still hits every file. The compiler's own
# errors and warnings name the relative paths it was given, from the build folder; ccache writes them
# out as absolute paths of the checkout that builds (CCACHE_ABSSTDERR), which open from anywhere.
find_program(QUORVANE_CCACHE ccache)
if(QUORVANE_CCACHE)
  list(APPEND CMAKE_CXX_COMPILER_LAUNCHER
       ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
       CCACHE_ABSSTDERR=1 CCACHE_MAXSIZE=25G ${QUORVANE_CCACHE})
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

# Options of every compile step and of no link step, for compiler options that the driver would report
# as unused when it links (clang's -mllvm).
set(QUORVANE_COMPILE_OPTIONS "" CACHE STRING "Compile options of every source, not given to link steps")
add_compile_options(${QUORVANE_COMPILE_OPTIONS})

# Options for the code of tests and benchmarks only, after the build's own. The sanitizer builds compile
# everything at -Og, which inlines what -O0 leaves as calls but skips the passes that make -O1 slow to
# compile: the core's largest combined file takes 96 s of CPU at -O1 and 68 s at -Og, a combined file of
# the scripted servers 90 and 61 s, while the asan suites take 3 % longer in all (4,240 against 4,378 s;
# the cloud migration suites 10-35 % longer, the suites that wait on servers no longer). Not -O0 for
# tests: test code instantiates the same templates as the components (strings, containers, JSON values),
# the linker keeps the first copy of each it sees, which is the test's, and the components then run it;
# at -O0 such a copy calls even a string's length accessor (a migration suite took 178 s of CPU against
# 104 at -Og). Test code goes without debug information: its own code is set-up and assertions, whose
# failures name their lines anyway.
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
  add_library(quorvane_${name} STATIC)
  quorvane_unity_sources(quorvane_${name} sources COMPONENT ${arg_SOURCES})
  target_sources(quorvane_${name} PRIVATE ${sources})
  add_library(quorvane::${name} ALIAS quorvane_${name})
  target_include_directories(quorvane_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(quorvane_${name} PUBLIC ${arg_DEPS} PRIVATE quorvane_warnings ${arg_PRIVATE_DEPS})
endfunction()

# quorvane_peer(<name> SCRIPT <file>)
# A real server that tests talk to on loopback. The CTest fixture peer-<name> runs
# `<script> start <state-dir>` before the first test that needs it and `<script> stop <state-dir>`
# after the last. The script chooses free ports itself and writes into the state directory whatever
# its tests need to reach the server (ports, CA files, passwords); tests find that directory in the
# environment variable QUORVANE_PEER_<NAME> (upper case, '-' as '_'): <build>/peers/<name>, which may be
# a link to a folder outside the build where the daemons' own users cannot reach the build
# (peer_init in tests/peers/peer_lib.sh). A peer that cannot run for the user running the tests
# (Postfix without root) ends its start with 77, skipped, after leaving its reason in the state
# directory, where the tests reading it find it and skip too (peer_needs_root in peer_lib.sh). Every
# peer is registered in tests/peers/CMakeLists.txt, which is read before the components.
function(quorvane_peer name)
  cmake_parse_arguments(arg "" "SCRIPT" "" ${ARGN})
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  set(state ${CMAKE_BINARY_DIR}/peers/${name})
  add_test(NAME peer-${name}-start COMMAND ${arg_SCRIPT} start ${state})
  add_test(NAME peer-${name}-stop COMMAND ${arg_SCRIPT} stop ${state})
  set_tests_properties(peer-${name}-start PROPERTIES FIXTURES_SETUP peer-${name} LABELS peer SKIP_RETURN_CODE 77)
  set_tests_properties(peer-${name}-stop PROPERTIES FIXTURES_CLEANUP peer-${name} LABELS peer)
  set_property(GLOBAL PROPERTY quorvane_peer_state_${name} ${state})
  set_property(GLOBAL APPEND PROPERTY quorvane_peer_scripts ${arg_SCRIPT})
endfunction()

# Combined sources. Each source file spends much of its compile time parsing the same asio, GoogleTest
# and standard headers and instantiating the same templates; compiling a target as a few files that each
# include several of its sources does that once per combined file (about half the time under the
# sanitizers). The sanitizer presets turn it on, for test executables and for the components' libraries
# apart, and the fuzz preset for the components' libraries and the product sources its targets take
# out of them; the other builds compile file by file. Source files of one target therefore must not define
# the same name at file scope, not even in an anonymous namespace (a same-named helper of another
# signature would silently join the overload set), nor bring in a using-directive at namespace scope
# that the next file could trip over.
# Test sources are compiled without optimisation, so parsing and instantiating the shared headers is
# most of their time: 25 to a file instead of 10 took the store's tests from 371 to 256 s of CPU, with
# about the memory of one component's combined file (1.9 GB). Component files are optimised,
# where larger files save less (a tenth) and cost much more memory, so they stay at 8.
option(QUORVANE_TEST_UNITY "Compile each test executable's sources as a few combined files" OFF)
set(QUORVANE_TEST_UNITY_SIZE 25 CACHE STRING "Most test sources in one combined file")
option(QUORVANE_COMPONENT_UNITY "Compile each component library's sources as a few combined files" OFF)
set(QUORVANE_COMPONENT_UNITY_SIZE 8 CACHE STRING "Most component sources in one combined file")
foreach(kind TEST COMPONENT)
  if(QUORVANE_${kind}_UNITY AND NOT QUORVANE_${kind}_UNITY_SIZE MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "QUORVANE_${kind}_UNITY_SIZE must be a positive number, not '${QUORVANE_${kind}_UNITY_SIZE}'")
  endif()
endforeach()

# quorvane_unity_sources(<target> <out-var> TEST|COMPONENT <sources>...)
# Sets <out-var> to <sources>, where QUORVANE_<kind>_UNITY is on with the .cpp files among them replaced
# by combined files in the current binary folder, at most QUORVANE_<kind>_UNITY_SIZE sources each,
# spread evenly. Generated sources and sources with compile settings of their own stay apart. CMake's
# own unity build is not used: its files include the sources by absolute path, which puts this
# checkout's folder into __FILE__ and the preprocessed text, so a second checkout of the same commit
# would miss every ccache entry.
# These files include the sources by their path from the project root, which the target searches for
# quoted includes (-iquote, after the including file's own folder), and are rewritten only when their
# text changes, so the same commit in another folder gives the same files and the same compile
# commands. A path from the combined file's folder would work as well, but the compiler keeps it as
# written: every message and debug name of an included source would read
# build/asan/libs/store/quorvane_store_unity/../../../../libs/store/src/records.cpp.
function(quorvane_unity_sources target out kind)
  if(NOT QUORVANE_${kind}_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(size ${QUORVANE_${kind}_UNITY_SIZE})
  set(cpp "")
  set(others "")
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE absolute)
    set(own_settings "")
    foreach(property GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${absolute} ${property})
      if(value)
        set(own_settings ${property})
      endif()
    endforeach()
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${absolute} generated)
    if(absolute MATCHES "\\.cpp$" AND NOT own_settings AND NOT generated)
      list(APPEND cpp ${absolute})
    else()
      list(APPEND others ${source})
    endif()
  endforeach()
  list(LENGTH cpp count)
  if(count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # As few combined files as the size allows, the sources spread evenly over them.
  if(kind STREQUAL "TEST")
    set(heading "Generated by quorvane_tests(): several test sources compiled as one.")
  elseif(target MATCHES "^fuzz_")
    set(heading "Generated by the fuzz build: several product sources compiled as one.")
  else()
    set(heading "Generated by quorvane_component(): several sources compiled as one.")
  endif()
  math(EXPR files "(${count} + ${size} - 1) / ${size}")
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(combined "")
  set(index 0)
  foreach(file RANGE 1 ${files})
    # Sources left over divided by the files left over, rounded up.
    math(EXPR remaining_files "${files} - ${file} + 1")
    math(EXPR take "(${count} - ${index} + ${remaining_files} - 1) / ${remaining_files}")
    set(text "// ${heading}\n")
    foreach(n RANGE 1 ${take})
      list(GET cpp ${index} source)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      string(APPEND text "#include \"${relative}\"\n")
      math(EXPR index "${index} + 1")
    endforeach()
    set(path ${folder}/unity_${file}.cpp)
    set(existing "")
    if(EXISTS ${path})
      file(READ ${path} existing)
    endif()
    if(NOT existing STREQUAL text)
      file(WRITE ${path} "${text}")
    endif()
    list(APPEND combined ${path})
  endforeach()
  # Combined files of an earlier configuration with more sources would otherwise stay behind.
  file(GLOB stale ${folder}/unity_*.cpp)
  list(REMOVE_ITEM stale ${combined})
  if(stale)
    file(REMOVE ${stale})
  endif()
  # In a combined file every source is an included file, so GCC takes the coroutine frames and lambdas
  # a source builds from its own anonymous-namespace types for a header's and warns that other files
  # could not share them. Only the combined file ever sees them.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  target_compile_options(${target} PRIVATE -iquote${PROJECT_SOURCE_DIR})
  set(${out} ${combined} ${others} PARENT_SCOPE)
endfunction()

# quorvane_tests(<name> SOURCES ... [COMPONENT <component>] [DEPS ...] [LABELS ...] [PEERS ...])
# One GoogleTest executable quorvane_<name>_tests; every test suite becomes a CTest test. PEERS
# names quorvane_peer fixtures every case of the executable needs; keep peer tests in their own
# executable (quorvane_tests(<name>_peer ...)) so the unit tests run without servers. The executable
# links quorvane::<name> (with a trailing _peer removed), or quorvane::<component> when COMPONENT is
# given: for a further executable of a component, such as one labelled tsan in a folder of its own.
# COST, about the seconds the executable's longest suite takes in a whole run of the test command (beside
# the other suites and the builds), makes CTest start its suites among the first, instead of leaving
# them for the end; CTest prefers it to the times it recorded in an earlier run, so it is in the same
# seconds. TIMEOUT, in seconds, replaces the preset's time limit for each of its suites, for the few that
# need more. A limit is there to end a suite that hangs, not one that a busy machine slows down: a suite
# that keeps a core busy takes two to three times as long in a whole run as alone, and five to six times
# as long when two test commands share the machine (a load of 40 to 50 on 8 cores), so a limit stays at
# about five times the suite's COST.
# RESOURCE_LOCK names what its suites must not share with any other test holding the same name (a
# server account whose contents they change or list whole): CTest runs them one at a time.
function(quorvane_tests name)
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "COMPONENT;COST;TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS;PEERS" ${ARGN})
  add_executable(quorvane_${name}_tests)
  quorvane_unity_sources(quorvane_${name}_tests sources TEST ${arg_SOURCES})
  target_sources(quorvane_${name}_tests PRIVATE ${sources})
  if(arg_COMPONENT)
    set(component ${arg_COMPONENT})
  else()
    string(REGEX REPLACE "_peer$" "" component ${name})
  endif()
  target_link_libraries(quorvane_${name}_tests PRIVATE quorvane::${component} ${arg_DEPS} GTest::gtest GTest::gmock quorvane_gtest_main quorvane_warnings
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
  quorvane_test_suites(quorvane_${name}_tests)
  # A CTest include file read after the suites' list sets the peers, the cost and the lock on every suite.
  set(properties "")
  if(fixtures)
    string(APPEND properties " FIXTURES_REQUIRED [==[${fixtures}]==] ENVIRONMENT [==[${environment}]==]")
  endif()
  if(arg_COST)
    string(APPEND properties " COST ${arg_COST}")
  endif()
  if(arg_TIMEOUT)
    string(APPEND properties " TIMEOUT ${arg_TIMEOUT}")
  endif()
  if(arg_RESOURCE_LOCK)
    string(APPEND properties " RESOURCE_LOCK ${arg_RESOURCE_LOCK}")
  endif()
  if(properties)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/quorvane_${name}_tests_properties.cmake)
    file(WRITE ${script} "set_tests_properties(\${quorvane_${name}_tests_TESTS} PROPERTIES${properties})\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
  # Labels go on the folder, which gives them to every suite.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${name} ${arg_LABELS})
  # The ThreadSanitizer build compiles only the executables labelled tsan (target tsan_all).
  if(tsan IN_LIST arg_LABELS)
    if(NOT TARGET tsan_all)
      add_custom_target(tsan_all)
    endif()
    add_dependencies(tsan_all quorvane_${name}_tests)
  endif()
endfunction()

# quorvane_test_suites(<target>)
# Registers every GoogleTest suite of the test executable <target> as one CTest test "<Suite>.*", listed
# when ctest starts (cmake/QuorvaneSuites.cmake); <target>_TESTS names them for include files added
# after this one.
function(quorvane_test_suites target)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
       "include([==[${PROJECT_SOURCE_DIR}/cmake/QuorvaneSuites.cmake]==])
quorvane_register_suites(${target} [==[$<TARGET_FILE:${target}>]==]
                         [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# quorvane_test_path(<target> <macro> <path>)
# Gives the test or benchmark executable <target> the path of a file of the checkout or of the build (a
# generator expression such as $<TARGET_FILE:...> is fine) as the macro <macro>: a string literal
# relative to the executable's own folder, which the code turns into an absolute path with
# quorvane::testing::beside_executable() (tests/support/include/quorvane/testing/build_path.hpp). An
# absolute path in a compile definition differs between two checkouts of one commit, so ccache would
# miss every file of the target there (a whole combined file of tests at once); the relative path is
# the same wherever the checkout lies, as long as the build folder keeps its place inside it.
function(quorvane_test_path target macro path)
  target_compile_definitions(${target} PRIVATE ${macro}="$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>")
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
# all those components link, without compiling or linking any of their code. The sources are combined
# as a component's are (QUORVANE_COMPONENT_UNITY), so they too must not clash at file scope.
function(quorvane_fuzz_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  list(TRANSFORM arg_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  add_library(fuzz_lib_${name} STATIC)
  quorvane_unity_sources(fuzz_lib_${name} sources COMPONENT ${arg_SOURCES})
  target_sources(fuzz_lib_${name} PRIVATE ${sources})
  foreach(component IN LISTS arg_HEADERS)
    target_include_directories(fuzz_lib_${name}
      PUBLIC $<TARGET_PROPERTY:quorvane_${component},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_link_libraries(fuzz_lib_${name} PUBLIC ${arg_DEPS} PRIVATE quorvane_warnings ${arg_PRIVATE_DEPS})
endfunction()

# quorvane_fuzz_target(<name> SOURCE <file> [PRODUCT_SOURCES ...] DEPS ... CORPUS <dir> [SMOKE_RUNS <n>])
# A libFuzzer target fuzz_<name>; the CTest test fuzz-smoke-<name> runs it over every input of its
# committed corpus CORPUS, then on SMOKE_RUNS inputs more (default 200,000) from a fixed seed
# (fuzz/smoke-run.sh), so that every CI run exercises it and the same commit gets the same verdict
# everywhere. A slower target takes a smaller SMOKE_RUNS, so that no smoke run takes much over twenty
# seconds on a 15-core machine running them all, and their step of the test command no longer than
# it took when each ran for thirty seconds. PRODUCT_SOURCES (paths under the project root) are
# sources of components that only this target runs, compiled into it and combined as a fuzz library's
# are; the target's own source stays apart from them.
function(quorvane_fuzz_target name)
  cmake_parse_arguments(arg "" "SOURCE;CORPUS;SMOKE_RUNS" "DEPS;PRODUCT_SOURCES" ${ARGN})
  if(NOT arg_CORPUS)
    message(FATAL_ERROR "quorvane_fuzz_target(${name}): CORPUS names the committed corpus of its smoke run")
  endif()
  if(NOT DEFINED arg_SMOKE_RUNS)
    set(arg_SMOKE_RUNS 200000)
  endif()
  list(TRANSFORM arg_PRODUCT_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  add_executable(fuzz_${name} ${arg_SOURCE})
  quorvane_unity_sources(fuzz_${name} product_sources COMPONENT ${arg_PRODUCT_SOURCES})
  target_sources(fuzz_${name} PRIVATE ${product_sources})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${arg_DEPS} quorvane_warnings)
  # The script reads the corpus folder when the test runs, so a new committed input needs no configure.
  add_test(NAME fuzz-smoke-${name}
           COMMAND ${PROJECT_SOURCE_DIR}/fuzz/smoke-run.sh $<TARGET_FILE:fuzz_${name}> ${arg_CORPUS} ${arg_SMOKE_RUNS})
  # The limit ends a hang within five minutes (libFuzzer ends an input that takes over a minute
  # sooner), and lets a run that a busy machine makes ten times as slow pass.
  set_tests_properties(fuzz-smoke-${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  # The fuzz build compiles only the targets and what they link: clang cannot build every
  # component with the toolchain flags the fuzz preset needs.
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all fuzz_${name})
endfunction()
