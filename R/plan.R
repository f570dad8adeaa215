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

# The reads of a scan: sets of at most `width` columns of the scanned
# predictor, each read and prepared once, and the passes (native scans of a
# set of response columns against some of the read's columns) made on it.
# A pass has `responses` and `columns` (NULL: all of them) and `ranges`
# (NULL, or per response its first and last column in the pass, 0-based).
# Passes wider than `width` are cut; consecutive passes, whose columns may
# overlap, share a read while their columns fit.
read_blocks <- function(passes, width) {
  pieces <- unlist(lapply(passes, function(pass) {
    lapply(split_columns(length(pass$columns), width), function(run) {
      ranges <- pass$ranges
      if (!is.null(ranges)) {
        offset <- run[1] - 1L
        ranges <- cbind(pmax(ranges[, 1] - offset, 0L), pmin(ranges[, 2] - offset,
                                                             length(run) - 1L))
      }
      list(responses = pass$responses, columns = pass$columns[run], ranges = ranges)
    })
  }), recursive = FALSE)
  # Columns join a read in the order they first appear; `slot` maps a column
  # to its place in the open read (0: not in it).
  slot <- integer(max(c(0L, unlist(lapply(pieces, `[[`, "columns")))))
  reads <- list()
  held <- integer()
  members <- list()
  close_read <- function() {
    reads[[length(reads) + 1L]] <<- list(columns = held, passes = lapply(members, function(piece) {
      piece["columns"] <- list(if (length(members) > 1L) slot[piece$columns])
      piece
    }))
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
    slot[fresh] <- length(held) + seq_along(fresh)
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
