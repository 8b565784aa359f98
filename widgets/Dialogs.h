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
    Warning,
    Error
};

using TMessageHandler = std::function<void(TBoxKind Kind, const QString &Text)>;
using TOpenUrlHandler = std::function<void(const QUrl &Url)>;
using TQuestionHandler = std::function<bool(const QString &Text)>;

// An empty handler restores the real behaviour.
void SetMessageHandler(TMessageHandler handler);
void SetOpenUrlHandler(TOpenUrlHandler handler);
void SetQuestionHandler(TQuestionHandler handler);

// Shows an application-modal box captioned ApplicationTitle and returns at once;
// the box frees itself when closed. Plain is an information box, Warning has the exclamation
// mark, Error the stop icon.
void ShowMessage(QWidget *parent, TBoxKind kind, const QString &text);
// The same; closed runs once the user has closed the box (at once under a recording handler), so
// a sequence of boxes goes on in it without a nested event loop.
void ShowMessage(QWidget *parent, TBoxKind kind, const QString &text, std::function<void()> closed);
// Asks a question with Yes and No in an application-modal box and returns at once; answered runs
// with the answer once the user has chosen. A test's question handler answers instead; a test that
// records messages and sets none gets No, so an offer never stops it.
void Ask(QWidget *parent, const QString &text, std::function<void(bool yes)> answered);
// Hands the address to the desktop (browser, help viewer).
void OpenUrl(const QUrl &url);
} // namespace Dialogs
