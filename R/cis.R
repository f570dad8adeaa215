# cis scans: only the pairs of a response column (a gene) and a scanned
# column (a SNP) that lie within a window on the same chromosome. The SNP is
# at distance 0 from a gene when it lies in [start, end], else at its
# distance from the nearer end; it is cis when that distance is at most the
# window, as MatrixEQTL's cisDist counts it.

cis_window <- function(y_positions, x_positions, window = 1e6) {
  if (inherits(x_positions, "vintor_pgen_matrix")) x_positions <- pgen_positions(x_positions)
  cis <- window_tables(y_positions, x_positions, window,
                       c("y_positions", "x_positions", "window"))
  genes <- unique(cis$genes$chromosome)
  snps <- unique(cis$snps$chromosome)
  if (length(genes) && length(snps)) {
    if (!length(intersect(genes, snps)))
      abort("`y_positions` and `x_positions` share no chromosome (", chromosome_list(genes),
            " against ", chromosome_list(snps), "); check how each names them")
    report_lone_chromosomes(setdiff(genes, snps), setdiff(snps, genes))
  }
  structure(cis, class = "vintor_cis_window")
}

print.vintor_cis_window <- function(x, ...) {
  cat(sprintf("cis window of %s bp around %d gene(s) and %d SNP(s) on %d chromosome(s)\n",
              format(x$window, big.mark = ",", scientific = FALSE), nrow(x$genes),
              nrow(x$snps), length(unique(x$genes$chromosome))))
  invisible(x)
}

# The tables and the width of a window, checked: the genes' and SNPs' tables (see
# position_table()) and the window, `args` naming the three for messages.
# A window is checked again where a scan uses it, since a user may have
# edited it since cis_window() made it.
window_tables <- function(genes, snps, window, args) {
  genes <- position_table(genes, args[1], c("id", "chromosome", "start", "end"))
  snps <- position_table(snps, args[2], c("id", "chromosome", "position"))
  if (!is.numeric(window) || length(window) != 1L || is.na(window) || window < 0)
    abort("`", args[3], "` must be a number of base pairs of at least 0 (Inf for whole ",
          "chromosomes)")
  reversed <- which(genes$start > genes$end)
  if (length(reversed))
    abort(length(reversed), " row(s) of `", args[1], "` start after they end (first: ",
          genes$id[reversed[1]], ")")
  list(genes = genes, snps = snps, window = as.double(window))
}

# The first columns of a positions table, by position, under the names
# `fields`: ids (unique), chromosomes (see chromosome_codes()) and whole
# positions.
position_table <- function(value, arg, fields) {
  if (!is.data.frame(value) || ncol(value) < length(fields))
    abort("`", arg, "` must be a data frame whose first ", length(fields), " columns are ",
          paste(fields, collapse = ", "))
  table <- stats::setNames(as.list(value)[seq_along(fields)], fields)
  table$id <- as.character(table$id)
  table$chromosome <- chromosome_codes(as.character(table$chromosome))
  for (field in c("id", "chromosome")) {
    absent <- is.na(table[[field]]) | !nzchar(table[[field]])
    if (any(absent))
      abort("`", arg, "` lacks the ", field, " of ", sum(absent), " row(s) (first: row ",
            which(absent)[1], ")")
  }
  repeated <- anyDuplicated(table$id)
  if (repeated)
    abort("`", arg, "` holds the id \"", table$id[repeated], "\" more than once")
  for (field in fields[-(1:2)]) {
    column <- table[[field]]
    if (!is.numeric(column) || is.object(column))
      abort("`", arg, "`'s column ", field, " must be numbers, not ", class(column)[1])
    bad <- !is.finite(column)
    if (any(bad))
      abort("`", arg, "` lacks the ", field, " of ", sum(bad), " row(s) (first: ",
            table$id[which(bad)[1]], ")")
    table[[field]] <- as.double(column)
  }
  as.data.frame(table, stringsAsFactors = FALSE)
}

# Chromosome names as the two tables are compared: without a leading "chr"
# (in any case), and PLINK's numbers and names for the sex chromosomes and
# the mitochondrion as one name each, in capitals; NA stays NA. 25 (XY) is
# PLINK's pseudo-autosomal region of X, whose positions are X's: it is X.
# Each distinct name is rewritten once: a table has millions of rows but a
# few dozen chromosomes.
chromosome_codes <- function(chromosomes) {
  found <- unique(chromosomes)
  bare <- sub("^chr", "", found, ignore.case = TRUE)
  codes <- c("23" = "X", "X" = "X", "24" = "Y", "Y" = "Y", "25" = "X", "XY" = "X",
             "26" = "MT", "M" = "MT", "MT" = "MT")
  coded <- unname(codes[toupper(bare)])
  ifelse(is.na(coded), bare, coded)[match(chromosomes, found)]
}

# Tells which chromosomes of the genes have no SNP, and of the SNPs no gene:
# their genes and SNPs are in no cis pair, which often means that the two
# tables name a chromosome differently.
report_lone_chromosomes <- function(genes_only, snps_only) {
  clauses <- c(
    if (length(genes_only))
      paste0("no SNP lies on chromosome(s) ", name_list(genes_only), " of `y_positions`, ",
             "whose genes have no cis pair"),
    if (length(snps_only))
      paste0("no gene lies on chromosome(s) ", name_list(snps_only), " of `x_positions`"))
  if (length(clauses)) message("vintor: ", paste(clauses, collapse = "; "))
}

chromosome_list <- function(found) {
  paste0(paste(utils::head(found, 3), collapse = ", "), if (length(found) > 3) ", ...")
}

# Rows of `table` for each of `names` (column names of the input `arg`);
# refuses columns without a position. Column names of a BEDMatrix carry the
# counted allele ("rs1_A"), so a name also matches the id before its last "_".
position_rows <- function(table, names, arg, table_arg) {
  rows <- match(names, table$id)
  unmatched <- is.na(rows)
  rows[unmatched] <- match(sub("_[^_]*$", "", names[unmatched]), table$id)
  absent <- which(is.na(rows))
  if (length(absent))
    abort(length(absent), " of the ", length(names), " columns of `", arg, "` have no ",
          "position in `", table_arg, "` (first: ", names[absent[1]], ")")
  rows
}

# Genes per pass of a cis scan, at most: a pass holds a result cell for each
# of its genes and SNPs, which bounds its memory. A screened pass computes
# only the cells near its genes' windows; one that computes every cell (a
# scan that reports every combination) keeps its cells within
# cis_spare_cells times its cis pairs, more passes costing less than cells
# outside the windows.
cis_pass_genes <- 128L
cis_spare_cells <- 3
# Bytes of prepared SNPs a cis scan reads at a time, at most: the prepared
# read then stays in cache while its passes scan it, and so do the copies
# of its span runs.
cis_read_bytes <- 32e6

# The window's positions for the columns of y (`y_names`) and x
# (`x_names`), looked up once: `snps` holds an entry per column of x, in
# its order, and `genes` an entry per column of y in their order along the
# genome (by chromosome, in the order they first appear, then by start and
# end), which `y_order` lists. A cis scan holds its prepared responses in
# that order. Fields are vectors, indexed faster than a data frame's rows,
# and chromosomes are numbered in the order of the genes', then those of
# SNPs on chromosomes without genes (`chromosomes` names them).
cis_columns <- function(cis, y_names, x_names) {
  if (!is.list(cis)) abort("`cis` must be NULL or made by cis_window()")
  cis <- window_tables(cis[["genes"]], cis[["snps"]], cis[["window"]],
                       c("cis$genes", "cis$snps", "cis$window"))
  # The ids are left behind: copying a character vector touches every string.
  rows <- function(table, at) lapply(as.list(table)[-1], `[`, at)
  genes <- rows(cis$genes, position_rows(cis$genes, y_names, "y", "y_positions"))
  snps <- rows(cis$snps, position_rows(cis$snps, x_names, "x", "x_positions"))
  chromosomes <- unique(c(genes$chromosome, unique(snps$chromosome)))
  genes$chromosome <- match(genes$chromosome, chromosomes)
  snps$chromosome <- match(snps$chromosome, chromosomes)
  y_order <- order(genes$chromosome, genes$start, genes$end)
  list(genes = lapply(genes, `[`, y_order), y_order = y_order, snps = snps,
       window = cis$window, chromosomes = chromosomes)
}

# The positions of the genes `genes` and SNPs `snps` (names) of a cis scan's
# records, as cis_window() takes them, from `cis` (see cis_columns()) with
# the names of its genes in their order (`gene_names`) and of the columns of
# x (`snp_names`).
record_position_tables <- function(cis, gene_names, snp_names, genes, snps) {
  g <- match(unique(genes), gene_names)
  s <- match(unique(snps), snp_names)
  list(genes = data.frame(id = gene_names[g], chromosome = cis$chromosomes[cis$genes$chromosome[g]],
                          start = cis$genes$start[g], end = cis$genes$end[g],
                          stringsAsFactors = FALSE),
       snps = data.frame(id = snp_names[s], chromosome = cis$chromosomes[cis$snps$chromosome[s]],
                         position = cis$snps$position[s], stringsAsFactors = FALSE))
}

# The passes of a cis scan (see reads_of_passes()) of the columns `columns`
# of x, for `cis` as cis_columns() makes it: every cis pair in exactly one
# pass, within the ranges of its gene. A pass's responses index the genes in
# their order along the genome; its columns index `columns`. Per chromosome,
# SNPs are sorted by position, so that each gene's cis SNPs are one run
# [lo, hi] of them, and cut into runs that do not overlap, each of at most
# `width` SNPs, so that every SNP is prepared and scanned once. A run's
# genes are the run of genes in their order (lo ascends with them) from the
# first whose window reaches the run to the last whose window starts in it;
# the run ends before that would hold more than cis_pass_genes genes, or
# more than `spare` times as many cells as cis pairs (but for a run of one
# SNP), and a run that must hold more genes (a SNP in more windows) is cut
# into passes of that many genes. A gene of the run whose window does not
# meet it has an empty range; the runs of SNPs of consecutive passes start
# in ascending order.
cis_passes <- function(cis, columns, width, spare = Inf) {
  genes <- cis$genes
  snps <- lapply(cis$snps, `[`, columns)
  passes <- list()
  for (chromosome in unique(genes$chromosome)) {
    runs <- chromosome_runs(cis, snps, chromosome)
    if (is.null(runs)) next
    on_genes <- runs$genes
    on_snps <- runs$snps
    lo <- runs$lo
    hi <- runs$hi
    has_pairs <- hi >= lo
    if (!any(has_pairs)) next
    # The first gene whose window reaches SNP a is the first whose running
    # largest hi is at least a.
    reach <- cummax(ifelse(has_pairs, hi, 0L))
    last_snp <- max(hi[has_pairs])
    a <- min(lo[has_pairs])
    while (a <= last_snp) {
      first <- findInterval(a - 1L, reach) + 1L
      a <- max(a, lo[first])
      b <- min(a + width - 1, last_snp)
      if (first + cis_pass_genes <= length(lo))
        b <- max(a, min(b, lo[first + cis_pass_genes] - 1L))
      if (is.finite(spare)) b <- spare_run_end(lo, hi, first, a, b, spare)
      last <- findInterval(b, lo)
      for (run in split_columns(last - first + 1L, cis_pass_genes)) {
        genes_of_pass <- first - 1L + run
        from <- pmax(lo[genes_of_pass], a)
        to <- pmin(hi[genes_of_pass], b)
        empty <- from > to
        ranges <- cbind(ifelse(empty, 0L, from - a), ifelse(empty, -1L, to - a))
        storage.mode(ranges) <- "integer"
        passes[[length(passes) + 1L]] <-
          list(responses = on_genes[genes_of_pass], columns = on_snps[a:b], ranges = ranges)
      }
      a <- b + 1L
    }
  }
  passes
}

# The genes on chromosome `chromosome` (in their order along it) and its
# SNPs of `snps` (the fields of cis$snps for a scan's columns) sorted by
# position, with per gene the run lo..hi of those SNPs in its window (lo >
# hi: none); NULL when the chromosome has no SNP.
chromosome_runs <- function(cis, snps, chromosome) {
  on_snps <- which(snps$chromosome == chromosome)
  if (!length(on_snps)) return(NULL)
  genes <- cis$genes
  on_genes <- which(genes$chromosome == chromosome)
  on_snps <- on_snps[order(snps$position[on_snps])]
  position <- snps$position[on_snps]
  list(genes = on_genes, snps = on_snps,
       lo = findInterval(genes$start[on_genes] - cis$window, position, left.open = TRUE) + 1L,
       hi = findInterval(genes$end[on_genes] + cis$window, position))
}

# The last SNP b' in [a, b] of a run from SNP a (its first gene `first`)
# whose cells stay within `spare` times its cis pairs, searched in steps that
# double, then halve (a or more); lo and hi as in cis_passes().
spare_run_end <- function(lo, hi, first, a, b, spare) {
  fits <- function(end) {
    genes <- first:findInterval(end, lo)
    pairs <- sum(pmax(pmin(hi[genes], end) - pmax(lo[genes], a) + 1, 0))
    length(genes) * (end - a + 1) <= spare * pairs
  }
  good <- a
  step <- 1
  while (good + step <= b && fits(good + step)) {
    good <- good + step
    step <- 2 * step
  }
  while (step > 1) {
    step <- step / 2
    if (good + step <= b && fits(good + step)) good <- good + step
  }
  good
}
