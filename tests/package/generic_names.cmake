# Installs the gateway of the build BINARY into a prefix under WORK, builds
# generic_names/ against it with find_package, runs the page as a CGI
# program and checks its page: it links, and its globals are its own.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${output}${errors}")
  endif()
endmacro()
run(${CMAKE_COMMAND} --install ${BINARY} --component gateway --prefix ${prefix} --config ${CONFIG})
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/generic_names -B ${WORK}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK}/build)
# Its output to a file and read as bytes: execute_process would make each
# CRLF a LF.
run(${CMAKE_COMMAND} -E env REQUEST_METHOD=GET SCRIPT_NAME=/generic ${WORK}/build/generic_names
    OUTPUT_FILE ${WORK}/page)
file(READ ${WORK}/page output HEX)
set(want "Status: 200 OK\r\nContent-type: text/html\r\n\r\n<HTML><HEAD><TITLE>Generic names</TITLE></HEAD>\r\n<BODY>\r\nresponse 7, channel own, RunRequest 42, mine, 3\r\n</BODY></HTML>\r\n")
string(HEX "${want}" want)
if(NOT output STREQUAL want)
  file(READ ${WORK}/page shown)
  message(FATAL_ERROR "the page's output is not its own:\n${shown}")
endif()
