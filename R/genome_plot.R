# The genome plot of a cis/trans scan, as eQTL papers draw it: each record
# at its SNP's position (x) against its gene's start (y) over the whole
# genome, cis records near the diagonal, trans records off it. Chromosomes
# lie end to end in their natural order (see chromosome_order()), each as
# long as the largest position either table has on it (a gene's end
# included), so that the two axes share one layout.

# Draws `records` (column 1 the gene, column 2 the SNP, then pvalue and
# optionally the logical cis) on the genome of the position tables `genes`
# and `snps` (as cis_window() takes them); `...` goes to the frame's plot()
# call and overrides its titles. Records whose cis is TRUE are drawn as cis,
# all others as one class (trans); records without a p-value (NaN) are not
# drawn, having no strength to show, but must have positions all the same.
genome_plot <- function(records, genes, snps, ...) {
  genes <- position_table(genes, "genes", c("id", "chromosome", "start", "end"))
  snps <- position_table(snps, "snps", c("id", "chromosome", "position"))
  if (!is.data.frame(records) || ncol(records) < 2L || !is.numeric(records$pvalue))
    abort("`records` must be a data frame of genes, SNPs and their pvalue column, as a scan ",
          "returns it")
  gene <- record_rows(genes, records[[1]], "y", "genes")
  snp <- record_rows(snps, records[[2]], "x", "snps")
  layout <- genome_layout(genes, snps)
  x <- genome_coordinates(layout, snps$chromosome[snp], snps$position[snp])
  y <- genome_coordinates(layout, genes$chromosome[gene], genes$start[gene])
  cis <- if (is.null(records$cis)) logical(nrow(records)) else records$cis %in% TRUE
  score <- log_pvalue_scores(records$pvalue)

  genome_frame(layout, ...)
  drawn <- which(!is.na(score))
  drawn <- drawn[order(score[drawn])]  # the strongest on top
  size <- point_sizes(score[drawn])
  graphics::points(x[drawn], y[drawn], pch = 16, cex = size$cex,
                   col = ifelse(cis[drawn], genome_colours[["cis"]], genome_colours[["trans"]]))
  if (!length(drawn)) {
    usr <- graphics::par("usr")
    graphics::text(mean(usr[1:2]), mean(usr[3:4]), col = "grey40",
                   if (nrow(records)) "no record has a p-value" else "no records")
  }
  genome_legend(any(cis[drawn]) && any(!cis[drawn]), size$key)
  invisible(records)
}

# Rows of `table` for each of `names`, looked up once per distinct name (a
# gene or SNP is in many records); see position_rows().
record_rows <- function(table, names, arg, table_arg) {
  names <- as.character(names)
  distinct <- unique(names)
  position_rows(table, distinct, arg, table_arg)[match(names, distinct)]
}

# The chromosomes of either table in their natural order, where each starts
# along the genome (0 for the first) and its length.
genome_layout <- function(genes, snps) {
  chromosome <- c(genes$chromosome, snps$chromosome)
  position <- c(pmax(genes$start, genes$end), snps$position)
  chromosomes <- chromosome_order(unique(chromosome))
  # At least 1 bp, so that a chromosome whose positions are all 0 has a place.
  length <- pmax(as.vector(tapply(position, factor(chromosome, chromosomes), max)), 1)
  list(chromosomes = chromosomes, start = cumsum(c(0, length))[seq_along(length)],
       length = length, total = sum(length))
}

# Numbered chromosomes by number, then X, Y and MT, then the others by name
# (in bytes, whatever the locale), for names as chromosome_codes() writes them.
chromosome_order <- function(chromosomes) {
  number <- rep(NA_real_, length(chromosomes))
  numbered <- grepl("^[0-9]+$", chromosomes)
  number[numbered] <- as.numeric(chromosomes[numbered])
  named <- match(chromosomes, c("X", "Y", "MT"))
  chromosomes[order(number, named, chromosomes, method = "radix")]
}

genome_coordinates <- function(layout, chromosome, position) {
  layout$start[match(chromosome, layout$chromosomes)] + position
}

# -log10 p; p = 0 (below the smallest double) at the largest finite value
# of the records, or at 330 (past any double's) when none is finite.
log_pvalue_scores <- function(p) {
  score <- -log10(p)
  finite <- score[is.finite(score)]
  score[score == Inf] <- if (length(finite)) max(finite) else 330
  score
}

# Point sizes (cex) from 0.5 to 1.8 over the range of `score`, their area
# about linear in the score, so that the many weak records stay visible
# beside a few strong ones; `key` holds up to three round scores within that
# range and their sizes, for the legend.
point_sizes <- function(score) {
  if (!length(score)) return(list(cex = numeric(), key = NULL))
  range <- range(score)
  scale <- function(s) {
    if (diff(range) > 0) 0.5 + 1.3 * sqrt((s - range[1]) / diff(range)) else rep(1, length(s))
  }
  ticks <- pretty(range, n = 3)
  ticks <- ticks[ticks >= range[1] & ticks <= range[2]]
  if (!length(ticks)) ticks <- signif(range[2], 2)
  ticks <- ticks[unique(round(seq(1, length(ticks), length.out = min(3, length(ticks)))))]
  list(cex = scale(score), key = list(score = ticks, cex = scale(ticks)))
}

# Translucent, so that piled records show as darker: a scan's cis records
# crowd the diagonal. Records of a scan without cis are drawn as trans.
genome_colours <- c(cis = "#B2182BB0", trans = "#2166AC90")

# The empty genome: chromosome boundaries as thin lines (drawn before the
# points, which they must not hide) and each axis labelled by chromosome.
# The genome's ends are boundaries too, 1 % inside the box, so that points
# at them are not cut in half.
genome_frame <- function(layout, ...) {
  total <- max(layout$total, 1)
  limits <- c(-0.01, 1.01) * total
  titles <- utils::modifyList(list(xlab = "SNP position", ylab = "Gene position (start)",
                                   main = "Records along the genome"), list(...))
  do.call(graphics::plot, c(list(NA, type = "n", xlim = limits, ylim = limits, xaxs = "i",
                                 yaxs = "i", axes = FALSE), titles))
  boundaries <- c(layout$start, total)
  graphics::abline(v = boundaries, h = boundaries, col = "grey80", lwd = 0.6)
  graphics::box()
  genome_axis(1, layout)
  genome_axis(2, layout)
}

# Chromosome names under (side 1) or beside (side 2) the middle of each
# chromosome, those too close to the last one shown left out: on a human
# genome, every other of the small chromosomes.
genome_axis <- function(side, layout) {
  if (!length(layout$chromosomes)) return(invisible())
  labels <- layout$chromosomes
  middle <- layout$start + layout$length / 2
  cex <- graphics::par("cex.axis")
  # Labels are upright on both axes: their extent along the axis is their
  # width under it and their height beside it, with room for a space.
  extent <- if (side == 1) graphics::strwidth(paste0(labels, " "), cex = cex)
            else 1.6 * graphics::strheight(labels, cex = cex)
  shown <- spaced_labels(middle, extent)
  graphics::axis(side, at = middle[shown], labels = labels[shown], tick = FALSE, las = 1,
                 line = -0.4, cex.axis = cex)
}

# Which of the labels centred at `at` (ascending), `extent` long each, to
# show: each that clears the last one shown.
spaced_labels <- function(at, extent) {
  shown <- logical(length(at))
  edge <- -Inf
  for (i in seq_along(at)) {
    if (at[i] - extent[i] / 2 >= edge) {
      shown[i] <- TRUE
      edge <- at[i] + extent[i] / 2
    }
  }
  shown
}

# One line above the plot: the classes when both are drawn (`classes`) and
# the key of point sizes (none when no record is drawn).
genome_legend <- function(classes, key) {
  if (is.null(key)) return(invisible())
  # Trailing spaces part the entries, each as wide as its own text.
  labels <- paste0(c(if (classes) c("cis", "trans"),
                     paste0("p = 1e-", format(key$score, trim = TRUE))), "    ")
  colours <- c(if (classes) substr(genome_colours, 1, 7), rep("grey30", length(key$score)))
  usr <- graphics::par("usr")
  graphics::legend(mean(usr[1:2]), usr[4], legend = labels, horiz = TRUE, bty = "n",
                   xjust = 0.5, yjust = 0, xpd = TRUE, pch = 16, text.width = NA,
                   col = colours,
                   pt.cex = c(if (classes) c(1.2, 1.2), key$cex), cex = 0.95)
}
