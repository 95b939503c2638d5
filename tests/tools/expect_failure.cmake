# cmake -DCOMMAND="prog;args" -DEXPECT=regex -P expect_failure.cmake
# Passes when the command exits non-zero and its error output matches EXPECT.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "expected a failure, got exit code 0\n${out}${err}")
endif()
if(NOT err MATCHES "${EXPECT}")
  message(FATAL_ERROR "error output does not match '${EXPECT}':\n${err}")
endif()
