// The eigenvalues come from LAPACK's dsyev, declared by R, of the LAPACK R
// links to: it keeps no state between calls, so threads may call it at
// once, and gives the same values for the same matrix on any thread.
// Nothing else here touches R.

#define USE_FC_LEN_T
#include "eigenmt.h"

#include "threads.h"

#include <Rconfig.h>
#include <R_ext/Lapack.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#ifndef FCONE
#define FCONE
#endif

namespace vintor {

namespace {

// dsyev's workspace for windows of up to `window` SNPs: its blocked
// tridiagonal reduction asks for (block + 2) doubles a row, for blocks of
// up to 64 (reference LAPACK's are 32). A smaller one would only slow it.
std::size_t eigen_workspace(std::size_t window) { return 66 * window; }

// The scratch of windows of up to w SNPs, in the order laid out.
struct WindowScratch {
    double* X;            // n x w: the window, standardised
    double* S;            // w x w: its covariance, then the shrunk one
    double* eigenvalues;  // w
    double* row_squares;  // n: per sample, its sum of squares over the window
    double* work;         // eigen_workspace(w)
    int work_size;
};

WindowScratch lay_out(double* scratch, std::size_t n, std::size_t w) {
    WindowScratch s;
    s.X = scratch;
    s.S = s.X + n * w;
    s.eigenvalues = s.S + w * w;
    s.row_squares = s.eigenvalues + w;
    s.work = s.row_squares + n;
    s.work_size = static_cast<int>(eigen_workspace(w));
    return s;
}

// The n values of `from` centred and scaled to unit variance (divided by
// n) into `to`; all zeros when they are all equal (an inexact mean would
// leave a constant column a spread of rounding errors, which scaling would
// blow up) or their variance underflows. Whether the column varies.
bool standardise(const double* from, std::size_t n, double* to) {
    bool constant = true;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += from[i];
        constant = constant && from[i] == from[0];
    }
    double squares = 0.0;
    if (!constant) {
        const double mean = sum / static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            to[i] = from[i] - mean;
            squares += to[i] * to[i];
        }
    }
    const double variance = squares / static_cast<double>(n);
    if (constant || !(variance > 0.0)) {
        std::fill(to, to + n, 0.0);
        return false;
    }
    const double sd = std::sqrt(variance);
    for (std::size_t i = 0; i < n; ++i) to[i] = to[i] / sd;
    return true;
}

// The sum of a[i] * b[i], in four interleaved partial sums: independent
// chains of additions that the processor overlaps.
double dot(const double* a, const double* b, std::size_t n) {
    double partial[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int l = 0; l < 4; ++l) partial[l] += a[i + l] * b[i + l];
    for (; i < n; ++i) partial[0] += a[i] * b[i];
    return (partial[0] + partial[1]) + (partial[2] + partial[3]);
}

// The lower triangle of S (p x p) = the Ledoit-Wolf shrunk covariance of
// the n x p window X, with scikit-learn's ledoit_wolf_shrinkage() unblocked:
//   C = X'X / n, mu = trace(C) / p, delta_ = sum((X'X)^2) / n^2,
//   beta_ = sum(X2'X2) with X2 = X^2, beta = (beta_ / n - delta_) / (p n),
//   delta = (delta_ - 2 mu trace(C) + p mu^2) / p, beta = min(beta, delta),
//   shrinkage = 0 if beta == 0 else beta / delta,
//   S = (1 - shrinkage) C + shrinkage mu I.
// sum(X2'X2) is the sum over samples of the square of each one's sum of
// squares. scikit-learn takes a single column's shrinkage as 0; the formula
// gives it 0 or 1 there, and S = C either way since mu = C.
void shrunk_covariance(const WindowScratch& s, std::size_t n, std::size_t p) {
    const double rows = static_cast<double>(n), columns = static_cast<double>(p);
    double* const S = s.S;
    double trace = 0.0, delta_ = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        const double* const xj = s.X + j * n;
        for (std::size_t i = j; i < p; ++i) {
            const double c = dot(s.X + i * n, xj, n) / rows;
            S[i + j * p] = c;
            delta_ += (i == j ? 1.0 : 2.0) * (c * c);
        }
        trace += S[j + j * p];
    }
    std::fill(s.row_squares, s.row_squares + n, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        const double* const xj = s.X + j * n;
        for (std::size_t k = 0; k < n; ++k) s.row_squares[k] += xj[k] * xj[k];
    }
    double beta_ = 0.0;
    for (std::size_t k = 0; k < n; ++k) beta_ += s.row_squares[k] * s.row_squares[k];
    const double mu = trace / columns;
    double beta = (beta_ / rows - delta_) / (columns * rows);
    const double delta = (delta_ - 2.0 * mu * trace + columns * mu * mu) / columns;
    beta = std::min(beta, delta);
    const double shrinkage = beta == 0.0 ? 0.0 : beta / delta;
    for (std::size_t j = 0; j < p; ++j) {
        S[j + j * p] = (1.0 - shrinkage) * S[j + j * p] + shrinkage * mu;
        for (std::size_t i = j + 1; i < p; ++i) S[i + j * p] = (1.0 - shrinkage) * S[i + j * p];
    }
}

// The count of the window of p standardised columns in s.X; NaN when
// LAPACK fails.
double window_tests(const WindowScratch& s, std::size_t n, std::size_t p, double variance) {
    shrunk_covariance(s, n, p);
    const char values_only = 'N', lower = 'L';
    const int order = static_cast<int>(p);
    int info = 0;
    F77_CALL(dsyev)(&values_only, &lower, &order, s.S, &order, s.eigenvalues, s.work,
                    &s.work_size, &info FCONE FCONE);
    if (info != 0) return std::numeric_limits<double>::quiet_NaN();
    // Ascending from dsyev: the largest first is from the end. The total is
    // the same sum in the same order, so the running sum reaches it.
    double total = 0.0;
    for (std::size_t i = p; i-- > 0;) total += std::max(s.eigenvalues[i], 0.0);
    if (!(total > 0.0)) return 0.0;
    const double wanted = variance * total;
    double running = 0.0;
    std::size_t count = 0;
    for (std::size_t i = p; i-- > 0;) {
        running += std::max(s.eigenvalues[i], 0.0);
        ++count;
        if (running >= wanted) break;
    }
    return static_cast<double>(count);
}

// The columns of the run first .. last, inclusive.
std::size_t run_columns(std::ptrdiff_t first, std::ptrdiff_t last) {
    return first > last ? 0 : static_cast<std::size_t>(last - first + 1);
}

}  // namespace

std::size_t effective_tests_scratch(std::size_t n, std::size_t window) {
    return n * window + window * window + window + n + eigen_workspace(window);
}

double effective_tests(const double* genotypes, std::size_t n, std::size_t m,
                       std::size_t window, double variance, double* scratch) {
    if (m == 0) return 0.0;
    const WindowScratch s = lay_out(scratch, n, std::min(window, m));
    double tests = 0.0;
    for (std::size_t begin = 0; begin < m; begin += window) {
        const std::size_t p = std::min(window, m - begin);
        bool varies = false;
        for (std::size_t j = 0; j < p; ++j)
            varies = standardise(genotypes + (begin + j) * n, n, s.X + j * n) || varies;
        // All zeros: every eigenvalue is 0.
        if (varies) tests += window_tests(s, n, p, variance);
    }
    return tests;
}

void effective_tests_of_genes(const double* genotypes, std::size_t n,
                              const std::ptrdiff_t* first, const std::ptrdiff_t* last,
                              std::size_t genes, std::size_t window, double variance,
                              int threads, double* tests) {
    std::size_t longest = 0;
    double work = 0.0;
    for (std::size_t k = 0; k < genes; ++k) {
        const std::size_t m = run_columns(first[k], last[k]);
        const double w = static_cast<double>(std::min(window, m));
        // Per SNP, its share of a window's covariance (n / 2 multiply-adds
        // with each other SNP) and of its eigenvalues (about w^2).
        work += static_cast<double>(m) * w * (static_cast<double>(n) / 2.0 + w);
        longest = std::max(longest, m);
    }
    const int team = team_size(threads, work);
    const std::size_t per_thread = effective_tests_scratch(n, std::min(window, longest));
    std::vector<double> scratch(static_cast<std::size_t>(team) * per_thread);
    WorkQueue queue(genes);
    run_team(team, [&](int t) {
        double* const own = scratch.data() + static_cast<std::size_t>(t) * per_thread;
        for (std::size_t k; queue.take(k);) {
            const std::size_t m = run_columns(first[k], last[k]);
            const double* const columns =
                m == 0 ? genotypes : genotypes + static_cast<std::size_t>(first[k]) * n;
            tests[k] = effective_tests(columns, n, m, window, variance, own);
        }
    });
    for (std::size_t k = 0; k < genes; ++k)
        if (std::isnan(tests[k]))
            throw std::runtime_error("LAPACK could not find the eigenvalues of a window");
}

}  // namespace vintor
