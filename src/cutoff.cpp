#include "cutoff.h"

#include <R.h>
#include <Rmath.h>
#include <algorithm>
#include <cfloat>
#include <cmath>

namespace vintor {

double t_from_correlation(double r, double df) { return r * std::sqrt(df / (1.0 - r * r)); }

double cell_pvalue(double r, double df) {
    return 2.0 * Rf_pt(std::fabs(t_from_correlation(r, df)), df, 0, 0);
}

double test_pvalue(double r, double df, double q) {
    if (q == 1.0) return cell_pvalue(r, df);
    const double f = r * r * df / (q * (1.0 - r * r));
    return Rf_pf(f, q, df, 0, 0);
}

namespace {

// The correlation scale of a statistic: of t for q = 1, of F otherwise.
double correlation_of_quantile(double statistic, double df, double q) {
    if (!std::isfinite(statistic)) return 1.0;
    if (q == 1.0) return 1.0 / std::sqrt(df / (statistic * statistic) + 1.0);
    return std::sqrt(q * statistic / (q * statistic + df));
}

double upper_quantile(double pvalue, double df, double q) {
    return q == 1.0 ? Rf_qt(pvalue / 2.0, df, 0, 0) : Rf_qf(pvalue, q, df, 0, 0);
}

}  // namespace

double correlation_cutoff(double pvalue_threshold, double df, double q) {
    if (std::isnan(pvalue_threshold) || pvalue_threshold >= 1.0) return NAN;
    const auto selected = [&](double r) { return test_pvalue(r, df, q) < pvalue_threshold; };
    const double quantile = upper_quantile(pvalue_threshold, df, q);
    const double start =
        !std::isfinite(quantile) ? 1.0
        : q == 1.0 ? std::min(1.0, quantile / std::sqrt(df + quantile * quantile))
                   : std::min(1.0, correlation_of_quantile(quantile, df, q));
    // The quantile and the rounding above leave start within a few ulps of the
    // answer: a bracket [below, above] widens from it in doubling steps,
    // then halves until its ends are neighbouring doubles. r = 0 gives p = 1
    // and r = 1 gives p = 0, so the bracket always closes inside [0, 1].
    double step = std::max(start * DBL_EPSILON, DBL_MIN);
    double below, above;
    if (selected(start)) {
        above = start;
        for (;;) {
            below = std::max(above - step, 0.0);
            if (!selected(below)) break;
            above = below;
            step = 2.0 * step;
        }
    } else {
        below = start;
        for (;;) {
            above = std::min(below + step, 1.0);
            if (selected(above)) break;
            below = above;
            step = 2.0 * step;
        }
    }
    for (;;) {
        const double middle = (below + above) / 2.0;
        if (middle <= below || middle >= above) break;
        if (selected(middle))
            above = middle;
        else
            below = middle;
    }
    return below;
}

void correlation_edges(const double* log_edges, std::size_t count, double df, double* edges,
                       double q) {
    double largest = -INFINITY;
    for (std::size_t b = 0; b < count; ++b) {
        const double r = correlation_of_quantile(
            upper_quantile(std::pow(10.0, -log_edges[b]), df, q), df, q);
        largest = std::max(largest, r);
        edges[b] = largest;
    }
}

}  // namespace vintor
