# Script properties (and device tags, captions): cores against MariaDB, HTTP on the real binary.
brisvane_add_test(NAME script_props_test SOURCES db/script_props_test.cpp LIBS brisvane_props brisvane_test_db)
