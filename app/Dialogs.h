#pragma once

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

// The window's ways out of itself: message boxes and the desktop's "open". Each goes through a
// settable handler, so tests record them instead of showing a box or starting a browser.
namespace Dialogs {
// Caption of the task-bar entry and of every message box.
inline constexpr char ApplicationTitle[] = "Tarnwick";

enum class TBoxKind
{
    Plain,
    Error
};

using TMessageHandler = std::function<void(TBoxKind Kind, const QString &Text)>;
using TOpenUrlHandler = std::function<void(const QUrl &Url)>;

// An empty handler restores the real behaviour.
void SetMessageHandler(TMessageHandler handler);
void SetOpenUrlHandler(TOpenUrlHandler handler);

// Shows an application-modal box captioned ApplicationTitle and returns at once;
// the box frees itself when closed. Plain is an information box, Error has the stop icon.
void ShowMessage(QWidget *parent, TBoxKind kind, const QString &text);
// Hands the address to the desktop (browser, help viewer).
void OpenUrl(const QUrl &url);
} // namespace Dialogs
