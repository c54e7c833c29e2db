# Our own targets are built with every warning an error; third-party headers are
# included as system headers so their warnings do not stop the build.
function(vinu_warnings target)
  # g++ 12 warns about every member a designated initializer leaves out, even
  # one with a default; option records ({.timeout = 5s}) rely on exactly that.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  # g++ 12 at -O3 takes "text" + std::string(...) for an overlapping memcpy of
  # 2^63 bytes (a known false alarm of its -Wrestrict, gone in later
  # releases); it stays a warning there so that such code still builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict)
  endif()
  if(WIN32)
    # Beast and Asio translation units (the reverse proxy above all) exceed the
    # 32,768 sections an ordinary COFF object may hold.
    target_compile_options(${target} PRIVATE -Wa,-mbig-obj)
  endif()
endfunction()
