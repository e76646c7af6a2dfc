#pragma once
// The lines of the log window (CLogLines) for Qt's views: stored at once, shown in batches.

#include "app/LogLines.h"

#include <QAbstractListModel>
#include <QFont>

#include <string_view>

class CRuntimeLogModel : public QAbstractListModel {
    Q_OBJECT

public:
    // font: the one the lines are shown in, for the width of the widest line.
    explicit CRuntimeLogModel(const QFont& font, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Stores one line made of prefix and text; views see it after the next Publish.
    void Append(std::string_view prefix, std::string_view text);
    // Tells the views of every line stored since the last call.
    void Publish();
    void Clear();

    // Lines stored, published or not.
    int LineCount() const { return static_cast<int>(m_lines.Count()); }
    std::string_view Line(int index) const { return m_lines.Line(static_cast<std::size_t>(index)); }
    // Width in pixels of the longest line (in bytes) stored so far.
    int WidestLine() const { return m_nLongestWidth; }

private:
    CLogLines m_lines;
    int m_nPublished = 0;
    QFont m_font;
    int m_nLongestWidth = 0;
};
