// SPDX-License-Identifier: GPL-3.0-or-later
#include "panels.h"

#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QHelpEvent>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QStylePainter>
#include <QToolTip>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

#include "paths.h"
#include "theme.h"
#include "timelapse_app/formats.h"

namespace timelapse::gui {

namespace {

// Builds the window's option cards and carries their values between the widgets, the settings
// store and the records a build takes. The constructors make the controls at their defaults and
// tie them to keys and record fields in _bindings, through which restoring, saving, reading and
// setting then go. Binding order matters where one control limits another, such as codec before
// bit depth and blend mode before blend frames. User changes leave as the changed signal, with
// narrower signals beside it for the folder, the sequence choice, the frame rate and the anchors.
// The sync and offer methods keep dependent controls in step without being part of the stored
// values.
const QString DEFAULT_OUTPUT_NAME = QStringLiteral("timelapse.mp4");
// Every control label of the column has this width, so the fields start on one line across the cards.
constexpr int LABEL_WIDTH = 92;
// The labels of the cards' second columns: one width, so those columns start on one line too.
constexpr int SECOND_LABEL_WIDTH = 56;
// The width of a card's first field column (a spin box, a short slider); the second column takes the rest.
constexpr int FIELD_COLUMN_WIDTH = 140;
// The widest number any spin box takes (the frame range's).
const QString WIDEST_NUMBER = QStringLiteral("1000000");

// Returns the widget with its own type, so making, naming and assigning it fit in one expression.
template <class Widget>
Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The size is passed along because a string_view need not end in a null character.
QString text_of(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Every spin box is as wide as the widest number any of them takes, whatever its own range, so the rows line up.
class FieldSpinBox : public QSpinBox {
public:
    // Fixed both ways, so a layout with room to spare does not stretch the box beyond its hint.
    FieldSpinBox() { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }
    QSize sizeHint() const override {
        // The style and its font must be applied before the text is measured, or the width would
        // be that of another font.
        ensurePolished();
        QStyleOptionSpinBox option;
        initStyleOption(&option);
        // As the stock hint: the text, two pixels for the cursor, and the style's frame and buttons around it.
        const QSize text(fontMetrics().horizontalAdvance(WIDEST_NUMBER) + 2, lineEdit()->sizeHint().height());
        return style()->sizeFromContents(QStyle::CT_SpinBox, &option, text, this);
    }
    // The same as the hint, so a narrow window cannot squeeze the box below the common width.
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// A spin box over the option's range, at its default.
QSpinBox* spin_box(const char* name, const IntOption& option, const QString& tooltip) {
    auto* spin = named(new FieldSpinBox, name);
    // The range goes first: a new QSpinBox runs from 0 to 99 and would clamp a larger default.
    spin->setRange(option.minimum, option.maximum);
    spin->setValue(option.fallback);
    spin->setToolTip(tooltip);
    return spin;
}

// A list of the option's choices, each carrying its value, at the default.
QComboBox* mode_combo(const char* name, std::span<const Choice> choices, const QString& tooltip) {
    auto* combo = named(new QComboBox, name);
    // The label is what the user sees, and the value is the item data that data_text reads back.
    // The first item added to an empty list becomes the current one, so a new list stands at the
    // first choice.
    for (const Choice& choice : choices) combo->addItem(text_of(choice.label), text_of(choice.value));
    combo->setToolTip(tooltip);
    return combo;
}

QLabel* field_label(const QString& text, int width = LABEL_WIDTH) {
    auto* label = new QLabel(text);
    label->setFixedWidth(width);
    return label;
}

// A card of two label-and-field columns: the labels and the first fields at fixed widths, so the second column
// starts at one place in every such card; it takes the rest of the width.
void two_columns(QGridLayout* grid) {
    // The columns run label, field, label, field, so 1 is the first field and 3 the second. The
    // cards that use this must place their widgets in that pattern.
    grid->setColumnMinimumWidth(1, FIELD_COLUMN_WIDTH);
    grid->setColumnStretch(3, 1);
}

// A horizontal row of widgets and fixed spaces (given as numbers), ending in a stretch.
QHBoxLayout* row(std::initializer_list<std::variant<QWidget*, int>> items) {
    // Made without a parent: the layout it is added to takes it over. In row({_stabilize_check,
    // 12, _stabilize_mode_combo}) the 12 becomes a fixed space between the two widgets.
    auto* layout = new QHBoxLayout;
    for (const auto& item : items) {
        if (const auto* widget = std::get_if<QWidget*>(&item))
            layout->addWidget(*widget);
        else
            layout->addSpacing(std::get<int>(item));
    }
    layout->addStretch();
    return layout;
}

// Gives the value behind the entry, not its label, and an empty text when the list has no current
// item or the item has no data.
QString data_text(const QComboBox* combo) { return combo->currentData().toString(); }

// A hand-edited settings file may hold the anchors unquoted, which the store reads back as a list of texts.
QString anchors_text(const QVariant& value) {
    // An unquoted 0.1,0.2,0.3,0.4 arrives as four texts, and joining them with commas gives back
    // the form parse_anchors splits.
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(',')) : value.toString();
}

// Stops the wheel from changing a value when the user only scrolls the column and a control passes
// under the pointer. One instance serves all the controls below a root.
class WheelWithFocusOnly : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The cast holds because wheel_only_with_focus installs the filter on widgets only.
        // Returning false hands the event to the control as usual.
        if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus()) return false;
        // Ignored and filtered, the event goes on to the parents and so to the scroll area.
        event->ignore();
        return true;
    }
};

}  // namespace

// Reaches the controls that exist below root at the time of the call, so it must run after the
// panels are built. The filter is a child of root and goes with it.
void wheel_only_with_focus(QWidget* root) {
    auto* filter = new WheelWithFocusOnly(root);
    const auto guard = [filter](QWidget* control) {
        // StrongFocus takes the focus by Tab and by click but not by the wheel. With WheelFocus
        // the turn itself would give the control the focus, and the filter would then let it
        // through.
        control->setFocusPolicy(Qt::StrongFocus);
        control->installEventFilter(filter);
    };
    for (auto* spin : root->findChildren<QAbstractSpinBox*>()) guard(spin);
    for (auto* slider : root->findChildren<QAbstractSlider*>()) guard(slider);
    for (auto* combo : root->findChildren<QComboBox*>()) guard(combo);
}

// Finds the nearest existing folder at or above the given one, for the file dialog to open in. A
// blank text, or a path with no existing folder above it, gives an empty string.
QString browse_start(const QString& folder) {
    if (folder.trimmed().isEmpty()) return {};
    // Made absolute and clean, so that each step up the path removes one real folder.
    QString path = QDir::cleanPath(QDir(folder.trimmed()).absolutePath());
    // With /media/card/DCIM given and the card taken out, this climbs to /media/card and then to
    // /media, and stops at the first that is there.
    while (!QFileInfo(path).isDir()) {
        const QString parent = QFileInfo(path).path();
        // The root is its own parent. Without this check a root that does not exist, such as a
        // missing drive, would loop forever.
        if (parent == path) return {};
        path = parent;
    }
    return path;
}

// Writes regions as "x,y,w,h;x,y,w,h" with four decimals, so 0.25 becomes 0.2500 and finer digits
// are lost. QString::number writes a point whatever the locale, which keeps the comma free as
// separator. No regions give an empty text.
QString format_anchors(const std::vector<AnchorRegion>& regions) {
    QStringList parts;
    for (const auto& r : regions) {
        QStringList values;
        for (double v : {r.x, r.y, r.w, r.h}) values << QString::number(v, 'f', 4);
        parts << values.join(QLatin1Char(','));
    }
    return parts.join(QLatin1Char(';'));
}

// Reads what format_anchors writes and drops each malformed region without giving up the others.
// "0.1,0.2,0.3,0.4;0.5,x,0.1,0.1" gives one region. An empty text splits into one empty part,
// which is no number, and so gives none.
std::vector<AnchorRegion> parse_anchors(const QString& text) {
    std::vector<AnchorRegion> regions;
    for (const QString& part : text.split(QLatin1Char(';'))) {
        std::vector<double> values;
        bool all_numbers = true;
        for (const QString& piece : part.split(QLatin1Char(','))) {
            bool ok = false;
            const double value = piece.trimmed().toDouble(&ok);
            // A failed conversion yields 0.0, which would pass the range test below, so the
            // failure is remembered separately.
            all_numbers = all_numbers && ok;
            values.push_back(value);
        }
        // The values are fractions from 0 to 1, both ends included. A NaN fails the comparisons,
        // so it is dropped as well.
        const bool in_range =
            std::all_of(values.begin(), values.end(), [](double v) { return v >= 0.0 && v <= 1.0; });
        if (all_numbers && values.size() == 4 && in_range)
            regions.push_back({.x = values[0], .y = values[1], .w = values[2], .h = values[3]});
    }
    return regions;
}

OptionPanel::OptionPanel(const QString& title) : QGroupBox(title) {}

namespace {

// The card's rows sit close, so the groups a build needs most fit a laptop screen together.
template <class Layout>
Layout* card_layout(QWidget* card) {
    // Constructed on the card, the layout becomes the card's own and is deleted with it. It is
    // returned as its concrete type, so callers can place widgets by row and column or with a
    // stretch.
    auto* layout = new Layout(card);
    layout->setContentsMargins(10, 4, 10, 4);
    layout->setSpacing(5);
    return layout;
}

// A list whose chosen entry, longer than the box, ends in an ellipsis rather than mid-word, and shows whole in the
// tooltip.
class ElidingComboBox : public QComboBox {
public:
    // The text as it fits into the box now, so it changes with the box's width. An entry that fits
    // comes back unchanged, and event() compares the two to learn whether anything was cut.
    QString shown_text() const {
        QStyleOptionComboBox option;
        initStyleOption(&option);
        // The style knows how much room the frame and the arrow take, so only the width left for
        // the text is measured.
        const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
        return fontMetrics().elidedText(option.currentText, Qt::ElideRight, field.width());
    }

protected:
    // Paints the frame and then the label, as a plain QComboBox does, but swaps in the shortened
    // text just before the label is drawn.
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        painter.setPen(palette().color(QPalette::Text));
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        option.currentText = shown_text();
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }

    bool event(QEvent* event) override {
        // While the entry fits, the ordinary tooltip, which explains the list, is shown. Once it
        // is cut, the whole entry takes its place.
        if (event->type() != QEvent::ToolTip || shown_text() == currentText()) return QComboBox::event(event);
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), currentText(), this);
        return true;
    }
};

}  // namespace

// The cast depends on the constructor making _sequence_combo an ElidingComboBox, so the two must
// change together.
QString SourcePanel::shown_sequence() const { return static_cast<const ElidingComboBox*>(_sequence_combo)->shown_text(); }

// ---- Source and output ----

SourcePanel::SourcePanel() : OptionPanel(QStringLiteral("SOURCE && OUTPUT")) {
    setObjectName(QStringLiteral("source_group"));
    auto* grid = card_layout<QGridLayout>(this);
    _dcim_edit = named(new QLineEdit, "dcim_edit");
    _dcim_edit->setPlaceholderText(QStringLiteral("Folder with 100MEDIA, 101MEDIA\u2026"));
    // Leaving the field is no new choice unless its text changed.
    connect(_dcim_edit, &QLineEdit::editingFinished, this, [this] {
        // _folder holds the folder last chosen. Both sides are trimmed, so added blanks count as
        // no change.
        if (folder() != _folder) choose_folder(_dcim_edit->text());
    });
    // Return looks at the card again even when the text is the same: photos may have come or gone meanwhile.
    connect(_dcim_edit, &QLineEdit::returnPressed, this, [this] { choose_folder(_dcim_edit->text()); });
    auto* browse_btn = named(new QPushButton(QStringLiteral("Browse\u2026")), "browse_btn");
    connect(browse_btn, &QPushButton::clicked, this, &SourcePanel::pick_folder);
    _output_edit = named(new QLineEdit, "output_edit");
    _output_edit->setPlaceholderText(QStringLiteral("Where to save the .mp4"));
    connect(_output_edit, &QLineEdit::editingFinished, this, &SourcePanel::settle_output);
    auto* save_as_btn = named(new QPushButton(QStringLiteral("Save as\u2026")), "save_as_btn");
    connect(save_as_btn, &QPushButton::clicked, this, &SourcePanel::pick_output);
    // These bindings do not report changes themselves. choose_folder announces a new folder, after
    // it has brought the output path along.
    _bindings.add({.key = QStringLiteral("dcim"), .control = _dcim_edit, .fallback = QString(), .tells = false});
    _bindings.add({.key = QStringLiteral("output"), .control = _output_edit, .fallback = QString(), .tells = false});
    _prefer_raw_check = named(new QCheckBox(QStringLiteral("Prefer RAW")), "prefer_raw_check");
    _prefer_raw_check->setToolTip(QStringLiteral("Where a photo was saved as RAW and JPEG, develop the RAW file: more "
                                                 "latitude in highlights and shadows, slower to build. Otherwise the "
                                                 "camera's JPEG is used. RAW-only photos are always used."));
    _bindings.add({.key = QStringLiteral("prefer_raw"), .control = _prefer_raw_check, .fallback = false, .tells = false});
    // Hidden until offer_prefer_raw shows it. The value is stored and restored all the same.
    _prefer_raw_check->hide();
    // Another choice of files is another list of photos.
    connect(_prefer_raw_check, &QCheckBox::toggled, this, [this] {
        // The same two signals in the same order as in choose_folder, since the list of files has
        // to be made again.
        emit folder_changed();
        emit changed();
    });
    grid->addWidget(field_label(QStringLiteral("DCIM folder:")), 0, 0);
    grid->addWidget(_dcim_edit, 0, 1);
    grid->addWidget(browse_btn, 0, 2);
    grid->addWidget(field_label(QStringLiteral("Output video:")), 1, 0);
    grid->addWidget(_output_edit, 1, 1);
    grid->addWidget(save_as_btn, 1, 2);
    _white_balance_check = named(new QCheckBox(QStringLiteral("White balance per frame")), "white_balance_check");
    _white_balance_check->setToolTip(QStringLiteral("Develop each RAW photo with the white balance its camera chose "
                                                    "for it. Otherwise each sequence develops with one balance, the "
                                                    "median of its photos', so that its colour does not flicker."));
    _bindings.add({.key = QStringLiteral("white_balance_per_frame"), .control = _white_balance_check, .fallback = false,
                   .tells = false});
    _white_balance_check->hide();
    // This alters how photos are developed and not which files are used, so folder_changed is not
    // sent.
    connect(_white_balance_check, &QCheckBox::toggled, this, &SourcePanel::changed);
    auto* raw_row = new QHBoxLayout;
    raw_row->setContentsMargins(0, 0, 0, 0);
    raw_row->addWidget(_prefer_raw_check);
    raw_row->addWidget(_white_balance_check);
    raw_row->addStretch();
    grid->addLayout(raw_row, 2, 1);
    _sequence_combo = named(new ElidingComboBox, "sequence_combo");
    // Long entries neither widen the column nor get cut in the open list.
    _sequence_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The box's width follows this number of characters instead of its longest entry, and what
    // does not fit is elided by ElidingComboBox.
    _sequence_combo->setMinimumContentsLength(12);
    _sequence_combo->view()->setTextElideMode(Qt::ElideNone);
    _sequence_combo->setToolTip(QStringLiteral("Which time-lapse sequence of the card to use: photos are grouped by "
                                               "their capture times, a long break starting a new sequence."));
    // Gives the list its one entry before any signal is connected. It may run this early because
    // set_sequences touches only _sequence_combo.
    set_sequences(QStringLiteral("All photos"), {});
    _order_combo = mode_combo("order_combo", option::PHOTO_ORDERS,
                              QStringLiteral("The order of the photos: by file name (the camera's numbers), or by "
                                             "capture time where the numbers wrapped or folders were merged."));
    // Connected after both lists are filled, so building the panel announces no choice. On a
    // user's change choice_changed goes out first and changed second.
    for (QComboBox* combo : {_sequence_combo, _order_combo})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] {
            emit choice_changed();
            emit changed();
        });
    _sequence_label = field_label(QStringLiteral("Sequence:"));
    grid->addWidget(_sequence_label, 3, 0);
    grid->addWidget(_sequence_combo, 3, 1);
    grid->addWidget(_order_combo, 3, 2);
    // The row starts hidden, as there is nothing to choose before a card has been read.
    offer_sequences(false);
}

// A call to hide the row while one of its lists has the focus is dropped, not postponed: the row
// stays until a later call hides it.
void SourcePanel::offer_sequences(bool offered) {
    // A row the user works in stays: hidden, it would pass the keyboard focus on to the next control.
    if (!offered && (_sequence_combo->hasFocus() || _order_combo->hasFocus())) return;
    for (QWidget* widget : std::initializer_list<QWidget*>{_sequence_label, _sequence_combo, _order_combo})
        widget->setVisible(offered);
}

// Replaces the entries and keeps the chosen number where the new list still has it. The number is
// the item's index as well as its data: 0 for all photos, then 1 and up for the entries.
void SourcePanel::set_sequences(const QString& all, const QStringList& entries, const QString& tooltip) {
    // Clearing and refilling moves the current index several times, and none of those moves is a
    // choice by the user.
    const QSignalBlocker quiet(_sequence_combo);
    // Must be read before clear(), which drops the items and their data.
    const int chosen = sequence();
    _sequence_combo->clear();
    _sequence_combo->addItem(all, 0);
    for (int i = 0; i < entries.size(); ++i) _sequence_combo->addItem(entries[i], i + 1);
    // With sequence 3 chosen and only two entries in the new list, the choice falls back to all
    // photos.
    _sequence_combo->setCurrentIndex(chosen <= entries.size() ? chosen : 0);
    _sequence_combo->setEnabled(!entries.isEmpty());
    // The tooltip belongs to the first item alone. An invalid QVariant leaves that item without
    // one.
    _sequence_combo->setItemData(0, tooltip.isEmpty() ? QVariant() : QVariant(tooltip), Qt::ToolTipRole);
    // The open list is as wide as its longest entry.
    _sequence_combo->view()->setMinimumWidth(_sequence_combo->view()->sizeHintForColumn(0) + 24);
}

// An empty list has no current data, which toInt turns into 0, the number for all photos.
int SourcePanel::sequence() const { return std::max(0, _sequence_combo->currentData().toInt()); }

// Sets the number without sending choice_changed. One beyond the list means all photos: with two
// sequences the list has three items, so 3 becomes 0.
void SourcePanel::set_sequence(int number) {
    const QSignalBlocker quiet(_sequence_combo);
    _sequence_combo->setCurrentIndex(number >= 0 && number < _sequence_combo->count() ? number : 0);
}

std::string SourcePanel::order() const { return data_text(_order_combo).toStdString(); }

// Signals are blocked because an order set from code is not a new choice by the user.
void SourcePanel::set_order(const std::string& order) {
    const QSignalBlocker quiet(_order_combo);
    set_control_value(_order_combo, QString::fromStdString(order));
}

void SourcePanel::restore(const QSettings& settings) {
    _bindings.restore(settings);
    // Without this the restored text would differ from _folder, and merely leaving the field would
    // count as choosing a folder. Sequence and order are not among the bindings, so they are not
    // restored here.
    _folder = folder();
}

void SourcePanel::save(QSettings& settings) const { _bindings.save(settings); }

QString SourcePanel::folder() const { return _dcim_edit->text().trimmed(); }

QString SourcePanel::output() const { return _output_edit->text().trimmed(); }

bool SourcePanel::prefer_raw() const { return _prefer_raw_check->isChecked(); }

// Hiding the box does not untick it: prefer_raw() goes on returning its state.
void SourcePanel::offer_prefer_raw(bool offered) { _prefer_raw_check->setVisible(offered); }

bool SourcePanel::white_balance_per_frame() const { return _white_balance_check->isChecked(); }

void SourcePanel::offer_white_balance(bool offered) { _white_balance_check->setVisible(offered); }

// Takes the path as it is, with no suffix added and no folder put before it, unlike choose_output
// and settle_output.
void SourcePanel::set_output(const QString& path) { _output_edit->setText(path); }

// Depends on the codec as well as the folder, so the same folder can have another default after
// set_codec.
QString SourcePanel::default_output(const QString& folder) const {
    return QString::fromStdString(with_container_suffix(beside_dcim(folder, DEFAULT_OUTPUT_NAME), _codec).string());
}

QString SourcePanel::container_suffix() const {
    return QStringLiteral(".") + QString::fromStdString(container_of(_codec));
}

void SourcePanel::set_codec(const std::string& codec) {
    // Set first, because container_suffix() below reads it.
    _codec = codec;
    const QString suffix = QLatin1Char('.') + QFileInfo(output()).suffix().toLower();
    // Only these two endings are exchanged. Any other suffix the user typed stays, and so does a
    // name without one, whose suffix here is a bare dot.
    const bool video = suffix == QStringLiteral(".mp4") || suffix == QStringLiteral(".mov");
    // The lowered suffix serves for comparing and for its length only, so "Trip.MP4" loses its
    // last four characters and keeps the case of its name.
    if (video && suffix != container_suffix()) _output_edit->setText(output().chopped(suffix.size()) + container_suffix());
}

// The one way a folder is taken over, whether typed, confirmed with Return or picked. The output
// follows the folder while it is empty or still the old folder's default, and a path of the user's
// own stays.
void SourcePanel::choose_folder(const QString& folder) {
    const QString chosen = folder.trimmed();
    _dcim_edit->setText(chosen);
    // Has to be worked out before _folder is overwritten, as it is the old folder's default that
    // the output is compared with.
    const QString previous_default = _folder.isEmpty() ? QString() : default_output(_folder);
    _folder = chosen;
    if (!chosen.isEmpty() && (_output_edit->text().isEmpty() || output() == previous_default))
        _output_edit->setText(default_output(chosen));
    // Runs after _folder is set, so a relative output lands beside the new folder. The signals
    // come last, when folder() and output() both give their final values.
    settle_output();
    emit folder_changed();
    emit changed();
}

void SourcePanel::choose_output(const QString& path) { _output_edit->setText(with_suffix(path, container_suffix())); }

// A relative output goes where the default would go; a name without a suffix takes the container's.
void SourcePanel::settle_output() {
    QString path = output();
    // An empty output stays empty and does not turn into a bare suffix.
    if (path.isEmpty()) return;
    if (QFileInfo(path).suffix().isEmpty()) path += container_suffix();
    // If the default is /photos/timelapse.mp4, "clips/trip.mp4" becomes /photos/clips/trip.mp4,
    // and cleanPath folds any ".." in it. With no folder chosen the path stays relative until
    // choose_folder calls this again.
    if (QDir::isRelativePath(path) && !_folder.isEmpty())
        path = QDir::cleanPath(QFileInfo(default_output(_folder)).absolutePath() + QLatin1Char('/') + path);
    if (path != output()) _output_edit->setText(path);
}

void SourcePanel::pick_folder() {
    const QString chosen =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Select the DCIM folder"), browse_start(folder()));
    // A cancelled dialog returns an empty string, and folder and output then stay as they are.
    if (!chosen.isEmpty()) choose_folder(chosen);
}

void SourcePanel::pick_output() {
    const QString start = _output_edit->text().isEmpty() ? DEFAULT_OUTPUT_NAME : _output_edit->text();
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save timelapse as"), start,
                                                      QStringLiteral("Video (*") + container_suffix() + QLatin1Char(')'));
    if (!path.isEmpty()) choose_output(path);
}

// ---- Video ----

VideoPanel::VideoPanel() : OptionPanel(QStringLiteral("VIDEO")) {
    setObjectName(QStringLiteral("video_group"));
    const VideoSettings defaults;
    auto* grid = card_layout<QGridLayout>(this);
    _fps_spin = spin_box("fps_spin", option::FPS, QStringLiteral("Photos shown per second. More = faster motion."));
    connect(_fps_spin, &QSpinBox::valueChanged, this, &VideoPanel::fps_changed);
    _width_combo = named(new QComboBox, "width_combo");
    // Editable, so widths other than the presets can be typed. That is why the width is passed
    // around as text.
    _width_combo->setEditable(true);
    for (const int width : option::WIDTH_PRESETS) _width_combo->addItem(QString::number(width));
    _width_combo->addItem(QStringLiteral("original"));
    set_width_text(QString::number(option::WIDTH));
    _width_combo->setToolTip(QStringLiteral("Output width in px; height scales automatically."));

    _quality_slider = named(new QSlider(Qt::Horizontal), "quality_slider");
    _quality_slider->setRange(option::QUALITY.minimum, option::QUALITY.maximum);
    _quality_slider->setValue(defaults.quality);
    _quality_slider->setToolTip(QStringLiteral("Encoder quality: higher = better picture, bigger file."));
    auto* quality_label = named(new QLabel(QString::number(defaults.quality)), "quality_label");
    // As wide as the largest value, so the slider beside it does not change length when the number
    // gains a digit.
    quality_label->setFixedWidth(quality_label->fontMetrics().horizontalAdvance(QString::number(option::QUALITY.maximum)));
    connect(_quality_slider, &QSlider::valueChanged, quality_label,
            [quality_label](int value) { quality_label->setText(QString::number(value)); });
    auto* quality_cell = new QHBoxLayout;
    quality_cell->addWidget(_quality_slider);
    quality_cell->addWidget(quality_label);
    _codec_combo = mode_combo("codec_combo", option::CODECS, {});
    _ten_bit_check = named(new QCheckBox(QStringLiteral("10-bit")), "ten_bit_check");
    _ten_bit_check->setToolTip(QStringLiteral("10 bits per sample for grading: H.265 Main 10. ProRes is always "
                                              "10-bit, H.264 always 8-bit."));
    _bindings.bind(QStringLiteral("fps"), _fps_spin, &VideoSettings::fps);
    // The width is kept as its text, outside the record.
    _bindings.add(
        {.key = QStringLiteral("width"), .control = _width_combo, .fallback = QString::number(option::WIDTH)});
    _bindings.bind(QStringLiteral("quality"), _quality_slider, &VideoSettings::quality);
    _bindings.bind(QStringLiteral("codec"), _codec_combo, &VideoSettings::codec);
    // After the codec: only H.265 takes the box's choice.
    _bindings.add({.key = QStringLiteral("ten_bit"),
                   .control = _ten_bit_check,
                   .get = [](const VideoSettings& v) { return QVariant(v.bit_depth > 8); },
                   .put = [](VideoSettings& v, const QVariant& ten_bit) {
                       // Under a codec other than H.265 a ticked box counts for nothing and the
                       // first depth is taken. The record's codec must already be filled in when
                       // this runs.
                       v.bit_depth = option::BIT_DEPTHS[ten_bit.toBool() && v.codec == "h265" ? 1 : 0];
                   }});
    connect(_codec_combo, &QComboBox::currentIndexChanged, this, &VideoPanel::offer_ten_bit);
    _bindings.when_changed(this, [this] { emit changed(); });

    grid->addWidget(field_label(QStringLiteral("FPS:")), 0, 0);
    grid->addWidget(_fps_spin, 0, 1, Qt::AlignLeft);
    grid->addWidget(field_label(QStringLiteral("Width:"), SECOND_LABEL_WIDTH), 0, 2);
    grid->addWidget(_width_combo, 0, 3);
    grid->addWidget(field_label(QStringLiteral("Quality:")), 1, 0);
    grid->addLayout(quality_cell, 1, 1);
    grid->addWidget(field_label(QStringLiteral("Codec:"), SECOND_LABEL_WIDTH), 1, 2);
    auto* codec_cell = new QHBoxLayout;
    codec_cell->addWidget(_codec_combo, 1);
    codec_cell->addWidget(_ten_bit_check);
    grid->addLayout(codec_cell, 1, 3);
    two_columns(grid);
    // Brings the box in line with the codec the list starts at, since no change of codec has been
    // signalled yet.
    offer_ten_bit();
}

// Greys the box out without unticking it, so the user's tick is still there on going back to
// H.265.
void VideoPanel::offer_ten_bit() { _ten_bit_check->setEnabled(settings().codec == "h265"); }

void VideoPanel::restore(const QSettings& settings) { _bindings.restore(settings); }

void VideoPanel::save(QSettings& settings) const { _bindings.save(settings); }

VideoSettings VideoPanel::settings() const { return _bindings.record(); }

void VideoPanel::set_settings(const VideoSettings& video) { _bindings.set(video); }

// The text exactly as it stands in the box, a preset, "original" or whatever was typed. It is not
// checked here, so the caller has to.
QString VideoPanel::width_text() const { return _width_combo->currentText(); }

void VideoPanel::set_width_text(const QString& text) { set_control_value(_width_combo, text); }

// ---- Frame selection ----

SelectionPanel::SelectionPanel() : OptionPanel(QStringLiteral("FRAME SELECTION")) {
    setObjectName(QStringLiteral("selection_group"));
    auto* grid = card_layout<QGridLayout>(this);
    _start_spin = spin_box("start_spin", option::FIRST_FRAME, QStringLiteral("First frame to include (1-based)."));
    _end_spin = spin_box("end_spin", option::LAST_FRAME, QStringLiteral("Last frame to include (0 = last)."));
    // A QSpinBox shows its special text at the minimum of its range. The option's minimum
    // therefore has to be 0 for "last" to stand for 0, and the same goes for "all" in the limit
    // box.
    _end_spin->setSpecialValueText(QStringLiteral("last"));
    _step_spin = spin_box("step_spin", option::FRAME_STEP,
                          QStringLiteral("Use every Nth frame \u2014 2 halves the frame count and doubles the speed."));
    _limit_spin = spin_box("limit_spin", option::FRAME_LIMIT,
                           QStringLiteral("Cap the number of frames (0 = all). Great for a quick test."));
    _limit_spin->setSpecialValueText(QStringLiteral("all"));
    const std::pair<const char*, QSpinBox*> cells[] = {
        {"Start:", _start_spin}, {"End:", _end_spin}, {"Step:", _step_spin}, {"Limit:", _limit_spin}};
    // Fills a grid of two by two. Limit, with i = 3, goes to row 1, its label in column 2 and its
    // box in column 3.
    for (int i = 0; i < 4; ++i) {
        const QString text = QString::fromUtf8(cells[i].first);
        grid->addWidget(field_label(text, i % 2 == 0 ? LABEL_WIDTH : SECOND_LABEL_WIDTH), i / 2, (i % 2) * 2);
        grid->addWidget(cells[i].second, i / 2, (i % 2) * 2 + 1, Qt::AlignLeft);
    }
    // Only the step is kept: the range and the limit begin afresh at every launch.
    _bindings.bind({}, _start_spin, &FrameRange::start);
    _bindings.bind({}, _end_spin, &FrameRange::end);
    _bindings.bind(QStringLiteral("step"), _step_spin, &FrameRange::step);
    _bindings.bind({}, _limit_spin, &FrameRange::limit);
    _bindings.when_changed(this, [this] { emit changed(); });
    two_columns(grid);
    _selection_label = named(muted_label(QStringLiteral("No images.")), "selection_label");
    _selection_label->setWordWrap(true);
    // Two lines are kept for the summary, so the cards below stay put when it wraps.
    _selection_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Measured in the label's own font, so the reserved height follows the font size.
    _selection_label->setMinimumHeight(2 * _selection_label->fontMetrics().lineSpacing());
    grid->addWidget(_selection_label, 2, 0, 1, 4);
}

void SelectionPanel::restore(const QSettings& settings) { _bindings.restore(settings); }

void SelectionPanel::save(QSettings& settings) const { _bindings.save(settings); }

// An end or limit of 0 is passed on as 0, not turned into a frame number or a count.
FrameRange SelectionPanel::range() const { return _bindings.record(); }

void SelectionPanel::set_range(const FrameRange& range) { _bindings.set(range); }

void SelectionPanel::set_summary(const QString& text) { _selection_label->setText(text); }

// ---- Enhancement ----

EnhancementPanel::EnhancementPanel() : OptionPanel(QStringLiteral("ENHANCEMENT")) {
    setObjectName(QStringLiteral("enhancement_group"));
    auto* stack = card_layout<QVBoxLayout>(this);
    // The rows come first because the bindings below need the controls they create.
    build_deflicker_row(stack);
    build_stabilize_rows(stack);
    build_blend_rows(stack);
    using E = EffectSettings;
    _bindings.bind(QStringLiteral("deflicker"), _deflicker_check, &E::deflicker);
    _bindings.bind(QStringLiteral("deflicker_window"), _deflicker_window_spin, &E::deflicker_window);
    _bindings.bind(QStringLiteral("deflicker_passes"), _deflicker_passes_spin, &E::deflicker_passes);
    _bindings.bind(QStringLiteral("deflicker_exposure"), _deflicker_exposure_check, &E::deflicker_exposure);
    _bindings.bind(QStringLiteral("stabilize"), _stabilize_check, &E::stabilize);
    _bindings.bind(QStringLiteral("stabilize_mode"), _stabilize_mode_combo, &E::stabilize_mode);
    _bindings.bind(QStringLiteral("stabilize_window"), _stabilize_window_spin, &E::stabilize_window);
    _bindings.bind(QStringLiteral("stabilize_max_shift"), _stabilize_shift_spin, &E::stabilize_max_shift);
    _bindings.bind(QStringLiteral("blend"), _blend_check, &E::blend);
    // The mode before the frames: motion blur raises the frames' minimum.
    _bindings.bind(QStringLiteral("blend_mode"), _blend_mode_combo, &E::blend_mode);
    _bindings.bind(QStringLiteral("blend_frames"), _blend_frames_spin, &E::blend_frames);
    _bindings.when_changed(this, [this] { emit changed(); });
    // No toggle has been signalled yet, so the three syncs set the enabled states that fit the
    // defaults.
    sync_deflicker();
    sync_stabilize();
    sync_blend();
}

void EnhancementPanel::build_deflicker_row(QVBoxLayout* stack) {
    _deflicker_check = named(new QCheckBox(QStringLiteral("Deflicker (smooth exposure jumps)")), "deflicker_check");
    _deflicker_check->setToolTip(QStringLiteral("Evens out frame-to-frame brightness flicker caused by auto-exposure, "
                                                "while keeping slow light changes like sunsets."));
    _deflicker_window_spin = spin_box("deflicker_window_spin", option::DEFLICKER_WINDOW,
                                      QStringLiteral("Frames averaged for the brightness baseline. Larger = stronger "
                                                     "smoothing."));
    _deflicker_passes_spin = spin_box("deflicker_passes_spin", option::DEFLICKER_PASSES,
                                      QStringLiteral("How many times the brightness curve is smoothed with this "
                                                     "window. More passes = gentler, steadier exposure."));
    _deflicker_exposure_check = named(new QCheckBox(QStringLiteral("Exposure steps")), "deflicker_exposure_check");
    _deflicker_exposure_check->setToolTip(QStringLiteral(
        "For a day-to-night sequence whose exposure you raised by hand in steps (shutter, aperture or ISO): reads "
        "each photo's exposure from its EXIF and evens out the steps, so the video darkens gradually instead of "
        "swelling at every step. Without exposure in EXIF, steps are looked for in the brightness."));
    stack->addWidget(_deflicker_check);
    // The leading 24 indents the row under its check box, to show that these controls belong to
    // it.
    stack->addLayout(row({24, new QLabel(QStringLiteral("Window:")), _deflicker_window_spin,
                          new QLabel(QStringLiteral("frames")), 12, new QLabel(QStringLiteral("Passes:")),
                          _deflicker_passes_spin, 12, _deflicker_exposure_check}));
    // The boxes below have an effect only with deflicker on, so they are enabled and disabled with
    // it.
    connect(_deflicker_check, &QCheckBox::toggled, this, &EnhancementPanel::sync_deflicker);
}

void EnhancementPanel::build_stabilize_rows(QVBoxLayout* stack) {
    _stabilize_check = named(new QCheckBox(QStringLiteral("Stabilize (remove camera shake)")), "stabilize_check");
    _stabilize_check->setToolTip(QStringLiteral(
        "Measures how the picture shifts between frames (wind sway, mount drift, bumps) and moves each frame back "
        "into place. All frames get the same slight crop so no black borders appear."));
    _stabilize_mode_combo = mode_combo(
        "stabilize_mode_combo", option::STABILIZE_MODES,
        QStringLiteral("Lock pins the picture to one place \u2014 right for a mounted camera.\n"
                       "Smooth keeps slow, intentional motion and only removes jitter.\n"
                       "Anchor aligns every frame to regions you mark as never changing (a neighbour's window, a "
                       "chimney \u2026) \u2014 best when the scene itself changes over time, like a construction "
                       "site."));
    stack->addLayout(row({_stabilize_check, 12, _stabilize_mode_combo}));

    _stabilize_window_spin = spin_box("stabilize_window_spin", option::STABILIZE_WINDOW,
                                      QStringLiteral("Smooth mode: frames averaged for the camera path. Larger = "
                                                     "steadier but follows intentional motion more slowly."));
    _stabilize_shift_spin = spin_box("stabilize_shift_spin", option::STABILIZE_MAX_SHIFT,
                                     QStringLiteral("Largest correction per axis, in percent of the frame size. Also "
                                                    "caps how much the video is cropped to hide the shifting."));
    _stabilize_shift_spin->setSuffix(QStringLiteral(" %"));
    stack->addLayout(row({24, new QLabel(QStringLiteral("Window:")), _stabilize_window_spin,
                          new QLabel(QStringLiteral("frames")), 12, new QLabel(QStringLiteral("Max shift:")),
                          _stabilize_shift_spin}));

    _anchor_edit_btn = named(new QPushButton(QStringLiteral("Draw regions")), "anchor_edit_btn");
    _anchor_edit_btn->setCheckable(true);
    _anchor_edit_btn->setToolTip(QStringLiteral(
        "Drag rectangles on the preview over parts of the scene that never change \u2014 a neighbour's window, a "
        "chimney, a distant roof. 1\u20133 regions outside the construction area work best; right-click a "
        "rectangle to remove it."));
    _anchor_clear_btn = named(new QPushButton(QStringLiteral("Clear")), "anchor_clear_btn");
    _anchor_clear_btn->setToolTip(QStringLiteral("Remove all anchor regions."));
    _anchor_label = named(muted_label(QStringLiteral("none yet \u2014 draw on the preview")), "anchor_label");
    stack->addLayout(
        row({24, new QLabel(QStringLiteral("Anchors:")), _anchor_edit_btn, _anchor_clear_btn, _anchor_label}));

    connect(_stabilize_check, &QCheckBox::toggled, this, &EnhancementPanel::sync_stabilize);
    // The mode alone decides between the window box and the anchor buttons, so a change of mode
    // has to sync as well as the check box.
    connect(_stabilize_mode_combo, &QComboBox::currentIndexChanged, this, &EnhancementPanel::sync_stabilize);
    // Listens to toggled rather than clicked, so that the text and the signal also follow when
    // stop_anchor_edit or sync_stabilize unchecks the button from code.
    connect(_anchor_edit_btn, &QPushButton::toggled, this, [this](bool on) {
        _anchor_edit_btn->setText(on ? QStringLiteral("Done drawing") : QStringLiteral("Draw regions"));
        emit anchor_edit_toggled(on);
    });
    // The regions are emptied and the Clear button disabled before the signals go out, so
    // listeners find the new state. Drawing mode, if it is on, stays on.
    connect(_anchor_clear_btn, &QPushButton::clicked, this, [this] {
        _anchors.clear();
        sync_stabilize();
        emit anchors_cleared();
        emit changed();
    });
}

void EnhancementPanel::build_blend_rows(QVBoxLayout* stack) {
    _blend_check = named(new QCheckBox(QStringLiteral("Cinematic blend (fade between frames)")), "blend_check");
    _blend_check->setToolTip(
        QStringLiteral("Blends neighbouring photos into each other so motion looks silky instead of steppy.\n"
                       "Crossfade inserts dissolving in-between frames (and raises the fps so the speed stays the "
                       "same).\nMotion blur averages each frame with the previous ones for a long-exposure trail."));
    _blend_mode_combo = mode_combo(
        "blend_mode_combo", option::BLEND_MODES,
        QStringLiteral("Crossfade keeps every photo sharp and dissolves between them \u2014 best for smooth, "
                       "cinematic playback.\nMotion blur softens movement like a long exposure \u2014 clouds, "
                       "traffic and water get flowing trails."));
    stack->addLayout(row({_blend_check, 12, _blend_mode_combo}));

    _blend_frames_spin = spin_box(
        "blend_frames_spin", option::BLEND_FRAMES,
        QStringLiteral("Crossfade: in-between frames inserted per photo pair \u2014 more = smoother fade (output fps "
                       "rises to match, so the speed is unchanged).\nMotion blur: how many frames are averaged "
                       "\u2014 more = longer trail."));
    _blend_fps_label = named(muted_label(), "blend_fps_label");
    stack->addLayout(
        row({24, new QLabel(QStringLiteral("Blend frames:")), _blend_frames_spin, 8, _blend_fps_label}));

    connect(_blend_check, &QCheckBox::toggled, this, &EnhancementPanel::sync_blend);
    connect(_blend_mode_combo, &QComboBox::currentIndexChanged, this, &EnhancementPanel::sync_blend);
    // The output rate in the label depends on this number too, not only on the check box and the
    // mode.
    connect(_blend_frames_spin, &QSpinBox::valueChanged, this, &EnhancementPanel::sync_blend);
}

void EnhancementPanel::restore(const QSettings& settings) {
    _bindings.restore(settings);
    // The anchors have no control to bind to, so they are read separately. set_anchors emits
    // changed, so restoring this panel announces a change even when no region was stored.
    set_anchors(parse_anchors(anchors_text(settings.value("stabilize_anchors", ""))));
    // Sets the blend row's states and label whether or not restoring its controls sent any signal.
    sync_blend();
}

void EnhancementPanel::save(QSettings& settings) const {
    _bindings.save(settings);
    // Saved in every mode, so drawn regions survive a session with stabilizing off or in another
    // mode.
    settings.setValue("stabilize_anchors", format_anchors(_anchors));
}

EffectSettings EnhancementPanel::settings() const {
    EffectSettings effects = _bindings.record();
    // Absent means not anchoring. An empty list means anchor mode with no region drawn yet, and
    // readers have to tell the two apart.
    effects.stabilize_anchors = anchoring() ? std::optional(_anchors) : std::nullopt;
    return effects;
}

void EnhancementPanel::set_settings(const EffectSettings& e) {
    _bindings.set(e);
    // Settings without anchors leave the drawn regions alone, so applying them does not lose the
    // user's work.
    if (e.stabilize_anchors) set_anchors(*e.stabilize_anchors);
    sync_stabilize();
    sync_blend();
}

// True only with stabilizing on and the mode at anchor. Both the record and the state of the
// anchor buttons go by this.
bool EnhancementPanel::anchoring() const {
    return _stabilize_check->isChecked() && data_text(_stabilize_mode_combo) == QStringLiteral("anchor");
}

// Emits changed on every call, even for the same regions, so calling it from a slot of changed
// would go round in a circle.
void EnhancementPanel::set_anchors(const std::vector<AnchorRegion>& regions) {
    _anchors = regions;
    sync_stabilize();
    emit changed();
}

void EnhancementPanel::set_anchor_text(const QString& text) { _anchor_label->setText(text); }

// Does its work through the button's toggled handler, which resets the text and tells the
// listeners. If drawing is already off, nothing is sent.
void EnhancementPanel::stop_anchor_edit() { _anchor_edit_btn->setChecked(false); }

// The rate is set in the Video card; this copy serves the output rate shown beside the blend
// frames.
void EnhancementPanel::set_fps(int fps) {
    _fps = fps;
    sync_blend();
}

void EnhancementPanel::sync_deflicker() {
    const bool on = _deflicker_check->isChecked();
    _deflicker_window_spin->setEnabled(on);
    _deflicker_passes_spin->setEnabled(on);
    _deflicker_exposure_check->setEnabled(on);
}

void EnhancementPanel::sync_stabilize() {
    const bool on = _stabilize_check->isChecked();
    _stabilize_mode_combo->setEnabled(on);
    _stabilize_shift_spin->setEnabled(on);
    // Only the smooth mode averages over a window, so the box is disabled in the other modes even
    // while stabilizing is on.
    _stabilize_window_spin->setEnabled(on && data_text(_stabilize_mode_combo) == QStringLiteral("smooth"));
    const bool anchor_mode = anchoring();
    _anchor_edit_btn->setEnabled(anchor_mode);
    _anchor_clear_btn->setEnabled(anchor_mode && !_anchors.empty());
    // Drawing ends as soon as anchor mode is left. Otherwise the button would be disabled while
    // still checked, and the user could not end the drawing with it.
    if (!anchor_mode && _anchor_edit_btn->isChecked()) _anchor_edit_btn->setChecked(false);
}

// Sets the enabled states, the lowest number of frames and the label. Switching back to crossfade
// lowers the minimum again, but a value that motion blur had raised stays raised.
void EnhancementPanel::sync_blend() {
    const bool on = _blend_check->isChecked();
    const QString mode = data_text(_blend_mode_combo);
    _blend_mode_combo->setEnabled(on);
    _blend_frames_spin->setEnabled(on);
    // Raising the minimum above the value raises the value, which syncs once more.
    _blend_frames_spin->setMinimum(mode == QStringLiteral("motionblur") ? option::MOTION_BLUR_MIN_FRAMES
                                                                        : option::BLEND_FRAMES.minimum);
    // Each photo is followed by its in-between frames, so the rate grows by their number plus one:
    // 30 fps with 2 blend frames gives 30 * 3 = 90.
    if (on && mode == QStringLiteral("crossfade"))
        _blend_fps_label->setText(QStringLiteral("\u2192 output %1 fps").arg(_fps * (_blend_frames_spin->value() + 1)));
    else
        _blend_fps_label->clear();
}

// ---- Dark frames ----

DarknessPanel::DarknessPanel() : OptionPanel(QStringLiteral("SKIP DARK FRAMES \u00B7 NIGHTS BY BRIGHTNESS")) {
    setObjectName(QStringLiteral("darkness_group"));
    // The group box's own tick is the switch for the filter, which is why the panel itself is
    // bound as the control for skip_dark.
    setCheckable(true);
    // A group box made checkable starts out checked, so it has to be unticked for the filter to
    // begin switched off.
    setChecked(false);
    setToolTip(QStringLiteral(
        "Skips photos that are too dark to see anything (e.g. taken at night), based on their average brightness. "
        "Works without GPS or EXIF timestamps."));
    auto* layout = card_layout<QHBoxLayout>(this);
    _dark_slider = named(new QSlider(Qt::Horizontal), "dark_slider");
    _dark_slider->setRange(option::DARK_THRESHOLD.minimum, option::DARK_THRESHOLD.maximum);
    _dark_slider->setValue(option::DARK_THRESHOLD.fallback);
    _dark_slider->setToolTip(QStringLiteral(
        "Average brightness (0 = black, 255 = white) below which a frame is skipped. 30 catches typical nights; "
        "raise it to also drop dusk/dawn. Use Analyze\u2026 to see the brightness distribution."));
    _dark_label = named(new QLabel(QString::number(_dark_slider->value())), "dark_label");
    // A fixed width keeps the slider from changing length as the number goes from one digit to
    // three.
    _dark_label->setFixedWidth(26);
    _dark_analyze_btn = named(new QPushButton(QStringLiteral("Analyze\u2026")), "dark_analyze_btn");
    _dark_analyze_btn->setToolTip(QStringLiteral("Measure the selected frames' brightness and show how many would "
                                                 "be kept/skipped at this threshold, without building."));
    connect(_dark_analyze_btn, &QPushButton::clicked, this, &DarknessPanel::analyze_requested);
    layout->addWidget(field_label(QStringLiteral("Threshold:")));
    layout->addWidget(_dark_slider, 1);
    layout->addWidget(_dark_label);
    layout->addSpacing(8);
    layout->addWidget(_dark_analyze_btn);

    // Each slider step starts the wait anew, so changed goes out once, 150 ms after the last step.
    // A drag with steps 50 ms apart sends nothing until it rests, which spares the listeners a new
    // filtering at every step.
    _refilter = new QTimer(this);
    _refilter->setSingleShot(true);
    _refilter->setInterval(150);
    connect(_refilter, &QTimer::timeout, this, &OptionPanel::changed);
    connect(_dark_slider, &QSlider::valueChanged, this, [this](int value) {
        // The number follows the slider at once; only the changed signal waits.
        _dark_label->setText(QString::number(value));
        _refilter->start();
    });
    _bindings.bind(QStringLiteral("skip_dark"), this, &DarkFilter::skip);
    // The slider tells through the timer.
    _bindings.bind(QStringLiteral("dark_threshold"), _dark_slider, &DarkFilter::threshold, false);
    _bindings.when_changed(this, [this] { emit changed(); });
}

void DarknessPanel::restore(const QSettings& settings) { _bindings.restore(settings); }

void DarknessPanel::save(QSettings& settings) const { _bindings.save(settings); }

// Empty while the group is unticked, so a caller cannot mistake a switched-off filter for a
// threshold.
std::optional<int> DarknessPanel::threshold() const {
    const DarkFilter filter = _bindings.record();
    return filter.skip ? std::optional(filter.threshold) : std::nullopt;
}

// The slider's value whether or not the filter is on, for uses that need a number even with
// skipping off.
int DarknessPanel::slider_threshold() const { return _bindings.record().threshold; }

void DarknessPanel::set_threshold(std::optional<int> threshold) {
    if (threshold)
        _bindings.set({.skip = true, .threshold = *threshold});
    else
        setChecked(false);
}

// The button stays disabled while a measurement runs, so no second one can be requested with it.
void DarknessPanel::set_analyzing(bool analyzing) { _dark_analyze_btn->setEnabled(!analyzing); }

// ---- Cache ----

CachePanel::CachePanel() : OptionPanel(QStringLiteral("CACHE")) {
    setObjectName(QStringLiteral("cache_group"));
    auto* layout = card_layout<QHBoxLayout>(this);
    _cache_check = named(new QCheckBox(QStringLiteral("Reuse reduced-image cache")), "cache_check");
    _cache_check->setChecked(true);
    _cache_check->setToolTip(QStringLiteral("Saves downscaled frames in a .timelapse_cache folder and reuses them on "
                                            "the next run, so re-builds are much faster."));
    _bindings.bind(QStringLiteral("use_cache"), _cache_check, &CacheChoice::reuse);
    _bindings.when_changed(this, [this] { emit changed(); });
    auto* clear_caches_btn = named(new QPushButton(QStringLiteral("Clear caches\u2026")), "clear_caches_btn");
    clear_caches_btn->setToolTip(QStringLiteral("Delete the reduced-frame cache and the preview thumbnails."));
    // The button only passes the request on, and nothing is deleted in this panel.
    connect(clear_caches_btn, &QPushButton::clicked, this, &CachePanel::clear_requested);
    layout->addWidget(_cache_check);
    layout->addStretch();
    layout->addWidget(clear_caches_btn);
}

void CachePanel::restore(const QSettings& settings) { _bindings.restore(settings); }

void CachePanel::save(QSettings& settings) const { _bindings.save(settings); }

bool CachePanel::reuse() const { return _bindings.record().reuse; }

void CachePanel::set_reuse(bool reuse) { _bindings.set({.reuse = reuse}); }

}  // namespace timelapse::gui
