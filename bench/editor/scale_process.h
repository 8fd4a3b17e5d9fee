// The scale simulator (tools/scalesim) as a child process of an editor
// benchmark: started with its arguments, the port read from its first line
// ("listening 127.0.0.1:PORT"), ended with SIGTERM when destroyed. One
// object per child; not shared between threads.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

class ScaleProcess {
 public:
  ScaleProcess(const std::string& executable, std::vector<std::string> arguments) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    arguments.insert(arguments.begin(), executable);
    std::vector<char*> argv;
    for (auto& word : arguments) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
      ::close(pipeFds[0]);
      throw std::runtime_error("cannot start " + executable);
    }
    output_ = pipeFds[0];
    std::string line;
    char c = 0;
    while (::read(output_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    const auto colon = line.rfind(':');
    if (!line.starts_with("listening ") || colon == std::string::npos) {
      Stop();
      throw std::runtime_error("scalesim said: " + line);
    }
    port_ = std::stoi(line.substr(colon + 1));
  }
  ~ScaleProcess() { Stop(); }
  ScaleProcess(const ScaleProcess&) = delete;
  ScaleProcess& operator=(const ScaleProcess&) = delete;

  int Port() const { return port_; }

 private:
  void Stop() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
  }

  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
};
