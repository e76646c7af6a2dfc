#include "app/desktop/RuntimeLog.h"

#include "app/desktop/RuntimeLogModel.h"
#include "base/TextKit.h"
#include "settings/dialogs/DialogUnits.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>
#include <ctime>

namespace {

// The two requests of the log channel, as events posted to the log window.
const QEvent::Type kAddLogEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kClearLogEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class CAddLogEvent : public QEvent {
public:
    explicit CAddLogEvent(std::unique_ptr<std::string> text)
        : QEvent(kAddLogEvent), m_text(std::move(text))
    {
    }
    std::unique_ptr<std::string> TakeText() { return std::move(m_text); }

private:
    std::unique_ptr<std::string> m_text;
};

} // namespace

CRuntimeLog::CRuntimeLog(QWidget* parent) : QWidget(parent)
{
    setFont(TemplateFont(8));
    // A one-column table without headers or grid looks like a list and, unlike a list view,
    // takes new rows without laying out every earlier one again: its rows are all one height.
    m_list = new QTableView(this);
    SetControlId(m_list, IDC_LIST);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->horizontalHeader()->hide();
    m_list->verticalHeader()->hide();
    m_list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 2);
    m_list->setShowGrid(false);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setTextElideMode(Qt::ElideNone);
    m_list->setWordWrap(false);
    m_model = new CRuntimeLogModel(m_list->font(), this);
    m_list->setModel(m_model);

    // A list scrolled to its newest line stays there when its scroll range grows (a horizontal
    // scroll bar appearing under a long line, a resize).
    QScrollBar* bar = m_list->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this,
            [this, bar](int value) { m_bAtNewest = value == bar->maximum(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (m_bAtNewest) {
            bar->setValue(maximum);
        }
    });
}

CRuntimeLog::~CRuntimeLog() = default;

void CRuntimeLog::AddLog(std::unique_ptr<std::string> text)
{
    QCoreApplication::postEvent(this, std::make_unique<CAddLogEvent>(std::move(text)).release());
}

void CRuntimeLog::ClearLog()
{
    QCoreApplication::postEvent(this, std::make_unique<QEvent>(kClearLogEvent).release());
}

int CRuntimeLog::LineCount() const { return m_model->LineCount(); }

QString CRuntimeLog::Line(int index) const
{
    const std::string_view line = m_model->Line(index);
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}

bool CRuntimeLog::event(QEvent* event)
{
    if (event->type() == kAddLogEvent) {
        OnAddLog(static_cast<CAddLogEvent*>(event)->TakeText());
        return true;
    }
    if (event->type() == kClearLogEvent) {
        OnClearLog();
        return true;
    }
    return QWidget::event(event);
}

void CRuntimeLog::OnAddLog(std::unique_ptr<std::string> text)
{
    if (!text) {
        return;
    }
    // The C library's clock: many times cheaper than QTime's, which matters at thousands of lines
    // a second.
    m_model->Append(LocalClockStamp(std::time(nullptr)), *text);
    // Lines that arrive together reach the view together: one layout and one scroll for all.
    if (!m_bShowPending) {
        m_bShowPending = true;
        QMetaObject::invokeMethod(this, &CRuntimeLog::ShowNewLines, Qt::QueuedConnection);
    }
}

void CRuntimeLog::ShowNewLines()
{
    m_bShowPending = false;
    m_model->Publish();
    FitColumn();
    m_list->scrollToBottom();
}

void CRuntimeLog::OnClearLog()
{
    m_model->Clear();
    FitColumn();
}

void CRuntimeLog::FitColumn()
{
    const int margins = 2 * m_list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_list) + 8;
    m_list->setColumnWidth(0, std::max(m_model->WidestLine() + margins, m_list->viewport()->width()));
}

void CRuntimeLog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The list always fills the log window.
    m_list->setGeometry(rect());
    FitColumn();
}
