# Reads a result file back as a result table (see ?read_scan).
read_scan <- function(file, fdr = FALSE) {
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
  numbers <- titles[-(1:3)]
  if (length(titles) < 4L || !(identical(numbers, "pvalue") ||
                               identical(numbers, c("pvalue", statistic_titles))))
    abort("`file` is not a result file: its first line must hold three titles and ",
          "\"pvalue\" (and, with statistics, \"beta\", \"se\" and \"t\"), separated by tabs: ",
          file)
  fdr <- check_flag(fdr, "fdr")
  table <- read_records(plain, file, titles)
  names(table) <- titles
  # The scan's summary, when it was written beside the file.
  summary <- summary_path(file)
  if (file.exists(summary)) return(as_vintor_scan(table, read_summary(summary), fdr))
  if (fdr)
    abort("`fdr = TRUE` needs the scan's summary (its test count), which is not beside ",
          "`file`: ", summary)
  table
}

# The columns that records with statistics carry after "pvalue".
statistic_titles <- c("beta", "se", "t")

# The record lines of a result file as a data frame. Names are read as text,
# exactly as written ("NA" and "1e5" included: no quoting, comments or
# missing-value strings); p-values by fread's parser, which reads every
# double the file format writes back to the same double, "nan" as NaN. fread
# keeps the p-values as text when one is not a number, and tells of its
# guesses about irregular files (short lines, footers) in warnings, which
# are refused here as the faults they are. The one irregular line that
# fread would take silently is the first record line (as a header or with
# row names), so its fields are counted here.
read_records <- function(plain, file, titles) {
  unreadable <- function(problem) {
    abort("cannot read `file` as a result file (", problem, "); a name that holds a tab ",
          "or a line feed makes its line unreadable: ", file)
  }
  numbers <- seq.int(4L, length(titles))
  first <- readLines(plain, n = 2L, warn = FALSE)[2]
  if (is.na(first))
    return(data.frame(c(list(character(), character(), character()),
                        rep(list(double()), length(numbers)))))
  tabs <- lengths(regmatches(first, gregexpr("\t", first, fixed = TRUE)))
  if (tabs != length(titles) - 1L) unreadable(paste("line 2 has", tabs + 1L, "fields"))
  problems <- character()
  fields <- tryCatch(
    withCallingHandlers(
      data.table::fread(plain, sep = "\t", quote = "", header = TRUE,
                        colClasses = rep(c("character", "numeric"), c(3L, length(numbers))),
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
  if (length(fields) != length(titles)) unreadable(paste("lines of", length(fields), "fields"))
  for (column in numbers) {
    values <- fields[[column]]
    if (is.double(values)) next
    converted <- suppressWarnings(as.numeric(values))
    bad <- which(is.na(converted) & !is.nan(converted))
    if (length(bad))
      abort("`file` has a ", titles[column], " value that is not a number on line ",
            bad[1] + 1L, ": ", values[bad[1]])
    fields[[column]] <- converted
  }
  names(fields) <- NULL
  data.frame(fields, stringsAsFactors = FALSE)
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
