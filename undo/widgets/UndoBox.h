#pragma once

#include <QString>

#include <functional>

class QWidget;

// The undo tool's error box, through a settable handler so that tests record it instead.
namespace UndoBox {
inline constexpr char Title[] = "untarn";

using THandler = std::function<void(const QString &Text)>;
// An empty handler restores the real box.
void SetHandler(THandler handler);
// A window-modal error box over parent that returns at once and frees itself when closed.
void ShowError(QWidget *parent, const QString &text);
} // namespace UndoBox
