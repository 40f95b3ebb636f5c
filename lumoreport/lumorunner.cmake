# The report server: the server object with its published operations, and the
# stand-alone server program build/bin/lumorunner.
lumo_module(junitxml SOURCES junitxml.cpp LOADS lumoreportelement rpcvalue)
lumo_module(lumorunner
  SOURCES lumorunner.cpp lumorunner_ops.cpp lumorunner_clients.cpp lumorunner_policy.cpp
          lumorunner_events.cpp lumorunner_results.cpp lumorunner_reports.cpp
          lumorunner_xunit.cpp lumorunner_kalvo.cpp lumorunner_handlers.cpp lumorunner_setters.cpp
          lumorunner_summaries.cpp
  LOADS tracepager trialpart lumoreport_errors basetrialverdict paramguard sharedsubpart trialstride
        trialverdict handlers clean decorators batchrun testscriptlumohandler subtrialverdict lumoreport_top
        clientstree halqlog rpcserver rpcvalue summary result junitxml plainseq
        pkg_testscript pkg_testsuite pkg_tsinitinfo pkg_kalvo pkg_initinfo pkg_id
        pkg_testscriptinitinfo pkg_runinfo)
# The results-database record library is loaded at run time, never linked.
target_link_libraries(lumo_lumorunner PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(lumo_lumorunner lumo_halqkalvo)
lumo_program(lumorunner SOURCES lumorunner_main.cpp LOADS lumorunner pkg_lumoreport halqlog decorators rpcvalue)
