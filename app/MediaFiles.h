#pragma once
// Which files the window takes: the file-open dialog's filter, and the
// expansion of folders (given on the command line or dropped on the list)
// into the media files inside them.
#include <QString>
#include <QStringList>

#include "app/logic/SourceList.h"

// The filter of the file-open dialog, in the dialog's own notation.
QString OpenDialogFilter();
// "*.avi", "*.mp3", ... of "All Supported Files".
QStringList SupportedPatterns();
// Files stay as they are (made absolute); a folder becomes the supported
// files inside it and its subfolders, sorted by path, without the output
// folder and the files named as outputs of the filter's profiles (counted in
// leftOutputs).
QStringList ExpandMediaPaths(const QStringList& paths, const TFolderFilter& filter,
                             int& leftOutputs);

// What the program was started with:
//   tavrelle [--screenshot=OUT.png [--profile=N] [--palette=dark]] [FILE|FOLDER...]
struct TCommandLine {
  QStringList Files;
  QString Screenshot;    // empty: the normal program
  QString Smoke;         // empty: the normal program
  QString OutputFolder;  // --output=DIR for those two modes; empty: the one set up
  int Profile = 1;
  QString ProfileKey;        // --profile=KEY ("mp4-hevc") rather than a number
  bool DarkPalette = false;  // also TAVRELLE_PALETTE=dark
};
TCommandLine ParseCommandLine(const QStringList& arguments);
