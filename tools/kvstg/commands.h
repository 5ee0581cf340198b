// The tool's commands. Each takes its own arguments (after the command
// name), writes its output, and throws Failure when it cannot do its job.
#pragma once

#include <string>
#include <vector>

namespace kvstg {

using Args = std::vector<std::string>;

struct Command {
    const char* name;
    const char* usage;    // "ls [-R] [-l] [--json] FILE [PATH]"
    const char* summary;  // one line
    const char* details;  // the rest of its --help
    int (*run)(const Args& args);
};

int RunLs(const Args& args);
int RunCat(const Args& args);
int RunExport(const Args& args);
int RunPut(const Args& args);
int RunCp(const Args& args);
int RunMkdir(const Args& args);
int RunRm(const Args& args);
int RunMv(const Args& args);
int RunCompact(const Args& args);
int RunCheck(const Args& args);
int RunInfo(const Args& args);
int RunSalvage(const Args& args);
int RunDemo(const Args& args);
int RunProps(const Args& args);
int RunPropsSet(const Args& args);  // props set, from RunProps
int RunMount(const Args& args);
int RunUmount(const Args& args);
int RunView(const Args& args);

// Splits options ("-R", "--json") from operands; unknown options and a
// wrong number of operands throw Failure naming the command.
struct Parsed {
    std::vector<std::string> options;
    std::vector<std::string> operands;
    bool has(const char* option) const;
};
Parsed Parse(const char* command, const Args& args, const std::vector<std::string>& allowed, size_t minOperands,
             size_t maxOperands);

}  // namespace kvstg
