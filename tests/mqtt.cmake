# MQTT link: the command frame (no broker).
brisvane_add_test(NAME mqtt_frame_test SOURCES unit/mqtt_frame_test.cpp LIBS brisvane_mqtt_frame)
