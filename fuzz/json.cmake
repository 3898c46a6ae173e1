orvex_fuzzer(json_fuzz SOURCES json_fuzz.cpp DEPS orvex_core)
