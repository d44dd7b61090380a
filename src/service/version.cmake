# Writes OUT, the definitions of service/version.hpp, from VERSION and `git describe` of
# SOURCE_DIR. Run at every build; the file is rewritten only when its text changes, so an
# unchanged tree recompiles nothing.
set(describe "unknown")
if(GIT_EXECUTABLE)
  # No optional locks: a build must never take the index lock of a tree others commit in.
  execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks describe --always --dirty --tags
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT out STREQUAL "")
    set(describe "${out}")
  endif()
endif()
set(text "#include \"service/version.hpp\"\n\nnamespace service {\nconst std::string_view kVersion = \"${VERSION}\";\nconst std::string_view kGitDescription = \"${describe}\";\n}  // namespace service\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
