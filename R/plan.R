# How a scan is cut into native scans: the thread count, the chunks of the
# scanned predictor's columns that fit the memory limit, and the blocks of
# the fixed predictor's columns that the progress bar counts.

# Threads of a scan unless the caller says otherwise: the option
# `vintor.threads`, else OpenMP's OMP_NUM_THREADS, else every core.
default_threads <- function() {
  option <- getOption("vintor.threads")
  if (!is.null(option)) return(option)
  requested <- omp_setting("OMP_NUM_THREADS")
  if (is.na(requested)) requested <- parallel::detectCores()
  if (is.na(requested)) requested <- 1L
  max(1L, as.integer(requested))
}

# The first entry of an OpenMP environment variable (OMP_NUM_THREADS may
# list one count per nesting level), NA when unset or not a count.
omp_setting <- function(name) {
  first <- strsplit(Sys.getenv(name), ",", fixed = TRUE)[[1]][1]
  value <- suppressWarnings(as.integer(first))
  if (is.na(value) || value < 1L) NA_integer_ else value
}

# Doubles of one native scan's storage: one result cell per response column
# and scanned column, and three scratch arrays per thread.
storage_doubles <- function(responses, width, rows, threads) {
  responses * width + 3 * threads * kernel_scratch_rows(rows)
}

# Doubles a block of the scanned predictor holds per column while it is read
# and prepared: the block as read, its double copy, the prepared copy and
# the temporaries of preparing it (or a pass's copy of its columns).
block_doubles <- function(rows) 4 * rows

# Threads and chunk width for scanning `columns` scanned columns against
# `responses` response columns of `rows` rows within `memory_limit` bytes.
# Threads beyond the chunk width would only hold idle scratch arrays.
plan_chunks <- function(responses, columns, rows, threads, memory_limit) {
  limit <- omp_setting("OMP_THREAD_LIMIT")
  if (!is.na(limit)) threads <- min(threads, limit)
  budget <- memory_limit / 8
  per_column <- max(responses, 1) + block_doubles(rows)
  per_thread <- per_column + 3 * kernel_scratch_rows(rows)
  threads <- max(1, min(threads, columns, floor(budget / per_thread)))
  width <- floor((budget - 3 * threads * kernel_scratch_rows(rows)) / per_column)
  # The storage counts its result cells in an int.
  width <- min(width, floor(.Machine$integer.max / max(responses, 1)))
  width <- max(1, min(columns, width))
  list(threads = as.integer(threads), width = as.integer(width))
}

# The reads of a scan: runs of at most `width` columns of the scanned
# predictor, each read and prepared once, and the passes (native scans of a
# set of response columns against some of the run's columns) made on it.
# A pass's `responses` and `columns` are NULL for all of them. Passes wider
# than `width` are cut; consecutive passes share a read while they fit.
read_blocks <- function(passes, width) {
  pieces <- unlist(lapply(passes, function(pass) {
    lapply(split_columns(length(pass$columns), width),
           function(run) list(responses = pass$responses, columns = pass$columns[run]))
  }), recursive = FALSE)
  sizes <- vapply(pieces, function(piece) length(piece$columns), integer(1))
  group <- integer(length(pieces))
  used <- Inf
  for (i in seq_along(pieces)) {
    fresh <- used + sizes[i] > width
    if (fresh) used <- 0
    group[i] <- if (fresh) max(group) + 1L else group[i - 1L]
    used <- used + sizes[i]
  }
  unname(lapply(split(seq_along(pieces), group), function(members) {
    ends <- cumsum(sizes[members])
    list(columns = unlist(lapply(pieces[members], `[[`, "columns")),
         passes = lapply(seq_along(members), function(k) {
           list(responses = pieces[[members[k]]]$responses,
                columns = if (length(members) > 1L) seq_len(sizes[members[k]]) + ends[k] -
                  sizes[members[k]])
         }))
  }))
}

pass_count <- function(reads) sum(lengths(lapply(reads, `[[`, "passes")))

# Consecutive runs of at most `width` of the columns 1..count; one empty run
# when there are no columns, so that a scan still returns its titled table.
split_columns <- function(count, width) {
  if (count == 0L) return(list(integer()))
  unname(split(seq_len(count), (seq_len(count) - 1L) %/% width))
}

# Width of the blocks of the fixed predictor's columns. Blocks cost a copy of
# their columns but no scan memory, and keep the record order, so with a
# progress bar the columns are cut into enough blocks for about a hundred
# native scans in all.
block_width <- function(columns, chunks, progress) {
  if (!progress || columns == 0L) return(max(columns, 1L))
  ceiling(columns / min(columns, ceiling(100 / chunks)))
}
