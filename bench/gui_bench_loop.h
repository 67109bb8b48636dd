// SPDX-License-Identifier: GPL-3.0-or-later
// The event loop and paint watching shared by the desktop's whole-run benchmarks.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <stdexcept>
#include <string>

// Runs the event loop until `done` or the timeout; sleeps between events like the application's own loop.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 600000) {
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Notes paint events of one widget and its children.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* root) : _root(root) { qApp->installEventFilter(this); }
    ~PaintWatch() override { qApp->removeEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && (widget == _root || _root->isAncestorOf(widget))) painted = true;
        }
        return false;
    }

private:
    QWidget* _root;
};

// A control of the window by its object name, or its one child of a type.
template <class Widget>
Widget* control(const QObject& window, const char* name = nullptr) {
    auto* found = name ? window.findChild<Widget*>(QString::fromLatin1(name)) : window.findChild<Widget*>();
    if (!found) throw std::runtime_error(std::string("no control ") + (name ? name : "of that type"));
    return found;
}
