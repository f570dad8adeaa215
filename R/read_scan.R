# Reads a result file back as a result table (see ?read_scan).
read_scan <- function(file) {
  file <- path.expand(check_string(file, "file"))
  if (!file.exists(file)) abort("`file` does not exist: ", file)
  if (is_gzip_file(file)) {
    plain <- tempfile(fileext = ".tsv")
    on.exit(unlink(plain), add = TRUE)
    decompress(file, plain)
  } else {
    plain <- file
  }
  header <- readLines(plain, n = 1L, warn = FALSE)
  titles <- if (length(header)) strsplit(header, "\t", fixed = TRUE)[[1]] else character()
  if (length(titles) != 4L || titles[4] != "pvalue")
    abort("`file` is not a result file: its first line must hold three titles and ",
          "\"pvalue\", separated by tabs: ", file)
  table <- read_records(plain, file)
  names(table) <- titles
  table
}

# The record lines of a result file as a data frame. Names are read as text,
# exactly as written ("NA" and "1e5" included: no quoting, comments or
# missing-value strings); p-values by fread's parser, which reads every
# double the file format writes back to the same double, "nan" as NaN. fread
# keeps the p-values as text when one is not a number, and tells of its
# guesses about irregular files (short lines, footers) in warnings, which
# are refused here as the faults they are. The one irregular line that
# fread would take silently is the first record line (as a header or with
# row names), so its fields are counted here.
read_records <- function(plain, file) {
  unreadable <- function(problem) {
    abort("cannot read `file` as a result file (", problem, "); a name that holds a tab ",
          "or a line feed makes its line unreadable: ", file)
  }
  first <- readLines(plain, n = 2L, warn = FALSE)[2]
  if (is.na(first)) return(data.frame(character(), character(), character(), double()))
  tabs <- lengths(regmatches(first, gregexpr("\t", first, fixed = TRUE)))
  if (tabs != 3L) unreadable(paste("line 2 has", tabs + 1L, "fields"))
  problems <- character()
  fields <- tryCatch(
    withCallingHandlers(
      data.table::fread(plain, sep = "\t", quote = "", header = TRUE,
                        colClasses = c("character", "character", "character", "numeric"),
                        na.strings = NULL, fill = FALSE, blank.lines.skip = FALSE,
                        strip.white = FALSE, showProgress = FALSE, data.table = FALSE),
      warning = function(w) {
        if (!grepl("override", conditionMessage(w), fixed = TRUE))
          problems <<- c(problems, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
    error = function(e) {
      problems <<- c(problems, conditionMessage(e))
      NULL
    })
  if (length(problems)) unreadable(problems[1])
  if (length(fields) != 4L) unreadable(paste("lines of", length(fields), "fields"))
  pvalue <- fields[[4]]
  if (!is.double(pvalue)) {
    numbers <- suppressWarnings(as.numeric(pvalue))
    bad <- which(is.na(numbers) & !is.nan(numbers))
    if (length(bad))
      abort("`file` has a p-value that is not a number on line ", bad[1] + 1L, ": ",
            pvalue[bad[1]])
    pvalue <- numbers
  }
  data.frame(fields[[1]], fields[[2]], fields[[3]], pvalue, stringsAsFactors = FALSE)
}

# A gzip file, by its first two bytes, whatever its name.
is_gzip_file <- function(file) {
  identical(readBin(file, "raw", n = 2L), as.raw(c(0x1f, 0x8b)))
}

# Decompresses `file` into `plain`. A file whose writer was stopped ends
# after its last full flush without gzip's trailer; what precedes is read.
decompress <- function(file, plain) {
  input <- gzfile(file, "rb")
  on.exit(close(input), add = TRUE)
  output <- file(plain, "wb")
  on.exit(close(output), add = TRUE)
  repeat {
    bytes <- readBin(input, "raw", n = 2^24)
    if (!length(bytes)) break
    writeBin(bytes, output)
  }
}
