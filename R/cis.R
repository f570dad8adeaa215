# cis scans: only the pairs of a response column (a gene) and a scanned
# column (a SNP) that lie within a window on the same chromosome. The SNP is
# at distance 0 from a gene when it lies in [start, end], else at its
# distance from the nearer end; it is cis when that distance is at most the
# window, as MatrixEQTL's cisDist counts it.

cis_window <- function(y_positions, x_positions, window = 1e6) {
  if (inherits(x_positions, "vintor_pgen_matrix")) x_positions <- pgen_positions(x_positions)
  cis <- window_tables(y_positions, x_positions, window,
                       c("y_positions", "x_positions", "window"))
  genes <- cis$chromosomes$genes$names
  snps <- cis$chromosomes$snps$names
  if (length(genes) && length(snps)) {
    if (!length(intersect(genes, snps)))
      abort("`y_positions` and `x_positions` share no chromosome (", chromosome_list(genes),
            " against ", chromosome_list(snps), "); check how each names them")
    report_lone_chromosomes(setdiff(genes, snps), setdiff(snps, genes))
  }
  window <- cis[c("genes", "snps", "window")]
  # Kept as checked for the scans (see checked_window()): checking it again
  # gives back its own tables, unless its chromosomes' names would change
  # once more ("chr1" from "chrchr1" becomes "1").
  named <- c(genes, snps)
  if (identical(chromosome_codes(named), named)) remember_window(window, cis)
  structure(window, class = "vintor_cis_window")
}

print.vintor_cis_window <- function(x, ...) {
  cat(sprintf("cis window of %s bp around %d gene(s) and %d SNP(s) on %d chromosome(s)\n",
              format(x$window, big.mark = ",", scientific = FALSE), nrow(x$genes),
              nrow(x$snps), length(unique(x$genes$chromosome))))
  invisible(x)
}

# The tables and the width of a window, checked: the genes' and SNPs' tables (see
# position_table()) and the window, `args` naming the three for messages,
# with the chromosomes of each table's rows (`chromosomes`, list(genes,
# snps) as position_columns() gives them).
# A window is checked again where a scan uses it, since a user may have
# edited it since cis_window() made it (see checked_window()).
window_tables <- function(genes, snps, window, args) {
  genes <- position_columns(genes, args[1], c("id", "chromosome", "start", "end"))
  snps <- position_columns(snps, args[2], c("id", "chromosome", "position"))
  if (!is.numeric(window) || length(window) != 1L || is.na(window) || window < 0)
    abort("`", args[3], "` must be a number of base pairs of at least 0 (Inf for whole ",
          "chromosomes)")
  reversed <- which(genes$table$start > genes$table$end)
  if (length(reversed))
    abort(length(reversed), " row(s) of `", args[1], "` start after they end (first: ",
          genes$table$id[reversed[1]], ")")
  list(genes = genes$table, snps = snps$table, window = as.double(window),
       chromosomes = list(genes = genes$chromosomes, snps = snps$chromosomes))
}

# The ranks of SNPs along the genome, from the indices of their chromosomes
# and their positions: by chromosome index, then position, SNPs at one spot
# sharing one. A scan orders its columns by them (see chromosome_runs()), a
# sort of small integers much quicker than one of positions.
genome_ranks <- function(chromosome, position) {
  # Whole positions sort quicker as integers, in the same order.
  whole <- suppressWarnings(as.integer(position))
  if (!anyNA(whole) && all(whole == position)) position <- whole
  sorted <- order(chromosome, position, method = "radix")
  chromosome <- chromosome[sorted]
  position <- position[sorted]
  count <- length(sorted)
  moves <- chromosome[-1L] != chromosome[-count] | position[-1L] != position[-count]
  ranks <- integer(count)
  ranks[sorted] <- cumsum(c(count > 0L, moves))
  ranks
}

# The last window checked (`given`: its genes, snps and window) and what
# window_tables() made of it (`checked`). A scan checks its window again,
# which for millions of SNPs costs more than all the rest of its planning;
# the tables checked last, unedited, need no second check. R copies a
# vector that is edited, and identical() finds an unedited one identical
# to itself at once. The tables stay referenced until another window is
# checked.
last_window <- new.env(parent = emptyenv())

remember_window <- function(given, checked) {
  last_window$given <- given
  last_window$checked <- checked
}

# window_tables() of the window `cis`, its arguments named as its fields,
# with the SNPs' ranks along the genome (`snp_ranks`, see genome_ranks()),
# made at the first scan of the window.
checked_window <- function(cis) {
  given <- list(genes = cis[["genes"]], snps = cis[["snps"]], window = cis[["window"]])
  if (!identical(given, last_window$given, num.eq = FALSE)) {
    checked <- window_tables(given$genes, given$snps, given$window,
                             c("cis$genes", "cis$snps", "cis$window"))
    remember_window(given, checked)
  }
  if (is.null(last_window$checked$snp_ranks))
    last_window$checked$snp_ranks <- genome_ranks(last_window$checked$chromosomes$snps$index,
                                                  last_window$checked$snps$position)
  last_window$checked
}

# The first columns of a positions table, by position, under the names
# `fields`: ids (unique), chromosomes (see chromosome_codes()) and whole
# positions.
position_table <- function(value, arg, fields) position_columns(value, arg, fields)$table

# position_table()'s `table`, and its `chromosomes` as chromosome_index()
# gives them.
position_columns <- function(value, arg, fields) {
  if (!is.data.frame(value) || ncol(value) < length(fields))
    abort("`", arg, "` must be a data frame whose first ", length(fields), " columns are ",
          paste(fields, collapse = ", "))
  table <- stats::setNames(as.list(value)[seq_along(fields)], fields)
  table$id <- as.character(table$id)
  chromosomes <- chromosome_index(as.character(table$chromosome))
  table$chromosome <- chromosomes$names[chromosomes$index]
  # Checked on the distinct chromosomes, rows counted only for the message.
  for (field in c("id", "chromosome")) {
    values <- if (field == "id") table$id else chromosomes$names
    if (!anyNA(values) && all(nzchar(values))) next
    absent <- is.na(table[[field]]) | !nzchar(table[[field]])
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
  table <- as.data.frame(table, stringsAsFactors = FALSE)
  # as.data.frame() recycles columns shorter than the rows.
  if (length(chromosomes$index) != nrow(table))
    chromosomes$index <- rep_len(chromosomes$index, nrow(table))
  list(table = table, chromosomes = chromosomes)
}

# Chromosome names as the two tables are compared: without a leading "chr"
# (in any case), and PLINK's numbers and names for the sex chromosomes and
# the mitochondrion as one name each, in capitals; NA stays NA. 25 (XY) is
# PLINK's pseudo-autosomal region of X, whose positions are X's: it is X.
# Each distinct name is rewritten once: a table has millions of rows but a
# few dozen chromosomes.
chromosome_codes <- function(chromosomes) {
  coded <- chromosome_index(chromosomes)
  coded$names[coded$index]
}

# The names of `chromosomes` as chromosome_codes() writes them, each once
# in order of first appearance (`names`), and the index of each among them
# (`index`).
chromosome_index <- function(chromosomes) {
  found <- unique(chromosomes)
  bare <- sub("^chr", "", found, ignore.case = TRUE)
  codes <- c("23" = "X", "X" = "X", "24" = "Y", "Y" = "Y", "25" = "X", "XY" = "X",
             "26" = "MT", "M" = "MT", "MT" = "MT")
  coded <- unname(codes[toupper(bare)])
  coded <- ifelse(is.na(coded), bare, coded)
  names <- unique(coded)
  list(names = names, index = match(coded, names)[match(chromosomes, found)])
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
  # Most often the columns are the table's rows, in order.
  if (identical(names, table$id)) return(seq_along(names))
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
# of its genes and SNPs, which bounds its memory, and each pass is a native
# call whose regions every thread waits at; with 128, dense windows (40
# genes a Mb) took four times the passes and 1.4 times as long as with 256,
# and 512 gained nothing more (bench/RESULTS.md). A screened pass computes
# only the cells near its genes' windows; one that computes every cell (a
# scan that reports every combination) keeps its cells within
# cis_spare_cells times its cis pairs, more passes costing less than cells
# outside the windows.
cis_pass_genes <- 256L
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
# SNPs on chromosomes without genes (`chromosomes` names them). A SNP's
# `rank` orders it along the genome (see genome_ranks()), its chromosome
# in the order of `ranked_chromosomes`, which lists the chromosomes of the
# columns of x.
cis_columns <- function(cis, y_names, x_names) {
  if (!is.list(cis)) abort("`cis` must be NULL or made by cis_window()")
  cis <- checked_window(cis)
  gene_rows <- position_rows(cis$genes, y_names, "y", "y_positions")
  snp_rows <- position_rows(cis$snps, x_names, "x", "x_positions")
  # Most often the columns of x are the window's SNPs, in order: their
  # fields are the window's, uncopied.
  every <- length(snp_rows) == nrow(cis$snps) && !is.unsorted(snp_rows, strictly = TRUE)
  of_snps <- function(field) if (every) field else field[snp_rows]
  # The chromosomes of the columns as indices into each table's distinct
  # ones: the ids are left behind, copying a character vector touches every
  # string.
  on_genes <- cis$chromosomes$genes$index[gene_rows]
  on_snps <- of_snps(cis$chromosomes$snps$index)
  gene_names <- cis$chromosomes$genes$names
  snp_names <- cis$chromosomes$snps$names
  # Along a table's own rows its chromosomes' indices first appear in
  # order.
  chromosomes <- unique(c(gene_names[unique(on_genes)],
                          snp_names[if (every) seq_along(snp_names) else unique(on_snps)]))
  genes <- list(chromosome = match(gene_names, chromosomes)[on_genes],
                start = cis$genes$start[gene_rows], end = cis$genes$end[gene_rows])
  ranked <- match(snp_names, chromosomes)
  snps <- list(chromosome = ranked[on_snps], position = of_snps(cis$snps$position),
               rank = of_snps(cis$snp_ranks))
  y_order <- order(genes$chromosome, genes$start, genes$end)
  list(genes = lapply(genes, `[`, y_order), y_order = y_order, snps = snps,
       window = cis$window, chromosomes = chromosomes,
       ranked_chromosomes = ranked[!is.na(ranked)])
}

# The positions of the genes `genes` and SNPs `snps` (names) of a cis scan's
# records, as cis_window() takes them, from `cis` (see cis_columns()) with
# the names of its genes in their order (`gene_names`) and of the columns of
# x (`snp_names`).
record_position_tables <- function(cis, gene_names, snp_names, genes, snps) {
  g <- first_matches(unique(genes), gene_names)
  s <- first_matches(unique(snps), snp_names)
  list(genes = table_of(id = gene_names[g], chromosome = cis$chromosomes[cis$genes$chromosome[g]],
                        start = cis$genes$start[g], end = cis$genes$end[g]),
       snps = table_of(id = snp_names[s], chromosome = cis$chromosomes[cis$snps$chromosome[s]],
                       position = cis$snps$position[s]))
}

# match(names, table) for distinct `names`, hashing them rather than the
# table: a scan's records name few of its millions of SNPs.
first_matches <- function(names, table) {
  found <- match(table, names)
  hits <- which(found > 0L)
  hits[match(seq_along(names), found[hits])]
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
  passes <- list()
  for (runs in chromosome_runs(cis, columns)) {
    on_genes <- runs$genes
    on_snps <- runs$snps
    lo <- runs$lo
    hi <- runs$hi
    has_pairs <- hi >= lo
    if (!any(has_pairs)) next
    # The first gene whose window reaches SNP a is the first whose running
    # largest hi is at least a. (findInterval() would convert integers to
    # doubles at every call.)
    reach <- as.double(cummax(ifelse(has_pairs, hi, 0L)))
    starts <- as.double(lo)
    last_snp <- max(hi[has_pairs])
    a <- min(lo[has_pairs])
    while (a <= last_snp) {
      first <- findInterval(a - 1L, reach) + 1L
      a <- max(a, lo[first])
      b <- min(a + width - 1, last_snp)
      if (first + cis_pass_genes <= length(lo))
        b <- max(a, min(b, lo[first + cis_pass_genes] - 1L))
      if (is.finite(spare)) b <- spare_run_end(starts, hi, first, a, b, spare)
      last <- findInterval(b, starts)
      for (run in split_columns(last - first + 1L, cis_pass_genes)) {
        genes_of_pass <- first - 1L + run
        # Each gene's range within a..b; an empty one is (0, -1).
        from <- lo[genes_of_pass]
        from[from < a] <- a
        to <- hi[genes_of_pass]
        to[to > b] <- b
        empty <- from > to
        from[empty] <- a
        to[empty] <- a - 1L
        ranges <- cbind(from - a, to - a, deparse.level = 0)
        storage.mode(ranges) <- "integer"
        passes[[length(passes) + 1L]] <-
          list(responses = on_genes[genes_of_pass], columns = on_snps[a:b], ranges = ranges)
      }
      a <- b + 1L
    }
  }
  passes
}

# Per chromosome of the genes of `cis` (in their order) that has SNPs among
# the columns `columns` of x: its genes (in their order along it) and its
# SNPs (indices of `columns`) sorted by position, SNPs at one position in
# column order, with per gene the run lo..hi of those SNPs in its window (lo
# > hi: none).
chromosome_runs <- function(cis, columns) {
  every <- length(columns) == length(cis$snps$rank) && !is.unsorted(columns, strictly = TRUE)
  field <- function(name) if (every) cis$snps[[name]] else cis$snps[[name]][columns]
  # Along the genome, SNPs at one spot in column order (the sort is
  # stable), each chromosome's a block, the blocks in the order of
  # ranked_chromosomes.
  sorted <- order(field("rank"), method = "radix")
  counts <- tabulate(field("chromosome"), length(cis$chromosomes))
  ends <- integer(length(counts))
  ends[cis$ranked_chromosomes] <- cumsum(counts[cis$ranked_chromosomes])
  position <- field("position")
  genes <- cis$genes
  runs <- lapply(unique(genes$chromosome), function(k) {
    if (!counts[k]) return(NULL)
    on_snps <- sorted[seq.int(ends[k] - counts[k] + 1L, ends[k])]
    on_genes <- which(genes$chromosome == k)
    along <- position[on_snps]
    list(genes = on_genes, snps = on_snps,
         lo = findInterval(genes$start[on_genes] - cis$window, along, left.open = TRUE) + 1L,
         hi = findInterval(genes$end[on_genes] + cis$window, along))
  })
  runs[!vapply(runs, is.null, logical(1))]
}

# The last SNP b' in [a, b] of a run from SNP a (its first gene `first`)
# whose cells stay within `spare` times its cis pairs, searched in steps that
# double, then halve (a or more); lo and hi as in cis_passes().
spare_run_end <- function(lo, hi, first, a, b, spare) {
  # Whether each end a..b fits, all at once: a run to the end holds the
  # genes from `first` whose windows start by the end, and its pairs grow
  # at each end by the genes whose windows hold it.
  span <- b - a + 1
  genes <- first:findInterval(b, lo)
  from <- pmax(lo[genes], a) - a + 1
  to <- pmin(hi[genes], b) - a + 1
  meets <- from <= to
  held <- cumsum(tabulate(from[meets], span) - tabulate(to[meets] + 1, span))
  cells <- cumsum(as.double(tabulate(from, span))) * seq_len(span)
  fits <- cells <= spare * cumsum(as.double(held))
  good <- a
  step <- 1
  while (good + step <= b && fits[good + step - a + 1]) {
    good <- good + step
    step <- 2 * step
  }
  while (step > 1) {
    step <- step / 2
    if (good + step <= b && fits[good + step - a + 1]) good <- good + step
  }
  good
}
