# Readers of the text layouts eQTL pipelines keep their inputs in: the
# phenotype BED of tensorQTL and the GTEx pipeline, and the covariates table
# of tensorQTL and MatrixEQTL (one row per covariate). Both hold one column
# per sample, and both come back with samples in rows, as a scan takes them.

read_phenotypes <- function(path) {
  table <- read_text_table(path, "phenotypes")
  fields <- names(table)
  expected <- c("chr", "start", "end")
  if (length(fields) < 5L || !identical(tolower(sub("^#", "", fields[1:3])), expected))
    abort("the phenotypes file ", path, " must start with the columns #chr, start, end and ",
          "the phenotype id, then one column per sample; its header is ",
          paste(utils::head(fields, 5), collapse = ", "))
  ids <- as.character(table[[4]])
  check_ids(ids, paste0("phenotype ids (column ", fields[4], ")"), path)
  positions <- data.frame(id = ids, chr = as.character(table[[1]]),
                          start = bed_coordinate(table, 2L, ids, path) + 1,
                          end = bed_coordinate(table, 3L, ids, path),
                          stringsAsFactors = FALSE)
  values <- numeric_columns(table, 5:length(fields), ids, path)
  y <- t(values)
  dimnames(y) <- list(fields[-(1:4)], ids)
  list(y = y, positions = positions)
}

read_covariates <- function(path) {
  table <- read_text_table(path, "covariates", character = TRUE)
  names <- table[[1]]
  check_ids(names, "covariate names (first column)", path)
  samples <- names(table)[-1]
  columns <- lapply(seq_along(names), function(row) {
    values <- vapply(table[-1], `[`, "", row, USE.NAMES = FALSE)
    values[!nzchar(values)] <- NA
    numbers <- suppressWarnings(as.numeric(values))
    if (identical(is.na(numbers), is.na(values))) numbers else values
  })
  structure(stats::setNames(columns, names), class = "data.frame", row.names = samples)
}

# A tab-separated table with a header row of names, plain or gzip, through
# fread; every value as text when `character`. A header of a length other
# than the rows', or a row of another length than the others, is refused, not
# guessed around. The second and later header cells are sample IDs, which
# must be present and unique.
read_text_table <- function(path, what, character = FALSE) {
  if (!is.character(path) || length(path) != 1L || is.na(path))
    abort("`path` must be the name of a ", what, " file")
  if (!file.exists(path) || dir.exists(path)) abort("no ", what, " file ", path)
  source <- if (is_gzip(path)) gunzipped(path) else path
  if (!identical(source, path)) on.exit(unlink(source))
  header <- readLines(source, n = 1L, warn = FALSE)
  if (!length(header)) abort("the ", what, " file ", path, " is empty")
  # strsplit() drops the empty field after a final tab; the tab added keeps it.
  header <- strsplit(paste0(sub("\r$", "", header), "\t"), "\t", fixed = TRUE)[[1]]
  header <- gsub('^"|"$', "", header)
  check_ids(header[-1], "sample IDs (header row)", path)
  faults <- character()
  table <- withCallingHandlers(
    tryCatch(data.table::fread(source, sep = "\t", header = TRUE, fill = FALSE,
                               check.names = FALSE, integer64 = "double", data.table = FALSE,
                               colClasses = if (character) "character", showProgress = FALSE),
             error = function(e) abort("cannot read the ", what, " file ", path, ": ",
                                       conditionMessage(e))),
    warning = function(w) {
      faults <<- c(faults, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (length(faults))
    abort("the ", what, " file ", path, " is malformed: ", faults[1])
  if (ncol(table) != length(header))
    abort("the header of the ", what, " file ", path, " has ", length(header), " fields but ",
          "its rows have ", ncol(table))
  if (!nrow(table)) abort("the ", what, " file ", path, " has no rows below its header")
  stats::setNames(table, header)
}

is_gzip <- function(path) {
  identical(readBin(path, "raw", 2L), as.raw(c(0x1f, 0x8b)))
}

# A gzip file decompressed into a temporary file, a few megabytes at a time:
# fread reads gzip itself only through the R.utils package.
gunzipped <- function(path) {
  target <- tempfile(fileext = ".txt")
  input <- gzfile(path, "rb")
  on.exit(close(input))
  output <- file(target, "wb")
  on.exit(close(output), add = TRUE)
  repeat {
    bytes <- readBin(input, "raw", 8e6)
    if (!length(bytes)) break
    writeBin(bytes, output)
  }
  target
}

# Refuses empty, missing or repeated IDs in `ids`, described as `what`.
check_ids <- function(ids, what, path) {
  absent <- is.na(ids) | !nzchar(ids)
  if (any(absent))
    abort("the ", what, " of ", path, " lack an ID at position ", which(absent)[1])
  repeated <- anyDuplicated(ids)
  if (repeated)
    abort("the ", what, " of ", path, " hold \"", ids[repeated], "\" more than once")
}

# Column `at` of a phenotype BED, whole numbers of at least 0.
bed_coordinate <- function(table, at, ids, path) {
  column <- table[[at]]
  bad <- if (is.numeric(column)) !is.finite(column) | column < 0 | column != round(column)
         else rep(TRUE, length(column))
  if (any(bad))
    abort("the phenotypes file ", path, " has a ", names(table)[at], " that is not a whole ",
          "number of at least 0 for ", sum(bad), " phenotype(s) (first: ",
          ids[which(bad)[1]], ")")
  as.double(column)
}

# Columns `at` of `table` as a double matrix; missing values (NA or empty)
# stay NA, any other value that is not a number is refused with its place.
numeric_columns <- function(table, at, ids, path) {
  for (column in at) {
    values <- table[[column]]
    if (is.numeric(values) || all(is.na(values))) next
    numbers <- suppressWarnings(as.numeric(values))
    bad <- which(is.na(numbers) & !is.na(values) & nzchar(values))
    if (length(bad))
      abort("the phenotypes file ", path, " holds \"", values[bad[1]], "\", not a number, for ",
            "phenotype ", ids[bad[1]], " and sample ", names(table)[column])
    table[[column]] <- numbers
  }
  matrix(as.double(unlist(table[at], use.names = FALSE)), nrow(table))
}
