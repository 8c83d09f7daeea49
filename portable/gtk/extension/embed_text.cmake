# Writes a text file into a C++ header as one string constant, so that the
# file can stay a real file of its own language (read by its own tools) and
# still be built into the program.  Needs nothing but CMake:
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<constant> -P embed_text.cmake
file(READ "${INPUT}" text)
set(delimiter "kivo_embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's end \")${delimiter}\"")
endif()
get_filename_component(source_name "${INPUT}" NAME)
set(header "// Generated from ${source_name} at build time; edit that file instead.\n#pragma once\n\ninline constexpr const char ${NAME}[] = R\"${delimiter}(${text})${delimiter}\";\n")
# Written only when it changed, so that an unchanged file rebuilds nothing.
file(WRITE "${OUTPUT}.new" "${header}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
