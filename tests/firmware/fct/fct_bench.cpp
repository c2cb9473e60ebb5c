// Prints the cost of the transform forms on the board's Cortex-M0: instructions, cycles,
// stack and code bytes per call.
//
// usage: fct_bench [ELF FUNCTION]...   (default: the two forms built with the tests)
#include <array>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "fct_m0.h"

int main(int argc, char** argv)
{
    std::vector<std::pair<std::string, std::string>> forms;
    if (argc == 1) {
        forms = {{FCT_PLAIN_ELF, "fct_plain"}, {FCT_FAST_ELF, "FCT_fixed"}};
    } else if (argc % 2 == 1) {
        for (int i = 1; i < argc; i += 2)
            forms.emplace_back(argv[i], argv[i + 1]);
    } else {
        std::fprintf(stderr, "usage: fct_bench [ELF FUNCTION]...\n");
        return 2;
    }
    std::array<int32_t, 64> block;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int32_t> full_scale(-32768, 32767);
    std::printf("%-14s %12s %10s %11s %11s\n", "function", "instructions", "cycles", "stack bytes",
                "code bytes");
    try {
        for (const auto& [elf, function] : forms) {
            fct_test::M0 m0(elf, function);
            for (auto& v : block)
                v = full_scale(rng);
            const fct_test::Cost cost = m0.transform_in_place(block);
            std::printf("%-14s %12llu %10llu %11u %11u\n", function.c_str(),
                        static_cast<unsigned long long>(cost.instructions),
                        static_cast<unsigned long long>(cost.cycles), cost.stack_bytes,
                        cost.code_bytes);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fct_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
