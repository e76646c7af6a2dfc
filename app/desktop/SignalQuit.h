#pragma once
// Turns SIGINT, SIGTERM and SIGHUP into a call on the UI thread, so that a logout or a kill
// leaves the desktop program through its shutdown steps. One instance at a time.

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

class CSignalQuit : public QObject {
    Q_OBJECT

public:
    explicit CSignalQuit(std::function<void()> onSignal);
    ~CSignalQuit() override;  // restores the default handling

private:
    std::function<void()> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
