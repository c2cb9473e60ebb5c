# korvana_warnings(target): the project's warning set; errors when KORVANA_WERROR is on.
function(korvana_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
  if(KORVANA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
