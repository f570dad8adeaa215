# pgen_matrix(): a PLINK 2 .pgen as a matrix-like input (see ?pgen_matrix),
# read through pgenlibr a block of variants at a time. The object holds the
# path, what it serves (ALT dosages or hard calls), the sample IDs of the
# .psam and the variants of the .pvar; the open file lives in an environment
# and is opened again when the object was restored from a file or sent to
# another process, whose copy of the handle is no longer valid.

pgen_matrix <- function(path, dosages = TRUE) {
  if (!requireNamespace("pgenlibr", quietly = TRUE))
    abort("pgen_matrix() needs the package pgenlibr: install.packages(\"pgenlibr\")")
  if (!is.character(path) || length(path) != 1L || is.na(path))
    abort("`path` must be the path of a .pgen file, not ", describe_value(path))
  if (!isTRUE(dosages) && !isFALSE(dosages))
    abort("`dosages` must be TRUE (dosages) or FALSE (hard calls)")
  if (!file.exists(path) && file.exists(paste0(path, ".pgen"))) path <- paste0(path, ".pgen")
  if (!file.exists(path) || dir.exists(path)) abort("there is no file `", path, "`")
  magic <- readBin(path, "raw", 2L)
  if (!identical(magic, as.raw(c(0x6c, 0x1b))))
    abort("`", path, "` is not a PLINK 2 .pgen file (it does not start as one)")
  path <- normalizePath(path)
  stem <- sub("[.]pgen$", "", path)
  psam <- companion_file(stem, "psam", "fam", path)
  pvar <- companion_file(stem, "pvar", "bim", path)
  samples <- read_psam(psam)
  variants <- read_pvar(pvar)
  handle <- new.env(parent = emptyenv())
  x <- structure(list(path = path, pvar = pvar, dosages = dosages, handle = handle,
                      samples = samples, variants = variants),
                 class = "vintor_pgen_matrix")
  pgen <- pgen_handle(x)
  # pgenlibr compares the .pvar's variants with the file's, not the samples.
  count <- pgenlibr::GetRawSampleCt(pgen)
  if (count != length(samples))
    abort("`", path, "` holds ", count, " samples but its ", basename(psam), " lists ",
          length(samples))
  x
}

# The open .pgen of `x`, opened on first use in this process.
pgen_handle <- function(x) {
  handle <- unclass(x)$handle
  if (is.null(handle$pgen) || identical(handle$pgen$pgen, methods::new("externalptr"))) {
    inner <- unclass(x)
    handle$pgen <- tryCatch(pgenlibr::NewPgen(inner$path, pvar = pgenlibr::NewPvar(inner$pvar)),
                            error = function(e) {
                              abort("cannot open `", inner$path, "`: ", conditionMessage(e))
                            })
  }
  handle$pgen
}

# The .pvar (.psam) beside a .pgen, or PLINK 1's .bim (.fam), which PLINK 2
# reads in their place.
companion_file <- function(stem, extension, plink1, path) {
  for (candidate in paste0(stem, ".", c(extension, plink1)))
    if (file.exists(candidate)) return(candidate)
  compressed <- file.exists(paste0(stem, ".", extension, ".zst"))
  abort("`", path, "` has no .", extension, " (nor .", plink1, ") beside it: ",
        stem, ".", extension, " is missing",
        if (compressed) paste0("; decompress ", basename(stem), ".", extension,
                               ".zst first (zstd -d)"))
}

# The lines of a PLINK 2 text file: how many "##" lines lead, and the line
# after them (the header, or the first row of a file without one).
leading_lines <- function(path) {
  con <- file(path, "r")
  on.exit(close(con))
  skip <- 0L
  repeat {
    line <- readLines(con, n = 1L, warn = FALSE)
    if (!length(line) || !startsWith(line, "##")) return(list(skip = skip, first = line))
    skip <- skip + 1L
  }
}

# The sample IDs of a .psam (or a .fam): FID_IID where the file has FIDs
# (always in a .fam), as BEDMatrix names the rows of a .bed, else the IID.
read_psam <- function(path) {
  lines <- leading_lines(path)
  header <- length(lines$first) && grepl("^#(FID|IID)\\b", lines$first)
  table <- tryCatch(data.table::fread(path, skip = lines$skip, header = header,
                                      colClasses = "character", data.table = FALSE),
                    error = function(e) abort("cannot read `", path, "`: ", conditionMessage(e)))
  if (!header) names(table)[1:2] <- c("#FID", "IID")
  names(table)[names(table) == "#IID"] <- "IID"
  if (!"IID" %in% names(table)) abort("`", path, "` has no IID column")
  ids <- if ("#FID" %in% names(table)) paste0(table[["#FID"]], "_", table$IID) else table$IID
  ids
}

# The variants of a .pvar (or a .bim, whose columns a .pvar without a
# header has too) as a data frame of id, chr and pos.
read_pvar <- function(path) {
  lines <- leading_lines(path)
  header <- length(lines$first) && startsWith(lines$first, "#CHROM")
  columns <- if (header) c("#CHROM", "ID", "POS") else c(1L, 2L, 4L)
  table <- tryCatch(suppressWarnings(data.table::fread(
    path, skip = lines$skip, header = header, select = columns,
    colClasses = list(character = columns[1:2]), data.table = FALSE)),
    error = function(e) abort("cannot read `", path, "`: ", conditionMessage(e)))
  if (ncol(table) != 3L || !is.numeric(table[[3]]))
    abort("`", path, "` does not hold a chromosome, ID and position for every variant")
  data.frame(id = table[[2]], chr = table[[1]], pos = as.double(table[[3]]),
             stringsAsFactors = FALSE)
}

pgen_positions <- function(x) {
  if (!inherits(x, "vintor_pgen_matrix")) abort("`x` must be made by pgen_matrix()")
  unclass(x)$variants
}

# The call that opens the same pgen_matrix in another process.
pgen_call <- function(x) {
  inner <- unclass(x)
  as.call(list(quote(vintor::pgen_matrix), inner$path, dosages = inner$dosages))
}

dim.vintor_pgen_matrix <- function(x) {
  inner <- unclass(x)
  c(length(inner$samples), nrow(inner$variants))
}

dimnames.vintor_pgen_matrix <- function(x) {
  inner <- unclass(x)
  list(inner$samples, inner$variants$id)
}

# Variants are read from the file; rows are picked from what was read.
`[.vintor_pgen_matrix` <- function(x, i, j, ..., drop = TRUE) {
  if (nargs() - (!missing(drop)) != 3L)
    abort("a pgen_matrix is indexed by rows and columns, as `m[i, j]`")
  names <- dimnames(x)
  size <- dim(x)
  rows <- if (!missing(i)) resolve_index(i, names[[1]], size[[1]], "row", "a pgen_matrix")
  columns <- if (!missing(j)) resolve_index(j, names[[2]], size[[2]], "column", "a pgen_matrix")
  if (is.null(columns)) columns <- seq_len(size[[2]])
  pgen <- pgen_handle(x)
  m <- if (!length(columns)) matrix(0, size[[1]], 0L) else if (unclass(x)$dosages)
    pgenlibr::ReadList(pgen, columns) else pgenlibr::ReadIntList(pgen, columns)
  storage.mode(m) <- "double"
  if (!is.null(rows)) m <- m[rows, , drop = FALSE]
  dimnames(m) <- list(if (is.null(rows)) names[[1]] else names[[1]][rows], names[[2]][columns])
  if (drop) drop(m) else m
}

as.matrix.vintor_pgen_matrix <- function(x, ...) x[, , drop = FALSE]

print.vintor_pgen_matrix <- function(x, ...) {
  size <- dim(x)
  cat(sprintf("pgen_matrix of %d samples x %d variants (%s) from %s\n", size[[1]], size[[2]],
              if (unclass(x)$dosages) "ALT dosages" else "ALT hard calls", unclass(x)$path))
  invisible(x)
}
