# Our own targets are built with every warning an error; third-party headers are
# included as system headers so their warnings do not stop the build.
function(vinu_warnings target)
  # g++ 12 warns about every member a designated initializer leaves out, even
  # one with a default; option records ({.timeout = 5s}) rely on exactly that.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
endfunction()
