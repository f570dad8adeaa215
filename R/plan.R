# How a scan is cut into work: its plan (threads and widths that fit the
# memory limit), its reads, and the native calls made on each read. The
# planner's functions are pure: they take shapes, column indices, flags and
# (for a full scan's chunks) the times reported to them, and return lists;
# none reads an input or calls native code.
#
# The nouns of a scan, each used in this sense only:
# - scan: the combinations of a response (a column of y), a column of the
#   scanned predictor and one of the fixed predictor that one
#   scan_interactions() tests (a full scan: all of them; a cis scan: its cis
#   pairs), or those of one piece of a sharded scan (scan_columns()).
# - scanned and fixed predictor: of x and z, the one read a read at a time,
#   and the one held whole, prepared once.
# - plan: the sizes a scan works to, from its shape and `memory_limit`
#   (plan_scan()): its threads, the widest read, the width of a fixed block
#   and the bytes counted against the limit.
# - read: a set of the scanned predictor's columns, read from the input and
#   prepared once (the prepared read), with the passes made on it; its width
#   is its count of columns.
# - chunk: a read of a full scan: a run of the scanned columns, sized (and
#   timed) by chunk_schedule().
# - pass: a set of responses against a set of a read's columns, with per
#   response the range of those columns it is tested on (a cis scan's, see
#   cis_passes()); a chunk has one pass, of every response against all its
#   columns, without ranges.
# - fixed block: a run of the fixed predictor's columns; a scan with a
#   progress bar and several fixed columns cuts them into fixed blocks, so
#   that the bar advances often.
# - run: consecutive members of an ordered set: columns of a matrix, SNPs
#   along a chromosome, genes along the genome.
# - span run: a run of columns whose flags of lying in the covariates' span
#   are all equal. The flags set the model of a native call and its degrees
#   of freedom, so each takes one span run of a pass's columns and one of a
#   fixed block.
# - scan handle: the native side of a scan (native_open_scan()), opened
#   once over the prepared y and fixed predictor, the covariate basis, the
#   settings, the storage and the sink, and closed when the scan ends.
# - native call (`call` in the code): one native_scan_call() on the scan
#   handle, of a run of responses against a span run of a pass's columns
#   and a span run of a fixed block, planned by read_calls() and made by
#   run_call(); its result holds its records.
# - tally: the counts of a scan's p-values, kept by the scan handle call by
#   call and returned when it closes (see tally_calls()).
# - piece: a run of the scanned columns that one worker of a sharded scan
#   scans (see shard_pieces()).
# - part: the file of a piece's records, and its manifest (see shards.R).

# `memory_limit` bounds everything a scan holds at once apart from the
# inputs the caller passed in. The bytes counted:
# - prepared copies of y and of the fixed predictor, 8 per value, and of a
#   fixed block when the fixed predictor is cut into fixed blocks;
# - the current read, 32 per value: the prepared read and the working copies
#   made while preparing it (conversion, scaling, centring); y and the fixed
#   predictor need as much while they are prepared, before anything else is
#   held; and 8 per value of each block read from a file-backed predictor
#   whose rows the scan takes a selection of (`block_rows` a column, see
#   with_rows()), which holds all rows of its object;
# - the storage of the native calls: 8 per result cell, three scratch arrays
#   of kernel_scratch_rows(n) doubles per thread, and the screen's buffers of
#   a thresholded scan (screen_thread_doubles() per thread); with more than
#   one fixed column, a screen takes up to screened_columns of them at once
#   (the plan's `screened`), with 8 per result cell of each and 16 doubles a
#   response per thread for the products they share;
# - with K covariate columns: the basis, 8 * K per row, and cleared copies
#   beside the prepared ones of y, of the fixed predictor and, 16 per value
#   with the copies of its span runs, of the read;
# - records. A native call holds its records as three name pointers and a
#   p-value, in vectors that may have twice the room they use: 64 bytes a
#   record at most (native_record_bytes), which only a report-all scan can
#   fill for sure. A record of the returned table takes 32 bytes (three
#   pointers to the strings of the column names, which all records share, and
#   the p-value), and as much again while the tables of the native calls are
#   joined; measured peaks come to 66-81 bytes a record (bench/RESULTS.md),
#   the allocator keeping some freed memory, so each counts 80
#   (table_record_bytes).
# Doubles per thread of the screen's buffers: a group of 16 cleared
# interaction columns, its tile of products and an index per response.
screen_thread_doubles <- function(rows, responses) 16 * rows + 64 * 32 + responses

# Fixed columns one screen takes at most: a native call screens them in one
# parallel region, whose start and end every thread of the team waits for
# (on a busy machine, for a time slice); four take most of that gain, and
# each holds its own result cells.
screened_columns <- 4L

native_record_bytes <- 64
table_record_bytes <- 80

# The plan of a scan: its threads (see scan_threads()), the width of its
# widest read (`width`) and of its fixed blocks (`fixed_block`), and the
# bytes it counts. A table of a scan under a finite threshold grows by an
# unknown amount: its working memory is planned in half the limit, leaving
# the rest for records.
plan_scan <- function(rows, responses, scanned, fixed, threads, memory_limit,
                      report_all, return_table, progress, covariates = 0L, block_rows = 0,
                      group = 0L) {
  records <- as.double(responses) * scanned * fixed
  table <- if (return_table && report_all) table_record_bytes * records else 0
  budget <- if (return_table && !report_all) memory_limit / 2 else memory_limit - table
  per_thread <- 8 * (3 * kernel_scratch_rows(rows) + screen_thread_doubles(rows, responses))
  # A scan of group models holds the cleared responses, their squares and
  # their single-precision copies, and per thread the sides of a run of
  # scanned columns and the screen's products.
  if (group > 0L)
    per_thread <- per_thread +
      8 * (8 * rows * (1 + group + (group + 1) * (group + 2) / 2) + rows +
             8 * (2 * rows + 17 * 64)) + 4 * 8 * 17 * rows
  fit <- function(fixed_block) {
    inputs <- 8 * rows * (responses + fixed + if (fixed_block < fixed) fixed_block else 0)
    if (group > 0L) inputs <- inputs + 24 * rows * responses
    if (covariates > 0) inputs <- inputs + 8 * rows * (covariates + responses + fixed)
    # A report-all native call holds the records of all its fixed columns
    # when it returns a table, else those of one column at a time.
    held <- if (report_all)
      native_record_bytes * responses * (if (return_table) fixed_block else 1) else 0
    screened <- if (report_all) 1L else min(screened_columns, fixed_block)
    per_column <- 8 * responses * screened + (if (covariates > 0) 48 else 32) * rows + held +
      8 * block_rows
    per_thread <- per_thread + if (screened > 1L) 8 * 16 * responses else 0
    free <- budget - inputs - per_column
    threads <- scan_threads(threads, scanned, floor(free / per_thread))
    width <- floor((budget - inputs - threads * per_thread) / per_column)
    # The storage counts its result cells in an int.
    width <- min(width, floor(.Machine$integer.max / max(responses, 1)))
    # The least the scan needs: one column on one thread, and y and the
    # fixed predictor while they are prepared; with its table or without.
    least_working <- max(inputs + per_thread + per_column, 32 * rows * responses,
                         8 * rows * responses + 32 * rows * fixed)
    list(rows = rows, inputs = inputs, table = table, per_thread = per_thread,
         per_column = per_column, fixed_block = as.integer(max(fixed_block, 1)),
         screened = as.integer(screened),
         records = records, memory_limit = memory_limit, threads = threads,
         width = as.integer(max(1, min(scanned, width))), least_working = least_working,
         least = max(least_working, inputs + table + per_thread + per_column))
  }
  plan <- fit(fixed)
  # A progress bar advances between native calls: with several fixed columns
  # they are cut into fixed blocks for about a hundred native calls in all
  # (chunks are timed as well, see chunk_schedule()).
  if (progress && fixed > 1L) {
    reads <- ceiling(max(scanned, 1) / plan$width)
    plan <- fit(ceiling(fixed / min(fixed, ceiling(100 / reads))))
  }
  plan
}

# Bytes a scan holds under `plan` while it works on a read of `width`
# columns, the records of a table apart.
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

# The plan of a scan of `columns` scanned columns under `job`. A scan of cis
# and trans pairs reports a few of its pairs, whatever its cis threshold.
job_plan <- function(job, columns) {
  plan_scan(job$n, pass_responses(job), columns, job$fixed_columns, job$threads,
            job$memory_limit, job$report_all && is.null(job$trans_threshold),
            job$return_table, job$progress, job$rank,
            if (is.null(job$block_rows)) 0 else job$block_rows,
            if (is.null(job$model)) 0L else max(job$model$sizes))
}

# The most responses a pass of the job holds: a cis pass holds
# cis_pass_genes genes at most; a chunk's pass, or a trans pass, holds them
# all.
pass_responses <- function(job) {
  if (is.null(job$cis) || !is.null(job$trans_threshold)) length(job$y_names) else
    min(length(job$y_names), cis_pass_genes)
}

# The work of a scan of the columns `columns` (indices) of the scanned
# predictor under `job` and its `plan`: its reads, handed out one at a time
# by next_read() (NULL after the last; see read_item()), whose native calls
# read_calls() lists once the read is prepared; `fixed_blocks`; `df`, the
# residual degrees of freedom of a call with no in-span column; `progress`,
# the total of the progress bar, which counts the columns of every pass once
# per fixed block; `widest`, the most columns a read holds (the room of the
# prepared reads). A full scan reads chunks (see chunk_schedule()), each
# timed: done(seconds) reports how long the last read took. A cis scan
# reads the columns its passes need (see cis_passes() and
# reads_of_passes()), planned at the start.
plan_work <- function(job, columns, plan) {
  fixed_blocks <- if (is.null(job$model)) split_columns(job$fixed_columns, plan$fixed_block) else
    group_blocks(job$model$sizes, plan$fixed_block)
  work <- function(pass_columns, next_read, done, widest = plan$width) {
    list(fixed_blocks = fixed_blocks, df = job$n - 4L - job$rank,
         progress = max(pass_columns, 1) * length(fixed_blocks), next_read = next_read,
         done = done, widest = widest)
  }
  if (is.null(job$cis)) {
    schedule <- chunk_schedule(length(columns), plan, length(job$y_names), job$fixed_columns,
                               cell_seconds(job, plan$rows))
    return(work(length(columns), function() {
      chunk <- schedule$next_chunk()
      if (!is.null(chunk))
        read_item(chunk, list(list(responses = NULL, columns = chunk, ranges = NULL)))
    }, schedule$done))
  }
  # A cis read's prepared columns stay in cache while its passes scan them.
  width <- min(plan$width, max(1, floor(cis_read_bytes / (8 * job$n))))
  # The screen computes only the cells near the windows; the kernel, every
  # cell of a pass.
  screened <- !job$report_all && !job$exact_kernel
  passes <- cis_passes(job$cis, columns, width, spare = if (screened) Inf else cis_spare_cells)
  reads <- reads_of_passes(passes, width)
  # Reads cut passes but keep their columns.
  pass_columns <- sum(lengths(lapply(passes, `[[`, "columns")))
  if (!is.null(job$trans_threshold)) {
    reads <- with_trans_passes(reads, length(columns), length(job$y_names), width)
    pass_columns <- pass_columns + length(columns)
  }
  at <- 0L
  work(pass_columns, function() {
    if (at >= length(reads)) return(NULL)
    at <<- at + 1L
    reads[[at]]
  }, function(elapsed) invisible(),
  max(0L, vapply(reads, function(read) length(read$columns), 0L)))
}

# The read of the columns `columns` (in the order they are prepared) with
# `passes` made on it, whose columns are each a run of the read's, as
# indices of `columns`; NULL (all of them) for the read's only pass, whose
# columns are the read's.
read_item <- function(columns, passes) {
  if (length(passes) == 1L) passes[[1]]["columns"] <- list(NULL)
  list(columns = columns, passes = passes)
}

# The reads of `passes` (see cis_passes()), of at most `width` columns each,
# every read prepared once. Passes wider than `width` are cut; consecutive
# passes, whose columns may overlap (those of one pass are distinct), share
# a read while their columns fit. A read holds its columns in the order they
# first appear among the passes: when the columns of every pass are a run
# of that order (as those of cis_passes() are), the columns of each are a
# run of its read, which the native calls read in place.
reads_of_passes <- function(passes, width) {
  passes <- unlist(lapply(passes, function(pass) {
    count <- length(pass$columns)
    lapply(split_columns(count, width), function(run) {
      list(responses = pass$responses,
           columns = if (length(run) < count) pass$columns[run] else pass$columns,
           ranges = shift_ranges(pass$ranges, run))
    })
  }), recursive = FALSE)
  # Per column, the read that holds it (0: none so far) and its place there.
  owner <- integer(max(0L, vapply(passes, function(pass) max(0L, pass$columns), 0)))
  place <- first_seen <- NULL
  read <- 1L
  count <- 0L
  revisits <- FALSE
  members <- parts <- reads <- list()
  # The passes, then NULL, which closes the last read.
  for (pass in c(passes, list(NULL))) {
    columns <- pass$columns
    holder <- owner[columns]
    # The last read that holds any of them: reads are numbered in order.
    latest <- max(0L, holder)
    fresh <- if (latest == read) columns[holder != read] else columns
    if (length(members) && (is.null(pass) || count + length(fresh) > width)) {
      held <- if (length(parts) == 1L) parts[[1]] else unlist(parts)
      if (is.null(held)) held <- integer()
      # A read whose columns all come to it first holds them in the order
      # they come; one that takes columns of earlier reads too sorts them
      # by where they first appear among all passes.
      if (revisits) {
        if (is.null(first_seen))
          first_seen <- match(seq_along(owner), unlist(lapply(passes, `[[`, "columns")))
        held <- held[order(first_seen[held])]
      }
      if (length(members) > 1L) {
        if (is.null(place)) place <- integer(length(owner))
        place[held] <- seq_along(held)
        for (k in seq_along(members)) members[[k]]$columns <- place[members[[k]]$columns]
      }
      reads[[read]] <- read_item(held, members)
      read <- read + 1L
      count <- 0L
      revisits <- FALSE
      members <- parts <- list()
      fresh <- columns
    }
    if (is.null(pass)) break
    if (latest > 0L && !revisits)
      revisits <- latest < read || any(holder > 0L & holder < read)
    owner[fresh] <- read
    count <- count + length(fresh)
    parts[[length(parts) + 1L]] <- fresh
    members[[length(members) + 1L]] <- pass
  }
  reads
}

# The reads of a scan of cis and trans pairs of `count` scanned columns and
# `genes` responses: each of the cis `reads` (see reads_of_passes()) with a
# trans pass of every gene against all its columns but the gene's cis ones,
# then reads of at most `width` of the columns in no window, each one trans
# pass. Every SNP is read once.
with_trans_passes <- function(reads, count, genes, width) {
  reads <- lapply(reads, function(read) {
    trans <- list(responses = NULL, columns = seq_along(read$columns),
                  ranges = cis_ranges_of_read(read, genes), trans = TRUE)
    read$passes[[length(read$passes) + 1L]] <- trans
    read
  })
  in_windows <- logical(count)
  for (read in reads) in_windows[read$columns] <- TRUE
  outside <- which(!in_windows)
  if (!length(outside)) return(reads)
  c(reads, lapply(split_columns(length(outside), width), function(run) {
    read_item(outside[run], list(list(responses = NULL, columns = outside[run], ranges = NULL,
                                      trans = TRUE)))
  }))
}

# Per gene (of `genes`) the run of the columns of a cis `read` that are its
# cis SNPs, as the ranges of a pass (0-based; first > last for none). The
# read's columns follow the SNPs along the genome and a gene's cis SNPs are
# a run of them, so the ranges of its passes on the read join into one.
cis_ranges_of_read <- function(read, genes) {
  first <- rep(.Machine$integer.max, genes)
  last <- rep(-1L, genes)
  for (pass in read$passes) {
    offset <- if (is.null(pass$columns)) 0L else pass$columns[1] - 1L
    meets <- pass$ranges[, 1] <= pass$ranges[, 2]
    k <- pass$responses[meets]
    first[k] <- pmin(first[k], pass$ranges[meets, 1] + offset)
    last[k] <- pmax(last[k], pass$ranges[meets, 2] + offset)
  }
  first[last < 0L] <- 0L
  ranges <- cbind(first, last, deparse.level = 0)
  storage.mode(ranges) <- "integer"
  ranges
}

# The native calls of `read` (see read_item()) in the order their records
# are written: by pass, by fixed block of `fixed_blocks`, by span run of the
# pass's columns (`scanned_in_span`: the flags of the read's columns), by
# span run of the fixed block (`fixed_in_span`: those of the fixed columns).
# A call has `responses` (a run of the prepared y; NULL: all of them),
# `scanned` (a run of the read's columns), `fixed` (a run of the fixed
# columns), `ranges` (the pass's, shifted to `scanned`; NULL without),
# `scanned_in_span` and `fixed_in_span`, `trans` (the pass's: its ranges are
# the cells it leaves out), `df` (`df`, and one more for each
# flag set: lm() then drops the coefficient of that main effect), and
# `progress`, the columns the progress bar advances by once the call is
# done: the pass's after the last call of a pass and fixed block (a cis
# read's passes may share its columns: the bar counts each pass's own).
# The span runs of a pass are made once, and its calls share them: a read
# may be millions of columns wide, and cut into a hundred fixed blocks.
read_calls <- function(read, scanned_in_span, fixed_in_span, fixed_blocks, df) {
  calls <- list()
  for (pass in read$passes) {
    columns <- if (is.null(pass$columns)) seq_along(scanned_in_span) else pass$columns
    column_flags <- if (is.null(pass$columns)) scanned_in_span else scanned_in_span[columns]
    runs <- span_runs(seq_along(columns), column_flags)
    scanned <- if (is.null(pass$columns)) runs else lapply(runs, function(run) columns[run])
    ranges <- lapply(runs, function(run) shift_ranges(pass$ranges, run))
    # The flags of a span run are all equal.
    in_span <- vapply(runs, function(run) length(run) > 0L && column_flags[run[1]], logical(1))
    for (block in fixed_blocks) {
      for (r in seq_along(runs))
        for (fixed_run in span_runs(block, fixed_in_span[block])) {
          flags <- c(in_span[r], any(fixed_in_span[fixed_run]))
          calls[[length(calls) + 1L]] <- list(
            responses = pass$responses, scanned = scanned[[r]], fixed = fixed_run,
            ranges = ranges[[r]], scanned_in_span = flags[1], fixed_in_span = flags[2],
            trans = isTRUE(pass$trans), df = as.double(df + sum(flags)), progress = 0)
        }
      calls[[length(calls)]]$progress <- max(length(columns), 1)
    }
  }
  calls
}

# The span runs of `indices` by their in-span `flags`, as lists of the
# indices they cover.
span_runs <- function(indices, flags) {
  if (!length(indices) || all(flags) || !any(flags)) return(list(indices))
  runs <- rle(flags)
  ends <- cumsum(runs$lengths)
  lapply(seq_along(ends), function(r) indices[seq.int(ends[r] - runs$lengths[r] + 1L, ends[r])])
}

# The ranges of a pass (per response its first and last column, 0-based, or
# NULL) for the run `run` of its columns.
shift_ranges <- function(ranges, run) {
  if (is.null(ranges)) return(NULL)
  offset <- run[1] - 1L
  first <- ranges[, 1] - offset
  last <- ranges[, 2] - offset
  first[first < 0L] <- 0L
  last[last > length(run) - 1L] <- length(run) - 1L
  cbind(first, last, deparse.level = 0)
}

# Consecutive runs of at most `width` of the columns 1..count; one empty run
# when there are no columns, so that a scan still returns its titled table.
split_columns <- function(count, width) {
  # start:end is a compact sequence: the runs of millions of columns take
  # no memory to speak of.
  if (count <= width) return(list(seq_len(count)))
  width <- as.integer(width)
  lapply(seq.int(1L, count, by = width), function(start) start:min(count, start + width - 1L))
}

# The pieces of a sharded scan of `count` scanned columns in `shards`: runs
# of equal width but the last.
shard_pieces <- function(count, shards) split_columns(count, ceiling(count / shards))

# Chunks of the scanned columns, handed out one at a time; `done(seconds)`
# reports how long the last one took. The progress bar, an interrupt and the
# file's flush act only between native calls, each of a chunk against a
# fixed block of the `fixed` fixed columns: the chunks are sized to about
# `seconds` of work each, and never exceed the plan's width.
# With one fixed column the records do not depend on the widths, which are
# timed: the first chunk aims at a quarter of `seconds` from a generous
# guess of a column's cost, and the width is set from its measured time, or
# grown and timed again when it was too quick to measure. Such widths are
# multiples of 4 * threads, so that every thread gets whole groups of four
# columns. With several, the records are grouped by chunk, so the widths
# follow from the shape alone, the same on every repeat and thread count:
# the cells of `seconds` on one thread at `cell_seconds` a cell (see
# cell_seconds()), in multiples of 64 columns when wider.
chunk_schedule <- function(columns, plan, responses, fixed = 1L,
                           cell_seconds = 1e-7, seconds = chunk_seconds()) {
  start <- 1L
  step <- 4L * plan$threads
  fit <- function(width) as.integer(min(plan$width, max(step, floor(width / step) * step)))
  measuring <- fixed <= 1L && is.finite(seconds)
  width <- if (measuring) {
    column_seconds <- 1e-9 * responses * plan$rows / plan$threads
    fit(seconds / 4 / column_seconds)
  } else if (is.finite(seconds)) {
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

# Seconds a cell of the job costs one thread, at `rows` samples, by the way
# its cells are computed, as measured on a Zen 3 core with 3 environments
# (bench/RESULTS.md) and rounded up: writing every cell as a record costs
# more than testing it; the models of robust and joint tests, and the
# kernel's sequence on every cell, cost several times the screen of a
# thresholded scan, whose product runs at about 0.1 ns a row (with ten
# covariates 0.09 at 500 rows, 0.12 at 5000).
cell_seconds <- function(job, rows) {
  if (job$report_all) return(400e-9 + 0.55e-9 * rows)
  if (!is.null(job$model)) return(45e-9 + 0.3e-9 * rows)
  if (job$exact_kernel) return(10e-9 + 0.5e-9 * rows)
  10e-9 + 0.1e-9 * rows
}
