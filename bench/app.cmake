# Start-up of the application object over a large data directory.
add_executable(app_bench app_startup_bench.cpp)
target_link_libraries(app_bench PRIVATE orvex_desktop benchmark::benchmark)
target_include_directories(app_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
