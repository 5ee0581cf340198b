// kvstg compact, check, salvage and demo.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "commands.h"
#include "names.h"
#include "session.h"
#include "salvage_scan.h"
#include "tree_copy.h"

namespace kvstg {

namespace {

constexpr LONG kChildWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// What the check reported: problems make the file unsound; warnings (an
// ordered but unbalanced tree, which other writers leave) do not.
struct CheckReport {
    int problems = 0;
    int warnings = 0;
};

void ReportProblem(void* context, const char* line) {
    auto* report = static_cast<CheckReport*>(context);
    if (std::strncmp(line, "warning: ", 9) == 0) {
        ++report->warnings;
    } else {
        ++report->problems;
    }
    std::printf("%s\n", line);
}

KvComPtr<IkStorage> MakeStorage(IkStorage* parent, const char* name) {
    KvComPtr<IkStorage> storage;
    KvBstr text = Text(std::string(name));
    Check(parent->CreateStorage(text.get(), kChildWrite, storage.out()), std::string("create ") + name);
    return storage;
}

void MakeStream(IkStorage* parent, const char* name, const std::string& bytes) {
    KvComPtr<IkStream> stream;
    KvBstr text = Text(std::string(name));
    Check(parent->CreateStream(text.get(), kChildWrite, stream.out()), std::string("create ") + name);
    Check(stream->PutBlock(0, static_cast<LONG>(bytes.size()), reinterpret_cast<LONG_PTR>(bytes.data())),
          std::string("write ") + name);
}

}  // namespace

int RunCompact(const Args& args) {
    Parsed p = Parse("compact", args, {"--quiet"}, 1, 1);
    const std::string& file = p.operands[0];
    std::error_code ignored;
    auto before = std::filesystem::file_size(file, ignored);
    Session session;
    Progress progress("compact " + file, before, p.has("--quiet"));
    KvBstr name = Text(file);
    HRESULT hr = session.factory()->CompressStorageFile(name.get());
    if (hr == S_FALSE) throw Failure("compact " + file, "not a compound file");
    Check(hr, "compact " + file);
    progress.Advance(before);
    auto after = std::filesystem::file_size(file, ignored);
    std::printf("%s: %llu -> %llu bytes\n", file.c_str(), static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(after));
    return 0;
}

int RunCheck(const Args& args) {
    Parsed p = Parse("check", args, {}, 1, 1);
    const std::string& file = p.operands[0];
    std::u16string name = Utf16(file);
    CheckReport report;
    HRESULT hr = KvCheckCompoundFile(reinterpret_cast<const WCHAR*>(name.c_str()), &ReportProblem, &report);
    Check(hr, "check " + file);
    if (hr == S_FALSE || report.problems > 0) return 1;
    if (report.warnings > 0) {
        std::printf("%s: sound, with %d warning%s\n", file.c_str(), report.warnings, report.warnings == 1 ? "" : "s");
    } else {
        std::printf("%s: sound\n", file.c_str());
    }
    return 0;
}

int RunSalvage(const Args& args) {
    Parsed p = Parse("salvage", args, {"--quiet"}, 2, 2);
    const std::string &file = p.operands[0], &out = p.operands[1];
    const bool quiet = p.has("--quiet");
    std::error_code ignored;
    if (std::filesystem::exists(out, ignored)) {
        throw Failure("salvage", out + " exists; salvage writes a new file");
    }
    Session session;
    std::vector<Loss> losses;
    size_t recovered = 0;
    bool scanned = false;
    OpenedStorage copy;
    {
        // The engine copies what reads intact; a file it cannot open or
        // list is read from its sectors as they stand.
        OpenedStorage source;
        std::string why;
        try {
            source = session.OpenFile(file, Access::Read);
            ListChildren(source.get(), {});
        } catch (const Failure& f) {
            SetErrorInfo(0, nullptr);
            char code[16] = "";
            if (f.code != 0) std::snprintf(code, sizeof code, "0x%08X: ", static_cast<unsigned>(f.code));
            why = code + std::string(f.what());
            source.reset();
        }
        copy = session.OpenFile(out, Access::Write, true);
        if (source.get() != nullptr) {
            {
                Progress progress("salvage " + file, TreeSize(session, source.get()), quiet);
                CopyContents(session, source.get(), {}, copy.get(), progress, &losses);
            }
            source.reset();
            // What the engine refuses (a chain it will not follow, a mini FAT
            // it cannot read) is sought again in the bytes as they stand.
            if (!losses.empty()) {
                std::vector<Path> lostPaths;
                for (const Loss& loss : losses) lostPaths.push_back(loss.path);
                try {
                    ScanOutcome scan = SalvageByScan(file, session, copy.get(), quiet, &lostPaths);
                    std::vector<Loss> still;
                    for (Loss& loss : losses) {
                        if (std::find(scan.found.begin(), scan.found.end(), loss.path) == scan.found.end()) {
                            still.push_back(std::move(loss));
                        }
                    }
                    for (Loss& loss : scan.lost) still.push_back(std::move(loss));
                    losses = std::move(still);
                    recovered = scan.streams;
                } catch (const Failure&) {
                    SetErrorInfo(0, nullptr);  // the bytes hold no more than the engine found
                }
            }
        } else {
            ScanOutcome scan = SalvageByScan(file, session, copy.get(), quiet, nullptr, why);
            losses = std::move(scan.lost);
            recovered = scan.streams;
            scanned = true;
        }
    }
    session.Commit(copy.get(), out);
    std::fflush(stdout);
    for (const Loss& loss : losses) {
        std::fprintf(stderr, "kvstg: salvage: lost %s: %s\n", PrintPath(loss.path).c_str(), loss.reason.c_str());
    }
    if (losses.empty()) {
        std::printf("%s: everything copied to %s\n", file.c_str(), out.c_str());
        return 0;
    }
    if (scanned) {
        std::fprintf(stderr, "kvstg: salvage: %zu stream%s recovered into %s; %zu element%s or link%s lost\n",
                     recovered, recovered == 1 ? "" : "s", out.c_str(), losses.size(), losses.size() == 1 ? "" : "s",
                     losses.size() == 1 ? "" : "s");
    } else {
        std::fprintf(stderr, "kvstg: salvage: %zu element%s lost (with what was below them); the rest is in %s\n",
                     losses.size(), losses.size() == 1 ? "" : "s", out.c_str());
    }
    return 1;
}

int RunDemo(const Args& args) {
    Parsed p = Parse("demo", args, {}, 1, 1);
    const std::string& file = p.operands[0];
    Session session;
    KvComPtr<IkStorage> root;
    KvBstr fileName = Text(file);
    Check(session.factory()->CreateStorageFile(
              fileName.get(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED | STGM_CREATE, root.out()),
          "create " + file);
    std::printf("Created %s (transacted: nothing reaches the file before Commit)\n", file.c_str());

    const CLSID sampleClass = {0x6B765374, 0x6744, 0x656D, {0x6F, 0x53, 0x61, 0x6D, 0x70, 0x6C, 0x65, 0x31}};
    Check(root->SetClass(reinterpret_cast<LONG_PTR>(&sampleClass)), "set class");
    std::printf("  root class id %s\n", ClassIdText(sampleClass).c_str());

    {
        KvComPtr<IkStorage> documents = MakeStorage(root.get(), "Documents");
        MakeStream(documents.get(), "Readme.txt",
                   "kvStg keeps a tree of storages and streams in one compound file.\n");
        std::string large(10000, '\0');
        for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('A' + i % 26);
        MakeStream(documents.get(), "Alphabet.bin", large);
        std::printf("  Documents/ with a small stream (mini stream) and a 10000-byte one (regular sectors)\n");
    }
    {
        KvComPtr<IkStorage> data = MakeStorage(root.get(), "Data");
        KvComPtr<IkStream> records;
        KvBstr name = Text(std::string("Records"));
        Check(data->CreateStream(name.get(), kChildWrite, records.out()), "create Records");
        struct Record {
            int32_t id;
            float value;
            char label[8];
        };
        for (int32_t i = 0; i < 10; ++i) {
            Record r = {i, static_cast<float>(i) * 1.5f, {}};
            std::snprintf(r.label, sizeof r.label, "rec%d", static_cast<int>(i));
            Check(records->PutRecord(i, sizeof r, reinterpret_cast<LONG_PTR>(&r)), "write record");
        }
        std::printf("  Data/Records: ten fixed-size records written with PutRecord\n");
    }
    {
        KvComPtr<IkStorage> a = MakeStorage(root.get(), "Nested");
        KvComPtr<IkStorage> b = MakeStorage(a.get(), "Deeper");
        KvComPtr<IkStorage> c = MakeStorage(b.get(), "Deepest");
        MakeStream(c.get(), "Note", "opened again below through the path Nested\\Deeper\\Deepest");
    }
    KvComPtr<IkStorage> deepest;
    KvBstr path = Text(std::string("Nested\\Deeper\\Deepest"));
    Check(root->OpenStorage(path.get(), kChildWrite, deepest.out()), "open a path");
    KvBstr deepestName;
    deepest->get_Name(deepestName.out());
    std::printf("  Nested/Deeper/Deepest/ opened by one backslash path, named %s\n",
                Utf8(Wide(deepestName.get())).c_str());
    deepest.reset();

    KvBstr documentsName = Text(std::string("Documents"));
    const DATE created = 45292.5;  // 2024-01-01 12:00
    Check(root->SetElementTimes(documentsName.get(), created, created + 31, created + 45), "set times");
    std::printf("  Documents/ created 2024-01-01 12:00 UTC (element times)\n");

    Check(root->Commit(STGC_DEFAULT), "commit");
    std::printf("Committed %s\n", file.c_str());

    MakeStream(root.get(), "Scratch", "this stream never reaches the file");
    Check(root->Revert(), "revert");
    KvComPtr<IkStream> gone;
    KvBstr scratch = Text(std::string("Scratch"));
    HRESULT hr = root->OpenStream(scratch.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, gone.out());
    std::printf("  a stream Scratch created after the commit and reverted: opening it now gives 0x%08X\n",
                static_cast<unsigned>(hr));
    return 0;
}

}  // namespace kvstg
