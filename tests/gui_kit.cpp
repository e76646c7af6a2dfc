#include "tests/gui_kit.h"

#include "tests/TestKit.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>

namespace guikit {

namespace {

// The window a user would be acting on: an open popup menu, else the modal window on top.
QWidget* ActiveWindow()
{
    if (QWidget* popup = QApplication::activePopupWidget()) {
        return popup;
    }
    return QApplication::activeModalWidget();
}

} // namespace

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (!cond()) {
        if (clock.elapsed() > timeout.count()) {
            return cond();
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void WriteSettings(const testkit::ScopedWorkDir& dir, const std::optional<std::string>& file)
{
    if (file) {
        dir.WriteFile("Relayvane.ini", *file);
    }
}

void MouseClick(QWidget& widget, std::optional<QPoint> pos)
{
    QWidget* window = widget.window();
    const QPoint at = widget.mapTo(window, pos.value_or(widget.rect().center()));
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
}

void Click(const QWidget& window, int id)
{
    auto* button = Control<QAbstractButton>(window, id);
    if (button == nullptr) {
        return;
    }
    if (button->isVisible() && button->window()->windowHandle() != nullptr) {
        MouseClick(*button);
    } else {
        button->click();
    }
}

bool ModalScript::Run(const std::function<void()>& open, std::chrono::milliseconds timeout)
{
    m_failure.clear();
    std::size_t next = 0;
    bool actionPending = false;  // scheduled and not yet started
    QElapsedTimer clock;
    clock.start();

    // Owns the scheduled actions: none of them runs after Run has returned.
    QObject context;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &context, [&] {
        QWidget* active = ActiveWindow();
        if (clock.elapsed() > timeout.count()) {
            if (m_failure.empty()) {
                m_failure = "step " + std::to_string(next) + " waited in vain for " +
                            (next < m_steps.size() ? m_steps[next].expected : "nothing") +
                            "; active: " + (active ? active->metaObject()->className() : "none");
            }
            if (active != nullptr) {
                active->close();
            }
            return;
        }
        if (next == m_steps.size() || actionPending || active == nullptr || !active->isVisible()) {
            return;
        }
        const Step& step = m_steps[next];
        if (!active->inherits(step.expected)) {
            return;
        }
        ++next;
        actionPending = true;
        // Run apart from the poll, so that an action that opens a window of its own (and
        // blocks in it) leaves the poll free to run the next step.
        QTimer::singleShot(0, &context, [&actionPending, &step, active = QPointer<QWidget>(active)] {
            actionPending = false;
            if (active) {
                step.act(active);
            }
        });
    });
    poll.start();
    open();
    poll.stop();
    if (m_failure.empty() && next < m_steps.size()) {
        m_failure = "returned before step " + std::to_string(next) + " (" + m_steps[next].expected + ")";
    }
    return m_failure.empty();
}

} // namespace guikit
