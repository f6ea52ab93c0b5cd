# Fails when the shipped library exports a symbol of the internal namespace.
# Usage: cmake -DLIBRARY=path/to/libsrvclient.so -P check_exports.cmake
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D -C --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
# A symbol is internal when the namespace is in its name, not only in its parameters.
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^(\n]*Srv::Cli::Detail::[^\n]*" internal "${symbols}")
if(internal)
  list(JOIN internal "\n" listed)
  message(FATAL_ERROR "internal symbols exported by ${LIBRARY}:\n${listed}")
endif()
string(REGEX MATCHALL "[^\n]*Srv::Cli::[^\n]*" public "${symbols}")
if(NOT public)
  message(FATAL_ERROR "${LIBRARY} exports no symbol of Srv::Cli")
endif()
