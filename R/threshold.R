# The native filter turns a cell's r into a p-value with the t distribution
# on df degrees of freedom. For a given df the p-value falls as |r| grows, so
# "p below a threshold" is "|r| above some cut-off": the largest double r*
# whose p-value is not below the threshold, so that |r| > r* holds for the
# cells with p < pvalue_threshold (up to the last bit). NA (report every
# cell, missing ones included) for a threshold of NA or 1. The native code
# finds it with the very operations that give the cells their p-values.
correlation_cutoff <- function(pvalue_threshold, df) {
  native_correlation_cutoff(pvalue_threshold, df)
}
