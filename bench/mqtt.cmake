# MQTT commands through the real binary against a plain libmosquitto echo client on the same broker.
add_executable(mqtt_bench mqtt/mqtt_bench.cpp)
target_link_libraries(mqtt_bench PRIVATE PkgConfig::MOSQUITTO Threads::Threads brisvane_warnings brisvane_db)
add_dependencies(mqtt_bench brisvane)
