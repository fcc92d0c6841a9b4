// The threads check: calls from many threads at once answer as serial calls do.
#include <atomic>
#include <memory>
#include <thread>

#include "conform/conform.h"

namespace {

constexpr int THREADS = 16;
constexpr int THREAD_ROUNDS = 8;

} // namespace

void check_threads(conform_session &session, conform_verdict &verdict) {
    const subsys::entries &entries = session.entries();
    conform_workspace space;
    conform_answers serial = conform_call_each(entries, space);
    if (conform_call_each(entries, space) != serial) {
        verdict.skip("the answers change from call to call: needs a steady state");
        return;
    }
    std::atomic<int> waiting{THREADS};
    std::vector<std::vector<conform_answers>> got(THREADS);
    // Every thread's memory lives until all are done: an implementation that mixes up the
    // callers' blocks writes into another thread's buffer, which must still be there to show it.
    std::vector<std::unique_ptr<conform_workspace>> spaces;
    spaces.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t)
        spaces.push_back(std::make_unique<conform_workspace>());
    std::vector<std::thread> threads;
    threads.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            conform_workspace &own = *spaces[t];
            // All start together, so that the calls overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int round = 0; round < THREAD_ROUNDS; ++round)
                got[t].push_back(conform_call_each(entries, own));
        });
    for (auto &thread : threads)
        thread.join();
    if (conform_call_each(entries, space) != serial) {
        verdict.skip("the answers changed while the threads called: needs a steady state");
        return;
    }
    auto operations = conform_operations();
    std::vector<int> differing(operations.size());
    for (const auto &rounds : got)
        for (const auto &round : rounds)
            for (size_t op = 0; op < operations.size(); ++op)
                differing[op] += round[op] != serial[op];
    for (size_t op = 0; op < operations.size(); ++op)
        if (differing[op])
            verdict.fail(operations[op].title() + ": " + std::to_string(differing[op]) + " of " +
                         std::to_string(THREADS * THREAD_ROUNDS) +
                         " calls from 16 threads at once answered otherwise than serial calls");
}
