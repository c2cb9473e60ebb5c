// What the instrument tests share: the standard clients they start as programs (their output
// goes to a file, standard error with it or to the same name with ".err" added), and the
// sound the host plays meanwhile.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/usbhost/usb_host.h"

#include <cstdint>
#include <fstream>
#include <span>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& output,
                 bool with_errors = true, const std::string& input = "/dev/null")
        : output_(output), errors_(output + ".err")
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (with_errors)
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~ChildProcess()
    {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status once it has ended.
    std::optional<int> poll()
    {
        if (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        }
        return status_;
    }
    int wait()
    {
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
        }
        return *status_;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string output() const { return read(output_); }
    std::string errors() const { return read(errors_); }

private:
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pid_t pid_ = -1;
    std::string output_, errors_;
    std::optional<int> status_;
};

// Runs a program to its end and returns its exit code and standard output (its errors go to
// the ".err" file beside).
inline std::pair<int, std::string> run_program(const std::vector<std::string>& argv,
                                               const std::string& output)
{
    ChildProcess child(argv, output, false);
    const int status = child.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), child.output()};
}

// A square wave at 1/32 of the sample rate (1 kHz at 32 kHz).
class SquareWave final : public sim::SampleSource {
public:
    explicit SquareWave(std::int16_t amplitude = 8000) : amplitude_(amplitude) {}
    void fill(std::span<std::int16_t> samples) override
    {
        for (auto& s : samples)
            s = (phase_++ % 32) < 16 ? amplitude_ : std::int16_t(-amplitude_);
    }

private:
    std::int16_t amplitude_;
    unsigned phase_ = 0;
};
