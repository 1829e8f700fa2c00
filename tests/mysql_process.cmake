# tests of this area: brisvane_add_test(NAME ... SOURCES ...)
brisvane_add_test(NAME mysql_error_texts_test SOURCES unit/mysql_error_texts_test.cpp LIBS brisvane_db)
# The refused CREATE TABLE and two hosts starting on one database run the real binary.
brisvane_add_test(NAME mysql_schema_test SOURCES db/mysql_schema_test.cpp
  LIBS brisvane_db brisvane_test_db brisvane_test_process brisvane_test_mqtt BINARY)
brisvane_add_test(NAME mysql_pool_test SOURCES db/mysql_pool_test.cpp LIBS brisvane_db brisvane_test_db brisvane_test_relay)
brisvane_add_test(NAME mysql_batch_size_test SOURCES db/mysql_batch_size_test.cpp LIBS brisvane_db brisvane_test_db)
