# Writes OUTPUT: a weak stub answering cudaErrorNotSupported for every function that LIBRARY (the
# real libcudart.so.12) exports. The stand-in's own definitions override the stubs at link time.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_]*" functions "${symbols}")
set(text "// Generated from ${LIBRARY}: every other runtime function answers cudaErrorNotSupported.\n")
foreach(line IN LISTS functions)
  string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${line}")
  string(APPEND text "extern \"C\" __attribute__((weak, visibility(\"default\"))) int ${name}() { return 801; }\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
