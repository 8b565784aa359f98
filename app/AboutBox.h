#pragma once

#include <QDialog>

class QPushButton;

// The about box: program icon, name and version, and "OK".
class TAboutBox : public QDialog
{
    Q_OBJECT
  public:
    explicit TAboutBox(QWidget *parent = nullptr);

    QPushButton *OKButton;

    void OKButtonClick();
};
