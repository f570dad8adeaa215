#ifndef VINTOR_PREPARE_H
#define VINTOR_PREPARE_H

#include "preparation.h"

#include <Rcpp.h>

#include <cstddef>
#include <string>

// The columns `columns` (1-based indices, or R's NULL for all) of the
// double, integer or logical matrix `m`, read in place on `threads`
// threads. With the option `survey` set: list(missing, constant, infinite),
// per column its count of NA and NaN values, whether it is constant and
// whether it holds an infinite value (see ColumnSurvey). Otherwise the
// prepared double matrix (options `center` and `impute`, see Preparation),
// with the dimension names of m[, columns] and the attribute
// "scale_exponent". With the option `held`,
// a new matrix has room for at least that many columns; with `into`, a
// matrix an earlier call returned, the columns are prepared into it
// instead. Either way the call's columns are the first of the matrix, and
// the others hold no values of the call (their names are empty). With the
// option `names` false, the matrix has no dimension names (a scan then
// takes the columns' names apart). The steps are those of the widest
// instruction set the CPU runs, or, for the tests, of the one the option
// `isa` names ("portable", "avx2" or "avx512"), which it must run.
SEXP prepare_columns(SEXP m, SEXP columns, const Rcpp::List& options);

// The same of the variants `columns` (1-based, or R's NULL for all) of the
// PLINK .bed file at `path` of `samples` x `variants`, mapped and decoded to
// the counts of the first allele that BEDMatrix's `[` returns (see
// vintor::BedFile): the file is checked first, and each block of columns is
// decoded on the thread that prepares it. `names` (R's NULL, or one per
// column of `columns`) are the column names of a prepared matrix, which has
// no row names.
SEXP prepare_bed_columns(const std::string& path, std::size_t samples, std::size_t variants,
                         SEXP columns, SEXP names, const Rcpp::List& options);

#endif
