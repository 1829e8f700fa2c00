# /talk report intake on the real binary next to plain Connector/C, the RSS of idle sessions, a
# statistic burst on one key beside an HTTP reader, large frames, a database restart (one service, or
# two on one database), a stop under load and a key's burst with and without years of daily rows
# (ws_intake/ws_intake_bench.cpp, its harness in ws_intake/harness.*); the statistic store's rules:
# refused statistics, the order of a row's figures, idle pool connections
# (ws_intake/store_rules_bench.cpp); large statistics on one daily row under a small max_allowed_packet
# beside a baseline binary (ws_intake/packet_bench.cpp). Run it with the Release brisvane, see README.
add_executable(ws_intake_bench ws_intake/ws_intake_bench.cpp ws_intake/harness.cpp ws_intake/store_rules_bench.cpp
  ws_intake/packet_bench.cpp)
target_link_libraries(ws_intake_bench PRIVATE brisvane_web PkgConfig::MARIADB OpenSSL::Crypto brisvane_warnings)
