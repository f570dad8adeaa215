#ifndef VINTOR_MODEL_KERNEL_H
#define VINTOR_MODEL_KERNEL_H

#include <cstddef>
#include <limits>
#include <vector>

#include "kernel.h"

namespace vintor {

// How the variance of the tested coefficients is estimated: from the
// residual variance, or by the sandwich estimators HC0 (squared residuals)
// and HC3 (squared residuals over (1 - h)^2, h the observation's leverage).
enum class Variance { classical, hc0, hc3 };

// The test of one group of k fixed columns (environments) F_1 .. F_k
// against each scanned column s in y ~ 1 + C + F + s + s:F: of the k
// interactions (q = k coefficients), or `joint`ly of s and its
// interactions (q = k + 1), as a partial F test (classical) or a Wald test
// with a sandwich variance; for q = 1 the t test of the coefficient.
struct ModelTest {
    Variance variance = Variance::classical;
    bool joint = false;
};

// The most coefficients a test tests (a group of 15 environments, jointly).
constexpr std::size_t most_tested = 16;

// One cell's test. `r` is its statistic on the scale of a correlation,
// sqrt(q F / (q F + df)) (signed by the coefficient for q = 1), which
// orders cells as their p-values do (see test_pvalue()); NaN when the cell
// has no test. For q = 1 also the coefficient and its variance in units of
// the cleared, normalised interaction: beta = theta / |w|, se =
// sqrt(variance) / |w|, with |w| the side's interaction norm.
struct ModelCell {
    double r;
    double f;
    double t;
    double theta;
    double variance;
    // The residual is at the level of rounding: the fit is exact, and F,
    // t are infinite as lm() has them.
    bool perfect;
};

// A group's fixed columns and the covariates of the scan.
struct GroupInputs {
    std::size_t n;
    std::size_t k;
    const double* fixed_cleared;  // n x k, cleared of the basis
    const double* fixed_centred;  // n x k, centred
    const double* basis;          // n x basis_columns, orthonormal, orthogonal to 1
    std::size_t basis_columns;
    ModelTest test;
};

// What every cell of one group shares, made once per call on the calling
// thread; its const members may be used by a team. The responses and the
// scanned columns it is given are centred and cleared of the basis.
class GroupModel {
public:
    explicit GroupModel(const GroupInputs& inputs);

    std::size_t rows() const { return n_; }
    std::size_t tested() const { return q_; }
    double df() const { return df_; }
    // Every cell is NaN: a fixed column is explained by the covariates and
    // the group's other columns, or no degree of freedom is left.
    bool explained() const { return explained_; }

    // Columns y (n x p) cleared of the group's fixed columns into
    // `cleared`, and per column its squared norm before (yy) and after (ee).
    void clear_responses(const double* y, std::size_t p, double* cleared, double* yy,
                         double* ee, int team) const;

    // Doubles of one scanned column's side (see make_side()).
    std::size_t side_size() const { return side_size_; }
    // The side of a scanned column: the column cleared of the group's
    // fixed columns and normalised, its interactions cleared of everything
    // before them and orthonormalised, and what the variance estimator
    // weighs each observation's products by. False (and cells NaN) when an
    // interaction or the column is explained, or an observation has
    // leverage one.
    bool make_side(const double* scanned_cleared, const double* scanned_centred,
                   double* side) const;
    // The interaction's norm before its normalisation (k = 1), from a side.
    double interaction_norm(const double* side) const;
    // The sandwich's weights of the one tested column's products (q = 1),
    // from a side.
    const double* sandwich_weights(const double* side) const { return side + n_ * (1 + k_); }
    // The cells have a screen (see model_sweep()): every classical test, and
    // the robust test of one interaction.
    bool screens() const { return pairs_ == 0 || (q_ == 1 && k_ == 1 && pairs_ == 1); }
    bool robust() const { return pairs_ > 0; }
    bool joint() const { return inputs_.test.joint; }

    // The cell of a response cleared by clear_responses() (with its yy and
    // ee) against a side that make_side() accepted. `residual` holds n
    // doubles. The same bits on any thread, in any company.
    ModelCell cell(const double* response, double yy, double ee, const double* side,
                   double* residual) const;

private:
    std::size_t n_, k_, q_;
    double df_;
    bool explained_;
    GroupInputs inputs_;
    std::size_t pairs_, side_size_;
    // n x k orthonormal: the fixed columns cleared of the basis.
    std::vector<double> fixed_basis_;
    // Leverages of 1, the covariates and the group's fixed columns.
    std::vector<double> base_leverage_;
};

// The cells of one call of a group: response k (of p, cleared) against
// scanned column j (of m) into results[k + j * p] as cell().r, for the
// cells its ranges hold; with a histogram, counted as the kernel counts.
// The team makes the sides of runs of scanned columns into `side_scratch`
// (team_size * side_run * side_size() doubles) and `residual_scratch`
// (team_size * n), handed out as threads come free.
//
// With a finite `cut` (below 1) and a model that screens(), the sandwich's
// sums come from matrix products instead (see screen_run() in
// model_kernel.cpp): a cell whose |r| they prove below the cut holds their
// value, every other cell cell()'s bits. Each thread's largest |r| is such
// a cell's. The screen reads the squared responses and a thread's
// `screen_scratch` of screen_doubles(n) doubles.
struct ModelSweep {
    const GroupModel* model;
    const double* responses;
    const double* yy;
    const double* ee;
    std::size_t p;
    const double* scanned_cleared;
    const double* scanned_centred;
    std::size_t m;
    double* results;
    CellRanges ranges;
    const CellHistogram* histogram;
    int team_size;
    double* side_scratch;
    double* residual_scratch;
    double cut = std::numeric_limits<double>::quiet_NaN();
    // Per scanned column, nonzero where its pairs with the group are not
    // tested (an allele filter's): its cells are NaN. Null: none.
    const int* filtered = nullptr;
    const double* squared_responses = nullptr;
    double* screen_scratch = nullptr;
    // The responses and their squares in single precision (null: products
    // in double only), and per thread single_doubles(n) floats of scratch.
    const float* single_responses = nullptr;
    const float* single_squared = nullptr;
    float* single_scratch = nullptr;
    KernelIsa isa = KernelIsa::portable;
};
constexpr std::size_t side_run = 8;
std::size_t screen_doubles(std::size_t n);
std::size_t single_floats(std::size_t n);
// Whether a screen of n samples may take its products in single precision:
// its bound stays within a small part of a cell's |r|.
bool single_screen(std::size_t n);
void model_sweep(const ModelSweep& sweep);

}  // namespace vintor

#endif
