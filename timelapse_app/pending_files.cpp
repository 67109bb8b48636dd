// SPDX-License-Identifier: GPL-3.0-or-later
#include "pending_files.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace timelapse {
namespace {

// A fixed table of fixed buffers: a signal handler may neither allocate nor follow pointers being freed.
constexpr std::size_t SLOTS = 16;
constexpr std::size_t PATH_BYTES = 4096;

// A slot goes from free_slot to filling to kept, then back to free_slot; only kept slots have
// their files removed.
enum State : int { free_slot, filling, kept };

struct Slot {
    std::atomic<int> state{free_slot};
    std::array<char, PATH_BYTES> path{};
};
// An atomic built on a lock could deadlock a handler that interrupted the lock's holder.
static_assert(std::atomic<int>::is_always_lock_free);

std::array<Slot, SLOTS> slots;

}  // namespace

PendingFile::PendingFile(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The terminating null needs a byte too, so 4095 bytes is the longest path kept.
    if (text.size() >= PATH_BYTES) return;
    for (std::size_t i = 0; i < SLOTS; ++i) {
        int expected = free_slot;
        // Claiming the slot as filling keeps other threads out while the path is copied.
        if (!slots[i].state.compare_exchange_strong(expected, filling)) continue;
        std::memcpy(slots[i].path.data(), text.c_str(), text.size() + 1);
        // Set only after the copy, so that a handler never unlinks a half-written path.
        slots[i].state = kept;
        _slot = static_cast<int>(i);
        return;
    }
}

PendingFile::~PendingFile() {
    if (_slot >= 0) slots[static_cast<std::size_t>(_slot)].state = free_slot;
}

void remove_pending_files() {
    for (Slot& slot : slots)
        if (slot.state.load() == kept) ::unlink(slot.path.data());
}

}  // namespace timelapse
