// The R routine of the preparation of columns: its options, its threads and
// its matrices around the steps of prepare_loops.h.

#include "prepare.h"
#include "bed_file.h"
#include "conversions.h"
#include "handles.h"
#include "result.h"
#include "storage.h"
#include "threads.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace {

SEXP option(const Rcpp::List& options, const char* name) {
    SEXP value = optional(options, name);
    if (Rf_isNull(value))
        throw Rcpp::exception(
            tfm::format("the preparation options have no element `%s`", name).c_str());
    return value;
}

// The routines of the instruction set the option `isa` names, for the
// tests, else of the widest available one.
const vintor::PrepareRoutines& chosen_routines(const Rcpp::List& options) {
    const SEXP name = optional(options, "isa");
    vintor::KernelIsa isa = vintor::best_kernel_isa();
    if (!Rf_isNull(name)) {
        const std::string named = Rcpp::as<std::string>(name);
        if (!vintor::kernel_isa_named(named.c_str(), isa) || !vintor::kernel_isa_available(isa))
            throw Rcpp::exception(
                tfm::format("the instruction set `%s` is not available", named).c_str());
    }
    return vintor::prepare_routines(isa);
}

// The 0-based column indices of `columns` into a matrix of `count` columns.
std::vector<std::size_t> column_indices(SEXP columns, int count) {
    std::vector<std::size_t> indices;
    if (Rf_isNull(columns)) {
        for (int j = 0; j < count; ++j) indices.push_back(static_cast<std::size_t>(j));
        return indices;
    }
    if (TYPEOF(columns) != INTSXP)
        throw Rcpp::exception("the columns to prepare must be NULL or an integer vector");
    const int* values = INTEGER(columns);
    for (R_xlen_t k = 0; k < XLENGTH(columns); ++k) {
        if (values[k] < 1 || values[k] > count)
            throw Rcpp::exception(
                tfm::format("the column indices must lie between 1 and the matrix's %d columns",
                            count)
                    .c_str());
        indices.push_back(static_cast<std::size_t>(values[k] - 1));
    }
    return indices;
}

// f(first, count) for the output columns first .. first + count - 1 of
// `columns` output columns, in groups of at most `group`, on a team of up to
// `threads` for `steps` of work in all (see vintor::team_size()); f touches
// no R object. Runs of groups go to whichever thread is free, a few runs per
// thread, and a run's groups are taken in order (each prefetches the next).
template <class F>
void for_each_group(std::size_t columns, std::size_t group, int threads, double steps, F f) {
    const std::size_t groups = (columns + group - 1) / group;
    const int team = vintor::team_size(threads, steps);
    const std::size_t run = std::max<std::size_t>(1, groups / (4 * static_cast<std::size_t>(team)));
    vintor::for_each_item(team, (groups + run - 1) / run, [&](std::size_t at) {
        for (std::size_t g = at * run; g < std::min(groups, (at + 1) * run); ++g) {
            const std::size_t first = g * group;
            f(first, std::min(group, columns - first));
        }
    });
}

// Asks for every cache line of a column of n values. A column is a page or a
// few, and the hardware prefetcher stops at each page's end: the next
// columns are fetched while the present ones are worked on.
template <class T>
void prefetch_column(const T* column, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 64 / sizeof(T)) __builtin_prefetch(column + i);
}

// The columns a preparation reads, by their 0-based index: column(j, slot)
// gives column j's n values, valid while the same thread asks for no other
// column into the same slot (0 .. prepare_group - 1); prefetch(j) asks for
// them ahead of their use; prepare() prepares the `count` (at most
// prepare_group) columns `index` as vintor::prepare_columns() does.

// The columns of a matrix, read in place.
template <class T>
struct MatrixColumns {
    const T* values;
    std::size_t n;
    const T* column(std::size_t j, std::size_t) const { return values + j * n; }
    void prefetch(std::size_t j) const { prefetch_column(values + j * n, n); }
    void prepare(const vintor::PrepareRoutines& on, const std::size_t* index, std::size_t count,
                 const vintor::Preparation& how, double* const* out, double* exponents) const {
        const T* columns[vintor::prepare_group];
        for (std::size_t c = 0; c < count; ++c) columns[c] = column(index[c], c);
        vintor::prepare_columns(on, columns, count, n, how, out, exponents);
    }
};

// The variants of a .bed file, decoded into R's integers in the calling
// thread's own buffers, one per slot: the ints BEDMatrix's `[` returns.
// Variants are prepared from their codes where vintor::BedFile::prepare()
// can, else decoded and prepared as integer columns.
struct BedColumns {
    const vintor::BedFile* file;
    const int* column(std::size_t j, std::size_t slot) const {
        thread_local std::vector<int> decoded[vintor::prepare_group];
        std::vector<int>& into = decoded[slot];
        into.resize(file->samples());
        file->decode(j, into.data());
        return into.data();
    }
    void prefetch(std::size_t j) const { file->prefetch(j); }
    void prepare(const vintor::PrepareRoutines& on, const std::size_t* index, std::size_t count,
                 const vintor::Preparation& how, double* const* out, double* exponents) const {
        const int* columns[vintor::prepare_group];
        double* outputs[vintor::prepare_group];
        double found[vintor::prepare_group];
        std::size_t at[vintor::prepare_group];
        std::size_t left = 0;
        for (std::size_t c = 0; c < count; ++c)
            if (!file->prepare(index[c], how, out[c], exponents + c)) {
                columns[left] = column(index[c], left);
                outputs[left] = out[c];
                at[left++] = c;
            }
        if (left == 0) return;
        vintor::prepare_columns(on, columns, left, file->samples(), how, outputs, found);
        for (std::size_t k = 0; k < left; ++k) exponents[at[k]] = found[k];
    }
};

// The dimension names `dimnames` (R's NULL for none) with the column names
// at `indices` only, the names of the dimension names kept, for a matrix of
// `held` columns: names beyond those of `indices` are empty. Allocates: call
// under unwindProtect.
SEXP selected_dimnames(SEXP dimnames, const std::vector<std::size_t>& indices, std::size_t held) {
    if (Rf_isNull(dimnames)) return R_NilValue;
    SEXP selected = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(selected, 0, VECTOR_ELT(dimnames, 0));
    SEXP names = VECTOR_ELT(dimnames, 1);
    if (!Rf_isNull(names)) {
        SEXP chosen = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(held));
        SET_VECTOR_ELT(selected, 1, chosen);
        for (std::size_t k = 0; k < indices.size(); ++k)
            SET_STRING_ELT(chosen, static_cast<R_xlen_t>(k),
                           STRING_ELT(names, static_cast<R_xlen_t>(indices[k])));
    }
    Rf_setAttrib(selected, R_NamesSymbol, Rf_getAttrib(dimnames, R_NamesSymbol));
    UNPROTECT(1);
    return selected;
}

template <class Source>
SEXP survey(const vintor::PrepareRoutines& on, const Source& source, std::size_t n,
            const std::vector<std::size_t>& indices, int threads) {
    const R_xlen_t count = static_cast<R_xlen_t>(indices.size());
    Rcpp::NumericVector missing(allocate_vector(REALSXP, count));
    Rcpp::LogicalVector constant(allocate_vector(LGLSXP, count));
    Rcpp::LogicalVector infinite(allocate_vector(LGLSXP, count));
    double* missing_out = missing.begin();
    int* constant_out = constant.begin();
    int* infinite_out = infinite.begin();
    const std::size_t* index = indices.data();
    const std::size_t columns = indices.size();
    // A pass over each value.
    const double steps = static_cast<double>(columns) * static_cast<double>(n);
    for_each_group(columns, 1, threads, steps, [=, &on](std::size_t k, std::size_t) {
        if (k + 1 < columns) source.prefetch(index[k + 1]);
        const vintor::ColumnSurvey found = vintor::survey_column(on, source.column(index[k], 0), n);
        missing_out[k] = static_cast<double>(found.missing);
        constant_out[k] = found.constant;
        infinite_out[k] = found.infinite;
    });
    return Rcpp::unwindProtect([&] {
        SEXP found = PROTECT(Rf_allocVector(VECSXP, 3));
        SET_VECTOR_ELT(found, 0, missing);
        SET_VECTOR_ELT(found, 1, constant);
        SET_VECTOR_ELT(found, 2, infinite);
        SEXP names = Rf_allocVector(STRSXP, 3);
        Rf_setAttrib(found, R_NamesSymbol, names);
        SET_STRING_ELT(names, 0, Rf_mkChar("missing"));
        SET_STRING_ELT(names, 1, Rf_mkChar("constant"));
        SET_STRING_ELT(names, 2, Rf_mkChar("infinite"));
        UNPROTECT(1);
        return found;
    });
}

inline bool is_observed(double value) { return !ISNAN(value); }
inline bool is_observed(int value) { return value != NA_INTEGER; }

// Per column of `indices` (a column of the matrix returned): its least and
// largest observed value, then the sum and the count of its observed values
// over all samples and within each stratum of each column e of `strata` (an
// integer matrix of a row per sample, stratum 0 .. levels[e] - 1, or -1 for
// none), for allele frequencies.
template <class Source>
SEXP stratum_sums(const Source& source, std::size_t n, const std::vector<std::size_t>& indices,
                  SEXP strata, SEXP levels, int threads) {
    if (TYPEOF(strata) != INTSXP || !Rf_isMatrix(strata) ||
        static_cast<std::size_t>(Rf_nrows(strata)) != n || TYPEOF(levels) != INTSXP ||
        Rf_xlength(levels) != Rf_ncols(strata))
        throw Rcpp::exception("the strata must be an integer matrix of a row per sample, with "
                              "their number of levels per column");
    const std::size_t environments = static_cast<std::size_t>(Rf_ncols(strata));
    std::vector<std::size_t> offsets(environments + 1, 4);
    for (std::size_t e = 0; e < environments; ++e)
        offsets[e + 1] = offsets[e] + 2 * static_cast<std::size_t>(std::max(INTEGER(levels)[e], 0));
    const std::size_t rows = offsets[environments];
    Rcpp::NumericMatrix sums(Rcpp::no_init(static_cast<int>(rows),
                                           static_cast<int>(indices.size())));
    double* out = sums.begin();
    const int* stratum = INTEGER(strata);
    const std::size_t* index = indices.data();
    const std::size_t columns = indices.size();
    const double steps = static_cast<double>(columns) * static_cast<double>(n) *
                         static_cast<double>(environments + 1);
    for_each_group(columns, 1, threads, steps, [=, &offsets](std::size_t k, std::size_t) {
        if (k + 1 < columns) source.prefetch(index[k + 1]);
        const auto* column = source.column(index[k], 0);
        double* found = out + k * rows;
        std::fill(found, found + rows, 0.0);
        found[0] = R_PosInf;
        found[1] = R_NegInf;
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_observed(column[i])) continue;
            const double value = static_cast<double>(column[i]);
            found[0] = std::min(found[0], value);
            found[1] = std::max(found[1], value);
            found[2] += value;
            found[3] += 1.0;
            for (std::size_t e = 0; e < environments; ++e) {
                const int level = stratum[e * n + i];
                if (level < 0) continue;
                found[offsets[e] + 2 * level] += value;
                found[offsets[e] + 2 * level + 1] += 1.0;
            }
        }
    });
    return sums;
}

// Where the prepared columns go: a double matrix of R's, or the block of a
// storage (`matrix` R's NULL); at least the call's columns.
struct PreparedBlock {
    SEXP matrix;
    double* values;
    std::size_t columns;
};

// The block the prepared columns go to: `into` (R's NULL, a block an earlier
// call returned, which this call overwrites, or a storage handle, whose
// block it fills) or a new one of at least `held` columns, mapped by a team
// of up to `threads` (see map_pages()). A block is reused so that a scan's
// reads write to pages already mapped and, when narrow, still in cache; only
// its first columns are the call's.
PreparedBlock prepared_block(SEXP m, SEXP into, std::size_t n, std::size_t count,
                             std::size_t held, int threads) {
    held = std::max(held, count);
    if (TYPEOF(into) == EXTPTRSXP) {
        Storage& storage = *storage_from_handle(into);
        double* const values = storage.block_for(n, held, threads);
        return PreparedBlock{R_NilValue, values, storage.block_columns};
    }
    if (Rf_isNull(into)) {
        if (held > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw Rcpp::exception("the columns to prepare must number fewer than 2^31");
        Rcpp::NumericVector block(allocate_vector(REALSXP, static_cast<R_xlen_t>(n * held)));
        Rcpp::unwindProtect([&] {
            SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
            INTEGER(dim)[0] = static_cast<int>(n);
            INTEGER(dim)[1] = static_cast<int>(held);
            Rf_setAttrib(block, R_DimSymbol, dim);
            UNPROTECT(1);
            return R_NilValue;
        });
        map_pages(block.begin(), n * held * sizeof(double), threads, true);
        return PreparedBlock{block, block.begin(), held};
    }
    if (TYPEOF(into) != REALSXP || !Rf_isMatrix(into) || into == m ||
        static_cast<std::size_t>(Rf_nrows(into)) != n ||
        static_cast<std::size_t>(Rf_ncols(into)) < count)
        throw Rcpp::exception(
            "the block to prepare into must be a block of prepared columns with the rows of the "
            "matrix and room for the columns, or a storage");
    return PreparedBlock{into, REAL(into), static_cast<std::size_t>(Rf_ncols(into))};
}

// The prepared block of the columns `indices` of `source`, named by the
// columns `named` of `dimnames` (or not at all), and its columns' exponents
// as its attribute "scale_exponent"; prepared into a storage, only the
// exponents. `m` is the matrix read in place, if any, which cannot be the
// block prepared into. With `defer`, columns of `m` prepared into a storage
// wait there for the call that scans them (see PendingColumns), which keeps
// `m`, and the exponents returned are NA.
template <class Source>
SEXP prepare(const vintor::PrepareRoutines& on, SEXP m, const Source& source, std::size_t n,
             const std::vector<std::size_t>& indices, SEXP dimnames,
             const std::vector<std::size_t>& named, const vintor::Preparation& how,
             int threads, SEXP into, std::size_t held, bool defer) {
    const std::size_t count = indices.size();
    const PreparedBlock block = prepared_block(m, into, n, count, held, threads);
    const Rcpp::RObject kept(block.matrix);
    Rcpp::NumericVector exponents(allocate_vector(REALSXP, static_cast<R_xlen_t>(count)));
    if (!Rf_isNull(block.matrix))
        Rcpp::unwindProtect([&] {
            Rf_setAttrib(block.matrix, R_DimNamesSymbol,
                         selected_dimnames(dimnames, named, block.columns));
            Rf_setAttrib(block.matrix, Rf_install("scale_exponent"), exponents);
            return R_NilValue;
        });
    double* out = block.values;
    // Columns first .. first + size - 1 (at most prepare_group) of `index`,
    // their exponents to `exponent_out`.
    const auto prepare_run = [=, &on](const std::size_t* index, double* exponent_out,
                                      std::size_t first, std::size_t size) {
        double* outputs[vintor::prepare_group];
        for (std::size_t c = 0; c < size; ++c) outputs[c] = out + (first + c) * n;
        for (std::size_t c = first + size; c < std::min(count, first + 2 * size); ++c)
            source.prefetch(index[c]);
        source.prepare(on, index + first, size, how, outputs, exponent_out + first);
    };
    // Conversion, scaling and centring: a few passes over each value.
    const double column_steps = 4.0 * static_cast<double>(n);
    if (defer && TYPEOF(into) == EXTPTRSXP && !Rf_isNull(m)) {
        std::fill(exponents.begin(), exponents.end(), NA_REAL);
        const auto deferred_indices = std::make_shared<const std::vector<std::size_t>>(indices);
        const auto deferred_exponents = std::make_shared<std::vector<double>>(count);
        R_PreserveObject(m);
        // Released as the preparation is completed or forgotten, on R's
        // thread; also if making the pointer fails.
        std::shared_ptr<const void> kept_m(static_cast<const void*>(m), [](const void* object) {
            R_ReleaseObject(static_cast<SEXP>(const_cast<void*>(object)));
        });
        storage_from_handle(into)->pending_columns.defer(
            [=](std::size_t first, std::size_t size) {
                prepare_run(deferred_indices->data(), deferred_exponents->data(), first, size);
            },
            count, vintor::prepare_group, column_steps, std::move(kept_m));
        return exponents;
    }
    const std::size_t* const index = indices.data();
    double* const exponent_out = exponents.begin();
    for_each_group(count, vintor::prepare_group, threads, column_steps * static_cast<double>(count),
                   [=](std::size_t first, std::size_t size) {
                       prepare_run(index, exponent_out, first, size);
                   });
    return Rf_isNull(block.matrix) ? SEXP(exponents) : block.matrix;
}

// The survey or the preparation the options ask for of the columns
// `indices` of `source` (see prepare_columns()), named by the columns
// `named` of `dimnames`; `m` is the matrix read in place, if any.
template <class Source>
SEXP run_preparation(const Source& source, std::size_t n, SEXP m, SEXP dimnames,
                     const std::vector<std::size_t>& indices,
                     const std::vector<std::size_t>& named, const Rcpp::List& options) {
    if (Rf_isNull(options.names())) throw Rcpp::exception("the preparation options must be named");
    const int threads = Rcpp::as<int>(option(options, "threads"));
    const SEXP survey_flag = optional(options, "survey");
    const vintor::PrepareRoutines& on = chosen_routines(options);
    if (!Rf_isNull(survey_flag) && Rcpp::as<bool>(survey_flag))
        return survey(on, source, n, indices, threads);
    const SEXP strata = optional(options, "strata");
    if (!Rf_isNull(strata))
        return stratum_sums(source, n, indices, strata, option(options, "levels"), threads);
    const vintor::Preparation how{Rcpp::as<bool>(option(options, "impute")),
                                  Rcpp::as<bool>(option(options, "center")), NA_REAL};
    const SEXP into = optional(options, "into");
    const SEXP held_option = optional(options, "held");
    const int held = Rf_isNull(held_option) ? 0 : Rcpp::as<int>(held_option);
    if (held < 0) throw Rcpp::exception("the columns to hold must be a count");
    const SEXP names_option = optional(options, "names");
    const bool naming = Rf_isNull(names_option) || Rcpp::as<bool>(names_option);
    const SEXP defer_option = optional(options, "defer");
    const bool defer = !Rf_isNull(defer_option) && Rcpp::as<bool>(defer_option);
    return prepare(on, m, source, n, indices, naming ? dimnames : R_NilValue, named, how, threads,
                   into, static_cast<std::size_t>(held), defer);
}

}  // namespace

SEXP prepare_columns(SEXP m, SEXP columns, const Rcpp::List& options) {
    if (!Rf_isMatrix(m) || !(TYPEOF(m) == REALSXP || TYPEOF(m) == INTSXP || TYPEOF(m) == LGLSXP))
        throw Rcpp::exception("the columns to prepare must be a double, integer or logical matrix");
    const std::size_t n = static_cast<std::size_t>(Rf_nrows(m));
    const std::vector<std::size_t> indices = column_indices(columns, Rf_ncols(m));
    const SEXP dimnames = Rf_getAttrib(m, R_DimNamesSymbol);
    if (TYPEOF(m) == REALSXP)
        return run_preparation(MatrixColumns<double>{REAL(m), n}, n, m, dimnames, indices, indices,
                               options);
    const MatrixColumns<int> source{TYPEOF(m) == INTSXP ? INTEGER(m) : LOGICAL(m), n};
    return run_preparation(source, n, m, dimnames, indices, indices, options);
}

SEXP prepare_bed_columns(const std::string& path, std::size_t samples, std::size_t variants,
                         SEXP columns, SEXP names, const Rcpp::List& options) {
    if (variants > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw Rcpp::exception("a .bed file must hold fewer than 2^31 variants");
    const std::vector<std::size_t> indices = column_indices(columns, static_cast<int>(variants));
    if (!Rf_isNull(names) && (TYPEOF(names) != STRSXP ||
                              static_cast<std::size_t>(XLENGTH(names)) != indices.size()))
        throw Rcpp::exception("the names of the variants must be one string per column");
    const vintor::BedFile file(path, samples, variants);
    // A scan reads its blocks in order: the system reads this block's bytes
    // and those of as many variants after it while this one is decoded and
    // scanned.
    if (!indices.empty()) {
        const auto bounds = std::minmax_element(indices.begin(), indices.end());
        const std::size_t span = *bounds.second - *bounds.first + 1;
        file.read_ahead(*bounds.first, span + indices.size());
    }
    std::vector<std::size_t> named(indices.size());
    for (std::size_t k = 0; k < named.size(); ++k) named[k] = k;
    const Rcpp::List dimnames = Rcpp::List::create(R_NilValue, names);
    return run_preparation(BedColumns{&file}, samples, R_NilValue, dimnames, indices, named,
                           options);
}
