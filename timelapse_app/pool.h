// SPDX-License-Identifier: GPL-3.0-or-later
// A per-stage thread pool: tasks keyed by the caller, results taken in completion order or by key,
// tasks not yet started can be dropped. Destruction drops what has not started and joins.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <system_error>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "types.h"

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace timelapse {

// The desktop's background work shares the machine with the GUI thread; its threads are handed out here.
enum class BackgroundWork { thumbnails, brightness, motion };

// Threads for one kind of background work: the processors beside the GUI thread shared among the three kinds,
// the thumbnails (which the preview waits for) first and at least two of them, so that one slow photo does not
// hold up the others; at least one for each other kind.
inline int background_threads(BackgroundWork work) {
    const int spare = std::max(1, processor_count() - 1);
    switch (work) {
        case BackgroundWork::thumbnails: return std::max(2, (spare + 2) / 3);
        case BackgroundWork::brightness: return std::max(1, (spare + 1) / 3);
        case BackgroundWork::motion: return std::max(1, spare / 3);
    }
    return 1;
}

// From now on the calling thread, and every thread it starts, runs at a lower scheduling priority (nice 10), so
// that background work yields to the GUI thread and to a build. There is no way back for an unprivileged process.
inline void lower_thread_priority() {
#ifdef __linux__
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
#endif
}

template <class R>
class TaskPool {
public:
    // A thread that cannot be started (the system's limit) ends the pool's construction with an Error, after the
    // threads already started have been joined.
    explicit TaskPool(int threads) {
        const int count = threads > 0 ? threads : 1;
        _workers.reserve(static_cast<std::size_t>(count));
        try {
            for (int i = 0; i < count; ++i) _workers.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            stop();
            throw Error("Cannot start " + std::to_string(count) + " worker threads: " + e.code().message());
        }
    }

    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    ~TaskPool() { stop(); }

    void submit(std::size_t key, std::function<R()> task) {
        {
            std::lock_guard lock(_mutex);
            _queue.emplace_back(key, std::move(task));
        }
        _wake_workers.notify_one();
    }

    // The next task to finish, in completion order. A task's exception is rethrown here.
    std::pair<std::size_t, R> next_finished() {
        std::unique_lock lock(_mutex);
        _finished_changed.wait(lock, [this] { return !_finished.empty(); });
        auto item = std::move(_finished.front());
        _finished.pop_front();
        lock.unlock();
        return {item.first, unwrap(std::move(item.second))};
    }

    // The result of the task submitted under `key`, waiting for it to finish.
    R take(std::size_t key) {
        std::unique_lock lock(_mutex);
        typename std::list<Finished>::iterator found;
        _finished_changed.wait(lock, [&] {
            found = std::find_if(_finished.begin(), _finished.end(), [key](const Finished& f) { return f.first == key; });
            return found != _finished.end();
        });
        Outcome outcome = std::move(found->second);
        _finished.erase(found);
        lock.unlock();
        return unwrap(std::move(outcome));
    }

    // Drops every task that has not started; running ones still finish.
    void cancel_pending() {
        std::lock_guard lock(_mutex);
        _queue.clear();
    }

private:
    void stop() {
        {
            std::lock_guard lock(_mutex);
            _queue.clear();
            _stopping = true;
        }
        _wake_workers.notify_all();
        for (std::thread& t : _workers) t.join();
    }

    using Outcome = std::variant<R, std::exception_ptr>;
    using Finished = std::pair<std::size_t, Outcome>;

    static R unwrap(Outcome&& outcome) {
        if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
        return std::move(std::get<R>(outcome));
    }

    void work() {
        for (;;) {
            std::pair<std::size_t, std::function<R()>> job;
            {
                std::unique_lock lock(_mutex);
                _wake_workers.wait(lock, [this] { return _stopping || !_queue.empty(); });
                if (_queue.empty()) return;
                job = std::move(_queue.front());
                _queue.pop_front();
            }
            Outcome outcome = run(job.second);
            {
                std::lock_guard lock(_mutex);
                _finished.emplace_back(job.first, std::move(outcome));
            }
            _finished_changed.notify_all();
        }
    }

    static Outcome run(const std::function<R()>& task) {
        try {
            return Outcome(std::in_place_index<0>, task());
        } catch (...) {
            return Outcome(std::in_place_index<1>, std::current_exception());
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake_workers;
    std::condition_variable _finished_changed;
    std::deque<std::pair<std::size_t, std::function<R()>>> _queue;
    std::list<Finished> _finished;
    bool _stopping = false;
    std::vector<std::thread> _workers;
};

// Runs `task(i)` for every i in [0, count) on `threads` threads (never more than tasks) and hands each result to `on_result`
// on the calling thread in completion order. When `cancelled()` turns true before a result is handled,
// the tasks not started are dropped, running ones are waited for, and false is returned.
template <class R, class Task, class OnResult, class Cancelled>
bool run_collecting(int threads, std::size_t count, Task task, OnResult on_result, Cancelled cancelled) {
    if (count == 0) return true;
    TaskPool<R> pool(static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), count)));
    for (std::size_t i = 0; i < count; ++i) pool.submit(i, [&task, i] { return task(i); });
    for (std::size_t handled = 0; handled < count; ++handled) {
        auto [index, result] = pool.next_finished();
        if (cancelled()) {
            pool.cancel_pending();
            return false;
        }
        on_result(index, std::move(result));
    }
    return true;
}

// Runs `task(i)` for every i in [0, count) on `threads` threads, at most threads + 2 ahead of the one awaited, and
// hands each result to `on_result` on the calling thread in index order, so that a long run holds few results at
// once. Once `cancelled()` answers true no further result is handled; running tasks are waited for.
template <class R, class Task, class OnResult, class Cancelled>
void run_in_order(int threads, std::size_t count, Task task, OnResult on_result, Cancelled cancelled) {
    if (count == 0) return;
    const int workers = std::max(threads, 1);
    const std::size_t lookahead = static_cast<std::size_t>(workers) + 2;
    TaskPool<R> pool(static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(workers), count)));
    std::deque<std::size_t> pending;
    std::size_t next = 0;
    const auto submit_next = [&] {
        pool.submit(next, [&task, i = next] { return task(i); });
        pending.push_back(next++);
    };
    while (next < count && pending.size() < lookahead) submit_next();
    while (!pending.empty() && !cancelled()) {
        const std::size_t i = pending.front();
        pending.pop_front();
        if (next < count) submit_next();
        on_result(i, pool.take(i));
    }
}

// How a stage run on a pool reports: after each result is handled, progress(done, total, message(index)); once
// cancel_check answers true the tasks not started are dropped.
struct PoolReport {
    ProgressCallback progress;
    CancelCheck cancel_check;
    std::function<std::string(std::size_t)> message;  // absent: an empty message
    std::optional<long long> total;                   // the count progress runs to; absent: the number of tasks
};

// run_collecting on worker_count(workers) threads, reporting as `report` says; false when cancelled.
template <class R, class Task, class OnResult>
bool run_reported(std::optional<int> workers, std::size_t count, Task task, OnResult on_result,
                  const PoolReport& report) {
    const long long total = report.total.value_or(static_cast<long long>(count));
    long long done = 0;
    return run_collecting<R>(
        worker_count(workers), count, task,
        [&](std::size_t index, R result) {
            on_result(index, std::move(result));
            ++done;
            if (report.progress) report.progress(done, total, report.message ? report.message(index) : std::string());
        },
        [&] { return report.cancel_check && report.cancel_check(); });
}

}  // namespace timelapse
