// Every cell must have the same bits on any thread and in the filter's
// refit: src/Makevars builds this file without contraction into fused
// multiply-adds, and each sum runs in one fixed order.

#include "model_kernel.h"
#include "kernel_share.h"
#include "screen.h"
#include "threads.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace vintor {

namespace {

typedef double Quad __attribute__((vector_size(4 * sizeof(double))));

// Four doubles from `from` into `to` (a macro, not a function: a vector
// returned by value would depend on the target's ABI).
#define VINTOR_LOAD_QUAD(to, from) std::memcpy(&(to), (from), sizeof(Quad))

// The sum of a[i] * b[i] in four interleaved partial sums, then their
// pairs, then the rows left over: the same order for any caller.
double dot(const double* a, const double* b, std::size_t n) {
    Quad sum = {0.0, 0.0, 0.0, 0.0}, va, vb;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        VINTOR_LOAD_QUAD(va, a + i);
        VINTOR_LOAD_QUAD(vb, b + i);
        sum += va * vb;
    }
    double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}

// The same of a[i] * b[i] * c[i].
double weighted_dot(const double* a, const double* b, const double* c, std::size_t n) {
    Quad sum = {0.0, 0.0, 0.0, 0.0}, va, vb, vc;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        VINTOR_LOAD_QUAD(va, a + i);
        VINTOR_LOAD_QUAD(vb, b + i);
        VINTOR_LOAD_QUAD(vc, c + i);
        sum += va * vb * vc;
    }
    double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    for (; i < n; ++i) total += a[i] * b[i] * c[i];
    return total;
}

// v -= (v . q) q for each of `count` orthonormal columns q in turn.
void clear_of(double* v, const double* columns, std::size_t count, std::size_t n) {
    for (std::size_t l = 0; l < count; ++l) {
        const double* q = columns + l * n;
        const double coefficient = dot(v, q, n);
        for (std::size_t i = 0; i < n; ++i) v[i] -= coefficient * q[i];
    }
}

void scale(double* v, double factor, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) v[i] *= factor;
}

// Cleared twice: the second pass takes what rounding left of the first, so
// that the column is orthogonal to the others to the last digits even when
// it was nearly in their span.
void clear_twice(double* v, const double* columns, std::size_t count, std::size_t n) {
    clear_of(v, columns, count, n);
    clear_of(v, columns, count, n);
}

// Leverage this close to one leaves an observation's residual as rounding,
// which HC3 would divide by nearly zero.
constexpr double leverage_one = 1e-10;

// Cholesky solve of the q x q symmetric `matrix` (its upper triangle, packed
// by columns) against `vector`: |L^-1 vector|^2, NaN when the matrix is not
// positive definite.
double quadratic_form_of_inverse(const double* matrix, const double* vector, std::size_t q) {
    constexpr std::size_t most = most_tested;
    double lower[most * most], solved[most];
    for (std::size_t a = 0; a < q; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
            double value = matrix[a * (a + 1) / 2 + b];
            for (std::size_t c = 0; c < b; ++c) value -= lower[a * most + c] * lower[b * most + c];
            if (a == b) {
                if (!(value > 0.0)) return std::numeric_limits<double>::quiet_NaN();
                lower[a * most + a] = std::sqrt(value);
            } else {
                lower[a * most + b] = value / lower[b * most + b];
            }
        }
    }
    double total = 0.0;
    for (std::size_t a = 0; a < q; ++a) {
        double value = vector[a];
        for (std::size_t c = 0; c < a; ++c) value -= lower[a * most + c] * solved[c];
        solved[a] = value / lower[a * most + a];
        total += solved[a] * solved[a];
    }
    return total;
}

}  // namespace

GroupModel::GroupModel(const GroupInputs& inputs)
    : n_(inputs.n),
      k_(inputs.k),
      q_(inputs.k + (inputs.test.joint ? 1 : 0)),
      df_(static_cast<double>(inputs.n) - 2.0 - static_cast<double>(inputs.basis_columns) -
          2.0 * static_cast<double>(inputs.k)),
      explained_(!(df_ >= 1.0)),
      inputs_(inputs) {
    pairs_ = inputs.test.variance == Variance::classical ? 0 : q_ * (q_ + 1) / 2;
    side_size_ = n_ * (1 + k_ + pairs_) + k_;
    fixed_basis_.assign(n_ * k_, 0.0);
    for (std::size_t l = 0; l < k_; ++l) {
        double* column = fixed_basis_.data() + l * n_;
        std::copy(inputs.fixed_cleared + l * n_, inputs.fixed_cleared + (l + 1) * n_, column);
        clear_twice(column, fixed_basis_.data(), l, n_);
        const double norm = std::sqrt(dot(column, column, n_));
        const double* centred = inputs.fixed_centred + l * n_;
        if (!(norm >= explained_tolerance * std::sqrt(dot(centred, centred, n_))) || norm == 0.0) {
            explained_ = true;
            continue;
        }
        scale(column, 1.0 / norm, n_);
    }
    if (inputs.test.variance != Variance::hc3) return;
    base_leverage_.assign(n_, 1.0 / static_cast<double>(n_));
    for (std::size_t l = 0; l < inputs.basis_columns; ++l)
        for (std::size_t i = 0; i < n_; ++i)
            base_leverage_[i] += inputs.basis[l * n_ + i] * inputs.basis[l * n_ + i];
    for (std::size_t l = 0; l < k_; ++l)
        for (std::size_t i = 0; i < n_; ++i)
            base_leverage_[i] += fixed_basis_[l * n_ + i] * fixed_basis_[l * n_ + i];
}

void GroupModel::clear_responses(const double* y, std::size_t p, double* cleared, double* yy,
                                 double* ee, int team) const {
    for_each_item(team, p, [&](std::size_t k) {
        double* column = cleared + k * n_;
        std::copy(y + k * n_, y + (k + 1) * n_, column);
        yy[k] = dot(column, column, n_);
        clear_of(column, fixed_basis_.data(), k_, n_);
        ee[k] = dot(column, column, n_);
    });
}

bool GroupModel::make_side(const double* scanned_cleared, const double* scanned_centred,
                           double* side) const {
    if (explained_) return false;
    double* scanned = side;
    double* interactions = side + n_;
    double* norms = side + n_ * (1 + k_ + pairs_);
    std::copy(scanned_cleared, scanned_cleared + n_, scanned);
    clear_twice(scanned, fixed_basis_.data(), k_, n_);
    const double scanned_norm = std::sqrt(dot(scanned, scanned, n_));
    if (!(scanned_norm >= explained_tolerance * std::sqrt(dot(scanned_centred, scanned_centred, n_))) ||
        scanned_norm == 0.0)
        return false;
    scale(scanned, 1.0 / scanned_norm, n_);
    for (std::size_t l = 0; l < k_; ++l) {
        double* w = interactions + l * n_;
        const double* fixed = inputs_.fixed_centred + l * n_;
        double total = 0.0;
        for (std::size_t i = 0; i < n_; ++i) {
            w[i] = scanned_centred[i] * fixed[i];
            total += w[i];
        }
        const double mean = total / static_cast<double>(n_);
        for (std::size_t i = 0; i < n_; ++i) w[i] -= mean;
        const double centred_norm = std::sqrt(dot(w, w, n_));
        for (int pass = 0; pass < 2; ++pass) {
            clear_of(w, inputs_.basis, inputs_.basis_columns, n_);
            clear_of(w, fixed_basis_.data(), k_, n_);
            clear_of(w, scanned, 1, n_);
            clear_of(w, interactions, l, n_);
        }
        const double norm = std::sqrt(dot(w, w, n_));
        if (!(norm >= explained_tolerance * centred_norm) || norm == 0.0) return false;
        scale(w, 1.0 / norm, n_);
        norms[l] = norm;
    }
    if (pairs_ == 0) return true;
    // The sandwich's weight of observation i in entry (a, b) of the meat:
    // T_a[i] T_b[i], over (1 - h_i)^2 for HC3, T the tested columns.
    const double* tested = inputs_.test.joint ? scanned : interactions;
    double* weights = side + n_ * (1 + k_);
    for (std::size_t i = 0; i < n_; ++i) {
        double factor = 1.0;
        if (inputs_.test.variance == Variance::hc3) {
            double leverage = base_leverage_[i] + scanned[i] * scanned[i];
            for (std::size_t l = 0; l < k_; ++l)
                leverage += interactions[l * n_ + i] * interactions[l * n_ + i];
            const double rest = 1.0 - leverage;
            if (!(rest > leverage_one)) return false;
            factor = 1.0 / (rest * rest);
        }
        for (std::size_t a = 0, pair = 0; a < q_; ++a)
            for (std::size_t b = 0; b <= a; ++b, ++pair)
                weights[pair * n_ + i] = tested[a * n_ + i] * tested[b * n_ + i] * factor;
    }
    return true;
}

double GroupModel::interaction_norm(const double* side) const {
    return side[n_ * (1 + k_ + pairs_)];
}

ModelCell GroupModel::cell(const double* response, double yy, double ee, const double* side,
                           double* residual) const {
    constexpr std::size_t most = most_tested;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ModelCell cell{nan, nan, nan, nan, nan, false};
    const double* scanned = side;
    const double* interactions = side + n_;
    // Coefficients of the scanned column and the interactions, all
    // orthonormal columns orthogonal to the small model's.
    double theta[most + 1];
    theta[0] = dot(response, scanned, n_);
    double explained_ss = theta[0] * theta[0];
    for (std::size_t l = 0; l < k_; ++l) {
        theta[l + 1] = dot(response, interactions + l * n_, n_);
        explained_ss += theta[l + 1] * theta[l + 1];
    }
    const bool joint = inputs_.test.joint;
    const double small_rss = joint ? ee : ee - theta[0] * theta[0];
    const double tolerance2 = explained_tolerance * explained_tolerance;
    if (!(small_rss >= tolerance2 * yy) || small_rss == 0.0) return cell;
    const double* tested_theta = joint ? theta : theta + 1;
    double tested_ss = 0.0;
    for (std::size_t a = 0; a < q_; ++a) tested_ss += tested_theta[a] * tested_theta[a];
    double rss = ee - explained_ss;
    const bool robust = pairs_ > 0;
    double meat[most * (most + 1) / 2];
    // Where the sums above cancel, and for the sandwich, the residuals
    // themselves.
    if (robust || rss < 1e-6 * small_rss) {
        for (std::size_t i = 0; i < n_; ++i) residual[i] = response[i] - theta[0] * scanned[i];
        for (std::size_t l = 0; l < k_; ++l) {
            const double* column = interactions + l * n_;
            for (std::size_t i = 0; i < n_; ++i) residual[i] -= theta[l + 1] * column[i];
        }
        rss = dot(residual, residual, n_);
        const double* weights = side + n_ * (1 + k_);
        for (std::size_t pair = 0; pair < pairs_; ++pair)
            meat[pair] = weighted_dot(residual, residual, weights + pair * n_, n_);
    }
    const double residual_variance = rss / df_;
    const double fitted_variance = (yy - rss) / static_cast<double>(n_ - 1);
    const double q = static_cast<double>(q_);
    if (residual_variance < 1e-30 * fitted_variance) {
        cell.perfect = true;
        cell.f = std::numeric_limits<double>::infinity();
        cell.theta = tested_theta[0];
        cell.variance = 0.0;
        cell.t = q_ == 1 ? tested_theta[0] / 0.0 : nan;
        cell.r = q_ == 1 ? std::copysign(1.0, tested_theta[0]) : 1.0;
        return cell;
    }
    double statistic;
    if (!robust) {
        cell.variance = residual_variance;
        statistic = tested_ss / residual_variance;
    } else {
        cell.variance = meat[0];
        statistic = q_ == 1 ? tested_theta[0] * tested_theta[0] / meat[0]
                            : quadratic_form_of_inverse(meat, tested_theta, q_);
    }
    cell.f = statistic / q;
    cell.theta = tested_theta[0];
    if (q_ == 1) cell.t = tested_theta[0] / std::sqrt(cell.variance);
    const double scaled = q * cell.f;
    const double r = std::isinf(scaled) ? 1.0 : std::sqrt(scaled / (scaled + df_));
    cell.r = q_ == 1 ? std::copysign(r, tested_theta[0]) : r;
    return cell;
}

// Responses per block of the screen's products: their rows stay in a core's
// L2 cache while the run's columns stream past them.
constexpr std::size_t screen_block = 64;

std::size_t screen_doubles(std::size_t n) {
    return side_run * (2 * n + (most_tested + 1) * screen_block);
}

std::size_t single_floats(std::size_t n) { return side_run * (most_tested + 1) * n; }

// The factor g of the bound |a.b - product| <= g |a| |b| of a product of n
// terms (see screen_run()): in double, any order, more than n units of
// rounding; in single precision, the rounding of each value to float, of
// each product and of each sum, more than twice over. Underflow in float
// costs at most n smallest normals a product, far below any bound at which
// a cell is screened (responses and columns are of the scale of one).
double product_bound(std::size_t n, bool single) {
    const double terms = static_cast<double>(n);
    return single ? 2.0 * (terms + 6.0) * FLT_EPSILON : 2.0 * (terms + 4.0) * DBL_EPSILON;
}

bool single_screen(std::size_t n) { return 10.0 * product_bound(n, true) < 1e-2; }

namespace {

// The exact cell of response k against a run's column c, or NaN for a side
// make_side() refused.
double exact_cell(const ModelSweep& sweep, std::size_t k, const double* side, bool valid,
                  double* residual) {
    if (!valid) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = sweep.model->rows();
    return sweep.model->cell(sweep.responses + k * n, sweep.yy[k], sweep.ee[k], side, residual).r;
}

// A screened cell's outcome: its screened value `held` when `most`, the
// largest |r| its bound allows, lies below the sweep's cut (and 0.9999994,
// below every near-exact fit) and below the largest exact |r| the thread
// has computed so far; else its exact value.
void settle_cell(const ModelSweep& sweep, std::size_t k, std::size_t j, const double* side,
                 bool valid, double* residual, double most, double held, double& exact_largest) {
    double& out = sweep.results[k + j * sweep.p];
    if (most < std::min(sweep.cut, 0.9999994) && most < exact_largest) {
        out = held;
        return;
    }
    out = exact_cell(sweep, k, side, valid, residual);
    if (std::fabs(out) > exact_largest) exact_largest = std::fabs(out);
}

// The products of a run's columns with a block of the responses (and of
// the sandwich's weights with the squared responses), in single precision
// where the sweep holds the responses in floats and the columns' values lie
// well within float's range, else in double.
class RunProducts {
public:
    RunProducts(const ModelSweep& sweep, const double* const* columns, std::size_t count,
                const double* const* weights, std::size_t weight_count, float* scratch)
        : sweep_(sweep), columns_(columns), weights_(weights), count_(count),
          weight_count_(weight_count) {
        const std::size_t n = sweep.model->rows();
        single_ = sweep.single_responses != nullptr;
        for (std::size_t c = 0; single_ && c < count + weight_count; ++c) {
            const double* from = c < count ? columns[c] : weights[c - count];
            float* to = scratch + c * n;
            for (std::size_t i = 0; i < n; ++i) {
                single_ = single_ && std::fabs(from[i]) <= 1e6;
                to[i] = static_cast<float>(from[i]);
            }
            (c < count ? single_columns_[c] : single_weights_[c - count]) = to;
        }
        bound_ = product_bound(n, single_);
    }
    double bound() const { return bound_; }
    void run(std::size_t first, std::size_t block, double* products,
             double* squared_products) const {
        const std::size_t n = sweep_.model->rows();
        const ScreenRoutines& routines = screen_routines(sweep_.isa);
        if (single_) {
            routines.single_product(SingleProduct{sweep_.single_responses, n, first, block,
                                                  single_columns_, count_, products});
            if (weight_count_ > 0)
                routines.single_product(SingleProduct{sweep_.single_squared, n, first, block,
                                                      single_weights_, weight_count_,
                                                      squared_products});
            return;
        }
        routines.product(ScreenProduct{sweep_.responses, n, first, block, columns_, count_, products});
        if (weight_count_ > 0)
            routines.product(ScreenProduct{sweep_.squared_responses, n, first, block, weights_,
                                           weight_count_, squared_products});
    }

private:
    const ModelSweep& sweep_;
    const double* const* columns_;
    const double* const* weights_;
    std::size_t count_, weight_count_;
    bool single_;
    double bound_;
    const float* single_columns_[side_run * (most_tested + 1)];
    const float* single_weights_[side_run];
};

// The cells of a run of `count` scanned columns whose sides are made, by the
// screen. For a response e (cleared, |e|^2 = ee) and a column's side (unit
// s' and U, the sandwich's weights w of U's products), the residual is u =
// e - t0 s' - t1 U with t0 = e.s', t1 = e.U, and the meat M = sum w u^2
// expands into products of e and e^2 with the side's columns:
//   M = e^2.w - 2 t0 e.(w s') - 2 t1 e.(w U) + t0^2 Sss + 2 t0 t1 SsU + t1^2 SUU,
// (here a = e^2.w, u = e.(w s'), v = e.(w U)),
// S.. the side's own weighted sums. A dot product a.b of n terms summed in
// any order, contracted or not, is within g |a| |b| of its value (g of
// product_bound(), in double or single precision); so t0 and t1 lie within
// g |e| of the products, each product within g times its norms, and M
// within the sum D of those errors carried through the expansion (and g
// of its positive terms). A cell is screened out when t^2 = (|t1| + 10 g
// |e|)^2 / (M - 10 D), the most its statistic can be with ten times every
// error, gives |r| below the cut and below the largest exact |r| the thread
// has computed so far (`exact_largest`): its value is then t1 / sqrt(M) from
// the products; every other cell is computed exactly. So every cell that
// may pass the cut holds cell()'s bits, and so does each thread's largest
// |r|: a screened cell's value lies below the bound that screened it, below
// an exact cell's.
void screen_run(const ModelSweep& sweep, std::size_t begin, std::size_t count,
                const double* sides, const bool* valid, double* residual, double* scratch,
                float* single_scratch, double& exact_largest) {
    const GroupModel& model = *sweep.model;
    const std::size_t n = model.rows(), p = sweep.p, side_size = model.side_size();
    double* weighted = scratch;
    double* products = scratch + side_run * 2 * n;
    double* squared_products = products + side_run * 4 * screen_block;
    static_assert(most_tested + 1 >= 5, "room for the robust screen's products");
    const double* columns[4 * side_run];
    const double* weights[side_run];
    double sums[side_run][5];
    for (std::size_t c = 0; c < count; ++c) {
        const double* side = sides + c * side_size;
        const double* scanned = side;
        const double* interaction = side + n;
        const double* w = model.sandwich_weights(side);
        double* w_scanned = weighted + 2 * c * n;
        double* w_interaction = w_scanned + n;
        for (std::size_t i = 0; i < n; ++i) {
            w_scanned[i] = w[i] * scanned[i];
            w_interaction[i] = w[i] * interaction[i];
        }
        columns[4 * c] = scanned;
        columns[4 * c + 1] = interaction;
        columns[4 * c + 2] = w_scanned;
        columns[4 * c + 3] = w_interaction;
        weights[c] = w;
        sums[c][0] = dot(w_scanned, scanned, n);
        sums[c][1] = dot(w_scanned, interaction, n);
        sums[c][2] = dot(w_interaction, interaction, n);
        sums[c][3] = std::sqrt(dot(w_scanned, w_scanned, n));
        sums[c][4] = std::sqrt(dot(w_interaction, w_interaction, n));
    }
    const RunProducts run(sweep, columns, 4 * count, weights, count, single_scratch);
    const double g = run.bound();
    const double df = model.df();
    for (std::size_t first = 0; first < p; first += screen_block) {
        const std::size_t block = std::min(screen_block, p - first);
        run.run(first, block, products, squared_products);
        for (std::size_t b = 0; b < block; ++b) {
            const std::size_t k = first + b;
            const double ee = sweep.ee[k], norm = std::sqrt(ee), error = g * norm;
            for (std::size_t c = 0; c < count; ++c) {
                const std::size_t j = begin + c;
                if (!sweep.ranges.holds(k, static_cast<long long>(j))) continue;
                const double t0 = products[4 * c * block + b], t1 = products[(4 * c + 1) * block + b];
                const double u = products[(4 * c + 2) * block + b],
                             v = products[(4 * c + 3) * block + b];
                const double a = squared_products[c * block + b];
                const double sss = sums[c][0], ssu = sums[c][1], suu = sums[c][2];
                const double meat = a - 2.0 * t0 * u - 2.0 * t1 * v + t0 * t0 * sss +
                                    2.0 * t0 * t1 * ssu + t1 * t1 * suu;
                const double error_u = g * sums[c][3] * norm, error_v = g * sums[c][4] * norm;
                const double at0 = std::fabs(t0), at1 = std::fabs(t1);
                const double bound =
                    1.01 * g * a + 2.0 * (error * (std::fabs(u) + error_u) + at0 * error_u) +
                    2.0 * (error * (std::fabs(v) + error_v) + at1 * error_v) +
                    error * (2.0 * at0 + error) * sss +
                    2.0 * error * (at0 + at1 + error) * std::fabs(ssu) +
                    error * (2.0 * at1 + error) * suu +
                    g * (t0 * t0 * sss + 2.0 * std::fabs(t0 * t1 * ssu) + t1 * t1 * suu);
                const double lowest = meat - 10.0 * bound;
                const bool bounded = valid[c] && ee - t0 * t0 > 1e-6 * ee && lowest > 0.0;
                const double t_most = (at1 + 10.0 * error) * (at1 + 10.0 * error) / lowest;
                const double t_held = t1 * t1 / meat;
                settle_cell(sweep, k, j, sides + c * side_size, valid[c], residual,
                            bounded ? std::sqrt(t_most / (t_most + df)) : 2.0,
                            std::copysign(std::sqrt(t_held / (t_held + df)), t1), exact_largest);
            }
        }
    }
}


// The classical screen of a run: the coefficients t_a = e.T_a of the
// scanned column and the interactions from one matrix product, each within
// g |e| of its value (see screen_run()); the tested sum of squares is at
// most the sum of (|t_a| + 10 g |e|)^2 over the tested columns and the
// residual sum of squares at least ee (1 - g) less the same sum over all,
// which bound F and so |r|.
void classical_screen_run(const ModelSweep& sweep, std::size_t begin, std::size_t count,
                          const double* sides, const bool* valid, double* residual,
                          double* scratch, float* single_scratch, double& exact_largest) {
    const GroupModel& model = *sweep.model;
    const std::size_t n = model.rows(), p = sweep.p, side_size = model.side_size();
    const std::size_t width = model.tested() + (model.joint() ? 0 : 1);
    double* products = scratch;
    const double* columns[side_run * (most_tested + 1)];
    for (std::size_t c = 0; c < count; ++c)
        for (std::size_t a = 0; a < width; ++a) columns[c * width + a] = sides + c * side_size + a * n;
    const RunProducts run(sweep, columns, width * count, nullptr, 0, single_scratch);
    const double g = run.bound();
    const double df = model.df(), q = static_cast<double>(model.tested());
    const std::size_t first_tested = model.joint() ? 0 : 1;
    for (std::size_t first = 0; first < p; first += screen_block) {
        const std::size_t block = std::min(screen_block, p - first);
        run.run(first, block, products, nullptr);
        for (std::size_t b = 0; b < block; ++b) {
            const std::size_t k = first + b;
            const double ee = sweep.ee[k], error = 10.0 * g * std::sqrt(ee);
            for (std::size_t c = 0; c < count; ++c) {
                const std::size_t j = begin + c;
                if (!sweep.ranges.holds(k, static_cast<long long>(j))) continue;
                double explained = 0.0, explained_most = 0.0, tested = 0.0, tested_most = 0.0;
                for (std::size_t a = 0; a < width; ++a) {
                    const double t = products[(c * width + a) * block + b];
                    const double t_most = (std::fabs(t) + error) * (std::fabs(t) + error);
                    explained += t * t;
                    explained_most += t_most;
                    if (a >= first_tested) {
                        tested += t * t;
                        tested_most += t_most;
                    }
                }
                const double rss_least = ee * (1.0 - 10.0 * g) - explained_most;
                const double rss = ee - explained;
                const bool bounded = valid[c] && rss_least > 1e-6 * ee;
                const double f_most = tested_most * df / rss_least;
                const double f_held = tested * df / rss;
                settle_cell(sweep, k, j, sides + c * side_size, valid[c], residual,
                            bounded ? std::sqrt(f_most / (f_most + df)) : 2.0,
                            q == 1.0 ? std::copysign(std::sqrt(f_held / (f_held + df)),
                                                     products[(c * width + 1) * block + b])
                                     : std::sqrt(f_held / (f_held + df)),
                            exact_largest);
            }
        }
    }
}

}  // namespace

void model_sweep(const ModelSweep& sweep) {
    const GroupModel& model = *sweep.model;
    const std::size_t n = model.rows(), side_size = model.side_size();
    const std::size_t p = sweep.p, m = sweep.m;
    const bool screen = model.screens() && sweep.screen_scratch != nullptr &&
                        std::isfinite(sweep.cut) && sweep.cut < 1.0;
    WorkQueue runs((m + side_run - 1) / side_run);
    run_team(sweep.team_size, [&](int t) {
        const std::size_t thread = static_cast<std::size_t>(t);
        double* sides = sweep.side_scratch + thread * side_run * side_size;
        double* residual = sweep.residual_scratch + thread * n;
        bool valid[side_run];
        RunLargest largest;
        double exact_largest = -1.0;
        for (std::size_t at; runs.take(at);) {
            const std::size_t begin = at * side_run, end = std::min(begin + side_run, m);
            for (std::size_t j = begin; j < end; ++j) {
                double* side = sides + (j - begin) * side_size;
                valid[j - begin] = (sweep.filtered == nullptr || sweep.filtered[j] == 0) &&
                                   model.make_side(sweep.scanned_cleared + j * n,
                                                   sweep.scanned_centred + j * n, side);
                // The screen's products read every side of the run.
                if (!valid[j - begin]) std::fill(side, side + side_size, 0.0);
            }
            double* scratch = sweep.screen_scratch + thread * screen_doubles(n);
            float* single = sweep.single_scratch == nullptr
                                ? nullptr
                                : sweep.single_scratch + thread * single_floats(n);
            if (screen && model.robust()) {
                screen_run(sweep, begin, end - begin, sides, valid, residual, scratch, single,
                           exact_largest);
            } else if (screen) {
                classical_screen_run(sweep, begin, end - begin, sides, valid, residual, scratch,
                                     single, exact_largest);
            } else {
                // A response's column stays in cache across the run's sides.
                for (std::size_t k = 0; k < p; ++k)
                    for (std::size_t j = begin; j < end; ++j)
                        if (sweep.ranges.holds(k, static_cast<long long>(j)))
                            sweep.results[k + j * p] = exact_cell(
                                sweep, k, sides + (j - begin) * side_size, valid[j - begin],
                                residual);
            }
            if (sweep.histogram != nullptr)
                count_run_cells(sweep.results, p, begin, end, *sweep.histogram, t, largest);
        }
        if (sweep.histogram != nullptr) largest.store(*sweep.histogram, t);
    });
}

}  // namespace vintor
