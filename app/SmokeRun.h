#pragma once
// A hidden mode of the program for the display smoke test: it drives the
// window as a user would and prints what it measured on standard output.
//   tavrelle --smoke=rows FILE|FOLDER...    the rows the files gave
//   tavrelle --smoke=stop --profile=KEY FILE...
//       converts; once the first file is under way presses Stop and
//       prints the time to "[Job Canceled]" ("stop-ms: N")
//   tavrelle --smoke=close --profile=KEY FILE...
//       converts; once the first file is under way closes the window,
//       answers yes to the question and prints when ("close-at: EPOCH-MS")
// Every mode prints the output folder ("output-folder: PATH", which
// --output=DIR sets) and closes the window at its end.
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class TfrmMain;
struct TCommandLine;
class QTimer;

class TSmokeRun : public QObject {
  Q_OBJECT
 public:
  // Null when the arguments do not ask for a smoke run.
  static std::unique_ptr<TSmokeRun> FromCommandLine(TfrmMain& window, const TCommandLine& line);
  TSmokeRun(TfrmMain& window, const TCommandLine& line);
  void Begin();

 private:
  bool FirstFileUnderWay() const;
  void Check();
  void Stop();
  void Close();
  void AnswerYes() const;

  TfrmMain& window_;
  QString mode_;
  QString profile_;  // a profile key ("mp4-hevc")
  QStringList files_;
  QTimer* poll_;
  QElapsedTimer converting_;
  QElapsedTimer stopping_;
};
