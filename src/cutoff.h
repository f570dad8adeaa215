#ifndef VINTOR_CUTOFF_H
#define VINTOR_CUTOFF_H

#include <cstddef>

// A cell's statistic and p-value from its correlation r on df degrees of
// freedom, and the |r| cut-offs that select by p-value. Every scan and the
// R code (through the registered wrapper) use these, so a cut-off and the
// p-values it selects come from the same double operations; the file is
// built without contraction into fused multiply-adds.
namespace vintor {

// t = r sqrt(df / (1 - r^2)).
double t_from_correlation(double r, double df);

// The two-sided Student-t p-value of t_from_correlation(r, df).
double cell_pvalue(double r, double df);

// The p-value of a test of q coefficients whose statistic is given on the
// scale of a correlation, r = sqrt(q F / (q F + df)) for its F statistic on
// (q, df) degrees of freedom: for q = 1 cell_pvalue(r, df), else the upper
// tail of F = r^2 df / (q (1 - r^2)).
double test_pvalue(double r, double df, double q);

// The largest double r* whose p-value on `df` degrees of freedom (and q in
// the numerator) is not below `pvalue_threshold`, so that |r| > r* holds
// exactly for the cells with p < pvalue_threshold. NaN (every cell) for a
// threshold of NaN or at least 1.
double correlation_cutoff(double pvalue_threshold, double df, double q = 1.0);

// The |r| edges of histogram bins whose upper ends are -log10 p =
// log_edges[b] on `df` degrees of freedom, made non-decreasing: r_b =
// 1 / sqrt(df / t_b^2 + 1) for the t_b of p = 10^-log_edges[b], 1 where
// t_b is not finite.
// With q > 1, the same for tests of q coefficients on the scale of
// test_pvalue().
void correlation_edges(const double* log_edges, std::size_t count, double df, double* edges,
                       double q = 1.0);

}  // namespace vintor

#endif
