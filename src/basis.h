#ifndef VINTOR_BASIS_H
#define VINTOR_BASIS_H

#include <cstddef>

namespace vintor {

// What becomes of a column once it is cleared of the basis.
enum class ClearedColumns {
    kept,             // every column as it is cleared
    zeros,            // all in the basis' span: every column zeros
    explained_zeros,  // each column the basis explains (below 1e-7 of its
                      // norm, lm()'s tolerance) zeros, the others kept
};

// cleared[, c] = centred[, c] cleared of each of the K orthonormal columns q
// of `basis` (n x K) in turn: one coefficient, the products centred * q
// summed in long double in row order and rounded to double (as R's
// colSums() sums), then one update c - q * coefficient. Norms for the
// explained rule are long double sums of squares rounded, then square
// roots. So a column's bits never depend on the other columns or on the
// team. Matrices are column-major with n rows; `cleared` may not alias
// `centred`. Groups of columns go to whichever of `team_size` threads is
// free, each writing only its group's columns.
void clear_of_basis(const double* centred, std::size_t n, std::size_t columns,
                    const double* basis, std::size_t K, ClearedColumns rule, double* cleared,
                    int team_size);

// out[c * P + l] = the dot product of column c of m (n x count) with
// column l of `probes` (n x P), in an order of its own; columns go to
// whichever of `team_size` threads is free.
void probe_columns(const double* m, std::size_t n, std::size_t count, const double* probes,
                   std::size_t P, double* out, int team_size);

}  // namespace vintor

#endif
