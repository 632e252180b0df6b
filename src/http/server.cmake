add_library(quarl_http_server server.cpp request_parser.cpp replies.cpp)
    target_include_directories(quarl_http_server PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(quarl_http_server PUBLIC quarl_stream Boost::headers fmt::fmt)
