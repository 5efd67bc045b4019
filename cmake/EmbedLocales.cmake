# Turns the locale tables into a C++ source: one byte array per language, in the table order. The arrays are
# unsigned: UTF-8 bytes above 0x7f do not fit a signed char without narrowing.
# Run as a script: cmake -DLOCALES=<dir> -DOUT=<file.cpp> -P EmbedLocales.cmake
set(codes hi ne es fr de pt ru zh ja)
set(body "// Generated from the locale tables; do not edit.\n#include <array>\n#include <string_view>\n\nnamespace jorv::app::i18n {\nnamespace {\n")
set(refs "")
foreach(code IN LISTS codes)
  file(READ ${LOCALES}/${code}.json hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char table_${code}[] = {${bytes}0};\n")
  list(APPEND refs "std::string_view(reinterpret_cast<const char*>(table_${code}), ${size})")
endforeach()
list(JOIN refs ",\n    " joined)
string(APPEND body "}  // namespace\n\nextern const std::array<std::string_view, 9> kEmbeddedTables;\nconst std::array<std::string_view, 9> kEmbeddedTables{\n    ${joined}};\n\n}  // namespace jorv::app::i18n\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
