#pragma once
// Helpers for the tests of the windows: waiting with the event loop running, and scripts that
// act on the modal dialogs and message boxes a blocking call opens.

#include "settings/dialogs/DialogUnits.h"
#include "tests/TestKit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace guikit {

using namespace std::chrono_literals;

// Processes events until cond holds or the timeout passes; returns cond's last value.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s);

// The control with this id inside window, as a T (null when missing or of another kind).
template <class T>
T* Control(const QWidget& window, int id)
{
    return qobject_cast<T*>(FindControl(&window, id));
}

// A left click at pos (widget coordinates; its centre by default) delivered through the window,
// as the window system would: to whatever child lies there, moving the focus as a user's does.
void MouseClick(QWidget& widget, std::optional<QPoint> pos = std::nullopt);

// Clicks the button with this id inside window (with the mouse while it is shown).
void Click(const QWidget& window, int id);

// Steps run, in order, against the modal windows (and popup menus) that appear while a blocking
// call runs. Each step waits for the active one to be a T, then acts on it; an action may itself
// open the next window.
class ModalScript {
public:
    template <class T>
    ModalScript& Then(std::function<void(T&)> action)
    {
        m_steps.push_back({T::staticMetaObject.className(), [action](QWidget* active) {
                               if (auto* target = qobject_cast<T*>(active)) {
                                   action(*target);
                               }
                           }});
        return *this;
    }

    // Runs open (which blocks in a modal loop) while the steps run. False, with Failure() saying
    // why, when a step did not find its window in time or open returned before every step ran.
    // After a timeout every modal window is closed, so open returns.
    bool Run(const std::function<void()>& open, std::chrono::milliseconds timeout = 10s);
    const std::string& Failure() const { return m_failure; }

private:
    struct Step {
        const char* expected;
        std::function<void(QWidget*)> act;
    };
    std::vector<Step> m_steps;
    std::string m_failure;
};

// Runs dialog.DoModal() and, once the dialog is shown, act on it (act must close it). False,
// with the reason on standard error, when it did not open in time or closed before act ran.
template <class Dialog>
bool OpenModal(Dialog& dialog, const std::type_identity_t<std::function<void(Dialog&)>>& act)
{
    ModalScript script;
    script.Then<Dialog>(act);
    const bool ran = script.Run([&dialog] { dialog.DoModal(); });
    if (!ran) {
        std::fprintf(stderr, "%s\n", script.Failure().c_str());
    }
    return ran;
}

// A message box as the user saw it.
struct SeenBox {
    QString text;
    QString caption;
    bool plain = false;  // no icon, an OK button only
};

// Runs dialog.DoModal() and acts on the dialog with act, which presses OK; then expects a message
// box, records it and closes it, and expects the dialog still open and cancels it. The box, or
// nullopt (with the reason on standard error) when a window did not come.
template <class Dialog>
std::optional<SeenBox> BoxAfterOk(Dialog& dialog, const std::type_identity_t<std::function<void(Dialog&)>>& act)
{
    SeenBox seen;
    ModalScript script;
    script.Then<Dialog>(act)
        .template Then<QMessageBox>([&seen](QMessageBox& box) {
            seen = {box.text(), box.windowTitle(),
                    box.icon() == QMessageBox::NoIcon && box.standardButtons() == QMessageBox::Ok};
            box.button(QMessageBox::Ok)->click();
        })
        .template Then<Dialog>([](Dialog& d) { Click(d, IDCANCEL); });
    if (!script.Run([&dialog] { dialog.DoModal(); })) {
        std::fprintf(stderr, "%s\n", script.Failure().c_str());
        return std::nullopt;
    }
    return seen;
}

// Writes the settings file, when the case has one.
void WriteSettings(const testkit::ScopedWorkDir& dir, const std::optional<std::string>& file);

} // namespace guikit

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
