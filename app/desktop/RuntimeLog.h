#pragma once
// The log window: the list on the main window's "Log" tab. Any thread hands it lines through the
// log channel; the UI thread stamps each with the time of day it is handled and appends it.

#include "base/LogChannel.h"

#include <QWidget>

class QTableView;
class CRuntimeLogModel;

class CRuntimeLog : public QWidget, public ILogChannel {
    Q_OBJECT

public:
    enum { IDC_LIST = 1005 };

    explicit CRuntimeLog(QWidget* parent = nullptr);
    ~CRuntimeLog() override;

    // Any thread; both only post an event and return at once.
    void AddLog(std::unique_ptr<std::string> text) override;
    void ClearLog() override;

    // UI thread: the lines handled so far (the line counter) and their shown texts.
    int LineCount() const;
    QString Line(int index) const;
    QTableView* List() const { return m_list; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnAddLog(std::unique_ptr<std::string> text);
    void OnClearLog();
    // Shows the lines handled since the last time and scrolls to the newest.
    void ShowNewLines();
    // The one column is as wide as the widest line, and at least as wide as the list.
    void FitColumn();

    CRuntimeLogModel* m_model;
    QTableView* m_list;
    bool m_bShowPending = false;
    bool m_bAtNewest = true;
};
