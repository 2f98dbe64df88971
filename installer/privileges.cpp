/*
 * Restarts the installer as root when the effective user is not root. elevatePrivileges makes the
 * program path absolute and picks su or sudo from what the host's lookPath finds and from
 * preferSu's reading of os-release. It then hands the finished argument vector to the host's
 * runElevated. In the real host, runElevatedCommand spawns that child on the shared terminal and
 * waits for its exit status.
 */
#include "installer/privileges.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "command/command.h"
#include "core/text.h"

extern char** environ;

namespace vx::installer {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips any run of quote characters from each end independently, so mismatched marks such as "'x"
// also come off.
std::string_view unquote(std::string_view value) {
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  return value;
}

Result<Elevation> runWithSudo(const std::vector<std::string>& commandLine, const ElevationHost& host,
                              const std::string& sudo) {
  (void)host.output->write("Для установки необходимы системные права. Запрашиваем sudo…\n");
  // "--" ends sudo's own options, so installer arguments that begin with a dash reach the
  // installer.
  std::vector<std::string> argv = {sudo, "--"};
  argv.insert(argv.end(), commandLine.begin(), commandLine.end());
  return host.runElevated(argv, "restart installer with sudo");
}

Result<Elevation> runWithSu(const std::vector<std::string>& commandLine, const ElevationHost& host,
                            const std::string& su) {
  (void)host.output->write("Для установки необходимы системные права. Введите пароль root…\n");
  // su -c takes one shell command string, so the argument vector is flattened with shellCommand's
  // quoting.
  return host.runElevated({su, "-", "root", "-c", shellCommand(commandLine)}, "restart installer with su");
}

}  // namespace

ElevationHost systemElevationHost() {
  return ElevationHost{
      .root = ::geteuid() == 0,
      .lookPath = command::lookPath,
      .runElevated = runElevatedCommand,
      .output = &standardOutput(),
  };
}

Result<Elevation> elevatePrivileges(std::span<const std::string> commandLine) {
  return elevatePrivileges(commandLine, systemElevationHost());
}

Result<Elevation> elevatePrivileges(std::span<const std::string> commandLine, const ElevationHost& host) {
  // Already root: handled stays false and the caller carries on in this process.
  if (host.root) return Elevation{};
  if (commandLine.empty() || commandLine.front().empty()) {
    return fail(Error::make("installer executable path is unavailable"));
  }
  std::string started = commandLine.front();
  // A bare name was found on the search path, not in the current directory.
  if (started.find('/') == std::string::npos) {
    // When the lookup fails, the bare name stays and is resolved against the current directory
    // below.
    if (auto found = host.lookPath(started)) started = *found;
  }
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(started, ec);
  if (ec) {
    return fail(errorf("resolve installer executable path: {}", errnoError(ec.value())));
  }
  // lexically_normal drops "./", so "./vexidor-installer" run in /work becomes
  // "/work/vexidor-installer".
  std::vector<std::string> absolute = {program.lexically_normal().string()};
  absolute.insert(absolute.end(), commandLine.begin() + 1, commandLine.end());

  // Order: su first on the ALT family when it exists, otherwise sudo, otherwise su; os-release is
  // read only when su was found.
  auto su = host.lookPath("su");
  if (su && preferSu(host.osReleasePath)) return runWithSu(absolute, host, *su);
  if (auto sudo = host.lookPath("sudo")) return runWithSudo(absolute, host, *sudo);
  if (su) return runWithSu(absolute, host, *su);
  return fail(Error::make("installation requires root privileges, but neither sudo nor su is available"));
}

bool preferSu(const std::string& osReleasePath) {
  std::ifstream in(osReleasePath);
  if (!in) return false;
  std::map<std::string, std::string, std::less<>> values;
  std::string line;
  // The file is a handful of short lines; a bound keeps a strange one cheap.
  for (int count = 0; count < 1000 && std::getline(in, line); ++count) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Later lines overwrite earlier keys, so ID=altlinux followed by ID=debian gives false. Lines
    // without '=' are skipped, and values are trimmed, unquoted and lower-cased, so ID="AltLinux"
    // matches.
    values[std::string(trimSpace(std::string_view(line).substr(0, eq)))] =
        lowerASCII(unquote(trimSpace(std::string_view(line).substr(eq + 1))));
  }
  auto id = values.find("ID");
  if (id != values.end() && id->second == "altlinux") return true;
  auto like = values.find("ID_LIKE");
  // ID must equal altlinux exactly, while ID_LIKE only has to contain it, so "altlinux-based" also
  // counts.
  return like != values.end() && like->second.find("altlinux") != std::string::npos;
}

std::string shellCommand(std::span<const std::string> commandLine) {
  std::string out;
  for (const std::string& arg : commandLine) {
    if (!out.empty()) out += ' ';
    out += '\'';
    for (char c : arg) {
      // A quote ends the quoted run, is added inside double quotes and reopens the run: it's
      // becomes 'it'"'"'s'. An empty argument becomes ''.
      if (c == '\'') out += "'\"'\"'";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

Result<Elevation> runElevatedCommand(const std::vector<std::string>& commandLine, std::string_view label) {
  std::vector<char*> argv;
  // posix_spawn takes non-const char pointers; the strings in commandLine outlive the call, and
  // argv ends with the null pointer the exec needs.
  for (const std::string& arg : commandLine) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Like system(3): while the child owns the terminal, the keyboard's
  // interrupt and quit are the child's to handle, and we pass on whatever
  // status it ends with.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction oldInt {}, oldQuit {};
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGQUIT, &ignore, &oldQuit);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  // An ignored disposition would pass to the child, so the spawn attributes reset SIGINT and
  // SIGQUIT to their defaults in the child only.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path, such as the one lookPath returned.
  int spawnErr = ::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  int status = 0;
  int waitErr = 0;
  if (spawnErr == 0) {
    // waitpid is retried when a signal interrupts it; any other failure is kept and reported only
    // after the handlers are restored.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        waitErr = errno;
        break;
      }
    }
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);

  if (spawnErr != 0) {
    return fail(errorf("{}: {}", label, pathError("fork/exec", commandLine.front(), spawnErr)));
  }
  if (waitErr != 0) return fail(errorf("{}: {}", label, pathError("wait", commandLine.front(), waitErr)));
  if (WIFEXITED(status)) return Elevation{true, WEXITSTATUS(status)};
  // A child ended by a signal rather than by exit reports status -1.
  return Elevation{true, -1};
}

}  // namespace vx::installer
