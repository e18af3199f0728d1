# Writes the common English words that the custom-word matcher leaves alone into a C++ source:
# cmake -DINPUTS=a,b -DOUTPUT=... -P
# Only all-lower-case entries of at least five letters are kept: capitalised entries are names,
# which custom words exist to correct, and shorter words never reach the fuzzy passes.
string(REPLACE "," ";" INPUTS "${INPUTS}")
set(words "")
foreach(input IN LISTS INPUTS)
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "word list ${input} is missing: run scripts/install.sh")
  endif()
  file(STRINGS "${input}" lines ENCODING UTF-8 REGEX "^[a-z]+$" LENGTH_MINIMUM 5)
  list(APPEND words ${lines})
endforeach()
list(REMOVE_DUPLICATES words)
list(SORT words)
list(LENGTH words count)
list(JOIN words "\n" text)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the system word lists; do not edit.\n"
  "#include <cstddef>\n"
  "namespace corvale::resources {\n"
  "extern const char english_words[];\n"
  "extern const std::size_t english_words_count;\n"
  "const char english_words[] = R\"WORDS(${text}\n)WORDS\";\n"
  "const std::size_t english_words_count = ${count};\n"
  "}  // namespace corvale::resources\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
