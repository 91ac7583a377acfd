# Helpers shared by every module folder.
#
#   luma_add_logic(<module> SOURCES...)
#       The module's pure C++ logic (std types only, no Python), as a static
#       library <module>_logic. Native tests and the extension module link it.
#   luma_add_extension(<module> SOURCES...)
#       The Python extension module <module> (stable ABI), linked with the
#       shared runtime and with <module>_logic when that exists, and (with
#       LUMA_STUBS) its type stub stubs/<module>.pyi, installed beside it and
#       as the stub-only package <module>-stubs, the form every type checker
#       reads. The target `stubs` remakes stubs/ from the built modules.
#   luma_add_native_test(<name> SOURCES... LIBS...)
#       A native test executable, registered with ctest.

set(LUMA_STUBGEN "${CMAKE_CURRENT_LIST_DIR}/stubgen.py")

# The target `stubs` (not part of `all`): the type stubs in stubs/ made anew
# from the built modules. Modules that import their siblings or the host
# application's outside modules at load find them in their build folders and
# in host/, so this needs the runtime packages in the build's Python.
function(luma_add_stubs_target)
  get_property(modules GLOBAL PROPERTY LUMA_EXTENSIONS)
  if(NOT LUMA_PYTHON OR CMAKE_CROSSCOMPILING OR NOT modules)
    return()
  endif()
  set(args)
  foreach(module IN LISTS modules)
    list(APPEND args -m ${module} -i "$<TARGET_FILE_DIR:${module}>")
  endforeach()
  add_custom_target(stubs
    COMMAND "${Python_EXECUTABLE}" "${LUMA_STUBGEN}" -q ${args} -i "${PROJECT_SOURCE_DIR}/host"
            -O "${PROJECT_SOURCE_DIR}/stubs"
    DEPENDS ${modules}
    COMMENT "Type stubs of ${modules} into stubs/"
    VERBATIM)
endfunction()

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
  set_property(GLOBAL APPEND PROPERTY LUMA_EXTENSIONS ${module})
  if(LUMA_STUBS)
    set(stub "${PROJECT_SOURCE_DIR}/stubs/${module}.pyi")
    if(NOT EXISTS "${stub}")
      message(FATAL_ERROR "${module}: stubs/${module}.pyi is missing; build without it "
                          "(-DLUMA_STUBS=OFF), then make it with the target `stubs`")
    endif()
    install(FILES "${stub}" DESTINATION .)
    install(FILES "${stub}" DESTINATION "${module}-stubs" RENAME __init__.pyi)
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
