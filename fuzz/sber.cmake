orvex_fuzzer(sber_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sber_fuzz.cpp DEPS orvex_sber)
