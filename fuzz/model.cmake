orvex_fuzzer(recover_fuzz SOURCES recover_fuzz.cpp DEPS orvex_model)
