# One module = one shared library that loads exactly the libraries it names.
#
#   lumo_module(paramguard SOURCES paramguard.cpp LOADS kitfaults)
#
# The target is lumo_<name>, the file liblumo_<name>.so in build/lib. LOADS
# names other modules (by module name); LIBS names outside link targets.
#
# Modules and programs are installed, libraries to lib/ and programs to bin/,
# so that their run path $ORIGIN/../lib holds after `cmake --install` as in
# the build tree. Those declared under tests/ or bench/ (test programs and
# benchmark helpers) are not installed.

# Installs target unless the calling folder is under tests/ or bench/.
function(_lumo_install target)
  foreach(dir tests bench)
    set(_skip "${PROJECT_SOURCE_DIR}/${dir}")
    cmake_path(IS_PREFIX _skip "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE _inside)
    if(_inside)
      return()
    endif()
  endforeach()
  install(TARGETS ${target} LIBRARY DESTINATION lib RUNTIME DESTINATION bin)
endfunction()

function(lumo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LOADS;LIBS" ${ARGN})
  add_library(lumo_${name} SHARED ${M_SOURCES})
  target_include_directories(lumo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  set(_deps)
  foreach(dep IN LISTS M_LOADS)
    list(APPEND _deps lumo_${dep})
  endforeach()
  target_link_libraries(lumo_${name} PUBLIC ${_deps} ${M_LIBS})
  # Every library names the C library it runs on, also one whose own code
  # calls none of its functions (the compiler links with --as-needed, which
  # would leave it out): a shared library without it is refused by Debian's
  # package checks.
  target_link_libraries(lumo_${name} PRIVATE "-Wl,--push-state,--no-as-needed,-l:libc.so.6,--pop-state")
  # With clang's fuzzer instrumentation the sanitizer and coverage runtimes
  # live in the fuzz program, so libraries leave those symbols open.
  if(NOT LUMO_BUILD_FUZZ)
    target_link_options(lumo_${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(lumo_${name} PROPERTIES OUTPUT_NAME lumo_${name})
  _lumo_install(lumo_${name})
endfunction()

# A program in build/bin that loads the named modules.
function(lumo_program name)
  cmake_parse_arguments(M "" "" "SOURCES;LOADS;LIBS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(_deps)
  foreach(dep IN LISTS M_LOADS)
    list(APPEND _deps lumo_${dep})
  endforeach()
  target_link_libraries(${name} PRIVATE ${_deps} ${M_LIBS})
  _lumo_install(${name})
endfunction()
