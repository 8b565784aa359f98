#pragma once

#include "gateway/HeaderUtils.h"

#include <QByteArray>

namespace Pop3Command {

inline const QByteArray CrLf = "\r\n";

// Text before the first blank (the whole line when it has none).
inline QByteArray BeforeBlank(const QByteArray &line)
{
    const qsizetype blank = line.indexOf(' ');
    return blank < 0 ? line : line.left(blank);
}

// The command word in upper case (POP3 commands are case-insensitive) and its argument text.
inline void Split(const QByteArray &line, QByteArray &command, QByteArray &argument)
{
    const QByteArray trimmed = HeaderUtils::Trim(line);
    const qsizetype blank = trimmed.indexOf(' ');
    command = HeaderUtils::UpperCase(blank < 0 ? trimmed : trimmed.left(blank));
    argument = blank < 0 ? QByteArray() : HeaderUtils::Trim(trimmed.mid(blank + 1));
}

} // namespace Pop3Command
