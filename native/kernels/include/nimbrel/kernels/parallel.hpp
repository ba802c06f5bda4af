// Row-chunked parallel loops for the kernels.
//
// The chunks depend on the number of rows alone, never on the number of
// threads, and per-chunk partial results are combined in chunk order by the
// callers: a kernel gives the same bits on one thread and on sixty-four.
//
// Work runs on one executor per process (a pool of threads made once and kept;
// see executor()), never on threads started per call.  A loop too small to pay
// for waking the pool runs on the calling thread.  An exception thrown by the
// loop body on any thread is carried back and rethrown on the calling thread
// (the one of the lowest chunk, so the same input gives the same error).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

namespace nimbrel::kernels {

// Rows per chunk.
inline constexpr std::int64_t kChunkRows = 8192;
// Below this much work (rows times the caller's work per row) a loop runs on the
// calling thread: waking other threads would cost more than it saves.
inline constexpr std::int64_t kMinParallelWork = std::int64_t{1} << 19;

inline std::int64_t chunk_count(std::int64_t n) {
    return n <= 0 ? 0 : (n - 1) / kChunkRows + 1;
}

// A process-wide executor behind a plain C interface, so that every compiled
// module of the process can share the one made by the first of them.
struct Executor {
    std::uint32_t abi;      // kExecutorAbi of the module that made it
    std::uint32_t threads;  // threads that run chunks, the calling one included
    void* state;
    // Call task(ctx, c) for every c in [0, chunks), each exactly once, on up to
    // `threads` threads (the caller's included); return when all calls returned.
    // `task` must not throw.
    void (*run)(void* state, std::int64_t chunks, void (*task)(void*, std::int64_t), void* ctx);
};
inline constexpr std::uint32_t kExecutorAbi = 1;

// A new pool of `threads` threads in all (threads - 1 of its own, started when
// first needed).  It is never destroyed: it lives as long as the process.
Executor* make_pool_executor(unsigned threads);
// The executor this module's kernels use; null: everything runs on the caller.
const Executor* executor();
void set_executor(const Executor* e);

// CPUs this process may run on (its affinity mask, where the system has one).
unsigned available_cpus();

// Call fn(chunk, begin, end) for every chunk of [0, n).  fn must only write
// what its chunk owns.  `work_per_row` (about the number of values a row
// touches) decides whether the loop is worth spreading over threads.
template <class F>
void for_chunks(std::int64_t n, F&& fn, std::int64_t work_per_row = 1) {
    const std::int64_t chunks = chunk_count(n);
    const Executor* ex = executor();
    const std::int64_t work = n * std::max<std::int64_t>(work_per_row, 1);
    if (chunks <= 1 || ex == nullptr || ex->threads <= 1 || work < kMinParallelWork) {
        for (std::int64_t c = 0; c < chunks; ++c) {
            fn(c, c * kChunkRows, std::min(n, (c + 1) * kChunkRows));
        }
        return;
    }
    struct Job {
        F* fn;
        std::int64_t n;
        std::atomic<bool> failed{false};
        std::mutex lock;
        std::exception_ptr error;
        std::int64_t error_chunk = 0;
    } job;
    job.fn = &fn;
    job.n = n;
    auto task = [](void* p, std::int64_t c) {
        Job& j = *static_cast<Job*>(p);
        if (j.failed.load(std::memory_order_relaxed)) return;
        try {
            (*j.fn)(c, c * kChunkRows, std::min(j.n, (c + 1) * kChunkRows));
        } catch (...) {
            std::lock_guard<std::mutex> g(j.lock);
            if (!j.error || c < j.error_chunk) {
                j.error = std::current_exception();
                j.error_chunk = c;
            }
            j.failed.store(true, std::memory_order_relaxed);
        }
    };
    ex->run(ex->state, chunks, task, &job);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace nimbrel::kernels
