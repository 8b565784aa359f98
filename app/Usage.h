#pragma once

#include <QDialog>

class QPushButton;

// The usage dialog shown at a "-shortcut" start: five steps of how to use Tarnwick.
class TfrmUsage : public QDialog
{
    Q_OBJECT
  public:
    explicit TfrmUsage(QWidget *parent = nullptr);

    QPushButton *Button1; // "Click here", over those words of step 1
    QPushButton *OKBtn;
    QPushButton *CancelBtn;

    void OKBtnClick();

  Q_SIGNALS:
    // "Click here": the owner opens the setup dialog over this one.
    void SetupRequested();
};
