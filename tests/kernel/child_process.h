// A child process for cross-process tests: started with fork+exec, its standard output read line by
// line with a time-out, optionally its standard input fed line by line, killed and reaped by the
// destructor if still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

class ChildProcess {
public:
    // With `withInput`, the child's standard input is a pipe that send() writes to; else it is ours.
    explicit ChildProcess(const std::vector<std::string>& argv, bool withInput = false) {
        // Everything the child needs is prepared before fork: other threads may hold locks.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int in[2] = {-1, -1};
        if (withInput && pipe2(in, O_CLOEXEC) != 0) return;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            if (withInput) {
                close(in[0]);
                close(in[1]);
            }
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            if (withInput) dup2(in[0], STDIN_FILENO);
            dup2(fds[1], STDOUT_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        if (withInput) {
            close(in[0]);
            in_ = in[1];
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~ChildProcess() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes a line to the child's standard input (when it has the pipe).
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (in_ >= 0 && write(in_, text.data(), text.size()) < 0) {
        }
    }

    // Sends a command and waits for the line that answers it.
    std::string command(const std::string& line, double timeoutSeconds = 10.0) {
        send(line);
        return readLine(timeoutSeconds);
    }

    // Next line of output without its newline; empty on time-out or end of output.
    std::string readLine(double timeoutSeconds = 10.0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return {};
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[512];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void kill(int sig = SIGKILL) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }

    // Exit code, 128 + signal for a killed child, or -1 when it did not end in time (then killed).
    int wait(double timeoutSeconds = 20.0) {
        if (pid_ <= 0) return -1;
        if (reaped_) return status_;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        int st = 0;
        for (;;) {
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                reaped_ = true;
                status_ = -1;
                return -1;
            }
            usleep(2000);
        }
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string buffer_;
};
