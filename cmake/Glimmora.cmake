# Project-wide helpers: warnings for our own targets, sanitizers.

if(GLIMMORA_SANITIZE)
  add_compile_options(-fsanitize=${GLIMMORA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${GLIMMORA_SANITIZE})
endif()

# Applied to every target of ours (never to third-party code), so warnings in
# our sources fail the build while system headers stay quiet.
function(glimmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
    -Wno-missing-field-initializers)
  if(GLIMMORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
