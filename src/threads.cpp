#include "threads.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <pthread.h>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace vintor {

namespace {

// Set in the child of every fork (parallel::mclapply, future's multicore)
// and never cleared there: only the forked process itself runs single
// threaded; the parent and later processes started afresh are untouched.
volatile bool forked_child = false;

void note_forked_child() { forked_child = true; }

// Registered when the library is loaded, before any team can have run;
// the C library drops the handler when the library is unloaded.
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, note_forked_child);

}  // namespace

int team_size(int requested, double work) {
    if (forked_child || requested <= 1) return 1;
    int team = requested;
#ifdef _OPENMP
    team = std::min(team, std::max(256, omp_get_num_procs()));
#endif
    double least = least_thread_work;
    if (const char* given = std::getenv("VINTOR_LEAST_THREAD_WORK")) least = std::atof(given);
    if (!(least > 0.0) || work >= least * team) return team;
    // Also for a NaN estimate: one thread.
    return work >= least ? static_cast<int>(std::floor(work / least)) : 1;
}

}  // namespace vintor
