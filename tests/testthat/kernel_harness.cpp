// Calls the package's kernel directly with a chosen instruction set, block
// size, scratch capacity and team size, and the step-by-step kernel of
// kernel_literal.h, so that the tests can compare every path cell by cell;
// and the screen's column terms on a chosen instruction set. The test that
// compiles this file puts #include lines for the package's kernel and screen
// sources and for kernel_literal.h in front of it.

// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

vintor::KernelIsa isa_named(const std::string& name) {
    vintor::KernelIsa isa;
    if (!vintor::kernel_isa_named(name.c_str(), isa))
        Rcpp::stop("unknown instruction set %s", name);
    return isa;
}

}  // namespace

// Whether this build and CPU can run each instruction set path.
// [[Rcpp::export]]
Rcpp::LogicalVector kernel_isas() {
    Rcpp::LogicalVector available(3);
    available[0] = vintor::kernel_isa_available(vintor::KernelIsa::portable);
    available[1] = vintor::kernel_isa_available(vintor::KernelIsa::avx2);
    available[2] = vintor::kernel_isa_available(vintor::KernelIsa::avx512);
    available.names() = Rcpp::CharacterVector::create("portable", "avx2", "avx512");
    return available;
}

// The kernel's cells for fixed column `fixed`, followed by `guard` cells that
// start as `sentinel`; scratch arrays of `capacity` doubles for `threads`
// threads, each filled with `sentinel` too. `model` is empty, or holds the
// covariate model: scanned_centred, fixed_centred, basis, scanned_in_span,
// fixed_in_span.
// [[Rcpp::export]]
Rcpp::NumericVector kernel_cells(Rcpp::NumericMatrix y, Rcpp::NumericMatrix scanned,
                                 Rcpp::NumericVector fixed, std::string isa, int block,
                                 int capacity, int threads, int guard, double sentinel,
                                 Rcpp::List model) {
    const std::size_t n = y.nrow(), p = y.ncol(), m = scanned.ncol();
    if (scanned.nrow() != static_cast<int>(n) || fixed.size() != static_cast<R_xlen_t>(n) ||
        capacity < static_cast<int>(n) || threads < 1)
        Rcpp::stop("bad sizes");
    const vintor::KernelIsa chosen = isa_named(isa);
    if (!vintor::kernel_isa_available(chosen)) Rcpp::stop("%s is not available", isa);
    std::vector<std::vector<double>> arrays(3 * threads, std::vector<double>(capacity, sentinel));
    std::vector<double*> response(threads), fixed_buffers(threads), interaction(threads);
    for (int t = 0; t < threads; ++t) {
        response[t] = arrays[3 * t].data();
        fixed_buffers[t] = arrays[3 * t + 1].data();
        interaction[t] = arrays[3 * t + 2].data();
    }
    const vintor::KernelScratch scratch{response.data(), fixed_buffers.data(), interaction.data(),
                                        static_cast<std::size_t>(capacity), threads};
    Rcpp::NumericVector cells(p * m + guard, sentinel);
    vintor::KernelModel kernel_model = vintor::plain_model(scanned.begin(), fixed.begin());
    if (model.size() > 0) {
        const Rcpp::NumericMatrix basis = model["basis"];
        kernel_model = vintor::KernelModel{
            Rcpp::NumericMatrix(model["scanned_centred"]).begin(),
            Rcpp::NumericVector(model["fixed_centred"]).begin(), basis.begin(),
            static_cast<std::size_t>(basis.ncol()), Rcpp::as<bool>(model["scanned_in_span"]),
            Rcpp::as<bool>(model["fixed_in_span"])};
    }
    vintor::interaction_kernel(vintor::KernelCall{y.begin(), n, p, scanned.begin(), m,
                                                  fixed.begin(), kernel_model, cells.begin(),
                                                  scratch, threads},
                               vintor::KernelTuning{chosen, static_cast<std::size_t>(block)});
    return cells;
}

// The step-by-step kernel's cells, in the same layout, with the same model.
// [[Rcpp::export]]
Rcpp::NumericVector literal_cells(Rcpp::NumericMatrix y, Rcpp::NumericMatrix scanned,
                                  Rcpp::NumericVector fixed, Rcpp::List model) {
    const std::size_t n = y.nrow(), p = y.ncol(), m = scanned.ncol();
    Rcpp::NumericVector cells(p * m);
    std::vector<double> E(n), F(n), G(n);
    literal::Model literal_model{nullptr, nullptr, nullptr, 0, false, false};
    if (model.size() > 0) {
        const Rcpp::NumericMatrix basis = model["basis"];
        literal_model = literal::Model{
            Rcpp::NumericMatrix(model["scanned_centred"]).begin(),
            Rcpp::NumericVector(model["fixed_centred"]).begin(), basis.begin(),
            static_cast<std::size_t>(basis.ncol()), Rcpp::as<bool>(model["scanned_in_span"]),
            Rcpp::as<bool>(model["fixed_in_span"])};
    }
    literal::scan_columns(y.begin(), n, p, scanned.begin(), fixed.begin(), literal_model,
                          cells.begin(), E.data(), F.data(), G.data(), 0, m);
    return cells;
}

// The screen's terms of one scanned column s (centred s_centred) against the
// fixed column f (centred f_centred), with the orthonormal covariate basis
// `basis`, on a chosen instruction set, and G.
// [[Rcpp::export]]
Rcpp::List screen_column_terms(std::string isa, Rcpp::NumericVector s,
                               Rcpp::NumericVector s_centred, Rcpp::NumericVector f,
                               Rcpp::NumericVector f_centred, Rcpp::NumericMatrix basis) {
    const std::size_t n = s.size();
    if (s_centred.size() != s.size() || f.size() != s.size() || f_centred.size() != s.size() ||
        static_cast<std::size_t>(basis.nrow()) != n)
        Rcpp::stop("bad sizes");
    const vintor::KernelIsa chosen = isa_named(isa);
    if (!vintor::kernel_isa_available(chosen)) Rcpp::stop("%s is not available", isa);
    const vintor::ScreenRoutines& routines = vintor::screen_routines(chosen);
    Rcpp::NumericVector G(n);
    vintor::ScreenColumnTerms terms;
    routines.terms(vintor::ScreenTerms{s.begin(), s_centred.begin(), f.begin(), f_centred.begin(),
                                       routines.dot(f.begin(), f.begin(), n), basis.begin(),
                                       static_cast<std::size_t>(basis.ncol()), n, 1, G.begin(),
                                       &terms});
    return Rcpp::List::create(
        Rcpp::Named("a") = terms.a, Rcpp::Named("inverse_ss") = terms.inverse_ss,
        Rcpp::Named("inverse_ff") = terms.inverse_ff, Rcpp::Named("inverse_g") = terms.inverse_g,
        Rcpp::Named("fixed_term") = terms.fixed_term,
        Rcpp::Named("interaction_term") = terms.interaction_term,
        Rcpp::Named("usable") = terms.usable,
        Rcpp::Named("G") = G);
}

// How often each member of a team of `team` ran its body over `regions`
// regions of bodies that end at once (so that the caller often takes on the
// bodies of workers that have not started theirs), and how many of those
// bodies ran on the calling thread.
// [[Rcpp::export]]
Rcpp::List team_runs(int team, int regions) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(team));
    std::atomic<int> on_caller{0};
    const std::thread::id caller = std::this_thread::get_id();
    for (int r = 0; r < regions; ++r)
        vintor::run_team(team, [&](int t) {
            runs[static_cast<std::size_t>(t)].fetch_add(1);
            if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
        });
    Rcpp::IntegerVector counts(team);
    for (int t = 0; t < team; ++t) counts[t] = runs[static_cast<std::size_t>(t)].load();
    return Rcpp::List::create(Rcpp::Named("runs") = counts,
                              Rcpp::Named("on_caller") = on_caller.load());
}
