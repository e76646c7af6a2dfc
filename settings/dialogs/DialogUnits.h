#pragma once
// Lays out windows the way a dialog template does: sizes and positions in dialog units, turned
// into pixels with the base units of the template's font, and every control known by its id.

#include <QFont>
#include <QRect>

class QDialog;
class QWidget;

// The system's UI font at the template's point size (stands in for the template's own face).
QFont TemplateFont(int pointSize);

class CDialogUnits {
public:
    // Base units of the font: horizontal from its average character width, vertical from its
    // height, as the platform's dialog manager measures them.
    explicit CDialogUnits(const QFont& font);

    int X(int units) const;  // horizontal dialog units to pixels
    int Y(int units) const;  // vertical dialog units to pixels
    QRect Rect(int x, int y, int cx, int cy) const;
    QSize Size(int cx, int cy) const { return {X(cx), Y(cy)}; }

private:
    int m_nBaseX;
    int m_nBaseY;
};

// Window flags of a modal frame with caption and system menu: a close box, nothing else.
inline constexpr Qt::WindowFlags kModalFrame = Qt::Dialog | Qt::CustomizeWindowHint |
                                               Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                               Qt::WindowCloseButtonHint;

// Gives a fixed-size dialog its template's caption, font and size (dialog units); returns the
// units to place its controls with.
CDialogUnits ApplyTemplate(QDialog& dialog, const QString& caption, int pointSize, int cx, int cy);

// A control's numeric id, kept as the "controlId" property so that anything can find it.
void SetControlId(QWidget* control, int id);
int ControlId(const QWidget* control);

// The child of parent (direct children only) whose id is id, or null.
QWidget* FindControl(const QWidget* parent, int id);

// The ids of the standard buttons.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
