# The client class and the sample programs: convoy_sim runs one whole job
# against a report server of its own, through the chain demoscript ->
# democase -> demosub -> demosection (all found beside it in build/bin).
lumo_module(lumoclient SOURCES client/lumoclient.cpp LOADS rpcclient rpcvalue)
lumo_module(samplechain SOURCES client/samplechain.cpp LOADS lumoclient decorators rpcvalue)

lumo_program(convoy_sim SOURCES convoy_sim.cpp LOADS lumorunner pkg_lumoreport lumoclient samplechain rpcvalue)
lumo_program(demoscript SOURCES demoscript.cpp LOADS lumorunner lumoclient samplechain)
lumo_program(democase SOURCES democase.cpp LOADS lumorunner lumoclient samplechain)
lumo_program(demosub SOURCES demosub.cpp LOADS lumorunner lumoclient samplechain)
lumo_program(demosection SOURCES demosection.cpp LOADS lumoclient samplechain)

# The whole sample job, end to end, and the chain programs against the
# stand-alone server.
if(LUMO_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME interop.samples
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_samples
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/interop)
  set_tests_properties(interop.samples PROPERTIES TIMEOUT 240
    ENVIRONMENT "LUMORUNNER=$<TARGET_FILE:lumorunner>;LUMO_SAMPLE_BIN=$<TARGET_FILE_DIR:convoy_sim>;PYTHONDONTWRITEBYTECODE=1")
endif()
