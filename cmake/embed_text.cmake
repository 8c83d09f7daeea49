# Turns a text file into a C++ header that holds it as one string constant, so that a
# script can live in a file of its own (where its linter reads it) and still ship inside
# the program.
#
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<constant> -DNAMESPACE=<namespace> -P embed_text.cmake
#
# The text goes into a raw string literal unchanged; a file that holds the literal's end
# delimiter is refused rather than cut short.
foreach(setting INPUT OUTPUT NAME NAMESPACE)
  if(NOT DEFINED ${setting})
    message(FATAL_ERROR "embed_text.cmake: ${setting} is not set")
  endif()
endforeach()
set(delimiter "ombrel_embed")
file(READ "${INPUT}" text)
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embed_text.cmake: ${INPUT} holds the delimiter \")${delimiter}\"\"")
endif()
set(header "// Generated from ${INPUT}; edit that file, not this one.\n#pragma once\n\n")
string(APPEND header "namespace ${NAMESPACE} {\n\ninline constexpr char ${NAME}[] = R\"${delimiter}(${text})${delimiter}\";\n\n}\n")
# Written only when it changed, so that an unchanged file rebuilds nothing.
file(WRITE "${OUTPUT}.new" "${header}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
