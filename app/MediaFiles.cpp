#include "MediaFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace {
const char* const SupportedFilter =
    "All Supported Files|*.avi;*.avm;*.asf;*.wmv;*.avs;*.flv;*.mkv;*.mov;*.3gp;*.mp4;*.mpg;*.mpeg;"
    "*.dat;*.ogm;*.vob;*.rm;*.rmvb;*.ts;*.tp;*.ifo;*.nsv;*.vob;*.mp3;*.aac;*.wav;*.wma;*.cda;*."
    "flac;*.m4a;*.mid;*.mka;*.mp2;*.mpa;*.mpc;*.ape;*.ofr;*.ogg;*.ra;*.wv;*.tta;*.ac3;*.dts;*.amr;"
    "|Video Files|*.avi;*.avm;*.asf;*.wmv;*.avs;*.flv;*.mkv;*.mov;*.3gp;*.mp4;*.mpg;*.mpeg;*.dat;"
    "*.ogm;*.vob;*.rm;*.rmvb;*.ts;*.tp;*.ifo;*.nsv;*.vob;|Audio Files|*.mp3;*.aac;*.wav;*.wma;*."
    "cda;*.flac;*.m4a;*.mid;*.mka;*.mp2;*.mpa;*.mpc;*.ape;*.ofr;*.ogg;*.ra;*.wv;*.tta;*.ac3;*.dts;"
    "*.amr;|All Files|*.*";

QStringList MediaFilesIn(const QString& folder) {
  QStringList files;
  QDirIterator walk(folder, SupportedPatterns(), QDir::Files | QDir::Readable,
                    QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
  while (walk.hasNext()) files << walk.next();
  files.sort();
  return files;
}
}  // namespace

// "Name|*.a;*.b|..." becomes "Name (*.a *.b);;...".
QString OpenDialogFilter() {
  const QStringList parts = QString(SupportedFilter).split('|');
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    patterns.removeDuplicates();
    filters << QString("%1 (%2)").arg(parts[i], patterns.join(' '));
  }
  return filters.join(";;");
}

QStringList SupportedPatterns() {
  QStringList patterns =
      QString(SupportedFilter).split('|').value(1).split(';', Qt::SkipEmptyParts);
  patterns.removeDuplicates();
  return patterns;
}

QStringList ExpandMediaPaths(const QStringList& paths) {
  QStringList files;
  for (const QString& path : paths) {
    const QFileInfo info(path);
    if (info.isDir())
      files << MediaFilesIn(info.absoluteFilePath());
    else
      files << info.absoluteFilePath();
  }
  return files;
}

TCommandLine ParseCommandLine(const QStringList& arguments) {
  TCommandLine line;
  line.DarkPalette = qEnvironmentVariable("TAVRELLE_PALETTE") == "dark";
  for (const QString& argument : arguments.mid(1)) {
    if (argument.startsWith("--screenshot="))
      line.Screenshot = argument.section('=', 1);
    else if (argument.startsWith("--profile="))
      line.Profile = argument.section('=', 1).toInt();
    else if (argument.startsWith("--palette="))
      line.DarkPalette = argument.section('=', 1) == "dark";
    else
      line.Files << argument;
  }
  return line;
}
