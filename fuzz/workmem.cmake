orvex_fuzzer(plan_fuzz SOURCES plan_fuzz.cpp DEPS orvex_workmem)
