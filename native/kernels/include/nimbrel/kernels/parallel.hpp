// Row-chunked parallel loops for the kernels.
//
// The chunks depend on the number of rows alone, never on the number of
// threads, and per-chunk partial results are combined in chunk order: a
// kernel gives the same bits on a laptop and on a 64-core server.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace nimbrel::kernels {

// Rows per chunk; also the smallest amount of work worth a thread.
inline constexpr std::int64_t kChunkRows = 8192;

inline std::int64_t chunk_count(std::int64_t n) { return (n + kChunkRows - 1) / kChunkRows; }

// CPUs this process may run on (its affinity mask, where the system has one).
inline unsigned available_cpus() {
    static const unsigned cpus = [] {
#if defined(__linux__)
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            const int count = CPU_COUNT(&set);
            if (count > 0) return static_cast<unsigned>(count);
        }
#endif
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return cpus;
}

// Call fn(chunk, begin, end) for every chunk of [0, n), on several threads
// when there are several chunks.  fn must only write what its chunk owns.
template <class F>
void for_chunks(std::int64_t n, F&& fn) {
    const std::int64_t chunks = chunk_count(n);
    const unsigned hw = available_cpus();
    const auto n_threads = static_cast<std::int64_t>(std::min<std::int64_t>(hw, chunks));
    std::atomic<std::int64_t> next{0};
    auto work = [&]() {
        for (std::int64_t c = next++; c < chunks; c = next++) {
            fn(c, c * kChunkRows, std::min(n, (c + 1) * kChunkRows));
        }
    };
    if (n_threads <= 1) {
        work();
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n_threads - 1));
    for (std::int64_t t = 1; t < n_threads; ++t) {
        try {
            threads.emplace_back(work);
        } catch (...) {
            break;  // no more threads to be had: the ones running share the rest
        }
    }
    work();
    for (auto& t : threads) t.join();
}

}  // namespace nimbrel::kernels
