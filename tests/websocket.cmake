# The /talk WebSocket server: message readers, intake into the report tables, sessions on the real binary.
add_library(brisvane_test_ws STATIC support/ws_client.cpp)                 # WsClient
target_link_libraries(brisvane_test_ws PUBLIC brisvane_test_support PRIVATE brisvane_warnings)

brisvane_add_test(NAME ws_messages_test SOURCES unit/ws_messages_test.cpp LIBS brisvane_websocket)
brisvane_add_test(NAME ws_intake_test SOURCES db/ws_intake_test.cpp LIBS brisvane_websocket brisvane_test_db)
# Sessions in-process: the order of the process-wide share, the stop's wait for answered stores.
brisvane_add_test(NAME ws_session_test SOURCES db/ws_session_test.cpp LIBS brisvane_websocket brisvane_test_db brisvane_test_ws)
# The stores through a relay that cuts and refuses the database's connections.
brisvane_add_test(NAME store_retry_test SOURCES db/store_retry_test.cpp
  LIBS brisvane_websocket brisvane_test_db brisvane_test_relay)
# The statistics of one daily row: arrival order, refusals and lock conflicts of their own.
brisvane_add_test(NAME store_order_test SOURCES db/store_order_test.cpp
  LIBS brisvane_websocket brisvane_test_db brisvane_test_relay)
brisvane_add_test(NAME ws_server_test SOURCES integration/ws_server_test.cpp
  LIBS brisvane_pub_func brisvane_test_process brisvane_test_db brisvane_test_http brisvane_test_ws
  BINARY)
brisvane_add_test(NAME ws_large_frames_test SOURCES integration/ws_large_frames_test.cpp
  LIBS brisvane_pub_func brisvane_test_process brisvane_test_db brisvane_test_ws BINARY)
brisvane_add_test(NAME ws_stop_test SOURCES integration/ws_stop_test.cpp
  LIBS brisvane_pub_func brisvane_test_process brisvane_test_db brisvane_test_ws BINARY)
