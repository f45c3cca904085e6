# Writes the per-kernel resource usage that ptxas recorded in each cubin of LIBRARY (registers,
# stack, shared and local memory per architecture) to OUTPUT; the artifact tests read it.
execute_process(COMMAND "${CUOBJDUMP}" -res-usage "${LIBRARY}"
                OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cuobjdump -res-usage ${LIBRARY} failed: ${status}")
endif()
