# Strict warnings, set on each of our own targets (not on third-party code).
function(dictation_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Werror)
endfunction()
