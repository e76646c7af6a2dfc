#pragma once
// The lines of the log window, packed into large blocks of text so that a million of them cost
// little more than their bytes. Lines are stored at once and shown to views in batches.

#include <QAbstractListModel>
#include <QFont>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    int LineCount() const { return static_cast<int>(m_lines.size()); }
    std::string_view Line(int index) const;
    // Width in pixels of the longest line (in bytes) stored so far.
    int WidestLine() const { return m_nLongestWidth; }

private:
    struct LineRef {
        std::uint32_t block;
        std::uint32_t offset;
        std::uint32_t length;
    };

    std::vector<std::string> m_blocks;  // lines back to back; a line never spans two blocks
    std::vector<LineRef> m_lines;
    int m_nPublished = 0;
    QFont m_font;
    std::size_t m_nLongestLine = 0;
    int m_nLongestWidth = 0;
};
