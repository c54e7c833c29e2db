# Version, commit and build time fixed into every program. The build time honours
# SOURCE_DATE_EPOCH (string(TIMESTAMP) reads it), so reproducible builds stay
# reproducible.
find_package(Git QUIET)
set(VINU_COMMIT "unknown")
if(GIT_FOUND)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE _vinu_commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE _vinu_git_status)
  if(_vinu_git_status EQUAL 0 AND _vinu_commit)
    set(VINU_COMMIT "${_vinu_commit}")
  endif()
endif()
string(TIMESTAMP VINU_BUILT_AT "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_stamp.cpp.in"
               "${CMAKE_BINARY_DIR}/generated/build_stamp.cpp" @ONLY)
