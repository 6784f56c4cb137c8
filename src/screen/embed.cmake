# Writes a C++ source that defines `velmora::gui::NAME` as a span over the bytes of INPUT.
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=SYMBOL -DHEADER=include/path.h -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed.cmake; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace velmora::gui {\n"
  "namespace {\n"
  "const std::uint8_t data[] = {\n${bytes}\n};\n"
  "}  // namespace\n"
  "const std::span<const std::uint8_t> ${NAME}(data);\n"
  "}  // namespace velmora::gui\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
