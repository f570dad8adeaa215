// The clearing must round as R's own arithmetic does, product by product.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "basis.h"

#include <algorithm>
#include <cmath>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace vintor {

namespace {

double long_sum_of_products(const double* a, const double* b, std::size_t n) {
    long double sum = 0.0L;
    for (std::size_t j = 0; j < n; ++j) sum += a[j] * b[j];
    return static_cast<double>(sum);
}

void clear_column(const double* centred, std::size_t n, const double* basis, std::size_t K,
                  ClearedColumns rule, double* cleared) {
    if (rule == ClearedColumns::zeros) {
        std::fill(cleared, cleared + n, 0.0);
        return;
    }
    std::copy(centred, centred + n, cleared);
    for (std::size_t l = 0; l < K; ++l) {
        const double* q = basis + l * n;
        const double coefficient = long_sum_of_products(cleared, q, n);
        for (std::size_t j = 0; j < n; ++j) cleared[j] = cleared[j] - q[j] * coefficient;
    }
    if (rule != ClearedColumns::explained_zeros) return;
    const double before = std::sqrt(long_sum_of_products(centred, centred, n));
    const double after = std::sqrt(long_sum_of_products(cleared, cleared, n));
    if (!std::isnan(after) && before > 0.0 && after < 1e-7 * before)
        std::fill(cleared, cleared + n, 0.0);
}

}  // namespace

void clear_of_basis(const double* centred, std::size_t n, std::size_t columns,
                    const double* basis, std::size_t K, ClearedColumns rule, double* cleared,
                    int team_size) {
    const long long count = static_cast<long long>(columns);
#ifdef _OPENMP
#pragma omp parallel for num_threads(team_size) schedule(static)
#endif
    for (long long c = 0; c < count; ++c) {
        const std::size_t offset = static_cast<std::size_t>(c) * n;
        clear_column(centred + offset, n, basis, K, rule, cleared + offset);
    }
    (void)team_size;
}

}  // namespace vintor
