# The built program must carry the mesh module (its storage and its allocation routine) even
# though no phase of a run references it. Run with -DNM=<nm> -DBINARY=<surfgen>.
execute_process(COMMAND ${NM} -C ${BINARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${BINARY}")
endif()
foreach(pattern " [BbDd] surfgen::def_malha\n" " [Tt] surfgen::alloc_malha\\(")
  if(NOT symbols MATCHES "${pattern}")
    message(FATAL_ERROR "${BINARY} lacks a symbol matching '${pattern}'")
  endif()
endforeach()
