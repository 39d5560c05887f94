#pragma once
// What the file list keeps in its rows: the Status texts and the data
// roles of the Source cell (column 0) and the Status cell (column 1). One
// list, so no two roles of a cell share a number.
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <Qt>
#include <memory>

inline const QString StatusReady = "Ready";
inline const QString StatusDone = "Done";
inline const QString StatusFailed = "Failed";
inline const QString StatusCanceled = "Canceled";

// Source cell.
inline constexpr int FullPathRole = Qt::UserRole;
// The output's name: planned, then the one it took.
inline constexpr int OutputPathRole = Qt::UserRole + 2;
// What the probe found out about the file ("1:05, 640x480").
inline constexpr int SourceFactsRole = Qt::UserRole + 3;
// The task's own file until its output is complete, and its place in the
// batch's output plan.
inline constexpr int PartialPathRole = Qt::UserRole + 4;
inline constexpr int PlanSourceRole = Qt::UserRole + 5;
// True for the rows the batch running (or the last one) converts.
inline constexpr int InBatchRole = Qt::UserRole + 6;
// The source's length in milliseconds; 0 when unknown.
inline constexpr int SourceLengthRole = Qt::UserRole + 7;
// The task's log lines (TTaskLogPtr).
inline constexpr int TaskLogRole = Qt::UserRole + 8;

// Status cell.
inline constexpr int RemainingTimeRole = Qt::UserRole + 1;
// A note shown after the text of a cell that is no progress bar
// ("Done  (copied: audio aac)", "Failed  (The disk is full)").
inline constexpr int StatusNoteRole = Qt::UserRole + 2;
// Media milliseconds the running task has converted.
inline constexpr int ConvertedMsRole = Qt::UserRole + 3;

// A task's log, held by its row. Shared, so that a line is appended in place
// instead of copying every line before it into the row again.
struct TTaskLog {
  QStringList Lines;
};
using TTaskLogPtr = std::shared_ptr<TTaskLog>;
Q_DECLARE_METATYPE(TTaskLogPtr)
