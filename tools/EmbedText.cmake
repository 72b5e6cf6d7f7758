# Turns a text file into a C++ source file with one function returning it:
#   cmake -DINPUT=page.html -DOUTPUT=Page.cc -DFUNCTION=PageHtml -DHEADER=dir/Page.h -P EmbedText.cmake
# The bytes go in as numbers, so no content can end a string literal early.
foreach(var INPUT OUTPUT FUNCTION HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedText.cmake needs -D${var}=...")
  endif()
endforeach()
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(name ${INPUT} NAME)
file(WRITE ${OUTPUT} "// Generated from ${name} by tools/EmbedText.cmake; edit the HTML, not this file.
#include \"${HEADER}\"

namespace {
constexpr unsigned char kText[${size} + 1] = {
    ${bytes}0};
}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kText), ${size}}; }
")
