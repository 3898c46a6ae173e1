# What the operating-system sandbox adds to starting one command.
add_executable(sandbox_bench ${CMAKE_CURRENT_LIST_DIR}/sandbox_bench.cpp)
target_link_libraries(sandbox_bench PRIVATE orvex_proc benchmark::benchmark)
