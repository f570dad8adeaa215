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
log_pvalue_edges <- local({
  # Made once, when the package is built: every scan and summary asks.
  edges <- round(c(seq(0.01, 2, by = 0.01), seq(2.1, 20, by = 0.1), seq(21, 330, by = 1)), 2)
  function() edges
})

# Collects what the native calls of one scan count: add(tally) adds the
# tally a closed scan handle returns, value() the sum (see merge_tallies()).
tally_calls <- function() {
  tally <- empty_tally()
  list(add = function(native) tally <<- merge_tallies(list(tally, class_tally(native))),
       value = function() tally)
}

# Counts by bin (the bins of log_pvalue_edges(), the bin of p = 0, then the
# NaN cells), records, the smallest p-value (NaN when none) and the degrees
# of freedom seen, and the combinations an allele filter left untested
# (`filtered`, not among the NaN ones); a scan of cis and trans pairs also has `classes`, the
# tallies of each (cis, trans), which the top level sums.
empty_tally <- function() {
  list(counts = numeric(length(log_pvalue_edges()) + 2L), records = 0,
       smallest_pvalue = NaN, df = numeric(), filtered = 0)
}

# The tally of a closed scan handle, which holds that of its trans calls
# apart when it has some, and the best combination of each gene of a cis
# scan (`genes`, see gene_tallies()).
class_tally <- function(native) {
  genes <- native$genes
  native$genes <- NULL
  if (!is.null(native$trans)) {
    classes <- list(cis = native[setdiff(names(native), "trans")], trans = native$trans)
    native <- c(merge_tallies(classes), list(classes = classes))
  }
  native$genes <- genes
  native
}

# Per gene (in the scan's order of the responses) the best of its
# combinations in any of `genes` (the first on a tie), and the sum of its
# tests: list(pvalue, x, z, beta, se, tests).
gene_tallies <- function(genes) {
  merged <- genes[[1]]
  for (more in genes[-1]) {
    better <- !is.na(more$pvalue) & (is.na(merged$pvalue) | more$pvalue < merged$pvalue)
    for (field in c("pvalue", "x", "z", "beta", "se"))
      merged[[field]][better] <- more[[field]][better]
    merged$tests <- merged$tests + more$tests
  }
  merged
}

merge_tallies <- function(tallies) {
  smallest <- vapply(tallies, function(t) as.double(t$smallest_pvalue), numeric(1))
  merged <- list(counts = Reduce(`+`, lapply(tallies, `[[`, "counts")),
                 records = sum(vapply(tallies, function(t) as.double(t$records), numeric(1))),
                 smallest_pvalue = if (all(is.na(smallest))) NaN else min(smallest, na.rm = TRUE),
                 df = sort(unique(unlist(lapply(tallies, `[[`, "df")))),
                 filtered = sum(vapply(tallies, function(t) as.double(sum(t$filtered)), numeric(1))))
  with_genes <- Filter(function(t) !is.null(t$genes), tallies)
  if (length(with_genes)) merged$genes <- gene_tallies(lapply(with_genes, `[[`, "genes"))
  classed <- Filter(function(t) !is.null(t$classes), tallies)
  if (length(classed))
    merged$classes <- lapply(c(cis = "cis", trans = "trans"), function(class) {
      merge_tallies(lapply(classed, function(t) t$classes[[class]]))
    })
  merged
}

# The summary of a scan from its tally; `complete` is FALSE for a scan that
# stopped early, whose counts are those of the work finished. A cis scan's
# summary holds the table of its genes' best combinations (see
# gene_summary()), the genes named by `names` in the tally's order.
scan_summary <- function(tally, complete = TRUE, names = NULL) {
  counts <- tally$counts
  nan <- counts[length(counts)]
  counts <- counts[-length(counts)]
  tests <- sum(counts)
  summary <- list(tests = tests, nan = nan, records = tally$records,
                  smallest_pvalue = tally$smallest_pvalue, df = tally$df,
                  lambda = inflation_from_histogram(counts, tests),
                  edges = log_pvalue_edges(), counts = counts, complete = complete,
                  filtered = if (is.null(tally$filtered)) 0 else tally$filtered)
  if (!is.null(tally$classes))
    summary$classes <- lapply(tally$classes, scan_summary, complete = complete)
  if (!is.null(tally$genes)) summary$genes <- gene_summary(tally$genes, names)
  structure(summary, class = "vintor_summary")
}

# The genes' best combinations as a table: gene, x, z, pvalue, beta, se,
# tests; a gene without any test has NA in all but its name.
gene_summary <- function(genes, names) {
  missing <- function(values) replace(values, is.nan(values), NA_real_)
  table_of(gene = names, x = genes$x, z = genes$z, pvalue = missing(genes$pvalue),
           beta = missing(genes$beta), se = missing(genes$se), tests = genes$tests)
}

# The data frame of the named vectors `...`, of one length, as
# data.frame(..., stringsAsFactors = FALSE) makes it: without its checks and
# conversions, which cost a third of a millisecond a table on every scan.
table_of <- function(...) {
  columns <- list(...)
  structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1]])))
}

# The tally a summary was made from (see scan_summary()).
summary_tally <- function(summary) {
  tally <- list(counts = c(summary$counts, summary$nan), records = summary$records,
                smallest_pvalue = summary$smallest_pvalue, df = summary$df,
                filtered = summary$filtered)
  if (!is.null(summary$classes)) tally$classes <- lapply(summary$classes, summary_tally)
  tally
}

# The gene tables of several summaries as one (see gene_summary()): per gene
# by name, its best combination (the first on a tie) and the sums of its
# tests and effective tests.
merge_gene_summaries <- function(tables) {
  table <- do.call(rbind, tables)
  table <- table[order(match(table$gene, unique(table$gene)), is.na(table$pvalue),
                       table$pvalue), , drop = FALSE]
  first <- !duplicated(table$gene)
  merged <- table[first, , drop = FALSE]
  for (column in intersect(c("tests", "tests_eff"), names(table)))
    merged[[column]] <- as.double(tapply(table[[column]], factor(table$gene, merged$gene), sum))
  `rownames<-`(merged, NULL)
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
  if (isTRUE(x$filtered > 0)) field("filtered:", paste(format_count(x$filtered),
                                                       "(allele frequency)"))
  field("smallest p-value:", format(x$smallest_pvalue, digits = 4))
  field("lambda:", format(x$lambda, digits = 4))
  field("residual df:", paste(x$df, collapse = ", "))
  for (class in names(x$classes)) {
    part <- x$classes[[class]]
    field(paste0(class, " pairs:"),
          sprintf("%s tests, %s records, smallest p-value %s, lambda %s",
                  format_count(part$tests), format_count(part$records),
                  format(part$smallest_pvalue, digits = 4), format(part$lambda, digits = 4)))
  }
  invisible(x)
}

# A result table as the class vintor_scan, with its summary, its test count
# and, when `fdr`, the Benjamini-Hochberg value of each record against the
# scan's test count (over the reported records, so conservative). A table
# that holds every p-value of the scan gives the summary its exact lambda.
# A scan of cis and trans pairs (a table with the column `cis`) gets both per
# class, against the class's test count.
as_vintor_scan <- function(table, summary, fdr = FALSE) {
  exact_lambda <- function(summary, p) {
    if (summary$tests > 0 && sum(!is.na(p)) == summary$tests)
      summary$lambda <- inflation_factor(p)
    summary
  }
  summary <- exact_lambda(summary, table$pvalue)
  values <- if (fdr) benjamini_hochberg(table$pvalue, summary$tests)
  if (!is.null(summary$classes) && is.logical(table$cis)) {
    for (class in names(summary$classes)) {
      rows <- which(table$cis == (class == "cis"))
      summary$classes[[class]] <- exact_lambda(summary$classes[[class]], table$pvalue[rows])
      if (fdr)
        values[rows] <- benjamini_hochberg(table$pvalue[rows], summary$classes[[class]]$tests)
    }
  }
  if (fdr) table$fdr <- values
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

plot.vintor_scan <- function(x, what = c("qq", "genome"), y_positions = NULL,
                             x_positions = NULL, ...) {
  what <- check_choice(what, c("qq", "genome"), "what")
  if (what == "genome") {
    positions <- record_positions(x, y_positions, x_positions)
    genome_plot(x, positions$genes, positions$snps, ...)
    return(invisible(x))
  }
  summary <- summary.vintor_scan(x)
  old <- graphics::par(mfrow = c(1, 2))
  on.exit(graphics::par(old))
  qq_plot(qq_layers(summary, x), ...)
  pvalue_histogram(summary)
  invisible(x)
}

plot.vintor_summary <- function(x, ...) {
  old <- graphics::par(mfrow = c(1, 2))
  on.exit(graphics::par(old))
  qq_plot(qq_layers(x, NULL), ...)
  pvalue_histogram(x)
  invisible(x)
}

# The positions of a table's genes and SNPs for the genome plot: those given
# (tables as cis_window() takes them), else those a cis scan attached.
record_positions <- function(table, genes, snps) {
  attached <- attr(table, "positions")
  if (is.null(genes)) genes <- attached$genes
  if (is.null(snps)) snps <- attached$snps
  if (is.null(genes) || is.null(snps))
    abort("`what = \"genome\"` needs the positions of the genes and SNPs: a cis scan's table ",
          "carries them; for another, give `y_positions` and `x_positions` as cis_window() ",
          "takes them")
  list(genes = genes, snps = snps)
}

# What the QQ plot draws: one layer per class of a scan of cis and trans
# pairs (its summary and its records' p-values), else one of the whole scan.
qq_layers <- function(summary, table) {
  classes <- summary$classes
  pvalues <- as.double(table$pvalue)
  if (is.null(classes))
    return(list(list(label = "records", summary = summary, reported = pvalues,
                     colours = c("grey50", "firebrick"))))
  colours <- list(cis = c("#9ecae1", "#08519c"), trans = c("grey60", "firebrick"))
  lapply(names(classes), function(class) {
    rows <- if (!is.null(table$cis)) table$cis == (class == "cis") else logical()
    list(label = class, summary = classes[[class]], reported = pvalues[rows],
         colours = colours[[class]])
  })
}

# Observed against expected -log10 p, per layer (see qq_layers()): the
# histogram's bins as points at their middle rank (all p-values), the
# reported records on top. Each axis runs to its own largest value; the test
# count and lambda go under the title, which then fits a half-width panel.
qq_plot <- function(layers, ...) {
  points <- lapply(layers, qq_points)
  largest <- function(field) {
    max(c(unlist(lapply(points, `[[`, field)), 1), na.rm = TRUE)
  }
  graphics::plot(NA, xlim = c(0, largest("expected")), ylim = c(0, largest("observed")),
                 xlab = expression(Expected ~ -log[10](p)),
                 ylab = expression(Observed ~ -log[10](p)), main = "QQ plot", las = 1, ...)
  graphics::mtext(paste(vapply(layers, function(layer) {
    sprintf("%s%s tests, lambda %.3f", if (length(layers) > 1L) paste0(layer$label, ": ") else "",
            format_count(layer$summary$tests), layer$summary$lambda)
  }, ""), collapse = "; "), side = 3, line = 0.4, cex = 0.8 * graphics::par("cex"))
  graphics::abline(0, 1, lty = 2)
  for (k in seq_along(layers)) {
    graphics::points(points[[k]]$bins_expected, points[[k]]$bins_observed, pch = 20,
                     col = layers[[k]]$colours[1])
    graphics::points(points[[k]]$records_expected, points[[k]]$records_observed, pch = 20,
                     col = layers[[k]]$colours[2])
  }
  if (length(layers) > 1L)
    graphics::legend("topleft", legend = vapply(layers, `[[`, "", "label"), pch = 20,
                     col = vapply(layers, function(layer) layer$colours[2], ""), bty = "n")
}

# The points of one QQ layer: its bins and its records, expected and
# observed -log10 p.
qq_points <- function(layer) {
  summary <- layer$summary
  tests <- summary$tests
  counts <- summary$counts
  lower <- c(0, summary$edges)
  upper <- c(summary$edges, 330)
  # Ranks counted from the smallest p-value.
  below <- rev(cumsum(rev(counts)))
  filled <- counts > 0
  middle_rank <- below[filled] - (counts[filled] - 1) / 2
  reported <- sort(layer$reported[!is.na(layer$reported)])
  points <- list(bins_expected = -log10((middle_rank - 0.5) / tests),
                 bins_observed = (lower[filled] + upper[filled]) / 2,
                 records_expected = -log10((seq_along(reported) - 0.5) / tests),
                 records_observed = pmin(-log10(reported), 330))
  c(points, list(expected = c(points$bins_expected, points$records_expected),
                 observed = c(points$bins_observed, points$records_observed)))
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
# `extra` are further "key<TAB>value" lines, which readers skip. A scan of
# cis and trans pairs adds its classes' fields under keys that start with
# the class ("cis_nan") and their counts as two more columns of the
# histogram.
write_summary <- function(summary, path, extra = NULL) {
  number <- function(value) if (is.nan(value)) "nan" else sprintf("%.17g", value)
  fields <- function(summary, prefix = "") {
    paste0(prefix, c("tests\t", "nan\t", "records\t", "smallest_pvalue\t", "df\t"),
           c(number(summary$tests), number(summary$nan), number(summary$records),
             number(summary$smallest_pvalue),
             paste(vapply(summary$df, number, ""), collapse = ",")))
  }
  classes <- names(summary$classes)
  counts <- do.call(paste, c(lapply(c(list(summary), summary$classes), function(part) {
    vapply(part$counts, number, "")
  }), sep = "\t"))
  lines <- c("vintor scan summary 1",
             fields(summary),
             unlist(lapply(classes, function(class) {
               fields(summary$classes[[class]], paste0(class, "_"))
             })),
             # Absent from a finished scan's summary, which reads as complete.
             if (identical(summary$complete, FALSE)) "complete\tfalse",
             # Absent from a scan without allele filters.
             if (isTRUE(summary$filtered > 0)) paste0("filtered\t", number(summary$filtered)),
             extra,
             paste(c("bin", "count", classes), collapse = "\t"),
             paste0(c(sprintf("%.2f", summary$edges), "zero"), "\t", counts),
             gene_lines(summary$genes, number))
  temporary <- paste0(path, ".tmp")
  writeLines(lines, temporary)
  if (!file.rename(temporary, path)) {
    unlink(temporary)
    abort("cannot write the scan summary `", path, "`")
  }
  invisible(path)
}

# A gene table (see gene_summary()) after the histogram: a line
# "genes<TAB><count>", its titles, then a line per gene, numbers written by
# `number`.
gene_lines <- function(genes, number) {
  if (is.null(genes)) return(character())
  numeric <- vapply(genes, is.numeric, logical(1))
  columns <- lapply(seq_along(genes), function(c) {
    if (numeric[c]) vapply(genes[[c]], number, "") else genes[[c]]
  })
  c(paste0("genes\t", nrow(genes)), paste(names(genes), collapse = "\t"),
    if (nrow(genes)) do.call(paste, c(columns, sep = "\t")))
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
  start <- match(c("bin\tcount", "bin\tcount\tcis\ttrans"), lines)
  start <- start[!is.na(start)]
  if (length(start) != 1L) bad()
  genes_at <- which(startsWith(lines, "genes\t"))
  genes_at <- genes_at[genes_at > start][1]
  histogram <- fields[seq.int(start + 1L, if (is.na(genes_at)) length(lines) else genes_at - 1L)]
  fields <- fields[seq_len(start - 1L)]
  tally <- function(column, prefix = "") {
    counts <- suppressWarnings(as.numeric(vapply(histogram, `[`, "", column)))
    if (length(counts) != length(log_pvalue_edges()) + 1L || anyNA(counts)) bad()
    list(counts = c(counts, value(paste0(prefix, "nan"))),
         records = value(paste0(prefix, "records")),
         smallest_pvalue = value(paste0(prefix, "smallest_pvalue")),
         df = value(paste0(prefix, "df")))
  }
  complete <- Find(function(f) identical(f[1], "complete"), fields)
  complete <- if (is.null(complete)) "true" else complete[-1]
  if (!identical(complete, "true") && !identical(complete, "false")) bad()
  whole <- tally(2L)
  filtered <- Find(function(f) identical(f[1], "filtered"), fields)
  if (!is.null(filtered)) whole$filtered <- suppressWarnings(as.numeric(filtered[2]))
  if (anyNA(whole$filtered)) bad()
  if (grepl("\tcis\ttrans$", lines[start]))
    whole$classes <- list(cis = tally(3L, "cis_"), trans = tally(4L, "trans_"))
  summary <- scan_summary(whole, complete = complete == "true")
  if (!is.na(genes_at)) summary$genes <- read_gene_lines(lines, genes_at, bad)
  summary
}

# The gene table whose "genes" line is lines[at] (see gene_lines()).
read_gene_lines <- function(lines, at, bad) {
  count <- suppressWarnings(as.numeric(sub("^genes\t", "", lines[at])))
  if (is.na(count) || length(lines) < at + 1 + count) bad()
  titles <- strsplit(lines[at + 1], "\t", fixed = TRUE)[[1]]
  rows <- strsplit(lines[at + 1 + seq_len(count)], "\t", fixed = TRUE)
  if (!all(lengths(rows) == length(titles)) || !identical(titles[1:3], c("gene", "x", "z")))
    bad()
  columns <- lapply(seq_along(titles), function(c) vapply(rows, `[`, "", c))
  names(columns) <- titles
  for (c in titles[-(1:3)]) columns[[c]] <- suppressWarnings(as.numeric(columns[[c]]))
  genes <- data.frame(columns, stringsAsFactors = FALSE, check.names = FALSE)
  genes$x[is.na(genes$pvalue)] <- NA_character_
  genes$z[is.na(genes$pvalue)] <- NA_character_
  genes
}
