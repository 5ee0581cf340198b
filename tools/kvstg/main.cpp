// kvstg: the command-line tool for compound files, built on the kvStg
// component like any of its clients.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "session.h"

namespace kvstg {

namespace {

const Command kCommands[] = {
    {"ls", "ls [-R] [-l] [--json] FILE [PATH]", "list the elements of a storage",
     "  -R      the whole tree below PATH\n"
     "  -l      type, size, class id and modification time of each element\n"
     "  --json  one JSON array of {path, type, size, clsid, state, ctime, ctime_filetime, mtime, mtime_filetime},\n"
     "          sorted by path\n"
     "  Times are UTC as the file stores them, to 100 ns (2024-05-17T10:20:30.1234567Z); the _filetime\n"
     "  members hold the stored counts of 100 ns since 1601 (0 for a time never set).\n",
     &RunLs},
    {"cat", "cat [--hex] [--offset N] [--length N] FILE PATH", "write a stream's bytes to standard output",
     "  --hex         a hex dump as xxd writes it: offset, sixteen bytes in pairs, and their text\n"
     "  --offset N    from byte N of the stream (decimal, or hexadecimal after 0x)\n"
     "  --length N    at most N bytes\n",
     &RunCat},
    {"export", "export [--quiet] FILE [PATH] DIR", "write every stream of a storage into a folder tree",
     "  Storages become folders and streams files, named as paths print them (%HH). DIR is made when\n"
     "  missing; no file that exists is replaced. What cannot be read is named on standard error and\n"
     "  left out, and the exit status is then 1.\n"
     "  --quiet  no progress line (it shows only on a terminal, for more than a megabyte)\n",
     &RunExport},
    {"put", "put [--quiet] [--sector-size 512|4096] FILE PATH [SOURCE]", "store a file (or standard input) as a stream",
     "  Creates FILE and missing storages as needed; replaces an existing stream.\n"
     "  --sector-size 4096  create FILE with 4096-byte sectors, which hold more than 2 GiB\n"
     "                      (512, the default, is what every reader reads)\n"
     "  --quiet             no progress line (it shows only on a terminal, for more than a megabyte)\n",
     &RunPut},
    {"mkdir", "mkdir [-p] FILE PATH", "create a storage", "  -p  create missing parents; no error if it exists\n",
     &RunMkdir},
    {"rm", "rm [-r] FILE PATH", "remove a stream or a storage", "  -r  remove a storage with everything in it\n",
     &RunRm},
    {"mv", "mv FILE PATH NEWPATH", "rename an element, or move it into another storage", "", &RunMv},
    {"cp", "cp [--quiet] FILE PATH DESTFILE DESTPATH", "copy an element or a whole storage into another file",
     "  PATH / copies every element of FILE; DESTFILE is created when missing. Class ids, state bits\n"
     "  and times are copied as they are stored.\n"
     "  --quiet  no progress line (it shows only on a terminal, for more than a megabyte)\n",
     &RunCp},
    {"compact", "compact [--quiet] FILE", "rewrite a compound file without its unused space",
     "  --quiet  no progress line (it shows only on a terminal, for more than a megabyte)\n", &RunCompact},
    {"salvage", "salvage [--quiet] FILE OUT", "copy what can still be read of a damaged file into a new one",
     "  Copies every element that reads intact, with class ids, state bits and times, into the new file\n"
     "  OUT. What the engine cannot open or read (a damaged header, FAT or directory chain, a file cut\n"
     "  short) is sought in the file's sectors as they stand: every stream whose chain and size agree is\n"
     "  copied, where the directory places it, and what the tree no longer reaches goes below\n"
     "  lost+found. Names on standard error what was lost and why, and exits with status 1 when\n"
     "  anything was.\n"
     "  --quiet  no progress line (it shows only on a terminal, for more than a megabyte)\n",
     &RunSalvage},
    {"info", "info FILE", "show a compound file's header, root entry and size",
     "  The header's version, sector sizes, counts and first sectors of the FAT, mini FAT, DIFAT and\n"
     "  directory, the root's class id, state bits and times, the file's size against the size its FAT\n"
     "  implies, and every line check gives (warnings included). Read from the bytes as they stand, so a\n"
     "  file the engine refuses still shows what it holds; exit status 1 when check finds it unsound.\n",
     &RunInfo},
    {"check", "check FILE", "check a compound file's structure",
     "  Prints one line per problem and exits with status 1 when the file is unsound.\n", &RunCheck},
    {"props", "props [--json] FILE [PATH] | props set [--type=T | --custom] FILE [PATH] NAME VALUE",
     "show or change the document properties of a storage",
     "  Lists every property of every property set of the storage PATH (the root by default), each with\n"
     "  the type it is stored as and its text decoded through its set's code page.\n"
     "  --json    one JSON array of {set, section, codepage, propid, name, type, value}\n"
     "  props set changes one property, in one transaction of FILE. NAME is a standard property, in any\n"
     "  letter case, or a user-defined one. The standard ones: title subject author keywords comments\n"
     "  template lastauthor revnumber edittime lastprinted created lastsaved pages words characters\n"
     "  appname security category presformat bytes lines paragraphs slides notes hiddenslides mmclips\n"
     "  scalecrop manager company linksdirty. lastprinted, created and lastsaved take 'now'; edittime\n"
     "  counts minutes, as props shows it.\n"
     "  --type=T  a user-defined property of type T: text (the default), integer, real, bool, date or\n"
     "            filetime (number and boolean are older names of integer and bool)\n"
     "  --custom  a user-defined property even where NAME is a standard one\n"
     "  A text is stored in the code page of its set, and refused only where that code page cannot hold\n"
     "  it. Dates are YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC); a filetime is such a time with up to\n"
     "  seven decimals of seconds, or a count of 100 ns since 1601.\n",
     &RunProps},
    {"mount", "mount [--read-only] [-f] FILE MOUNTPOINT", "show a compound file as a folder",
     "  Storages are folders and streams are files; names print as in paths (%HH).\n"
     "  Changes are one transaction of the file: fsync on a file or folder commits it,\n"
     "  and unmounting commits the rest. Other writers are kept out while it is mounted.\n"
     "  Closing a file fails with 'No space left on device' when the disk has no room to\n"
     "  commit it. Changes that cannot be committed when the mount ends are copied into\n"
     "  FILE.uncommitted-DATE.cfs (beside FILE, else in ~/.local/state/kvstg), named on\n"
     "  standard error and in the system log.\n"
     "  A storage that holds property sets shows them, read-only, in a folder .props: one text file per\n"
     "  set (SummaryInformation, DocumentSummaryInformation, UserDefinedProperties) with a line NAME =\n"
     "  VALUE per property, as kvstg props shows them; .props is no element of the file.\n"
     "  --read-only  no changes; other readers may open the file\n"
     "  -f           stay in the foreground\n",
     &RunMount},
    {"umount", "umount MOUNTPOINT", "commit and unmount a mounted compound file",
     "  Commits, unmounts, and waits until the mount process has closed the file.\n", &RunUmount},
    {"view", "view [--port N] [--no-browser] [--idle SECONDS] FILE", "look at a compound file in the browser",
     "  Serves FILE, read-only, to a page on 127.0.0.1 at an address with a secret\n"
     "  token (printed, and opened in the browser when there is a display): the tree,\n"
     "  each element's details, a stream's bytes in hex, the property sets, pictures,\n"
     "  downloads, a search by name and what kvstg check finds. Other writers are kept\n"
     "  out while it runs. Ctrl-C stops it; so does closing the page.\n"
     "  --port N        listen on port N (default: any free port)\n"
     "  --no-browser    only print the address\n"
     "  --idle SECONDS  stop when the page has been away that long (default 120; 0: never)\n",
     &RunView},
    {"demo", "demo FILE", "build a sample file that shows what kvStg does", "", &RunDemo},
};

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: kvstg COMMAND [ARGS]\n\n"
                 "Reads and changes compound files (trees of storages and streams in one file).\n\n"
                 "Commands:\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fprintf(out,
                 "\nPaths use '/' between names; %%HH stands for the character with hex code HH\n"
                 "(%%05SummaryInformation, %%25 for '%%'). 'kvstg COMMAND --help' describes a command;\n"
                 "'kvstg --version' (or -V) shows the version.\n"
                 "\nComponent: %s (an installed kvstg registers it for the user on first use).\n",
                 KVSTG_MODULE_PATH);
}

// "-12", "-1.5": an operand (a value), as no option begins with a digit.
bool IsNegativeNumber(const std::string& arg) {
    return arg.size() > 1 && ((arg[1] >= '0' && arg[1] <= '9') || (arg[1] == '.' && arg.size() > 2));
}

}  // namespace

bool Parsed::has(const char* option) const {
    for (const std::string& o : options) {
        if (o == option) return true;
    }
    return false;
}

Parsed Parse(const char* command, const Args& args, const std::vector<std::string>& allowed, size_t minOperands,
             size_t maxOperands) {
    Parsed parsed;
    bool operandsOnly = false;
    for (const std::string& arg : args) {
        if (!operandsOnly && arg == "--") {
            operandsOnly = true;
        } else if (!operandsOnly && arg.size() > 1 && arg[0] == '-' && !IsNegativeNumber(arg)) {
            bool known = false;
            for (const std::string& a : allowed) known = known || a == arg;
            if (!known) throw UsageError(command, "unknown option " + arg + " (see kvstg " + command + " --help)");
            parsed.options.push_back(arg);
        } else {
            parsed.operands.push_back(arg);
        }
    }
    if (parsed.operands.size() < minOperands || parsed.operands.size() > maxOperands) {
        for (const Command& c : kCommands) {
            if (std::strcmp(c.name, command) == 0) throw UsageError(command, std::string("usage: kvstg ") + c.usage);
        }
    }
    return parsed;
}

}  // namespace kvstg

int main(int argc, char** argv) {
    using namespace kvstg;
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        PrintUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0) {
        std::printf("kvstg %s\n", KVSTG_VERSION);
        return 0;
    }
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
        if (std::strcmp(c.name, argv[1]) == 0) command = &c;
    }
    if (command == nullptr) {
        std::fprintf(stderr, "kvstg: unknown command '%s' (see kvstg --help)\n", argv[1]);
        return 2;
    }
    Args args(argv + 2, argv + argc);
    for (const std::string& a : args) {
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
            std::printf("usage: kvstg %s\n\n%s.\n%s%s", command->usage, command->summary, *command->details ? "\n" : "",
                        command->details);
            return 0;
        }
    }
    try {
        int status = command->run(args);
        // Output that never reached its destination makes the command fail.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            throw Failure(command->name, std::string("cannot write to standard output: ") + std::strerror(errno));
        }
        return status;
    } catch (const UsageError& u) {
        std::fprintf(stderr, "kvstg: %s: %s\n", u.operation.c_str(), u.what());
        return 2;
    } catch (const Failure& f) {
        if (f.code != 0) {
            std::fprintf(stderr, "kvstg: %s: 0x%08X: %s\n", f.operation.c_str(), static_cast<unsigned>(f.code), f.what());
        } else {
            std::fprintf(stderr, "kvstg: %s: %s\n", f.operation.c_str(), f.what());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvstg: %s: %s\n", command->name, e.what());
    }
    return 1;
}
