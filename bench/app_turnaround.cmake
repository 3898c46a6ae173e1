# The real program in browser mode against the standalone mock service; not a Google Benchmark
# program, run by hand (see bench/README.md).
if(ORVEX_APP)
  add_executable(app_turnaround ${CMAKE_CURRENT_LIST_DIR}/app_turnaround.cpp)
  target_link_libraries(app_turnaround PRIVATE orvex_app_driver)
  add_dependencies(app_turnaround orvex orvex-mock-llm)
  target_compile_definitions(app_turnaround PRIVATE ORVEX_EXE="$<TARGET_FILE:orvex>"
                                                    ORVEX_MOCK_LLM="$<TARGET_FILE:orvex-mock-llm>")
endif()
