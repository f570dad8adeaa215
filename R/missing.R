# Missing values, constant columns and centring.

# What a scan reports about the columns of `m` before it starts: the number
# of missing values, the names of the columns without any observed value and
# of those that are constant once missing values are imputed (when `impute`)
# or that are constant without any missing value. Runs block by block of
# columns, so that a large predictor is never copied whole.
survey_columns <- function(m, blocks, impute) {
  survey <- list(rows = nrow(m), values = 0, empty = character(), constant = character())
  for (columns in blocks) {
    if (!length(columns)) next
    block <- m[, columns, drop = FALSE]
    gaps <- colSums(is.na(block))
    observed <- nrow(m) - gaps
    # The first observed value of each column, compared with all others.
    first <- block[1L, ]
    for (j in which(is.na(first) & observed > 0)) first[j] <- block[which(!is.na(block[, j]))[1], j]
    same <- colSums(block == rep(first, each = nrow(m)), na.rm = TRUE) == observed
    constant <- same & observed > 0 & (impute | gaps == 0)
    names <- colnames(m)[columns]
    survey$values <- survey$values + sum(gaps)
    survey$empty <- c(survey$empty, names[observed == 0])
    survey$constant <- c(survey$constant, names[constant])
  }
  survey
}

# Tells the user, once per call, what `missing` does with the missing values
# found in y, x and z (a list of surveys named by matrix); refuses for
# "error". Columns without any observed value are warned about, not counted
# as replaced.
report_missing <- function(surveys, missing) {
  values <- vapply(surveys, function(survey) survey$values, numeric(1))
  if (!any(values > 0)) return(invisible())
  listing <- function(counts) {
    counts <- counts[counts > 0]
    paste0(format_count(counts), " in ", names(counts), collapse = ", ")
  }
  if (missing == "error")
    abort("found missing values (", listing(values), "); impute them first, or use ",
          "missing = \"mean\" or missing = \"propagate\"")
  if (missing == "mean") {
    empty <- vapply(surveys, function(survey) length(survey$empty), numeric(1))
    replaced <- values - empty * vapply(surveys, function(survey) survey$rows, numeric(1))
    if (any(replaced > 0))
      message("vintor: replaced missing values by the mean of their column (",
              listing(replaced), ")")
    for (matrix in names(surveys)[empty > 0])
      warning(sprintf(paste("%s has %s without any observed value (%s); their",
                            "combinations stay missing and are never reported"),
                      matrix, count_columns(empty[[matrix]]),
                      name_list(surveys[[matrix]]$empty)), call. = FALSE)
  } else {
    for (matrix in names(surveys)[values > 0])
      warning(sprintf(paste("%s has %s missing value(s); every combination with an affected",
                            "column of %s is missing and reported only without a threshold"),
                      matrix, format_count(values[[matrix]]), matrix), call. = FALSE)
  }
  invisible()
}

# Names the constant columns, whose combinations can have no p-value.
report_constant <- function(surveys) {
  for (matrix in names(surveys)) {
    constant <- surveys[[matrix]]$constant
    if (length(constant))
      message(sprintf("vintor: %s of %s %s constant (%s): their combinations have no p-value",
                      count_columns(length(constant)), matrix,
                      if (length(constant) == 1L) "is" else "are", name_list(constant)))
  }
  invisible()
}

count_columns <- function(count) {
  paste(format_count(count), if (count == 1) "column" else "columns")
}

# Up to ten names, then how many more.
name_list <- function(names) {
  shown <- paste(names[seq_len(min(length(names), 10L))], collapse = ", ")
  if (length(names) > 10L) paste0(shown, " and ", length(names) - 10L, " more") else shown
}

# The columns of `m` as doubles ready for the native scan: missing values
# replaced by their column's mean when `impute`, then every column centred
# when `center`. Unchanged double input is passed through without a copy.
prepare_columns <- function(m, center, impute) {
  if (!is.double(m)) storage.mode(m) <- "double"
  if (impute && anyNA(m)) {
    gaps <- which(is.na(m))
    m[gaps] <- colMeans(m, na.rm = TRUE)[(gaps - 1) %/% nrow(m) + 1]
  }
  if (center) m <- m - rep(colMeans(m), each = nrow(m))
  m
}
