# cis scans: only the pairs of a response column (a gene) and a scanned
# column (a SNP) that lie within a window on the same chromosome. The SNP is
# at distance 0 from a gene when it lies in [start, end], else at its
# distance from the nearer end; it is cis when that distance is at most the
# window, as MatrixEQTL's cisDist counts it.

cis_window <- function(y_positions, x_positions, window = 1e6) {
  genes <- position_table(y_positions, "y_positions", c("id", "chromosome", "start", "end"))
  snps <- position_table(x_positions, "x_positions", c("id", "chromosome", "position"))
  if (!is.numeric(window) || length(window) != 1L || is.na(window) || window < 0)
    abort("`window` must be a number of base pairs of at least 0 (Inf for whole chromosomes)")
  reversed <- which(genes$start > genes$end)
  if (length(reversed))
    abort(length(reversed), " row(s) of `y_positions` start after they end (first: ",
          genes$id[reversed[1]], ")")
  if (!length(intersect(genes$chromosome, snps$chromosome)) && nrow(genes) && nrow(snps))
    abort("`y_positions` and `x_positions` share no chromosome (", chromosome_list(genes),
          " against ", chromosome_list(snps), "); check how each names them")
  structure(list(genes = genes, snps = snps, window = as.double(window)),
            class = "vintor_cis_window")
}

print.vintor_cis_window <- function(x, ...) {
  cat(sprintf("cis window of %s bp around %d gene(s) and %d SNP(s) on %d chromosome(s)\n",
              format(x$window, big.mark = ",", scientific = FALSE), nrow(x$genes),
              nrow(x$snps), length(unique(x$genes$chromosome))))
  invisible(x)
}

# The first columns of a positions table, by position, under the names
# `fields`: ids (unique), chromosomes ("chr" prefixes dropped, so that "chr1"
# and "1" are one chromosome) and whole positions.
position_table <- function(value, arg, fields) {
  if (!is.data.frame(value) || ncol(value) < length(fields))
    abort("`", arg, "` must be a data frame whose first ", length(fields), " columns are ",
          paste(fields, collapse = ", "))
  table <- stats::setNames(as.list(value)[seq_along(fields)], fields)
  table$id <- as.character(table$id)
  table$chromosome <- sub("^chr", "", as.character(table$chromosome), ignore.case = TRUE)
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

chromosome_list <- function(table) {
  found <- unique(table$chromosome)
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

# Genes per pass of a cis scan, and how many more cells than cis pairs a
# pass may compute (its cells outside the windows are computed, then
# skipped by the native filter: fewer, larger passes cost less than exact
# ones whose every native call does little work). A pass's work per SNP
# (forming and clearing its interaction) is that of some tens of cells, so
# a pass that serves more genes per SNP pays for cells well beyond its pairs;
# 3 was the fastest of 1.5 to 6 (bench/RESULTS.md).
cis_block_genes <- 64L
cis_spare_cells <- 3

# The order of the genes `y_names` along the genome: by chromosome (in the
# order they first appear), then by start and end. A cis scan holds its
# prepared responses in this order, so that the order of their own names is
# the identity.
cis_gene_order <- function(cis, y_names) {
  genes <- cis$genes[position_rows(cis$genes, y_names, "y", "y_positions"), ]
  order(match(genes$chromosome, unique(genes$chromosome)), genes$start, genes$end)
}

# The passes of a cis scan (see read_blocks()): every cis pair in exactly one
# pass, within the ranges of its gene. Per chromosome, SNPs are sorted by
# position, so that each gene's cis SNPs are one run [lo, hi] of them; genes
# in cis_gene_order() (lo then ascends with them) are taken in blocks of
# consecutive genes while the block's cells (genes times the union of their
# runs, at most `width` SNPs) stay within cis_spare_cells times its cis
# pairs. A gene without a cis SNP inside a block stays in it with an empty
# range, so that the responses of a pass are a run of the genes in that
# order; the runs of SNPs of consecutive passes start in ascending order.
cis_passes <- function(cis, y_names, x_names, width) {
  genes <- cis$genes[position_rows(cis$genes, y_names, "y", "y_positions"), ]
  snps <- cis$snps[position_rows(cis$snps, x_names, "x", "x_positions"), ]
  along <- cis_gene_order(cis, y_names)
  passes <- list()
  for (chromosome in intersect(unique(genes$chromosome), unique(snps$chromosome))) {
    on_genes <- along[genes$chromosome[along] == chromosome]
    on_snps <- which(snps$chromosome == chromosome)
    on_snps <- on_snps[order(snps$position[on_snps])]
    position <- snps$position[on_snps]
    lo <- findInterval(genes$start[on_genes] - cis$window, position, left.open = TRUE) + 1L
    hi <- findInterval(genes$end[on_genes] + cis$window, position)
    pairs_of <- pmax(hi - lo + 1L, 0L)
    # The last SNP a block must hold for the gene (none without pairs).
    reach <- ifelse(pairs_of > 0L, hi, 0L)
    first <- 1L
    while (first <= length(lo)) {
      if (!pairs_of[first]) {
        first <- first + 1L
        next
      }
      last <- first
      pairs <- pairs_of[first]
      while (last < length(lo) && last - first + 1L < cis_block_genes) {
        span <- max(reach[first:(last + 1L)]) - lo[first] + 1
        more <- pairs + pairs_of[last + 1L]
        if (span > width || (last - first + 2) * span > cis_spare_cells * more) break
        last <- last + 1L
        pairs <- more
      }
      while (!pairs_of[last]) last <- last - 1L
      block <- first:last
      from <- lo[first]
      to <- max(reach[block])
      ranges <- cbind(lo[block] - from, hi[block] - from)
      empty <- !pairs_of[block]
      ranges[empty, 1] <- 0L
      ranges[empty, 2] <- -1L
      passes[[length(passes) + 1L]] <-
        list(responses = on_genes[block], columns = on_snps[from:to], ranges = ranges)
      first <- last + 1L
    }
  }
  passes
}
