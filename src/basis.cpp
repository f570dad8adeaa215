// The clearing must round as R's own arithmetic does, product by product:
// src/Makevars builds this file without contraction into fused multiply-adds.

#include "basis.h"

#include "threads.h"

#include <algorithm>
#include <cmath>

namespace vintor {

namespace {

// Columns cleared side by side: each long double sum is a chain of
// dependent additions, and independent chains of several columns overlap.
constexpr int group_columns = 4;

// For each of the Count columns: the long double sum over the rows, in
// order, of a[c][j] * b[c][j] (each product rounded to double first).
template <int Count>
void long_sums(const double* const* a, const double* const* b, std::size_t n, double* sums) {
    // Unrolled, the sums stay in registers instead of memory.
    long double sum[Count];
    const double* from_a[Count];
    const double* from_b[Count];
#pragma GCC unroll 8
    for (int c = 0; c < Count; ++c) {
        sum[c] = 0.0L;
        from_a[c] = a[c];
        from_b[c] = b[c];
    }
    for (std::size_t j = 0; j < n; ++j)
#pragma GCC unroll 8
        for (int c = 0; c < Count; ++c) sum[c] += from_a[c][j] * from_b[c][j];
#pragma GCC unroll 8
    for (int c = 0; c < Count; ++c) sums[c] = static_cast<double>(sum[c]);
}

template <int Count>
void clear_group(const double* const* centred, std::size_t n, const double* basis,
                 std::size_t K, ClearedColumns rule, double* const* cleared) {
    if (rule == ClearedColumns::zeros) {
        for (int c = 0; c < Count; ++c) std::fill(cleared[c], cleared[c] + n, 0.0);
        return;
    }
    for (int c = 0; c < Count; ++c) std::copy(centred[c], centred[c] + n, cleared[c]);
    const double* current[Count];
    for (int c = 0; c < Count; ++c) current[c] = cleared[c];
    for (std::size_t l = 0; l < K; ++l) {
        const double* q[Count];
        for (int c = 0; c < Count; ++c) q[c] = basis + l * n;
        double coefficient[Count];
        long_sums<Count>(current, q, n, coefficient);
        for (int c = 0; c < Count; ++c)
            for (std::size_t j = 0; j < n; ++j)
                cleared[c][j] = cleared[c][j] - q[c][j] * coefficient[c];
    }
    if (rule != ClearedColumns::explained_zeros) return;
    double before[Count], after[Count];
    long_sums<Count>(centred, centred, n, before);
    long_sums<Count>(current, current, n, after);
    for (int c = 0; c < Count; ++c) {
        const double before_norm = std::sqrt(before[c]), after_norm = std::sqrt(after[c]);
        if (!std::isnan(after_norm) && before_norm > 0.0 && after_norm < 1e-7 * before_norm)
            std::fill(cleared[c], cleared[c] + n, 0.0);
    }
}

}  // namespace

void clear_of_basis(const double* centred, std::size_t n, std::size_t columns,
                    const double* basis, std::size_t K, ClearedColumns rule, double* cleared,
                    int team_size) {
    const std::size_t groups = (columns + group_columns - 1) / group_columns;
    for_each_item(team_size, groups, [&](std::size_t g) {
        const std::size_t first = g * group_columns;
        const std::size_t count = std::min<std::size_t>(group_columns, columns - first);
        const double* from[group_columns];
        double* to[group_columns];
        for (std::size_t c = 0; c < count; ++c) {
            from[c] = centred + (first + c) * n;
            to[c] = cleared + (first + c) * n;
        }
        if (count == group_columns)
            clear_group<group_columns>(from, n, basis, K, rule, to);
        else
            for (std::size_t c = 0; c < count; ++c)
                clear_group<1>(from + c, n, basis, K, rule, to + c);
    });
}

void probe_columns(const double* m, std::size_t n, std::size_t count, const double* probes,
                   std::size_t P, double* out, int team_size) {
    // Four partial sums a product: independent chains of additions, in an
    // order of its own (the probes only rule columns out, far from rounding).
    constexpr std::size_t chains = 4;
    for_each_item(team_size, count, [&](std::size_t c) {
        const double* column = m + c * n;
        for (std::size_t l = 0; l < P; ++l) {
            const double* probe = probes + l * n;
            double sums[chains] = {};
            std::size_t j = 0;
            for (; j + chains <= n; j += chains)
                for (std::size_t k = 0; k < chains; ++k) sums[k] += column[j + k] * probe[j + k];
            for (; j < n; ++j) sums[0] += column[j] * probe[j];
            out[c * P + l] = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        }
    });
}

}  // namespace vintor
