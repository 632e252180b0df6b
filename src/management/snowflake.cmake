add_library(quarl_snowflake ${CMAKE_CURRENT_LIST_DIR}/snowflake.cpp)
target_include_directories(quarl_snowflake PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quarl_snowflake PUBLIC Boost::headers Threads::Threads)
