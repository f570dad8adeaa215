#ifndef VINTOR_THREADS_H
#define VINTOR_THREADS_H

#include <limits>

// How many threads a parallel region runs on: the one place that decides
// it, so that every region of the package follows the same rules. A region
// states the threads it was asked for and about how much work it holds;
// it names the team size this returns in its num_threads() clause and
// never calls omp_set_num_threads(), which would change R's and other
// packages' regions.
namespace vintor {

// A thread's least share of a region's work, in steps of about a
// nanosecond of one core (a multiply-add of a vectorised loop, a value read
// and converted): a few milliseconds. A thread costs the region its start
// and its arrival at the closing barrier, where the others spin until it
// comes; on a machine whose cores are all busy either waits for a time
// slice, and regions of 10 ms of work ran no faster on 2 to 8 threads than
// on one, while 4 ms a thread kept most of the threads' gain
// (bench/RESULTS.md).
constexpr double least_thread_work = 4e6;

// The team for a region asked for `requested` threads with `work` steps
// (see least_thread_work): at least 1 and at most requested; no more than
// one per least_thread_work of work (or per the number of steps in the
// environment variable VINTOR_LEAST_THREAD_WORK, with which the tests run
// tiny data on many threads); never more than 256 or the processor
// count, whichever is larger (the OpenMP runtime ends the process when it
// cannot start a team, and threads beyond the processors only share them);
// and 1 in a child forked from a process that may have run a team (GNU
// OpenMP's pool of threads does not survive a fork: a team there can hang).
int team_size(int requested, double work = std::numeric_limits<double>::infinity());

}  // namespace vintor

#endif
