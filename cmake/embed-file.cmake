# Writes a C++ source that holds a file's bytes as
#   extern const unsigned char NAME[]; extern const size_t NAME_SIZE;
# in namespace pxhost: -DINPUT=file (empty: no bytes) -DOUTPUT=source -DNAME=symbol.
if(INPUT AND EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
else()
  set(size 0)
  set(bytes "0")
endif()
file(WRITE "${OUTPUT}.new" "// Generated from ${INPUT} at build time.\n#include <cstddef>\nnamespace pxhost {\nextern const unsigned char ${NAME}[] = {\n${bytes}\n};\nextern const size_t ${NAME}_SIZE = ${size};\n}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
