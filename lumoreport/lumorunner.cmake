# The report server: the server object with its published operations, and the
# stand-alone server program build/bin/lumorunner. The client registry and its
# operations join as soon as they are part of the tree.
set(_lumorunner_sources lumorunner.cpp lumorunner_ops.cpp)
set(_lumorunner_loads lumoreport_top lumoreport_errors paramguard decorators halqlog rpcserver rpcvalue)
set(_lumorunner_defs)
if(TARGET lumo_clientstree)
  list(APPEND _lumorunner_loads clientstree)
  list(APPEND _lumorunner_defs LUMO_HAVE_CLIENTSTREE)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/lumorunner_clients.cpp AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/lumorunner_policy.cpp)
    list(APPEND _lumorunner_sources lumorunner_clients.cpp lumorunner_policy.cpp)
    list(APPEND _lumorunner_defs LUMO_HAVE_CLIENT_OPS)
    # The test hierarchy events and result recording, once the element
    # classes they build are part of the tree.
    if(TARGET lumo_pkg_testscript AND TARGET lumo_clean AND TARGET lumo_pkg_testsuite)
      list(APPEND _lumorunner_sources lumorunner_events.cpp lumorunner_results.cpp lumorunner_reports.cpp)
      list(APPEND _lumorunner_loads trialpart basetrialverdict sharedsubpart trialstride trialverdict
                  subtrialverdict clean batchrun pkg_testscript pkg_testsuite pkg_tsinitinfo summary result)
      list(APPEND _lumorunner_defs LUMO_HAVE_EVENT_OPS)
      # The JUnit report with its HTML summary block, and the results-database
      # output, whose record library is loaded at run time (never linked).
      lumo_module(junitxml SOURCES junitxml.cpp LOADS lumoreportelement rpcvalue)
      list(APPEND _lumorunner_sources lumorunner_xunit.cpp lumorunner_kalvo.cpp)
      list(APPEND _lumorunner_loads junitxml pkg_kalvo plainseq pkg_initinfo pkg_id)
      list(APPEND _lumorunner_defs LUMO_HAVE_XUNIT_OPS LUMO_HAVE_KALVO_OPS)
      set(_lumorunner_kalvo ON)
      # Handler sections, framework handlers and the run and init information setters.
      if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/lumorunner_handlers.cpp
         AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/lumorunner_setters.cpp)
        list(APPEND _lumorunner_sources lumorunner_handlers.cpp lumorunner_setters.cpp)
        list(APPEND _lumorunner_loads handlers testscriptlumohandler pkg_testscriptinitinfo pkg_runinfo)
        list(APPEND _lumorunner_defs LUMO_HAVE_HANDLER_OPS)
      endif()
      # Summaries, run reports and the report files, with the log view.
      if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/lumorunner_summaries.cpp AND TARGET lumo_tracepager)
        list(APPEND _lumorunner_sources lumorunner_summaries.cpp)
        list(APPEND _lumorunner_loads tracepager plainseq pkg_runinfo)
        list(APPEND _lumorunner_defs LUMO_HAVE_REPORT_OPS)
      endif()
    endif()
  endif()
endif()
lumo_module(lumorunner SOURCES ${_lumorunner_sources} LOADS ${_lumorunner_loads})
if(_lumorunner_kalvo)
  target_link_libraries(lumo_lumorunner PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(lumo_lumorunner lumo_halqkalvo)
endif()
target_compile_definitions(lumo_lumorunner PUBLIC ${_lumorunner_defs})
lumo_program(lumorunner SOURCES lumorunner_main.cpp LOADS lumorunner pkg_lumoreport halqlog decorators rpcvalue)
