# The inputs of a scan. An input is either held in memory (a numeric matrix,
# a data frame of numeric columns or a vector: see as_scan_matrix()) or
# matrix-like: an object with two dim(), optional dimnames, and a `[` that
# returns a matrix of the columns asked for, such as a BEDMatrix (a
# memory-mapped PLINK .bed), a pgen_matrix() (a PLINK 2 .pgen) or a
# bigstatsr::FBM. A matrix-like input is only ever read some of its columns
# at a time, never converted whole: through read_columns(), or, for the
# preparation of a BEDMatrix's columns, from its file by native code (see
# prepare_input()).
#
# scan_input() describes an input as a list: `value` (the matrix or the
# object), `arg` (the argument's name, for messages), `rows`, `count` (of
# columns), `columns` (a name for every column, made up where missing; NULL
# for a matrix-like input without any column names, whose names are made up
# only for the columns at hand, since millions of them would outweigh a
# read: see column_names()), `samples` (the row names, or NULL) and
# `in_memory`; a matrix-like input whose samples were aligned (see
# with_rows()) also has `row_index`, the rows of the object it takes, in
# the scan's order.

scan_input <- function(value, arg) {
  if (is_bed_path(value)) value <- open_bed(value, arg)
  if (!is_matrix_like(value)) {
    value <- as_scan_matrix(value, arg)
    return(list(value = value, arg = arg, rows = nrow(value), count = ncol(value),
                columns = colnames(value), samples = rownames(value), in_memory = TRUE))
  }
  size <- dim(value)
  if (!is.numeric(size) || anyNA(size) || any(size < 0) || any(size != round(size)))
    abort("`", arg, "` is ", describe_value(value), " whose dim() is not two counts")
  names <- tryCatch(dimnames(value), error = function(e) NULL)
  columns <- if (is.list(names) && length(names) == 2L) names[[2]]
  samples <- if (is.list(names) && length(names) == 2L) names[[1]]
  if (!is.null(samples) && length(samples) != size[[1]]) samples <- NULL
  if (!is.null(columns) && length(columns) != size[[2]]) columns <- NULL
  check_source(value, arg)
  list(value = value, arg = arg, rows = as.integer(size[[1]]), count = as.integer(size[[2]]),
       columns = if (!is.null(columns)) fill_column_names(as.character(columns), size[[2]], arg),
       samples = if (!is.null(samples)) as.character(samples), in_memory = FALSE)
}

column_count <- function(input) input$count

# The path of a PLINK .bed (a single string ending in ".bed"), which the scan
# opens with BEDMatrix and its .bim and .fam beside it.
is_bed_path <- function(value) {
  is.character(value) && length(value) == 1L && !is.na(value) &&
    grepl("[.]bed$", value, ignore.case = TRUE)
}

open_bed <- function(path, arg) {
  if (!file.exists(path)) abort("`", arg, "` names a .bed file that does not exist: ", path)
  if (!requireNamespace("BEDMatrix", quietly = TRUE))
    abort("`", arg, "` names a .bed file (", path, "); reading it needs the BEDMatrix ",
          "package: install.packages(\"BEDMatrix\")")
  tryCatch(suppressMessages(BEDMatrix::BEDMatrix(path)),
           error = function(e) abort("`", arg, "` names a .bed file that BEDMatrix cannot ",
                                     "open (", conditionMessage(e), ")"))
}

# The names of the columns `columns` (all of them for NULL) of an input.
column_names <- function(input, columns = NULL) {
  if (is.null(input$columns))
    return(paste0(input$arg, if (is.null(columns)) seq_len(input$count) else columns,
                  recycle0 = TRUE))
  # All of them as they are: a copy of millions of names touches each one.
  if (is.null(columns)) input$columns else input$columns[columns]
}

# Objects that are read some columns at a time: anything with two
# dimensions that is neither a plain matrix nor a data frame (those are
# converted whole).
is_matrix_like <- function(value) {
  is.object(value) && !is.data.frame(value) &&
    length(tryCatch(dim(value), error = function(e) NULL)) == 2L
}

# Column names with the missing ones made up from the argument's name and the
# column's number (x1, x2, ...).
fill_column_names <- function(names, count, arg) {
  if (is.null(names)) return(if (count > 0) paste0(arg, seq_len(count)) else character())
  # Named columns keep their vector, uncopied.
  unnamed <- which(is.na(names) | !nzchar(names))
  if (length(unnamed)) names[unnamed] <- paste0(arg, unnamed)
  names
}

# The columns `columns` of an input as a plain numeric (double, integer or
# logical) matrix named by the input's column names. What a matrix-like
# object's `[` returns is checked, since it may return anything.
read_columns <- function(input, columns) {
  value <- input$value
  if (input$in_memory)
    return(if (length(columns) == ncol(value)) value else value[, columns, drop = FALSE])
  m <- tryCatch(value[, columns, drop = FALSE], error = function(e) {
    abort("reading columns of `", input$arg, "` failed: ", conditionMessage(e))
  })
  index <- input$row_index
  rows <- if (is.null(index)) input$rows else dim(value)[[1]]
  if (is.null(dim(m)) && !is.object(m) && length(m) == rows * length(columns))
    dim(m) <- c(rows, length(columns))
  if (is.object(m) && length(dim(m)) == 2L) m <- as.matrix(m)
  if (!is.matrix(m) || !(is.numeric(m) || is.logical(m)) ||
      nrow(m) != rows || ncol(m) != length(columns))
    abort("`", input$arg, "[, j]` returned ", describe_value(m),
          if (is.matrix(m)) sprintf(" of %d x %d", nrow(m), ncol(m)),
          " for ", length(columns), " column(s); a matrix-like input must return a numeric ",
          "matrix of all its ", rows, " rows and one column per index")
  if (!is.null(index)) m <- m[index, , drop = FALSE]
  dimnames(m) <- list(NULL, column_names(input, columns))
  m
}

# The input with its rows `rows` (indices of its rows, in the order the
# scan takes them), or as it is for all of them in their order: an
# in-memory input is indexed now, a matrix-like one takes them from every
# block read_columns() reads, so that its object is never read whole.
with_rows <- function(input, rows) {
  if (is.null(rows) || identical(rows, seq_len(input$rows))) return(input)
  if (input$in_memory) input$value <- input$value[rows, , drop = FALSE] else
    input$row_index <- rows
  input$rows <- length(rows)
  input$samples <- input$samples[rows]
  input
}

# Rows of a value of each block read from the input beyond the scan's own:
# all rows of its object when the scan takes some of them (see with_rows()).
block_rows <- function(input) {
  if (is.null(input$row_index)) 0 else dim(input$value)[[1]]
}

# The native preparation of the columns `columns` of an input (see
# native_prepare_columns() for `options`): an in-memory input read in place,
# a BEDMatrix decoded from its .bed file on the preparation's threads, any
# other matrix-like input read into a matrix first.
prepare_input <- function(input, columns, options) {
  if (!is.null(columns)) columns <- as.integer(columns)
  if (input$in_memory) return(native_prepare_columns(input$value, columns, options))
  if (!read_natively(input))
    return(native_prepare_columns(read_columns(input, columns), NULL, options))
  file <- file_backed(input$value)
  size <- dim(file)
  named <- !isTRUE(options$survey) && !identical(options$names, FALSE)
  tryCatch(
    native_prepare_bed_columns(list(file@path, size[[1]], size[[2]]), columns,
                               if (named) column_names(input, columns), options),
    `std::runtime_error` = function(e) abort("`", input$arg, "` cannot be read: ",
                                             conditionMessage(e)))
}

# Whether the preparation reads the input's file itself: a BEDMatrix's
# .bed, where files can be mapped, with all of its rows (aligned samples
# come through read_columns()).
read_natively <- function(input) {
  !input$in_memory && is.null(input$row_index) &&
    inherits(file_backed(input$value), "BEDMatrix") && .Platform$OS.type == "unix"
}

# The input read whole into memory: y and the fixed predictor, which a scan
# holds whole.
held_whole <- function(input) {
  if (input$in_memory) return(input)
  input$value <- read_columns(input, seq_len(input$count))
  input$columns <- colnames(input$value)
  input$in_memory <- TRUE
  input$row_index <- NULL
  input
}

# A call that reopens a file-backed input in another R process as the same
# object, its names included (for work shipped to other processes), or NULL
# when the value must travel itself: in-memory inputs, and matrix-like
# classes without a known file. The dimensions are given, so that a .bed is
# mapped without reading (or needing) its .fam and .bim, and the names are
# those of the object as it was given (BEDMatrix's `simple_names`, names set
# on it, or those of a named_matrix()).
reopen_call <- function(input) {
  value <- input$value
  file <- file_backed(value)
  call <- if (inherits(file, "BEDMatrix")) {
    size <- dim(file)
    as.call(list(quote(BEDMatrix::BEDMatrix), file@path, n = size[[1]], p = size[[2]]))
  } else if (inherits(file, "FBM") && !inherits(file, "FBM.code256")) {
    as.call(list(quote(bigstatsr::FBM), nrow = file$nrow, ncol = file$ncol,
                 type = names(file$type), backingfile = sub("\\.bk$", "", file$backingfile),
                 create_bk = FALSE))
  } else if (inherits(file, "vintor_pgen_matrix")) {
    pgen_call(file)
  }
  if (is.null(call)) return(NULL)
  names <- dimnames(value)
  if (inherits(value, "vintor_named_matrix"))
    return(as.call(list(quote(vintor::named_matrix), call, names[[1]], names[[2]])))
  # A pgen_matrix's names are read from its .psam and .pvar again.
  if (inherits(file, "vintor_pgen_matrix")) return(call)
  if (any(!vapply(names, is.null, logical(1))))
    call <- as.call(list(quote(`dimnames<-`), call, names))
  call
}

# The object that holds the file of an input: the input itself, or the one
# inside a named_matrix().
file_backed <- function(value) {
  if (inherits(value, "vintor_named_matrix")) unclass(value)$value else value
}

# Refuses a file-backed input whose file no longer matches it: reading a
# memory-mapped .bed that was truncated after it was opened ends the process.
check_source <- function(value, arg) {
  value <- file_backed(value)
  if (!inherits(value, "BEDMatrix")) return(invisible())
  path <- value@path
  size <- dim(value)
  expected <- 3 + ceiling(size[[1]] / 4) * size[[2]]
  if (!identical(file.size(path), expected))
    abort("`", arg, "` is a BEDMatrix of ", size[[1]], " x ", size[[2]], " whose file ",
          path, " no longer holds ", format(expected, scientific = FALSE), " bytes")
  invisible()
}
