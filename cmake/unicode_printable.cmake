# Writes a C++ source with the ranges of printable code points, as Go's
# strconv.IsPrint counts them: letters, marks, numbers, punctuation and
# symbols (general categories L, M, N, P, S) and the ASCII space. Code points
# that UnicodeData.txt does not list are unassigned, so not printable.
# Usage: cmake -DUNICODE_DATA=<dir holding UnicodeData.txt and ReadMe.txt>
#              -DUNICODE_VERSION=<x.y.z> -DOUTPUT=<file.cpp> -P unicode_printable.cmake

# The data must be the version the build names: its ReadMe says which it is.
file(STRINGS "${UNICODE_DATA}/ReadMe.txt" version_line REGEX "for Version [0-9.]+ of the Unicode Standard")
if(NOT version_line MATCHES "for Version ${UNICODE_VERSION} of the Unicode Standard")
  message(FATAL_ERROR "${UNICODE_DATA} holds Unicode data '${version_line}', not version ${UNICODE_VERSION}")
endif()

# Fields: code point; name; general category; ... A large block is listed as
# a pair of lines whose names end in "First>" and "Last>". The fields'
# semicolons become tabs so that each line is one element of a list.
file(READ "${UNICODE_DATA}/UnicodeData.txt" data)
string(REPLACE ";" "\t" data "${data}")
string(REPLACE "\n" ";" entries "${data}")
macro(appendRange)
  math(EXPR first_hex "${range_first}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR last_hex "${range_last}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND ranges "    {${first_hex}, ${last_hex}},\n")
endmacro()

set(ranges "")
set(range_first -1)
set(range_last -2)
set(block_first "")
foreach(entry IN LISTS entries)
  if(entry STREQUAL "")
    continue()
  elseif(NOT entry MATCHES "^([0-9A-F]+)\t([^\t]*)\t([A-Z])[a-z]\t")
    message(FATAL_ERROR "UnicodeData.txt: unexpected line: ${entry}")
  endif()
  math(EXPR code "0x${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(category "${CMAKE_MATCH_3}")
  set(first ${code})
  if(name MATCHES "First>$")
    set(block_first ${code})
    continue()
  elseif(name MATCHES "Last>$")
    set(first ${block_first})
  endif()
  # The ASCII space is the one printable character outside those categories.
  if(NOT category MATCHES "[LMNPS]" AND NOT code EQUAL 32)
    continue()
  endif()
  math(EXPR next "${range_last} + 1")
  if(first EQUAL next)
    set(range_last ${code})
  else()
    if(range_first GREATER_EQUAL 0)
      appendRange()
    endif()
    set(range_first ${first})
    set(range_last ${code})
  endif()
endforeach()
appendRange()

file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${UNICODE_DATA}/UnicodeData.txt (Unicode ${UNICODE_VERSION}); do not edit.\n"
  "#include \"support/unicode_printable.h\"\n\n"
  "namespace support {\n"
  "namespace {\n"
  "constexpr CodePointRange kPrintable[] = {\n${ranges}};\n"
  "}  // namespace\n\n"
  "std::span<const CodePointRange> PrintableRanges() { return kPrintable; }\n\n"
  "std::string_view UnicodeVersion() { return \"${UNICODE_VERSION}\"; }\n\n"
  "}  // namespace support\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
