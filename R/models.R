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
# (from 0) and its name in the records. Each column alone ("each"), but the
# indicator columns of one factor together; or all of them ("together"),
# named by the environments joined with "+".
environment_groups <- function(z_names, environments, together) {
  from <- if (is.null(environments)) z_names else environments
  if (together)
    return(list(starts = 0L, names = paste(unique(from), collapse = "+"),
                sizes = length(from)))
  first <- c(TRUE, from[-1] != from[-length(from)] | is.null(environments))
  starts <- which(first)
  list(starts = as.integer(starts - 1L), names = from[starts],
       sizes = diff(c(starts, length(from) + 1L)))
}

# The model of a scan's job: NULL for the classical 1-df test of each column
# alone (the kernel's), else the native settings of its groups; refuses a
# group whose model leaves no residual degree of freedom.
job_model <- function(tests, groups, n, rank) {
  if (tests$variance == "classical" && !tests$joint && all(groups$sizes == 1L)) return(NULL)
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
  list(variance = tests$variance, joint = tests$joint, group_starts = groups$starts,
       group_names = groups$names, sizes = groups$sizes,
       test_df = tests$joint || any(groups$sizes > 1L))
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
