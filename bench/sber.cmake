add_executable(sber_bench ${CMAKE_CURRENT_LIST_DIR}/sber_bench.cpp)
target_link_libraries(sber_bench PRIVATE orvex_sber orvex_providers benchmark::benchmark_main)
