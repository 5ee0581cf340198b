// kvstg info: what a compound file's header says, its root entry, its size
// against the size its FAT implies, and what the engine's check finds. Read
// from the bytes as they stand (raw_file.h), so a file the engine refuses
// still shows what it holds.
#include <cstdio>

#include "commands.h"
#include "directory_entry.h"
#include "names.h"
#include "raw_file.h"
#include "session.h"

namespace kvstg {

namespace {

std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string SectorText(uint32_t sector) {
    switch (sector) {
    case kEndOfChain:
        return "end of chain";
    case kFreeSector:
        return "free";
    case kFatSector:
        return "FAT marker";
    case kDifatSector:
        return "DIFAT marker";
    default:
        return sector > kMaxRegular ? Hex(sector, 8) : "sector " + std::to_string(sector);
    }
}

void Line(const char* key, const std::string& value) { std::printf("%-22s%s\n", key, value.c_str()); }

struct CheckLines {
    std::vector<std::string> lines;
    int problems = 0;
};

void Collect(void* context, const char* line) {
    auto* c = static_cast<CheckLines*>(context);
    c->lines.emplace_back(line);
    if (std::string(line).rfind("warning: ", 0) != 0) ++c->problems;
}

}  // namespace

int RunInfo(const Args& args) {
    Parsed p = Parse("info", args, {}, 1, 1);
    const std::string& file = p.operands[0];
    RawFile raw(file);
    RawLayout layout(raw);
    const RawHeader& h = layout.header();
    const uint32_t ss = layout.sectorSize();

    if (!h.present || !h.signature) {
        throw Failure("info " + file, !h.present ? "not a compound file: " + std::to_string(raw.size()) +
                                                       " bytes, fewer than the 512 of a header"
                                                 : "not a compound file: its first bytes are no compound-file signature",
                      STG_E_INVALIDHEADER);
    }
    Line("file size:", std::to_string(raw.size()) + " bytes");
    {
        int64_t highest = layout.HighestUsed();
        uint64_t implied = (static_cast<uint64_t>(highest + 1) + 1) * ss;
        std::string compared = raw.size() == implied ? "the file's size"
                               : raw.size() > implied
                                   ? std::to_string(raw.size() - implied) + " bytes fewer than the file holds"
                                   : std::to_string(implied - raw.size()) + " bytes more than the file holds: it is cut short";
        Line("size by the FAT:", std::to_string(implied) + " bytes (" +
                                     (highest < 0 ? std::string("no sector in use") : "sectors 0 to " + std::to_string(highest) + " in use") +
                                     "): " + compared);
        Line("version:", std::to_string(h.majorVersion) + " (minor " + Hex(h.minorVersion, 4) + ")");
        Line("byte order:", Hex(h.byteOrder, 4));
        Line("sector size:", std::to_string(ss) + " bytes (shift " + std::to_string(h.sectorShift) + ")");
        Line("mini sector size:", (h.miniShift < 16 ? std::to_string(1u << h.miniShift) + " bytes" : std::string("?")) +
                                      " (shift " + std::to_string(h.miniShift) + ")");
        Line("mini stream cutoff:", std::to_string(h.miniCutoff) + " bytes");
        Line("FAT sectors:", std::to_string(h.fatSectors));
        Line("mini FAT sectors:", std::to_string(h.miniFatSectors) + ", first " + SectorText(h.firstMiniFat));
        Line("DIFAT sectors:", std::to_string(h.difatSectors) + ", first " + SectorText(h.firstDifat));
        Line("directory sectors:", std::to_string(layout.directoryChain().size()) + " in its chain, first " +
                                       SectorText(h.firstDirectory) + " (the header counts " +
                                       std::to_string(h.directorySectors) + ")");
        Line("transaction:", std::to_string(h.transaction));
        RawEntry root;
        if (!layout.directoryChain().empty() &&
            ParseEntry(raw, layout.Offset(layout.directoryChain()[0]), layout.version(), &root) && root.type == 5) {
            std::string ctime = FileTimeIso(root.ctime), mtime = FileTimeIso(root.mtime);
            Line("root class id:", ClassIdText(root.clsid));
            Line("root state bits:", Hex(root.state, 8));
            Line("root created:", ctime.empty() ? "-" : ctime);
            Line("root modified:", mtime.empty() ? "-" : mtime);
            Line("mini stream:", std::to_string(root.size) + " bytes, first " + SectorText(root.start));
        } else {
            Line("root:", "no root entry where the directory should begin");
        }
    }
    // What the engine's check says, warnings included.
    std::u16string name = Utf16(file);
    CheckLines check;
    HRESULT hr = KvCheckCompoundFile(reinterpret_cast<const WCHAR*>(name.c_str()), &Collect, &check);
    if (FAILED(hr) && check.lines.empty()) check.lines.push_back(MessageFor(hr)), ++check.problems;
    Line("check:", check.problems > 0 ? std::to_string(check.problems) + " problem" + (check.problems == 1 ? "" : "s")
                   : check.lines.empty() ? "sound"
                                         : "sound, with " + std::to_string(check.lines.size()) + " warning" +
                                               (check.lines.size() == 1 ? "" : "s"));
    for (const std::string& line : check.lines) std::printf("  %s\n", line.c_str());
    return check.problems > 0 || hr == S_FALSE ? 1 : 0;
}

}  // namespace kvstg
