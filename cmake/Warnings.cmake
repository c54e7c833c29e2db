# Our own targets are built with every warning an error; third-party headers are
# included as system headers so their warnings do not stop the build.
function(vinu_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
