// SPDX-License-Identifier: GPL-3.0-or-later
#include "bindings.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>

namespace timelapse::gui {

namespace {

// Gives the different kinds of widget in a panel one way to be read, set and watched through a
// QVariant. Each function finds the kind by a chain of qobject_casts, so a new kind needs a branch
// in control_value, set_control_value and when_control_changes, and a place here if it holds a
// number. An unlisted widget reads as an invalid QVariant, and setting or watching it does
// nothing.
bool holds_number(const QWidget* control) {
    return qobject_cast<const QSpinBox*>(control) || qobject_cast<const QAbstractSlider*>(control);
}

}  // namespace

QVariant control_value(const QWidget* control) {
    if (const auto* spin = qobject_cast<const QSpinBox*>(control)) return spin->value();
    if (const auto* slider = qobject_cast<const QAbstractSlider*>(control)) return slider->value();
    if (const auto* button = qobject_cast<const QAbstractButton*>(control)) return button->isChecked();
    if (const auto* group = qobject_cast<const QGroupBox*>(control)) return group->isChecked();
    // A fixed list gives its item's data, not the visible label, so labels can be reworded without
    // losing kept values.
    if (const auto* combo = qobject_cast<const QComboBox*>(control))
        return combo->isEditable() ? combo->currentText() : combo->currentData().toString();
    if (const auto* edit = qobject_cast<const QLineEdit*>(control)) return edit->text();
    return {};
}

void set_control_value(QWidget* control, const QVariant& value) {
    // A fractional value is cut to its whole part, as the control shows it.
    if (auto* spin = qobject_cast<QSpinBox*>(control)) {
        // The cast cuts towards zero, 2.9 to 2 and -2.9 to -2; the spin box then holds the number
        // within its own range.
        spin->setValue(static_cast<int>(value.toDouble()));
    } else if (auto* slider = qobject_cast<QAbstractSlider*>(control)) {
        slider->setValue(static_cast<int>(value.toDouble()));
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setChecked(value.toBool());
    } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
        group->setChecked(value.toBool());
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
        // An editable list's current row follows its text, so the pop-up highlights the value that is set.
        const int index = combo->isEditable() ? combo->findText(value.toString()) : combo->findData(value.toString());
        if (index >= 0)
            combo->setCurrentIndex(index);
        else if (combo->isEditable())
            combo->setCurrentText(value.toString());
    } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        edit->setText(value.toString());
    }
}

// The connections end with `context`. Setting a control from code counts as a change too, because
// set_control_value blocks no signals.
void when_control_changes(QWidget* control, QObject* context, const std::function<void()>& changed) {
    // Takes no arguments, so it fits every signal below, and holds its own copy of `changed`,
    // which may be gone by the time a signal fires.
    const auto tell = [changed] { changed(); };
    if (auto* spin = qobject_cast<QSpinBox*>(control))
        QObject::connect(spin, &QSpinBox::valueChanged, context, tell);
    else if (auto* slider = qobject_cast<QAbstractSlider*>(control))
        QObject::connect(slider, &QAbstractSlider::valueChanged, context, tell);
    else if (auto* button = qobject_cast<QAbstractButton*>(control))
        QObject::connect(button, &QAbstractButton::toggled, context, tell);
    else if (auto* group = qobject_cast<QGroupBox*>(control))
        QObject::connect(group, &QGroupBox::toggled, context, tell);
    else if (auto* combo = qobject_cast<QComboBox*>(control); combo && combo->isEditable())
        QObject::connect(combo, &QComboBox::currentTextChanged, context, tell);
    else if (combo)
        QObject::connect(combo, &QComboBox::currentIndexChanged, context, tell);
    else if (auto* edit = qobject_cast<QLineEdit*>(control))
        QObject::connect(edit, &QLineEdit::textChanged, context, tell);
}

QVariant stored_value(const QSettings& settings, const QString& key, const QWidget* control, const QVariant& fallback) {
    if (!holds_number(control)) return settings.value(key, fallback);
    bool ok = false;
    // toInt fails for a missing key just as for text like "abc", so one flag covers both cases.
    const int value = settings.value(key).toInt(&ok);
    return ok ? QVariant(value) : fallback;
}

}  // namespace timelapse::gui
