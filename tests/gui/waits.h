// SPDX-License-Identifier: GPL-3.0-or-later
// Waiting for background work in the desktop tests. A busy machine runs that work at a low priority for any length of
// time, so a wait has no bound of its own: the suite's limit per test (TIMELAPSE_TEST_TIMEOUT_S, the TIMEOUT given
// to ctest) is the only one, and work that never ends still fails there.
#pragma once

#include <QSignalSpy>
#include <QTest>
#include <utility>

namespace waits {

inline constexpr int SUITE_LIMIT_MS = TIMELAPSE_TEST_TIMEOUT_S * 1000;

// True once `done` holds; false only when the suite's limit passed first.
template <class Done>
bool until(Done&& done) {
    return QTest::qWaitFor(std::forward<Done>(done), SUITE_LIMIT_MS);
}

// The spy's next signal.
inline bool next(QSignalSpy& spy) { return spy.wait(SUITE_LIMIT_MS); }

}  // namespace waits
