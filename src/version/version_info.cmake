# Writes the build-time version texts; the file is rewritten only when they change, so an
# unchanged tree does not relink.
find_package(Git QUIET)
set(version "dev")
set(commit "unknown")
set(branch "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --long --always --dirty
    WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
foreach(v version commit branch)
  if("${${v}}" STREQUAL "")
    set(${v} "unknown")
  endif()
endforeach()
# The build time is stamped when the version texts change, so that an unchanged tree does not
# recompile on every build.
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
set(content "// Generated at build time.\n#include \"version/version.h\"\nnamespace orvex::version {\nconst char* const kVersion = \"${version}\";\nconst char* const kCommit = \"${commit}\";\nconst char* const kBranch = \"${branch}\";\nconst char* const kBuildTime = \"@BUILD_TIME@\";\n}  // namespace orvex::version\n")
set(old "")
if(EXISTS ${OUT}.key)
  file(READ ${OUT}.key old)
endif()
if(NOT old STREQUAL content OR NOT EXISTS ${OUT})
  file(WRITE ${OUT}.key "${content}")
  string(REPLACE "@BUILD_TIME@" "${built}" final "${content}")
  file(WRITE ${OUT} "${final}")
endif()
