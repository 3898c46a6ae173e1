# The nesting check in front of every JSON parse.
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_link_libraries(json_bench PRIVATE orvex_core benchmark::benchmark_main)
