# Helpers shared by every module folder.
#
#   luma_add_logic(<module> SOURCES...)
#       The module's pure C++ logic (std types only, no Python), as a static
#       library <module>_logic. Native tests and the extension module link it.
#   luma_add_extension(<module> SOURCES...)
#       The Python extension module <module> (stable ABI), linked with the
#       shared runtime and with <module>_logic when that exists, and (with
#       LUMA_STUBS) its type stub <module>.pyi, made by nanobind's stub
#       generator from the built module and installed beside it and as the
#       stub-only package <module>-stubs, the form every type checker reads.
#   luma_add_native_test(<name> SOURCES... LIBS...)
#       A native test executable, registered with ctest.

set(LUMA_STUBGEN "${CMAKE_CURRENT_LIST_DIR}/stubgen.py")

function(luma_add_logic module)
  add_library(${module}_logic STATIC ${ARGN})
  target_link_libraries(${module}_logic PUBLIC core_pure PRIVATE luma_warnings)
  target_include_directories(${module}_logic PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

function(luma_add_extension module)
  if(NOT LUMA_PYTHON)
    return()
  endif()
  nanobind_add_module(${module} STABLE_ABI NB_STATIC ${ARGN})
  target_link_libraries(${module} PRIVATE core luma_warnings)
  if(TARGET ${module}_logic)
    target_link_libraries(${module} PRIVATE ${module}_logic)
  endif()
  install(TARGETS ${module} LIBRARY DESTINATION .)
  if(LUMA_STUBS)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${module}.pyi")
    add_custom_command(
      OUTPUT "${stub}"
      COMMAND "${Python_EXECUTABLE}" "${LUMA_STUBGEN}" -q -m ${module}
              -i "$<TARGET_FILE_DIR:${module}>" -o "${stub}"
      DEPENDS ${module} "${LUMA_STUBGEN}"
      COMMENT "Type stub of ${module}")
    add_custom_target(${module}_stub ALL DEPENDS "${stub}")
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${module}.pyi" DESTINATION .)
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${module}.pyi" DESTINATION "${module}-stubs"
            RENAME __init__.pyi)
  endif()
endfunction()

function(luma_add_native_test name)
  if(NOT LUMA_NATIVE_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBS")
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE core_check luma_warnings ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name})
endfunction()
