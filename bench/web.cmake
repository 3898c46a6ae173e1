add_executable(web_bench web_bench.cpp)
target_link_libraries(web_bench PRIVATE orvex_htmlmd benchmark::benchmark_main)
