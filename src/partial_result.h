#ifndef VINTOR_PARTIAL_RESULT_H
#define VINTOR_PARTIAL_RESULT_H

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "columns.h"
#include "kernel.h"
#include "model_kernel.h"

class Result;
struct CallTally;
class Storage;

// The cells of one group's model test (see GroupModel) as the filter
// refits them: each cell computed again with the bits the sweep gave it,
// the side of one scanned column at a time, kept for the next cell of the
// same column (the filter visits the cells column by column).
class ModelCells {
public:
    ModelCells(const vintor::GroupModel& model, const double* responses, const double* yy,
               const double* ee, const double* scanned_cleared, const double* scanned_centred,
               const int* filtered);
    // Scanned column j's pairs are not tested (see ModelSweep::filtered).
    bool filtered(std::size_t j) const { return filtered_ != nullptr && filtered_[j] != 0; }
    // The cell of response k and scanned column j; `norm` gets its
    // interaction's norm (k = 1).
    vintor::ModelCell cell(std::size_t k, std::size_t j, double& norm);

private:
    const vintor::GroupModel& model_;
    const double *responses_, *yy_, *ee_, *scanned_cleared_, *scanned_centred_;
    const int* filtered_;
    std::vector<double> side_, residual_;
    std::size_t side_column_;
    bool side_valid_ = false;
};

// What turns the result cells of one fixed column, or of one group of
// them, into records.
struct RecordFilter {
    // The result cells, one per response and scanned column (laid out as
    // the storage's), and the histogram that counted them (null: none),
    // whose per-thread largest |r| locate the smallest p-value.
    const double* cells;
    const vintor::CellHistogram* histogram;
    const MatrixColumns* responses;
    const MatrixColumns* scanned;
    const double* scanned_centred;  // beside `scanned`, for the refit
    const char* fixed_name;
    const double* fixed_column;
    vintor::KernelModel model;
    double df;
    // Cells of |r| above `cut` are looked at; a cut that is not finite looks
    // at every cell.
    double cut;
    // With a p-value threshold (not NaN) the cut only pre-selects: a record
    // needs p below it, and near-exact fits are always looked at.
    double pvalue_threshold;
    bool swap;
    bool canonical_nan;
    // With statistics: per response and per scanned column of the call, and
    // for the fixed column, the exponent its prepared column was scaled by.
    bool statistics;
    const double* response_exponents;
    const double* scanned_exponents;
    double fixed_exponent;
    // The cells that are the call's.
    vintor::CellRanges ranges;
    // With statistics in a scan of positions, per response where its gene
    // starts and ends, and per scanned column its position (null for pairs
    // without a distance: NA).
    const double* response_starts;
    const double* response_ends;
    const double* scanned_positions;
    int threads;
    // The cells the screen listed as passing (ascending), or null.
    const std::vector<std::size_t>* listed;
    // The cells of a group's model test (null: the kernel's), and the
    // coefficients it tests: its records' p-values are test_pvalue()'s.
    ModelCells* model_cells = nullptr;
    double tested = 1.0;
    // Records carry `tested` as their test's degrees of freedom.
    bool test_df = false;
    // With statistics, per scanned column its minor allele frequency (null:
    // the records have none).
    const double* scanned_maf = nullptr;
    // Per response, its top cells over the call's ranges as the screen found
    // them (null: note_gene_tops() finds them).
    const vintor::ResponseTopCells* top_cells = nullptr;
};

// The best combination of one response (a gene) over the cells of its
// ranges so far: the smallest p-value (the first met on a tie), its x and z
// names, and with statistics its beta and se; and its count of cells with a
// p-value (its tests).
struct GeneTop {
    double pvalue = std::numeric_limits<double>::quiet_NaN();
    std::string x_name, z_name;
    double beta = std::numeric_limits<double>::quiet_NaN();
    double se = std::numeric_limits<double>::quiet_NaN();
    double tests = 0.0;
    // The best cell's kernel |r| and degrees of freedom (-1 and NaN until
    // there is one): a cell of |r| well below it at those degrees of freedom
    // cannot be better.
    double r = -1.0;
    double df = std::numeric_limits<double>::quiet_NaN();
};

// Per response of `count` from `tops`, the |r| below which a cell at `df`
// cannot improve on its best: its best |r| less twice response_top_slack
// where that best has these degrees of freedom, else -1.
void gene_top_floors(const GeneTop* tops, std::size_t count, double df,
                     std::vector<double>& floors);

// Updates tops[k] for each response k of the filter from its result cells
// within its ranges, whose largest |r| and near-ties (see
// response_top_slack) hold the kernel's bits where they may improve on the
// response's best (see ScreenRequest::exact_tops).
void note_gene_tops(Storage& storage, const RecordFilter& filter, GeneTop* tops);

// Appends to `result` the records of the filter's result cells, in
// result-cell order (ascending scanned column, then response column), and
// counts near-exact fits into `tally`.
void filter_and_annotate_results(Storage& storage, const RecordFilter& filter, Result& result,
                                 CallTally& tally);

// Sets tally.smallest_pvalue from the cell of the largest |r| the threads
// of the filter's histogram kept (the lowest cell of a tie), and resets
// them for the next fixed column.
void note_smallest_pvalue(Storage& storage, const RecordFilter& filter, CallTally& tally);

#endif
