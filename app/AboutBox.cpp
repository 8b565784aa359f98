/*
 * Shows a fixed-size about dialog: the program's icon, title and version in a sunken panel, above
 * a default OK button. The dialog is placed at the centre of the primary screen, and OK accepts
 * it.
 */
#include "app/AboutBox.h"

#include "widgets/Dialogs.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {
constexpr int IconSize = 32;
constexpr int NamePointSize = 14;
} // namespace

TAboutBox::TAboutBox(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("About"));

    auto *frame = new QFrame(this);
    frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    auto *icon = new QLabel(frame);
    // The resource image is scaled to 32 by 32 pixels, ignoring its aspect ratio.
    icon->setPixmap(QPixmap(QStringLiteral(":/tarnwick/tarnwick.png")).scaled(IconSize, IconSize));
    auto *name = new QLabel(QString::fromLatin1(Dialogs::ApplicationTitle), frame);
    QFont nameFont = name->font();
    nameFont.setPointSize(NamePointSize);
    nameFont.setBold(true);
    name->setFont(nameFont);
    auto *version = new QLabel(QStringLiteral("Version 1.5"), frame);

    auto *texts = new QVBoxLayout;
    texts->addWidget(name);
    texts->addWidget(version);
    auto *frameLayout = new QHBoxLayout(frame);
    frameLayout->addWidget(icon, 0, Qt::AlignTop);
    // Half the icon size, 16 pixels, separates the icon from the texts.
    frameLayout->addSpacing(IconSize / 2);
    frameLayout->addLayout(texts);
    frameLayout->addStretch();

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &TAboutBox::OKButtonClick);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addWidget(OKButton, 0, Qt::AlignHCenter);
    // The dialog keeps the size its layout asks for and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    adjustSize();
    // Centring subtracts the dialog's own centre from the screen's, which needs the size set by
    // adjustSize first.
    move(QGuiApplication::primaryScreen()->availableGeometry().center() - rect().center());
}

void TAboutBox::OKButtonClick()
{
    accept();
}
