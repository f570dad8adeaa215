# Argument checks of the user API. Each names the argument it refuses, so
# that the message points at the mistake in the user's call.

# Errors carry the call of the user API function that raised them, as R's own
# errors do, whichever helper finds the fault.
abort <- function(...) {
  stop(errorCondition(paste0(...), class = "vintor_error", call = api_call()))
}

# The call of the innermost user API function on the stack, NULL outside one.
api_call <- function() {
  api <- list(scan_interactions, read_scan, combine_scans, named_matrix)
  for (frame in rev(seq_len(sys.nframe()))) {
    fun <- sys.function(frame)
    for (entry in api) if (identical(fun, entry)) return(sys.call(frame))
  }
  NULL
}

# Refuses `m` when its row count differs from y's; a matrix whose column
# count is y's row count (or the reverse) is probably transposed.
check_rows <- function(input, y) {
  if (input$rows == y$rows) return(invisible())
  arg <- input$arg
  hint <- if (column_count(input) == y$rows)
    paste0(" (`", arg, "` has ", column_count(input), " columns: is it transposed? samples ",
           "must be its rows)")
  else if (column_count(y) == input$rows)
    paste0(" (`y` has ", column_count(y), " columns: is it transposed? samples must be its ",
           "rows)")
  abort("`", arg, "` has ", input$rows, " rows but `y` has ", y$rows, hint)
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    abort("`", arg, "` must be TRUE or FALSE")
  value
}

check_string <- function(value, arg) {
  if (!is.character(value) || length(value) != 1L || is.na(value) || !nzchar(value))
    abort("`", arg, "` must be a single non-empty string")
  value
}

check_choice <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[[1]])
  if (!is.character(value) || length(value) != 1L || !value %in% choices)
    abort("`", arg, "` must be one of ", paste0('"', choices, '"', collapse = ", "))
  value
}

check_pvalue_threshold <- function(value) {
  if (length(value) == 1L && is.logical(value) && is.na(value)) return(NA_real_)
  if (!is.numeric(value) || length(value) != 1L ||
      (!is.na(value) && !(value > 0 && value <= 1)))
    abort("`pvalue_threshold` must be a number in (0, 1], or NA to report every combination")
  as.double(value)
}

# The threshold of the trans pairs of a cis scan, NULL for a scan of the cis
# pairs alone. Trans pairs are far more numerous than cis pairs, and a looser
# threshold for them is a slip (the two swapped).
check_trans_threshold <- function(value, cis, pvalue_threshold) {
  if (is.null(value)) return(NULL)
  if (is.null(cis))
    abort("`trans_threshold` needs `cis`: it is the threshold of the pairs outside the cis ",
          "windows, and without windows every pair is reported under `pvalue_threshold`")
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !(value > 0 && value <= 1))
    abort("`trans_threshold` must be a number in (0, 1]")
  if (!is.na(pvalue_threshold) && value > pvalue_threshold)
    abort("`trans_threshold` (", format(value), ") is above `pvalue_threshold` (",
          format(pvalue_threshold), "), the threshold of the cis pairs: trans pairs are far ",
          "more numerous and take the stricter one. Swap them, or give both the same value ",
          "to report every pair under one threshold")
  as.double(value)
}

check_threads <- function(value) check_count(value, "threads", 1L)

check_count <- function(value, arg, least) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value < least ||
      value != round(value) || value > .Machine$integer.max)
    abort("`", arg, "` must be a whole number of at least ", least)
  as.integer(value)
}

check_memory_limit <- function(value) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || value <= 0)
    abort("`memory_limit` must be a positive number of bytes (Inf for no limit)")
  as.double(value)
}

check_titles <- function(value, statistics = FALSE) {
  if (!is.character(value) || length(value) != 3L || anyNA(value) || !all(nzchar(value)))
    abort("`names` must be three non-empty strings: the titles of the y, x and z columns")
  taken <- c("pvalue", if (statistics) c("beta", "se", "t"))
  if (anyDuplicated(c(value, taken)))
    abort("`names` must be distinct and differ from ", paste0('"', taken, '"', collapse = ", "))
  value
}

# A numeric matrix with a name for every column, from a matrix, a data frame
# of numeric columns or a plain vector. Values keep their storage type; they
# become doubles only when their columns are prepared for a scan.
as_scan_matrix <- function(value, arg) {
  if (is.data.frame(value)) {
    numeric <- vapply(value, function(column) {
      (is.numeric(column) || is.logical(column)) && !is.object(column)
    }, logical(1))
    if (!all(numeric))
      abort("`", arg, "` is a data frame with non-numeric columns: ",
            paste(names(value)[!numeric], collapse = ", "))
    value <- as.matrix(value)
  } else if ((is.numeric(value) || is.logical(value)) && length(dim(value)) <= 1L &&
             !is.object(value)) {
    value <- matrix(value, ncol = 1L)
  }
  if (!is.matrix(value) || is.object(value) || !(is.numeric(value) || is.logical(value)))
    abort("`", arg, "` must be a numeric matrix, a data frame of numeric columns or a ",
          "numeric vector, not ", describe_value(value))
  names <- fill_column_names(colnames(value), ncol(value), arg)
  if (!identical(names, colnames(value))) colnames(value) <- names
  value
}

describe_value <- function(value) {
  if (is.object(value)) paste("an object of class", paste(class(value), collapse = "/"))
  else if (is.matrix(value)) paste("a", typeof(value), "matrix")
  else paste("a value of type", typeof(value))
}
