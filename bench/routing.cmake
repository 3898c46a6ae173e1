# Local cost of the auxiliary requests around the agent loop: condensation and routing.
add_executable(routing_bench ${CMAKE_CURRENT_LIST_DIR}/routing_bench.cpp)
target_link_libraries(routing_bench PRIVATE orvex_agent_routing orvex_condense benchmark::benchmark_main)
