# MQTT link: the command frame (no broker).
brisvane_add_test(NAME mqtt_frame_test SOURCES unit/mqtt_frame_test.cpp LIBS brisvane_mqtt_frame)

# Test brokers (plain, password file, TLS) and an in-test client.
add_library(brisvane_test_mqtt STATIC support/mqtt_broker.cpp support/mqtt_test_client.cpp)
target_link_libraries(brisvane_test_mqtt PUBLIC brisvane_test_support brisvane_test_process
  PRIVATE brisvane_warnings PkgConfig::MOSQUITTO)

# The real binary against real brokers.
brisvane_add_test(NAME mqtt_link_test SOURCES integration/mqtt_link_test.cpp
  LIBS brisvane_test_mqtt brisvane_test_process brisvane_test_db BINARY)

# Link rules without a broker.
brisvane_add_test(NAME mqtt_link_rules_test SOURCES unit/mqtt_link_rules_test.cpp LIBS brisvane_mqtt)
