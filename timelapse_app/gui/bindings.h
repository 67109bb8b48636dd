// SPDX-License-Identifier: GPL-3.0-or-later
// Controls bound to the fields of a panel's record and to settings keys, one row per control. A panel's restore,
// save, record, setter and change signal all come from its rows.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QObject;
class QWidget;

namespace timelapse::gui {

// A control's value as the settings store keeps it: a spin box's or slider's number, a check box's or checkable
// group's state, a list's current item's data or an editable list's text, a field's text.
QVariant control_value(const QWidget* control);
// Sets the control to the value; a list keeps its item when no item carries the value.
void set_control_value(QWidget* control, const QVariant& value);
// Calls `changed` after each change of the control's value.
void when_control_changes(QWidget* control, QObject* context, const std::function<void()>& changed);
// The value kept under `key`, or `fallback` when there is none or, for a number, when it is not a whole number.
QVariant stored_value(const QSettings& settings, const QString& key, const QWidget* control, const QVariant& fallback);

// A record field's value as a control takes it, and back.
inline QVariant field_value(int value) { return value; }
inline QVariant field_value(long long value) { return value; }
inline QVariant field_value(bool value) { return value; }
inline QVariant field_value(double value) { return value; }
inline QVariant field_value(const std::string& value) { return QString::fromStdString(value); }
inline void put_field(int& field, const QVariant& value) { field = value.toInt(); }
inline void put_field(long long& field, const QVariant& value) { field = value.toLongLong(); }
inline void put_field(bool& field, const QVariant& value) { field = value.toBool(); }
inline void put_field(double& field, const QVariant& value) { field = value.toDouble(); }
inline void put_field(std::string& field, const QVariant& value) { field = value.toString().toStdString(); }

template <class Record>
struct Binding {
    QString key;  // empty for a control that is not remembered
    QWidget* control = nullptr;
    // The field of the record the control shows; both absent for a control outside the record.
    std::function<QVariant(const Record&)> get;
    std::function<void(Record&, const QVariant&)> put;
    QVariant fallback;  // the value of a control outside the record when nothing is kept
    bool tells = true;  // whether a change of the control is a change of the panel
};

template <class Record>
class Bindings {
public:
    // A control showing the record's `field`, kept under `key` (none when empty).
    template <class Field>
    void bind(const QString& key, QWidget* control, Field Record::*field, bool tells = true) {
        _rows.push_back({.key = key,
                         .control = control,
                         .get = [field](const Record& r) { return field_value(r.*field); },
                         .put = [field](Record& r, const QVariant& value) { put_field(r.*field, value); },
                         .tells = tells});
    }
    void add(Binding<Record> row) { _rows.push_back(std::move(row)); }

    // Each remembered control to its kept value, else to its default (the default record's field).
    void restore(const QSettings& settings) const {
        for (const auto& row : _rows) {
            if (row.key.isEmpty()) continue;
            const QVariant fallback = row.get ? row.get(Record{}) : row.fallback;
            set_control_value(row.control, stored_value(settings, row.key, row.control, fallback));
        }
    }
    void save(QSettings& settings) const {
        for (const auto& row : _rows)
            if (!row.key.isEmpty()) settings.setValue(row.key, control_value(row.control));
    }
    Record record() const {
        Record record{};
        for (const auto& row : _rows)
            if (row.put) row.put(record, control_value(row.control));
        return record;
    }
    void set(const Record& record) const {
        for (const auto& row : _rows)
            if (row.get) set_control_value(row.control, row.get(record));
    }
    // Calls `changed` after a change of any control that tells.
    void when_changed(QObject* context, const std::function<void()>& changed) const {
        for (const auto& row : _rows)
            if (row.tells) when_control_changes(row.control, context, changed);
    }

private:
    std::vector<Binding<Record>> _rows;
};

}  // namespace timelapse::gui
