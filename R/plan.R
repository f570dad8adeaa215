# How a scan is cut into native scans: the thread count, the chunks of the
# scanned predictor's columns that fit the memory limit (timed), the blocks
# of the fixed predictor's columns that the progress bar counts, and the
# memory accounting behind them.

# `memory_limit` bounds everything a scan holds at once apart from the
# inputs the caller passed in. The bytes counted:
# - prepared copies of y and of the fixed predictor, 8 per value, and of a
#   block of the fixed predictor's columns when it is cut into blocks;
# - the current chunk of the scanned predictor, 32 per value: the prepared
#   chunk and the working copies made while preparing it (conversion,
#   scaling, centring); y and the fixed predictor need as much while they
#   are prepared, before anything else is held;
# - the storage of a native scan: 8 per result cell, three scratch arrays of
#   kernel_scratch_rows(n) doubles per thread, and the screen's buffers of a
#   thresholded scan (screen_thread_doubles() per thread), which with more
#   than one fixed column also keeps 8 per result cell of products shared by
#   the fixed columns;
# - with K covariate columns: the basis, 8 * K per row, and cleared copies
#   beside the prepared ones of y, of the fixed predictor and, 16 per value
#   with the copies of its runs, of the chunk;
# - records. A native scan holds its records as three name pointers and a
#   p-value, in vectors that may have twice the room they use: 64 bytes a
#   record at most (native_record_bytes), which only a report-all scan can
#   fill for sure. A record of the returned table takes 32 bytes (three
#   pointers to the strings of the column names, which all records share, and
#   the p-value), and as much again while the tables of the native scans are
#   joined; measured peaks come to 66-81 bytes a record (bench/RESULTS.md),
#   the allocator keeping some freed memory, so each counts 80
#   (table_record_bytes).
# Doubles per thread of the screen's buffers: a block of 16 cleared
# interaction columns, its tile of products and an index per response.
screen_thread_doubles <- function(rows, responses) 16 * rows + 64 * 32 + responses

native_record_bytes <- 64
table_record_bytes <- 80

# How to scan: threads, the width of the chunks of scanned columns and of
# the blocks of fixed columns, and the bytes of the parts the plan counts.
# A table of a scan under a finite threshold grows by an unknown amount: its
# working memory is planned in half the limit, leaving the rest for records.
plan_scan <- function(rows, responses, scanned, fixed, threads, memory_limit,
                      report_all, return_table, progress, covariates = 0L) {
  threads <- cap_threads(threads)
  records <- as.double(responses) * scanned * fixed
  table <- if (return_table && report_all) table_record_bytes * records else 0
  budget <- if (return_table && !report_all) memory_limit / 2 else memory_limit - table
  per_thread <- 8 * (3 * kernel_scratch_rows(rows) + screen_thread_doubles(rows, responses))
  fit <- function(block) {
    inputs <- 8 * rows * (responses + fixed + if (block < fixed) block else 0)
    if (covariates > 0) inputs <- inputs + 8 * rows * (covariates + responses + fixed)
    # A report-all native scan holds the records of all its fixed columns
    # when it returns a table, else those of one column at a time.
    held <- if (report_all) native_record_bytes * responses * (if (return_table) block else 1)
      else 0
    kept_products <- if (!report_all && fixed > 1) 8 * responses else 0
    per_column <- 8 * responses + kept_products + (if (covariates > 0) 48 else 32) * rows + held
    free <- budget - inputs - per_column
    threads <- max(1, min(threads, scanned, floor(free / per_thread)))
    width <- floor((budget - inputs - threads * per_thread) / per_column)
    # The storage counts its result cells in an int.
    width <- min(width, floor(.Machine$integer.max / max(responses, 1)))
    # The least the scan needs: one column on one thread, and y and the
    # fixed predictor while they are prepared; with its table or without.
    least_working <- max(inputs + per_thread + per_column, 32 * rows * responses,
                         8 * rows * responses + 32 * rows * fixed)
    list(rows = rows, inputs = inputs, table = table, per_thread = per_thread,
         per_column = per_column, block = as.integer(max(block, 1)), records = records,
         memory_limit = memory_limit, threads = as.integer(threads),
         width = as.integer(max(1, min(scanned, width))), least_working = least_working,
         least = max(least_working, inputs + table + per_thread + per_column))
  }
  plan <- fit(fixed)
  # A progress bar counts native scans: with several fixed columns they are
  # cut into blocks for about a hundred native scans in all (the chunks are
  # timed as well, see chunk_schedule()).
  if (progress && fixed > 1L) {
    chunks <- ceiling(max(scanned, 1) / plan$width)
    plan <- fit(ceiling(fixed / min(fixed, ceiling(100 / chunks))))
  }
  plan
}

# Bytes a native scan of `width` scanned columns holds under `plan`, the
# records of a table apart.
working_bytes <- function(plan, width = plan$width) {
  plan$inputs + plan$threads * plan$per_thread + width * plan$per_column
}

# Refuses, before any work, a scan that cannot fit `memory_limit` even one
# scanned column at a time: for its table when the scan would fit without.
# The limit then holds the table beside the least the scan works in, which
# alone fits.
check_plan <- function(plan) {
  if (plan$least <= plan$memory_limit) return(invisible(plan))
  limit <- format_bytes(plan$memory_limit)
  if (plan$table > 0 && plan$least_working <= plan$memory_limit)
    abort("a table of all ", format_count(plan$records), " records needs about ",
          format_bytes(plan$table), " (", table_record_bytes, " bytes a record), held while ",
          "the scan works in ", format_bytes(plan$least - plan$table), " at least (prepared ",
          "copies of y and of the predictor held fixed, and one scanned column on one ",
          "thread): ", format_bytes(plan$least), " in all, more than `memory_limit` (", limit,
          "). Write them to a file with `file =` and `return_table = FALSE`, or report ",
          "fewer with a lower `pvalue_threshold`")
  abort("`memory_limit` (", limit, ") is below the ", format_bytes(plan$least), " this scan ",
        "needs at least (prepared copies of y and of the predictor held fixed, ",
        format_bytes(plan$inputs), ", and one scanned column on one thread); raise it")
}

# Stops a scan whose table has outgrown `memory_limit`; the file keeps the
# lines written so far.
check_records <- function(plan, held, width, file) {
  if (table_record_bytes * held + working_bytes(plan, width) <= plan$memory_limit) return()
  abort("the table passed `memory_limit` (", format_bytes(plan$memory_limit), ") with ",
        format_count(held), " records held (", table_record_bytes, " bytes a record)",
        if (!is.null(file)) paste0("; ", file, " holds the lines written so far"),
        ": write them to a file with `file =` and `return_table = FALSE`, or report ",
        "fewer with a lower `pvalue_threshold`")
}

format_count <- function(count) format(count, big.mark = ",", scientific = FALSE, trim = TRUE)

format_bytes <- function(bytes) {
  if (!is.finite(bytes)) return("no limit")
  units <- c("bytes", "kB", "MB", "GB", "TB")
  power <- min(length(units) - 1, max(0, floor(log(bytes, 1000))))
  if (power == 0) return(paste(format_count(bytes), if (bytes == 1) "byte" else "bytes"))
  paste(format(signif(bytes / 1000^power, 3)), units[power + 1])
}

# The reads of a scan: sets of at most `width` columns of the scanned
# predictor, each read and prepared once, and the passes (native scans of a
# set of response columns against some of the read's columns) made on it.
# A pass has `responses` and `columns` (NULL: all of them) and `ranges`
# (NULL, or per response its first and last column in the pass, 0-based).
# Passes wider than `width` are cut; consecutive passes, whose columns may
# overlap, share a read while their columns fit. A read holds its columns in
# the order they first appear among the passes: when the columns of every
# pass are a run of that order (as those of cis_passes() are), the columns
# of each are a run of its read, which the native scan reads in place.
read_blocks <- function(passes, width) {
  pieces <- unlist(lapply(passes, function(pass) {
    lapply(split_columns(length(pass$columns), width), function(run) {
      list(responses = pass$responses, columns = pass$columns[run],
           ranges = shift_ranges(pass$ranges, run))
    })
  }), recursive = FALSE)
  everything <- unlist(lapply(pieces, `[[`, "columns"))
  seen <- unique(everything)
  rank <- integer(max(c(0L, everything)))
  rank[seen] <- seq_along(seen)
  # `slot` maps a column to its place in the open read (0: not in it).
  slot <- integer(length(rank))
  reads <- list()
  held <- integer()
  members <- list()
  close_read <- function() {
    held <- held[order(rank[held])]
    slot[held] <<- seq_along(held)
    passes <- lapply(members, function(piece) {
      piece["columns"] <- list(if (length(members) > 1L) slot[piece$columns])
      piece
    })
    reads[[length(reads) + 1L]] <<- list(columns = held, passes = passes)
    slot[held] <<- 0L
  }
  for (piece in pieces) {
    fresh <- piece$columns[slot[piece$columns] == 0L]
    if (length(members) && length(held) + length(fresh) > width) {
      close_read()
      held <- integer()
      members <- list()
      fresh <- piece$columns
    }
    slot[fresh] <- 1L
    held <- c(held, fresh)
    members[[length(members) + 1L]] <- piece
  }
  if (length(members)) close_read()
  reads
}

pass_count <- function(reads) sum(lengths(lapply(reads, `[[`, "passes")))

# Consecutive runs of at most `width` of the columns 1..count; one empty run
# when there are no columns, so that a scan still returns its titled table.
split_columns <- function(count, width) {
  if (count == 0L) return(list(integer()))
  # start:end is a compact sequence: the runs of millions of columns take
  # no memory to speak of.
  width <- as.integer(width)
  lapply(seq.int(1L, count, by = width), function(start) start:min(count, start + width - 1L))
}

# Chunks of the scanned columns, handed out one at a time; `done(seconds)`
# reports how long the last one took. The progress bar, an interrupt and the
# file's flush act only between native scans, each of one chunk against a
# block of the `fixed` fixed columns: the chunks are sized to about
# `seconds` of work each, and never exceed the memory plan's width.
# With one fixed column the records do not depend on the widths, which are
# timed: the first chunk aims at a quarter of `seconds` from a generous
# guess of a column's cost, and the width is set from its measured time, or
# grown and timed again when it was too quick to measure. Such widths are
# multiples of 4 * threads, so that every thread gets whole groups of four
# columns. With several, the records are grouped by chunk, so the widths
# follow from the shape alone, the same on every run and thread count: the
# cells of `seconds` on one thread at 20 ns per cell and a quarter of a
# nanosecond per cell and row (about a thresholded scan's cost, whose
# per-cell part dominates at few samples), and 50 ns more per cell when
# every cell is a record (`report_all`: writing it costs more than testing
# it), in multiples of 64 columns when wider.
chunk_schedule <- function(columns, plan, responses, fixed = 1L, report_all = FALSE,
                           seconds = chunk_seconds()) {
  start <- 1L
  step <- 4L * plan$threads
  fit <- function(width) as.integer(min(plan$width, max(step, floor(width / step) * step)))
  measuring <- fixed <= 1L && is.finite(seconds)
  width <- if (measuring) {
    column_seconds <- 1e-9 * responses * plan$rows / plan$threads
    fit(seconds / 4 / column_seconds)
  } else if (is.finite(seconds)) {
    cell_seconds <- 20e-9 + 0.25e-9 * plan$rows + if (report_all) 50e-9 else 0
    width <- floor(seconds / (cell_seconds * responses * fixed))
    as.integer(max(1, min(plan$width, if (width >= 64) floor(width / 64) * 64 else width)))
  } else plan$width
  list(
    # NULL after the last chunk; a scan without scanned columns has one
    # empty chunk, so that it still returns its titled table.
    next_chunk = function() {
      if (start > max(columns, 1L)) return(NULL)
      chunk <- seq_len(min(columns - start + 1L, width)) + (start - 1L)
      start <<- start + max(width, 1L)
      chunk
    },
    done = function(elapsed) {
      if (!measuring) return(invisible())
      if (elapsed >= 0.05) {
        width <<- fit(width * seconds / elapsed)
        measuring <<- FALSE
      } else {
        width <<- fit(width * min(16, seconds / max(elapsed, 1e-3)))
      }
      invisible()
    })
}

# Seconds of work per chunk of a scan.
chunk_seconds <- function() getOption("vintor.chunk_seconds", 0.5)
