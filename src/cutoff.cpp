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

double correlation_cutoff(double pvalue_threshold, double df) {
    if (std::isnan(pvalue_threshold) || pvalue_threshold >= 1.0) return NAN;
    const auto selected = [&](double r) { return cell_pvalue(r, df) < pvalue_threshold; };
    const double t = Rf_qt(pvalue_threshold / 2.0, df, 0, 0);
    const double start = std::isfinite(t) ? std::min(1.0, t / std::sqrt(df + t * t)) : 1.0;
    // qt() and the rounding above leave start within a few ulps of the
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

void correlation_edges(const double* log_edges, std::size_t count, double df, double* edges) {
    double largest = -INFINITY;
    for (std::size_t b = 0; b < count; ++b) {
        const double t = Rf_qt(std::pow(10.0, -log_edges[b]) / 2.0, df, 0, 0);
        const double r = std::isfinite(t) ? 1.0 / std::sqrt(df / (t * t) + 1.0) : 1.0;
        largest = std::max(largest, r);
        edges[b] = largest;
    }
}

}  // namespace vintor
