add_executable(agent_bench ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cpp)
target_link_libraries(agent_bench PRIVATE orvex_agent orvex_openai orvex_mock_llm benchmark::benchmark_main)

# Not a Google Benchmark program: run it with the path of orvex-mock-llm (see bench/README.md).
add_executable(agent_turnaround ${CMAKE_CURRENT_LIST_DIR}/agent_turnaround.cpp)
target_link_libraries(agent_turnaround PRIVATE orvex_agent orvex_openai orvex_tool_read orvex_http)
add_dependencies(agent_turnaround orvex-mock-llm)
