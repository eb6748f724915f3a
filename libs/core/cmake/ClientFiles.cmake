# The sign-in client registrations are build settings, never files of the repository: each is read
# at configure time from a file the builder names and compiled into a generated source in the
# build tree. A setting left empty leaves that value absent, and the sign-in it serves reports
# itself unavailable.

set(QUORVANE_GOOGLE_CLIENT_FILE "" CACHE FILEPATH
    "Google installed-app client file (JSON) built into the program; empty: Google sign-in unavailable")
set(QUORVANE_MICROSOFT_CLIENT_FILE "" CACHE FILEPATH
    "Microsoft client registration (JSON) for read-write access; empty: that sign-in unavailable")
set(QUORVANE_MICROSOFT_MIGRATION_CLIENT_FILE "" CACHE FILEPATH
    "Microsoft client registration (JSON) for read-only migration access; empty: that sign-in unavailable")

# _quorvane_embedded_bytes(<out_var> <path>): a C++ expression of type
# std::optional<std::string_view> holding the file's bytes, or std::nullopt for an empty path.
# The bytes go in as numbers, so any content (quotes, backslashes, NUL, line ends) survives.
function(_quorvane_embedded_bytes out_var path)
  if(path STREQUAL "")
    set(${out_var} "std::nullopt" PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "Client file not found: ${path}")
  endif()
  # Editing the file must re-run the configure step, or the program keeps the old value.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    set(${out_var} "std::string_view()" PARENT_SCOPE)
    return()
  endif()
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out_var}
      "[] { static constexpr unsigned char bytes[${size}] = {${bytes}}; return std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes); }()"
      PARENT_SCOPE)
endfunction()

# quorvane_core_client_files(OUTPUT <file.cpp> NAMESPACE <namespace> FUNCTION <name>
#                            [GOOGLE <path>] [MICROSOFT <path>] [MICROSOFT_MIGRATION <path>])
# Generates <file.cpp> defining `const quorvane::core::ClientFiles& <namespace>::<name>()`.
function(quorvane_core_client_files)
  cmake_parse_arguments(arg "" "OUTPUT;NAMESPACE;FUNCTION;GOOGLE;MICROSOFT;MICROSOFT_MIGRATION" "" ${ARGN})
  _quorvane_embedded_bytes(google "${arg_GOOGLE}")
  _quorvane_embedded_bytes(microsoft "${arg_MICROSOFT}")
  _quorvane_embedded_bytes(microsoft_migration "${arg_MICROSOFT_MIGRATION}")
  set(namespace "${arg_NAMESPACE}")
  set(function_name "${arg_FUNCTION}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/client_files.cpp.in "${arg_OUTPUT}" @ONLY)
endfunction()
