// Times the record-line p-value formatter against snprintf("%.17g") on
// p-value-like doubles and checks that their texts agree.
//
//   format_bench count
#include "../src/pvalue_format.cpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Exits with 1 when at least one text differs from the reference and with 0 otherwise, so a
// calling script can test the result without parsing the line.
int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    // A fixed seed gives the same values on each run with the same library, so timings of two
    // builds compare like with like.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values(count);
    // p-values spread over many decades, as a scan's filter passes them.
    for (double& v : values) v = std::pow(10.0, -12.0 * unit(random)) * unit(random);
    char text[vintor::pvalue_text_size], reference[64];
    // The sum of the returned values is printed at the end; without that use the compiler could
    // drop calls whose texts nobody reads.
    std::size_t sink = 0, mismatches = 0;

    auto start = std::chrono::steady_clock::now();
    for (double v : values) sink += vintor::format_pvalue(v, 2, ".", text);
    const double formatter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    for (double v : values) sink += std::snprintf(reference, sizeof reference, "%.17g", v);
    const double printf_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The comparison formats everything again in a pass of its own, which keeps strcmp out of both
    // timings.
    for (double v : values) {
        vintor::format_pvalue(v, 2, ".", text);
        std::snprintf(reference, sizeof reference, "%.17g", v);
        mismatches += std::strcmp(text, reference) != 0;
    }
    std::printf("values=%zu formatter_ns=%.1f snprintf_ns=%.1f speedup=%.2f mismatches=%zu sink=%zu\n",
                count, formatter * 1e9 / count, printf_time * 1e9 / count, printf_time / formatter,
                mismatches, sink);
    return mismatches != 0;
}
