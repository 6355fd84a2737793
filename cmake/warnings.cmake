# Warnings as errors for our own targets; GoogleTest is built without them.
function(holbrix_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Werror -Wshadow
      -Wno-unknown-pragmas>)
endfunction()
