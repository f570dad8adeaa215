# Reads a result file back as a result table (see ?read_scan).
read_scan <- function(file, fdr = FALSE) {
  file <- path.expand(check_string(file, "file"))
  fdr <- check_flag(fdr, "fdr")
  table <- read_result_records(file)
  # The scan's summary, written beside the file when the scan finished or
  # stopped; a scan killed or stopped by a full disk may leave none.
  summary <- summary_path(file)
  if (!file.exists(summary)) {
    if (fdr)
      abort("`fdr = TRUE` needs the scan's summary (its test count), which is not beside ",
            "`file`: ", summary)
    warning("`file` has no scan summary beside it (", summary, "), which a finished scan ",
            "writes: the scan may have been killed or stopped by a full disk, and the file ",
            "may be incomplete: ", file, call. = FALSE)
    return(table)
  }
  summary <- read_summary(summary)
  if (!summary$complete)
    warning("`file` holds an incomplete scan: its summary says the scan stopped before it ",
            "finished, after ", format_count(summary$tests + summary$nan),
            " combinations: ", file, call. = FALSE)
  if (summary$records != nrow(table))
    warning("`file` holds ", format_count(nrow(table)), " records but its summary says ",
            format_count(summary$records), ": ", file, call. = FALSE)
  as_vintor_scan(table, summary, fdr)
}

# The records of a result file as a data frame with its titles, without a
# last line cut short (with a warning).
read_result_records <- function(file) {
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
  if (length(titles) < 4L || !result_titles(titles[-(1:3)]))
    abort("`file` is not a result file: its first line must hold three titles and ",
          "\"pvalue\" (and, with statistics, \"beta\", \"se\" and \"t\", then \"df\" for a scan of ",
          "tests of several coefficients, \"maf\" for one with allele filters and \"distance\" ",
          "in a cis scan; \"cis\" last in a scan of cis and trans pairs), separated by tabs: ",
          file)
  whole <- whole_record_lines(plain)
  if (!is.na(whole))
    warning("`file` ends in a line cut short (without its line feed), which is left out: ",
            "the scan that wrote it was stopped before it finished (killed, or out of disk ",
            "space): ", file, call. = FALSE)
  table <- read_records(plain, file, titles, whole)
  names(table) <- titles
  # The file writes an NA distance (of a trans pair) as nan.
  if ("distance" %in% titles) table$distance[is.nan(table$distance)] <- NA_real_
  table
}

# Whether `titles` are those a result file has after its three names.
result_titles <- function(titles) {
  optional <- function(forms, title) c(forms, lapply(forms, c, title))
  with_statistics <- list(c("pvalue", statistic_titles))
  for (title in c("df", "maf", "distance")) with_statistics <- optional(with_statistics, title)
  forms <- optional(c(list("pvalue"), with_statistics), "cis")
  any(vapply(forms, identical, logical(1), titles))
}

# The record lines of a file whose last line has no line feed (cut short by
# a writer that was stopped): the count of the whole ones before it; NA for
# a file that ends in a line feed, or a header-only file.
whole_record_lines <- function(plain) {
  size <- file.size(plain)
  input <- file(plain, "rb")
  on.exit(close(input), add = TRUE)
  if (size == 0) return(NA_real_)
  seek(input, size - 1)
  if (identical(readBin(input, "raw", n = 1L), as.raw(10L))) return(NA_real_)
  seek(input, 0)
  line_feeds <- 0
  repeat {
    bytes <- readBin(input, "raw", n = 2^24)
    if (!length(bytes)) break
    line_feeds <- line_feeds + sum(bytes == as.raw(10L))
  }
  if (line_feeds == 0) NA_real_ else line_feeds - 1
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
# row names), so its fields are counted here. `whole` (NA: all) is how many
# record lines are read.
read_records <- function(plain, file, titles, whole = NA) {
  unreadable <- function(problem) {
    abort("cannot read `file` as a result file (", problem, "); a name that holds a tab ",
          "or a line feed makes its line unreadable: ", file)
  }
  numbers <- seq.int(4L, length(titles))
  classes <- ifelse(titles == "cis", "logical", "numeric")[numbers]
  numbers <- numbers[classes == "numeric"]
  first <- readLines(plain, n = 2L, warn = FALSE)[2]
  if (is.na(first) || identical(whole, 0))
    return(data.frame(c(list(character(), character(), character()),
                        lapply(classes, vector))))
  tabs <- lengths(regmatches(first, gregexpr("\t", first, fixed = TRUE)))
  if (tabs != length(titles) - 1L) unreadable(paste("line 2 has", tabs + 1L, "fields"))
  problems <- character()
  fields <- tryCatch(
    withCallingHandlers(
      data.table::fread(plain, sep = "\t", quote = "", header = TRUE,
                        nrows = if (is.na(whole)) Inf else whole,
                        colClasses = c(rep("character", 3L), classes),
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
  for (column in which(titles == "cis")) {
    values <- fields[[column]]
    bad <- which(is.na(values) | !(values %in% c("TRUE", "FALSE")))
    if (length(bad))
      abort("`file` has a cis value that is neither TRUE nor FALSE on line ", bad[1] + 1L,
            ": ", values[bad[1]])
    fields[[column]] <- as.logical(values)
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
