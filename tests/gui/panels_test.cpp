// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/panels.h"

#include <gtest/gtest.h>

#include <QAbstractSlider>
#include <QComboBox>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>

#include <functional>
#include <memory>
#include <span>

#include "tests/fixtures.h"
#include "tests/gui/waits.h"

using namespace timelapse;
using namespace timelapse::gui;

namespace {

using Make = std::function<std::unique_ptr<OptionPanel>()>;
using Field = std::function<QVariant(OptionPanel&)>;
using Copy = std::function<void(OptionPanel& from, OptionPanel& to)>;

// One control of a panel: its settings key (empty when it is not remembered), a value other than its default, the
// record field that carries it and how the record goes from one panel to another (both absent outside a record).
struct Row {
    QString key;
    // Object name that control() looks up, also shown in the failure trace.
    const char* control;
    QVariant value;
    // Called up to three times for one row (edited, restored and copied panel), so it must build a
    // fresh panel in the same starting state each time.
    Make make;
    Field field;
    Copy copy;
    // Whether an edit must emit changed(). When false, the test demands that no signal has come
    // right after the edit.
    bool tells = true;
};

// The cast is unchecked: a row's field and copy must name the same panel type that its make
// builds, or the behaviour is undefined.
template <class Panel>
Panel& as(OptionPanel& panel) {
    return static_cast<Panel&>(panel);
}

// Gives each panel class a plain function returning the base pointer, so that make<VideoPanel> and
// the like fit into a Make.
template <class Panel>
std::unique_ptr<OptionPanel> make() {
    return std::make_unique<Panel>();
}

// A path row of SourcePanel: with field and copy empty, the test checks just the control and the
// store, and it expects silence from changed().
Row source(const char* key, const char* control, const QString& value) {
    return {key, control, value, make<SourcePanel>, {}, {}, false};
}

// The inner lambda captures field by value because the row lives on in the static table, long
// after the argument this reference is bound to has gone.
Row video(const char* key, const char* control, const QVariant& value,
          const std::function<QVariant(const VideoSettings&)>& field) {
    return {key, control, value, make<VideoPanel>,
            [field](OptionPanel& p) { return field(as<VideoPanel>(p).settings()); },
            [](OptionPanel& from, OptionPanel& to) {
                as<VideoPanel>(to).set_settings(as<VideoPanel>(from).settings());
            }};
}

// The pointer to member picks the part of FrameRange to read, so one helper serves start, end,
// step and limit. The long long is narrowed to int to match the int held in the row's value.
Row selection(const char* key, const char* control, int value, long long FrameRange::*field) {
    return {key, control, value, make<SelectionPanel>,
            [field](OptionPanel& p) { return QVariant(static_cast<int>(as<SelectionPanel>(p).range().*field)); },
            [](OptionPanel& from, OptionPanel& to) {
                as<SelectionPanel>(to).set_range(as<SelectionPanel>(from).range());
            }};
}

// The copy moves the whole EffectSettings record from panel to panel, while field reads out the
// one member this row is about.
Row effects(const char* key, const char* control, const QVariant& value,
            const std::function<QVariant(const EffectSettings&)>& field) {
    return {key, control, value, make<EnhancementPanel>,
            [field](OptionPanel& p) { return field(as<EnhancementPanel>(p).settings()); },
            [](OptionPanel& from, OptionPanel& to) {
                as<EnhancementPanel>(to).set_settings(as<EnhancementPanel>(from).settings());
            }};
}

// Darkness panels start switched on, so that the threshold travels in the record.
std::unique_ptr<OptionPanel> switched_on_darkness() {
    auto panel = std::make_unique<DarknessPanel>();
    panel->setChecked(true);
    return panel;
}

// Takes a Field directly, since the panel's record is an optional threshold and not a struct. For
// skip_dark the edit is to false: threshold() becomes empty, and copying that empty value must
// switch the other panel off as well.
Row darkness(const char* key, const char* control, const QVariant& value, const Field& field) {
    return {key, control, value, switched_on_darkness, field,
            [](OptionPanel& from, OptionPanel& to) {
                as<DarknessPanel>(to).set_threshold(as<DarknessPanel>(from).threshold());
            }};
}

// Turns record strings into QString, so that they compare equal to the QString held in a row's
// value.
QString text(const std::string& value) { return QString::fromStdString(value); }

// Built on the first call and kept for the whole run, so references to its rows stay valid. The
// rows with an empty key (start, end and limit) must not survive a save and restore. The raw,
// white balance and width rows have a getter but no copy, as there is no record setter for them
// here. The threshold getter falls back to -1 when the panel is off, which cannot pass for the
// expected 44.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        source("dcim", "dcim_edit", "/cards/DCIM"),
        source("output", "output_edit", "/videos/clip.mp4"),
        {"prefer_raw", "prefer_raw_check", true, make<SourcePanel>,
         [](OptionPanel& p) { return QVariant(as<SourcePanel>(p).prefer_raw()); }},
        {"white_balance_per_frame", "white_balance_check", true, make<SourcePanel>,
         [](OptionPanel& p) { return QVariant(as<SourcePanel>(p).white_balance_per_frame()); }},
        video("fps", "fps_spin", 30, [](const VideoSettings& v) { return v.fps; }),
        {"width", "width_combo", QStringLiteral("2560"), make<VideoPanel>,
         [](OptionPanel& p) { return QVariant(as<VideoPanel>(p).width_text()); }, {}},
        video("quality", "quality_slider", 5, [](const VideoSettings& v) { return v.quality; }),
        video("codec", "codec_combo", QStringLiteral("h265"), [](const VideoSettings& v) { return text(v.codec); }),
        selection("", "start_spin", 7, &FrameRange::start),
        selection("", "end_spin", 9, &FrameRange::end),
        selection("step", "step_spin", 3, &FrameRange::step),
        selection("", "limit_spin", 5, &FrameRange::limit),
        effects("deflicker", "deflicker_check", true, [](const EffectSettings& e) { return e.deflicker; }),
        effects("deflicker_window", "deflicker_window_spin", 21,
                [](const EffectSettings& e) { return e.deflicker_window; }),
        effects("deflicker_passes", "deflicker_passes_spin", 3,
                [](const EffectSettings& e) { return e.deflicker_passes; }),
        effects("deflicker_exposure", "deflicker_exposure_check", true,
                [](const EffectSettings& e) { return e.deflicker_exposure; }),
        effects("stabilize", "stabilize_check", true, [](const EffectSettings& e) { return e.stabilize; }),
        effects("stabilize_mode", "stabilize_mode_combo", QStringLiteral("smooth"),
                [](const EffectSettings& e) { return text(e.stabilize_mode); }),
        effects("stabilize_window", "stabilize_window_spin", 45,
                [](const EffectSettings& e) { return e.stabilize_window; }),
        effects("stabilize_max_shift", "stabilize_shift_spin", 12,
                [](const EffectSettings& e) { return static_cast<int>(e.stabilize_max_shift); }),
        effects("blend", "blend_check", true, [](const EffectSettings& e) { return e.blend; }),
        effects("blend_mode", "blend_mode_combo", QStringLiteral("motionblur"),
                [](const EffectSettings& e) { return text(e.blend_mode); }),
        effects("blend_frames", "blend_frames_spin", 4, [](const EffectSettings& e) { return e.blend_frames; }),
        darkness("skip_dark", "darkness_group", false,
                 [](OptionPanel& p) { return as<DarknessPanel>(p).threshold().has_value(); }),
        darkness("dark_threshold", "dark_slider", 44,
                 [](OptionPanel& p) { return as<DarknessPanel>(p).threshold().value_or(-1); }),
        {"use_cache", "cache_check", false, make<CachePanel>,
         [](OptionPanel& p) { return QVariant(as<CachePanel>(p).reuse()); },
         [](OptionPanel& from, OptionPanel& to) { as<CachePanel>(to).set_reuse(as<CachePanel>(from).reuse()); }},
    };
    return table;
}

// findChild searches descendants and not the object itself, so the panel's own name is tried first
// for panels that are themselves the control. Returns null when nothing has that name.
QWidget* control(OptionPanel& panel, const char* name) {
    if (panel.objectName() == QLatin1String(name)) return &panel;
    return panel.findChild<QWidget*>(QLatin1String(name));
}

}  // namespace

// Every control round-trips through the settings store (when it is remembered) and through its panel's record, and
// tells of its change.
TEST(Panels, EveryControlRoundTripsThroughTheStoreAndTheRecord) {
    fixtures::TempDir tmp;
    // Numbers the settings files, settings0.ini, settings1.ini and so on, so that no row can read
    // what an earlier one saved.
    int n = 0;
    // Traced for fps: fps_spin is set to 30, settings().fps reads 30, the store holds "30" under
    // "fps", and both the restored and the copied panel show 30.
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.control);
        const auto panel = row.make();
        QWidget* edited = control(*panel, row.control);
        ASSERT_NE(edited, nullptr);
        // If the value were already the default, the later checks would pass even when saving,
        // restoring and copying did nothing. A failed ASSERT ends the whole test, not just this
        // row.
        ASSERT_NE(control_value(edited), row.value) << "the value differs from the default";
        // The spy has to be connected before the edit, or a signal emitted during it would be
        // missed.
        QSignalSpy changed(panel.get(), &OptionPanel::changed);
        set_control_value(edited, row.value);
        EXPECT_EQ(control_value(edited), row.value);
        // The signal may have come during the edit or may follow later, so the count is looked at
        // before waiting; waiting first could miss one already recorded.
        if (row.tells)
            EXPECT_TRUE(changed.count() > 0 || waits::next(changed));
        else
            EXPECT_EQ(changed.count(), 0);
        if (row.field) {
            EXPECT_EQ(row.field(*panel), row.value) << "the record carries the control's value";
        }

        // An explicit ini file in the temporary directory keeps the test away from the user's own
        // settings.
        QSettings store(QString::fromStdString((tmp / ("settings" + std::to_string(n++) + ".ini")).string()),
                        QSettings::IniFormat);
        panel->save(store);
        // A new panel starts from its defaults, so the edited value can reach it through the store
        // alone.
        const auto restored = row.make();
        restored->restore(store);
        if (row.key.isEmpty()) {
            EXPECT_NE(control_value(control(*restored, row.control)), row.value) << "not remembered";
        } else {
            // Compared as text, so the type the store hands back does not matter: 30 and "30" both
            // read "30", and true reads "true".
            EXPECT_EQ(store.value(row.key).toString(), row.value.toString());
            EXPECT_EQ(control_value(control(*restored, row.control)), row.value);
        }
        if (row.copy) {
            const auto copied = row.make();
            // Goes from getter to setter without the store, so a setter that forgets a control
            // shows up here even if saving works.
            row.copy(*panel, *copied);
            EXPECT_EQ(control_value(control(*copied, row.control)), row.value) << "the setter takes the record";
        }
    }
}

// The 10-bit box counts with H.265 only: ProRes is always 10-bit, H.264 always 8-bit.
TEST(Panels, TheTenBitBoxCountsWithH265Only) {
    VideoPanel panel;
    auto* ten_bit = panel.findChild<QWidget*>(QStringLiteral("ten_bit_check"));
    // A new panel starts on a codec other than H.265, so the box is disabled before anything is
    // set.
    EXPECT_FALSE(ten_bit->isEnabled());
    const VideoSettings h265{.codec = "h265", .bit_depth = 10};
    // Setting the record must both select the codec and take over the bit depth, as the comparison
    // covers the whole record.
    panel.set_settings(h265);
    EXPECT_EQ(panel.settings(), h265);
    EXPECT_TRUE(ten_bit->isEnabled());
    auto* codec = panel.findChild<QComboBox*>(QStringLiteral("codec_combo"));
    // Looked up by item data, which holds the codec's value, and not by the label shown to the
    // user. Changing the combo stands for a choice made by hand, without set_settings().
    codec->setCurrentIndex(codec->findData(QStringLiteral("prores_hq")));
    // The expected record has the default bit depth although 10 was set just before: the earlier
    // choice must not leak into a codec where the box does not count.
    EXPECT_EQ(panel.settings(), (VideoSettings{.codec = "prores_hq"}));
    EXPECT_FALSE(ten_bit->isEnabled());
}

// A stored number that is not a whole number, and an unknown choice, leave the control at its default.
TEST(Panels, UnreadableStoredValuesKeepTheDefaults) {
    fixtures::TempDir tmp;
    QSettings store(QString::fromStdString((tmp / "settings.ini").string()), QSettings::IniFormat);
    store.setValue("fps", "fast");
    store.setValue("codec", "vp9");
    VideoPanel panel;
    panel.restore(store);
    // Comparing the whole record also shows that the bad entries disturb no other setting.
    EXPECT_EQ(panel.settings(), VideoSettings{});
    // The width is not part of VideoSettings and needs its own check. Nothing was stored for it,
    // so this covers a missing key too.
    EXPECT_EQ(panel.width_text(), QString::number(option::WIDTH));
}

// The controls offer the declared ranges and choices, at the declared defaults.
TEST(Panels, ControlsOfferTheDeclaredRangesAndChoices) {
    // Pairs each panel with its numeric controls and the option whose minimum, maximum and
    // fallback they must show. DarknessPanel is built plainly here, not switched on, as the
    // slider's range and value are read without the threshold.
    const std::pair<Make, std::vector<std::pair<const char*, IntOption>>> numbers[] = {
        {make<VideoPanel>, {{"fps_spin", option::FPS}, {"quality_slider", option::QUALITY}}},
        {make<SelectionPanel>,
         {{"start_spin", option::FIRST_FRAME},
          {"end_spin", option::LAST_FRAME},
          {"step_spin", option::FRAME_STEP},
          {"limit_spin", option::FRAME_LIMIT}}},
        {make<EnhancementPanel>,
         {{"deflicker_window_spin", option::DEFLICKER_WINDOW},
          {"deflicker_passes_spin", option::DEFLICKER_PASSES},
          {"stabilize_window_spin", option::STABILIZE_WINDOW},
          {"stabilize_shift_spin", option::STABILIZE_MAX_SHIFT},
          {"blend_frames_spin", option::BLEND_FRAMES}}},
        {make<DarknessPanel>, {{"dark_slider", option::DARK_THRESHOLD}}},
    };
    for (const auto& [make_panel, controls] : numbers) {
        const auto panel = make_panel();
        for (const auto& [name, declared] : controls) {
            SCOPED_TRACE(name);
            const QWidget* widget = control(*panel, name);
            // Spin boxes and sliders share no base class with a range, so each kind is cast and
            // read separately. A control that is not found gives null here too and is caught by
            // the assertion in the other branch.
            if (const auto* spin = qobject_cast<const QSpinBox*>(widget)) {
                EXPECT_EQ(spin->minimum(), declared.minimum);
                EXPECT_EQ(spin->maximum(), declared.maximum);
                EXPECT_EQ(spin->value(), declared.fallback);
            } else {
                const auto* slider = qobject_cast<const QAbstractSlider*>(widget);
                ASSERT_NE(slider, nullptr);
                EXPECT_EQ(slider->minimum(), declared.minimum);
                EXPECT_EQ(slider->maximum(), declared.maximum);
                EXPECT_EQ(slider->value(), declared.fallback);
            }
        }
    }
    // The spans view the declared choice arrays without copying them, so lists of different
    // lengths fit into one table.
    const std::pair<Make, std::vector<std::pair<const char*, std::span<const Choice>>>> lists[] = {
        {make<VideoPanel>, {{"codec_combo", option::CODECS}}},
        {make<EnhancementPanel>,
         {{"stabilize_mode_combo", option::STABILIZE_MODES}, {"blend_mode_combo", option::BLEND_MODES}}},
    };
    for (const auto& [make_panel, controls] : lists) {
        const auto panel = make_panel();
        for (const auto& [name, choices] : controls) {
            SCOPED_TRACE(name);
            const auto* combo = qobject_cast<const QComboBox*>(control(*panel, name));
            ASSERT_NE(combo, nullptr);
            // Must stop the test on a mismatch: the loop runs over the combo's items, and a
            // surplus one would index past the end of choices.
            ASSERT_EQ(combo->count(), static_cast<int>(choices.size()));
            for (int i = 0; i < combo->count(); ++i) {
                // The item data is the value that goes into records, the item text is the label;
                // both must follow the declared order.
                EXPECT_EQ(combo->itemData(i).toString().toStdString(), choices[static_cast<std::size_t>(i)].value);
                EXPECT_EQ(combo->itemText(i).toStdString(), choices[static_cast<std::size_t>(i)].label);
            }
            EXPECT_EQ(combo->currentIndex(), 0) << "the first choice is the default";
        }
    }
}
