# Sharded scans: the scanned predictor's columns are cut into contiguous
# pieces, each piece runs as one future under the user's future::plan() and
# writes its records to a part file, and the parts are merged into the
# result file in piece order. Everything lives in a work directory beside the
# result file, `<file>.parts/`, which every worker must see:
#
#   fingerprint.rds      what the scan is: inputs, arguments, R and vintor versions
#   shared.rds           the prepared inputs every piece reads (response, fixed predictor)
#   scanned.rds          the call that reopens a file-backed scanned predictor, names included
#                        (the rows it takes, when the samples were aligned, travel in each task)
#   columns-0001.rds     piece 1's columns of an in-memory scanned predictor, as given
#   part-0001.tsv        piece 1's records, no header line
#   part-0001.rds        its manifest: piece, record count, bytes, MD5 of the bytes,
#                        the piece's summary (near-perfect fits, in-span flags of its
#                        columns, the tally of its p-values), scan id
#
# A manifest is written only after its part is complete and closed, and a part
# is taken as finished only when its bytes match it; anything else is redone.
# The work directory goes once the merged file is complete; the summary
# written beside that file then names the scan's fingerprint and the file's
# size, by which a repeated call knows the file for its own.

# Runs the scan of `scanned` (an input, see scan_input()) against the
# prepared `shared` inputs in `shards` pieces; `inputs` are y, x and z as
# the user gave them (for the fingerprint). Without a `file` the scan goes
# to this session's temporary directory, under its fingerprint's name, so
# that the same call repeated resumes it. Returns what scan_columns() does
# but the results (the merged file holds the records), with `file`, the path
# of the merged file, and `summary_lines`, the summary's lines that name the
# scan; or, when `file` already holds this very scan, complete, only `file`
# and `finished = TRUE`.
scan_in_shards <- function(inputs, shared, scanned, job, file, shards, retries) {
  for (package in c("future", "digest"))
    if (!requireNamespace(package, quietly = TRUE))
      abort("`shards` > 1 needs the package ", package, ": install.packages(\"", package, "\")")
  columns <- column_count(scanned)
  pieces <- shard_pieces(columns, shards)
  fingerprint <- scan_fingerprint(inputs, shared, job, pieces)
  temporary <- is.null(file)
  target <- if (temporary)
    file.path(tempdir(), sprintf("vintor-scan-%s.tsv", fingerprint$id)) else absolute_path(file)
  if (!temporary && finished_scan(file, target, fingerprint$id))
    return(list(file = target, finished = TRUE))
  # A summary left by an earlier scan into the same file must not describe
  # this one's lines if this one stops early.
  unlink(summary_path(target))
  dir <- paste0(target, ".parts")
  open_work_dir(dir, fingerprint)

  show <- job$progress
  job$progress <- FALSE
  job$return_table <- FALSE
  save_once(shared, file.path(dir, "shared.rds"))
  reopen <- input_source(scanned)$reopen
  if (!is.null(reopen)) save_once(reopen, file.path(dir, "scanned.rds"))
  done <- !vapply(valid_manifests(dir, length(pieces), fingerprint$id), is.null, logical(1))
  if (any(done))
    message(sprintf("vintor: %d of %d pieces already done in `%s`; %s", sum(done),
                    length(pieces), dir, if (all(done)) "merging them" else
                      sprintf("running the other %d", sum(!done))))
  # Left by workers that were killed; a piece to run starts afresh.
  unlink(list.files(dir, pattern = "^part-.*\\.tmp$", full.names = TRUE))
  tasks <- lapply(which(!done), function(piece) {
    columns <- pieces[[piece]]
    task <- list(piece = piece, dir = dir, job = job, id = fingerprint$id,
                 versions = fingerprint$versions, columns = columns, arg = scanned$arg,
                 temporary = temporary)
    if (is.null(reopen)) {
      # An in-memory predictor travels as a file of the piece's own columns.
      task$columns_file <- piece_path(dir, "columns", piece, "rds")
      save_once(read_columns(scanned, columns), task$columns_file)
      task$columns <- seq_along(columns)
      # whose positions, in a cis scan, are the ones the worker looks up.
      if (!is.null(job$cis)) task$job$cis$snps <- lapply(job$cis$snps, `[`, columns)
    } else {
      task$row_index <- scanned$row_index
    }
    task
  })
  run_pieces(tasks, length(pieces), sum(done), retries, dir, show)

  manifests <- valid_manifests(dir, length(pieces), fingerprint$id)
  changed <- which(vapply(manifests, is.null, logical(1)))
  if (length(changed))
    abort("part(s) ", paste(changed, collapse = ", "), " in `", dir, "` changed after they ",
          "were written; run the same call again to redo them")
  merge_parts(dir, length(pieces), target, file_titles(job))
  unlink(dir, recursive = TRUE)
  list(in_span = unlist(lapply(manifests, `[[`, "in_span")),
       perfect_fits = sum(vapply(manifests, function(m) m$perfect_fits, numeric(1))),
       tally = merge_tallies(lapply(manifests, `[[`, "tally")), file = target,
       summary_lines = scan_lines(fingerprint$id, target), finished = FALSE)
}

# The summary's lines that tell a merged file for the result of the scan
# `id`: the fingerprint and the file's size.
scan_lines <- function(id, file) {
  c(paste0("scan\t", id), paste0("bytes\t", format(file.size(file), scientific = FALSE)))
}

# Whether `target` (the absolute path of `file`) is the complete merged file
# of the scan `id`: its summary (written after the file was complete) names
# the scan, and the file still has the size it had then. Says what becomes
# of a file that exists.
finished_scan <- function(file, target, id) {
  if (!file.exists(target)) return(FALSE)
  path <- summary_path(target)
  lines <- if (file.exists(path)) tryCatch(readLines(path, warn = FALSE),
                                            error = function(e) character())
  if (all(scan_lines(id, target) %in% lines)) {
    message("vintor: `", file, "` already holds this scan, complete (same inputs, ",
            "arguments and `shards`): it is returned as it is, without scanning again; ",
            "delete it to scan again")
    return(TRUE)
  }
  message("vintor: `", file, "` exists and is not the result of this scan: it is ",
          "replaced once the pieces are done")
  FALSE
}

# The result of a finished sharded scan as scan_interactions() returns it.
finished_result <- function(file, return_table, fdr) {
  if (return_table) return(read_scan(file, fdr = fdr))
  file_result(read_summary(summary_path(file)), file)
}

absolute_path <- function(file) {
  folder <- dirname(file)
  if (!dir.exists(folder)) abort("cannot open `file` for writing: ", file,
                                 " (its directory does not exist)")
  file.path(normalizePath(folder), basename(file))
}

piece_path <- function(dir, kind, piece, extension) {
  file.path(dir, sprintf("%s-%04d.%s", kind, piece, extension))
}

# Where a file-backed input (see scan_input()) can be reopened by its
# workers, and what identifies it: list(reopen = the call that gives the
# object (see reopen_call()), identity = list(path, size, mtime, names)),
# with a hash of its names, and of the rows it takes when the samples were
# aligned (see with_rows()); NULL for an input that must travel itself (in
# memory, or of a class without a known file). The workers must see the
# same path.
input_source <- function(input) {
  if (input$in_memory) return(NULL)
  reopen <- reopen_call(input)
  if (is.null(reopen)) return(NULL)
  file <- file_backed(input$value)
  path <- if (inherits(file, "BEDMatrix")) file@path else
    if (inherits(file, "vintor_pgen_matrix")) unclass(file)$path else file$backingfile
  identity <- list(path = path, size = file.size(path), mtime = file.mtime(path),
                   names = digest::digest(dimnames(input$value), algo = "xxhash64"))
  if (!is.null(input$row_index))
    identity$rows <- digest::digest(input$row_index, algo = "xxhash64")
  list(reopen = reopen, identity = identity)
}

# What must be the same for parts to be reused: the inputs (a hash of the
# prepared shared inputs and of an in-memory or unknown matrix-like scanned
# predictor, taken run by run of its columns so that it is never serialised
# whole; path, size and modification time of a file-backed one), the
# arguments that shape the records, the pieces, and the versions of R and
# vintor. `id` names this fingerprint in the manifests.
scan_fingerprint <- function(inputs, shared, job, pieces) {
  identity <- lapply(inputs, function(input) {
    source <- input_source(input)
    if (!is.null(source)) source$identity else hash_input(input)
  })
  identity$covariates <- digest::digest(shared$basis, algo = "xxhash64")
  arguments <- job[c("pvalue_threshold", "center", "missing", "swap", "names", "threads",
                     "memory_limit", "statistics", "cis", "trans_threshold")]
  fingerprint <- list(versions = worker_versions(), inputs = identity, arguments = arguments,
                      pieces = vapply(pieces, length, integer(1)))
  fingerprint$id <- digest::digest(fingerprint, algo = "xxhash64")
  fingerprint
}

hash_input <- function(input) {
  step <- max(1L, floor(2^22 / max(input$rows, 1L)))  # columns of about 32 MB of doubles
  runs <- split_columns(column_count(input), step)
  hashes <- vapply(runs, function(columns) {
    digest::digest(unname(read_columns(input, columns)), algo = "xxhash64")
  }, character(1))
  digest::digest(list(input$rows, input$count, input$columns, input$samples, hashes), algo = "xxhash64")
}

# What a worker must run to give the same bits as the submitting machine.
worker_versions <- function() {
  list(R = R.version.string, platform = R.version$platform,
       vintor = getNamespaceVersion("vintor")[[1]])
}

# Creates the work directory with its fingerprint, or checks that the one
# there is of the same scan, naming what differs when it is not.
open_work_dir <- function(dir, fingerprint) {
  path <- file.path(dir, "fingerprint.rds")
  if (dir.exists(dir) && file.exists(path)) {
    old <- tryCatch(readRDS(path), error = function(e) NULL)
    if (identical(old$id, fingerprint$id)) return(invisible())
    abort("`", dir, "` holds parts of a different scan (it differs in ",
          fingerprint_difference(old, fingerprint), "); repeat the call that made them to ",
          "finish that scan, or delete the directory to start afresh")
  }
  if (dir.exists(dir) && length(list.files(dir, pattern = "^part-[0-9]+\\.rds$")))
    abort("`", dir, "` holds finished parts but no fingerprint of the scan that made them; ",
          "delete the directory to start afresh")
  if (!dir.exists(dir) && !dir.create(dir))
    abort("cannot create the work directory `", dir, "` beside `file`")
  save_atomically(fingerprint, path)
}

fingerprint_difference <- function(old, new) {
  if (!is.list(old)) return("an unreadable fingerprint")
  flatten <- function(f) c(f$versions, f$inputs, f$arguments, list(shards = f$pieces))
  old <- flatten(old)
  new <- flatten(new)
  differs <- base::names(new)[!vapply(base::names(new), function(key) {
    identical(old[[key]], new[[key]])
  }, logical(1))]
  labels <- c(R = "the R version", platform = "the platform", vintor = "the vintor version")
  differs <- ifelse(differs %in% base::names(labels), labels[differs], paste0("`", differs, "`"))
  if (length(differs)) paste(differs, collapse = ", ") else "its fingerprint"
}

# saveRDS to a temporary name then a rename, so that the file is either
# complete or absent, also when the process is killed in between.
save_atomically <- function(object, path) {
  temporary <- sprintf("%s.%s-%d.tmp", path, Sys.info()[["nodename"]], Sys.getpid())
  on.exit(unlink(temporary), add = TRUE)
  saveRDS(object, temporary, compress = FALSE)
  move_into_place(temporary, path)
}

move_into_place <- function(from, to) {
  problem <- tryCatch(if (!file.rename(from, to)) "the rename failed",
                      warning = conditionMessage)
  if (!is.null(problem)) abort("cannot move `", from, "` into place: ", problem)
}

save_once <- function(object, path) {
  if (!file.exists(path)) save_atomically(object, path)
}

# The manifest of each piece whose part matches it and is of this scan;
# NULL for the other pieces.
valid_manifests <- function(dir, count, id) {
  lapply(seq_len(count), function(piece) {
    path <- piece_path(dir, "part", piece, "rds")
    manifest <- if (file.exists(path)) tryCatch(readRDS(path), error = function(e) NULL)
    part <- piece_path(dir, "part", piece, "tsv")
    valid <- is.list(manifest) && identical(manifest$id, id) &&
      identical(manifest$piece, piece) && !dir.exists(part) &&
      identical(file.size(part), manifest$bytes) &&
      identical(unname(tools::md5sum(part)), manifest$md5)
    if (valid) manifest
  })
}

# Runs the tasks as futures, as many at once as future::plan() has free
# workers, and gives a failed one up to `retries` more attempts. Stops, once
# nothing runs any more, naming the first piece that failed for good and its
# worker's message; the finished parts stay for a rerun.
run_pieces <- function(tasks, count, finished, retries, dir, show) {
  tick <- if (show) piece_progress(count, finished, environment()) else function() NULL
  queue <- tasks
  attempts <- integer(count)
  running <- list()
  failed <- list()
  while (length(queue) || length(running)) {
    while (length(queue) && (!length(running) || future::nbrOfFreeWorkers() > 0L)) {
      task <- queue[[1]]
      queue <- queue[-1]
      attempts[task$piece] <- attempts[task$piece] + 1L
      running[[length(running) + 1L]] <- list(task = task, future = launch_piece(task))
    }
    ready <- vapply(running, function(run) {
      inherits(run$future, "error") || future::resolved(run$future)
    }, logical(1))
    if (!any(ready)) {
      Sys.sleep(0.05)
      next
    }
    for (run in running[ready]) {
      outcome <- if (inherits(run$future, "error")) run$future else
        tryCatch(future::value(run$future), error = function(e) e)
      if (!inherits(outcome, "error")) outcome <- check_part_seen(dir, outcome)
      piece <- run$task$piece
      if (!inherits(outcome, "error")) {
        tick()
      } else if (attempts[piece] <= retries) {
        queue[[length(queue) + 1L]] <- run$task
      } else {
        failed[[length(failed) + 1L]] <- list(piece = piece, message = conditionMessage(outcome))
      }
    }
    running <- running[!ready]
  }
  if (length(failed)) {
    first <- failed[[1]]
    abort("piece ", first$piece, " of ", count, " failed ", attempts[first$piece],
          " time(s), last with: ", first$message,
          if (length(failed) > 1L) paste0(" (", length(failed) - 1L, " more piece(s) failed)"),
          "; the finished parts are kept in `", dir, "`: run the same call again to finish ",
          "the scan")
  }
  invisible()
}

# A future of one piece, or the error that kept it from being launched. The
# worker finds vintor in the library this session loaded it from, which
# need not be on the worker's library paths (`library(vintor, lib.loc =)`):
# so the future declares no package and ships nothing of vintor's namespace
# (unserialising either would load vintor before the library is set).
launch_piece <- function(task) {
  library <- dirname(getNamespaceInfo("vintor", "path"))
  tryCatch(future::future({
    if (dir.exists(library) && !library %in% .libPaths()) .libPaths(c(library, .libPaths()))
    loadNamespace("vintor")[["run_piece"]](task)
  }, substitute = TRUE, globals = list(task = task, library = library), packages = character(),
  seed = NULL, label = sprintf("vintor-piece-%d", task$piece)),
  error = function(e) e)
}

# Pieces done, through progressr (the futureverse's progress channel) when
# it is installed; shown only when the user has set a handler. The progress
# ends when the frame `envir` is left.
piece_progress <- function(count, finished, envir) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function() NULL)
  step <- progressr::progressor(steps = count, envir = envir)
  if (finished) step(amount = finished)
  function() step()
}

# The submitting machine must see the part its worker wrote: the file
# systems of both must be the same.
check_part_seen <- function(dir, manifest) {
  part <- piece_path(dir, "part", manifest$piece, "tsv")
  for (wait in c(0, rep(0.2, 50))) {  # network file systems may show a file late
    Sys.sleep(wait)
    if (identical(file.size(part), manifest$bytes)) return(manifest)
  }
  errorCondition(paste0("the worker on ", manifest$host, " wrote `", part, "` but this ",
                        "machine does not see it; the workers must see the file system of ",
                        "`file`"), class = "vintor_error")
}

# One piece, on its worker: checks that the worker can give the same bits,
# scans the piece's columns into a temporary part, then moves the part into
# place and writes its manifest. Returns the manifest.
run_piece <- function(task) {
  host <- Sys.info()[["nodename"]]
  if (!identical(worker_versions(), task$versions)) {
    here <- worker_versions()
    abort("the worker on ", host, " runs ", here$R, " (", here$platform, ") with vintor ",
          here$vintor, ", but the scan was submitted with ", task$versions$R, " (",
          task$versions$platform, ") with vintor ", task$versions$vintor,
          "; every worker must run the same versions")
  }
  fingerprint <- file.path(task$dir, "fingerprint.rds")
  if (!file.exists(fingerprint))
    abort("the worker on ", host, " does not see the work directory `", task$dir,
          "`; the workers must see the file system of `file`",
          if (isTRUE(task$temporary)) paste(" (without a `file`, this session's temporary",
                                            "directory: give a `file` that they see)"))
  # A worker left over from an earlier call must not write into a new scan.
  if (!identical(readRDS(fingerprint)$id, task$id))
    abort("the work directory `", task$dir, "` now holds another scan")
  shared <- readRDS(file.path(task$dir, "shared.rds"))
  # Reopening a file prints nothing here, whatever its package says.
  scanned <- with_rows(scan_input(if (is.null(task$columns_file))
    suppressMessages(eval(readRDS(file.path(task$dir, "scanned.rds")))) else
      readRDS(task$columns_file), task$arg), task$row_index)
  # Threads the call left open: what this worker may use (a scheduler's
  # allocation, or the one core of a nested local worker).
  if (is.na(task$job$threads)) task$job$threads <- default_threads()

  part <- piece_path(task$dir, "part", task$piece, "tsv")
  temporary <- sprintf("%s.%s-%d.tmp", part, host, Sys.getpid())
  on.exit(unlink(temporary), add = TRUE)
  sink <- open_result_file(temporary)
  on.exit(close_quietly(sink), add = TRUE, after = FALSE)
  scanned_columns <- scan_columns(shared, scanned, task$columns, task$job, sink)
  native_close_result_sink(sink)

  # The scan's summary of the piece (counts of near-perfect fits, later
  # test counts and histograms) travels in the manifest, to be summed.
  manifest <- list(piece = task$piece, records = count_lines(temporary),
                   bytes = file.size(temporary), md5 = unname(tools::md5sum(temporary)),
                   perfect_fits = scanned_columns$perfect_fits,
                   in_span = scanned_columns$in_span, tally = scanned_columns$tally,
                   id = task$id, host = host)
  move_into_place(temporary, part)
  save_atomically(manifest, piece_path(task$dir, "part", task$piece, "rds"))
  manifest
}

count_lines <- function(path) {
  connection <- file(path, "rb")
  on.exit(close(connection))
  lines <- 0
  repeat {
    bytes <- readBin(connection, "raw", 2^24)
    if (!length(bytes)) return(lines)
    lines <- lines + sum(bytes == as.raw(10L))
  }
}

# The header line, then every part in piece order, into a temporary file
# that becomes `file` when complete, as one gzip stream for a name that ends
# in ".gz" (the parts are plain); a rerun after a failure here merges from
# the start again.
merge_parts <- function(dir, count, file, titles) {
  temporary <- paste0(file, ".merging")
  header <- paste0(file, ".header")
  on.exit(unlink(c(temporary, header)), add = TRUE)
  sink <- open_result_file(header)
  on.exit(close_quietly(sink), add = TRUE, after = FALSE)
  native_write_sink_header(sink, titles)
  native_close_result_sink(sink)
  files <- c(header, piece_path(dir, "part", seq_len(count), "tsv"))
  merged <- if (is_gzip_name(file)) gzip_files(files, temporary) else
    file.rename(header, temporary) && all(file.append(temporary, files[-1]))
  if (!merged || !file.rename(temporary, file))
    abort("cannot write the merged result file `", file, "`; the parts are kept in `", dir, "`")
}

# The files one after the other into the gzip file `into` (at the level of
# the scan's own gzip files); FALSE when reading or writing fails.
gzip_files <- function(files, into) {
  output <- gzfile(into, "wb", compression = 1)
  open <- TRUE
  on.exit(if (open) close(output))
  tryCatch({
    for (path in files) copy_bytes(path, output)
    open <- FALSE
    close(output)
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
}

copy_bytes <- function(path, output) {
  input <- file(path, "rb")
  on.exit(close(input))
  repeat {
    bytes <- readBin(input, "raw", 2^24)
    if (!length(bytes)) return(invisible())
    writeBin(bytes, output)
  }
}
