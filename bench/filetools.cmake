add_executable(filetools_bench ${CMAKE_CURRENT_LIST_DIR}/filetools_bench.cpp)
target_link_libraries(filetools_bench PRIVATE orvex_tool_search orvex_tool_list orvex_tool_exec orvex_tool_edit orvex_proc
                      benchmark::benchmark_main)
