// SPDX-License-Identifier: GPL-3.0-or-later
// The stages a build or a draft runs: each one's name, the verb its progress messages start with, and the threads
// it runs on. Jobs count the same number of steps in every stage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace timelapse {

enum class Stage { reducing, preparing, checking_brightness, deflicker, stabilization, encoding };

struct StagePlan {
    Stage stage = Stage::encoding;
    std::string name;
    int threads = 1;
};

using StagePlans = std::vector<StagePlan>;

// The analysis stages of these effects in the order they run, each on `threads` threads.
void add_effect_stages(StagePlans& stages, const EffectSettings& effects, int threads);

// The position of `stage` among `stages`, or absent when the job does not run it.
std::optional<std::size_t> stage_index(const StagePlans& stages, Stage stage);

// The threads `stage` runs on; 1 when the job does not run it.
int stage_threads(const StagePlans& stages, Stage stage);

}  // namespace timelapse
