// tavrelle-cli: the command-line front end.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ConvertCommand.h"
#include "ConvertOptions.h"
#include "ProbeCommand.h"
#include "Src/engine/LibraryLoader.h"
#include "binding/AVUtilHlpr.h"

namespace {
// These match the usage text's exit statuses 2 and 3. The statuses of probe and convert come from
// their commands.
constexpr int ExitUsage = 2;
constexpr int ExitLibraries = 3;

const char* const Usage =
    "usage: tavrelle-cli probe FILE...\n"
    "       tavrelle-cli convert --profile N [options] FILE...\n"
    "       tavrelle-cli profiles [--json]\n"
    "       tavrelle-cli --version\n"
    "  probe     describe each file's streams as one JSON object per line\n"
    "  convert   convert every file to one output profile (convert --help for the options)\n"
    "  profiles  list the output profiles\n"
    "exit status:\n"
    "  0         every file opened (probe), or every task finished (convert)\n"
    "  1         a file did not open, or a task failed or could not be set up\n"
    "  2         a usage error; nothing started\n"
    "  3         the media libraries did not load from the lib folder\n"
    "  128+N     stopped by signal N: 130 after Ctrl-C, 143 after SIGTERM\n";

// Loads every library from the "lib" folder beside the executable.
bool LoadLibrariesBesideExecutable() {
  const std::string folder = LibraryFolderBesideExecutable();
  if (!LoadAllLibraries(folder, true)) {
    std::fprintf(stderr, "tavrelle-cli: %s\n", LoadAllError().c_str());
    return false;
  }
  // From here on, only errors from the libraries' own logging are printed.
  AVUtilApi.av_log_set_level(AV_LOG_ERROR);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  // args holds only the words after the program name, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  // No arguments at all is a usage error, so the usage goes to standard error with status 2. An
  // explicit --help or -h prints it to standard output and succeeds.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(Usage, args.empty() ? stderr : stdout);
    return args.empty() ? ExitUsage : 0;
  }
  if (args[0] == "--version") {
    std::printf("tavrelle-cli %s\n", TAVRELLE_VERSION);
    return 0;
  }
  // Copied, because the erase below removes args[0] and leaves only the command's own arguments.
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "probe") {
    if (args.empty()) {
      std::fputs(Usage, stderr);
      return ExitUsage;
    }
    // The libraries load only after the file list is known to be non-empty, so a probe without
    // files fails as a usage error before the lib folder is looked at.
    if (!LoadLibrariesBesideExecutable()) return ExitLibraries;
    return RunProbeCommand(args);
  }
  if (command == "convert") {
    // convert --help is answered here without loading anything. Any other arguments, including
    // none, go to RunConvertCommand.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      std::fputs(ConvertUsage, stdout);
      return 0;
    }
    return RunConvertCommand(args);
  }
  if (command == "profiles") return RunProfilesCommand(args);
  std::fprintf(stderr, "tavrelle-cli: unknown command '%s'\n%s", command.c_str(), Usage);
  return ExitUsage;
}
