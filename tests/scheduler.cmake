# tests of this area: brisvane_add_test(NAME ... SOURCES ...)
