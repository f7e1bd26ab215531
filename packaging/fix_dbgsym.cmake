# cpack's post-build step: mends the debug symbol package (fix_dbgsym.sh).
execute_process(COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/fix_dbgsym.sh" ${CPACK_PACKAGE_FILES} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fix_dbgsym.sh failed: ${rc}")
endif()
