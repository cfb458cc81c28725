# Writes OUT, a C++ source holding the bytes of IN as the array SYM and its length as SYM_size.
# Run as: cmake -DIN=<file> -DOUT=<file.cpp> -DSYM=<identifier> -P embed_asset.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 32 bytes so the file stays readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${IN}; edit that file instead.\n"
  "#include <cstddef>\n"
  "extern \"C\" {\n"
  "extern const unsigned char ${SYM}[] = {\n${bytes}\n0x00};\n"
  "extern const std::size_t ${SYM}_size = ${size};\n"
  "}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
