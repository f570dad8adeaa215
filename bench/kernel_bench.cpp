// Times the package's interaction kernel against the step-by-step kernel on
// random data, outside R, and checks every timed cell bit for bit.
//
//   kernel_bench n p m threads isa block capacity reps literal_m [K]
//
// isa: portable, avx2, avx512 or best; block 0 = the kernel's default;
// capacity: rows of each scratch array (0 = n); literal_m: scanned columns
// the step-by-step kernel is timed on (0 = skip it); K: columns of a
// covariate basis the interaction is cleared of (0, the default: none; the
// random columns stand for centred, cleared ones). Prints one line of
// key=value pairs; seconds are the best of `reps` runs.
#include "../src/kernel.cpp"
#include "../src/kernel_avx2.cpp"
#include "../src/kernel_avx512.cpp"
#include "../src/kernel_portable.cpp"
#include "../src/threads.cpp"
#include "../tests/testthat/kernel_literal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

vintor::KernelIsa parse_isa(const std::string& name) {
    vintor::KernelIsa isa;
    return vintor::kernel_isa_named(name.c_str(), isa) ? isa : vintor::best_kernel_isa();
}

const char* isa_name(vintor::KernelIsa isa) {
    switch (isa) {
    case vintor::KernelIsa::avx512: return "avx512";
    case vintor::KernelIsa::avx2: return "avx2";
    default: return "portable";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10 && argc != 11) {
        std::fprintf(stderr, "usage: %s n p m threads isa block capacity reps literal_m [K]\n",
                     argv[0]);
        return 2;
    }
    const std::size_t n = std::strtoul(argv[1], nullptr, 10), p = std::strtoul(argv[2], nullptr, 10),
                      m = std::strtoul(argv[3], nullptr, 10);
    const int threads = std::atoi(argv[4]);
    const vintor::KernelIsa isa = parse_isa(argv[5]);
    const std::size_t block = std::strtoul(argv[6], nullptr, 10);
    std::size_t capacity = std::strtoul(argv[7], nullptr, 10);
    if (capacity < n) capacity = n;
    const int reps = std::atoi(argv[8]);
    const std::size_t literal_m = std::strtoul(argv[9], nullptr, 10);
    const std::size_t K = argc == 11 ? std::strtoul(argv[10], nullptr, 10) : 0;
    if (!vintor::kernel_isa_available(isa)) {
        std::printf("isa=%s available=0\n", isa_name(isa));
        return 0;
    }

    // SNP-like scanned columns (0/1/2), normal responses and fixed column.
    std::mt19937_64 random(42);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> genotype(0, 2);
    std::vector<double> y(n * p), x(n * m), z(n);
    for (double& v : y) v = normal(random);
    for (double& v : x) v = genotype(random);
    for (double& v : z) v = normal(random);
    // An orthonormal basis by Gram-Schmidt on normal columns.
    std::vector<double> basis(n * K);
    for (double& v : basis) v = normal(random);
    for (std::size_t l = 0; l < K; ++l) {
        double* q = basis.data() + l * n;
        for (std::size_t e = 0; e < l; ++e) {
            const double* other = basis.data() + e * n;
            double dot = 0.0;
            for (std::size_t j = 0; j < n; ++j) dot += q[j] * other[j];
            for (std::size_t j = 0; j < n; ++j) q[j] -= dot * other[j];
        }
        double norm = 0.0;
        for (std::size_t j = 0; j < n; ++j) norm += q[j] * q[j];
        for (std::size_t j = 0; j < n; ++j) q[j] /= std::sqrt(norm);
    }
    const vintor::KernelModel model =
        K == 0 ? vintor::plain_model(x.data(), z.data())
               : vintor::KernelModel{x.data(), z.data(), basis.data(), K, false, false};
    const literal::Model literal_model{x.data(), z.data(), K == 0 ? nullptr : basis.data(), K,
                                       false, false};

    std::vector<std::vector<double>> buffers(3 * threads, std::vector<double>(capacity));
    std::vector<double*> response(threads), fixed(threads), interaction(threads);
    for (int t = 0; t < threads; ++t) {
        response[t] = buffers[3 * t].data();
        fixed[t] = buffers[3 * t + 1].data();
        interaction[t] = buffers[3 * t + 2].data();
    }
    const vintor::KernelScratch scratch{response.data(), fixed.data(), interaction.data(), capacity,
                                        threads};
    const vintor::KernelTuning tuning{isa, block};
    std::vector<double> results(p * m);
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto start = std::chrono::steady_clock::now();
        vintor::interaction_kernel(vintor::KernelCall{y.data(), n, p, x.data(), m, z.data(),
                                                      model, results.data(), scratch, threads},
                                   tuning);
        const double elapsed = seconds_since(start);
        if (elapsed < best) best = elapsed;
    }
    const double cells = static_cast<double>(n) * p * m;
    std::printf("isa=%s n=%zu p=%zu m=%zu threads=%d block=%zu capacity=%zu seconds=%.6g "
                "ns_per_element_cell=%.6g K=%zu",
                isa_name(isa), n, p, m, threads, block, capacity, best, best * 1e9 / cells, K);

    if (literal_m > 0) {
        const std::size_t lm = literal_m < m ? literal_m : m;
        std::vector<double> expected(p * lm), E(n), F(n), G(n);
        const auto start = std::chrono::steady_clock::now();
        literal::scan_columns(y.data(), n, p, x.data(), z.data(), literal_model,
                              expected.data(), E.data(), F.data(), G.data(), 0, lm);
        const double elapsed = seconds_since(start);
        const bool same = std::memcmp(expected.data(), results.data(), p * lm * sizeof(double)) == 0;
        std::printf(" literal_m=%zu literal_seconds=%.6g literal_ns_per_element_cell=%.6g "
                    "identical=%d",
                    lm, elapsed, elapsed * 1e9 / (static_cast<double>(n) * p * lm), same ? 1 : 0);
    }
    std::printf("\n");
    return 0;
}
