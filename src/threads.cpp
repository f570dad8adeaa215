#include "threads.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace vintor {

int team_size(int requested, double work) {
    if (requested <= 1) return 1;
    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    int team = std::min(requested, std::max(256, processors));
    double least = least_thread_work;
    if (const char* given = std::getenv("VINTOR_LEAST_THREAD_WORK")) least = std::atof(given);
    if (!(least > 0.0) || work >= least * team) return team;
    // Also for a NaN estimate: one thread.
    return work >= least ? static_cast<int>(std::floor(work / least)) : 1;
}

namespace {

// Workers started on demand and kept between regions, each blocked on its
// own condition variable until a region names it: a region of a small team
// wakes only its members. Every field is guarded by `mutex`.
class Workers {
public:
    // The workers 1 .. count - 1 that run could be given (fewer when a
    // thread cannot be started).
    int reserve(int count) {
        std::lock_guard<std::mutex> lock(mutex);
        try {
            while (static_cast<int>(threads.size()) + 1 < count) {
                wakes.push_back(std::make_unique<std::condition_variable>());
                threads.emplace_back(&Workers::serve, this, static_cast<int>(threads.size()) + 1,
                                     std::ref(*wakes.back()), generation);
            }
        } catch (...) {
            // Out of threads or memory: a smaller team.
            wakes.resize(threads.size());
        }
        return std::min(count, static_cast<int>(threads.size()) + 1);
    }

    // body(t) on workers 1 .. team - 1; wait() waits for them.
    void start(int team, const std::function<void(int)>& body) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            job = &body;
            members = team;
            running = team - 1;
            error = nullptr;
            ++generation;
        }
        for (int t = 1; t < team; ++t) wakes[static_cast<std::size_t>(t - 1)]->notify_one();
    }

    // The first exception of the workers' bodies, once they have all ended.
    std::exception_ptr wait() {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [this] { return running == 0; });
        job = nullptr;
        return error;
    }

    void note(std::exception_ptr thrown) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = thrown;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        for (const std::unique_ptr<std::condition_variable>& wake : wakes) wake->notify_one();
        for (std::thread& thread : threads) thread.join();
        threads.clear();
        wakes.clear();
    }

private:
    // `seen`: the last region before the worker was started, so that it
    // takes part in the next one however late it first gets the lock.
    void serve(int index, std::condition_variable& wake, std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || (generation != seen && index < members); });
            if (stopping) return;
            seen = generation;
            const std::function<void(int)>& body = *job;
            lock.unlock();
            try {
                body(index);
            } catch (...) {
                note(std::current_exception());
            }
            lock.lock();
            if (--running == 0) finished.notify_one();
        }
    }

    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::unique_ptr<std::condition_variable>> wakes;
    std::vector<std::thread> threads;
    const std::function<void(int)>* job = nullptr;
    std::uint64_t generation = 0;
    int members = 0, running = 0;
    bool stopping = false;
    std::exception_ptr error;
};

// Made on the first team. Never destroyed at exit: its threads stay blocked
// until the process ends, and no destructor may join them then.
Workers* workers = nullptr;

// A forked child has none of the parent's threads, only a copy of their
// state, which it must neither use nor destroy (a condition variable with
// waiters): it sets the copy aside, still reachable, and makes its own
// workers when it needs them.
Workers* parents_workers = nullptr;

void forget_workers_in_child() {
    parents_workers = workers;
    workers = nullptr;
}

[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, forget_workers_in_child);

}  // namespace

void run_team(int team, const std::function<void(int)>& body) {
    if (team <= 1) {
        body(0);
        return;
    }
    if (workers == nullptr) workers = new Workers;
    const int started = workers->reserve(team);
    workers->start(started, body);
    std::exception_ptr first_error;
    try {
        body(0);
        for (int t = started; t < team; ++t) body(t);
    } catch (...) {
        first_error = std::current_exception();
    }
    const std::exception_ptr worker_error = workers->wait();
    if (first_error) std::rethrow_exception(first_error);
    if (worker_error) std::rethrow_exception(worker_error);
}

void stop_workers() {
    if (workers == nullptr) return;
    workers->stop();
    delete workers;
    workers = nullptr;
}

}  // namespace vintor
