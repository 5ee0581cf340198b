# Dumps the module's type library through the loader and compares it with
# the interface definition (windows/checks/typelib_check.py, 64-bit shape).
set(ENV{KVSTG_REGISTRY} ${OUT}/typelib-check-registry)
execute_process(COMMAND ${DUMP} ${MODULE} OUTPUT_FILE ${OUT}/typelib-module.txt RESULT_VARIABLE dumped)
if(NOT dumped EQUAL 0)
  message(FATAL_ERROR "typelib_dump ${MODULE} failed: ${dumped}")
endif()
execute_process(COMMAND ${PYTHON} ${CHECK} --win64 ${OUT}/typelib-module.txt ${IDL} RESULT_VARIABLE checked)
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "the module's type library differs from ${IDL}")
endif()
