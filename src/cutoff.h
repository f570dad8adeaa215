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

// The largest double r* whose p-value on `df` degrees of freedom is not below
// `pvalue_threshold`, so that |r| > r* holds exactly for the cells with p <
// pvalue_threshold. NaN (every cell) for a threshold of NaN or at least 1.
double correlation_cutoff(double pvalue_threshold, double df);

// The |r| edges of histogram bins whose upper ends are -log10 p =
// log_edges[b] on `df` degrees of freedom, made non-decreasing: r_b =
// 1 / sqrt(df / t_b^2 + 1) for the t_b of p = 10^-log_edges[b], 1 where
// t_b is not finite.
void correlation_edges(const double* log_edges, std::size_t count, double df, double* edges);

}  // namespace vintor

#endif
