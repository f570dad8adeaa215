# Missing values and centring. Counting runs over blocks of columns so that a
# large predictor is never duplicated whole, not even as a logical matrix.

# Number of missing values in the input `input` (see scan_input()) and of its
# columns without any observed one. A matrix-like input is read block by
# block, which also checks every block it returns before any work is done.
count_missing <- function(input, blocks) {
  counts <- c(values = 0, empty = 0)
  if (input$in_memory && !anyNA(input$value)) return(counts)
  for (columns in blocks) {
    gaps <- colSums(is.na(read_columns(input, columns)))
    counts <- counts + c(sum(gaps), sum(gaps == input$rows))
  }
  counts
}

# Tells the user, once per call, what `missing` does with the counts found in
# y, x and z (a list of count pairs named by matrix); refuses for "error".
report_missing <- function(counts, missing) {
  values <- vapply(counts, function(count) count[["values"]], numeric(1))
  found <- values > 0
  if (!any(found)) return(invisible())
  listing <- paste0(format(values[found], big.mark = ",", scientific = FALSE, trim = TRUE),
                    " in ", names(values)[found], collapse = ", ")
  if (missing == "error")
    abort("found missing values (", listing, "); impute them first, or use ",
          "missing = \"mean\" or missing = \"propagate\"")
  if (missing == "mean") {
    message("vintor: replaced missing values by the mean of their column (", listing, ")")
    for (matrix in names(counts)[found]) {
      empty <- counts[[matrix]][["empty"]]
      if (empty > 0)
        warning(sprintf(paste("%s has %d column(s) without any observed value; their",
                              "combinations stay missing and are never reported"),
                        matrix, empty), call. = FALSE)
    }
  } else {
    for (matrix in names(counts)[found])
      warning(sprintf(paste("%s has %s missing value(s); every combination with an affected",
                            "column of %s is missing and reported only without a threshold"),
                      matrix, format(values[[matrix]], big.mark = ",", scientific = FALSE),
                      matrix), call. = FALSE)
  }
  invisible()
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
