// Child processes for the stress tests: spawn a helper program with pipes to
// its standard input and output, talk to it line by line, wait for it.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace cfbtest {

class Child {
public:
    // Starts `argv[0]` with `argv`; standard error is inherited.
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // Sends one line (a newline is added).
    bool send(const std::string& line);
    // Reads one line without its newline; false at end of output or after
    // `timeout_ms` without a full line.
    bool receive(std::string* line, int timeout_ms = 60000);
    // Sends a line and returns the answer line ("<no answer>" if none).
    std::string ask(const std::string& line, int timeout_ms = 60000);
    // Closes standard input, reads all remaining output lines, waits; returns
    // the wait status.
    int finish(std::vector<std::string>* rest = nullptr);
    void kill_now();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// The directory of the running test binary (helpers are built beside it).
std::string binary_dir();

}  // namespace cfbtest
