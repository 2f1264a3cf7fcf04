# dynamic_symbols(<library> <out> [DEMANGLE]): the names of the symbols a
# shared library defines in its dynamic symbol table, one list element each.
function(dynamic_symbols library out)
  cmake_parse_arguments(ARG "DEMANGLE" "" "" ${ARGN})
  set(demangle "")
  if(ARG_DEMANGLE)
    set(demangle "-C")
  endif()
  execute_process(COMMAND ${NM} -D --defined-only ${demangle} ${library}
    OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  # Each line is "<address> <kind> <name>"; names may hold ";" and spaces.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] ([^\n]*)\n" "\\1;" names "${listing}")
  string(REGEX REPLACE ";$" "" names "${names}")
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
