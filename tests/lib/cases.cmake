# The Python tests' cases, each a test of its own. A test file lists its
# cases (FILE --list) when CMake configures, and each is added as
# PREFIX<case>, run as FILE --case <case> ARGS...; every one finds the
# library of tests/lib on PYTHONPATH. The names added are left in
# PYTHON_CASES for the caller's properties.
function(add_python_cases prefix file)
  set(library ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${library} ${Python3_EXECUTABLE} -B ${file} --list
                  RESULT_VARIABLE status OUTPUT_VARIABLE listed ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${file} --list: ${status}\n${errors}")
  endif()
  string(STRIP "${listed}" listed)
  string(REPLACE "\n" ";" names "${listed}")
  set(added)
  foreach(name IN LISTS names)
    add_test(NAME ${prefix}${name}
             COMMAND ${Python3_EXECUTABLE} -B ${file} --case ${name} ${ARGN})
    set_tests_properties(${prefix}${name} PROPERTIES ENVIRONMENT PYTHONPATH=${library})
    list(APPEND added ${prefix}${name})
  endforeach()
  set(PYTHON_CASES ${added} PARENT_SCOPE)
endfunction()
