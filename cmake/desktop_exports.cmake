# Writes the dynamic list of the program: every name the desktop library takes from it (its
# undefined symbols) or shares with it (its vague-linkage definitions: templates' statics, inline
# functions' local statics, whose program copy must win for one singleton to serve both).
# Usage: cmake -DNM=nm -DMODULE=libcorvale_desktop.so -DOUTPUT=desktop_exports.list -P desktop_exports.cmake
execute_process(COMMAND ${NM} -D --format=posix ${MODULE}
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  # "name type [value size]"; versioned references carry @VERSION, which the list does not take.
  if(line MATCHES "^([^ @]+)(@[^ ]*)? ([A-Za-z]) ")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no dynamic symbols read from ${MODULE}")
endif()
list(JOIN names ";\n  " body)
set(text "{\n  ${body};\n};\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
