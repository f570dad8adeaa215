// Times the screened kernel of thresholded scans against the kernel on every
// cell, outside R, on the same random data, and checks that every cell the
// kernel puts at or above the cut-off has the kernel's bits in the screened
// results and that no other cell reaches it there.
//
//   screen_bench n p m threads cut reps
//
// Prints one line of key=value pairs; seconds are the best of `reps` runs.
#include "../src/kernel.cpp"
#include "../src/kernel_avx2.cpp"
#include "../src/kernel_avx512.cpp"
#include "../src/kernel_portable.cpp"
#include "../src/screen.cpp"
#include "../src/screen_avx2.cpp"
#include "../src/screen_avx512.cpp"
#include "../src/screen_portable.cpp"
#include "../src/pending_columns.cpp"
#include "../src/threads.cpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Columns centred, as the package prepares them.
void centre(std::vector<double>& m, std::size_t n) {
    for (std::size_t c = 0; c < m.size() / n; ++c) {
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) sum += m[c * n + j];
        for (std::size_t j = 0; j < n; ++j) m[c * n + j] -= sum / static_cast<double>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s n p m threads cut reps\n", argv[0]);
        return 2;
    }
    const std::size_t n = std::strtoul(argv[1], nullptr, 10), p = std::strtoul(argv[2], nullptr, 10),
                      m = std::strtoul(argv[3], nullptr, 10);
    const int threads = std::atoi(argv[4]);
    const double cut = std::atof(argv[5]);
    const int reps = std::atoi(argv[6]);

    // SNP-like scanned columns (0/1/2), normal responses and fixed column.
    std::mt19937_64 random(42);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> genotype(0, 2);
    std::vector<double> y(n * p), x(n * m), z(n);
    for (double& v : y) v = normal(random);
    for (double& v : x) v = genotype(random);
    for (double& v : z) v = normal(random);
    centre(y, n);
    centre(x, n);
    centre(z, n);

    const std::size_t capacity = std::max<std::size_t>(8 * n, 32768);
    std::vector<std::vector<double>> buffers(3 * threads, std::vector<double>(capacity));
    std::vector<double*> response(threads), fixed(threads), interaction(threads);
    for (int t = 0; t < threads; ++t) {
        response[t] = buffers[3 * t].data();
        fixed[t] = buffers[3 * t + 1].data();
        interaction[t] = buffers[3 * t + 2].data();
    }
    const vintor::KernelScratch scratch{response.data(), fixed.data(), interaction.data(), capacity,
                                        threads};
    const vintor::KernelModel model = vintor::plain_model(x.data(), z.data());
    std::vector<double> exact(p * m), screened(p * m);
    double exact_best = 1e300, screen_best = 1e300;
    for (int r = 0; r < reps; ++r) {
        auto start = std::chrono::steady_clock::now();
        vintor::interaction_kernel(vintor::KernelCall{y.data(), n, p, x.data(), m, z.data(),
                                                      model, exact.data(), scratch, threads});
        exact_best = std::min(exact_best, seconds_since(start));
        start = std::chrono::steady_clock::now();
        const vintor::KernelCall call{y.data(), n, p, x.data(), m, z.data(),
                                      model, screened.data(), scratch, threads};
        const vintor::ScreenRequest request{cut};
        vintor::screened_kernel(&call, &request);
        screen_best = std::min(screen_best, seconds_since(start));
    }
    std::size_t above = 0, kernel_cells = 0;
    bool same = true;
    for (std::size_t c = 0; c < p * m; ++c) {
        const bool from_kernel = std::memcmp(&exact[c], &screened[c], sizeof(double)) == 0;
        kernel_cells += from_kernel;
        if (std::fabs(exact[c]) >= cut) {
            ++above;
            same = same && from_kernel;
        } else if (!from_kernel && !(std::fabs(screened[c]) < cut)) {
            same = false;
        }
    }
    const double cells = static_cast<double>(n) * p * m;
    std::printf("n=%zu p=%zu m=%zu threads=%d cut=%.17g screen_seconds=%.6g exact_seconds=%.6g "
                "screen_ns_per_element_cell=%.6g exact_ns_per_element_cell=%.6g above=%zu "
                "kernel_bits=%zu same=%d\n",
                n, p, m, threads, cut, screen_best, exact_best, screen_best * 1e9 / cells,
                exact_best * 1e9 / cells, above, kernel_cells, same ? 1 : 0);
    return 0;
}
