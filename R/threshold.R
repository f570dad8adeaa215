# The native filter keeps a cell when |r| exceeds a cut-off, and turns r into
# a p-value with the t distribution on df degrees of freedom. For a given df
# the p-value falls as |r| grows, so "p below a threshold" is "|r| above some
# cut-off"; these functions find the cut-off that selects exactly p < threshold.

# The p-value of a cell r, in the same double operations as the native code.
cell_pvalue <- function(r, df) {
  t <- r * sqrt(df / (1 - r * r))
  2 * stats::pt(abs(t), df, lower.tail = FALSE)
}

# The largest double r* whose p-value on `df` degrees of freedom is not below
# `pvalue_threshold`, so that |r| > r* holds for the cells with p <
# pvalue_threshold (up to the last bit). NA (report every cell, missing ones
# included) for a threshold of NA or 1.
correlation_cutoff <- function(pvalue_threshold, df) {
  if (is.na(pvalue_threshold) || pvalue_threshold >= 1) return(NA_real_)
  df <- as.double(df)
  selected <- function(r) cell_pvalue(r, df) < pvalue_threshold
  t <- stats::qt(pvalue_threshold / 2, df, lower.tail = FALSE)
  start <- if (is.finite(t)) min(1, t / sqrt(df + t * t)) else 1
  # qt() and the rounding above leave start within a few ulps of the answer:
  # widen a bracket [below, above] from it in doubling steps, then halve it
  # until the two ends are neighbouring doubles. r = 0 gives p = 1 and r = 1
  # gives p = 0, so the bracket always closes inside [0, 1].
  step <- max(start * .Machine$double.eps, .Machine$double.xmin)
  if (selected(start)) {
    above <- start
    repeat {
      below <- max(above - step, 0)
      if (!selected(below)) break
      above <- below
      step <- 2 * step
    }
  } else {
    below <- start
    repeat {
      above <- min(below + step, 1)
      if (selected(above)) break
      below <- above
      step <- 2 * step
    }
  }
  repeat {
    middle <- (below + above) / 2
    if (middle <= below || middle >= above) break
    if (selected(middle)) above <- middle else below <- middle
  }
  below
}
