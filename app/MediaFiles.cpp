/*
 * Builds the file-open dialog's filter from the video and audio extension lists, and turns the
 * paths a user gives into the media files the list takes by way of ExpandSources. Also reads the
 * program's arguments into a TCommandLine.
 */
#include "MediaFiles.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "app/logic/SourceList.h"

namespace {
// Each extension gets a leading "*": ".mp3" gives "*.mp3".
QStringList Patterns(const std::vector<std::string>& extensions) {
  QStringList patterns;
  for (const std::string& extension : extensions)
    patterns << "*" + QString::fromStdString(extension);
  return patterns;
}

}  // namespace

QString OpenDialogFilter() {
  const auto group = [](const QString& name, const QStringList& patterns) {
    return QString("%1 (%2)").arg(name, patterns.join(' '));
  };
  // ";;" separates the filters in a Qt file dialog, and each filter reads "Name (*.a *.b)".
  return QStringList{group("All Supported Files", SupportedPatterns()),
                     group("Video Files", Patterns(VideoFileExtensions())),
                     group("Audio Files", Patterns(AudioFileExtensions())),
                     group("All Files", {"*"})}
      .join(";;");
}

QStringList SupportedPatterns() {
  return Patterns(VideoFileExtensions()) + Patterns(AudioFileExtensions());
}

QStringList ExpandMediaPaths(const QStringList& paths, const TFolderFilter& filter,
                             int& leftOutputs) {
  std::vector<std::string> names;
  for (const QString& path : paths)
    names.push_back(QFileInfo(path).absoluteFilePath().toStdString());
  const TSourceList list = ExpandSources(names, filter);
  QStringList files;
  for (const TSource& source : list.Sources) files << QString::fromStdString(source.Path);
  // Every skipped file except the plain non-media ones is counted; the caller reports the count as
  // left-out outputs.
  leftOutputs = static_cast<int>(std::count_if(
      list.Skipped.begin(), list.Skipped.end(),
      [](const TSkippedFile& skipped) { return skipped.Reason != "not a media file"; }));
  return files;
}

TCommandLine ParseCommandLine(const QStringList& arguments) {
  TCommandLine line;
  line.DarkPalette = qEnvironmentVariable("TAVRELLE_PALETTE") == "dark";
  // The program name is skipped, and an argument without a known prefix, unknown options included,
  // counts as a file. section keeps everything after the first "=", so "--output=a=b" gives "a=b".
  for (const QString& argument : arguments.mid(1)) {
    if (argument.startsWith("--screenshot="))
      line.Screenshot = argument.section('=', 1);
    else if (argument.startsWith("--smoke="))
      line.Smoke = argument.section('=', 1);
    else if (argument.startsWith("--output="))
      line.OutputFolder = argument.section('=', 1);
    else if (argument.startsWith("--profile=")) {
      bool number = false;
      // A non-numeric value such as "mp4-hevc" leaves Profile at 0 from toInt and keeps the text
      // as ProfileKey.
      line.Profile = argument.section('=', 1).toInt(&number);
      if (!number) line.ProfileKey = argument.section('=', 1);
    } else if (argument.startsWith("--palette="))
      line.DarkPalette = argument.section('=', 1) == "dark";
    else
      line.Files << argument;
  }
  return line;
}
