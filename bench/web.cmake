add_executable(web_bench web_bench.cpp)
target_link_libraries(web_bench PRIVATE orvex_htmlmd orvex_tool_fetch orvex_tool_websearch PkgConfig::HTTPLIB
                      benchmark::benchmark_main)
