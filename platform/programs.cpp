// Program lookup, replacing the running program, and running a child program.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/platform.h"

namespace platform {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The names tried in each directory: the name, then with ".COM" and ".EXE" when the file
// part has no extension.
std::vector<std::string> candidate_names(const std::string& name) {
  std::vector<std::string> names{name};
  const std::size_t slash = name.rfind('/');
  const std::size_t file_start = slash == std::string::npos ? 0 : slash + 1;
  if (name.find('.', file_start) == std::string::npos) {
    names.push_back(name + ".COM");
    names.push_back(name + ".EXE");
  }
  return names;
}

// The current directory, then each directory of PATH.
std::vector<std::string> search_directories() {
  std::vector<std::string> dirs{"."};
  if (const char* path = std::getenv("PATH")) {
    const std::string list = path;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) dirs.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  return dirs;
}

// The first executable of the names in the directories, every name tried in a directory
// before the next directory; "" when there is none.
std::string find_in(const std::vector<std::string>& dirs, const std::vector<std::string>& names) {
  for (const std::string& dir : dirs) {
    for (const std::string& n : names) {
      const std::string full = dir + "/" + n;
      if (is_executable_file(full)) return full;
    }
  }
  return "";
}

// The name a Linux user installs a DOS program as: without ".EXE" or ".COM" (in any case)
// and in lower case; QVSEEK.EXE is qvseek.
std::string linux_name(const std::string& name) {
  std::string installed = name;
  if (installed.size() > 4) {
    const std::string ext = installed.substr(installed.size() - 4);
    if (strcasecmp(ext.c_str(), ".EXE") == 0 || strcasecmp(ext.c_str(), ".COM") == 0) {
      installed.resize(installed.size() - 4);
    }
  }
  for (char& c : installed) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return installed;
}

// argv for execv: pointers into args, ended by nullptr.
std::vector<char*> make_argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for pid, retrying when a signal interrupts the wait.
void wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string find_program(const std::string& name) {
  if (!name.empty()) {
    const std::vector<std::string> names = candidate_names(name);
    if (name.find('/') != std::string::npos) {
      // A name with a directory is looked for in that directory only.
      for (const std::string& n : names) {
        if (is_executable_file(n)) return n;
      }
    } else {
      const std::vector<std::string> dirs = search_directories();
      std::string found = find_in(dirs, names);
      const std::string installed = linux_name(name);
      if (found.empty() && std::find(names.begin(), names.end(), installed) == names.end()) {
        found = find_in(dirs, {installed});
      }
      if (!found.empty()) return found;
    }
  }
  errno = ENOENT;
  return "";
}

int replace_program(const std::string& name, const std::vector<std::string>& args) {
  const std::string path = find_program(name);
  if (path.empty()) return ENOENT;
  std::vector<char*> argv = make_argv(args);
  execv(path.c_str(), argv.data());
  return errno;
}

int run_child(const std::string& name, const std::vector<std::string>& args) {
  const std::string path = find_program(name);
  if (path.empty()) return ENOENT;
  std::vector<char*> argv = make_argv(args);

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return error;
  }
  if (pid == 0) {
    close(report[0]);
    execv(path.c_str(), argv.data());
    const int error = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);

  // Like system(): an interrupt typed at the terminal while the child runs is the child's.
  struct sigaction ignore {
  }, old_int{}, old_quit{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);

  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  wait_for(pid);

  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace platform
