#include "settings/dialogs/DialogUnits.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QWidget>

namespace {

constexpr const char* kControlIdProperty = "controlId";

// The dialog manager's rounding multiply-divide.
int MulDiv(int number, int numerator, int denominator)
{
    const long long product = static_cast<long long>(number) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

} // namespace

QFont TemplateFont(int pointSize)
{
    QFont font = QApplication::font();
    font.setPointSize(pointSize);
    return font;
}

CDialogUnits::CDialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    // Average width of the 52 Latin letters, rounded to the nearest pixel.
    const int alphabetWidth =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_nBaseX = (alphabetWidth / 26 + 1) / 2;
    m_nBaseY = metrics.height();
}

int CDialogUnits::X(int units) const { return MulDiv(units, m_nBaseX, 4); }

int CDialogUnits::Y(int units) const { return MulDiv(units, m_nBaseY, 8); }

QRect CDialogUnits::Rect(int x, int y, int cx, int cy) const
{
    // Far edges are converted on their own, as the dialog manager does, so that adjacent
    // controls stay adjacent.
    const int left = X(x);
    const int top = Y(y);
    return {left, top, X(x + cx) - left, Y(y + cy) - top};
}

CDialogUnits ApplyTemplate(QDialog& dialog, const QString& caption, int pointSize, int cx, int cy)
{
    dialog.setWindowTitle(caption);
    dialog.setFont(TemplateFont(pointSize));
    const CDialogUnits du(dialog.font());
    dialog.setFixedSize(du.Size(cx, cy));
    return du;
}

void SetControlId(QWidget* control, int id) { control->setProperty(kControlIdProperty, id); }

int ControlId(const QWidget* control)
{
    const QVariant id = control->property(kControlIdProperty);
    return id.isValid() ? id.toInt() : 0;
}

QWidget* FindControl(const QWidget* parent, int id)
{
    // Ids are per window, as with the platform's dialog items: only direct children count.
    const auto children = parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        if (ControlId(child) == id) {
            return child;
        }
    }
    return nullptr;
}
