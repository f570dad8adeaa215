# The look of a whole scan. Every combination's p-value is counted into bins
# of -log10 p, whatever the threshold: the native call bins |r| against the
# edges of those bins at each call's degrees of freedom, so that no p-value
# is computed for the cells that are not reported. A scan's summary holds the
# test count (combinations with a p-value, as p.adjust() counts them), the
# NaN count, the records reported, the smallest p-value, the degrees of
# freedom and the histogram; result tables carry it as the attribute
# "summary" (and its test count as "tests") in the class "vintor_scan".

# Upper ends of the bins in -log10 p: 0.01 wide below 2 (the median p of a
# scan lies there), 0.1 wide to 20 and 1 wide to 330, past the p-value of
# the smallest double (10^-323.3). One more bin takes p = 0.
log_pvalue_edges <- function() {
  round(c(seq(0.01, 2, by = 0.01), seq(2.1, 20, by = 0.1), seq(21, 330, by = 1)), 2)
}

# Collects what the native calls of one scan count: add(tally) adds the
# tally a closed scan handle returns, value() the sum (see merge_tallies()).
tally_calls <- function() {
  tally <- empty_tally()
  list(add = function(native) tally <<- merge_tallies(list(tally, native)),
       value = function() tally)
}

# Counts by bin (the bins of log_pvalue_edges(), the bin of p = 0, then the
# NaN cells), records, the smallest p-value (NaN when none) and the degrees
# of freedom seen.
empty_tally <- function() {
  list(counts = numeric(length(log_pvalue_edges()) + 2L), records = 0,
       smallest_pvalue = NaN, df = numeric())
}

merge_tallies <- function(tallies) {
  smallest <- vapply(tallies, function(t) as.double(t$smallest_pvalue), numeric(1))
  list(counts = Reduce(`+`, lapply(tallies, `[[`, "counts")),
       records = sum(vapply(tallies, function(t) as.double(t$records), numeric(1))),
       smallest_pvalue = if (all(is.na(smallest))) NaN else min(smallest, na.rm = TRUE),
       df = sort(unique(unlist(lapply(tallies, `[[`, "df")))))
}

# The summary of a scan from its tally; `complete` is FALSE for a scan that
# stopped early, whose counts are those of the work finished.
scan_summary <- function(tally, complete = TRUE) {
  counts <- tally$counts
  nan <- counts[length(counts)]
  counts <- counts[-length(counts)]
  tests <- sum(counts)
  structure(list(tests = tests, nan = nan, records = tally$records,
                 smallest_pvalue = tally$smallest_pvalue, df = tally$df,
                 lambda = inflation_from_histogram(counts, tests),
                 edges = log_pvalue_edges(), counts = counts, complete = complete),
            class = "vintor_summary")
}

# The genomic inflation factor from the histogram: the median chi-square
# statistic, for an even count the mean of the two middle ones as median()
# takes it, over its null median. The middle order statistics are placed in
# their bins where the expected order statistics of evenly spread p-values
# lie; the bins around p = 0.5 are 0.01 wide in -log10 p.
inflation_from_histogram <- function(counts, tests) {
  if (tests == 0) return(NaN)
  largest <- 10^-c(0, log_pvalue_edges())
  smallest <- c(10^-log_pvalue_edges(), 0)
  # Ranks from the largest p-value down.
  above <- cumsum(counts)
  ranked <- function(rank) {
    bin <- which(above >= rank)[1]
    before <- if (bin > 1L) above[bin - 1L] else 0
    share <- (rank - before) / (counts[bin] + 1)
    largest[bin] - share * (largest[bin] - smallest[bin])
  }
  middle <- unique(c(floor((tests + 1) / 2), ceiling((tests + 1) / 2)))
  chi_square <- stats::qchisq(vapply(middle, ranked, numeric(1)), 1, lower.tail = FALSE)
  mean(chi_square) / stats::qchisq(0.5, 1)
}

# The genomic inflation factor of the p-values `p` themselves.
inflation_factor <- function(p) {
  chi_square <- stats::qchisq(p[!is.na(p)], 1, lower.tail = FALSE)
  stats::median(chi_square) / stats::qchisq(0.5, 1)
}

print.vintor_summary <- function(x, ...) {
  field <- function(label, value) cat(sub(" +$", "", sprintf("  %-18s%s", label, value)), "\n",
                                      sep = "")
  cat("vintor scan summary\n")
  if (!is.null(x$file)) field("file:", x$file)
  if (identical(x$complete, FALSE)) field("complete:", "no, the scan stopped early")
  field("tests:", format_count(x$tests))
  field("records:", format_count(x$records))
  field("no p-value (NaN):", format_count(x$nan))
  field("smallest p-value:", format(x$smallest_pvalue, digits = 4))
  field("lambda:", format(x$lambda, digits = 4))
  field("residual df:", paste(x$df, collapse = ", "))
  invisible(x)
}

# A result table as the class vintor_scan, with its summary, its test count
# and, when `fdr`, the Benjamini-Hochberg value of each record against the
# scan's test count (over the reported records, so conservative). A table
# that holds every p-value of the scan gives the summary its exact lambda.
as_vintor_scan <- function(table, summary, fdr = FALSE) {
  if (summary$tests > 0 && sum(!is.na(table$pvalue)) == summary$tests)
    summary$lambda <- inflation_factor(table$pvalue)
  if (fdr) table$fdr <- benjamini_hochberg(table$pvalue, summary$tests)
  attr(table, "tests") <- summary$tests
  attr(table, "summary") <- summary
  class(table) <- c("vintor_scan", "data.frame")
  table
}

benjamini_hochberg <- function(p, tests) {
  stats::p.adjust(p, "BH", n = max(tests, sum(!is.na(p))))
}

summary.vintor_scan <- function(object, ...) {
  summary <- attr(object, "summary")
  if (is.null(summary)) abort("this table carries no scan summary")
  summary
}

plot.vintor_scan <- function(x, ...) {
  summary <- summary.vintor_scan(x)
  old <- graphics::par(mfrow = c(1, 2))
  on.exit(graphics::par(old))
  qq_plot(summary, x$pvalue, ...)
  pvalue_histogram(summary)
  invisible(x)
}

plot.vintor_summary <- function(x, ...) {
  old <- graphics::par(mfrow = c(1, 2))
  on.exit(graphics::par(old))
  qq_plot(x, numeric(), ...)
  pvalue_histogram(x)
  invisible(x)
}

# Observed against expected -log10 p: the histogram's bins as points at their
# middle rank (all p-values), the reported records on top. Each axis runs to
# its own largest value; the test count and lambda go under the title, which
# then fits a half-width panel.
qq_plot <- function(summary, reported, ...) {
  tests <- summary$tests
  counts <- summary$counts
  lower <- c(0, summary$edges)
  upper <- c(summary$edges, 330)
  # Ranks counted from the smallest p-value.
  below <- rev(cumsum(rev(counts)))
  filled <- counts > 0
  middle_rank <- below[filled] - (counts[filled] - 1) / 2
  expected <- -log10((middle_rank - 0.5) / tests)
  observed <- (lower[filled] + upper[filled]) / 2
  reported <- sort(reported[!is.na(reported)])
  reported_expected <- -log10((seq_along(reported) - 0.5) / tests)
  reported_observed <- pmin(-log10(reported), 330)
  largest <- function(...) max(c(..., 1), na.rm = TRUE)
  graphics::plot(expected, observed, xlim = c(0, largest(expected, reported_expected)),
                 ylim = c(0, largest(observed, reported_observed)), pch = 20, col = "grey50",
                 xlab = expression(Expected ~ -log[10](p)),
                 ylab = expression(Observed ~ -log[10](p)), main = "QQ plot", las = 1, ...)
  graphics::mtext(sprintf("%s tests, lambda %.3f", format_count(tests), summary$lambda),
                  side = 3, line = 0.4, cex = 0.8 * graphics::par("cex"))
  graphics::abline(0, 1, lty = 2)
  graphics::points(reported_expected, reported_observed, pch = 20, col = "firebrick")
}

# The p-values in 20 bins of width 0.05, from the histogram's bins: each
# bin's count shared among the bins of p it overlaps, in proportion to the
# overlap (as if uniform in p within it).
pvalue_histogram <- function(summary) {
  largest <- 10^-c(0, summary$edges)
  smallest <- c(10^-summary$edges, 0)
  breaks <- seq(0, 1, by = 0.05)
  counts <- vapply(seq_len(20), function(b) {
    overlap <- pmax(0, pmin(largest, breaks[b + 1]) - pmax(smallest, breaks[b]))
    width <- largest - smallest
    sum(ifelse(width > 0, summary$counts * overlap / width, 0))
  }, numeric(1))
  ticks <- pretty(c(0, counts))
  graphics::barplot(counts, space = 0, names.arg = format(breaks[-21]), axes = FALSE,
                    ylim = range(ticks), xlab = "p-value (lower end of bin)",
                    ylab = "combinations", main = "All p-values")
  graphics::axis(2, at = ticks, labels = short_counts(ticks), las = 1)
}

# Axis labels of counts: 0, 400k, 1.2M, as wide as a few digits.
short_counts <- function(counts) {
  vapply(counts, function(count) {
    power <- if (count >= 1) min(3, floor(log10(count) / 3)) else 0
    paste0(format(signif(count / 1000^power, 3), scientific = FALSE),
           c("", "k", "M", "G")[power + 1])
  }, "")
}

# The summary of a result file lies beside it.
summary_path <- function(file) paste0(file, ".summary")

# A small text format: a title line, then "key<TAB>value" lines, then the
# histogram as "bin<TAB>count" lines (the upper end of each bin in -log10 p;
# "zero" for p = 0). Numbers are written so that they read back identically.
# `extra` are further "key<TAB>value" lines, which readers skip.
write_summary <- function(summary, path, extra = NULL) {
  number <- function(value) if (is.nan(value)) "nan" else sprintf("%.17g", value)
  lines <- c("vintor scan summary 1",
             paste0("tests\t", number(summary$tests)),
             paste0("nan\t", number(summary$nan)),
             paste0("records\t", number(summary$records)),
             paste0("smallest_pvalue\t", number(summary$smallest_pvalue)),
             paste0("df\t", paste(vapply(summary$df, number, ""), collapse = ",")),
             # Absent from a finished scan's summary, which reads as complete.
             if (identical(summary$complete, FALSE)) "complete\tfalse",
             extra,
             "bin\tcount",
             paste0(c(sprintf("%.2f", summary$edges), "zero"), "\t",
                    vapply(summary$counts, number, "")))
  temporary <- paste0(path, ".tmp")
  writeLines(lines, temporary)
  if (!file.rename(temporary, path)) {
    unlink(temporary)
    abort("cannot write the scan summary `", path, "`")
  }
  invisible(path)
}

read_summary <- function(path) {
  lines <- readLines(path, warn = FALSE)
  fields <- strsplit(lines, "\t", fixed = TRUE)
  bad <- function() abort("`", path, "` is not a scan summary")
  if (!length(lines) || lines[1] != "vintor scan summary 1") bad()
  value <- function(key) {
    row <- Find(function(f) identical(f[1], key), fields)
    if (is.null(row)) bad()
    if (length(row) < 2L) return(numeric())
    as.numeric(strsplit(row[2], ",", fixed = TRUE)[[1]])
  }
  start <- match("bin\tcount", lines)
  if (is.na(start)) bad()
  histogram <- fields[-seq_len(start)]
  counts <- as.numeric(vapply(histogram, `[`, "", 2L))
  if (length(counts) != length(log_pvalue_edges()) + 1L || anyNA(counts)) bad()
  complete <- Find(function(f) identical(f[1], "complete"), fields)
  complete <- if (is.null(complete)) "true" else complete[-1]
  if (!identical(complete, "true") && !identical(complete, "false")) bad()
  scan_summary(list(counts = c(counts, value("nan")), records = value("records"),
                    smallest_pvalue = value("smallest_pvalue"), df = value("df")),
               complete = complete == "true")
}
