#pragma once

#include <QByteArray>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class TRunningProcs;

namespace Undo {

// The undo tool's window. While it is open, every Tarnwick of the user is ended; "Continue" has
// tarnreg import the account backup accounts.bck of the program folder and closes the window.
class TForm2 : public QWidget
{
    Q_OBJECT
  public:
    // The executable's file name, upper-cased, that marks a Tarnwick process.
    static constexpr char TarnwickName[] = "TARNWICK";
    static constexpr char BackupFile[] = "accounts.bck";
    static constexpr char ImportProgram[] = "tarnreg";

    // programFolder holds accounts.bck; toolFolder holds tarnreg (the program folder when empty:
    // an installed copy keeps its data apart from its executables).
    explicit TForm2(const QString &programFolder, const QString &toolFolder = QString(),
                    QWidget *parent = nullptr);

    // True when the file-name part of exeFile, upper-cased, is exactly TarnwickName.
    static bool IsTarnwick(const QByteArray &exeFile);

    QLabel *Label1;
    QLabel *Label2;
    QPushButton *Button1;
    TRunningProcs *RunningProcs1;

    void Button1Click();
    void RunningProcs1CreatedProcess(QObject *Sender);
    // Ends every Tarnwick of the last snapshot.
    void ProcsChange();

  protected:
    // The window stays open while the import runs, so it is never cut off half way.
    void closeEvent(QCloseEvent *event) override;

  private:
    void FormCreate();
    void ImportFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void ImportFailed(const QString &reason);
    void DropImport();

    QString m_programFolder;
    QString m_toolFolder;
    QPointer<QProcess> m_import;
    bool m_walking = false;
    bool m_walkAgain = false;
};

} // namespace Undo
