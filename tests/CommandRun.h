#pragma once
// Runs a command line through the shell for the end-to-end tests: its exit
// status, its standard output as lines and its standard error as text.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A path or word for the shell, in single quotes.
inline std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

struct TRun {
  int Status = -1;
  std::vector<std::string> Lines;  // standard output
  std::string Errors;              // standard error
};

// command must not redirect standard error itself: it goes to errorsFile,
// which is read back.
inline TRun RunCommand(const std::string& command, const std::string& errorsFile) {
  TRun run;
  FILE* pipe = ::popen((command + " 2>" + Quoted(errorsFile)).c_str(), "r");
  if (!pipe) return run;
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) run.Lines.push_back(line);
  std::ifstream in(errorsFile);
  std::stringstream text;
  text << in.rdbuf();
  run.Errors = text.str();
  return run;
}
