# Writes a C++ source that holds the bytes of one resource file.
# Run as: cmake -DINPUT=file -DOUTPUT=source.cpp -DNAME=name -DTYPE=type -DSYMBOL=id -P this
foreach(_var INPUT OUTPUT NAME TYPE SYMBOL)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "EmbedResource.cmake needs -D${_var}=...")
  endif()
endforeach()

file(SIZE ${INPUT} _size)
if(_size EQUAL 0)
  # A zero-length array is not valid C++; carry one unused byte and report size 0.
  set(_bytes "0x00,")
else()
  file(READ ${INPUT} _bytes HEX)
  # 32 bytes (64 digits) per line, then every digit pair as "0x..,".
  string(REGEX REPLACE "(................................................................)"
         "\\1\n" _bytes "${_bytes}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_bytes}")
endif()

foreach(_var NAME TYPE)
  string(REPLACE "\\" "\\\\" _escaped "${${_var}}")
  string(REPLACE "\"" "\\\"" _escaped "${_escaped}")
  set(_${_var}_literal "\"${_escaped}\"")
endforeach()

get_filename_component(_file_name ${INPUT} NAME)
set(_text "// Generated from ${_file_name} by EmbedResource.cmake; do not edit.
#include \"EmbeddedResource.h\"

namespace tovrel::embedded {
namespace {

alignas(16) const std::uint8_t kBytes[] = {
${_bytes}
};

}  // namespace

extern const EmbeddedResource ${SYMBOL};
const EmbeddedResource ${SYMBOL}{${_NAME_literal}, ${_TYPE_literal}, kBytes, ${_size}};

}  // namespace tovrel::embedded
")

# Write beside the target and rename, so that an interrupted run leaves no half source.
file(WRITE ${OUTPUT}.tmp "${_text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
