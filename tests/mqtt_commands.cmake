# MQTT command arms and the device shell command.
brisvane_add_test(NAME mqtt_exec_adb_cmd_test SOURCES unit/mqtt_exec_adb_cmd_test.cpp
  LIBS brisvane_mqtt_commands brisvane_startup)
brisvane_add_test(NAME mqtt_commands_test SOURCES db/mqtt_commands_test.cpp
  LIBS brisvane_mqtt_frame brisvane_http brisvane_test_db)
brisvane_add_test(NAME mqtt_commands_process_test SOURCES integration/mqtt_commands_process_test.cpp
  LIBS brisvane_test_mqtt brisvane_test_process brisvane_test_db brisvane_test_http BINARY)
