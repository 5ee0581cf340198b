// Runs a program with the address space below 4 GiB reserved, so that what
// it allocates (its heaps, global memory, the platform's objects, the
// client memory of its tests) lies above 4 GiB and an address cut to 32 bits
// no longer names it. The program is started suspended, every free region
// below 4 GiB is reserved in it before its heaps exist, and then it runs;
// what is already mapped (its image, the system's modules, its first stack)
// stays where it is. The child finds KVSTG_HIGH_MEMORY=1 in its environment.
//
//   high_memory.exe PROGRAM [ARGUMENTS...]   exit status: the program's; 125
//                                            when it cannot be started
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// One argument as the platform's command-line parser reads it back.
void AppendQuoted(std::wstring& line, const wchar_t* argument) {
    line += L'"';
    size_t slashes = 0;
    for (const wchar_t* c = argument; *c != 0; ++c) {
        if (*c == L'\\') {
            ++slashes;
            continue;
        }
        line.append(*c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        line += *c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
}

// Reserves every free region of `process` below 4 GiB; the bytes reserved.
unsigned long long ReserveLowMemory(HANDLE process) {
    const unsigned long long limit = 0x100000000ull, granularity = 0x10000;
    unsigned long long reserved = 0;
    for (unsigned long long at = granularity; at < limit;) {
        MEMORY_BASIC_INFORMATION region;
        if (VirtualQueryEx(process, reinterpret_cast<void*>(at), &region, sizeof region) == 0) break;
        const unsigned long long base = reinterpret_cast<unsigned long long>(region.BaseAddress);
        const unsigned long long end = base + region.RegionSize;
        if (region.State == MEM_FREE) {
            const unsigned long long start = (base + granularity - 1) & ~(granularity - 1);
            const unsigned long long stop = end < limit ? end : limit;
            if (stop > start && VirtualAllocEx(process, reinterpret_cast<void*>(start), stop - start, MEM_RESERVE,
                                               PAGE_NOACCESS) != nullptr) {
                reserved += stop - start;
            }
        }
        at = end;
    }
    return reserved;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: high_memory.exe PROGRAM [ARGUMENTS...]\n", stderr);
        return 125;
    }
    std::wstring line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += L' ';
        AppendQuoted(line, argv[i]);
    }
    SetEnvironmentVariableW(L"KVSTG_HIGH_MEMORY", L"1");
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessW(argv[1], line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &child)) {
        std::fprintf(stderr, "high_memory: cannot start %ls (error %lu)\n", argv[1], GetLastError());
        return 125;
    }
    const unsigned long long reserved = ReserveLowMemory(child.hProcess);
    std::fprintf(stderr, "high_memory: %llu MiB below 4 GiB reserved\n", reserved >> 20);
    ResumeThread(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 125;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<int>(status);
}
