#include "timelapse_app/gui/theme.h"

#include <gtest/gtest.h>

using namespace timelapse::gui;

TEST(PaletteFor, OnlyExactlyLightIsTheDayScene) {
    EXPECT_STREQ(palette_for("light").name, "light");
    for (const char* mode : {"Light", "dark", "", "LIGHT "}) EXPECT_STREQ(palette_for(mode).name, "dark") << mode;
}
