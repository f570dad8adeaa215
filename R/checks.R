# Argument checks of the user API. Each names the argument it refuses, so
# that the message points at the mistake in the user's call.

abort <- function(...) {
  stop(errorCondition(paste0(...), class = "vintor_error", call = NULL))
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

check_titles <- function(value) {
  if (!is.character(value) || length(value) != 3L || anyNA(value) || !all(nzchar(value)))
    abort("`names` must be three non-empty strings: the titles of the y, x and z columns")
  if (anyDuplicated(c(value, "pvalue")))
    abort("`names` must be distinct and differ from \"pvalue\"")
  value
}

# A numeric matrix with a name for every column, from a matrix, a data frame
# of numeric columns or a plain vector. Values keep their storage type; they
# become doubles only when a block of columns is prepared for a scan.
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
  names <- colnames(value)
  unnamed <- if (is.null(names)) rep(TRUE, ncol(value)) else is.na(names) | !nzchar(names)
  if (any(unnamed)) {
    if (is.null(names)) names <- character(ncol(value))
    names[unnamed] <- paste0(arg, which(unnamed))
    colnames(value) <- names
  }
  value
}

describe_value <- function(value) {
  if (is.object(value)) paste("an object of class", paste(class(value), collapse = "/"))
  else if (is.matrix(value)) paste("a", typeof(value), "matrix")
  else paste("a value of type", typeof(value))
}
