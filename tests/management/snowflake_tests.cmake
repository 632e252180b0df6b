quarl_add_tests(quarl_snowflake_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/snowflake_test.cpp
                LIBS quarl_snowflake)
