#pragma once
// Process-wide state of the components: the list of live components, the
// log list of the library log relay, and the thread's event depth.
#include "LogList.h"
#include "platform/Lock.h"

class TCustomFFmpegVCL;

// Every live component not being designed; held while a library log line
// is delivered, so that no component goes away meanwhile.
TThreadList<TCustomFFmpegVCL*>& ComponentList();
// Drops every pending partial log line. Takes only the log list's own lock,
// a leaf that is never held while anything else is called, so any thread
// may call it whatever it holds.
void ClearLogList();
// Routes the libraries' log messages to the live components.
void InstallLibraryLogCallback();

// True while the calling thread runs inside an event handler of a component.
bool InsideEvent();
// True while the calling thread delivers a library log line.
bool InsideLibraryLog();
class TEventScope {
 public:
  TEventScope();
  ~TEventScope();
  TEventScope(const TEventScope&) = delete;
  TEventScope& operator=(const TEventScope&) = delete;
};
