/*
 * Builds the usage dialog: a sunken frame holds a maroon italic Arial heading and the steps as two
 * word-wrapped labels of one fixed width, with OK and Cancel to the right below it. Step 1 is rich
 * text whose "Click here" words are covered by a push button that is a child of that label, placed
 * by font metrics; clicking it emits SetupRequested. The layout fixes the dialog's size, and the
 * dialog is then centred on the primary screen.
 */
#include "app/Usage.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {
constexpr int TextWidth = 430;
constexpr int HeadingPointSize = 11;
const QColor Maroon(0x80, 0x00, 0x00);
// The trailing blanks are part of the covered words, so the button is measured wider than "Click
// here" alone, and step 1's text goes on to the right of it.
const QString ClickHereWords = QStringLiteral("Click here       ");
// Also sets the button's height: a font 16 pixels high gives 16 * 160 / 100 = 25 pixels in integer
// arithmetic.
constexpr int Step1LineHeightPercent = 160;
const QString Step1Lead = QStringLiteral("1) ");
} // namespace

TfrmUsage::TfrmUsage(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Dialog"));

    auto *frame = new QFrame(this);
    frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);

    auto *heading = new QLabel(QStringLiteral("HOW TO USE TARNWICK ?"), frame);
    QFont headingFont(QStringLiteral("Arial"), HeadingPointSize, QFont::Bold, true);
    heading->setFont(headingFont);
    QPalette headingPalette = heading->palette();
    headingPalette.setColor(QPalette::WindowText, Maroon);
    heading->setPalette(headingPalette);

    // Non-breaking blanks keep the covered words at the start of the first line, whose height
    // leaves room for the button.
    const auto fixedBlanks = [](const QString &text) {
        return QString(text).replace(QLatin1Char(' '), QStringLiteral("&nbsp;"));
    };
    auto *step1 =
        new QLabel(QStringLiteral("<p style=\"line-height:%1%\">").arg(Step1LineHeightPercent) +
                       fixedBlanks(Step1Lead + ClickHereWords) +
                       QStringLiteral("to setup your email client settings automatically or to read "
                                      "instructions to do it manually"),
                   frame);
    Button1 = new QPushButton(QStringLiteral("Click here"), step1);
    const QFontMetrics metrics(step1->font());
    // Measured with the label's own font: x is the width of "1) ", so the button starts right
    // after the step number. Its width is that of the covered words with their blanks, and it is
    // one 160 percent line high at the top.
    Button1->setGeometry(metrics.horizontalAdvance(Step1Lead), 0, metrics.horizontalAdvance(ClickHereWords),
                         metrics.height() * Step1LineHeightPercent / 100);
    connect(Button1, &QPushButton::clicked, this, &TfrmUsage::SetupRequested);

    auto *rest = new QLabel(
        QStringLiteral("2) Close and rerun your email client such as Outlook Express\n"
                       "3) Before receiving your emails from your client, Tarnwick will popup and list your "
                       "unread emails\n\n"
                       "4) Check emails to be deleted from your account\n\n"
                       "5) Click \"Remove Checked\""),
        frame);

    auto *frameLayout = new QVBoxLayout(frame);
    frameLayout->addWidget(heading);
    // The same fixed width for both labels wraps them alike. A zero margin keeps the text at the
    // label's left edge, which is where the button's x offset is counted from.
    for (QLabel *label : {step1, rest}) {
        label->setWordWrap(true);
        label->setFixedWidth(TextWidth);
        label->setMargin(0);
        frameLayout->addWidget(label);
    }

    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    // As the default button, OK is pressed by Enter.
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &TfrmUsage::OKBtnClick);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addLayout(buttons);
    // The dialog takes its layout's size hint and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // adjustSize runs first so that rect() already has the final size when the dialog is centred:
    // its top-left corner goes to the screen centre less half its own size.
    adjustSize();
    move(QGuiApplication::primaryScreen()->availableGeometry().center() - rect().center());
}

// OK accepts the dialog; Cancel is wired straight to reject.
void TfrmUsage::OKBtnClick()
{
    accept();
}
