# Writes the medical catalogue into a C++ source as a byte array: cmake -DINPUT=... -DOUTPUT=... -P
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
# 16 bytes a line
string(REGEX REPLACE "(................................)" "\\1\n" content "${content}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from resources/medical_vocabulary.json; do not edit.\n"
  "#include <cstddef>\n"
  "namespace corvale::resources {\n"
  "extern const unsigned char medical_vocabulary_json[];\n"
  "extern const std::size_t medical_vocabulary_json_size;\n"
  "const unsigned char medical_vocabulary_json[] = {\n${bytes}0x00};\n"
  "const std::size_t medical_vocabulary_json_size = ${size};\n"
  "}  // namespace corvale::resources\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
