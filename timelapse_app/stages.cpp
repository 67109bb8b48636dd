// SPDX-License-Identifier: GPL-3.0-or-later
#include "stages.h"

#include <algorithm>

namespace timelapse {

void add_effect_stages(StagePlans& stages, const EffectSettings& effects, int threads) {
    if (effects.deflicker) stages.push_back({Stage::deflicker, "analyzing brightness", threads});
    if (effects.stabilize)
        stages.push_back(
            {Stage::stabilization, effects.stabilize_anchors ? "matching anchors" : "analyzing motion", threads});
}

std::optional<std::size_t> stage_index(const StagePlans& stages, Stage stage) {
    const auto found = std::find_if(stages.begin(), stages.end(), [stage](const StagePlan& s) { return s.stage == stage; });
    if (found == stages.end()) return std::nullopt;
    return static_cast<std::size_t>(found - stages.begin());
}

int stage_threads(const StagePlans& stages, Stage stage) {
    const std::optional<std::size_t> index = stage_index(stages, stage);
    return index ? stages[*index].threads : 1;
}

}  // namespace timelapse
