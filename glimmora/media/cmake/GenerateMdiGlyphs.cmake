# Turns the SVG font of the Material Design Icons package into a C++ table of
# glyph names and code points, so no code point is ever copied by hand.
# Usage: cmake -DSVG=<font.svg> -DOUT=<file.inc> -P GenerateMdiGlyphs.cmake
if(NOT EXISTS "${SVG}")
  message(FATAL_ERROR "Icon font not found: ${SVG} (install fonts-materialdesignicons-webfont)")
endif()
file(READ "${SVG}" content)
# ";" separates CMake list items; the entity terminator must go first.
string(REPLACE ";" "" content "${content}")
string(REGEX MATCHALL "glyph-name=\"[^\"]+\"[ \t\r\n]+unicode=\"&#x[0-9A-Fa-f]+\"" glyphs "${content}")
list(LENGTH glyphs count)
if(count LESS 100)
  message(FATAL_ERROR "Only ${count} glyphs found in ${SVG}; the font file looks wrong")
endif()
set(out "// Generated from ${SVG}; do not edit.\n")
foreach(g IN LISTS glyphs)
  string(REGEX REPLACE "glyph-name=\"([^\"]+)\"[ \t\r\n]+unicode=\"&#x([0-9A-Fa-f]+)\"" "{\"\\1\", 0x\\2}," line "${g}")
  string(APPEND out "${line}\n")
endforeach()
# Rewrite only on change so dependents don't rebuild needlessly.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${out}")
