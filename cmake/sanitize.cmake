# Instruments every target of the build with AddressSanitizer and
# UndefinedBehaviorSanitizer when ENVPAGE_SANITIZE or ENVPAGE_FUZZ is on.
# Included after all targets exist, so targets added anywhere are covered
# without each file knowing of it. Any report ends the process: nothing is
# recovered from.
if(NOT ENVPAGE_SANITIZE AND NOT ENVPAGE_FUZZ)
  return()
endif()
if(ENVPAGE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ENVPAGE_FUZZ needs clang with libFuzzer: configure with "
                      "-DCMAKE_CXX_COMPILER=clang++ (apt-get install clang libclang-rt-14-dev).")
endif()

set(envpage_sanitize_compile
  -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1
  # Bounds checks inside the standard containers; the library's ABI stays.
  -D_GLIBCXX_ASSERTIONS)
set(envpage_sanitize_link -fsanitize=address,undefined)

function(envpage_sanitize_directory dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${envpage_sanitize_compile})
      # Fuzz coverage on everything but targets that set ENVPAGE_FUZZ_COVERAGE
      # to OFF (test harness code, whose coverage guides nothing).
      get_target_property(coverage ${target} ENVPAGE_FUZZ_COVERAGE)
      if(ENVPAGE_FUZZ AND NOT coverage STREQUAL "OFF")
        target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
      endif()
    endif()
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      target_link_options(${target} PRIVATE ${envpage_sanitize_link})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    envpage_sanitize_directory("${subdirectory}")
  endforeach()
endfunction()

envpage_sanitize_directory("${PROJECT_SOURCE_DIR}")
