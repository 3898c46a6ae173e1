orvex_fuzzer(htmlmd_fuzz SOURCES htmlmd_fuzz.cpp DEPS orvex_htmlmd)
