# Start-up units: configuration, secrets, logging, service dictionary, .env, IPC, test rig.
brisvane_add_test(NAME foundation_unit_test
  SOURCES
    unit/config_test.cpp
    unit/secrets_test.cpp
    unit/logs_test.cpp
    unit/allocator_policy_test.cpp
    unit/ipc_test.cpp
    unit/server_dictionary_test.cpp
    unit/service_process_test.cpp
  LIBS brisvane_startup brisvane_test_process)

brisvane_add_test(NAME handoff_test SOURCES unit/handoff_test.cpp LIBS brisvane_base)  # FifoHandoff
brisvane_add_test(NAME own_thread_executor_test SOURCES unit/own_thread_executor_test.cpp LIBS brisvane_base)

# The real binary: command-line modes, exit statuses, output and run.log.
brisvane_add_test(NAME foundation_startup_test
  SOURCES integration/startup_test.cpp
  LIBS brisvane_startup brisvane_test_process brisvane_test_db
  BINARY)

# The modules of src/ form a ladder: no include goes up a floor (scripts/include_graph.py).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME include_ladder COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/include_graph.py
  ${PROJECT_SOURCE_DIR}/src)
