# The program alone builds where GoogleTest is missing: configures SOURCE
# into BUILD as if GoogleTest were not installed, checks the one line that
# says the tests are left out, and builds the program.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -DCMAKE_BUILD_TYPE=Release
                        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                RESULT_VARIABLE configured OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring without GoogleTest failed:\n${output}${errors}")
endif()
if(NOT output MATCHES "GoogleTest not found, so the tests are left out")
  message(FATAL_ERROR "no line says why the tests are left out:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target envpage -j 2
                RESULT_VARIABLE built OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT built EQUAL 0 OR NOT EXISTS ${BUILD}/envpage)
  message(FATAL_ERROR "the program did not build without GoogleTest:\n${output}${errors}")
endif()
if(EXISTS ${BUILD}/tests)
  message(FATAL_ERROR "the tests were configured without GoogleTest")
endif()
