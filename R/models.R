# The tests a scan runs beyond the classical 1-df test of each environment:
# a sandwich variance, environments tested together, factor environments,
# and the joint test of the SNP with its interactions. Each becomes a field
# of the scan's native settings; the engine is the same.

# The model tests of a scan, checked: list(variance, together, joint), and
# whether any departs from the classical test of each column alone.
check_model_tests <- function(se, environments, test) {
  se <- check_choice(se, c("classical", "HC0", "HC3"), "se")
  environments <- check_choice(environments, c("each", "together"), "environments")
  test <- check_choice(test, c("interaction", "joint"), "test")
  list(variance = se, together = environments == "together", joint = test == "joint")
}

# `z` with its factor (or character) columns, when it is a data frame,
# replaced by their indicator columns as model.matrix() makes them under
# treatment contrasts (one per level after the first, named by the column
# and the level); attribute "environments" maps each column of the result to
# the environment it came from (their names). Other inputs pass unchanged.
expand_environments <- function(z) {
  if (!is.data.frame(z)) return(z)
  kinds <- vapply(z, function(column) is.factor(column) || is.character(column), logical(1))
  if (!any(kinds)) return(z)
  names <- base::names(z)
  columns <- list()
  from <- character()
  for (c in seq_along(z)) {
    column <- z[[c]]
    if (!kinds[c]) {
      columns[[names[c]]] <- column
      from <- c(from, names[c])
      next
    }
    column <- if (is.factor(column)) column else factor(column)
    counts <- table(column)
    if (length(counts) < 2L)
      abort("the factor `", names[c], "` of `z` has ", length(counts), " level(s) with ",
            "samples; an environment needs at least two")
    if (any(counts == 0))
      abort("the factor `", names[c], "` of `z` has level(s) without samples: ",
            paste(base::names(counts)[counts == 0], collapse = ", "),
            "; drop them first (droplevels())")
    for (level in levels(column)[-1]) {
      columns[[paste0(names[c], level)]] <- as.numeric(column == level)
      from <- c(from, names[c])
    }
  }
  expanded <- do.call(cbind, columns)
  colnames(expanded) <- base::names(columns)
  rownames(expanded) <- rownames(z)
  if (!is.null(attr(z, "row.names")) && is.integer(attr(z, "row.names")))
    rownames(expanded) <- NULL
  attr(expanded, "environments") <- from
  expanded
}

# The groups of z's columns tested together: per group its first column
# (from 0), its name in the records and its size, and z's column names. Each column alone ("each"), but the
# indicator columns of one factor together; or all of them ("together"),
# named by the environments joined with "+".
environment_groups <- function(z_names, environments, together) {
  from <- if (is.null(environments)) z_names else environments
  if (together)
    return(list(starts = 0L, names = paste(unique(from), collapse = "+"),
                sizes = length(from), columns = z_names))
  first <- c(TRUE, from[-1] != from[-length(from)] | is.null(environments))
  starts <- which(first)
  list(starts = as.integer(starts - 1L), names = from[starts],
       sizes = diff(c(starts, length(from) + 1L)), columns = z_names)
}

# The model of a scan's job: NULL for the classical 1-df test of each column
# alone (the kernel's) without allele filters, else the native settings of
# its groups (a filtered scan tests every group by its model); refuses a
# group whose model leaves no residual degree of freedom.
job_model <- function(tests, groups, n, rank, filtered = FALSE) {
  factors <- !identical(groups$names, groups$columns)
  if (tests$variance == "classical" && !tests$joint && all(groups$sizes == 1L) && !filtered &&
      !factors)
    return(NULL)
  if (any(groups$sizes > 15L))
    abort("a group of environments tested together holds at most 15 columns; `",
          groups$names[which(groups$sizes > 15L)[1]], "` has ", max(groups$sizes))
  df <- n - 2L - rank - 2L * groups$sizes
  if (any(df < 1L)) {
    g <- which(df < 1L)[1]
    abort("the test of `", groups$names[g], "` has ", 2L + rank + 2L * groups$sizes[g],
          " coefficients (intercept, ", rank, " covariate column(s), x, ", groups$sizes[g],
          " environment column(s) and their interactions) but only ", n, " samples; it needs ",
          "at least one more sample than coefficients")
  }
  # The 1-df interaction test of each column alone is the same with the
  # roles of x and z swapped.
  list(variance = tests$variance, joint = tests$joint, group_starts = groups$starts,
       group_names = groups$names, sizes = groups$sizes,
       test_df = tests$joint || tests$together || factors,
       symmetric = !tests$joint && !factors && all(groups$sizes == 1L) && !filtered)
}

# A job's model (see job_model()) is refused with a scan of z, unless the
# roles of x and z do not matter to it, and without centring.
check_model_scan <- function(model, scan, center) {
  if (is.null(model)) return(invisible())
  if (scan == "z" && !model$symmetric)
    abort("robust, joint, grouped and filtered tests always scan `x`; `scan = \"z\"` does ",
          "not apply")
  if (!center) abort("robust, joint, grouped and filtered tests need `center = TRUE`")
}

# The model of a scan that swaps x and z: its columns, one to a group, are
# those of the input `x`.
swapped_model <- function(model, x) {
  count <- column_count(x)
  model[c("group_starts", "group_names", "sizes")] <-
    list(seq_len(count) - 1L, column_names(x), rep(1L, count))
  model
}

# The native settings of a job's model (see job_model()).
model_settings <- function(model) {
  if (is.null(model)) return(list())
  list(variance = model$variance, joint = model$joint, group_starts = model$group_starts,
       group_names = model$group_names, test_df = model$test_df)
}

# The fixed blocks of a scan with groups: runs of whole groups of at most
# `width` columns (a group wider than that is a block of its own).
group_blocks <- function(sizes, width) {
  blocks <- list()
  first <- 1L
  block <- integer()
  for (size in sizes) {
    group <- seq.int(first, length.out = size)
    if (length(block) && length(block) + size > width) {
      blocks[[length(blocks) + 1L]] <- block
      block <- integer()
    }
    block <- c(block, group)
    first <- first + size
  }
  if (length(block)) blocks[[length(blocks) + 1L]] <- block
  blocks
}

# The allele filters of a scan, checked: NULL when both are 0 (off).
check_allele_filters <- function(min_maf, maf_interaction) {
  for (arg in c("min_maf", "maf_interaction")) {
    value <- get(arg)
    if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < 0 || value > 0.5)
      abort("`", arg, "` must be a number in [0, 0.5] (a minor allele frequency)")
  }
  if (min_maf == 0 && maf_interaction == 0) return(NULL)
  list(min_maf = as.double(min_maf), maf_interaction = as.double(maf_interaction))
}

# The strata of each environment that the allele filter of interactions
# checks the SNPs' frequency in: a factor's levels, a binary column's two
# values, else the samples at or above the column's median and those below
# (as tensorQTL splits them). `z` is the environments' matrix (a factor as
# its indicator columns), `from` the environment of each of its columns.
# Returns list(strata, levels): an integer matrix of a column per
# environment (stratum from 0, -1 for a sample without a value) and the
# count of each one's strata.
environment_strata <- function(z, from) {
  environments <- unique(from)
  strata <- vapply(environments, function(environment) {
    columns <- z[, from == environment, drop = FALSE]
    if (ncol(columns) > 1L) {
      level <- max.col(cbind(0.5, columns), ties.method = "first") - 1L
      return(ifelse(rowSums(is.na(columns)) > 0, -1L, level))
    }
    values <- columns[, 1]
    distinct <- sort(unique(values[!is.na(values)]))
    level <- if (length(distinct) == 2L) match(values, distinct) - 1L else
      as.integer(values >= stats::median(values, na.rm = TRUE))
    ifelse(is.na(values), -1L, level)
  }, integer(nrow(z)))
  strata <- matrix(as.integer(strata), nrow(z))
  levels <- vapply(environments, function(environment) {
    count <- sum(from == environment)
    if (count > 1L) count + 1L else 2L
  }, integer(1))
  list(strata = strata, levels = as.integer(levels))
}

# The allele filter of a job (see check_allele_filters()) with what it
# needs of the environments: their strata, and per group the environments
# it holds.
job_allele_filter <- function(filters, z, from, groups, together) {
  if (is.null(filters)) return(NULL)
  if (is.null(from)) from <- colnames(z)
  strata <- environment_strata(z, from)
  environments <- unique(from)
  filters$strata <- strata$strata
  filters$levels <- strata$levels
  filters$group_environments <- if (together) list(seq_along(environments)) else
    lapply(groups$starts + 1L, function(start) match(from[start], environments))
  filters
}

# The columns of the scanned input that the allele filters (NULL: none)
# leave tested with some environment: a gene's cis SNPs for eigenMT.
tested_columns <- function(input, filters, threads) {
  columns <- seq_len(column_count(input))
  if (is.null(filters)) return(columns)
  filtered <- read_allele_filter(input, columns, filters, threads)$filtered
  columns[rowSums(!filtered) > 0]
}

# The allele filter of a read of the columns `columns` of the scanned
# input (named `names`): per column its minor allele frequency over the
# samples with a value, and per column and group whether the pair is left
# untested (its frequency below min_maf, or below maf_interaction in some
# stratum of the group's environments). Refuses values outside [0, 2].
read_allele_filter <- function(input, columns, filters, threads) {
  sums <- prepare_input(input, columns, list(strata = filters$strata, levels = filters$levels,
                                             threads = threads, names = FALSE))
  outside <- which(sums[1, ] < 0 | sums[2, ] > 2)
  if (length(outside))
    abort("allele filters (`min_maf`, `maf_interaction`) read `x` as allele counts or ",
          "dosages in [0, 2], and column ", column_names(input, columns[outside[1]]),
          " holds values from ", format(sums[1, outside[1]]), " to ",
          format(sums[2, outside[1]]))
  minor <- function(sum, count) {
    frequency <- sum / (2 * count)
    ifelse(count > 0, pmin(frequency, 1 - frequency), NaN)
  }
  maf <- minor(sums[3, ], sums[4, ])
  offsets <- 4L + c(0L, cumsum(2L * filters$levels))
  stratum_low <- lapply(seq_along(filters$levels), function(e) {
    rows <- offsets[e] + 2L * seq_len(filters$levels[e]) - 1L
    lowest <- Reduce(pmin, lapply(rows, function(row) minor(sums[row, ], sums[row + 1L, ])))
    !is.na(lowest) & lowest >= filters$maf_interaction
  })
  kept <- !is.na(maf) & maf >= filters$min_maf
  filtered <- vapply(filters$group_environments, function(environments) {
    passes <- kept
    if (filters$maf_interaction > 0)
      for (e in environments) passes <- passes & stratum_low[[e]]
    !passes
  }, logical(length(columns)))
  list(filtered = matrix(filtered, length(columns)), maf = maf)
}
